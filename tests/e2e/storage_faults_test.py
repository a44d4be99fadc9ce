"""Storage and memory faults under concurrent load: a full disk, failing writes, syncs and
opens, failing allocations. Each test runs the service on a ledger of its own and checks that
every flag answered 200 is stored and comes back, that no refused flag is stored, that the
ledger stays sound, and that the service heals by itself once the fault is lifted."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

from harness import Service, basic, sanitized, wait_until

FIU_RUN = shutil.which("fiu-run")
FIU_CTRL = shutil.which("fiu-ctrl")


class Load:
    """Keep-alive writers of distinct flags (and, if asked, readers) on a running service. Each
    writer has credentials of its own, some longer than a hash block, so that every path of the
    key derivation runs while the fault is on."""

    def __init__(self, service, writers=4, readers=0, flag_bytes=16):
        self.service = service
        self.auths = [basic(f"writer{n}" + ("-" + "x" * 70 if n % 2 else ""), f"pw{n}")
                      for n in range(writers)]
        self.readers = readers
        self.flag_bytes = flag_bytes
        self.acked = {auth: [] for auth in self.auths}  # flags answered 200, in order
        self.refused = []  # (flag, status, body) of every other answer
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.threads = []
        self.counter = 0

    def _flag(self, n):
        with self.lock:
            self.counter += 1
            head = f"w{n}-{self.counter}-"
        return head + "f" * max(0, self.flag_bytes - len(head))

    def _post(self, conn, auth, flag):
        body = json.dumps({"flag": flag}).encode()
        conn.send(b"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth.encode() +
                  b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
        return conn.read_response()

    def _writer(self, n):
        auth = self.auths[n]
        conn = None
        while not self.stop.is_set():
            flag = self._flag(n)
            try:
                conn = conn or self.service.conn()
                r = self._post(conn, auth, flag)
            except (OSError, EOFError) as e:
                # The answer was lost with the connection: the flag may or may not be stored,
                # so it is neither acknowledged nor refused.
                with self.lock:
                    self.refused.append((flag, None, repr(e).encode()))
                if conn:
                    conn.close()
                conn = None
                time.sleep(0.01)  # a pause, so that a writer refused a connection does not spin
                continue
            with self.lock:
                if r.status == 200:
                    self.acked[auth].append(flag)
                else:
                    self.refused.append((flag, r.status, r.body))
            if r.header("Connection") == "close":
                conn.close()
                conn = None
        if conn:
            conn.close()

    def _reader(self, n):
        auth = self.auths[n % len(self.auths)]
        while not self.stop.is_set():
            try:
                self.service.request("GET", "/GetFlags", auth=auth)
            except (OSError, EOFError):
                time.sleep(0.01)  # a pause, so that a reader refused a connection does not spin

    def start(self):
        self.threads = [threading.Thread(target=self._writer, args=(n,))
                        for n in range(len(self.auths))]
        self.threads += [threading.Thread(target=self._reader, args=(n,))
                         for n in range(self.readers)]
        for t in self.threads:
            t.start()
        return self

    def acked_counts(self):
        with self.lock:
            return [len(self.acked[auth]) for auth in self.auths]

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(timeout=60)

    def lost_answers(self):
        """Flags whose outcome the client cannot know: the answer was lost with its connection,
        or the request failed after the insert (an allocation that failed while the answer was
        made, answered 500 with an empty body by the panic recovery)."""
        return {flag for flag, status, body in self.refused if status is None or not body}

    def check_stored(self, test, service):
        """Every acknowledged flag comes back in order; no refused flag is stored (a flag whose
        answer was lost may be either)."""
        lost = self.lost_answers()
        refused = {flag for flag, _, _ in self.refused} - lost
        for auth, flags in self.acked.items():
            r = service.request("GET", "/GetFlags", auth=auth)
            test.assertEqual(r.status, 200, r.body)
            answer = json.loads(r.body)
            stored = [answer[f"flag_{i}"] for i in range(len(answer))]
            extra = [f for f in stored if f not in lost and f not in flags]
            test.assertEqual(extra, [], [r for r in self.refused if r[0] in extra])
            test.assertEqual([f for f in stored if f not in lost], flags)
            test.assertFalse(refused & set(stored), "a refused flag was stored")


def integrity(path):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


class DiskFullTest(unittest.TestCase):
    """The ledger on a tmpfs of 2 MiB: filled by a file of other data, then by flags."""

    SIZE = 2 << 20

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        self.mount = tempfile.mkdtemp(prefix="flagvault-full-")
        done = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={self.SIZE}", "tmpfs",
                               self.mount], capture_output=True, text=True)
        if done.returncode != 0:
            os.rmdir(self.mount)
            self.skipTest(f"cannot mount a tmpfs here: {done.stderr.strip()}")
        self.addCleanup(os.rmdir, self.mount)
        self.addCleanup(subprocess.run, ["umount", "-l", self.mount])

    def fill(self, leave):
        """A file of other data that leaves `leave` bytes free."""
        stat = os.statvfs(self.mount)
        size = max(0, stat.f_bavail * stat.f_frsize - leave)
        with open(os.path.join(self.mount, "filler"), "wb") as f:
            f.write(b"\0" * size)

    def start(self):
        service = Service(mode="release", cwd=self.mount).wait_listening()
        self.addCleanup(service.stop)
        return service

    def test_full_disk_refuses_cleanly_and_heals(self):
        service = self.start()
        self.fill(leave=256 << 10)
        load = Load(service, writers=4, flag_bytes=2000).start()
        try:
            wait_until(lambda: len(load.refused) >= 40, 60, "40 refused flags as the disk fills up")
        finally:
            load.finish()
        self.assertGreater(sum(map(len, load.acked.values())), 0)
        refusals = [(status, body) for _, status, body in load.refused if status is not None]
        self.assertGreaterEqual(len(refusals), 40, "the disk never filled up")
        self.assertEqual(load.lost_answers(), set())
        for status, body in refusals:
            self.assertEqual((status, json.loads(body)), (500, {"error": "database or disk is full"}))

        # While the disk is full, reads still work and show exactly what was acknowledged.
        load.check_stored(self, service)
        # Space comes back: the next insert succeeds without a restart.
        os.remove(os.path.join(self.mount, "filler"))
        r = service.request("POST", "/MakeFlag", auth=load.auths[0],
                            body=json.dumps({"flag": "after the space came back"}).encode())
        self.assertEqual(r.status, 200, r.body)
        load.acked[load.auths[0]].append("after the space came back")
        load.check_stored(self, service)

        service.stop()
        self.assertEqual(integrity(service.ledger), "ok")
        load.check_stored(self, self.start())


@unittest.skipUnless(FIU_RUN and FIU_CTRL, "libfiu's fiu-run and fiu-ctrl are missing "
                     "(package fiu-utils, installed by scripts/install-deps)")
@unittest.skipIf(sanitized(), "libfiu's preloaded libc wrappers cannot run beside a "
                 "sanitizer's own (the service crashes at start); the release-like build runs these")
class InjectedFaultsTest(unittest.TestCase):
    """Failures of libc calls injected into the running service by libfiu, for a while."""

    def start(self, directory=None):
        control = tempfile.mkdtemp(prefix="flagvault-fiu-")
        self.addCleanup(shutil.rmtree, control, ignore_errors=True)
        self.control = os.path.join(control, "ctrl")
        service = Service(mode="release", cwd=directory,
                          wrapper=[FIU_RUN, "-x", "-f", self.control]).wait_listening()
        self.addCleanup(service.cleanup)
        return service

    def fiu(self, service, *commands):
        args = [FIU_CTRL, "-f", self.control]
        for command in commands:
            args += ["-c", command]
        # libfiu's control thread in the service allocates too: while allocations fail, it may
        # drop a command and never answer, so a command that gets no answer is sent again.
        for _ in range(30):
            try:
                subprocess.run(args + [str(service.proc.pid)], check=True, timeout=2)
                return
            except subprocess.TimeoutExpired:
                self.assertIsNone(service.proc.poll(), "the service ended under the fault")
        self.fail(f"libfiu never took {commands}")

    def fault_window(self, commands, names, seconds=2.0, readers=2):
        service = self.start()
        load = Load(service, writers=4, readers=readers).start()
        try:
            wait_until(lambda: all(load.acked_counts()), 60, "a flag stored by every writer")
            self.fiu(service, *commands)
            # The fault stays on for a set time: the window of load it hits, not an event.
            time.sleep(seconds)
            self.fiu(service, *(f"disable name={name}" for name in names))
            lifted = load.acked_counts()

            def stored_again():
                self.assertIsNone(service.proc.poll(), "the service ended under the fault")
                return all(now > then for now, then in zip(load.acked_counts(), lifted))
            wait_until(stored_again, 60, "a flag stored by every writer after the fault was lifted")
        finally:
            load.finish()
        self.assertIsNone(service.proc.poll(), "the service ended under the fault")
        return service, load

    def check_healed(self, service, load):
        r = service.request("POST", "/MakeFlag", auth=load.auths[1],
                            body=json.dumps({"flag": "after the fault"}).encode())
        self.assertEqual(r.status, 200, r.body)
        load.acked[load.auths[1]].append("after the fault")
        load.check_stored(self, service)
        service.stop()
        self.assertEqual(integrity(service.ledger), "ok")
        load.check_stored(self, self.start(service.dir))

    def test_failing_writes_syncs_and_opens(self):
        cases = [
            ("fdatasync EIO", "posix/io/sync/fdatasync", 0.5, 5, "disk I/O error"),
            ("pwrite ENOSPC", "posix/io/rw/pwrite", 0.2, 28, "database or disk is full"),
            ("pwrite EIO", "posix/io/rw/pwrite", 0.2, 5, "disk I/O error"),
            ("open EIO", "posix/io/oc/open", 0.3, 5, "unable to open database file"),
        ]
        for name, point, probability, errno_, text in cases:
            with self.subTest(name):
                service, load = self.fault_window(
                    [f"enable_random name={point},probability={probability},failinfo={errno_}"],
                    [point])
                refusals = [(s, json.loads(b)["error"]) for _, s, b in load.refused if s]
                self.assertTrue(refusals, "the fault never showed")
                for status, error in refusals:
                    self.assertEqual(status, 500)
                    self.assertTrue(error.startswith(text), error)
                self.check_healed(service, load)

    def test_failing_allocations_end_no_request_but_their_own(self):
        service, load = self.fault_window(
            ["enable_random name=libc/mm/malloc,probability=0.01"], ["libc/mm/malloc"],
            seconds=3.0)
        self.check_healed(service, load)


if __name__ == "__main__":
    unittest.main()
