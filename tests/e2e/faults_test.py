"""Faults: a killed process, many connections at once, slow and vanishing clients, bad input, and
secrets that must never reach the console or the ledger."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import base64
import json
import os
import random
import resource
import signal
import socket
import sqlite3
import threading
import time
import unittest

from harness import Conn, Service, ServiceTest, basic, read_by_server, wait_until


class KillDuringInsertsTest(unittest.TestCase):
    ROUNDS = 10
    WRITERS = 8

    def test_every_acknowledged_flag_survives_kill_9(self):
        directory = None
        acknowledged = {}  # credentials -> flags answered 200, in order
        for round_ in range(self.ROUNDS):
            service = Service(mode="release", cwd=directory).wait_listening()
            directory = service.dir
            stop = threading.Event()
            lock = threading.Lock()
            first_ack = threading.Event()

            def writer(n):
                auth = basic(f"writer{n}", "pw")
                c = service.conn()
                i = 0
                while not stop.is_set():
                    text = f"r{round_}-w{n}-{i}"
                    body = json.dumps({"flag": text}).encode()
                    try:
                        c.send(b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: " +
                               auth.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                        r = c.read_response()
                    except (OSError, EOFError):
                        return
                    if r.status == 200:
                        with lock:
                            acknowledged.setdefault(auth, []).append(text)
                        first_ack.set()
                    i += 1

            threads = [threading.Thread(target=writer, args=(n,)) for n in range(self.WRITERS)]
            for t in threads:
                t.start()
            try:
                wait_until(first_ack.is_set, 30, f"a flag acknowledged in round {round_}")
                # The kill lands at a random point amid the inserts.
                time.sleep(random.uniform(0, 0.4))
            finally:
                service.proc.send_signal(signal.SIGKILL)
                service.proc.wait()
                stop.set()
                for t in threads:
                    t.join(timeout=30)

        service = Service(mode="release", cwd=directory).wait_listening()
        self.addCleanup(service.cleanup)
        self.assertGreater(sum(map(len, acknowledged.values())), 0)
        for auth, flags in acknowledged.items():
            r = service.request("GET", "/GetFlags", auth=auth)
            self.assertEqual(r.status, 200)
            answer = json.loads(r.body)
            stored = [answer[f"flag_{i}"] for i in range(len(answer))]
            # Every acknowledged flag is there, in the order it was stored; a flag whose answer
            # was cut off by the kill may be there too.
            it = iter(stored)
            self.assertTrue(all(f in it for f in flags), (flags, stored))
        db = sqlite3.connect(service.ledger)
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone(), ("ok",))
        self.assertEqual(db.execute("SELECT count(*) FROM flags WHERE flag_enc IS NULL OR "
                                    "key_checksum IS NULL OR length(flag_checksum) != 40")
                         .fetchone(), (0,))
        db.close()


class ManyClientsTest(unittest.TestCase):
    def test_two_thousand_connections_mixing_every_route(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        wanted = min(hard, 8192)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, wanted), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        service = Service(mode="release").wait_listening()
        self.addCleanup(service.cleanup)
        kinds = [
            (b"GET / HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n", 200),
            (b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n", 401),
            (b"GET /GetFlags HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\n\r\n", 200),
            (b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: %s\r\nContent-Length: %d"
             b"\r\n\r\n%s", 200),
            (b"GET /GetFlags/ HTTP/1.1\r\nHost: x\r\n\r\n", 301),
        ]
        conns = []
        for i in range(2000):
            kind, status = kinds[i % len(kinds)]
            auth = basic(f"many{i % 7}", "pw").encode()
            if b"Content-Length" in kind:
                body = b'{"flag":"many %d %d"}' % (i, time.time_ns())
                request = kind % (auth, len(body), body)
            elif b"%s" in kind:
                request = kind % auth
            else:
                request = kind
            c = Conn(service.port)
            c.send(request)
            conns.append((c, status))
        statuses = []
        for c, expected in conns:
            statuses.append((c.read_response().status, expected))
            c.close()
        self.assertEqual([s for s, _ in statuses], [e for _, e in statuses])
        self.assertIsNone(service.proc.poll())


class SlowAndVanishingClientsTest(ServiceTest):
    def test_a_slow_sender_holds_up_nobody(self):
        auth = basic("slow", "sender")
        body = b'{"flag":"slowly sent"}'
        request = (b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth.encode() +
                   b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        slow = self.service.conn()
        for i, byte in enumerate(request):
            slow.send(bytes([byte]))
            if i % 20 == 0:
                # Others are served while the slow one trickles in.
                self.assertEqual(self.service.request("GET", "/GetFlags/").status, 301)
        self.assertEqual(slow.read_response().status, 200)
        slow.close()

    def test_stalled_clients_hold_up_nobody(self):
        # More stalled clients than the machine has cores, each stuck at another point: in
        # its header block, in a body the handler is reading, in a chunked body, in a body the
        # server drains before its 401.
        head = b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\n"
        auth = b"Authorization: " + basic("stalled", "pw").encode() + b"\r\n"
        stalls = []
        for i in range(2 * (os.cpu_count() or 1) + 2):
            a, b, c = (b'{"flag":"stalled %d%s"}' % (i, where) for where in (b"a", b"b", b"c"))
            stalls += [
                (head + auth + b"Content-Len", b"gth: %d\r\n\r\n" % len(a) + a, 200),
                (head + auth + b"Content-Length: %d\r\n\r\n" % len(b) + b[:5], b[5:], 200),
                (head + auth + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(c) + c[:5],
                 c[5:] + b"\r\n0\r\n\r\n", 200),
                (head + b"Content-Length: 10\r\n\r\n{}", b" " * 8, 401),
            ]
        conns = []
        for first, _, _ in stalls:
            c = self.service.conn()
            c.send(first)
            conns.append(c)
        wait_until(lambda: read_by_server(self.service.port, [c.sock for c in conns]), 30,
                   "the server to read all that each stalled client sent")
        for _ in range(20):
            self.assertEqual(self.service.request("GET", "/GetFlags/").status, 301)
        for c, (_, rest, _) in zip(conns, stalls):
            c.send(rest)
        self.assertEqual([c.read_response().status for c in conns], [s[2] for s in stalls])
        for c in conns:
            c.close()

    def test_next_request_split_around_an_answer(self):
        # The next request starts before one answer and ends after it, or while it is made.
        c = self.service.conn()
        request = b"GET / HTTP/1.1\r\nHost: x\r\n\r\n"
        for i in range(200):
            cut = random.randrange(1, len(request))
            c.send(request + request[:cut])
            if i % 2:
                self.assertEqual(c.read_response().status, 401)
            else:
                time.sleep(random.choice((0, 0.0005)))  # jitter: where the rest meets the answer
            c.send(request[cut:])
            if not i % 2:
                self.assertEqual(c.read_response().status, 401)
            self.assertEqual(c.read_response().status, 401)
        c.close()

    def test_clients_that_vanish_mid_request_body_or_answer(self):
        auth = basic("vanish", "pw").encode()
        for i in range(30):
            flags = b'{"flag":"vanish %d"}' % i
            self.assertEqual(self.service.request("POST", "/MakeFlag", auth=auth.decode(),
                                                  body=flags).status, 200)
        partials = [
            b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + b"\r\n",
            b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth +
            b"\r\nContent-Length: 1000\r\n\r\n{\"flag\":\"cut",
            b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nAuthorization: "
            + auth + b"\r\n\r\n5\r\n{\"fla",
            b"GET /GetFlags HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + b"\r\n\r\n",
        ]
        for data in partials * 5:
            s = socket.create_connection(("127.0.0.1", self.service.port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.sendall(data)
            s.close()  # an abortive close: the answer, if any, meets a reset
        r = self.service.request("GET", "/GetFlags", auth=auth.decode())
        self.assertEqual((r.status, len(json.loads(r.body))), (200, 30))


class BadInputTest(ServiceTest):
    # Each gets a clean 4xx answer followed by a close, or a close; never a crash or a hang.
    CASES = [
        ("nul in request line", b"GET /\x00 HTTP/1.1\r\nHost: x\r\n\r\n"),
        ("control byte in header", b"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\x01b\r\n\r\n"),
        ("nul in header name", b"GET / HTTP/1.1\r\nHost: x\r\nX\x00A: b\r\n\r\n"),
        ("space before colon", b"GET / HTTP/1.1\r\nHost : x\r\n\r\n"),
        ("http/0.9", b"GET /\r\n\r\n"),
        ("http/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"),
        ("lowercase version", b"GET / http/1.1\r\nHost: x\r\n\r\n"),
        ("negative content length", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"),
        ("conflicting content lengths", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\n"
                                        b"Content-Length: 1\r\nContent-Length: 2\r\n\r\nab"),
        ("te gzip then cl", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
                            b"Content-Length: 2\r\n\r\n{}"),
        ("chunk size overflow", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked"
                                b"\r\n\r\nffffffffffffffffff\r\n"),
        ("binary garbage", bytes(range(256)) * 4),
        ("garbage after a request line", b"GET / HTTP/1.1\r\n\x00\x01\x02garbage"),
        ("request line never ends", b"GET /" + b"\x01" * 10),
        ("smuggled second request", b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n"
                                    b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET / HTTP/1.1\r\n"
                                    b"Host: x\r\n\r\n"),
    ]

    def test_bad_input_gets_a_clean_answer_or_a_close(self):
        for name, data in self.CASES:
            with self.subTest(name):
                c = self.service.conn()
                c.sock.settimeout(10)
                try:
                    c.send(data)
                    r = c.read_response()
                    self.assertTrue(400 <= r.status < 500, r)
                    self.assertEqual(r.header("Connection"), "close")
                except (EOFError, ConnectionResetError):
                    pass
                self.assertTrue(c.closed(timeout=10))
                c.close()
        auth = basic("after", "bad input")
        self.assertEqual(self.service.request("GET", "/", auth=auth).status, 200)

    def test_absolute_form_target_is_routed_by_its_path(self):
        c = self.service.conn()
        c.send(b"GET http://example.test/GetFlags?x=1 HTTP/1.1\r\nHost: example.test\r\n"
               b"Authorization: " + basic("abs", "form").encode() + b"\r\n\r\n")
        self.assertEqual((c.read_response().body), b"{}")
        c.close()


class SecretsTest(unittest.TestCase):
    def test_credentials_and_key_text_never_leave_the_request(self):
        import hashlib
        user, password = "secret-user-7f3a", "secret-pass-91c2"
        raw = f"{user}:{password}".encode()
        key = base64.b64encode(hashlib.pbkdf2_hmac("sha256", raw, b"flagvault", 4096, 32))
        auth = basic(user, password)
        service = Service(mode="debug").wait_listening()
        self.addCleanup(service.cleanup)
        for method, path, body in [("GET", "/", b""), ("POST", "/MakeFlag", b'{"flag":"s1"}'),
                                   ("POST", "/MakeFlag", b'{"flag":"s1"}'),
                                   ("POST", "/MakeFlag", b"<bad"), ("POST", "/MakeFlag", b""),
                                   ("GET", "/GetFlags", b""), ("GET", "/nope", b""),
                                   ("GET", "/GetFlags/", b""), ("DELETE", "/", b"")]:
            service.request(method, path, auth=auth, body=body)
        service.request("GET", "/", auth="Basic " + base64.b64encode(raw + b"\xff").decode()[:-1])
        service.stop()
        written = service.stdout().encode() + service.stderr().encode()
        for name in os.listdir(service.dir):
            with open(os.path.join(service.dir, name), "rb") as f:
                written += f.read()
        for secret in (user.encode(), password.encode(), auth.split()[1].encode(), key):
            self.assertNotIn(secret, written)


if __name__ == "__main__":
    unittest.main()
