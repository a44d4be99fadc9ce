"""The sealed ledger's keys rotate while clients write and read, with no request failed: a key
is added and the service restarted on its kept socket, the key activated and the service
restarted, every row resealed under it while the service serves, the old key retired and the
service restarted. Every flag is still answered byte for byte. flagvault-ledger seals and
unseals a ledger the service wrote, and answers stay the same."""

import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest

import pgserver
from activation import listening_socket
from harness import BINARY, Service, basic, wait_until
from lifecycle_test import PATIENCE, Client, Systemd, flags_of

TOOL = os.path.join(os.path.dirname(os.path.abspath(BINARY)), "flagvault-ledger")
LEDGER = "specimen_ledger.db"


def tool(*args, cwd=None, env=None):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True, cwd=cwd, timeout=120,
                          env={**os.environ, **(env or {})})
    if done.returncode != 0:
        raise AssertionError(f"flagvault-ledger {' '.join(args)}: {done.returncode}\n"
                             f"{done.stdout}{done.stderr}")
    return done.stdout


class RotationTest(Systemd):
    CLIENTS = 16

    def test_keys_rotate_under_load_with_no_failed_request(self):
        self.rotate(instances=1, ledger=os.path.join(self.dir, LEDGER))

    def test_keys_rotate_on_postgresql_with_two_instances_restarted_one_at_a_time(self):
        if not pgserver.available():
            self.skipTest("no PostgreSQL server binaries (pg_config --bindir)")
        pg = pgserver.PgServer(fsync=False)
        self.addCleanup(pg.cleanup)
        self.rotate(instances=2, ledger=pg.uri(), FLAGVAULT_LEDGER=pg.uri())

    def rotate(self, instances, ledger, **env):
        keys = tempfile.mkdtemp(prefix="flagvault-keys-")
        self.addCleanup(shutil.rmtree, keys, ignore_errors=True)
        ring = os.path.join(keys, "keyring")
        tool("new-keyring", ring)
        settings = {"FLAGVAULT_STOP_GRACE": "60", "FLAGVAULT_LEDGER_KEYRING": ring, **env}
        listeners = [self.listener]
        for _ in range(instances - 1):
            listeners.append(listening_socket())
            self.addCleanup(listeners[-1].close)
        current = [self.start(sockets=[listener], **settings) for listener in listeners]
        ports = [listener.getsockname()[1] for listener in listeners]
        stop = threading.Event()
        clients = [Client(n, ports[n % instances], time.time_ns(), stop)
                   for n in range(self.CLIENTS)]
        for client in clients:
            client.start()

        def answered():
            return sum(c.answered for c in clients)

        def some_load():
            target = answered() + 2 * self.CLIENTS
            wait_until(lambda: answered() >= target, PATIENCE, "answers under load")

        def restart():
            for i, listener in enumerate(listeners):  # one instance at a time
                some_load()
                current[i].proc.send_signal(15)
                self.assertEqual(current[i].proc.wait(timeout=PATIENCE), 0, current[i].stderr())
                current[i] = self.start(sockets=[listener], **settings)

        started = time.monotonic()
        try:
            tool("add-key", ring)
            restart()
            tool("activate", ring, "2")
            restart()
            some_load()
            resealed = tool("reseal", ring, ledger)
            checked = tool("check", ring, ledger)
            self.assertIn("key 2:", checked)
            self.assertNotIn("key 1:", checked)
            tool("retire", ring, "1", ledger)
            restart()
            some_load()
        finally:
            stop.set()
            for client in clients:
                client.join(timeout=PATIENCE)
        took = time.monotonic() - started
        failures = [f"{c.name_}: {f}" for c in clients for f in c.failures]
        made = sum(len(c.acknowledged) for c in clients)
        print(f"\nrotation, {instances} instance(s): {answered()} requests in {took:.1f} s, "
              f"{len(failures)} failed, {made} flags acknowledged; {resealed.strip()}")
        self.assertEqual(failures[:20], [])
        for client in clients:
            self.assertEqual(flags_of(client.port, client.auth), client.acknowledged,
                             client.name_)
        with open(ring) as f:
            self.assertNotIn("key 1 ", f.read())


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flagvault-tool-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys, 0o700)
        self.ring = os.path.join(self.keys, "keyring")
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state)

    def serve(self, keyring=None, **env):
        if keyring:
            env["FLAGVAULT_LEDGER_KEYRING"] = keyring
        service = Service(env=env, cwd=self.state)
        self.addCleanup(service.cleanup)
        return service.wait_listening()

    def answers(self, service, clients):
        return [service.request("GET", "/GetFlags", auth=a).body for a in clients]

    def fill_unsealed(self, **ledger):
        """12 flags of 3 clients stored by a service without a keyring; (clients, answers)."""
        clients = [basic(f"client{i}", "pw") for i in range(3)]
        plain = self.serve(**ledger)
        for n in range(12):
            r = plain.request("POST", "/MakeFlag", auth=clients[n % 3],
                              body=json.dumps({"flag": f"flag {n} é"}).encode())
            self.assertEqual(r.status, 200, r)
        before = self.answers(plain, clients)
        plain.stop()
        return clients, before

    def test_seal_and_unseal_a_ledger_the_service_wrote(self):
        clients, before = self.fill_unsealed()
        db = sqlite3.connect(os.path.join(self.state, LEDGER))
        plain_values = [v.encode() for row in db.execute("SELECT * FROM flags") for v in row]
        db.close()

        self.assertIn("new keyring", tool("new-keyring", self.ring))
        self.assertEqual(os.stat(self.ring).st_mode & 0o777, 0o600)
        refused = subprocess.run([TOOL, "new-keyring", self.ring], capture_output=True)
        self.assertEqual(refused.returncode, 1, "an existing keyring is never overwritten")
        self.assertIn("12 rows sealed", tool("seal", self.ring, cwd=self.state))
        with open(os.path.join(self.state, LEDGER), "rb") as f:
            sealed_bytes = f.read()
        # No old row image is left in the file (secure_delete, then VACUUM): no checksum or
        # cipher text of the unsealed rows.
        self.assertEqual([v for v in plain_values if v in sealed_bytes], [])
        sealed = self.serve(self.ring)
        self.assertEqual(self.answers(sealed, clients), before)
        sealed.stop()
        self.assertIn("every row opens", tool("check", self.ring, cwd=self.state))
        self.assertIn("12 rows unsealed", tool("unseal", self.ring, cwd=self.state))
        again = self.serve()
        self.assertEqual(self.answers(again, clients), before)

    def test_ledgers_the_tool_refuses(self):
        tool("new-keyring", self.ring)
        other = sqlite3.connect(os.path.join(self.dir, "other.db"))
        other.execute("CREATE TABLE other (x)")
        other.close()
        self.serve().stop()  # an unsealed ledger, empty
        cases = [  # command, ledger, the line on standard error
            ("check", os.path.join(self.dir, "other.db"),
             "other.db: the file has no table flags: not a flagvault ledger"),
            ("check", os.path.join(self.dir, "missing.db"), "missing.db: open:"),
            ("reseal", os.path.join(self.state, LEDGER), "the ledger is not sealed"),
            ("check", "postgresql://flagvault:se%zzcret@127.0.0.1:1/x",
             "the ledger URI: invalid percent-encoded token"),
        ]
        for command, ledger, line in cases:
            with self.subTest(command=command, ledger=ledger):
                done = subprocess.run([TOOL, command, self.ring, ledger], capture_output=True,
                                      text=True, timeout=60)
                self.assertEqual(done.returncode, 1, done.stderr)
                self.assertIn(line, done.stderr)
                self.assertNotIn("se%zzcret", done.stderr)

    def test_seal_and_unseal_a_postgresql_ledger(self):
        if not pgserver.available():
            self.skipTest("no PostgreSQL server binaries (pg_config --bindir)")
        pg = pgserver.PgServer(fsync=False)
        self.addCleanup(pg.cleanup)
        ledger = {"FLAGVAULT_LEDGER": pg.uri()}  # the tool reads the service's setting too
        clients, before = self.fill_unsealed(**ledger)
        plain_values = [v.encode() for row in pg.psql(
            "SELECT flag_checksum, key_checksum, flag_enc FROM flags") for v in row]

        tool("new-keyring", self.ring)
        self.assertIn("12 rows sealed", tool("seal", self.ring, env=ledger))
        # The table's own file holds no older version of a row (VACUUM FULL).
        pg.psql("CHECKPOINT")
        heap = os.path.join(pg.data, pg.psql("SELECT pg_relation_filepath('flags')")[0][0])
        with open(heap, "rb") as f:
            heap_bytes = f.read()
        self.assertEqual([v for v in plain_values if v in heap_bytes], [])
        sealed = self.serve(self.ring, **ledger)
        self.assertEqual(self.answers(sealed, clients), before)
        sealed.stop()
        self.assertIn("every row opens", tool("check", self.ring, pg.uri()))
        refused = subprocess.run([TOOL, "seal", self.ring, pg.uri()], capture_output=True,
                                 text=True)
        self.assertEqual((refused.returncode, refused.stderr),
                         (1, "flagvault-ledger: the PostgreSQL ledger: the ledger is sealed "
                             "already\n"))
        self.assertIn("12 rows unsealed", tool("unseal", self.ring, env=ledger))
        again = self.serve(**ledger)
        self.assertEqual(self.answers(again, clients), before)


if __name__ == "__main__":
    unittest.main()
