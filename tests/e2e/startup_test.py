"""Start-up: mode, port, ledger creation, fatal lines and exit statuses."""

import os
import socket
import sqlite3
import tempfile
import unittest

from harness import FATAL_LINE, Service, free_port, wait_until

SCHEMA = ("CREATE TABLE flags (\n\t\tflag_checksum TEXT PRIMARY KEY,\n\t\tkey_checksum TEXT,"
          "\n\t\tflag_enc TEXT\n\t)")


class StartupTest(unittest.TestCase):
    def start(self, **kwargs):
        service = Service(**kwargs)
        self.addCleanup(service.cleanup)
        return service

    def test_invalid_mode_exits_2_before_touching_anything(self):
        service = self.start(mode="verbose")
        self.assertEqual(service.wait_exit(), 2)
        err = service.stderr()
        for word in ("verbose", "debug", "release", "test"):
            self.assertIn(word, err)
        self.assertEqual(service.stdout(), "")
        self.assertFalse(os.path.exists(service.ledger))

    def test_first_start_creates_the_ledger_with_its_schema(self):
        service = self.start().wait_listening()
        db = sqlite3.connect(service.ledger)
        (sql,) = db.execute("SELECT sql FROM sqlite_master WHERE name = 'flags'").fetchone()
        self.assertEqual(sql, SCHEMA)
        self.assertEqual(db.execute("SELECT count(*) FROM flags").fetchone(), (0,))
        db.close()

    def test_debug_notices_in_order(self):
        service = self.start(mode="").wait_listening()
        out = service.stdout()
        expected = [
            "[DEBUG] [WARNING] Creating an Engine instance with the Logger and Recovery "
            "middleware already attached.\n\n",
            "[DEBUG] [WARNING] Running in \"debug\" mode.",
            "[DEBUG] GET    /                         --> rootHandler (4 handlers)\n",
            "[DEBUG] POST   /MakeFlag                 --> makeFlagHandler (4 handlers)\n",
            "[DEBUG] GET    /GetFlags                 --> getFlagsHandler (4 handlers)\n",
            "[DEBUG] [WARNING] You trusted all proxies, this is NOT safe. We recommend you to "
            "set a value.\n",
            f"[DEBUG] Listening and serving HTTP on :{service.port}\n",
        ]
        position = 0
        for text in expected:
            found = out.find(text, position)
            self.assertGreaterEqual(found, 0, f"{text!r} missing after {position} in {out!r}")
            position = found + len(text)

    def test_release_mode_writes_no_debug_notice(self):
        service = self.start(mode="release").wait_listening()
        service.request("GET", "/GetFlags/")
        self.assertNotIn("[DEBUG]", service.stdout())

    def test_port_in_use_ends_with_the_fatal_line(self):
        holder = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        holder.bind(("::", 0))
        holder.listen()
        self.addCleanup(holder.close)
        port = holder.getsockname()[1]
        service = self.start(mode="debug", port=port)
        self.assertEqual(service.wait_exit(), 1)
        self.assertIn(f"Listening and serving HTTP on :{port}", service.stdout())
        notice, fatal = service.stderr().splitlines(keepends=True)
        self.assertRegex(notice, rf"^\[DEBUG\] \[ERROR\] .*:{port}.*address already in use\n$")
        match = FATAL_LINE.match(fatal)
        self.assertIsNotNone(match, fatal)
        self.assertIn(f":{port}", match.group(1))
        self.assertIn("address already in use", match.group(1))
        db = sqlite3.connect(service.ledger)
        self.assertEqual(db.execute("SELECT count(*) FROM flags").fetchone(), (0,))
        db.close()

    def test_unusable_port_text_is_passed_on_and_fails_at_listen(self):
        for port in ("not-a-port", "99999"):
            with self.subTest(port=port):
                service = self.start(mode="release", port=port)
                self.assertEqual(service.wait_exit(), 1)
                match = FATAL_LINE.match(service.stderr())
                self.assertIsNotNone(match, service.stderr())
                self.assertIn(f":{port}", match.group(1))
                self.assertTrue(os.path.exists(service.ledger))

    def test_empty_port_means_8080(self):
        # Checks only the address announced: port 8080 itself may be taken on this machine.
        service = self.start(mode="debug", port="")
        wait_until(lambda: "Listening" in service.stdout() or service.proc.poll() is not None,
                   20, "the announcement or the end of the service")
        self.assertIn("Listening and serving HTTP on :8080\n", service.stdout())

    def test_ledger_that_cannot_be_created_is_fatal_before_any_notice(self):
        # As root, an unwritable directory needs an unprivileged user. SQLite retries a file it
        # cannot create read-only, so the system message is that of the second attempt.
        cases = [
            ("unwritable directory", False, "no such file or directory"),
            ("unreadable ledger file", True, "permission denied"),
        ]
        for name, existing_file, reason in cases:
            with self.subTest(name):
                directory = tempfile.mkdtemp(prefix="flagvault-ro-")
                if existing_file:
                    path = os.path.join(directory, "specimen_ledger.db")
                    open(path, "wb").close()
                    os.chmod(path, 0o000)
                os.chmod(directory, 0o555 if not existing_file else 0o777)
                service = self.start(mode="debug", cwd=directory, user="65534")
                self.assertEqual(service.wait_exit(), 1)
                self.assertEqual(service.stdout(), "")
                match = FATAL_LINE.match(service.stderr())
                self.assertIsNotNone(match, service.stderr())
                self.assertEqual(match.group(1), "unable to open database file: " + reason)
                with self.assertRaises(OSError):
                    socket.create_connection(("127.0.0.1", service.port), timeout=1)

    def test_ledger_path_that_is_a_directory_is_fatal(self):
        directory = tempfile.mkdtemp(prefix="flagvault-dir-")
        os.mkdir(os.path.join(directory, "specimen_ledger.db"))
        service = self.start(mode="release", cwd=directory)
        self.assertEqual(service.wait_exit(), 1)
        match = FATAL_LINE.match(service.stderr())
        self.assertIsNotNone(match, service.stderr())
        self.assertEqual(match.group(1), "unable to open database file: is a directory")


if __name__ == "__main__":
    unittest.main()
