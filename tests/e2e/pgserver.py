"""A throwaway PostgreSQL server for the tests: its own data directory in a temporary folder,
loopback TCP on a free port and a Unix socket in that folder, stopped by its process id at the
end. Logins over TCP need a password (SCRAM); the Unix socket trusts the `postgres` user, which
the tests use to look at and change the table behind the service's back."""

import os
import shutil
import subprocess
import tempfile
import time
from urllib.parse import quote

from harness import free_port

USER = "flagvault"
PASSWORD = "s3cret pw/with:odd@chars"
DATABASE = "flagvault"


def bindir():
    return subprocess.check_output(["pg_config", "--bindir"], text=True).strip()


def available():
    return shutil.which("pg_config") is not None and os.path.exists(
        os.path.join(bindir(), "initdb"))


class PgServer:
    def __init__(self, fsync=True, settings=None, prepare=None, conf=None):
        """`settings`: more server settings ({name: value}) on its command line; `conf`:
        settings written to postgresql.conf before the first start, for those a command line
        cannot carry (archive_command); `prepare(server)` runs after initdb, before the first
        start (to put files the settings name in place)."""
        self.bin = bindir()
        self.root = tempfile.mkdtemp(prefix="flagvault-pg-")
        # The server refuses to run as root; its user must be able to enter the folder.
        os.chmod(self.root, 0o755)
        self.data = os.path.join(self.root, "data")
        os.mkdir(self.data, 0o700)
        self.as_root = os.geteuid() == 0
        if self.as_root:
            shutil.chown(self.data, "postgres", "postgres")
            shutil.chown(self.root, "postgres", "postgres")
        self.port = free_port()
        self.fsync = fsync
        self.settings = dict(settings or {})
        self._run("initdb", "-D", self.data, "-U", "postgres", "--auth-local=trust",
                  "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C")
        if conf:
            with open(os.path.join(self.data, "postgresql.conf"), "a", encoding="utf-8") as f:
                f.writelines(f"{name} = '{str(value).replace(chr(39), chr(39) * 2)}'\n"
                             for name, value in conf.items())
        if prepare:
            prepare(self)
        self.start()
        self.psql(f"CREATE ROLE {USER} LOGIN PASSWORD :'pw'; "
                  f"CREATE DATABASE {DATABASE} OWNER {USER};", database="postgres",
                  variables={"pw": PASSWORD})

    def run_as_server(self, command, check=True, timeout=120):
        """`command` run as the server's user (postgres when the tests run as root)."""
        if self.as_root:
            command = ["runuser", "-u", "postgres", "--"] + command
        return subprocess.run(command, capture_output=True, text=True, check=check,
                              timeout=timeout, cwd=self.root)

    def _run(self, program, *args, check=True, timeout=120):
        command = [os.path.join(self.bin, program), *args]
        if self.as_root:
            command = ["runuser", "-u", "postgres", "--"] + command
        return subprocess.run(command, capture_output=True, text=True, check=check,
                              timeout=timeout)

    def start(self):
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {self.root} "
                   f"-c max_connections=200 -c fsync={'on' if self.fsync else 'off'}"
                   + "".join(f" -c {name}={value}" for name, value in self.settings.items()))
        self._run("pg_ctl", "-D", self.data, "-l", os.path.join(self.root, "log"), "-w",
                  "-t", "60", "-o", options, "start")

    def stop(self, mode="fast"):
        """`fast` ends the sessions cleanly; `immediate` is a crash (recovery at the next
        start)."""
        self._run("pg_ctl", "-D", self.data, "-m", mode, "-w", "stop", check=False)

    def uri(self, password=PASSWORD, **params):
        query = "&".join(f"{k}={v}" for k, v in params.items())
        return (f"postgresql://{USER}:{quote(password, safe='')}@127.0.0.1:{self.port}/{DATABASE}"
                + (f"?{query}" if query else ""))

    def give(self, path, mode):
        """Makes `path` the server's own (it runs as `postgres` when the tests run as root)."""
        os.chmod(path, mode)
        if self.as_root:
            shutil.chown(path, "postgres", "postgres")

    def psql(self, sql, database=DATABASE, variables=None):
        """Runs `sql` as the superuser over the Unix socket; returns the rows, one list of
        texts per row. `:'name'` in `sql` quotes variables[name]."""
        command = [os.path.join(self.bin, "psql"), "-X", "-q", "-A", "-t", "-F", "\x1f",
                   "-v", "ON_ERROR_STOP=1", "-h", self.root, "-p", str(self.port),
                   "-U", "postgres", "-d", database]
        for name, value in (variables or {}).items():
            command += ["-v", f"{name}={value}"]
        out = subprocess.run(command + ["-f", "-"], input=sql, capture_output=True, text=True,
                             timeout=120)
        if out.returncode != 0:
            raise AssertionError(f"psql failed: {out.stderr}")
        return [line.split("\x1f") for line in out.stdout.splitlines() if line]

    def reset(self):
        """An empty database: no table."""
        self.psql("DROP TABLE IF EXISTS flags;")

    def log(self):
        try:
            with open(os.path.join(self.root, "log"), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self):
        self.stop("immediate")
        shutil.rmtree(self.root, ignore_errors=True)


def wait_until(predicate, timeout=30, interval=0.05):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if predicate():
            return True
        time.sleep(interval)
    return False
