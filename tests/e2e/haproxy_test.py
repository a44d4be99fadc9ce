"""Two instances on one PostgreSQL ledger behind Debian's HAProxy, which checks each one's
/readyz on its metrics listener: a lost database takes both out of the rotation, and a restart
of one instance under load fails no request. HAProxy runs in the foreground with a config file
in a temporary folder and is stopped by its pid."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

import pgserver
from harness import Conn, Service, basic, free_port, sanitized, wait_until

PATIENCE = 300 if sanitized() else 60
# How soon a lost database shows: /readyz gives the ledger 1 s to answer, HAProxy checks every
# 500 ms and takes a server out at the first failed check. A sanitized build answers slower.
NOT_READY_WITHIN = 10 if sanitized() else 2


def config(directory, port, servers):
    """HAProxy's configuration: `servers` is a list of (name, service port, metrics port)."""
    lines = "\n".join(f"    server {name} 127.0.0.1:{service} check port {metrics}"
                      for name, service, metrics in servers)
    return f"""global
    nbthread 2
    maxconn 512
    stats socket {directory}/admin.sock mode 600 level admin

defaults
    mode http
    timeout connect 2s
    timeout client 300s
    timeout server 300s
    timeout http-keep-alive 300s
    timeout check 2s
    # A request goes again, to the other instance, only when it cannot have run: the connection
    # was refused or failed (conn-failure: the instance is stopping or down), or the instance
    # closed it before any byte of an answer (empty-response: an orderly stop closes only
    # keep-alive connections with no request read, and answers every request it read). So a
    # MakeFlag is never stored twice. Not retried: a time-out or a 5xx, after which the insert
    # may have run. A retry needs the whole request at hand: the body is buffered first
    # (http-buffer-request), which covers bodies up to HAProxy's buffer (16 KiB); a larger
    # MakeFlag is sent once.
    retries 3
    retry-on conn-failure empty-response
    option redispatch 1
    option http-buffer-request

frontend flagvault
    bind 127.0.0.1:{port}
    default_backend instances

backend instances
    balance roundrobin
    # /readyz on each metrics listener: 200 while the ledger answers and the instance is not
    # stopping. One failed check takes it out, one passed check puts it back.
    option httpchk
    http-check send meth GET uri /readyz ver HTTP/1.1 hdr Host localhost
    http-check expect status 200
    default-server inter 500ms fall 1 rise 1
{lines}
"""


class HAProxy:
    def __init__(self, servers):
        self.dir = tempfile.mkdtemp(prefix="flagvault-haproxy-")
        self.port = free_port()
        self.path = os.path.join(self.dir, "haproxy.cfg")
        with open(self.path, "w", encoding="utf-8") as f:
            f.write(config(self.dir, self.port, servers))
        self.log = open(os.path.join(self.dir, "output"), "wb")
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.path],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_until(lambda: self.running() and os.path.exists(f"{self.dir}/admin.sock"), 20,
                   "HAProxy's stats socket")

    def running(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"haproxy exited {self.proc.returncode}: {self.output()}")
        return True

    def output(self):
        with open(os.path.join(self.dir, "output"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def status(self):
        """{server: status} of the backend, as HAProxy's stats say it (UP, DOWN, ...)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.connect(f"{self.dir}/admin.sock")
            s.sendall(b"show stat\n")
            data = b""
            while chunk := s.recv(65536):
                data += chunk
        lines = data.decode().splitlines()
        names = lines[0].lstrip("# ").split(",")
        rows = [dict(zip(names, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r["status"].split()[0] for r in rows
                if r["pxname"] == "instances" and r["svname"] not in ("BACKEND", "FRONTEND")}

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=20)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def readyz(metrics_port):
    conn = Conn(metrics_port)
    try:
        conn.send(b"GET /readyz HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
        answer = conn.read_response()
        return answer.status, json.loads(answer.body)
    finally:
        conn.close()


class Instance:
    """One instance on fixed ports, so that it can be started again where HAProxy looks."""

    def __init__(self, name, uri):
        self.name, self.uri = name, uri
        self.port, self.metrics_port = free_port(), free_port()
        self.service = None
        self.runs = []

    def start(self):
        self.service = Service(port=self.port, env={
            "FLAGVAULT_LEDGER": self.uri, "FLAGVAULT_METRICS": f"127.0.0.1:{self.metrics_port}",
            "FLAGVAULT_STOP_GRACE": "60"}).wait_listening(timeout=PATIENCE)
        self.runs.append(self.service)
        return self

    def cleanup(self):
        for service in self.runs:
            service.cleanup()


class Loader(threading.Thread):
    """A client on one keep-alive connection to HAProxy, storing and listing its flags until
    told to stop. Any connection error or answer other than 2xx is a failed request: HAProxy
    keeps its clients' connections open and does the retrying."""

    def __init__(self, number, port, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.label = f"loader {number} {time.time_ns()}"
        self.auth = basic(self.label, "pw")
        self.acknowledged, self.failures, self.answered = [], [], 0

    def run(self):
        conn = None
        turn = 0
        while not self.stop.is_set():
            turn += 1
            if turn % 2:
                flag = f"{self.label} #{turn}"
                body = json.dumps({"flag": flag}).encode()
                raw = (f"POST /MakeFlag HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                       f"{self.auth}\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body
            else:
                flag = None
                raw = (f"GET /GetFlags HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                       f"{self.auth}\r\n\r\n").encode()
            try:
                if conn is None:
                    conn = Conn(self.port)
                    conn.sock.settimeout(PATIENCE)
                conn.send(raw)
                answer = conn.read_response()
            except (OSError, EOFError) as e:
                self.failures.append(f"{raw.split(b' ')[1].decode()}: {type(e).__name__} {e}")
                if conn:
                    conn.close()
                conn = None
                continue
            self.answered += 1
            if not 200 <= answer.status < 300:
                self.failures.append(f"{raw.split(b' ')[1].decode()}: {answer}")
            elif flag is not None:
                self.acknowledged.append(flag)
            if (answer.header("Connection") or "").lower() == "close":
                conn.close()
                conn = None
        if conn:
            conn.close()


class HAProxyTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pgserver.available():
            raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")
        if shutil.which("haproxy") is None:
            raise unittest.SkipTest("no haproxy")
        cls.pg = pgserver.PgServer(fsync=False)
        cls.instances, cls.haproxy = [], None
        try:
            cls.instances = [Instance(n, cls.pg.uri()).start() for n in ("a", "b")]
            cls.haproxy = HAProxy([(i.name, i.port, i.metrics_port) for i in cls.instances])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.haproxy:
            cls.haproxy.cleanup()
        for instance in cls.instances:
            instance.cleanup()
        cls.pg.cleanup()

    def setUp(self):
        wait_until(lambda: self.haproxy.status() == {"a": "UP", "b": "UP"}, PATIENCE,
                   "both instances up in HAProxy")

    def test_restarting_one_instance_under_load_fails_no_request(self):
        stop = threading.Event()
        loaders = [Loader(n, self.haproxy.port, stop) for n in range(6)]
        for loader in loaders:
            loader.start()

        def answered():
            return sum(loader.answered for loader in loaders)
        restarted = self.instances[0]
        try:
            target = answered() + 50
            wait_until(lambda: answered() >= target, PATIENCE, "answers before the restart")
            old = restarted.service
            old.proc.send_signal(signal.SIGTERM)
            self.assertEqual(old.wait_exit(timeout=PATIENCE), 0, old.stderr())
            new = restarted.start().service
            wait_until(lambda: self.haproxy.status()["a"] == "UP", PATIENCE,
                       "the restarted instance up in HAProxy")
            # The restarted instance serves its share again.
            wait_until(lambda: "/MakeFlag" in new.stdout(), PATIENCE,
                       "a MakeFlag on the restarted instance")
            target = answered() + 50
            wait_until(lambda: answered() >= target, PATIENCE, "answers after the restart")
        finally:
            stop.set()
            for loader in loaders:
                loader.join(timeout=PATIENCE)
        failures = [f"{loader.label}: {f}" for loader in loaders for f in loader.failures]
        print(f"\n{answered()} requests through HAProxy around a restart, {len(failures)} failed")
        self.assertEqual(failures[:20], [])
        for loader in loaders:
            conn = Conn(self.haproxy.port)
            try:
                conn.send((f"GET /GetFlags HTTP/1.1\r\nHost: localhost\r\nAuthorization: "
                           f"{loader.auth}\r\n\r\n").encode())
                listed = json.loads(conn.read_response().body)
            finally:
                conn.close()
            self.assertEqual([listed[f"flag_{i}"] for i in range(len(listed))],
                             loader.acknowledged, loader.label)

    def test_a_lost_database_takes_both_out_of_the_rotation(self):
        self.addCleanup(self.pg.start)
        self.pg.stop()
        lost = time.monotonic()
        for instance in self.instances:
            with self.subTest(instance=instance.name):
                wait_until(lambda: readyz(instance.metrics_port)[0] == 503, NOT_READY_WITHIN,
                           "/readyz to answer 503")
                status, body = readyz(instance.metrics_port)
                self.assertEqual(status, 503)
                self.assertEqual(body["status"], "not ready")
                self.assertIn(body["reason"], ("unreachable", "failing over"))
        wait_until(lambda: set(self.haproxy.status().values()) == {"DOWN"}, NOT_READY_WITHIN,
                   "both instances down in HAProxy")
        print(f"\nboth instances out of HAProxy's rotation {time.monotonic() - lost:.2f} s after "
              "the database stopped")
        # /healthz speaks of the process alone: still healthy.
        for instance in self.instances:
            conn = Conn(instance.metrics_port)
            try:
                conn.send(b"GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                self.assertEqual(conn.read_response().status, 200)
            finally:
                conn.close()


if __name__ == "__main__":
    unittest.main()
