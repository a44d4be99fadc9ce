"""scripts/ledger-to-postgres: a ledger file moved into PostgreSQL answers as before."""

import json
import os
import pty
import re
import shutil
import sqlite3
import subprocess
import tempfile
import time
import unittest
from urllib.parse import quote

import crashstate
import pgserver
from harness import Service, basic

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "ledger-to-postgres")

# The ledger file's own statement (the service makes the table this way).
LEDGER = "specimen_ledger.db"
FILE_TABLE = ("CREATE TABLE IF NOT EXISTS flags (flag_checksum TEXT PRIMARY KEY, "
              "key_checksum TEXT, flag_enc TEXT)")

# Every value as hex of its bytes, NULL as NULL, in the table's order.
DUMP = """SELECT {} FROM flags ORDER BY seq;""".format(", ".join(
    f"coalesce(encode(convert_to({c}, 'UTF8'), 'hex'), 'NULL')"
    for c in ("flag_checksum", "key_checksum", "flag_enc")))


def hexed(row):
    return [("NULL" if v is None else v.hex()) for v in row]


class LedgerMoveTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not pgserver.available():
            raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")
        cls.pg = pgserver.PgServer(fsync=False)

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def setUp(self):
        self.pg.reset()
        self.dir = tempfile.mkdtemp(prefix="flagvault-move-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def ledger_file(self, name, rows):
        """A ledger file holding `rows` (rowid, flag_checksum, key_checksum, flag_enc), the
        values as bytes stored as TEXT, or None for NULL."""
        path = os.path.join(self.dir, name)
        db = sqlite3.connect(path)
        db.execute(FILE_TABLE)
        db.executemany("INSERT INTO flags (rowid, flag_checksum, key_checksum, flag_enc) "
                       "VALUES (?, CAST(? AS TEXT), CAST(? AS TEXT), CAST(? AS TEXT))", rows)
        db.commit()
        db.close()
        return path

    def move(self, *args, env=None):
        """Runs the script; the password never shows in what it prints."""
        run = subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=120,
                             env={**os.environ, **(env or {})})
        for secret in (pgserver.PASSWORD, quote(pgserver.PASSWORD, safe="")):
            self.assertNotIn(secret, run.stdout + run.stderr)
        return run

    def dump(self):
        return self.pg.psql(DUMP)

    def test_flags_come_back_identically_after_the_move(self):
        stamp = time.time_ns()
        odd = ["tab\there", "new\nline\r\n", "back\\slash \\N \\.", "quotes ' \" `",
               "\\.", "é ☃ \U0001F600", "x" * 300]
        clients = [basic(f"mover{i}", f"pw {i}:{stamp}") for i in range(4)]
        source = Service().wait_listening()
        self.addCleanup(source.cleanup)
        # Interleaved, and one client with more than ten flags (flag_10 sorts before flag_2).
        stored = 0
        for n in range(14):
            for i, auth in enumerate(clients[:1 + n % 4]):
                text = f"{odd[n % len(odd)]} {i} {n} {stamp}"
                r = source.request("POST", "/MakeFlag", auth=auth,
                                   body=json.dumps({"flag": text}).encode())
                self.assertEqual(r.status, 200, r)
                stored += 1
        before = [source.request("GET", "/GetFlags", auth=a) for a in clients]
        self.assertEqual(len(json.loads(before[0].body)), 14)
        source.stop()

        run = self.move(source.ledger, self.pg.uri())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(f"copied {stored} rows of 4 clients", run.stdout)

        target = Service(env={"FLAGVAULT_LEDGER": self.pg.uri()}).wait_listening()
        self.addCleanup(target.cleanup)
        for auth, old in zip(clients, before):
            r = target.request("GET", "/GetFlags", auth=auth)
            self.assertEqual((r.status, r.body), (200, old.body))
        r = target.request("POST", "/MakeFlag", auth=clients[0],
                           body=json.dumps({"flag": f"after the move {stamp}"}).encode())
        self.assertEqual(r.status, 200, r)
        flags = json.loads(target.request("GET", "/GetFlags", auth=clients[0]).body)
        self.assertEqual(flags["flag_14"], f"after the move {stamp}")
        self.assertEqual({k: v for k, v in flags.items() if k != "flag_14"},
                         json.loads(before[0].body))

    def test_a_sealed_file_is_copied_as_it_is_and_never_mixed(self):
        from sealed_ledger_test import keyring_text, write_keyring
        keys = os.path.join(self.dir, "keys")
        os.mkdir(keys, 0o700)
        rings = [write_keyring(keys, keyring_text(), name=f"ring{i}") for i in range(2)]
        clients = [basic(f"sealed mover {i}", "pw") for i in range(3)]
        files, answers = [], []
        for i, ring in enumerate(rings):  # two sealed files, under two index keys
            state = os.path.join(self.dir, f"state{i}")
            os.mkdir(state)
            source = Service(env={"FLAGVAULT_LEDGER_KEYRING": ring}, cwd=state).wait_listening()
            self.addCleanup(source.cleanup)
            for n in range(6):
                r = source.request("POST", "/MakeFlag", auth=clients[n % 3],
                                   body=json.dumps({"flag": f"sealed {i} {n}"}).encode())
                self.assertEqual(r.status, 200, r)
            answers.append([source.request("GET", "/GetFlags", auth=a).body for a in clients])
            source.stop()
            files.append(source.ledger)
        plain = self.ledger_file("plain.db", [(1, b"c" * 40, b"d" * 40, b"x")])

        run = self.move(files[0], self.pg.uri())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("copied 6 rows of 3 clients", run.stdout)
        target = Service(env={"FLAGVAULT_LEDGER": self.pg.uri(),
                              "FLAGVAULT_LEDGER_KEYRING": rings[0]}).wait_listening()
        self.addCleanup(target.cleanup)
        self.assertEqual([target.request("GET", "/GetFlags", auth=a).body for a in clients],
                         answers[0])
        target.stop()
        sealed_table = self.dump()
        cases = [  # what is appended, the refusal
            (files[1], "sealed under two index keys"),
            (plain, "table flags is sealed and the file is not"),
        ]
        for source, refusal in cases:
            with self.subTest(refusal):
                run = self.move("--append", source, self.pg.uri())
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn(refusal, run.stderr)
                self.assertEqual(self.dump(), sealed_table)
        # A sealed file appended to a table of unsealed rows: refused too.
        self.pg.reset()
        self.assertEqual(self.move(plain, self.pg.uri()).returncode, 0)
        run = self.move("--append", files[0], self.pg.uri())
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("the file is sealed and table flags holds unsealed rows", run.stderr)

    @unittest.skipIf(shutil.which("strace") is None, "no strace (Debian package strace)")
    def test_the_source_file_is_only_read(self):
        # Recorded with strace: no write, truncation, sync or directory change in the source's
        # directory, not even a journal beside the file; its bytes stay as they were.
        path = self.ledger_file(LEDGER, [(i, f"{i:040x}".encode(), b"k" * 40, b"c" * 90)
                                         for i in range(1, 200)])
        with open(path, "rb") as f:
            before = f.read()
        trace = os.path.join(self.dir, "..", os.path.basename(self.dir) + ".trace")
        self.addCleanup(lambda: os.path.exists(trace) and os.remove(trace))
        source_dir = os.path.realpath(self.dir)
        run = subprocess.run(crashstate.strace_command(trace) + [SCRIPT, path, self.pg.uri()],
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        model = crashstate.Model([source_dir],
                                 existing=crashstate.existing_files([source_dir])).replay(trace)
        self.assertEqual([what for _, _, what in model.points], [])
        self.assertEqual(model.changed_outside, [])
        with open(path, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(os.listdir(self.dir), [LEDGER])

    def test_progress_shows_on_standard_error(self):
        rows = [(n, f"f{n}".encode(), b"k", b"c") for n in range(1, 2501)]
        path = self.ledger_file("progress.db", rows)
        # Not a terminal: a line at the start, every few seconds, and at the end.
        run = self.move(path, self.pg.uri())
        self.assertEqual(run.returncode, 0, run.stderr)
        lines = run.stderr.splitlines()
        line = r"ledger-to-postgres: (\d+) of 2500 rows sent \((\d+) %\), \d+ rows/s, .+"
        self.assertTrue(lines and all(re.fullmatch(line, text) for text in lines), lines)
        self.assertEqual(re.fullmatch(line, lines[0]).groups(), ("0", "0"))
        self.assertEqual(re.fullmatch(line, lines[-1]).groups(), ("2500", "100"))
        # A terminal: one bar, redrawn in place, ended by a line feed.
        self.pg.psql("TRUNCATE flags")
        leader, follower = pty.openpty()
        shown = b""
        try:
            move = subprocess.Popen([SCRIPT, path, self.pg.uri()], stdout=subprocess.DEVNULL,
                                    stderr=follower)
            os.close(follower)
            while True:  # read as it comes, so that the script never waits on the terminal
                try:
                    chunk = os.read(leader, 65536)
                except OSError:  # EIO: the script has closed its end
                    break
                if not chunk:
                    break
                shown += chunk
            self.assertEqual(move.wait(timeout=120), 0)
        finally:
            os.close(leader)
        self.assertTrue(shown.startswith(b"\r[") and shown.endswith(b"\r\n"), shown[-200:])
        self.assertIn(b"[" + b"#" * 30 + b"] 2500 of 2500 rows sent (100 %)", shown)

    def test_values_are_copied_byte_for_byte_and_unfit_ones_refused(self):
        rows = [  # rowids out of order and with gaps: the copy follows rowid order
            (9, b"empty texts", b"", b""),
            (2, b"nulls", None, None),
            (40, b"k\tc", b"line\nbreak\r\n", b"back\\slash \\N \\. \\t"),
            (7, b"quotes", b"'\"", b"\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80 \x01\x7f"),
        ]
        run = self.move(self.ledger_file("exact.db", rows), self.pg.uri())
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("copied 4 rows of 3 clients", run.stdout)
        self.assertEqual(self.dump(), [hexed(r[1:]) for r in sorted(rows)])

        unfit = [  # (rowid, row, what the message names)
            (5, (b"bad utf8", b"k", b"\xff\xfe"), "flag_enc is not valid UTF-8"),
            (11, (b"nul", b"a\x00b", b"x"), "key_checksum holds a NUL byte"),
            (12, (None, b"k", b"x"), "flag_checksum is NULL"),
            (13, (b"surrogate", b"k", b"\xed\xa0\x80"), "flag_enc is not valid UTF-8"),
        ]
        self.pg.reset()
        path = self.ledger_file("unfit.db", [(1, b"fine", b"k", b"x")]
                                + [(rowid, *row) for rowid, row, _ in unfit])
        run = self.move(path, self.pg.uri())
        self.assertEqual(run.returncode, 1)
        self.assertIn("nothing copied", run.stderr)
        for rowid, _, text in unfit:
            self.assertIn(f"rowid {rowid}: {text}", run.stderr)
        self.assertEqual(self.pg.psql("SELECT to_regclass('flags') IS NULL"), [["t"]])

    def test_a_table_with_rows_is_refused_unless_appending_and_a_failed_append_lands_nothing(
            self):
        first = self.ledger_file("first.db", [(1, b"a1", b"ka", b"1"), (2, b"b1", b"kb", b"2"),
                                              (3, b"a2", b"ka", b"3")])
        second = self.ledger_file("second.db", [(1, b"c1", b"kc", b"4"), (2, b"a3", b"ka", b"5")])
        clash = self.ledger_file("clash.db", [(1, b"d1", b"kd", b"6"), (8, b"b1", b"kb", b"7"),
                                              (9, b"d2", b"kd", b"8")])
        # The password from PGPASSWORD, the URI from FLAGVAULT_LEDGER.
        bare = f"postgresql://{pgserver.USER}@127.0.0.1:{self.pg.port}/{pgserver.DATABASE}"
        run = self.move(first, env={"FLAGVAULT_LEDGER": bare, "PGPASSWORD": pgserver.PASSWORD})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("copied 3 rows of 2 clients", run.stdout)
        moved = self.dump()

        run = self.move(second, self.pg.uri())
        self.assertEqual(run.returncode, 1)
        self.assertIn("table flags already holds 3 rows; nothing copied (--append", run.stderr)
        self.assertEqual(self.dump(), moved)

        run = self.move(second, self.pg.uri(), "--append")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("copied 2 rows of 2 clients from", run.stdout)
        self.assertIn("(now 5 rows)", run.stdout)
        self.assertEqual([r[0] for r in self.dump()],
                         [v.hex() for v in (b"a1", b"b1", b"a2", b"c1", b"a3")])
        appended = self.dump()

        run = self.move(clash, self.pg.uri(), "--append")
        self.assertEqual(run.returncode, 1)
        self.assertIn("a flag of the file is already in the table (rowid 8 of", run.stderr)
        self.assertIn("nothing copied", run.stderr)
        self.assertEqual(self.dump(), appended)

    def test_unusable_files_and_targets(self):
        other = sqlite3.connect(os.path.join(self.dir, "other.db"))
        other.execute("CREATE TABLE other (x)")
        other.close()
        with open(os.path.join(self.dir, "junk.db"), "wb") as f:
            f.write(b"not a database, not at all " * 100)
        good = self.ledger_file("good.db", [(1, b"a", b"k", b"x")])
        self.ledger_file("mixed.db", [(1, b"a" * 32, b"k" * 32, b"fv1:1:AAAA"),
                                      (2, b"b" * 40, b"k" * 40, b"plain")])
        wrong = self.pg.uri(password="wrong " + pgserver.PASSWORD)
        # libpq quotes a token it cannot decode in its message, password and all.
        encoded = quote(pgserver.PASSWORD, safe="")
        target = f"127.0.0.1:{self.pg.port}/{pgserver.DATABASE}"
        bad_userinfo = f"postgresql://{pgserver.USER}:{encoded}%zz@{target}"
        bad_parameter = f"postgresql://{pgserver.USER}@{target}?password={encoded}%zz"
        cases = [  # (arguments, exit status, text on standard error)
            (["missing.db", self.pg.uri()], 1, "missing.db: No such file or directory"),
            ([self.dir, self.pg.uri()], 1, "Is a directory"),
            (["junk.db", self.pg.uri()], 1, "junk.db: file is not a database"),
            (["other.db", self.pg.uri()], 1, "other.db has no table flags"),
            (["mixed.db", self.pg.uri()], 1, "mixed.db mixes sealed and unsealed rows"),
            ([good, wrong], 1, "password authentication failed"),
            ([good, bad_userinfo], 1, "invalid percent-encoded token"),
            ([good, bad_parameter], 1, "invalid percent-encoded token"),
            ([good, "mysql://localhost/x"], 2, "URI must start with postgresql://"),
            ([good], 2, "no URI given"),
        ]
        for args, status, text in cases:
            with self.subTest(args=args):
                run = self.move(*[os.path.join(self.dir, a) if a.endswith(".db") else a
                                  for a in args], env={"FLAGVAULT_LEDGER": ""})
                self.assertEqual(run.returncode, status, run.stderr)
                self.assertIn(text, run.stderr)
        self.assertEqual(self.pg.psql("SELECT to_regclass('flags') IS NULL"), [["t"]])
        run = self.move("--help")
        self.assertEqual(run.returncode, 0)
        self.assertIn("usage: ledger-to-postgres [-h] [--append] FILE [URI]", run.stdout)


class CreateStatementTest(unittest.TestCase):
    def test_the_script_makes_the_table_as_the_service_does(self):
        root = os.path.join(os.path.dirname(SCRIPT), "..")
        with open(os.path.join(root, "src", "vault", "ledger", "pg_ledger.cpp"), encoding="utf-8") as f:
            service = re.search(r'kCreateSql = R"sql\((.*?)\)sql"', f.read(), re.S)
        with open(SCRIPT, encoding="utf-8") as f:
            script = re.search(r'CREATE_SQL = """(.*?)"""', f.read(), re.S)
        self.assertEqual(script.group(1), service.group(1))


if __name__ == "__main__":
    unittest.main()
