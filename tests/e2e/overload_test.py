"""Overload: the service spends its key derivations on clients that still wait. A request whose
client has reset its connection is dropped uncomputed, one whose client has finished sending
waits behind every client still connected; with FLAGVAULT_QUEUE_TARGET_MS a request that waited
too long is answered 503 at once, before any work, and the shipped nginx site sends such a
MakeFlag to the other instance, where it is stored once."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import json
import os
import resource
import selectors
import shutil
import signal
import socket
import sqlite3
import struct
import threading
import time
import unittest

from harness import (Service, basic, close_waiting, on_cpus, read_by_server, sanitized,
                     wait_until)
from metrics_test import metrics_service, parse, scrape, total

BUSY = {"error": "the service is overloaded; try again in a second"}


def root_request(user):
    return (f"GET / HTTP/1.1\r\nHost: localhost\r\nAuthorization: {basic(user, 'pw')}\r\n\r\n"
            ).encode()


def take_answer(buffer):
    """(status, rest of the buffer) when `buffer` holds a whole answer, else None."""
    head, sep, rest = buffer.partition(b"\r\n\r\n")
    if not sep:
        return None
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    if len(rest) < length:
        return None
    return int(head.split(b" ", 2)[1]), rest[length:]


def derivations(samples):
    return total(samples, "flagvault_kdf_derivations_total")


class Flood(threading.Thread):
    """`connections` keep-alive clients from 127.0.0.1 that each send GET / with credentials
    again as soon as an answer comes, until stop(); `statuses` counts the answers."""

    def __init__(self, port, connections):
        super().__init__(daemon=True)
        self.statuses = {}
        self._stopping = threading.Event()
        self._socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]
        self._buffers = {}
        self._request = root_request("flood")

    def run(self):
        selector = selectors.DefaultSelector()
        for s in self._socks:
            s.sendall(self._request)
            selector.register(s, selectors.EVENT_READ)
        while not self._stopping.is_set():
            for key, _ in selector.select(timeout=0.1):
                if not self._receive(key.fileobj):
                    raise AssertionError("the service closed a flood connection")
                if self._count_answer(key.fileobj):
                    key.fileobj.sendall(self._request)
        selector.close()

    def _receive(self, sock):
        chunk = sock.recv(65536)
        self._buffers[sock] = self._buffers.get(sock, b"") + chunk
        return bool(chunk)

    def _count_answer(self, sock):
        answer = take_answer(self._buffers.get(sock, b""))
        if answer is None:
            return False
        status, self._buffers[sock] = answer
        self.statuses[status] = self.statuses.get(status, 0) + 1
        return True

    def stop(self):
        """Stops sending, and returns once the answer in flight on each connection has been
        counted."""
        self._stopping.set()
        self.join()
        for s in self._socks:
            s.settimeout(30)
            while not self._count_answer(s) and self._receive(s):
                pass
            s.close()


def read_back(service, auth):
    """The flags `auth` stored through `service`, oldest first, read by a fresh instance without
    a queue target on the same ledger file (the service is stopped first): a target as short as
    these tests' may shed the reading request too."""
    service.stop()
    reader = Service(cwd=service.dir).wait_listening()
    try:
        answer = reader.request("GET", "/GetFlags", auth=auth)
        assert answer.status == 200, answer
        got = json.loads(answer.body)
        return [got[f"flag_{i}"] for i in range(len(got))]
    finally:
        reader.stop()  # its directory is the service's, removed with it
        shutil.rmtree(os.path.dirname(reader.stdout_path), ignore_errors=True)


def ledger_flags(path):
    with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
        return db.execute("SELECT COUNT(*) FROM flags").fetchone()[0]


class DepartedClientTest(unittest.TestCase):
    """One lane a worker (FLAGVAULT_KDF=single) on two CPUs, so that a backlog builds from a few
    hundred requests, and no queue target."""

    FILLERS = 300  # connected clients before the leaving ones, and as many after them
    EACH = 20      # clients of each kind in the middle
    # Requests of leaving clients that a worker may take before anyone looks at them: on a busy
    # machine the loops may read a request so late that its turn comes before it is read whole.
    SLACK = 3

    def setUp(self):
        self.service = metrics_service({"FLAGVAULT_KDF": "single"}, preexec=on_cpus(2))

    def tearDown(self):
        self.service.cleanup()

    def test_a_departed_clients_request_is_not_computed_ahead_of_a_waiting_one(self):
        s = self.service
        # In the middle: served first come first, they wait behind the fillers before them;
        # once the line has stood 100 ms and is served newest first, behind those after them.
        kinds = (["filler"] * self.FILLERS + ["connected", "half-closed", "reset"] * self.EACH
                 + ["filler"] * self.FILLERS)
        socks = [socket.create_connection(("127.0.0.1", s.port)) for _ in kinds]
        before = parse(scrape(s.metrics_port))
        # Each leaving client leaves right after its request (a reset carries no FIN), before
        # its turn behind the fillers: its request waits behind others with its client gone,
        # which nginx answers 499 too.
        for i, (kind, sock) in enumerate(zip(kinds, socks)):
            sock.sendall(root_request(f"{kind}-{i}"))
            if kind == "half-closed":
                sock.shutdown(socket.SHUT_WR)
            elif kind == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
        staying = [sock for kind, sock in zip(kinds, socks) if kind != "reset"]
        statuses = read_answers(staying)
        for kind, sock in zip(kinds, socks):
            if kind in ("filler", "connected"):
                self.assertEqual(statuses.get(sock), 200, kind)
        answered = sum(1 for status in statuses.values() if status == 200)
        after = parse(scrape(s.metrics_port))
        departed = {outcome: total(after, "flagvault_kdf_departed_total", outcome=outcome)
                    - total(before, "flagvault_kdf_departed_total", outcome=outcome)
                    for outcome in ("behind", "dropped")}
        computed = derivations(after) - derivations(before)
        # A dropped request is logged as nginx logs a client that closed first: 499, and the
        # reason; nothing was sent. (A reset that arrives before the request is read ends the
        # connection there instead.)
        self.assertLessEqual(departed["dropped"], 2 * self.EACH)
        dropped_lines = [line for line in s.stdout().splitlines() if "| 499 |" in line]
        self.assertEqual(len(dropped_lines), departed["dropped"])
        self.assertEqual(s.stdout().count("Error #01: client gone before its request's turn"),
                         departed["dropped"])
        # Every derivation went to an answer: none to a client that left.
        self.assertGreaterEqual(computed, answered - 0.01)
        if sanitized():
            # The loops, slowed more than the workers, read requests slower than keys are
            # derived: no queue need stand, and a leaving client's request may be computed (and
            # a half-closed one answered) before it has waited behind anyone. (The queue's unit
            # tests check the rules themselves under the sanitizers.)
            self.assertLessEqual(computed, answered + 2 * self.EACH + 0.01)
            return
        self.assertLessEqual(computed, answered + self.SLACK + 0.01)
        self.assertGreaterEqual(departed["dropped"], 2 * self.EACH - self.SLACK)
        half_closed = [sock for kind, sock in zip(kinds, socks) if kind == "half-closed"]
        self.assertLessEqual(sum(1 for sock in half_closed if statuses.get(sock) == 200),
                             self.SLACK, "half-closed clients behind a queue were answered")
        for sock in staying:
            sock.close()


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def read_answers(socks, timeout=120):
    """{socket: status} once every socket in `socks` has a whole answer, or None for one that
    closed without any."""
    selector = selectors.DefaultSelector()
    for sock in socks:
        selector.register(sock, selectors.EVENT_READ, [b""])
    statuses = {}
    deadline = time.monotonic() + timeout
    while selector.get_map() and time.monotonic() < deadline:
        for key, _ in selector.select(timeout=1):
            chunk = key.fileobj.recv(65536)
            key.data[0] += chunk
            answer = take_answer(key.data[0]) if chunk else None
            if not chunk or answer is not None:
                statuses[key.fileobj] = answer[0] if answer else None
                selector.unregister(key.fileobj)
    selector.close()
    return statuses


class LeavingClientTest(unittest.TestCase):
    """A client that leaves while its request waits for a key is let go when it leaves, not at
    its turn. One lane on one CPU, and two thousand requests, so that a queue stands."""

    # Connected clients before the leaving ones and after them. The first are served in turn;
    # once the line has stood 100 ms it is served newest first, so the leaving clients' turn
    # comes after every later filler's, long after they leave.
    BEFORE, AFTER = (600, 1400) if not sanitized() else (100, 200)
    EACH = 20  # leaving clients of each kind

    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 2 * (self.BEFORE + self.AFTER) + 1000
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest(f"needs {need} descriptors")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.service = metrics_service({"FLAGVAULT_KDF": "single"}, preexec=on_cpus(1))
        self.addCleanup(self.service.cleanup)

    def test_a_client_that_leaves_while_its_request_waits_is_closed_at_once(self):
        s = self.service
        pid = s.proc.pid
        kinds = ["filler"] * self.BEFORE + ["reset", "fin"] * self.EACH + ["filler"] * self.AFTER
        socks = [socket.create_connection(("127.0.0.1", s.port)) for _ in kinds]
        self.addCleanup(lambda: [sock.close() for sock in socks])
        before = parse(scrape(s.metrics_port))
        for i, sock in enumerate(socks):
            sock.sendall(root_request(f"{kinds[i]}-{i}"))
        # Every request read, so every connection taken in: the listener hands a loop only so
        # many at a time, and the counts below are taken from here.
        wait_until(lambda: read_by_server(s.port, socks), 30, "every request to be read")
        time.sleep(0.05)  # the leaving ones have waited behind the others for a while
        fds = open_fds(pid)
        held = parse(scrape(s.metrics_port))
        for kind, sock in zip(kinds, socks):
            if kind == "reset":
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                sock.close()
            elif kind == "fin":
                sock.shutdown(socket.SHUT_WR)  # gives up: nginx's 499

        def dropped():
            now = parse(scrape(s.metrics_port))
            return (total(now, "flagvault_kdf_departed_total", outcome="dropped")
                    - total(before, "flagvault_kdf_departed_total", outcome="dropped"))
        fins = [sock for kind, sock in zip(kinds, socks) if kind == "fin"]
        fillers = [sock for kind, sock in zip(kinds, socks) if kind == "filler"]
        if sanitized():
            # The loops, slowed more than the workers, read requests slower than keys are
            # derived, so no queue need stand: the watch runs, whatever it finds.
            statuses = read_answers(fins + fillers)
            self.assertEqual([statuses.get(sock) for sock in fillers], [200] * len(fillers))
            self.assertEqual(close_waiting(s.port), [])
            return
        wait_until(lambda: dropped() == 2 * self.EACH, 10, "every leaving request to be dropped")
        # Let go while the queue still stands: their descriptors are closed, none waits in
        # CLOSE-WAIT, and the fillers are still being served.
        self.assertLessEqual(open_fds(pid), fds - 2 * self.EACH + 1)  # + a scrape's connection
        self.assertEqual(close_waiting(s.port), [])
        during = parse(scrape(s.metrics_port))
        self.assertLess(derivations(during) - derivations(before), len(fillers),
                        "the queue no longer stood when the clients had been let go")
        self.assertEqual(total(during, "flagvault_http_connections_open")
                         - total(held, "flagvault_http_connections_open"), -2 * self.EACH)

        statuses = read_answers(fins + fillers)
        self.assertEqual([statuses.get(sock, "none") for sock in fins], [None] * self.EACH,
                         "a client that gave up was answered")
        self.assertEqual([statuses.get(sock) for sock in fillers], [200] * len(fillers))
        after = parse(scrape(s.metrics_port))
        # Not one derivation for a client that left.
        self.assertAlmostEqual(derivations(after) - derivations(before), len(fillers),
                               delta=0.01)
        self.assertEqual(s.stdout().count("| 499 |"), 2 * self.EACH)

    def test_a_half_closed_client_is_answered_when_nothing_stands(self):
        s = self.service
        for path in ("/", "/GetFlags"):
            with self.subTest(path=path):
                sock = socket.create_connection(("127.0.0.1", s.port))
                sock.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nAuthorization: "
                             f"{basic('half', 'pw')}\r\n\r\n".encode())
                sock.shutdown(socket.SHUT_WR)
                self.assertEqual(list(read_answers([sock]).values()), [200])
                sock.close()


class LateReadTest(unittest.TestCase):
    """With a queue target, a request counts from when it reached the service, not from when
    the service got round to reading it."""

    def setUp(self):
        self.service = metrics_service({"FLAGVAULT_KDF": "single",
                                        "FLAGVAULT_QUEUE_TARGET_MS": "100"})

    def tearDown(self):
        self.service.cleanup()

    def test_a_request_read_past_the_target_is_shed_before_its_derivation(self):
        s = self.service
        before = parse(scrape(s.metrics_port))
        early = socket.create_connection(("127.0.0.1", s.port))  # connects, sends later
        os.kill(s.proc.pid, signal.SIGSTOP)  # a service too busy to read
        try:
            late = socket.create_connection(("127.0.0.1", s.port))  # the kernel accepts it
            late.sendall(root_request("late"))
            time.sleep(0.3)
        finally:
            os.kill(s.proc.pid, signal.SIGCONT)
        time.sleep(0.3)
        early.sendall(root_request("early"))  # an idle connection's request is its own
        statuses = read_answers([late, early])
        self.assertEqual([statuses[late], statuses[early]], [503, 200])
        after = parse(scrape(s.metrics_port))
        self.assertEqual(total(after, "flagvault_kdf_shed_total")
                         - total(before, "flagvault_kdf_shed_total"), 1)
        self.assertAlmostEqual(derivations(after) - derivations(before), 1, delta=0.01)
        late.close()
        early.close()


class HeldConnectionsTest(unittest.TestCase):
    """With a queue target, an overloaded service takes no new connection in for a while: they
    wait in the listen queue, where reading them would cost the core the derivations need. One
    lane on one CPU, a target of 600 ms."""

    # Connections of the two waves: the first makes about 700 ms of work here, the second
    # comes once its oldest requests have waited half the target and before any is shed.
    FIRST, SECOND = 2000, 500

    def setUp(self):
        self.service = metrics_service({"FLAGVAULT_KDF": "single",
                                        "FLAGVAULT_QUEUE_TARGET_MS": "600"}, preexec=on_cpus(1))
        self.addCleanup(self.service.cleanup)

    def wave(self, start, count):
        socks = []
        for i in range(count):
            sock = socket.create_connection(("127.0.0.1", self.service.port))
            sock.sendall(root_request(f"held-{start + i}"))
            socks.append(sock)
        self.addCleanup(lambda: [sock.close() for sock in socks])
        return socks

    def test_new_connections_wait_in_the_listen_queue_while_the_queue_stands(self):
        s = self.service
        pid = s.proc.pid
        before = parse(scrape(s.metrics_port))
        fds = open_fds(pid)
        first = self.wave(0, self.FIRST)
        time.sleep(0.35)  # the first wave's oldest requests have used half the target
        taken_in = open_fds(pid) - fds
        second = self.wave(self.FIRST, self.SECOND)
        time.sleep(0.05)
        held_back = self.SECOND - (open_fds(pid) - fds - taken_in)
        statuses = read_answers(first + second)
        after = parse(scrape(s.metrics_port))
        counts = {status: list(statuses.values()).count(status) for status in set(statuses.values())}
        # Every client is answered in the end: served, or told "busy" once taken in late.
        self.assertEqual(set(counts) - {200, 503}, set(), counts)
        self.assertEqual(len(statuses), self.FIRST + self.SECOND)
        shed = total(after, "flagvault_kdf_shed_total") - total(before, "flagvault_kdf_shed_total")
        self.assertEqual(shed, counts.get(503, 0))
        self.assertAlmostEqual(derivations(after) - derivations(before), counts.get(200, 0),
                               delta=0.01)
        if sanitized():
            return  # loops slowed more than the workers: the queue need not stand
        # While the queue stood, at most two batches of the second wave were taken in.
        self.assertGreaterEqual(held_back, self.SECOND - 2 * 64, f"{taken_in} taken in first")


class SheddingTest(unittest.TestCase):
    """An instance with a queue target of 1 ms, one lane a worker, and a flood of 48 clients
    from the address the test's own requests come from, so that they wait behind it."""

    def setUp(self):
        self.service = metrics_service({"FLAGVAULT_KDF": "single",
                                            "FLAGVAULT_QUEUE_TARGET_MS": "1"})

    def tearDown(self):
        self.service.cleanup()

    def test_a_request_past_the_target_is_answered_503_before_any_work(self):
        s = self.service
        auth = basic("overload-writer", "pw")
        before = parse(scrape(s.metrics_port))
        flood = Flood(s.port, 48)
        flood.start()
        stored, refused = [], []
        try:
            for i in range(40):
                flag = f"flag {i} {time.time_ns()}"
                answer = s.request("POST", "/MakeFlag", auth=auth,
                                   body=json.dumps({"flag": flag}).encode())
                if answer.status == 503:
                    refused.append(flag)
                    self.assertEqual(answer.header("Retry-After"), "1")
                    self.assertEqual(answer.header("Content-Type"),
                                     "application/json; charset=utf-8")
                    self.assertEqual(json.loads(answer.body), BUSY)
                else:
                    self.assertEqual(answer.status, 200, answer)
                    stored.append(flag)
        finally:
            flood.stop()
        self.assertGreater(len(refused), 0, "nothing was shed")
        self.assertEqual(set(flood.statuses) - {200, 503}, set(), flood.statuses)
        after = parse(scrape(s.metrics_port))

        # Each 503 is one shed request, and no derivation was computed for it.
        shed = total(after, "flagvault_kdf_shed_total") - total(before, "flagvault_kdf_shed_total")
        self.assertEqual(shed, len(refused) + flood.statuses.get(503, 0))
        self.assertAlmostEqual(derivations(after) - derivations(before),
                               len(stored) + flood.statuses.get(200, 0), delta=0.01)
        # Nothing of a refused MakeFlag reached the ledger.
        self.assertEqual(ledger_flags(s.ledger), len(stored))
        self.assertEqual(read_back(s, auth), stored)

    def test_the_target_must_be_milliseconds_from_1_to_60000(self):
        for text in ["0", "60001", "1e3", " 5", "-1", "fast"]:
            with self.subTest(text=text):
                bad = Service(env={"FLAGVAULT_QUEUE_TARGET_MS": text})
                try:
                    self.assertEqual(bad.wait_exit(), 2)
                    self.assertEqual(bad.stderr(), f'FLAGVAULT_QUEUE_TARGET_MS: "{text}" is not a '
                                     "number of milliseconds from 1 to 60000\n")
                finally:
                    bad.cleanup()


class NginxNextInstanceTest(unittest.TestCase):
    """The shipped nginx site in front of two instances, each on its own ledger file: one sheds
    past 1 ms under a flood, the other has no target."""

    def setUp(self):
        if shutil.which("nginx") is None:
            self.skipTest("no nginx")
        from balancer_test import Nginx  # noqa: E402 (needs openssl and nginx, checked above)
        self.instances = []
        self.nginx = None
        try:
            self.shedding = metrics_service({"FLAGVAULT_KDF": "single",
                                                 "FLAGVAULT_QUEUE_TARGET_MS": "1"})
            self.instances.append(self.shedding)
            self.other = metrics_service()
            self.instances.append(self.other)
            self.nginx = Nginx([self.shedding.port, self.other.port])
        except BaseException:
            self.tearDown()
            raise

    def tearDown(self):
        if self.nginx:
            self.nginx.cleanup()
        for instance in self.instances:
            instance.cleanup()

    def test_a_shed_makeflag_is_stored_once_by_the_other_instance(self):
        auth = basic("through-nginx", "pw")
        before = parse(scrape(self.shedding.metrics_port))
        flood = Flood(self.shedding.port, 48)
        flood.start()
        flags = []
        try:
            for i in range(30):
                flag = f"via nginx {i} {time.time_ns()}"
                status, body = self.nginx.call("POST", "/MakeFlag", auth,
                                               json.dumps({"flag": flag}).encode())
                self.assertEqual(status, 200, body)
                flags.append(flag)
        finally:
            flood.stop()
        after = parse(scrape(self.shedding.metrics_port))
        shed_here = (total(after, "flagvault_kdf_shed_total")
                     - total(before, "flagvault_kdf_shed_total") - flood.statuses.get(503, 0))
        self.assertGreater(shed_here, 0, "no MakeFlag through nginx was shed")

        # Every flag stored exactly once, in one ledger or the other.
        stored = {instance.port: read_back(instance, auth) for instance in self.instances}
        everywhere = stored[self.shedding.port] + stored[self.other.port]
        self.assertEqual(sorted(everywhere), sorted(flags))
        self.assertGreaterEqual(len(stored[self.other.port]), shed_here)
        for instance in self.instances:
            self.assertEqual(ledger_flags(instance.ledger), len(stored[instance.port]))


if __name__ == "__main__":
    unittest.main()
