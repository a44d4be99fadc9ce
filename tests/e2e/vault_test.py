"""The flag routes end to end: storing, reading back, errors, and the ledger underneath."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import base64
import hashlib
import json
import os
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import pgserver
from harness import Service, ServiceTest, basic

NULL_ROW_ERROR = ('sql: Scan error on column index 0, name "flag_enc": '
                  'converting NULL to string is unsupported')
DUPLICATE = "UNIQUE constraint failed: flags.flag_checksum"


def key_text(credentials):
    derived = hashlib.pbkdf2_hmac("sha256", credentials, b"flagvault", 4096, 32)
    return base64.b64encode(derived)


def key_checksum(credentials):
    return hashlib.sha1(key_text(credentials)).hexdigest()


def xor(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


class VaultTest(ServiceTest):
    """The flag routes on the ledger file; PostgresVaultTest runs the same cases on
    PostgreSQL."""

    _counter = 0

    def insert_row(self, flag_checksum, key_checksum, flag_enc):
        """A row written by another tool, with only the three columns."""
        db = sqlite3.connect(self.service.ledger)
        db.execute("INSERT INTO flags VALUES (?, ?, ?)", (flag_checksum, key_checksum, flag_enc))
        db.commit()
        db.close()

    def fresh_client(self):
        """Credentials that have stored nothing yet."""
        VaultTest._counter += 1
        user, password = f"user{VaultTest._counter}", f"pw:{time.time_ns()}"
        return basic(user, password), f"{user}:{password}".encode()

    def post(self, auth, body):
        r = self.service.request("POST", "/MakeFlag", auth=auth, body=body)
        return r.status, json.loads(r.body) if r.body else None, r

    def get(self, auth):
        r = self.service.request("GET", "/GetFlags", auth=auth)
        self.assertEqual(r.header("Content-Type"), "application/json; charset=utf-8")
        return r.status, json.loads(r.body), r

    def test_flags_come_back_to_their_client_oldest_first(self):
        (alice, alice_raw), (bob, _) = self.fresh_client(), self.fresh_client()
        stored = []
        for i in range(12):
            text = f"alice flag {i} {time.time_ns()}"
            status, answer, raw = self.post(alice, json.dumps({"flag": text}).encode())
            self.assertEqual(status, 200)
            self.assertEqual(raw.header("Content-Type"), "application/json; charset=utf-8")
            expected = base64.b64encode(xor(text.encode(), key_text(alice_raw))).decode()
            self.assertEqual(answer, {"flag": expected})
            stored.append(text)
            self.assertEqual(self.post(bob, json.dumps({"flag": f"bob {i} {time.time_ns()}"})
                                       .encode())[0], 200)
        status, flags, raw = self.get(alice)
        self.assertEqual(status, 200)
        self.assertEqual(flags, {f"flag_{i}": text for i, text in enumerate(stored)})
        names = [name.decode() for name in
                 __import__("re").findall(rb'"(flag_\d+)":', raw.body)]
        self.assertEqual(names, sorted(names))  # byte order: flag_0, flag_1, flag_10, ...
        self.assertEqual(names[:4], ["flag_0", "flag_1", "flag_10", "flag_11"])
        self.assertEqual(len(self.get(bob)[1]), 12)
        self.assertEqual(self.get(self.fresh_client()[0])[:2], (200, {}))

    def test_a_flag_is_stored_once_across_clients(self):
        (a, _), (b, _) = self.fresh_client(), self.fresh_client()
        body = json.dumps({"flag": f"shared {time.time_ns()}"}).encode()
        self.assertEqual(self.post(a, body)[0], 200)
        for who in (a, b):
            status, answer, _ = self.post(who, body)
            self.assertEqual((status, answer), (500, {"error": DUPLICATE}))
        self.assertEqual(len(self.get(a)[1]), 1)
        self.assertEqual(self.get(b)[1], {})

    def test_bodies_that_cannot_be_read(self):
        auth, _ = self.fresh_client()
        cases = [
            (b"", "EOF"),
            (b" \t\r\n ", "EOF"),
            (b'{"flag":"abc"', "unexpected EOF"),
            (b'{"flag":', "unexpected EOF"),
        ]
        for body, error in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post(auth, body)[:2], (400, {"error": error}))
        for body in (b"flag=abc", b"<html>", b'{"flag":"a",}', b'{"flag":1]', b"[}"):
            with self.subTest(body=body):
                status, answer, raw = self.post(auth, body)
                self.assertEqual(status, 400)
                self.assertNotIn(answer["error"], ("EOF", "unexpected EOF"))
                self.assertNotIn(b"<", raw.body)
        status, answer, raw = self.post(auth, b"<html>")
        self.assertIn(b"\\u003c", raw.body)
        for body in (b'{"flag":1}', b'{"flag":true}', b'{"flag":[]}', b'{"flag":{}}',
                     b'"text"', b"[]", b"42"):
            with self.subTest(body=body):
                status, answer, _ = self.post(auth, body)
                self.assertEqual(status, 400)
        self.assertEqual(self.get(auth)[1], {})

    def test_accepted_bodies(self):
        auth, _ = self.fresh_client()
        stamp = time.time_ns()
        cases = [
            (f'{{"FLAG":"upper {stamp}"}}', f"upper {stamp}"),
            (f'{{"flag":"first {stamp}","Flag":"last {stamp}"}}', f"last {stamp}"),
            (f'{{"other":[1,{{"x":null}}],"flag":"kept {stamp}","flag":null}} trailing <junk',
             f"kept {stamp}"),
            (f'{{"flag":"esc \\" \\\\ \\n < > & \\u2028 \\ud83d\\ude00 {stamp}"}}',
             f'esc " \\ \n < > & \u2028 \U0001F600 {stamp}'),
        ]
        for body, text in cases:
            with self.subTest(body=body):
                self.assertEqual(self.post(auth, body.encode())[0], 200)
        status, flags, raw = self.get(auth)
        self.assertEqual(list(flags.values()), [text for _, text in cases])
        for escape in (b'\\"', b"\\\\", b"\\n", b"\\u003c", b"\\u003e", b"\\u0026", b"\\u2028"):
            self.assertIn(escape, raw.body)

    def test_invalid_utf8_is_stored_replaced(self):
        auth, _ = self.fresh_client()
        stamp = str(time.time_ns()).encode()
        self.assertEqual(self.post(auth, b'{"flag":"bad \xff\xc3 ' + stamp + b'"}')[0], 200)
        self.assertEqual(self.get(auth)[1], {"flag_0": "bad \ufffd\ufffd " + stamp.decode()})

    def test_rows_written_by_others(self):
        auth, raw_credentials = self.fresh_client()
        key = key_text(raw_credentials)
        self.assertEqual(self.post(auth, b'{"flag":"mine %d"}' % time.time_ns())[0], 200)
        self.insert_row(f"x{time.time_ns()}", key_checksum(raw_credentials),
                        base64.b64encode(xor(b"ok \xff\xfe", key)).decode())
        status, flags, raw = self.get(auth)
        self.assertEqual(status, 200)
        self.assertIn(b'"flag_1":"ok \\ufffd\\ufffd"', raw.body)  # after the service's own row
        self.insert_row(f"y{time.time_ns()}", key_checksum(raw_credentials), None)
        status, answer, _ = self.get(auth)
        self.assertEqual((status, answer), (500, {"error": NULL_ROW_ERROR}))
        self.assertEqual(self.service.request("GET", "/", auth=auth).status, 200)

    def test_large_body_through_curl_with_expect_continue(self):
        auth, _ = self.fresh_client()
        with tempfile.NamedTemporaryFile(delete=False) as f:
            f.write(b" " * (3 << 20) + b'{"flag":"after blanks %d"}' % time.time_ns())
        self.addCleanup(os.unlink, f.name)
        out = subprocess.run(
            ["curl", "-s", "-H", f"Authorization: {auth}", "--data-binary", f"@{f.name}",
             "-w", "\n%{http_code}", f"http://127.0.0.1:{self.service.port}/MakeFlag"],
            capture_output=True, timeout=60, check=True).stdout
        self.assertTrue(out.endswith(b"\n200"), out)


class PostgresVaultTest(VaultTest):
    """The same cases with the ledger on a PostgreSQL server."""

    @classmethod
    def setUpClass(cls):
        if not pgserver.available():
            raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")
        cls.pg = pgserver.PgServer(fsync=False)
        try:
            cls.service = Service(mode=cls.mode,
                                  env={"FLAGVAULT_LEDGER": cls.pg.uri()}).wait_listening()
        except BaseException:
            cls.pg.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()
        cls.pg.cleanup()

    def insert_row(self, flag_checksum, key_checksum, flag_enc):
        self.pg.psql("INSERT INTO flags VALUES (:'f', :'k', NULLIF(:'e', '<null>'));",
                     variables={"f": flag_checksum, "k": key_checksum,
                                "e": "<null>" if flag_enc is None else flag_enc})


class HugeBodyTest(unittest.TestCase):
    def test_a_gibibyte_of_blanks_before_the_flag_is_read_in_constant_memory(self):
        service = Service(mode="release").wait_listening()
        self.addCleanup(service.cleanup)
        def peak_kib():
            with open(f"/proc/{service.proc.pid}/status") as f:
                line = next(l for l in f if l.startswith("VmHWM:"))
            return int(line.split()[1])
        self.assertEqual(service.request("GET", "/", auth=basic("warm", "up")).status, 200)
        before = peak_kib()
        tail = b'{"flag":"after a gibibyte %d"}' % time.time_ns()
        size = (1 << 30) + len(tail)
        c = service.conn()
        c.send(f"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nContent-Length: {size}\r\n"
               f"Authorization: {basic('huge', 'body')}\r\n\r\n".encode())
        block = b" " * (1 << 20)
        for _ in range(1024):
            c.send(block)
        c.send(tail)
        r = c.read_response()
        c.close()
        self.assertEqual(r.status, 200, r.body)
        growth = peak_kib() - before
        self.assertLess(growth, 8 * 1024, f"peak resident memory grew by {growth} KiB")


class LockedLedgerTest(unittest.TestCase):
    def test_ledger_locked_for_longer_than_the_busy_timeout(self):
        service = Service(mode="release").wait_listening()
        self.addCleanup(service.cleanup)
        auth = basic("locked", "client")
        holder = sqlite3.connect(service.ledger, isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        results = {}
        def call(name, method, path, body=b""):
            results[name] = service.request(method, path, auth=auth, body=body)
        threads = [threading.Thread(target=call, args=("post", "POST", "/MakeFlag",
                                                       b'{"flag":"while locked"}')),
                   threading.Thread(target=call, args=("get", "GET", "/GetFlags"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=30)
        holder.execute("ROLLBACK")
        holder.close()
        for name in ("post", "get"):
            r = results[name]
            self.assertEqual((r.status, json.loads(r.body)), (500, {"error": "database is locked"}),
                             name)
        self.assertEqual(service.request("GET", "/GetFlags", auth=auth).body, b"{}")
        r = service.request("POST", "/MakeFlag", auth=auth, body=b'{"flag":"while locked"}')
        self.assertEqual(r.status, 200)


if __name__ == "__main__":
    unittest.main()
