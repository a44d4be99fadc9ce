"""A three-node PostgreSQL 15 cluster run by Patroni on a three-member etcd, all on loopback
ports in a temporary directory, for tests that take the primary away. Every process is
stopped by its recorded id; nothing is looked up by name.

The nodes commit synchronously (strict) and only a synchronous standby may be promoted, so an
acknowledged commit survives the loss of the primary. The leader key lives `TTL` seconds."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

BIN_DIR = "/usr/lib/postgresql/15/bin"
SCOPE = "flagvault-test"
USER = "flagvault"  # the service's role, trusted on loopback
DATABASE = "flagvault"
NODES = ("pg0", "pg1", "pg2")

# Patroni needs loop_wait + 2 * retry_timeout <= ttl.
TTL, LOOP_WAIT, RETRY_TIMEOUT = 10, 1, 4


def available():
    """Why the cluster cannot run here, or None when it can."""
    for program in ("patroni", "patronictl", "etcd", "etcdctl"):
        if shutil.which(program) is None:
            return f"{program} is not installed (Debian: patroni, etcd-server, etcd-client)"
    if not os.path.exists(os.path.join(BIN_DIR, "postgres")):
        return f"no PostgreSQL 15 in {BIN_DIR}"
    with open(shutil.which("patroni"), encoding="utf-8", errors="replace") as f:
        interpreter = f.readline()[2:].split()
    # Its etcd support needs python3-etcd, which is a separate package.
    if subprocess.run(interpreter + ["-c", "import patroni.dcs.etcd3"],
                      capture_output=True).returncode != 0:
        return "Patroni cannot load its etcd3 support (Debian: python3-etcd)"
    return None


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
    def __init__(self, root, name, etcd_hosts, port, rest_port):
        self.name = name
        self.dir = os.path.join(root, name)
        self.data = os.path.join(self.dir, "data")
        self.socket_dir = os.path.join(self.dir, "sock")
        self.config = os.path.join(self.dir, "node.yml")
        self.pidfile = os.path.join(self.dir, "patroni.pid")
        self.log = os.path.join(self.dir, "patroni.log")
        self.port, self.rest_port = port, rest_port
        self.proc = None  # Patroni
        self.frozen = []  # pids stopped by freeze()
        os.mkdir(self.dir, 0o700)
        os.mkdir(self.socket_dir, 0o700)
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(self._yaml(etcd_hosts))
        for path in (self.dir, self.socket_dir, self.config):
            shutil.chown(path, "postgres", "postgres")

    def _yaml(self, etcd_hosts):
        address = "127.0.0.1"
        return f"""scope: {SCOPE}
name: {self.name}
restapi:
  listen: {address}:{self.rest_port}
  connect_address: {address}:{self.rest_port}
etcd3:
  hosts: {etcd_hosts}
bootstrap:
  dcs:
    ttl: {TTL}
    loop_wait: {LOOP_WAIT}
    retry_timeout: {RETRY_TIMEOUT}
    maximum_lag_on_failover: 0
    synchronous_mode: true
    synchronous_mode_strict: true
    postgresql:
      use_pg_rewind: true
      parameters:
        wal_log_hints: "on"
        max_connections: 100
        # After a promotion a standby finds no slot on the new leader for a moment; every
        # commit waits for it (strict synchronous mode) while it waits this long to retry.
        wal_retrieve_retry_interval: 1s
        # The test kills processes, never the kernel: what they wrote stays in the page cache.
        fsync: "off"
  initdb:
  - encoding: UTF8
  - locale: C
postgresql:
  listen: {address}:{self.port}
  connect_address: {address}:{self.port}
  data_dir: {self.data}
  bin_dir: {BIN_DIR}
  pgpass: {self.dir}/pgpass
  authentication:
    superuser:
      username: postgres
      password: test-only
    replication:
      username: replicator
      password: test-only
    rewind:
      username: rewinder
      password: test-only
  parameters:
    unix_socket_directories: {self.socket_dir}
  pg_hba:
  - local all all trust
  - host all all 127.0.0.1/32 trust
  - host replication replicator 127.0.0.1/32 trust
watchdog:
  # A container has no watchdog device; the test resets a frozen node itself.
  mode: "off"
"""

    def rest(self, path):
        return f"http://127.0.0.1:{self.rest_port}{path}"

    def start(self):
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)
        with open(self.log, "ab") as log:
            # setpriv execs where runuser would fork and wait, and runuser stops itself when
            # its child is stopped (job control): freezing Patroni would freeze our child too.
            # The shell writes its own pid, which exec hands on to Patroni.
            self.proc = subprocess.Popen(
                ["setpriv", "--reuid", "postgres", "--regid", "postgres", "--init-groups",
                 "sh", "-c", f"echo $$ > {self.pidfile}; exec patroni {self.config}"],
                cwd=self.dir, env={**os.environ, "HOME": self.dir, "USER": "postgres"},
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
    def __init__(self, root, name, client_port, peer_port, initial_cluster):
        self.name = name
        self.client_url = f"http://127.0.0.1:{client_port}"
        self.dir = os.path.join(root, name)
        peer_url = f"http://127.0.0.1:{peer_port}"
        with open(self.dir + ".log", "wb") as log:
            # Slower heartbeats than the default: two busy cores must not cost etcd its leader
            # (and Patroni its lock) while the test loads the machine.
            self.proc = subprocess.Popen(
                ["etcd", "--name", name, "--data-dir", self.dir,
                 "--listen-client-urls", self.client_url,
                 "--advertise-client-urls", self.client_url,
                 "--listen-peer-urls", peer_url, "--initial-advertise-peer-urls", peer_url,
                 "--initial-cluster", initial_cluster, "--initial-cluster-token", SCOPE,
                 "--initial-cluster-state", "new",
                 "--heartbeat-interval", "250", "--election-timeout", "2500"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)

    def healthy(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"etcd {self.name} exited {self.proc.returncode}")
        return subprocess.run(["etcdctl", "--endpoints", self.client_url, "endpoint", "health"],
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
        ports = _free_ports(12)
        etcd_ports, node_ports = list(zip(ports[0:6:2], ports[1:6:2])), ports[6:]
        initial = ",".join(f"e{i}=http://127.0.0.1:{peer}"
                           for i, (_, peer) in enumerate(etcd_ports))
        self.etcd = [Etcd(self.root, f"e{i}", client, peer, initial)
                     for i, (client, peer) in enumerate(etcd_ports)]
        hosts = ",".join(f"127.0.0.1:{client}" for client, _ in etcd_ports)
        self.nodes = {name: Node(self.root, name, hosts, *node_ports[2 * i:2 * i + 2])
                      for i, name in enumerate(NODES)}
        self.wait(lambda: all(e.healthy() for e in self.etcd), 60, "three healthy etcd members")
        first, *others = self.nodes.values()
        first.start()
        self.wait(lambda: self._status(first, "/primary") == 200, 120,
                   f"{first.name} to bootstrap and lead")
        for node in others:
            node.start()
        self.wait_streaming(180)
        self.psql(f"CREATE ROLE {USER} LOGIN; CREATE DATABASE {DATABASE} OWNER {USER};",
                  database="postgres")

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
        return f"postgresql://{USER}@{hosts}/{DATABASE}?{query}"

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

    def psql(self, sql, database=DATABASE, node=None):
        """Runs `sql` as the superuser on the leader (or `node`); returns the rows, one list
        of texts per row."""
        node = self.nodes[node or self.leader()]
        out = subprocess.run(
            [os.path.join(BIN_DIR, "psql"), "-X", "-q", "-A", "-t", "-F", "\x1f",
             "-v", "ON_ERROR_STOP=1", "-h", node.socket_dir, "-p", str(node.port),
             "-U", "postgres", "-d", database, "-f", "-"],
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
