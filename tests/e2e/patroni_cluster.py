"""A three-node PostgreSQL 15 cluster run by Patroni on a three-member etcd, all on loopback
ports in a temporary directory, for tests that take the primary away. Every process is
stopped by its recorded id; nothing is looked up by name.

The cluster is deploy/patroni as shipped: each node runs that directory's nodeN.yml, each etcd
member its etcd-nodeN.conf, archiving goes through its pgbackrest.conf, and the service gets
its flagvault.default, with only what names the operator's machines replaced (addresses,
ports, paths, certificates, secrets; `render`). Two settings differ, each for a reason given
in `_node_yaml`. So what the test shows (no failed request, no lost flag) is what the recipe
does, timings included."""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request
from urllib.parse import quote

RECIPE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                      "patroni")
BIN_DIR = "/usr/lib/postgresql/15/bin"
USER = "flagvault"
DATABASE = "flagvault"
HOSTS = (1, 2, 3)  # nodeN.yml, etcd-nodeN.conf
# The example's addresses: host N is 192.0.2.1N.
ETCD_CLIENT, ETCD_PEER, REST, POSTGRES = 2379, 2380, 8008, 5432


def available():
    """Why the cluster cannot run here, or None when it can."""
    for program in ("patroni", "patronictl", "etcd", "etcdctl", "pgbackrest", "openssl"):
        if shutil.which(program) is None:
            return (f"{program} is not installed (Debian: patroni, etcd-server, etcd-client, "
                    "pgbackrest, openssl)")
    if yaml_missing():
        return yaml_missing()
    if not os.path.exists(os.path.join(BIN_DIR, "postgres")):
        return f"no PostgreSQL 15 in {BIN_DIR}"
    with open(shutil.which("patroni"), encoding="utf-8", errors="replace") as f:
        interpreter = f.readline()[2:].split()
    # Its etcd support needs python3-etcd, which is a separate package.
    if subprocess.run(interpreter + ["-c", "import patroni.dcs.etcd3"],
                      capture_output=True).returncode != 0:
        return "Patroni cannot load its etcd3 support (Debian: python3-etcd)"
    return None


def as_postgres(command):
    """`command` run as the postgres user. setpriv execs where runuser would fork and wait, and
    runuser stops itself when its child is stopped (job control): freezing a node would freeze
    our child too."""
    return ["setpriv", "--reuid", "postgres", "--regid", "postgres", "--init-groups", *command]


def yaml_missing():
    """Why load_yaml cannot work here, or None."""
    if subprocess.run(["/usr/bin/python3", "-c", "import yaml"],
                      capture_output=True).returncode != 0:
        return "no YAML parser for Debian's Python (Debian: python3-yaml)"
    return None


def load_yaml(text):
    """`text` parsed by Debian's Python with python3-yaml, as Patroni parses its file: the
    interpreter running the tests may be another one, without it. (JSON, which it answers, is
    YAML too: Patroni reads the rendered files back as they are.)"""
    out = subprocess.run(["/usr/bin/python3", "-c", "import json, sys, yaml; "
                          "json.dump(yaml.safe_load(sys.stdin), sys.stdout)"],
                         input=text, capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def recipe(name):
    with open(os.path.join(RECIPE, name), encoding="utf-8") as f:
        return f.read()


# What only an operator's machines have: none of it may be left once a file is rendered.
MACHINE_SPECIFIC = re.compile(r"192\.0\.2\.|198\.51\.100\.|CHANGE-ME|/etc/|/var/|\b5432\b")


def render(text, replacements):
    """`text` with each key of `replacements` it holds replaced by its value, the longest
    first. Anything of the example's machines left outside comments is an error: the recipe
    has changed under the test, which would otherwise go on with an address or path of
    theirs."""
    for old in sorted(replacements, key=len, reverse=True):
        text = text.replace(old, replacements[old])
    for line in text.splitlines():
        left = MACHINE_SPECIFIC.search(re.sub(r"(^|\s)#.*", "", line))
        if left:
            raise AssertionError(f"the test does not render {left.group(0)!r} in {line!r}: "
                                 "update its rendering of deploy/patroni")
    return text


def settings(text):
    """NAME=value lines of an environment file (/etc/default/...), as systemd reads them."""
    return dict(m.groups() for m in re.finditer(r"^([A-Z_0-9]+)=(.*)$", text, re.M))


def _make_certificates(directory):
    """A CA and one certificate it signs for 127.0.0.1, fit for server and client: the etcd
    members', and Patroni's as their client. Returns {recipe path: test path}."""
    ca, crt, key = (os.path.join(directory, n) for n in ("ca.crt", "host.crt", "host.key"))
    ca_key = os.path.join(directory, "ca.key")
    os.mkdir(directory, 0o700)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True)  # noqa
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=flagvault test etcd CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", crt, "-days", "2", "-subj", "/CN=127.0.0.1",
        "-CA", ca, "-CAkey", ca_key, "-addext", "subjectAltName=IP:127.0.0.1",
        "-addext", "extendedKeyUsage=serverAuth,clientAuth")
    for path in (directory, ca, crt, key):
        shutil.chown(path, "postgres", "postgres")  # Patroni reads them; etcd runs as root
    os.chmod(key, 0o600)
    return {"/etc/patroni/pki/ca.crt": ca, "/etc/patroni/pki/patroni.crt": crt,
            "/etc/patroni/pki/patroni.key": key, "/etc/etcd/pki/ca.crt": ca,
            "/etc/etcd/pki/etcd.crt": crt, "/etc/etcd/pki/etcd.key": key}


def _free_ports(count):
    """`count` distinct loopback ports free now: all held at once while they are chosen, so
    that none is handed out twice."""
    socks = []
    try:
        for _ in range(count):
            socks.append(socket.socket())
            socks[-1].bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def _children():
    """{parent pid: [child pids]} of every process now."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        # The command name in parentheses may hold blanks; the parent id follows the state.
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def _signal(pid, sig):
    try:
        os.kill(pid, sig)
        return True
    except ProcessLookupError:
        return False


def _stop_tree(pid):
    """SIGSTOPs `pid` and then its descendants, parents before children so that none forks
    one more meanwhile; returns every pid stopped."""
    stopped, todo = [], [pid]
    while todo:
        p = todo.pop()
        if p in stopped or not _signal(p, signal.SIGSTOP):
            continue
        stopped.append(p)
        todo += _children().get(p, [])
    return stopped


def _get_json(url, timeout=2):
    with urllib.request.urlopen(url, timeout=timeout) as answer:
        return json.load(answer)


class Node:
    def __init__(self, root, host, addresses, pki, secret):
        self.host = host
        self.dir = os.path.join(root, f"node{host}")
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = os.path.join(self.dir, "sock")
        self.config = os.path.join(self.dir, "node.yml")
        self.backrest = os.path.join(self.dir, "pgbackrest.conf")
        self.pidfile = os.path.join(self.dir, "patroni.pid")
        self.log = os.path.join(self.dir, "patroni.log")
        self.port = int(addresses[f"192.0.2.1{host}:{POSTGRES}"].rsplit(":", 1)[1])
        self.rest_port = int(addresses[f"192.0.2.1{host}:{REST}"].rsplit(":", 1)[1])
        self.proc = None  # Patroni
        self.frozen = []  # pids stopped by freeze()
        os.mkdir(self.dir, 0o700)
        os.mkdir(self.socket_dir, 0o700)
        # What names this host: the PostgreSQL paths as the example has them.
        local = {"/var/lib/postgresql/15/flagvault": self.data,
                 "/var/run/postgresql": self.socket_dir}
        config = load_yaml(render(recipe(f"node{host}.yml"),
                                       {**addresses, **pki, **local, "CHANGE-ME": secret,
                                        # the peers' and the instances' networks
                                        "192.0.2.0/24": "127.0.0.1/32",
                                        "198.51.100.0/24": "127.0.0.1/32"}))
        self.name = config["name"]
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(self._node_yaml(config))
        with open(self.backrest, "w", encoding="utf-8") as f:
            f.write(render(recipe("pgbackrest.conf"),
                           {**local, "/var/lib/pgbackrest": os.path.join(root, "repository"),
                            "pg1-port=5432": f"pg1-port={self.port}"}))
        for path in (self.dir, self.socket_dir, self.config, self.backrest):
            shutil.chown(path, "postgres", "postgres")

    @staticmethod
    def _node_yaml(config):
        # A container has no watchdog device; the test resets a frozen node itself, as the
        # watchdog would.
        config["watchdog"]["mode"] = "off"
        # The test kills processes, never the kernel: what they wrote stays in the page cache.
        config["bootstrap"]["dcs"]["postgresql"]["parameters"]["fsync"] = "off"
        return json.dumps(config, indent=2)

    def env(self):
        """Patroni's environment, which its PostgreSQL and so the archive and restore commands
        inherit: pgbackrest finds this node's rendering of /etc/pgbackrest.conf."""
        return {**os.environ, "HOME": self.dir, "USER": "postgres",
                "PGBACKREST_CONFIG": self.backrest, "PGBACKREST_LOG_PATH": self.dir,
                "PGBACKREST_LOCK_PATH": os.path.join(self.dir, "lock")}

    def rest(self, path):
        return f"http://127.0.0.1:{self.rest_port}{path}"

    def start(self):
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        with open(self.log, "ab") as log:
            # The shell writes its own pid, which exec hands on to Patroni.
            self.proc = subprocess.Popen(
                as_postgres(["sh", "-c", f"echo $$ > {self.pidfile}; exec patroni {self.config}"]),
                cwd=self.dir, env=self.env(),
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def patroni_pid(self, timeout=10):
        if self.proc is None:
            return None  # the pid file of a killed Patroni may name another process by now
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.pidfile) as f:
                    return int(f.read())
            except (OSError, ValueError):
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    return None
                time.sleep(0.02)  # the poll interval

    def postmaster_pid(self):
        """The postmaster of this node's data directory, if one runs (its pid file outlives
        a kill -9, and the number may be another process's by now)."""
        try:
            with open(os.path.join(self.data, "postmaster.pid")) as f:
                pid = int(f.readline())
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().split(b"\0")
        except (OSError, ValueError):
            return None
        return pid if self.data.encode() in command else None

    def freeze(self):
        """The whole machine stops: Patroni, the postmaster and every process under them."""
        for pid in (self.patroni_pid(), self.postmaster_pid()):
            if pid:
                self.frozen += _stop_tree(pid)

    def kill(self):
        """kill -9 of Patroni, then of every PostgreSQL process of the node."""
        self.freeze()
        for pid in self.frozen:
            _signal(pid, signal.SIGKILL)
        self.frozen = []
        if self.proc:
            self.proc.wait()
            self.proc = None


class Etcd:
    """A member run as Debian's etcd.service runs it: etcd-nodeN.conf is its environment."""

    def __init__(self, root, host, addresses, pki):
        env = settings(render(recipe(f"etcd-node{host}.conf"),
                              {**addresses, **pki,
                               "/var/lib/etcd/default": os.path.join(root, f"etcd{host}")}))
        self.name = env["ETCD_NAME"]
        self.client_url = env["ETCD_ADVERTISE_CLIENT_URLS"]
        self.pki = pki
        with open(os.path.join(root, f"etcd{host}.log"), "wb") as log:
            self.proc = subprocess.Popen(
                ["etcd"], env={"PATH": os.environ["PATH"], **env},
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def healthy(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"etcd {self.name} exited {self.proc.returncode}")
        return subprocess.run(
            ["etcdctl", "--endpoints", self.client_url, "--cacert", self.pki["/etc/etcd/pki/ca.crt"],
             "--cert", self.pki["/etc/etcd/pki/etcd.crt"],
             "--key", self.pki["/etc/etcd/pki/etcd.key"], "endpoint", "health"],
            env={**os.environ, "ETCDCTL_API": "3"}, capture_output=True,
            timeout=30).returncode == 0

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)  # a leader may hand its leadership on first
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class PatroniCluster:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="flagvault-patroni-")
        os.chmod(self.root, 0o755)  # the postgres user enters it
        self.etcd, self.nodes = [], {}
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        ports = iter(_free_ports(12))
        # Each of the example's addresses (192.0.2.1N:port) becomes a loopback port of its own.
        addresses = {f"192.0.2.1{h}:{p}": f"127.0.0.1:{next(ports)}"
                     for h in HOSTS for p in (ETCD_CLIENT, ETCD_PEER, REST, POSTGRES)}
        pki = _make_certificates(os.path.join(self.root, "pki"))
        repository = os.path.join(self.root, "repository")
        os.mkdir(repository, 0o750)
        shutil.chown(repository, "postgres", "postgres")
        self.secret = secrets.token_hex(16)  # every CHANGE-ME: a password of this run
        self.etcd = [Etcd(self.root, h, addresses, pki) for h in HOSTS]
        nodes = [Node(self.root, h, addresses, pki, self.secret) for h in HOSTS]
        self.nodes = {node.name: node for node in nodes}
        self.wait(lambda: all(e.healthy() for e in self.etcd), 60, "three healthy etcd members")
        first, *others = nodes
        first.start()
        self.wait(lambda: self._status(first, "/primary") == 200, 120,
                   f"{first.name} to bootstrap and lead")
        for node in others:
            node.start()
        self.wait_streaming(180)
        # README.md's steps on the leader: the service's role and database, the backup stanza.
        self.psql(f"CREATE ROLE {USER} LOGIN PASSWORD :'pw'; "
                  f"CREATE DATABASE {DATABASE} OWNER {USER};", database="postgres",
                  variables={"pw": self.secret})
        for command in ("stanza-create", "check"):  # check: a WAL segment reaches the repository
            self.pgbackrest(command)

    def pgbackrest(self, *args, node=None):
        """pgbackrest --stanza=flagvault ARGS as the postgres user on the leader (or `node`)."""
        node = self.nodes[node or self.leader()]
        out = subprocess.run(as_postgres(["pgbackrest", "--stanza=flagvault", *args]),
                             env=node.env(), cwd=node.dir, capture_output=True, text=True,
                             timeout=300)
        if out.returncode != 0:
            raise AssertionError(f"pgbackrest {' '.join(args)} on {node.name} failed:\n"
                                 + out.stdout + out.stderr)
        return out.stdout

    def service_env(self):
        """The service's settings from the recipe's flagvault.default, on this cluster."""
        env = settings(recipe("flagvault.default"))
        env["FLAGVAULT_LEDGER"] = self.uri()
        return env

    def wait(self, predicate, timeout, what):
        deadline = time.monotonic() + timeout
        while not predicate():
            if time.monotonic() > deadline:
                raise AssertionError(f"still waiting after {timeout} s for {what}\n"
                                     + self.describe())
            time.sleep(0.1)  # the poll interval

    @staticmethod
    def _status(node, path):
        try:
            with urllib.request.urlopen(node.rest(path), timeout=2) as answer:
                return answer.status
        except urllib.error.HTTPError as e:
            return e.code
        except OSError:
            return None

    def cluster(self, exclude=()):
        """GET /cluster from the first node that answers (a frozen one does not), or None."""
        for node in self.nodes.values():
            if node.name in exclude or node.frozen or node.proc is None:
                continue
            try:
                return _get_json(node.rest("/cluster"))
            except (OSError, ValueError):
                continue
        return None

    def leader(self, exclude=()):
        """The running leader's name as the cluster reports it, or None."""
        members = (self.cluster(exclude) or {}).get("members", [])
        return next((m["name"] for m in members
                     if m["role"] == "leader" and m["state"] == "running"), None)

    def sync_standby(self):
        members = (self.cluster() or {}).get("members", [])
        return next((m["name"] for m in members if m["role"] == "sync_standby"), None)

    def streaming(self):
        """Whether a leader runs, both other nodes run and stream from it, and one of them is
        its synchronous standby."""
        members = (self.cluster() or {}).get("members", [])
        leader = next((m["name"] for m in members if m["role"] == "leader"), None)
        if len(members) != 3 or leader is None or any(m["state"] != "running" for m in members):
            return False
        if not any(m["role"] == "sync_standby" for m in members):
            return False
        try:
            senders = _get_json(self.nodes[leader].rest("/patroni")).get("replication", [])
        except (OSError, ValueError):
            return False
        streams = {s["application_name"]: s for s in senders if s["state"] == "streaming"}
        others = set(self.nodes) - {leader}
        return others <= set(streams) and any(streams[n]["sync_state"] == "sync" for n in others)

    def wait_streaming(self, timeout=120):
        self.wait(self.streaming, timeout, "a leader with both other nodes streaming")

    def wait_for_new_leader(self, old, timeout=90):
        """Waits until a node other than `old` leads (as the others report it); returns it."""
        found = []

        def new_leader():
            name = self.leader(exclude=(old,))
            if name and name != old and self._status(self.nodes[name], "/primary") == 200:
                found.append(name)
            return found
        self.wait(new_leader, timeout, f"a leader other than {old}")
        return found[0]

    def synchronous_standby(self, leader):
        """The standby that streams synchronously from `leader`, or None: until there is one,
        every commit on it waits (strict synchronous mode)."""
        try:
            senders = _get_json(self.nodes[leader].rest("/patroni")).get("replication", [])
        except (OSError, ValueError):
            return None
        return next((s["application_name"] for s in senders
                     if s["state"] == "streaming" and s["sync_state"] == "sync"), None)

    def wait_synchronous(self, leader, timeout=90):
        """Waits until `leader` has a synchronous standby streaming; returns its name."""
        found = [None]

        def streams():
            found[0] = self.synchronous_standby(leader)
            return found[0]
        self.wait(streams, timeout, f"a synchronous standby streaming from {leader}")
        return found[0]

    def uri(self, **params):
        hosts = ",".join(f"127.0.0.1:{n.port}" for n in self.nodes.values())
        query = "&".join(f"{k}={v}" for k, v in {"target_session_attrs": "read-write",
                                                  **params}.items())
        return f"postgresql://{USER}:{quote(self.secret, safe='')}@{hosts}/{DATABASE}?{query}"

    def kill_node(self, name):
        self.nodes[name].kill()

    def start_node(self, name):
        self.nodes[name].start()

    def freeze_node(self, name):
        self.nodes[name].freeze()

    def reset_node(self, name):
        """What a watchdog does to a frozen machine: it is gone at once, then boots again."""
        self.kill_node(name)
        self.start_node(name)

    def switchover(self, timeout=60):
        """A planned switchover to the synchronous standby; returns (old, new) leader."""
        leader, candidate = self.leader(), self.sync_standby()
        assert leader and candidate, self.describe()
        out = subprocess.run(["patronictl", "-c", self.nodes[leader].config, "switchover",
                              "--leader", leader, "--candidate", candidate, "--force"],
                             capture_output=True, text=True, timeout=timeout)
        assert out.returncode == 0, out.stdout + out.stderr
        return leader, candidate

    def psql(self, sql, database=DATABASE, node=None, variables=None):
        """Runs `sql` as the superuser on the leader (or `node`), as the postgres user over
        the socket (the recipe's `peer` line); returns the rows, one list of texts per row.
        `:'name'` in `sql` quotes variables[name]."""
        node = self.nodes[node or self.leader()]
        command = [os.path.join(BIN_DIR, "psql"), "-X", "-q", "-A", "-t", "-F", "\x1f",
                   "-v", "ON_ERROR_STOP=1", "-h", node.socket_dir, "-p", str(node.port),
                   "-U", "postgres", "-d", database]
        for name, value in (variables or {}).items():
            command += ["-v", f"{name}={value}"]
        out = subprocess.run(as_postgres(command + ["-f", "-"]), cwd=node.dir,
                             input=sql, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            raise AssertionError(f"psql on {node.name} failed: {out.stderr}")
        return [line.split("\x1f") for line in out.stdout.splitlines() if line]

    def describe(self):
        """The cluster as the nodes see it and the end of each Patroni log, for a failure."""
        text = [f"cluster: {json.dumps(self.cluster())}"]
        for node in self.nodes.values():
            try:
                with open(node.log, encoding="utf-8", errors="replace") as f:
                    tail = f.read().splitlines()[-15:]
            except OSError:
                tail = []
            text.append(f"---- {node.name} ({node.log}):\n" + "\n".join(tail))
        return "\n".join(text)

    def close(self):
        for node in self.nodes.values():
            # A stopped process takes SIGKILL as well.
            node.kill()
        for member in self.etcd:
            member.stop()
        shutil.rmtree(self.root, ignore_errors=True)
