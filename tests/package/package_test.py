"""The Debian package and its systemd unit, built from the build directory this test runs in.

The package is made once for the module (cpack reuses the built binary; it only installs, strips
and packs), unpacked with dpkg-deb, and then:
- its contents, control fields and lintian's verdict are checked;
- the unpacked binary runs as the unit would run it: the unit's environment and settings file,
  a non-root user, the unit's umask, descriptor limit, system-call filter, address families and
  write-execute rule (see sandbox.py), in a state directory of its own, and keeps a flag across a
  restart;
- the units, and an instance of each template (flagvault@8081), pass `systemd-analyze verify`,
  also with the shipped firewall drop-ins applied, and the services `systemd-analyze security
  --offline=true`; the templates keep the single unit's settings but for what is per instance;
- the maintainer scripts, run against the unpacked root by Debian's deb-systemd-helper (its
  DPKG_ROOT), enable, mask and forget the service and its socket, and mask the templates.
There is no systemd as PID 1 here, so the rest of the sandbox (mount namespaces, dynamic user) is
left to systemd-analyze's reading of the unit.
"""

import glob
import json
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import crashstate  # noqa: E402  the power-loss model of the end-to-end tests

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import activation  # noqa: E402
import harness  # noqa: E402
import pgserver  # noqa: E402

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_DIR = os.environ.get("FLAGVAULT_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "default")
CPACK = os.environ.get("FLAGVAULT_CPACK") or "cpack"
CMAKE = os.environ.get("FLAGVAULT_CMAKE") or "cmake"
# Debian's own interpreter: it has the seccomp module, whatever python runs this test.
SYSTEM_PYTHON = "/usr/bin/python3"
SANDBOX = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox.py")
# Inside systemd's range for dynamic users, owned by nobody here.
SERVICE_UID = 61999
# Exposure figure of `systemd-analyze security` that the unit must not exceed: the 1.1 ("OK")
# that README.md quotes.
MAX_EXPOSURE = 1.1

UNIT = "lib/systemd/system/flagvault.service"
SOCKET = "lib/systemd/system/flagvault.socket"
# The templates for several instances on one host; the instance name is the port.
UNIT_TEMPLATE = "lib/systemd/system/flagvault@.service"
SOCKET_TEMPLATE = "lib/systemd/system/flagvault@.socket"
UNITS = [UNIT, SOCKET, UNIT_TEMPLATE, SOCKET_TEMPLATE]
EXAMPLES = "usr/share/doc/flagvault/examples/"
FIREWALL = EXAMPLES + "flagvault-firewall.conf"
SOCKET_FIREWALL = EXAMPLES + "flagvault-socket-firewall.conf"
SETTINGS = "etc/default/flagvault"
BINARY = "usr/bin/flagvault"
BACKUP_UNIT = "lib/systemd/system/flagvault-backup.service"
BACKUP_TIMER = "lib/systemd/system/flagvault-backup.timer"
BACKUP_SCRIPT = "usr/libexec/flagvault/flagvault-backup"


def run(*command, check=True, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if check and result.returncode != 0:
        raise AssertionError(f"{command} exited {result.returncode}:\n{result.stdout}{result.stderr}")
    return result


def missing_tools():
    tools = [CPACK, "dpkg-deb", "dpkg-shlibdeps", "lintian", "systemd-analyze", "man", SYSTEM_PYTHON]
    missing = [t for t in tools if shutil.which(t) is None]
    if shutil.which(SYSTEM_PYTHON) and run(SYSTEM_PYTHON, "-c", "import seccomp", check=False).returncode:
        missing.append("python3-seccomp")
    return missing


class Package:
    """The package built from BUILD_DIR, unpacked into a temporary root."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="flagvault-pkg-")
        os.chmod(self.dir, 0o755)  # the service user must reach the unpacked binary
        config = os.path.join(BUILD_DIR, "CPackConfig.cmake")
        run(CPACK, "-G", "DEB", "--config", config, "-B", os.path.join(self.dir, "out"))
        debs = glob.glob(os.path.join(self.dir, "out", "*.deb"))
        if len(debs) != 1:
            raise AssertionError(f"cpack made {debs}")
        self.deb = debs[0]
        self.root = os.path.join(self.dir, "root")
        self.control = os.path.join(self.dir, "control")
        run("dpkg-deb", "-x", self.deb, self.root)
        run("dpkg-deb", "-e", self.deb, self.control)

    def path(self, relative):
        return os.path.join(self.root, relative)

    def read(self, relative):
        with open(self.path(relative)) as f:
            return f.read()

    def unit_values(self, key, unit=UNIT, section="[Service]"):
        """Every value given to KEY in SECTION of UNIT, in order."""
        return [value for name, value in self.unit_lines(unit, section) if name == key]

    def unit_lines(self, unit, section):
        """(key, value) of every setting in SECTION of UNIT, in order."""
        lines, current = [], None
        for line in self.read(unit).splitlines():
            line = line.strip()
            if line.startswith("["):
                current = line
            elif current == section and line and not line.startswith("#"):
                key, value = line.split("=", 1)
                lines.append((key, value))
        return lines

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


package = None


def setUpModule():
    global package
    missing = missing_tools()
    if missing:
        raise unittest.SkipTest("missing " + ", ".join(missing) + ": run scripts/install-deps")
    package = Package()


def tearDownModule():
    if package:
        package.cleanup()


def expand_syscall_group(name, seen=None):
    """The system calls of a systemd group such as @system-service, nested groups included."""
    seen = set() if seen is None else seen
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    out = run("systemd-analyze", "syscall-filter", name).stdout
    calls = set()
    for line in out.splitlines()[1:]:
        item = line.strip()
        if item and not item.startswith("#"):
            calls |= expand_syscall_group(item, seen)
    return calls


def unit_syscalls(filters):
    """The allow list that a unit's SystemCallFilter= lines make (the first one allows)."""
    allowed = set()
    for value in filters:
        deny = value.startswith("~")
        names = set()
        for item in value.lstrip("~").split():
            names |= expand_syscall_group(item)
        allowed = allowed - names if deny else allowed | names
    return allowed


class PackageTest(unittest.TestCase):
    def test_files_are_where_debian_puts_them(self):
        listing = run("dpkg-deb", "-c", package.deb).stdout.splitlines()
        files = {}
        for line in listing:
            mode, owner, _, _, _, name = line.split(None, 5)
            if not mode.startswith("d"):
                files[name.lstrip("./")] = (mode, owner)
        docs = ["usr/share/doc/flagvault/" + os.path.basename(p)
                for p in glob.glob(os.path.join(SOURCE_DIR, "docs", "*.md"))]
        # The pictures performance.md shows, so that the installed copy shows them too.
        docs += ["usr/share/doc/flagvault/figures/" + os.path.basename(p)
                 for p in glob.glob(os.path.join(SOURCE_DIR, "docs", "figures", "*.svg"))]
        expected = {
            BINARY: "-rwxr-xr-x",
            **{unit: "-rw-r--r--" for unit in UNITS},
            SETTINGS: "-rw-------",
            "usr/bin/flagvault-ledger": "-rwxr-xr-x",
            "usr/share/man/man1/flagvault.1.gz": "-rw-r--r--",
            "usr/share/man/man1/flagvault-ledger.1.gz": "-rw-r--r--",
            "usr/share/doc/flagvault/README.md": "-rw-r--r--",
            "usr/share/doc/flagvault/copyright": "-rw-r--r--",
            "usr/share/doc/flagvault/changelog.gz": "-rw-r--r--",
            "usr/share/lintian/overrides/flagvault": "-rw-r--r--",
            EXAMPLES + "nginx-flagvault.conf": "-rw-r--r--",
            FIREWALL: "-rw-r--r--",
            SOCKET_FIREWALL: "-rw-r--r--",
            "usr/libexec/flagvault/ledger-to-postgres": "-rwxr-xr-x",
            BACKUP_UNIT: "-rw-r--r--",
            BACKUP_TIMER: "-rw-r--r--",
            BACKUP_SCRIPT: "-rwxr-xr-x",
            "usr/share/flagvault/prometheus/flagvault-rules.yml": "-rw-r--r--",
            **{d: "-rw-r--r--" for d in docs},
        }
        self.assertEqual(sorted(files), sorted(expected))
        for name, mode in expected.items():
            self.assertEqual(files[name], (mode, "root/root"), name)

        with open(os.path.join(package.control, "conffiles")) as f:
            self.assertEqual(f.read().split(), ["/" + SETTINGS])
        with open(os.path.join(package.control, "control")) as f:
            control = f.read()
        depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
        for library in ("libc6", "libsqlite3-0", "libssl3", "libstdc++6", "libutf8proc2", "libpq5"):
            self.assertIn(library + " (", depends)

        # The units name the binary and the settings files where the package put them.
        for unit in (UNIT, UNIT_TEMPLATE):
            self.assertEqual(package.unit_values("ExecStart", unit), ["/" + BINARY])
        self.assertEqual(package.unit_values("EnvironmentFile"), ["-/" + SETTINGS])
        self.assertEqual(package.unit_values("EnvironmentFile", UNIT_TEMPLATE),
                         ["-/" + SETTINGS, "-/" + SETTINGS + "@%i"])

    def test_lintian_finds_no_error_or_warning(self):
        result = run("lintian", "--fail-on", "error,warning", package.deb, check=False)
        tags = [line for line in result.stdout.splitlines() if re.match(r"^[EW]: ", line)]
        self.assertEqual(tags, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class MaintainerScriptsTest(unittest.TestCase):
    """postinst, prerm and postrm run as dpkg runs them, against a copy of the unpacked root:
    deb-systemd-helper honours DPKG_ROOT, and finds no systemctl there, so it makes and removes
    the links itself; with no systemd running here, the scripts start and stop nothing."""

    LINKS = {  # link under etc/systemd/system: where it points
        "sockets.target.wants/flagvault.socket": "/" + SOCKET,
        "multi-user.target.wants/flagvault.service": "/" + UNIT,
        "timers.target.wants/flagvault-backup.timer": "/" + BACKUP_TIMER,
    }
    # The templates too (a masked template masks each of its instances), and the backup timer.
    MASKS = {unit: "/dev/null" for unit in ("flagvault.socket", "flagvault.service",
                                            "flagvault@.socket", "flagvault@.service",
                                            "flagvault-backup.timer")}

    def setUp(self):
        if os.path.isdir("/run/systemd/system"):
            self.skipTest("systemd runs here: the scripts would start and stop the host's units")
        if shutil.which("deb-systemd-helper") is None:
            self.skipTest("no deb-systemd-helper (init-system-helpers)")
        self.root = tempfile.mkdtemp(prefix="flagvault-dpkg-root-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)
        shutil.copytree(package.root, self.root, symlinks=True, dirs_exist_ok=True)

    def script(self, name, *args):
        # systemd-creds encrypts with a host key of the test's own, not the machine's.
        return run("sh", "-e", os.path.join(package.control, name), *args,
                   env=dict(os.environ, DPKG_ROOT=self.root, DPKG_MAINTSCRIPT_PACKAGE="flagvault",
                            DPKG_MAINTSCRIPT_NAME=name,
                            SYSTEMD_CREDENTIAL_SECRET=os.path.join(self.root, "host.secret")))

    def links(self):
        """{link: target} of every link under etc/systemd/system of the root."""
        base = os.path.join(self.root, "etc/systemd/system")
        found = {}
        for directory, _, names in os.walk(base):
            for name in names:
                path = os.path.join(directory, name)
                if os.path.islink(path):
                    found[os.path.relpath(path, base)] = os.readlink(path)
        return found

    def test_install_upgrade_remove_and_purge(self):
        # A first installation enables both, and the backup's timer: the socket listens from
        # boot, the service starts, the ledger is copied daily.
        self.script("postinst", "configure", "")
        self.assertEqual(self.links(), self.LINKS)
        # An upgrade keeps the administrator's choice: a socket disabled stays disabled.
        os.remove(os.path.join(self.root, "etc/systemd/system/sockets.target.wants",
                               "flagvault.socket"))
        self.script("postinst", "configure", "0.1-1")
        self.assertEqual(self.links(), {k: v for k, v in self.LINKS.items() if "socket" not in k})
        # Removal masks both and the templates, so that nothing starts a unit whose binary is
        # gone; installing again lifts every mask and enables no instance.
        self.script("prerm", "remove")
        self.script("postrm", "remove")
        self.assertEqual({k: v for k, v in self.links().items() if "/" not in k}, self.MASKS)
        self.script("postinst", "configure", "0.1-1")
        self.assertEqual({k: v for k, v in self.links().items() if "/" not in k}, {})
        self.assertEqual([k for k in self.links() if "@" in k], [])
        self.script("prerm", "remove")
        self.script("postrm", "remove")
        # Purge forgets both: no link, mask or state of deb-systemd-helper is left.
        self.script("postrm", "purge")
        self.assertEqual(self.links(), {})
        state = os.path.join(self.root, "var/lib/systemd")
        left = [os.path.join(d, n) for d, _, names in os.walk(state) for n in names]
        self.assertEqual(left, [])

    def test_an_upgrade_moves_a_port_of_the_settings_file_to_the_socket(self):
        settings = os.path.join(self.root, "etc/default/flagvault")
        dropin = os.path.join(self.root, "etc/systemd/system/flagvault.socket.d/port.conf")
        cases = [  # PORT line kept in the settings file, version upgraded from, drop-in made
            ("PORT=9000", "0.1.0", "ListenStream=\nListenStream=9000\n"),
            ("PORT=8080", "0.1.0", None),    # the socket's own port
            ("#PORT=9000", "0.1.0", None),   # not set
            ("PORT=9000", "0.2.0", None),    # the socket already held the port
        ]
        for line, old, made in cases:
            with self.subTest(line=line, old=old):
                with open(settings, "w") as f:
                    f.write(f"FLAGVAULT_MODE=release\n{line}\n")
                if os.path.exists(dropin):
                    os.remove(dropin)
                self.script("postinst", "configure", old)
                if made is None:
                    self.assertFalse(os.path.exists(dropin))
                else:
                    with open(dropin) as f:
                        self.assertTrue(f.read().endswith("[Socket]\n" + made))


    @unittest.skipIf(shutil.which("strace") is None, "no strace (Debian package strace)")
    @unittest.skipIf(shutil.which("systemd-creds") is None, "no systemd-creds (systemd)")
    def test_a_new_installation_is_sealed_and_an_upgrade_left_as_it_is(self):
        cred = os.path.join(self.root, "etc/flagvault/keyring.cred")
        dropins = [os.path.join(self.root, f"etc/systemd/system/{unit}.d/keyring.conf")
                   for unit in ("flagvault.service", "flagvault@.service")]
        self.script("postinst", "configure", "")
        self.assertEqual(os.stat(cred).st_mode & 0o777, 0o600)
        for dropin in dropins:
            with open(dropin) as f:
                self.assertEqual(f.read().splitlines()[1:], [
                    "[Service]", "LoadCredentialEncrypted=keyring:/etc/flagvault/keyring.cred",
                    "Environment=FLAGVAULT_LEDGER_KEYRING=%d/keyring"])
        with tempfile.TemporaryDirectory() as directory:
            units = units_for_unpacked_binary(directory)
            for dropin in dropins:
                name = os.path.basename(os.path.dirname(dropin))
                os.mkdir(os.path.join(directory, name))
                shutil.copy(dropin, os.path.join(directory, name))
            self.assertEqual(verify(units.values()), (0, ""))
            # verify reads them: a line it cannot take is reported.
            with open(os.path.join(directory, "flagvault.service.d", "keyring.conf"), "a") as f:
                f.write("LoadCredentialEncrypted=keyring:relative/path\n")
            self.assertIn("keyring.conf:5", verify(units.values())[1])
        with open(cred, "rb") as f:
            sealed = f.read()
        # Again, as after an interrupted configuration: the keyring stays the one made.
        self.script("postinst", "configure", "")
        with open(cred, "rb") as f:
            self.assertEqual(f.read(), sealed)

        # systemd's part at the start: the credential decrypted into the credentials
        # directory, readable by the service's user alone, %d naming that directory; then the
        # binary started as the unit starts it, in its sandbox.
        credentials = tempfile.mkdtemp(prefix="flagvault-credentials-")
        self.addCleanup(shutil.rmtree, credentials, ignore_errors=True)
        keyring = os.path.join(credentials, "keyring")
        run("systemd-creds", "decrypt", "--name=keyring", cred, keyring,
            env=dict(os.environ, SYSTEMD_CREDENTIAL_SECRET=os.path.join(self.root, "host.secret")))
        for path, mode in ((keyring, 0o400), (credentials, 0o500)):
            os.chown(path, SERVICE_UID, SERVICE_UID)
            os.chmod(path, mode)
        state = tempfile.mkdtemp(prefix="flagvault-state-")
        self.addCleanup(shutil.rmtree, state, ignore_errors=True)
        os.chown(state, SERVICE_UID, SERVICE_UID)
        service = SandboxedService(state, harness.free_port(), {
            "CREDENTIALS_DIRECTORY": credentials, "FLAGVAULT_LEDGER_KEYRING": keyring})
        self.addCleanup(service.cleanup)
        service.wait_listening()
        made = service.request("POST", "/MakeFlag", b'{"flag":"sealed at rest"}',
                               harness.basic("alice", "secret"))
        self.assertEqual(made.status, 200, made.body)
        listed = service.request("GET", "/GetFlags", auth=harness.basic("alice", "secret"))
        self.assertEqual(listed.body, b'{"flag_0":"sealed at rest"}')
        service.stop()
        with open(os.path.join(state, "specimen_ledger.db"), "rb") as f:
            data = f.read()
        self.assertIn(b"fv-seal:", data)
        self.assertNotIn(b"sealed at rest", data)

        # An upgrade, and a new installation over a ledger left by an earlier one: nothing
        # sealed, and a line that says how.
        for previous, leftover in (("0.2.0", None), ("", "var/lib/private/flagvault")):
            with self.subTest(previous=previous, leftover=leftover):
                shutil.rmtree(os.path.join(self.root, "etc/flagvault"), ignore_errors=True)
                for dropin in dropins:
                    if os.path.exists(dropin):
                        os.remove(dropin)
                if leftover:
                    os.makedirs(os.path.join(self.root, leftover))
                    open(os.path.join(self.root, leftover, "specimen_ledger.db"), "w").close()
                done = self.script("postinst", "configure", previous)
                self.assertFalse(os.path.exists(cred))
                self.assertEqual([d for d in dropins if os.path.exists(d)], [])
                self.assertIn("flagvault: the ledger is not sealed at rest; to seal it, see "
                              "\"Sealing an existing installation\"", done.stderr)

    def test_a_power_loss_leaves_the_port_drop_in_whole_or_absent(self):
        settings = os.path.join(self.root, "etc/default/flagvault")
        with open(settings, "w") as f:
            f.write("FLAGVAULT_MODE=release\nPORT=9000\n")
        units = os.path.realpath(os.path.join(self.root, "etc/systemd/system"))
        os.makedirs(units, exist_ok=True)
        dropin = os.path.join(units, "flagvault.socket.d", "port.conf")
        existing = crashstate.existing_files([units])
        trace = os.path.join(self.root, "..", os.path.basename(self.root) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        run(*crashstate.strace_command(trace), "sh", "-e",
            os.path.join(package.control, "postinst"), "configure", "0.1.0",
            env=dict(os.environ, DPKG_ROOT=self.root, DPKG_MAINTSCRIPT_PACKAGE="flagvault",
                     DPKG_MAINTSCRIPT_NAME="postinst"))
        with open(dropin, "rb") as f:
            whole = f.read()
        self.assertTrue(whole.endswith(b"[Socket]\nListenStream=\nListenStream=9000\n"), whole)
        model = crashstate.Model([units], existing=existing).replay(trace)
        self.assertEqual(model.changed_outside, [])
        self.assertEqual(model.live_files(), crashstate.existing_files([units]))
        seen, states = set(), 0
        for version, _, what in model.crash_points():
            for key, state in model.states_at(version):
                if key in seen:
                    continue
                seen.add(key)
                states += 1
                self.assertIn(state.get(dropin), (None, whole), f"after {what}")
        print(f"\npostinst: {len(model.crash_points())} crash points, {states} states",
              file=sys.stderr)


class SandboxedService:
    """The unpacked binary started the way the unit starts it, in a state directory of its own;
    with `sockets` handed over and `notify` (activation.Notifications) as systemd would."""

    def __init__(self, state_dir, port, settings=None, sockets=(), notify=None):
        self.port = port
        env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
               "STATE_DIRECTORY": state_dir}
        for value in package.unit_values("Environment"):
            env.update(item.split("=", 1) for item in shlex.split(value))
        for value in package.unit_values("EnvironmentFile"):
            env.update(read_settings(package.path(value.lstrip("-").lstrip("/"))))
        # The changes: a free port instead of the configured one, and what the test sets.
        env["PORT"] = str(port)
        if sockets:
            env["LISTEN_FDNAMES"] = ":".join([activation.SOCKET_NAME] * len(sockets))
        if notify:
            env["NOTIFY_SOCKET"] = notify.path
        env.update(settings or {})
        families = {"AF_INET": socket.AF_INET, "AF_INET6": socket.AF_INET6, "AF_UNIX": socket.AF_UNIX}
        (families_value,) = package.unit_values("RestrictAddressFamilies")
        (nofile,) = package.unit_values("LimitNOFILE")
        (umask,) = package.unit_values("UMask")
        self.settings = {
            "command": [package.path(BINARY)],
            "env": env,
            "cwd": state_dir,
            "uid": SERVICE_UID,
            "umask": int(umask, 8),
            # Raising the hard limit needs CAP_SYS_RESOURCE, which a container's root may lack.
            "nofile": min(int(nofile), resource.getrlimit(resource.RLIMIT_NOFILE)[1]),
            "syscalls": sorted(unit_syscalls(package.unit_values("SystemCallFilter"))),
            "families": [int(families[f]) for f in families_value.split()],
            "deny_write_execute": package.unit_values("MemoryDenyWriteExecute") == ["yes"],
            "listen_fds": [s.fileno() for s in sockets],
        }
        self.env = env
        self.dir = state_dir
        settings_path = os.path.join(package.dir, f"sandbox-{port}.json")
        with open(settings_path, "w") as f:
            json.dump(self.settings, f)
        self.stdout_path = os.path.join(tempfile.mkdtemp(prefix="flagvault-out-"), "stdout")
        self.stderr_path = self.stdout_path[:-6] + "stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([SYSTEM_PYTHON, SANDBOX, settings_path], env={},
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                         pass_fds=self.settings["listen_fds"])
        # A failing test shows what the service printed.
        harness._live_services.add(self)  # noqa: SLF001

    def output(self, name):
        with open(self.stdout_path if name == "stdout" else self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_listening(self, timeout=20):
        harness.wait_listening(self.proc, self.port, lambda: self.output("stderr"), timeout)
        return self

    def request(self, method, path, body=b"", auth=None, family=socket.AF_INET, host="127.0.0.1"):
        lines = [f"{method} {path} HTTP/1.1", "Host: localhost", f"Authorization: {auth}"]
        if method == "POST":
            lines.append(f"Content-Length: {len(body)}")
        conn = harness.Conn(self.port, host=host, family=family)
        try:
            conn.send(("\r\n".join(lines) + "\r\n\r\n").encode() + body)
            return conn.read_response()
        finally:
            conn.close()

    def wait_access_lines(self, count, timeout=10):
        """An access line is written after its answer has gone out: wait for COUNT of them."""
        deadline = time.time() + timeout
        while self.output("stdout").count("[ACCESS]") < count and time.time() < deadline:
            time.sleep(0.05)

    def proc_status(self, field):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return re.search(rf"^{field}:\s*(.*)$", f.read(), re.M).group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def cleanup(self):
        self.stop()
        harness._live_services.discard(self)  # noqa: SLF001
        shutil.rmtree(os.path.dirname(self.stdout_path), ignore_errors=True)


def read_settings(path):
    """KEY=VALUE lines of an environment file, as systemd reads them."""
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith(("#", ";")):
                key, value = line.split("=", 1)
                values[key.strip()] = shlex.split(value)[0] if value.strip() else ""
    return values


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.state_dir = os.path.join(package.dir, "state")
        os.mkdir(self.state_dir, 0o700)
        os.chown(self.state_dir, SERVICE_UID, SERVICE_UID)
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.cleanup()
        shutil.rmtree(self.state_dir, ignore_errors=True)

    def start(self, **settings):
        service = SandboxedService(self.state_dir, harness.free_port(), settings)
        self.services.append(service)
        return service.wait_listening()

    def test_keeps_a_flag_in_its_state_directory_across_a_restart(self):
        auth = harness.basic("alice", "secret")
        first = self.start()
        self.assertEqual(first.env["FLAGVAULT_MODE"], "release")
        # The sandbox is in force: the filter, no new privileges, the service user.
        self.assertEqual(first.proc_status("Seccomp"), "2")
        self.assertEqual(first.proc_status("NoNewPrivs"), "1")
        self.assertEqual(first.proc_status("Uid").split()[0], str(SERVICE_UID))

        stored = first.request("POST", "/MakeFlag", b'{"flag":"kept by the unit"}', auth)
        self.assertEqual(stored.status, 200, stored.body)
        again = first.request("POST", "/MakeFlag", b'{"flag":"kept by the unit"}', auth,
                              family=socket.AF_INET6, host="::1")
        self.assertEqual(again.body, b'{"error":"UNIQUE constraint failed: flags.flag_checksum"}')

        ledger = os.path.join(self.state_dir, "specimen_ledger.db")
        info = os.stat(ledger)
        self.assertEqual((info.st_uid, info.st_mode & 0o777), (SERVICE_UID, 0o600))

        # A restart (as after an upgrade) finds the ledger where the first run left it.
        first.wait_access_lines(2)
        first.stop()
        second = self.start()
        listed = second.request("GET", "/GetFlags", auth=auth)
        self.assertEqual((listed.status, listed.body), (200, b'{"flag_0":"kept by the unit"}'))

        # Release mode from the unit's environment: access lines only, nothing on stderr.
        second.wait_access_lines(1)
        out = first.output("stdout") + second.output("stdout")
        self.assertEqual(out.count("[ACCESS]"), 3, out)
        self.assertNotIn("[DEBUG]", out)
        self.assertEqual(first.output("stderr") + second.output("stderr"), "")


    def test_takes_its_socket_from_systemd_and_stops_in_order(self):
        # Inside the sandbox: the socket handed over, the notifications (an AF_UNIX datagram
        # socket) and the orderly stop at SIGTERM within the unit's grace.
        notify = activation.Notifications()
        self.addCleanup(notify.close)
        listener = activation.listening_socket()
        self.addCleanup(listener.close)
        port = listener.getsockname()[1]
        service = SandboxedService(self.state_dir, port, {"WATCHDOG_USEC": "200000"},
                                   sockets=[listener], notify=notify)
        self.services.append(service)
        pid = service.proc.pid
        ready = notify.wait_for("READY=1", pid, process=service.proc)
        notify.wait_for("WATCHDOG=1", pid, after=ready, process=service.proc)
        stored = service.request("POST", "/MakeFlag", b'{"flag":"handed over"}',
                                 harness.basic("alice", "secret"))
        self.assertEqual(stored.status, 200, stored.body)
        service.wait_access_lines(1)
        service.proc.send_signal(signal.SIGTERM)
        notify.wait_for("STOPPING=1", pid, after=ready)
        self.assertEqual(service.proc.wait(timeout=60), 0, service.output("stderr"))
        self.assertRegex(service.output("stderr"), r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping: "
                                                   r"SIGTERM; 0 requests? in flight, grace 10s\n$")
        self.assertEqual(os.listdir(self.state_dir), ["specimen_ledger.db"])

    def test_reaches_a_postgresql_ledger_over_tcp_and_its_unix_socket(self):
        if not pgserver.available():
            self.skipTest("no PostgreSQL server binaries (pg_config --bindir)")
        pg = pgserver.PgServer(fsync=False)
        self.addCleanup(pg.cleanup)
        auth = harness.basic("alice", "secret")
        uris = [("tcp", pg.uri()),
                ("unix socket", f"postgresql:///flagvault?host={pg.root}&port={pg.port}"
                                "&user=postgres")]
        for i, (name, uri) in enumerate(uris):
            with self.subTest(name):
                service = self.start(FLAGVAULT_LEDGER=uri)
                self.assertEqual(service.proc_status("Seccomp"), "2")
                stored = service.request("POST", "/MakeFlag", b'{"flag":"via %d"}' % i, auth)
                self.assertEqual(stored.status, 200, stored.body)
                listed = service.request("GET", "/GetFlags", auth=auth)
                self.assertEqual(listed.body, b"{" + b",".join(
                    b'"flag_%d":"via %d"' % (n, n) for n in range(i + 1)) + b"}")
                service.wait_access_lines(2)
                service.stop()
                self.assertEqual(service.output("stderr"), "")
        self.assertEqual(os.listdir(self.state_dir), [])


# What `systemd-analyze verify` checks: the service and its socket, and an instance of each
# template (systemd reads flagvault@8081.service from flagvault@.service).
VERIFIED = ["flagvault.service", "flagvault.socket", "flagvault@8081.service",
            "flagvault@8081.socket"]


def units_for_unpacked_binary(directory):
    """The packaged units in DIRECTORY, the services' binary path pointing into the unpacked
    root; returns {name: path} of the units as VERIFIED names them."""
    for unit in UNITS:
        with open(os.path.join(directory, os.path.basename(unit)), "w") as f:
            f.write(package.read(unit).replace("/" + BINARY, package.path(BINARY)))
    return {name: os.path.join(directory, name) for name in VERIFIED}


def verify(paths):
    """(exit status, output) of `systemd-analyze verify` on PATHS, man pages from the package."""
    env = dict(os.environ, MANPATH=package.path("usr/share/man"))
    result = run("systemd-analyze", "verify", *paths, env=env, check=False)
    return result.returncode, result.stdout + result.stderr


def exposure(path):
    """The overall exposure figure `systemd-analyze security` gives the service at PATH, and its
    report."""
    result = run("systemd-analyze", "security", "--offline=true", "--no-pager", path)
    name = re.escape(os.path.basename(path))
    match = re.search(rf"Overall exposure level for {name}: (\d+\.\d+)", result.stdout)
    if match is None:
        raise AssertionError(result.stdout)
    return float(match.group(1)), result.stdout


class UnitTest(unittest.TestCase):
    def test_verify_is_clean(self):
        with tempfile.TemporaryDirectory() as directory:
            units = units_for_unpacked_binary(directory)
            self.assertEqual(verify(units.values()), (0, ""))

    def test_the_templates_keep_the_sandbox_and_lifecycle_of_the_single_unit(self):
        # Line for line the same [Service] and [Socket], but for what makes an instance its own:
        # its state directory, its settings file after the shared one, its port.
        per_instance = {
            ("EnvironmentFile", "-/" + SETTINGS + "@%i"),
            ("StateDirectory", "flagvault-%i"),
            ("WorkingDirectory", "/var/lib/flagvault-%i"),
        }
        single = package.unit_lines(UNIT, "[Service]")
        template = package.unit_lines(UNIT_TEMPLATE, "[Service]")
        self.assertEqual([line for line in template if line not in per_instance],
                         [line for line in single if line[0] not in ("StateDirectory",
                                                                     "WorkingDirectory")])
        self.assertEqual(set(template) - set(single), per_instance)
        self.assertEqual(package.unit_lines(SOCKET_TEMPLATE, "[Socket]"),
                         [("ListenStream", "%i") if key == "ListenStream" else (key, value)
                          for key, value in package.unit_lines(SOCKET, "[Socket]")])
        # Each instance requires its own socket, and enabling one enables the other.
        unit = package.read(UNIT_TEMPLATE)
        self.assertIn("\nRequires=flagvault@%i.socket\n", unit)
        self.assertRegex(unit, r"\nAfter=[^\n]*\bflagvault@%i\.socket\b")
        self.assertIn("\nAlso=flagvault@%i.socket\n", unit)

    def test_backup_units_verify_clean_and_are_sandboxed(self):
        with tempfile.TemporaryDirectory() as directory:
            service = os.path.join(directory, "flagvault-backup.service")
            with open(service, "w") as f:
                f.write(package.read(BACKUP_UNIT).replace("/" + BACKUP_SCRIPT,
                                                          package.path(BACKUP_SCRIPT)))
            shutil.copy(package.path(BACKUP_TIMER), directory)
            timer = os.path.join(directory, "flagvault-backup.timer")
            result = run("systemd-analyze", "verify", service, timer, check=False)
            self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))
            security = run("systemd-analyze", "security", "--offline=true", "--no-pager", service)
        match = re.search(r"Overall exposure level for flagvault-backup\.service: (\d+\.\d+)",
                          security.stdout)
        self.assertIsNotNone(match, security.stdout)
        self.assertLessEqual(float(match.group(1)), MAX_EXPOSURE, security.stdout)
        unit = package.read(BACKUP_UNIT)
        self.assertIn(f"\nExecStart=/{BACKUP_SCRIPT}\n", unit)
        self.assertIn(f"\nEnvironmentFile=-/{SETTINGS}\n", unit)
        # Reads what the service's dynamic user owns, and no more than that.
        self.assertIn("\nCapabilityBoundingSet=CAP_DAC_READ_SEARCH\n", unit)
        self.assertNotIn("\nPrivateUsers=yes", unit)
        for line in ("OnCalendar=daily", "Persistent=true", "WantedBy=timers.target"):
            self.assertIn("\n" + line + "\n", package.read(BACKUP_TIMER))

    def test_the_service_is_told_of_by_its_socket(self):
        # What the service expects of systemd: the socket handed over, notifications from the
        # main process, a watchdog, a grace that ends before systemd's SIGKILL.
        socket_unit = package.read(SOCKET)
        for line in ("ListenStream=8080", "BindIPv6Only=both", "Accept=no",
                     "WantedBy=sockets.target"):
            self.assertIn("\n" + line + "\n", socket_unit)
        self.assertEqual(package.unit_values("Type"), ["notify"])
        self.assertEqual(package.unit_values("NotifyAccess"), ["main"])
        self.assertEqual(package.unit_values("WatchdogSec"), ["30s"])
        self.assertIn("AF_UNIX", package.unit_values("RestrictAddressFamilies")[0].split())
        unit = package.read(UNIT)
        self.assertIn("\nRequires=flagvault.socket\n", unit)
        self.assertRegex(unit, r"\nAfter=[^\n]*\bflagvault\.socket\b")
        defaults = {}
        for value in package.unit_values("Environment"):
            defaults.update(item.split("=", 1) for item in shlex.split(value))
        settings = read_settings(package.path(SETTINGS))
        self.assertEqual((defaults["FLAGVAULT_STOP_GRACE"], settings["FLAGVAULT_STOP_GRACE"]),
                         ("10", "10"))
        (stop_timeout,) = package.unit_values("TimeoutStopSec")
        self.assertGreater(int(stop_timeout.rstrip("s")), int(settings["FLAGVAULT_STOP_GRACE"]))
        # The port is the socket's: the settings no longer choose it.
        self.assertNotIn("PORT", defaults)
        self.assertNotIn("PORT", settings)

    def test_security_exposure_is_low(self):
        with tempfile.TemporaryDirectory() as directory:
            units = units_for_unpacked_binary(directory)
            for name in ("flagvault.service", "flagvault@8081.service"):
                with self.subTest(name):
                    figure, report = exposure(units[name])
                    self.assertLessEqual(figure, MAX_EXPOSURE, report)

    def test_the_firewall_drop_ins_apply_cleanly_to_the_units_and_the_templates(self):
        # The shipped examples as an operator installs them, for the single units and for every
        # instance of the templates.
        drop_ins = {"flagvault.service.d": FIREWALL, "flagvault@.service.d": FIREWALL,
                    "flagvault.socket.d": SOCKET_FIREWALL, "flagvault@.socket.d": SOCKET_FIREWALL}
        with tempfile.TemporaryDirectory() as directory:
            units = units_for_unpacked_binary(directory)
            for name, example in drop_ins.items():
                os.mkdir(os.path.join(directory, name))
                shutil.copy(package.path(example), os.path.join(directory, name, "firewall.conf"))
            self.assertEqual(verify(units.values()), (0, ""))
            # The services read their drop-in: the allow list now counts in the rating.
            for name in ("flagvault.service", "flagvault@8081.service"):
                with self.subTest(name):
                    figure, report = exposure(units[name])
                    self.assertRegex(report, r"IPAddressDeny=\s+Service defines IP address allow "
                                             r"list with non-localhost entries")
                    self.assertLessEqual(figure, MAX_EXPOSURE, report)
            # verify reads each drop-in directory, so a clean run above means something: a line
            # it cannot take is reported, for the sockets as for the services.
            for name in drop_ins:
                with self.subTest(broken=name):
                    section = "[Socket]" if "socket" in name else "[Service]"
                    broken = os.path.join(directory, name, "zz-broken.conf")
                    with open(broken, "w") as f:
                        f.write(f"{section}\nIPAddressAllow=the-balancer\n")
                    status, output = verify(units.values())
                    os.remove(broken)
                    self.assertIn(f"{name}/zz-broken.conf:2: Address prefix is invalid", output)

    def test_install_elsewhere_points_the_unit_at_that_prefix(self):
        prefix = os.path.join(package.dir, "prefix")
        run(CMAKE, "--install", BUILD_DIR, "--prefix", prefix)
        with open(os.path.join(prefix, "lib/systemd/system/flagvault.service")) as f:
            unit = f.read()
        with open(os.path.join(prefix, "lib/systemd/system/flagvault@.service")) as f:
            template = f.read()
        self.assertIn(f"\nExecStart={prefix}/bin/flagvault\n", template)
        self.assertIn(f"\nEnvironmentFile=-{prefix}/etc/default/flagvault\n"
                      f"EnvironmentFile=-{prefix}/etc/default/flagvault@%i\n", template)
        with open(os.path.join(prefix, "lib/systemd/system/flagvault@.socket")) as f:
            self.assertIn(f"file:{prefix}/share/doc/flagvault/README.md", f.read())
        with open(os.path.join(prefix, "lib/systemd/system/flagvault.socket")) as f:
            self.assertIn(f"file:{prefix}/share/doc/flagvault/README.md", f.read())
        self.assertIn(f"\nExecStart={prefix}/bin/flagvault\n", unit)
        self.assertIn(f"\nEnvironmentFile=-{prefix}/etc/default/flagvault\n", unit)
        self.assertTrue(os.access(os.path.join(prefix, "bin/flagvault"), os.X_OK))
        self.assertTrue(os.path.isfile(os.path.join(prefix, "etc/default/flagvault")))
        self.assertFalse(os.path.exists(os.path.join(prefix, "share/lintian")))


if __name__ == "__main__":
    unittest.main()
