"""Another process holds the ledger file locked for longer than the busy time-out: an insert
and a select that come in side by side each fail with SQLite's "database is locked" once
their whole wait (their turn behind each other and the file lock) has run out, before the
other process lets go; afterwards the service stores flags again."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import json
import sqlite3
import threading
import time
import unittest

from harness import Service, basic

# Longer than the 5000 ms busy time-out, so that only a statement that waited past its bound
# could see the lock go.
HOLD_SECONDS = 6.5


class LockedLedgerTest(unittest.TestCase):
    def setUp(self):
        self.service = Service(mode="release").wait_listening()
        self.addCleanup(self.service.cleanup)

    def test_statements_side_by_side_fail_before_the_lock_is_released(self):
        auth = basic("locked", "side by side")
        events = []
        lock = threading.Lock()

        def record(event):
            with lock:
                events.append(event)

        holder = sqlite3.connect(self.service.ledger, isolation_level=None,
                                 check_same_thread=False)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")

        def hold():
            time.sleep(HOLD_SECONDS)
            holder.execute("ROLLBACK")
            record(("released",))

        def call(name, method, path, body=b""):
            r = self.service.request(method, path, auth=auth, body=body)
            record((name, r.status, r.body))

        threads = [threading.Thread(target=hold),
                   threading.Thread(target=call, args=("MakeFlag", "POST", "/MakeFlag",
                                                       b'{"flag":"while locked"}')),
                   threading.Thread(target=call, args=("GetFlags", "GET", "/GetFlags"))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=60)
            self.assertFalse(t.is_alive())

        self.assertEqual(len(events), 3, events)
        self.assertEqual(events[-1], ("released",), f"an answer came after the release: {events}")
        for name, status, body in sorted(events[:2]):
            with self.subTest(name):
                self.assertEqual((status, json.loads(body)), (500, {"error": "database is locked"}))

        r = self.service.request("POST", "/MakeFlag", auth=auth, body=b'{"flag":"after"}')
        self.assertEqual(r.status, 200, r.body)
        r = self.service.request("GET", "/GetFlags", auth=auth)
        self.assertEqual((r.status, json.loads(r.body)), (200, {"flag_0": "after"}))


if __name__ == "__main__":
    unittest.main()
