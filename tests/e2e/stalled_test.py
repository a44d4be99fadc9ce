"""Thousands of requests that wait for their clients: stopped inside a flag body, inside a body
sent without credentials, and while not reading a large answer. They hold no thread and little
memory, others are served meanwhile, and each one gets its right answer once its client goes
on."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import base64
import hashlib
import json
import os
import resource
import socket
import sqlite3
import sys
import tempfile
import time
import unittest

from harness import Service, basic, read_by_server, sanitized, unread, wait_until

# Connections of each kind. Under a sanitizer each costs about 1 MiB of shadow memory and its
# inserts run many times slower, so fewer make the same point there.
EACH = 300 if sanitized() else 1000
# How long a client waits for bytes: the inserts of all the stalled bodies queue for their
# turn once the clients go on.
PATIENCE = 300 if sanitized() else 60
# An event loop and a derivation worker a core, and a few more that come and go; none a
# connection.
MAX_THREADS = 2 * len(os.sched_getaffinity(0)) + 28
MAX_KIB_PER_CONNECTION = 64
BIG_FLAGS = 5000  # an answer of about 150 KiB, far more than the sockets between hold

CREATE_TABLE = ("\n\tCREATE TABLE IF NOT EXISTS flags (\n\t\tflag_checksum TEXT PRIMARY KEY,"
                "\n\t\tkey_checksum TEXT,\n\t\tflag_enc TEXT\n\t);\n\t")


def key_text(credentials):
    return base64.b64encode(hashlib.pbkdf2_hmac("sha256", credentials, b"flagvault", 4096, 32))


def status(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


def read_answer(sock, buf=b""):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise EOFError("closed before the answer")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        chunk = sock.recv(1 << 20)
        if not chunk:
            raise EOFError("closed inside the answer")
        body += chunk
    return int(head.split()[1]), body[:length]


class StalledRequestsTest(unittest.TestCase):
    def setUp(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        need = 3 * EACH + 500
        if hard != resource.RLIM_INFINITY and hard < need:
            self.skipTest(f"needs {need} descriptors, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        self.socks = []
        self.addCleanup(lambda: [s.close() for s in self.socks])

    def big_client(self, directory):
        """A ledger in which one client has BIG_FLAGS flags; returns its credentials and the
        answer GET /GetFlags must give."""
        credentials = b"big:client"
        key = key_text(credentials)
        db = sqlite3.connect(os.path.join(directory, "specimen_ledger.db"))
        db.execute(CREATE_TABLE)
        flags = [f"big flag {i:05d}".encode() for i in range(BIG_FLAGS)]
        db.executemany("INSERT INTO flags VALUES (?, ?, ?)", [
            (hashlib.sha1(f).hexdigest(), hashlib.sha1(key).hexdigest(),
             base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(f))).decode())
            for f in flags])
        db.commit()
        db.close()
        expected = {f"flag_{i}": f.decode() for i, f in enumerate(flags)}
        return "Basic " + base64.b64encode(credentials).decode(), expected

    def connect(self, port, data):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A small window that does not grow: an answer that is not read stays in the server.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(PATIENCE)
        s.connect(("127.0.0.1", port))
        s.sendall(data)
        self.socks.append(s)
        return s

    def settled_rss(self, pid):
        last = status(pid, "VmRSS")
        for _ in range(20):
            time.sleep(0.25)  # settled: no change over this span
            now = status(pid, "VmRSS")
            if abs(now - last) <= max(64, last // 200):
                return now
            last = now
        return last

    def test_thousands_of_stalled_requests_hold_no_thread(self):
        directory = tempfile.mkdtemp(prefix="flagvault-e2e-")
        big_auth, big_expected = self.big_client(directory)
        service = Service(mode="release", cwd=directory).wait_listening()
        self.addCleanup(service.cleanup)
        pid, port = service.proc.pid, service.port
        auth = basic("stalled", "pw")
        # Warm up each path once, so that what follows counts only the stalled requests.
        self.assertEqual(service.request("POST", "/MakeFlag", auth=auth,
                                         body=b'{"flag":"warm"}').status, 200)
        self.assertEqual(service.request("GET", "/GetFlags", auth=big_auth).status, 200)
        threads_before, rss_before = status(pid, "Threads"), self.settled_rss(pid)

        bodies = [b'{"flag":"stalled %d"}' % i for i in range(EACH)]
        flag_conns = [self.connect(port, b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                   + auth.encode() + b"\r\nContent-Length: %d\r\n\r\n" % len(b)
                                   + b[:7]) for b in bodies]
        open_conns = [self.connect(port, b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\n"
                                   b"Content-Length: 10\r\n\r\n{}") for _ in range(EACH)]
        wait_until(lambda: read_by_server(port, flag_conns + open_conns), PATIENCE,
                   "the service to read all that each stalled client sent")
        rss_bodies = self.settled_rss(pid)
        answer_conns = [self.connect(port, b"GET /GetFlags HTTP/1.1\r\nHost: x\r\nAuthorization: "
                                     + big_auth.encode() + b"\r\n\r\n") for _ in range(EACH)]
        # Every answer is made once it has begun to reach its client (its length goes first);
        # what the client does not take waits in the service.
        wait_until(lambda: all(unread(s) for s in answer_conns), 300,
                   "every large answer to begin")
        # Threads that computed a key or waited in the ledger meanwhile end after 5 s without
        # work.
        wait_until(lambda: status(pid, "Threads") <= MAX_THREADS, 60,
                   f"the service's threads to fall to {MAX_THREADS}")
        threads = status(pid, "Threads")
        rss_all = self.settled_rss(pid)

        started = time.monotonic()
        r = service.request("GET", "/", auth=auth)
        answered_in = time.monotonic() - started
        self.assertEqual(r.status, 200)

        per_body_kib = (rss_bodies - rss_before) / (2 * EACH)
        per_answer_kib = (rss_all - rss_bodies) / EACH
        sys.stderr.write(
            f"\n{2 * EACH} requests stalled in a body and {EACH} in an answer: threads "
            f"{threads_before} -> {threads}; resident memory {rss_before} KiB -> {rss_bodies} "
            f"KiB with the bodies ({per_body_kib:.1f} KiB each) -> {rss_all} KiB with the "
            f"answers ({per_answer_kib:.1f} KiB each, their unsent bytes included); a new "
            f"request answered in {answered_in * 1000:.1f} ms\n")
        self.assertLessEqual(threads, MAX_THREADS)
        if not sanitized():  # shadow memory and quarantine are no measure of the service's own
            self.assertLessEqual(per_body_kib, MAX_KIB_PER_CONNECTION)

        # Every stalled request gets its right answer once its client goes on.
        for s, b in zip(flag_conns, bodies):
            s.sendall(b[7:])
        for s in open_conns:
            s.sendall(b" " * 8)
        for s in answer_conns:
            code, body = read_answer(s)
            self.assertEqual(code, 200)
            self.assertEqual(json.loads(body), big_expected)
        for s in flag_conns:
            code, body = read_answer(s)
            self.assertEqual(code, 200, body)
        for s in open_conns:
            self.assertEqual(read_answer(s)[0], 401)
        r = service.request("GET", "/GetFlags", auth=auth)
        self.assertEqual(sorted(json.loads(r.body).values()),
                         sorted(["warm"] + [f"stalled {i}" for i in range(EACH)]))


if __name__ == "__main__":
    unittest.main()
