"""Starting and stopping as a systemd service: the listening socket handed over and kept across
restarts, READY=1, STOPPING=1 and the watchdog's pings on the notify socket, the orderly stop
within FLAGVAULT_STOP_GRACE, and what happens without any of them. The test plays systemd's part
by its documented protocol (activation.py); it starts every process itself and stops it by its
pid."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import json
import os
import re
import shutil
import signal
import socket
import tempfile
import threading
import time
import unittest

from activation import Activated, Notifications, listening_socket
from harness import Conn, Service, basic, read_by_server, sanitized, wait_until

STOPPING_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d stopping: (SIGTERM|SIGINT); "
                           r"(\d+) requests? in flight, grace (\d+)s$", re.M)
# A sanitized build derives and parses many times slower: every wait gets room for it.
PATIENCE = 300 if sanitized() else 60


def head(method, path, auth, length=None, close=False):
    lines = [f"{method} {path} HTTP/1.1", "Host: localhost", f"Authorization: {auth}"]
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if close:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def request(port, method, path, auth, body=b""):
    """One request on a new connection; returns the answer."""
    conn = Conn(port)
    conn.sock.settimeout(PATIENCE)
    try:
        conn.send(head(method, path, auth, len(body) if method == "POST" else None) + body)
        return conn.read_response()
    finally:
        conn.close()


def flags_of(port, auth):
    answer = request(port, "GET", "/GetFlags", auth)
    assert answer.status == 200, answer
    listed = json.loads(answer.body)
    return [listed[f"flag_{i}"] for i in range(len(listed))]


def holds(pid, sock):
    """Whether process `pid` has socket `sock` open (a descriptor of its own for it)."""
    target = f"socket:[{os.fstat(sock.fileno()).st_ino}]"
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == target:
                return True
        except FileNotFoundError:
            pass  # closed meanwhile
    return False


def proc_state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


class Client(threading.Thread):
    """One client on a keep-alive connection, sending MakeFlag, GetFlags and GET / in turn until
    told to stop. A request counts as failed on a connection error or an answer other than 2xx,
    with one exception, which every HTTP client makes: when a connection that already carried
    requests closes before any byte of the answer, the request never reached a handler (the
    server closed it idle) and goes again on a new connection; those retries are counted."""

    def __init__(self, number, port, tag, stop):
        super().__init__(daemon=True)
        self.port, self.stop = port, stop
        self.name_ = f"client {number} {tag}"
        self.auth = basic(f"lifecycle-{number}-{tag}", f"pw {number}")
        self.conn = None
        self.acknowledged, self.failures, self.retries = [], [], 0
        self.answered = 0
        self.spans = []  # (start, end) of every answered request

    def run(self):
        turn = 0
        while not self.stop.is_set():
            kind = turn % 3
            turn += 1
            if kind == 0:
                flag = f"{self.name_} #{turn}"
                body = json.dumps({"flag": flag}).encode()
                answer = self.exchange(head("POST", "/MakeFlag", self.auth, len(body)) + body)
                if answer is not None:
                    self.acknowledged.append(flag)
            else:
                self.exchange(head("GET", "/GetFlags" if kind == 1 else "/", self.auth))
        if self.conn:
            self.conn.close()

    def exchange(self, raw):
        while True:
            reused = self.conn is not None
            try:
                if not reused:
                    self.conn = Conn(self.port)
                    self.conn.sock.settimeout(PATIENCE)
                started = time.monotonic()
                self.conn.send(raw)
                answer = self.conn.read_response()
            except socket.timeout as e:
                return self.fail(f"no answer within {PATIENCE} s: {e}")
            except (OSError, EOFError) as e:
                partial = self.conn is not None and bool(self.conn.buf)
                if self.conn:
                    self.conn.close()
                self.conn = None
                if reused and not partial:
                    self.retries += 1
                    continue
                return self.fail(f"{type(e).__name__}: {e}")
            self.spans.append((started, time.monotonic()))
            self.answered += 1
            if (answer.header("Connection") or "").lower() == "close":
                self.conn.close()
                self.conn = None
            if not 200 <= answer.status < 300:
                return self.fail(f"{raw.split(b' ')[1].decode()} answered {answer}")
            return answer

    def fail(self, what):
        self.failures.append(what)
        return None


class Systemd(unittest.TestCase):
    """A notify socket and a listening socket, as systemd holds them for the unit."""

    def setUp(self):
        self.notify = Notifications()
        self.addCleanup(self.notify.close)
        self.listener = listening_socket()
        self.addCleanup(self.listener.close)
        self.dir = tempfile.mkdtemp(prefix="flagvault-lifecycle-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.cleanup()

    def start(self, sockets=None, names=None, **env):
        """A process on `sockets` (the listening socket if not given) in the shared working
        directory; returns it once it said READY=1."""
        service = Activated(sockets or [self.listener], names, self.notify, env=env,
                            cwd=self.dir)
        self.services.append(service)
        service.ready_at = self.notify.wait_for("READY=1", service.proc.pid, timeout=PATIENCE,
                                                process=service.proc)
        return service

    def stop(self, service, sig=signal.SIGTERM):
        """Sends `sig` and returns the exit status."""
        service.proc.send_signal(sig)
        return service.proc.wait(timeout=PATIENCE)


class RestartTest(Systemd):
    CLIENTS = 64
    RESTARTS = 5

    def test_restarts_under_load_fail_no_request_and_lose_no_flag(self):
        grace = 60
        current = self.start(FLAGVAULT_STOP_GRACE=str(grace))
        port = self.listener.getsockname()[1]
        stop = threading.Event()
        clients = [Client(n, port, time.time_ns(), stop) for n in range(self.CLIENTS)]
        for client in clients:
            client.start()

        def answered():
            return sum(c.answered for c in clients)
        windows, starts = [], []  # (signal, READY=1 of the next), and their lengths
        try:
            for _ in range(self.RESTARTS):
                # Each process serves a share of the load before it is stopped.
                target = answered() + 2 * self.CLIENTS
                wait_until(lambda: answered() >= target, PATIENCE, "answers from the process")
                signalled = time.monotonic()
                status = self.stop(current)
                self.assertEqual(status, 0, current.stderr())
                self.notify.mark()
                self.assertTrue(self.notify.received("STOPPING=1", current.proc.pid))
                self.assert_stopped_cleanly(current, grace)
                current = self.start(FLAGVAULT_STOP_GRACE=str(grace))
                windows.append((signalled, current.ready_at))
                starts.append(current.ready_at - signalled)
            wait_until(lambda: answered() >= target + 2 * self.CLIENTS, PATIENCE,
                       "answers from the last process")
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=PATIENCE)

        failures = [f"{c.name_}: {f}" for c in clients for f in c.failures]
        during = [end - start for c in clients for start, end in c.spans
                  if any(start < w_end and end > w_start for w_start, w_end in windows)]
        made = sum(len(c.acknowledged) for c in clients)
        print(f"\n{answered()} requests answered by {self.RESTARTS + 1} processes, "
              f"{len(failures)} failed, {sum(c.retries for c in clients)} sent again after an "
              f"idle keep-alive connection closed, {made} flags acknowledged; "
              f"the longest request during a restart {max(during, default=0):.3f} s; "
              f"signal to READY=1 of the next process: "
              + ", ".join(f"{s:.3f}" for s in starts) + " s")
        self.assertEqual(failures[:20], [])
        # Every acknowledged flag is there, in its client's order, and nothing else.
        for client in clients:
            self.assertEqual(flags_of(port, client.auth), client.acknowledged, client.name_)
        for service in self.services[:-1]:
            self.assertGreater(service.stdout().count("[ACCESS]"), 0, "a process served none")

    def assert_stopped_cleanly(self, service, grace):
        lines = STOPPING_LINE.findall(service.stderr())
        self.assertEqual(len(lines), 1, service.stderr())
        self.assertEqual((lines[0][0], lines[0][2]), ("SIGTERM", str(grace)))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "specimen_ledger.db-journal")))


class StopTest(Systemd):
    def test_a_stop_finishes_an_upload_in_flight_and_the_next_process_takes_the_waiting(self):
        size = (128 << 20) if sanitized() else (1 << 30)
        chunk = b"a" * (16 << 20)
        flag = f"after a {size >> 20} MiB upload {time.time_ns()}"
        # The flag behind a member that matches no field: its value is read and dropped.
        prefix, suffix = b'{"pad":"', ('","flag":' + json.dumps(flag) + "}").encode()
        auth = basic("uploader", f"pw {time.time_ns()}")
        metrics = listening_socket()
        self.addCleanup(metrics.close)
        first = self.start([self.listener, metrics], ["flagvault.socket", "metrics"],
                           FLAGVAULT_STOP_GRACE="600")
        port, metrics_port = self.listener.getsockname()[1], metrics.getsockname()[1]

        upload = Conn(port)
        upload.sock.settimeout(PATIENCE)
        upload.send(head("POST", "/MakeFlag", auth, len(prefix) + size + len(suffix)) + prefix)
        sent = 0
        for _ in range(4):
            upload.send(chunk)
            sent += len(chunk)
        wait_until(lambda: read_by_server(port, [upload.sock]), PATIENCE, "the upload read")

        first.proc.send_signal(signal.SIGTERM)
        self.notify.wait_for("STOPPING=1", first.proc.pid, timeout=PATIENCE)
        # The metrics listener answers until the end; ready no more, healthy still.
        for path, status, body in [
                ("/readyz", 503, b'{"status":"not ready","reason":"stopping"}'),
                ("/healthz", 200, b'{"status":"ok"}')]:
            with self.subTest(path=path):
                answer = request(metrics_port, "GET", path, auth)
                self.assertEqual((answer.status, answer.body), (status, body))
                self.assertEqual(answer.header("Content-Type"), "application/json")
        # The process lets go of the listening socket; a connection made now waits in the
        # socket's backlog for the next process.
        wait_until(lambda: not holds(first.proc.pid, self.listener), PATIENCE,
                   "the stopping process to close its listener")
        waiting = Conn(port)
        waiting.sock.settimeout(PATIENCE)
        waiting.send(head("GET", "/", auth))

        while sent < size:
            piece = chunk[:size - sent]
            upload.send(piece)
            sent += len(piece)
        upload.send(suffix)
        answer = upload.read_response()
        self.assertEqual(answer.status, 200, answer)
        self.assertEqual(answer.header("Connection"), "close")
        self.assertTrue(upload.closed())
        self.assertEqual(first.proc.wait(timeout=PATIENCE), 0, first.stderr())
        self.assertEqual([(s, n, g) for s, n, g in STOPPING_LINE.findall(first.stderr())],
                         [("SIGTERM", "1", "600")])
        self.assertFalse(os.path.exists(os.path.join(self.dir, "specimen_ledger.db-journal")))

        second = self.start(FLAGVAULT_STOP_GRACE="600")
        self.assertEqual(waiting.read_response().status, 200)
        self.assertEqual(flags_of(port, auth), [flag])
        self.assertEqual(self.stop(second), 0, second.stderr())

    def test_requests_left_when_the_stop_ends_are_cut(self):
        cases = [  # what ends the stop, the grace, the signals, the line
            ("the grace runs out", "1", [signal.SIGTERM],
             r"stop grace of 1s ran out: 1 requests? cut"),
            ("a second signal", "600", [signal.SIGTERM, signal.SIGINT],
             r"second signal: 1 requests? cut"),
        ]
        for name, grace, signals, line in cases:
            with self.subTest(name):
                service = Service(env={"FLAGVAULT_STOP_GRACE": grace}).wait_listening()
                self.addCleanup(service.cleanup)
                # A body that never ends: the request cannot finish.
                stalled = service.conn()
                stalled.send(head("POST", "/MakeFlag", basic("cut", "pw"), 100) + b'{"fl')
                wait_until(lambda: read_by_server(service.port, [stalled.sock]), PATIENCE,
                           "the head read")
                for sig in signals:
                    service.proc.send_signal(sig)
                    # The line at the signal, whatever its form: the stop has begun.
                    wait_until(lambda: "stopping" in service.stderr(), PATIENCE,
                               "the line of the first signal")
                self.assertEqual(service.wait_exit(timeout=PATIENCE), 1, service.stderr())
                self.assertRegex(service.stderr(), re.compile(
                    r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d " + line + "$", re.M))
                self.assertTrue(stalled.closed())
                stalled.close()

    def test_without_a_grace_a_signal_ends_it_at_once_and_with_one_idle_connections_close(self):
        cases = [  # grace, signal, a request in flight, exit status, stopping line
            (None, signal.SIGTERM, True, -signal.SIGTERM, None),
            ("", signal.SIGTERM, True, -signal.SIGTERM, None),
            ("5", signal.SIGTERM, False, 0, ("SIGTERM", "0", "5")),
            ("0", signal.SIGINT, False, 0, ("SIGINT", "0", "0")),
        ]
        for grace, sig, in_flight, status, stopping in cases:
            with self.subTest(grace=grace, signal=sig.name):
                # PORT bound by the process itself, no NOTIFY_SOCKET: as before systemd.
                env = {} if grace is None else {"FLAGVAULT_STOP_GRACE": grace}
                service = Service(env=env).wait_listening()
                self.addCleanup(service.cleanup)
                conn = service.conn()
                auth = basic("idle", "pw")
                conn.send(head("GET", "/", auth))
                self.assertEqual(conn.read_response().status, 200)
                if in_flight:
                    conn.send(head("POST", "/MakeFlag", auth, 100) + b"{")
                    wait_until(lambda: read_by_server(service.port, [conn.sock]), PATIENCE,
                               "the head read")
                service.proc.send_signal(sig)
                self.assertEqual(service.wait_exit(timeout=PATIENCE), status, service.stderr())
                self.assertTrue(conn.closed())
                conn.close()
                # The count is of requests whose coroutine has not ended at the signal: the
                # answer to the last one reaches the client a moment before that, so 0 or 1.
                self.assertEqual([(s, g) for s, _, g in STOPPING_LINE.findall(service.stderr())],
                                 [(stopping[0], stopping[2])] if stopping else [])

    def test_a_grace_that_is_no_number_of_seconds_stops_the_start(self):
        for value in ["-1", "3601", "1.5", "abc", " 5", "5s", "+5", "0x10", "99999999999999999999"]:
            with self.subTest(value=value):
                service = Service(env={"FLAGVAULT_STOP_GRACE": value})
                self.addCleanup(service.cleanup)
                self.assertEqual(service.wait_exit(), 2)
                self.assertEqual(service.stderr(), f'FLAGVAULT_STOP_GRACE: "{value}" is not a '
                                                   "number of seconds from 0 to 3600\n")
                self.assertEqual(service.stdout(), "")


class StartTest(Systemd):
    def test_handed_sockets_serve_and_port_stays_unbound(self):
        metrics = listening_socket()
        self.addCleanup(metrics.close)
        # The service's socket after the metrics one: the name tells them apart, not the order.
        service = self.start([metrics, self.listener], ["metrics", "flagvault.socket"])
        auth = basic("started", "pw")
        self.assertEqual(request(self.listener.getsockname()[1], "GET", "/", auth).status, 200)
        answer = request(metrics.getsockname()[1], "GET", "/healthz", auth)
        self.assertEqual((answer.status, answer.body), (200, b'{"status":"ok"}'))
        answer = request(metrics.getsockname()[1], "GET", "/readyz", auth)
        self.assertEqual((answer.status, answer.body), (200, b'{"status":"ready"}'))
        answer = request(metrics.getsockname()[1], "GET", "/metrics", auth)
        self.assertRegex(answer.body.decode(),
                         r'(?m)^flagvault_build_info\{version="[^"]+",'
                         r'revision="(?:[0-9a-f]+|unknown)"\} 1$')
        # PORT, set to a free port, is left alone.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.1", int(service.env_port)), timeout=5).close()
        self.assertEqual(self.notify.senders("READY=1"), {service.proc.pid})
        self.assertEqual(self.stop(service), -signal.SIGTERM)  # no grace: killed by the signal

    def test_no_ready_when_the_ledger_cannot_be_reached(self):
        closed = listening_socket()
        port = closed.getsockname()[1]
        closed.close()
        service = Activated([self.listener], notify=self.notify, cwd=self.dir, env={
            "FLAGVAULT_LEDGER": f"postgresql://flagvault@127.0.0.1:{port}/flagvault"})
        self.services.append(service)
        self.assertEqual(service.wait_exit(timeout=PATIENCE), 1)
        self.notify.mark()
        self.assertEqual(self.notify.received("READY=1"), [])

    def test_watchdog_pings_while_the_process_runs_and_none_while_it_is_stopped(self):
        service = self.start(WATCHDOG_USEC="200000")
        pid = service.proc.pid
        pings = lambda after: self.notify.received("WATCHDOG=1", pid, after)  # noqa: E731
        wait_until(lambda: len(pings(service.ready_at)) >= 3, PATIENCE, "three pings")

        service.proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: proc_state(pid) == "T", PATIENCE, "the process stopped")
        self.notify.mark()  # what it sent before it stopped has been read
        stopped = time.monotonic()
        time.sleep(1.0)  # five watchdog intervals
        self.notify.mark()
        self.assertEqual(pings(stopped), [])

        service.proc.send_signal(signal.SIGCONT)
        self.notify.wait_for("WATCHDOG=1", pid, after=stopped, timeout=PATIENCE)

    def test_watchdog_for_another_pid_sends_none(self):
        service = self.start(WATCHDOG_USEC="200000", WATCHDOG_PID="1")
        time.sleep(1.0)  # five watchdog intervals
        self.notify.mark()
        self.assertEqual(self.notify.received("WATCHDOG=1", service.proc.pid), [])


if __name__ == "__main__":
    unittest.main()
