"""The ledger sealed at rest (FLAGVAULT_LEDGER_KEYRING), tried as an attacker who holds a copy of
the file: no flag, checksum, key text or cipher text can be found in it; a changed or moved row
is never served; a keyring that does not open the ledger stops the start. Clients see the same
answers as without sealing."""

import base64
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import tempfile
import threading
import unittest

import pgserver
from harness import Service, basic

LEDGER = "specimen_ledger.db"
CLIENTS = [("alice", "secret"), ("bob", "1234"), ("carol", "correct horse")]
FLAGS = {  # client index: flag texts, a 4-digit PIN among them
    0: ["first flag of alice", "4711"],
    1: ["bob's only flag", ""],
    2: ["é ☃ carol", "x" * 300],
}
BROKEN = ("a stored flag does not open: the ledger was changed, or its keyring lacks a key")


def key_text(user, password):
    return base64.b64encode(hashlib.pbkdf2_hmac(
        "sha256", f"{user}:{password}".encode(), b"flagvault", 4096, 32))


def xor(data, key):
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def keyring_text(index=None, keys=None, active=1):
    index = index or os.urandom(32)
    keys = keys or {1: os.urandom(32)}
    lines = ["flagvault-keyring 1", "index " + index.hex()]
    lines += [f"key {n} {k.hex()}" for n, k in keys.items()]
    lines.append(f"active {active}")
    return "\n".join(lines) + "\n"


def write_keyring(directory, text, mode=0o600, name="keyring"):
    path = os.path.join(directory, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def make_flag(service, client, text):
    return service.request("POST", "/MakeFlag", auth=basic(*CLIENTS[client]),
                           body=json.dumps({"flag": text}).encode())


class SealedLedgerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="flagvault-sealed-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.state = os.path.join(self.dir, "state")
        os.mkdir(self.state)
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys, 0o700)
        self.ring = write_keyring(self.keys, keyring_text())

    def start(self, keyring=None, cwd=None):
        env = {"FLAGVAULT_LEDGER_KEYRING": keyring} if keyring else {}
        service = Service(env=env, cwd=cwd or self.state)
        self.addCleanup(service.cleanup)
        return service

    def fill(self, service):
        """Stores FLAGS; returns {(client, text): MakeFlag answer body}."""
        answers = {}
        for client, texts in FLAGS.items():
            for text in texts:
                r = make_flag(service, client, text)
                self.assertEqual(r.status, 200, r)
                answers[(client, text)] = r.body
        return answers

    def ledger_bytes(self, service):
        service.stop()
        data = b""
        for name in os.listdir(service.dir):
            with open(os.path.join(service.dir, name), "rb") as f:
                data += f.read()
        return data

    def secrets(self, answers):
        """What an attacker with the file would look for, by what it is."""
        found = {}
        for (client, text), body in answers.items():
            key = key_text(*CLIENTS[client])
            flag = text.encode()
            cipher = json.loads(body)["flag"].encode()
            if flag:
                found[f"flag text {text[:10]!r}"] = flag
                found[f"raw cipher text of {text[:10]!r}"] = base64.b64decode(cipher)
                found[f"Base64 cipher text of {text[:10]!r}"] = cipher
            found[f"SHA-1 hex of {text[:10]!r}"] = hashlib.sha1(flag).hexdigest().encode()
            found[f"SHA-1 raw of {text[:10]!r}"] = hashlib.sha1(flag).digest()
            found[f"key text of client {client}"] = key
            found[f"SHA-1 hex of key text {client}"] = hashlib.sha1(key).hexdigest().encode()
            found[f"SHA-1 raw of key text {client}"] = hashlib.sha1(key).digest()
        return found

    def test_a_copy_of_the_sealed_file_gives_nothing_away_and_answers_are_unchanged(self):
        sealed = self.start(self.ring).wait_listening()
        answers = self.fill(sealed)
        plain_dir = os.path.join(self.dir, "plain")
        os.mkdir(plain_dir)
        plain = self.start(cwd=plain_dir).wait_listening()
        plain_answers = self.fill(plain)
        self.assertEqual(answers, plain_answers, "MakeFlag answers the same cipher texts")
        for client in FLAGS:
            auth = basic(*CLIENTS[client])
            a = sealed.request("GET", "/GetFlags", auth=auth)
            b = plain.request("GET", "/GetFlags", auth=auth)
            self.assertEqual((a.status, a.body), (b.status, b.body))
        # A duplicate, from the same client or another, fails as without sealing.
        for client in (0, 1):
            r = make_flag(sealed, client, FLAGS[0][0])
            self.assertEqual((r.status, json.loads(r.body)),
                             (500, {"error": "UNIQUE constraint failed: flags.flag_checksum"}))

        data = self.ledger_bytes(sealed)
        looked_for = self.secrets(answers)
        self.assertEqual([what for what, needle in looked_for.items() if needle in data], [])
        with open(self.ring) as f:
            for word in f.read().split():
                if len(word) == 64:
                    self.assertNotIn(word.encode(), data)
                    self.assertNotIn(bytes.fromhex(word), data)
        # The same search finds the checksums and cipher texts in an unsealed file: the test
        # can fail.
        plain_data = self.ledger_bytes(plain)
        self.assertEqual(sorted(what for what, needle in looked_for.items()
                                if needle in plain_data and what.startswith("SHA-1 hex")),
                         sorted(what for what in looked_for if what.startswith("SHA-1 hex")))

    def test_a_changed_or_moved_row_is_never_served(self):
        service = self.start(self.ring).wait_listening()
        self.fill(service)
        service.stop()
        db = sqlite3.connect(os.path.join(self.state, LEDGER))
        rows = db.execute("SELECT rowid, key_checksum, flag_enc FROM flags "
                          "WHERE flag_checksum <> 'flagvault-seal' ORDER BY rowid").fetchall()
        owners = [r[1] for r in rows]
        first, second = rows[0], rows[2]  # alice's first flag, bob's first
        db.close()
        cases = [
            ("a byte of the value flipped", "UPDATE flags SET flag_enc = ? WHERE rowid = ?",
             (first[2][:-3] + ("A" if first[2][-3] != "A" else "B") + first[2][-2:], first[0]),
             0),
            ("alice's row moved to bob", "UPDATE flags SET key_checksum = ? WHERE rowid = ?",
             (second[1], first[0]), 1),
            ("bob's value copied over alice's row", "UPDATE flags SET flag_enc = ? WHERE rowid = ?",
             (second[2], first[0]), 0),
        ]
        self.assertEqual(len(set(owners)), 3)
        pristine = os.path.join(self.dir, "pristine.db")
        shutil.copy(os.path.join(self.state, LEDGER), pristine)
        for name, sql, args, victim in cases:
            with self.subTest(name):
                shutil.copy(pristine, os.path.join(self.state, LEDGER))
                db = sqlite3.connect(os.path.join(self.state, LEDGER))
                db.execute(sql, args)
                db.commit()
                db.close()
                with open(os.path.join(self.state, LEDGER), "rb") as f:
                    before = f.read()
                service = self.start(self.ring).wait_listening()
                r = service.request("GET", "/GetFlags", auth=basic(*CLIENTS[victim]))
                self.assertEqual((r.status, json.loads(r.body)), (500, {"error": BROKEN}))
                # The other clients are served as before.
                other = 2
                self.assertEqual(service.request("GET", "/GetFlags",
                                                 auth=basic(*CLIENTS[other])).status, 200)
                service.stop()
                lines = [l for l in service.stderr().splitlines() if "sealed row" in l]
                self.assertEqual(len(lines), 1, service.stderr())
                with open(os.path.join(self.state, LEDGER), "rb") as f:
                    self.assertEqual(f.read(), before, "nothing is rewritten or deleted")

    def test_start_refuses_what_it_cannot_read(self):
        service = self.start(self.ring).wait_listening()
        self.fill(service)
        service.stop()
        with open(self.ring) as f:
            ring_text = f.read()
        index = bytes.fromhex(ring_text.split("index ")[1].split()[0])
        unsealed = os.path.join(self.dir, "unsealed")
        os.mkdir(unsealed)
        plain = self.start(cwd=unsealed).wait_listening()
        self.fill(plain)
        plain.stop()
        empty_sealed = os.path.join(self.dir, "empty-sealed")
        os.mkdir(empty_sealed)
        first = self.start(self.ring, cwd=empty_sealed).wait_listening()
        first.stop()
        cases = [  # name, keyring path or None, ledger directory, exit status, line starts with
            ("another keyring", write_keyring(self.keys, keyring_text(), name="other"),
             self.state, 1, "FLAGVAULT_LEDGER_KEYRING: the keyring does not open this ledger"),
            ("another keyring on an empty sealed ledger",
             write_keyring(self.keys, keyring_text(), name="other2"), empty_sealed, 1,
             "FLAGVAULT_LEDGER_KEYRING: the keyring does not open this ledger"),
            ("the index key without the sealing key",
             write_keyring(self.keys, keyring_text(index=index, keys={2: os.urandom(32)},
                                                   active=2), name="nokey"),
             self.state, 1, "FLAGVAULT_LEDGER_KEYRING: the keyring does not open this ledger: "
             "rows are sealed with key 1"),
            ("no keyring on a sealed ledger", None, self.state, 1,
             "the ledger is sealed: set FLAGVAULT_LEDGER_KEYRING"),
            ("a keyring on unsealed rows", self.ring, unsealed, 1,
             "FLAGVAULT_LEDGER_KEYRING: the ledger holds 6 rows that are not sealed"),
            ("group may read it", write_keyring(self.keys, ring_text, 0o640, name="shared"),
             self.state, 1, "FLAGVAULT_LEDGER_KEYRING: "),
            ("no such file", os.path.join(self.keys, "missing"), self.state, 1,
             "FLAGVAULT_LEDGER_KEYRING: "),
            ("not a keyring", write_keyring(self.keys, "index 00\n", name="junk"), self.state, 2,
             "FLAGVAULT_LEDGER_KEYRING: "),
        ]
        secret_words = [w for w in ring_text.split() if len(w) == 64]
        for name, keyring, directory, status, line in cases:
            with self.subTest(name):
                with open(os.path.join(directory, LEDGER), "rb") as f:
                    before = f.read()
                service = self.start(keyring, cwd=directory)
                self.assertEqual(service.wait_exit(), status)
                lines = service.stderr().splitlines()
                self.assertEqual(len(lines), 1, lines)
                text = lines[0] if status == 2 else lines[0][20:]  # after the fatal timestamp
                self.assertTrue(text.startswith(line), lines)
                self.assertEqual(service.stdout(), "")
                for word in secret_words:
                    self.assertNotIn(word, service.stderr())
                with open(os.path.join(directory, LEDGER), "rb") as f:
                    self.assertEqual(f.read(), before)
        # The refusals for a keyring file's mode say which.
        mode_line = [c for c in cases if c[0] == "group may read it"][0]
        self.assertEqual(stat.S_IMODE(os.stat(mode_line[1]).st_mode), 0o640)


class SealedPostgresTest(unittest.TestCase):
    """The same layer over the PostgreSQL ledger, shared by two instances."""
    setUp_file = SealedLedgerTest.setUp
    start = SealedLedgerTest.start
    fill = SealedLedgerTest.fill
    secrets = SealedLedgerTest.secrets

    def setUp(self):
        if not pgserver.available():
            raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")
        self.setUp_file()
        self.pg = pgserver.PgServer(fsync=False)
        self.addCleanup(self.pg.cleanup)

    def start_pg(self, keyring):
        env = {"FLAGVAULT_LEDGER": self.pg.uri()}
        if keyring:
            env["FLAGVAULT_LEDGER_KEYRING"] = keyring
        service = Service(env=env, cwd=self.state)
        self.addCleanup(service.cleanup)
        return service

    def test_two_instances_seal_one_database_and_a_copy_gives_nothing_away(self):
        # Both start at once on an empty database: they agree on one mark.
        services = [None, None]

        def start(i):
            services[i] = self.start_pg(self.ring).wait_listening()
        starters = [threading.Thread(target=start, args=(i,)) for i in range(2)]
        for t in starters:
            t.start()
        for t in starters:
            t.join()
        first, second = services
        answers = self.fill(first)
        plain_dir = os.path.join(self.dir, "plain")
        os.mkdir(plain_dir)
        plain = self.start(cwd=plain_dir).wait_listening()
        self.assertEqual(answers, self.fill(plain))
        for client in FLAGS:
            auth = basic(*CLIENTS[client])
            a = second.request("GET", "/GetFlags", auth=auth)
            b = plain.request("GET", "/GetFlags", auth=auth)
            self.assertEqual((a.status, a.body), (b.status, b.body))
        r = make_flag(second, 1, FLAGS[0][0])
        self.assertEqual((r.status, json.loads(r.body)),
                         (500, {"error": "UNIQUE constraint failed: flags.flag_checksum"}))

        rows = self.pg.psql("SELECT flag_checksum, key_checksum, flag_enc FROM flags ORDER BY seq")
        self.assertEqual(sum(r[0] == "flagvault-seal" for r in rows), 1, rows)
        dump = "\n".join("\x1f".join(r) for r in rows).encode()
        looked_for = self.secrets(answers)
        self.assertEqual([what for what, needle in looked_for.items() if needle in dump], [])

        # Alice's first row moved to bob: bob's answer fails whole; alice's and carol's stand.
        alice, bob = rows[1][1], rows[3][1]
        self.assertNotEqual(alice, bob)
        self.pg.psql(f"UPDATE flags SET key_checksum = '{bob}' WHERE flag_checksum = "
                     f"'{rows[1][0]}'")
        r = second.request("GET", "/GetFlags", auth=basic(*CLIENTS[1]))
        self.assertEqual((r.status, json.loads(r.body)), (500, {"error": BROKEN}))
        self.assertEqual(first.request("GET", "/GetFlags", auth=basic(*CLIENTS[2])).status, 200)

        cases = [  # keyring, the fatal line starts with
            (None, "the ledger is sealed: set FLAGVAULT_LEDGER_KEYRING"),
            (write_keyring(self.keys, keyring_text(), name="other"),
             "FLAGVAULT_LEDGER_KEYRING: the keyring does not open this ledger"),
        ]
        for keyring, line in cases:
            with self.subTest(keyring=keyring):
                refused = self.start_pg(keyring)
                self.assertEqual(refused.wait_exit(), 1)
                self.assertTrue(refused.stderr().splitlines()[0][20:].startswith(line),
                                refused.stderr())


if __name__ == "__main__":
    unittest.main()
