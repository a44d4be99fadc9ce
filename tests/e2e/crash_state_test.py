"""A power loss takes back no acknowledged flag: the service's file operations are recorded with
strace while it acknowledges MakeFlags, one at a time and several at once; every state a power
loss can leave at every point between two operations is rebuilt (crashstate.py) and opened with
SQLite, which rolls back a hot journal as the service would. Each state must pass
`PRAGMA integrity_check` and hold every flag whose 200 had been written by then, byte for byte.
With FLAGVAULT_LEDGER_SYNC=normal the same run must find states that lose flags: the test can
fail. The backup script is held to the same model."""

import hashlib
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import crashstate
from harness import BINARY, Service, basic

LEDGER = "specimen_ledger.db"
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
BACKUP = os.path.join(ROOT, "scripts", "flagvault-backup")
SCRATCH = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None


def tracee(strace_pid, timeout=10):
    """The pid of the program strace started."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{strace_pid}/task/{strace_pid}/children") as f:
                children = f.read().split()
        except FileNotFoundError:
            children = []
        if children:
            return int(children[0])
        time.sleep(0.01)
    raise AssertionError("strace started nothing")


def open_ledger_state(state, root):
    """Opens the ledger of one rebuilt state as the service's next start would. Returns
    (problem or None, {flag_checksum: row})."""
    target = tempfile.mkdtemp(prefix="flagvault-crash-", dir=SCRATCH)
    try:
        crashstate.materialize(state, root, target)
        conn = sqlite3.connect(os.path.join(target, LEDGER), isolation_level=None)
        conn.text_factory = bytes
        try:
            check = [r[0] for r in conn.execute("PRAGMA integrity_check")]
            if check != [b"ok"]:
                return "integrity_check: " + b"; ".join(check[:3]).decode(), {}
            has_table = conn.execute(
                "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'flags'").fetchone()
            rows = {}
            if has_table:
                for row in conn.execute("SELECT flag_checksum, key_checksum, flag_enc FROM flags"):
                    rows[row[0]] = row
            return None, rows
        finally:
            conn.close()
    except sqlite3.DatabaseError as e:
        return f"{type(e).__name__}: {e}", {}
    finally:
        shutil.rmtree(target, ignore_errors=True)


def describe(model, version, state):
    """What a state kept and dropped, for a failure message and the closing note."""
    durable, dir_ops, inodes = model.snapshots[version]
    lines = [f"after change {version}"]
    names = {p for p in state}
    for _, what, _, _ in dir_ops:
        lines.append(f"  pending directory change: {what}")
    for path in sorted(names):
        data = state[path]
        lines.append(f"  {os.path.basename(path)}: {'directory' if data is None else len(data)}"
                     + ("" if data is None else f" bytes, sha1 {hashlib.sha1(data).hexdigest()[:12]}"))
    return "\n".join(lines)


class LedgerRun:
    """The service under strace in a fresh directory: MakeFlags one by one, then several at
    once, then SIGKILL. Holds the trace, the answers and the ledger as the process left it."""

    SEQUENTIAL = 6
    CONCURRENT = 6

    def __init__(self, test, sync):
        self.work = tempfile.mkdtemp(prefix="flagvault-crash-run-")
        test.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.trace = os.path.join(self.work, "trace")
        env = {} if sync is None else {"FLAGVAULT_LEDGER_SYNC": sync}
        self.service = Service(env=env, wrapper=crashstate.strace_command(self.trace))
        test.addCleanup(self.service.cleanup)
        self.service.wait_listening(timeout=60)
        self.dir = os.path.realpath(self.service.dir)
        self.answers = {}  # flag text: body of its 200
        for i in range(self.SEQUENTIAL):
            self.make(f"user{i % 3}", f"sequential flag {i}")
        threads = [threading.Thread(target=self.make, args=(f"racer{i}", f"concurrent flag {i}"))
                   for i in range(self.CONCURRENT)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        test.assertEqual(len(self.answers), self.SEQUENTIAL + self.CONCURRENT, self.answers)
        # A crash of the process alone: nothing is lost that the kernel already holds.
        os.kill(tracee(self.service.proc.pid), signal.SIGKILL)
        self.service.proc.wait(timeout=30)
        self.files = {}
        for name in os.listdir(self.dir):
            with open(os.path.join(self.dir, name), "rb") as f:
                self.files[os.path.join(self.dir, name)] = f.read()
        _, self.rows = open_ledger_state(self.files, self.dir)

    def make(self, user, text):
        answer = self.service.request("POST", "/MakeFlag", auth=basic(user, "secret"),
                                      body=json.dumps({"flag": text}).encode())
        if answer.status == 200:
            self.answers[text] = answer.body

    def model(self):
        markers = {text: body for text, body in self.answers.items()}
        return crashstate.Model([self.dir], markers=markers, cwd=self.dir).replay(self.trace)


class Verdict:
    def __init__(self):
        self.points = 0
        self.states = 0
        self.losing = []   # (version, lost flags, state)
        self.corrupt = []  # (version, problem, state)

    def line(self, label):
        return (f"{label}: {self.points} crash points, {self.states} distinct states checked, "
                f"{len(self.losing)} losing, {len(self.corrupt)} corrupt")


def check_ledger(run, model):
    """Every state at every point: integrity, and every flag acknowledged by then."""
    verdict = Verdict()
    expected = {text: run.rows.get(hashlib.sha1(text.encode()).hexdigest().encode())
                for text in run.answers}
    results = {}
    losing_keys, corrupt_keys = set(), set()
    for version, acked, _ in model.crash_points():
        verdict.points += 1
        for key, state in model.states_at(version):
            if key not in results:
                results[key] = open_ledger_state(state, run.dir)
            problem, rows = results[key]
            if problem is not None:
                if key not in corrupt_keys:
                    corrupt_keys.add(key)
                    verdict.corrupt.append((version, problem, state))
                continue
            lost = [t for t in acked if rows.get(expected[t][0]) != expected[t]]
            if lost and key not in losing_keys:
                losing_keys.add(key)
                verdict.losing.append((version, lost, state))
    verdict.states = len(results)
    return verdict


@unittest.skipIf(shutil.which("strace") is None, "no strace (Debian package strace)")
class LedgerCrashStateTest(unittest.TestCase):
    def run_and_check(self, sync):
        run = LedgerRun(self, sync)
        # Every acknowledged flag is in the file the process left.
        for text, body in run.answers.items():
            row = run.rows.get(hashlib.sha1(text.encode()).hexdigest().encode())
            self.assertIsNotNone(row, text)
            self.assertEqual(json.loads(body)["flag"].encode(), row[2])
        model = run.model()
        self.assertEqual(model.changed_outside, [])
        self.assertEqual(sorted(model.acked), sorted(run.answers),
                         "every 200 is found in the trace")
        # The replay is faithful: with nothing dropped, the model holds what the process left.
        self.assertEqual(model.live_files(), run.files)
        last = model.crash_points()[-1][0]
        everything = [s for _, s in model.states_at(last)
                      if all(s.get(p) == d for p, d in run.files.items()) and len(s) == len(run.files)]
        self.assertEqual(len(everything), 1, "the state with nothing dropped is among the states")
        verdict = check_ledger(run, model)
        print("\n" + verdict.line(f"FLAGVAULT_LEDGER_SYNC={sync or '(unset)'}"), file=sys.stderr)
        return model, verdict

    def test_default_keeps_every_acknowledged_flag_through_a_power_loss(self):
        model, verdict = self.run_and_check(None)
        self.assertGreater(verdict.states, 100)
        report = [f"lost {lost}\n{describe(model, v, s)}" for v, lost, s in verdict.losing[:3]]
        report += [f"{problem}\n{describe(model, v, s)}" for v, problem, s in verdict.corrupt[:3]]
        self.assertEqual((len(verdict.losing), len(verdict.corrupt)), (0, 0), "\n".join(report))

    def test_normal_loses_acknowledged_flags(self):
        model, verdict = self.run_and_check("normal")
        self.assertGreater(len(verdict.losing), 0)
        version, lost, state = verdict.losing[0]
        print(f"first losing state: lost {lost}\n{describe(model, version, state)}",
              file=sys.stderr)


def load_backup_script():
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.SourceFileLoader("flagvault_backup", BACKUP)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


@unittest.skipIf(shutil.which("strace") is None, "no strace (Debian package strace)")
def copy_name(path):
    """Whether `path` is a dated copy, the only files of the backups' directory that a restore
    reads."""
    return re.fullmatch(r"specimen_ledger-[0-9TZ-]+\.db", os.path.basename(path)) is not None


class BackupCrashStateTest(unittest.TestCase):
    """flagvault-backup under the same model: whatever a power loss leaves, the older copies
    are as they were, a newest copy is absent or whole and checked, the pruning leaves at least
    KEEP good copies, and nothing beside the ledger is written."""

    KEEP = 2

    def test_a_power_loss_during_a_backup_spares_every_good_copy(self):
        work = os.path.realpath(tempfile.mkdtemp(prefix="flagvault-crash-backup-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        ledger_dir, copies = os.path.join(work, "ledger"), os.path.join(work, "backups")
        os.mkdir(ledger_dir)
        os.mkdir(copies, 0o700)
        ledger = os.path.join(ledger_dir, LEDGER)
        db = sqlite3.connect(ledger)
        db.execute("CREATE TABLE flags (flag_checksum TEXT PRIMARY KEY, key_checksum TEXT, "
                   "flag_enc TEXT)")
        db.executemany("INSERT INTO flags VALUES (?, ?, ?)",
                       [(f"{i:040x}", "k" * 40, "c" * 200) for i in range(30)])
        db.commit()
        db.close()
        env = {k: v for k, v in os.environ.items() if not k.startswith("FLAGVAULT_")}
        env.update(FLAGVAULT_BACKUP_LEDGER=ledger, FLAGVAULT_BACKUP_DIR=copies,
                   FLAGVAULT_BACKUP_KEEP=str(self.KEEP))
        for _ in range(self.KEEP):  # KEEP good copies before the run
            subprocess.run([sys.executable, BACKUP], env=env, check=True, capture_output=True)
        existing = crashstate.existing_files([ledger_dir, copies])
        older = {p: d for p, d in existing.items() if "specimen_ledger-" in p}
        self.assertEqual(len(older), self.KEEP)
        trace = os.path.join(work, "trace")
        done = subprocess.run(crashstate.strace_command(trace) + [sys.executable, BACKUP],
                              env=env, capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        model = crashstate.Model([ledger_dir, copies], existing=existing,
                                 markers={"copy": b"copied and checked"}).replay(trace)
        self.assertEqual(model.changed_outside, [])
        self.assertEqual(model.acked, ["copy"])
        self.assertEqual(model.live_files(), crashstate.existing_files([ledger_dir, copies]))
        self.assertEqual([w for _, _, w in model.points if ledger_dir + "/" in w], [],
                         "the ledger's directory is only read")
        checker = load_backup_script()
        newest = [p for p in model.live_files() if "specimen_ledger-" in p and p not in older]
        self.assertEqual(len(newest), 1)
        results, points, bad = {}, 0, []
        for version, acked, what in model.crash_points():
            points += 1
            for key, state in model.states_at(version, relevant=copy_name):
                if key not in results:
                    results[key] = self.judge(checker, state, older, newest[0])
                problems = list(results[key][1])
                if acked and not results[key][0]:
                    problems.append("the copy the script reported is missing")
                if problems:
                    bad.append((version, what, problems))
        print(f"\nflagvault-backup: {points} crash points, {len(results)} distinct states "
              f"checked, {len(bad)} bad", file=sys.stderr)
        self.assertEqual(bad[:3], [])
        # The next run starts from a state that a cut-off copy left, and clears what it left.
        leftover = next(state for version, _, _ in model.crash_points()
                        for _, state in model.states_at(version, relevant=copy_name)
                        if any(p.endswith(".partial-journal") for p in state))
        again = os.path.join(work, "again")
        crashstate.materialize(leftover, copies, again)
        env["FLAGVAULT_BACKUP_DIR"] = again
        time.sleep(1.1)  # a later run, whose copy has a name of its own
        done = subprocess.run([sys.executable, BACKUP], env=env, capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual([n for n in os.listdir(again) if ".partial" in n], [])

    def judge(self, checker, state, older, newest):
        """(whether the newest copy is there, what is wrong with the copies of `state`)."""
        problems = []
        good = 0
        for path, data in older.items():
            if path in state:
                if state[path] != data:
                    problems.append(f"{os.path.basename(path)} changed")
                else:
                    good += 1
        has_newest = newest in state
        if has_newest:
            target = tempfile.mkdtemp(prefix="flagvault-crash-", dir=SCRATCH)
            try:
                copy = os.path.join(target, "copy.db")
                with open(copy, "wb") as f:
                    f.write(state[newest])
                checker.check(copy)
                good += 1
            except checker.Failure as e:
                problems.append(f"the newest copy is there but fails its check: {e}")
            finally:
                shutil.rmtree(target, ignore_errors=True)
        if good < self.KEEP:
            problems.append(f"only {good} good copies")
        return has_newest, problems


TOOL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "flagvault-ledger")


@unittest.skipIf(shutil.which("strace") is None, "no strace (Debian package strace)")
class ToolCrashStateTest(unittest.TestCase):
    """flagvault-ledger's seal and reseal rewrite every row: whatever a power loss leaves, the
    ledger opens with every row, all as before or all sealed (and then every one opens)."""

    ROWS = 12

    def test_seal_and_reseal_leave_every_row_through_a_power_loss(self):
        work = os.path.realpath(tempfile.mkdtemp(prefix="flagvault-crash-tool-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        ledger_dir = os.path.join(work, "ledger")
        os.mkdir(ledger_dir)
        ring = os.path.join(work, "keyring")
        subprocess.run([TOOL, "new-keyring", ring], check=True, capture_output=True)
        ledger = os.path.join(ledger_dir, LEDGER)
        db = sqlite3.connect(ledger)
        db.execute("CREATE TABLE flags (flag_checksum TEXT PRIMARY KEY, key_checksum TEXT, "
                   "flag_enc TEXT)")
        original = [(hashlib.sha1(b"flag %d" % i).hexdigest(),
                     hashlib.sha1(b"key %d" % (i % 3)).hexdigest(), "QUJD" * (i + 1))
                    for i in range(self.ROWS)]
        db.executemany("INSERT INTO flags VALUES (?, ?, ?)", original)
        db.commit()
        db.close()
        for step, before in (("seal", "plain"), ("reseal", "sealed")):
            if step == "reseal":
                for args in (["add-key", ring], ["activate", ring, "2"]):
                    subprocess.run([TOOL, *args], check=True, capture_output=True)
            existing = crashstate.existing_files([ledger_dir])
            trace = os.path.join(work, step + ".trace")
            # LeakSanitizer stops the program's threads with ptrace at exit, which a traced
            # program cannot: a sanitized tool checks for leaks untraced, in judge().
            env = dict(os.environ, ASAN_OPTIONS=":".join(
                filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"])))
            done = subprocess.run(crashstate.strace_command(trace) + [TOOL, step, ring, ledger],
                                  capture_output=True, text=True, timeout=120, env=env)
            self.assertEqual(done.returncode, 0, done.stderr)
            model = crashstate.Model([ledger_dir], existing=existing, cwd=work).replay(trace)
            self.assertEqual(model.changed_outside, [])
            self.assertEqual(model.live_files(), crashstate.existing_files([ledger_dir]))
            results, points = {}, 0
            for version, _, _ in model.crash_points():
                points += 1
                for key, state in model.states_at(version):
                    if key not in results:
                        results[key] = self.judge(state, ledger_dir, ring, original, before)
            bad = [r for r in results.values() if r is not None]
            print(f"\nflagvault-ledger {step}: {points} crash points, {len(results)} distinct "
                  f"states checked, {len(bad)} bad", file=sys.stderr)
            self.assertEqual(bad[:3], [])

    def judge(self, state, root, ring, original, before):
        """None when the state is whole: every row as before, or every row sealed and opening."""
        target = tempfile.mkdtemp(prefix="flagvault-crash-", dir=SCRATCH)
        try:
            crashstate.materialize(state, root, target)
            path = os.path.join(target, LEDGER)
            try:
                conn = sqlite3.connect(path, isolation_level=None)
                check = [r[0] for r in conn.execute("PRAGMA integrity_check")]
                rows = conn.execute("SELECT * FROM flags ORDER BY rowid").fetchall()
                conn.close()
            except sqlite3.DatabaseError as e:
                return f"does not open: {e}"
            if check != ["ok"]:
                return f"integrity_check: {check[:3]}"
            if before == "plain" and rows == original:
                return None
            checked = subprocess.run([TOOL, "check", ring, path], capture_output=True, text=True)
            counts = [int(line.split()[2]) for line in checked.stdout.splitlines()
                      if line.startswith("key ")]
            if checked.returncode != 0 or sum(counts) != len(original):
                return f"check: {checked.returncode} {checked.stdout} {checked.stderr}"
            return None
        finally:
            shutil.rmtree(target, ignore_errors=True)


def hexed(text):
    return '"' + "".join(f"\\x{b:02x}" for b in text.encode()) + '"'


class ModelTest(unittest.TestCase):
    """The replay follows strace's order where threads overlap: a call interrupted by another
    thread's output is printed in two parts, and what the other thread did in between must be
    placed on the right side of it."""

    ROOT = "/vault"

    def replay(self, lines):
        with tempfile.NamedTemporaryFile("w", suffix=".trace", delete=False) as f:
            f.write("\n".join(lines) + "\n")
        self.addCleanup(os.unlink, f.name)
        model = crashstate.Model([self.ROOT], existing={self.ROOT + "/ledger": b""})
        return model.replay(f.name)

    def test_interleavings(self):
        journal = hexed(self.ROOT + "/ledger-journal")
        root = hexed(self.ROOT)
        cases = [
            # A number freed by one thread's close and taken by another's open before the
            # close's return is printed: the open keeps its file.
            ("descriptor reused across threads", [
                "7 close(12 <unfinished ...>",
                f"8 openat(AT_FDCWD, {journal}, O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 12",
                "7 <... close resumed>) = 0",
                f"8 pwrite64(12, {hexed('page')}, 4, 0) = 4",
                "8 fdatasync(12) = 0",
            ], {"journal": [b"page"], "journal kept": {True, False}}),
            # A directory sync promises the entries made before it began, not one made while
            # it ran.
            ("entry made during a directory sync", [
                f"7 openat(AT_FDCWD, {root}, O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5",
                "7 fsync(5 <unfinished ...>",
                f"8 openat(AT_FDCWD, {journal}, O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 12",
                "7 <... fsync resumed>) = 0",
            ], {"journal": [b""], "journal kept": {True, False}}),
            # The same sync printed whole covers what came before it.
            ("entry made before a directory sync", [
                f"8 openat(AT_FDCWD, {journal}, O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 12",
                f"7 openat(AT_FDCWD, {root}, O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5",
                "7 fsync(5) = 0",
            ], {"journal": [b""], "journal kept": {True}}),
            # A file's sync covers the writes made before it began; one overlapping it may be
            # lost.
            ("write during a file sync", [
                f"8 openat(AT_FDCWD, {journal}, O_RDWR|O_CREAT|O_CLOEXEC, 0644) = 12",
                f"7 openat(AT_FDCWD, {root}, O_RDONLY|O_DIRECTORY|O_CLOEXEC) = 5",
                "7 fsync(5) = 0",
                f"8 pwrite64(12, {hexed('a')}, 1, 0) = 1",
                "8 fdatasync(12 <unfinished ...>",
                f"9 pwrite64(12, {hexed('b')}, 1, 1) = 1",
                "8 <... fdatasync resumed>) = 0",
            ], {"journal": [b"a", b"ab"], "journal kept": {True}}),
        ]
        for label, lines, expected in cases:
            with self.subTest(label):
                model = self.replay(["7 clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD}) = 8",
                                     "7 clone3({flags=CLONE_VM|CLONE_FILES|CLONE_THREAD}) = 9"]
                                    + lines)
                self.assertEqual(model.changed_outside, [])
                states = [s for _, s in model.states_at(model.crash_points()[-1][0])]
                path = self.ROOT + "/ledger-journal"
                self.assertEqual({path in s for s in states}, expected["journal kept"])
                self.assertEqual(sorted({s[path] for s in states if path in s}),
                                 expected["journal"])


class SyncSettingTest(unittest.TestCase):
    def test_values(self):
        for value, status in [("extra", None), ("", None), ("normal", None),
                              ("NORMAL", 2), ("full", 2), (" extra", 2), ("off", 2)]:
            with self.subTest(value=value):
                service = Service(env={"FLAGVAULT_LEDGER_SYNC": value})
                self.addCleanup(service.cleanup)
                if status is None:
                    service.wait_listening()
                    answer = service.request("POST", "/MakeFlag", auth=basic("a", "b"),
                                             body=json.dumps({"flag": value or "x"}).encode())
                    self.assertEqual(answer.status, 200)
                    continue
                self.assertEqual(service.wait_exit(), status)
                self.assertEqual(service.stderr().splitlines(),
                                 [f'FLAGVAULT_LEDGER_SYNC: "{value}" is not a sync level: '
                                  'choose "extra" or "normal"'])
                self.assertFalse(os.path.exists(service.ledger))


if __name__ == "__main__":
    unittest.main()
