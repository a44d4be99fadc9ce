"""scripts/flagvault-backup: a copy taken while clients write restores every flag acknowledged
before it began; the newest N copies are kept; a damaged copy is refused."""

# ctest-labels: concurrency

import json
import os
import re
import shutil
import sqlite3
import stat
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Service, basic, wait_until

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "flagvault-backup")
# Inside systemd's range for dynamic users: the service's owner under the packaged unit.
SERVICE_UID = 61999
WRITERS = 8
FILE_TABLE = ("CREATE TABLE IF NOT EXISTS flags (flag_checksum TEXT PRIMARY KEY, "
              "key_checksum TEXT, flag_enc TEXT)")
# Texts whose answers need escapes and several UTF-8 lengths.
ODD = ['quote " and back\\slash', "tab\tnew\nline", "é ☃ \U0001F600", "<tag> & more", "plain"]


def as_root():
    return os.geteuid() == 0


def backup(env, *args, unit_capabilities=True):
    """Runs the script as the unit does: root with only CAP_DAC_READ_SEARCH (when the test
    runs as root), the settings from `env`."""
    command = [SCRIPT, *args]
    if as_root() and unit_capabilities:
        command = ["setpriv", "--inh-caps=-all", "--bounding-set=-all,+dac_read_search"] + command
    clean = {k: v for k, v in os.environ.items() if not k.startswith("FLAGVAULT_")}
    return subprocess.run(command, capture_output=True, text=True, timeout=300,
                          env={**clean, **env})


def dated(directory):
    return sorted(n for n in os.listdir(directory) if n.startswith("specimen_ledger-"))


def answer_for(answer, count):
    """The GetFlags answer the service gave as `answer`, cut down to the flags flag_0 to
    flag_<count - 1>: each member's bytes as the service wrote them, in the answer's order
    (names sorted as texts)."""
    members = re.findall(rb'"flag_(\d+)":"(?:[^"\\]|\\.)*"', answer)
    spans = [m.group(0) for m in re.finditer(rb'"flag_\d+":"(?:[^"\\]|\\.)*"', answer)]
    assert b"{" + b",".join(spans) + b"}" == answer, answer
    return b"{" + b",".join(s for n, s in zip(members, spans) if int(n) < count) + b"}"


def ledger_file(path, rows=()):
    db = sqlite3.connect(path)
    db.execute(FILE_TABLE)
    db.executemany("INSERT INTO flags VALUES (?, ?, ?)", rows)
    db.commit()
    db.close()
    return path


class BackupTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flagvault-backup-")
        os.chmod(self.dir, 0o755)  # the service's user must reach its state directory
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.copies = os.path.join(self.dir, "backups")
        os.mkdir(self.copies, 0o700)

    def state_dir(self, name):
        """A state directory as systemd makes it for the dynamic user: 0700, the user's."""
        path = os.path.join(self.dir, name)
        os.mkdir(path, 0o700)
        if as_root():
            os.chown(path, SERVICE_UID, SERVICE_UID)
        return path

    def service(self, state):
        service = Service(cwd=state, user=str(SERVICE_UID) if as_root() else None)
        self.addCleanup(service.cleanup)
        return service.wait_listening()

    def test_a_copy_taken_during_writes_restores_every_acknowledged_flag(self):
        state = self.state_dir("state")
        ledger = os.path.join(state, "specimen_ledger.db")
        # Some bulk, so that the copy takes a while with writers waiting on it.
        ledger_file(ledger, [(f"filler {n}", "nobody", "x" * 200) for n in range(20000)])
        if as_root():
            os.chown(ledger, SERVICE_UID, SERVICE_UID)
        os.chmod(ledger, 0o600)
        source = self.service(state)

        stamp = time.time_ns()
        clients = [basic(f"writer{i}", f"pw:{i}:{stamp}") for i in range(WRITERS)]
        acked = [[] for _ in clients]  # texts answered 200, in order, per writer
        failures = []
        stop = threading.Event()

        def write(i):
            n = 0
            while not stop.is_set():
                text = f"w{i} n{n} {ODD[n % len(ODD)]} {stamp}"
                try:
                    r = source.request("POST", "/MakeFlag", auth=clients[i],
                                       body=json.dumps({"flag": text}).encode())
                except OSError as e:
                    failures.append(f"writer {i}: {e!r}")
                    return
                if r.status != 200:
                    failures.append(f"writer {i}: {r.status} {r.body!r}")
                    return
                acked[i].append(text)
                n += 1

        threads = [threading.Thread(target=write, args=(i,)) for i in range(WRITERS)]
        for t in threads:
            t.start()
        try:
            wait_until(lambda: failures or all(len(a) >= 10 for a in acked), 120,
                       "ten flags from each writer")
            before = [len(a) for a in acked]  # acknowledged before the backup began
            run = backup({"FLAGVAULT_BACKUP_LEDGER": ledger, "FLAGVAULT_BACKUP_DIR": self.copies})
            # The writers went on throughout and after it.
            wait_until(lambda: failures or all(len(a) >= b + 5 for a, b in zip(acked, before)),
                       120, "five more flags from each writer")
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(failures, [])
        self.assertEqual(run.returncode, 0, run.stderr)
        (copy,) = dated(self.copies)
        self.assertIn(f"{os.path.join(self.copies, copy)}: copied and checked", run.stdout)
        info = os.stat(os.path.join(self.copies, copy))
        self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (os.geteuid(), 0o600))
        # Read-only: nothing of root's was left beside the ledger.
        self.assertEqual({os.stat(os.path.join(state, n)).st_uid for n in os.listdir(state)},
                         {SERVICE_UID if as_root() else os.geteuid()})
        originals = [source.request("GET", "/GetFlags", auth=a).body for a in clients]
        source.stop()

        # The restore steps of docs/operations.md: copy into place, owner and mode, check, start.
        restored_dir = self.state_dir("restored")
        restored = os.path.join(restored_dir, "specimen_ledger.db")
        shutil.copyfile(os.path.join(self.copies, copy), restored)
        if as_root():
            os.chown(restored, SERVICE_UID, SERVICE_UID)
        os.chmod(restored, 0o600)
        check = backup({}, "--check", restored)
        self.assertEqual((check.returncode, check.stdout), (0, f"flagvault-backup: {restored}: ok\n"),
                         check.stderr)
        fresh = self.service(restored_dir)
        for i, auth in enumerate(clients):
            with self.subTest(writer=i):
                r = fresh.request("GET", "/GetFlags", auth=auth)
                self.assertEqual(r.status, 200, r)
                flags = json.loads(r.body)
                # Every flag acknowledged before the backup, and then some prefix of the rest.
                self.assertGreaterEqual(len(flags), before[i])
                self.assertEqual(flags, {f"flag_{n}": t for n, t in enumerate(acked[i][:len(flags)])})
                # Byte for byte what the original service answered for those flags.
                self.assertEqual(r.body, answer_for(originals[i], len(flags)))

    def test_keeps_the_newest_copies_and_nothing_else_is_touched(self):
        ledger = ledger_file(os.path.join(self.dir, "ledger.db"), [("a", "b", "c")])
        foreign = ["notes.txt", "specimen_ledger-by-hand.db"]
        for name in foreign:
            open(os.path.join(self.copies, name), "w").close()
        env = {"FLAGVAULT_BACKUP_LEDGER": ledger, "FLAGVAULT_BACKUP_DIR": self.copies,
               "FLAGVAULT_BACKUP_KEEP": "3"}
        made = []
        for n in range(5):
            run = backup(env)
            self.assertEqual(run.returncode, 0, run.stderr)
            made.append(run.stdout.split(": ")[1].rsplit("/", 1)[1])
            expected = made[-3:]
            self.assertEqual(sorted(set(dated(self.copies)) - set(foreign)), sorted(expected))
            if n >= 3:
                self.assertIn(f"removed 1 older: {made[n - 3]}", run.stdout)
        for name in foreign:
            self.assertTrue(os.path.exists(os.path.join(self.copies, name)), name)

    def test_settings_it_cannot_use_stop_it_before_any_copy(self):
        ledger = ledger_file(os.path.join(self.dir, "ledger.db"))
        base = {"FLAGVAULT_BACKUP_LEDGER": ledger, "FLAGVAULT_BACKUP_DIR": self.copies}
        password = "s3cret"
        cases = [  # name, settings, exit status, what it says
            ("keep zero", {"FLAGVAULT_BACKUP_KEEP": "0"}, 2, "FLAGVAULT_BACKUP_KEEP must be"),
            ("keep not a number", {"FLAGVAULT_BACKUP_KEEP": "7 days"}, 2, "FLAGVAULT_BACKUP_KEEP"),
            ("ledger neither file nor URI", {"FLAGVAULT_LEDGER": f"mysql://u:{password}@h/d"}, 2,
             "FLAGVAULT_LEDGER is neither empty nor a postgresql:// URI"),
            ("PostgreSQL ledger", {"FLAGVAULT_LEDGER": f"postgresql://u:{password}@h/d"}, 0,
             "names a PostgreSQL ledger, not a file: nothing copied"),
            ("no ledger file", {"FLAGVAULT_BACKUP_LEDGER": ledger + ".gone"}, 1, "no ledger file"),
            ("no directory", {"FLAGVAULT_BACKUP_DIR": self.copies + ".gone"}, 1,
             "no such directory"),
        ]
        for name, settings, status, says in cases:
            with self.subTest(name):
                run = backup({**base, **settings})
                self.assertEqual(run.returncode, status, run.stdout + run.stderr)
                self.assertIn(says, run.stdout + run.stderr)
                self.assertNotIn(password, run.stdout + run.stderr)
                self.assertEqual(dated(self.copies), [])

    def test_a_damaged_copy_is_refused(self):
        good = ledger_file(os.path.join(self.dir, "good.db"),
                           [(f"checksum {n:05}", "k", "v" * 100) for n in range(500)])
        with open(good, "rb") as f:
            pages = f.read()

        def damaged(name, data):
            path = os.path.join(self.dir, name)
            with open(path, "wb") as f:
                f.write(data)
            return path

        def other_table(name):
            path = os.path.join(self.dir, name)
            db = sqlite3.connect(path)
            db.execute("CREATE TABLE flags (flag_checksum TEXT PRIMARY KEY, key_checksum TEXT)")
            db.close()
            return path

        # One row's key in the table no longer matches its entry in the primary key's index.
        at = pages.index(b"checksum 00250")
        cases = [  # name, file, what the refusal says
            ("not a database", damaged("noise.db", b"\x5a" * 8192), "file is not a database"),
            ("truncated", damaged("short.db", pages[:len(pages) // 2]), "integrity check failed"),
            ("row and index disagree",
             damaged("index.db", pages[:at] + b"checksum 99999" + pages[at + 14:]),
             "integrity check failed"),
            ("empty file", damaged("empty.db", b""), "not a flagvault ledger: table flags missing"),
            ("another table", other_table("other.db"),
             "not a flagvault ledger: table flags lacks flag_enc"),
        ]
        env = {"FLAGVAULT_BACKUP_DIR": self.copies, "FLAGVAULT_BACKUP_KEEP": "1"}
        self.assertEqual(backup({**env, "FLAGVAULT_BACKUP_LEDGER": good}).returncode, 0)
        kept = dated(self.copies)
        for name, path, says in cases:
            with self.subTest(name):
                run = backup({}, "--check", path)
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertIn(f"flagvault-backup: {path}: ", run.stderr)
                self.assertIn(says, run.stderr)
                # As the ledger to back up: no copy, no leftover, and the good copy stays even
                # though only one is kept.
                run = backup({**env, "FLAGVAULT_BACKUP_LEDGER": path})
                self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                self.assertEqual(dated(self.copies), kept)
                self.assertEqual(sorted(os.listdir(self.copies)), sorted(kept + [".lock"]))


if __name__ == "__main__":
    unittest.main()
