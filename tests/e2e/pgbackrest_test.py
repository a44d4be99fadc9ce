"""deploy/patroni's pgBackRest recipe on a throwaway server: WAL archived into a repository, a
full backup, flags stored after it, then the server lost and restored from the backup and the
archived WAL into a fresh data directory, where a fresh service answers every acknowledged flag
byte for byte."""

import json
import os
import shutil
import unittest

import patroni_cluster  # the recipe's files and how the test renders them
import pgserver
from harness import Service, basic

# Texts whose answers need escapes and several UTF-8 lengths.
ODD = ['quote " and back\\slash', "tab\tnew\nline", "é ☃ \U0001F600", "<tag> & more", "plain"]
CLIENTS = 3


def missing():
    if not pgserver.available():
        return "no PostgreSQL server binaries (pg_config --bindir)"
    if shutil.which("pgbackrest") is None:
        return "pgbackrest is not installed (Debian: pgbackrest)"
    return patroni_cluster.yaml_missing()  # the recipe's YAML


@unittest.skipIf(missing(), missing())
class PgBackRestTest(unittest.TestCase):
    def setUp(self):
        # The repository and the settings go beside the server's folder, created first so
        # that its name is known to the archive command.
        self.pg = None
        node = patroni_cluster.load_yaml(patroni_cluster.recipe("node1.yml"))
        parameters = node["bootstrap"]["dcs"]["postgresql"]["parameters"]
        self.work = pgserver.tempfile.mkdtemp(prefix="flagvault-pgbackrest-")
        os.chmod(self.work, 0o755)
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.config = os.path.join(self.work, "pgbackrest.conf")
        # The recipe's commands, told where this test's /etc/pgbackrest.conf is.
        point = lambda command: command.replace(  # noqa: E731
            "pgbackrest ", f"pgbackrest --config={self.config} ", 1)
        self.pg = pgserver.PgServer(fsync=False, conf={
            "archive_mode": parameters["archive_mode"],
            "archive_command": point(parameters["archive_command"]),
            "archive_timeout": parameters["archive_timeout"]})
        self.addCleanup(self.pg.cleanup)
        repository = os.path.join(self.work, "repository")
        os.mkdir(repository, 0o700)
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(patroni_cluster.render(patroni_cluster.recipe("pgbackrest.conf"), {
                "[global]": f"[global]\nlog-path={self.work}\nlock-path={self.work}/lock",
                "/var/lib/pgbackrest": repository,
                "/var/lib/postgresql/15/flagvault": self.pg.data,
                "/var/run/postgresql": self.pg.root,
                "pg1-port=5432": f"pg1-port={self.pg.port}"}))
        if self.pg.as_root:
            for path in (self.work, repository, self.config):
                shutil.chown(path, "postgres", "postgres")

    def pgbackrest(self, *args):
        out = self.pg.run_as_server(["pgbackrest", f"--config={self.config}",
                                     "--stanza=flagvault", *args], check=False, timeout=300)
        self.assertEqual(out.returncode, 0, f"pgbackrest {' '.join(args)}:\n"
                         + out.stdout + out.stderr + self.pg.log()[-3000:])
        return out.stdout

    def store(self, service, auths, texts):
        # A text is stored once over all clients: each client's get its number in front.
        for i, auth in enumerate(auths):
            for text in (f"{i} {t}" for t in texts):
                r = service.request("POST", "/MakeFlag", auth=auth,
                                    body=json.dumps({"flag": text}).encode())
                self.assertEqual(r.status, 200, r.body)

    def test_backup_and_archived_wal_restore_every_acknowledged_flag(self):
        pg = self.pg
        self.pgbackrest("stanza-create")
        self.pgbackrest("check")  # the archive command works: a segment reaches the repository
        auths = [basic(f"backup-client-{i}", f"pw {i}") for i in range(CLIENTS)]
        service = Service(env={"FLAGVAULT_LEDGER": pg.uri()}).wait_listening()
        try:
            self.store(service, auths, ODD)
            self.pgbackrest("--type=full", "backup")
            # After the backup: only the archived WAL brings these back.
            self.store(service, auths, [f"after the backup #{n} {t}" for n in range(20)
                                        for t in ODD[:2]])
            answers = []
            for auth in auths:
                r = service.request("GET", "/GetFlags", auth=auth)
                self.assertEqual(r.status, 200, r.body)
                self.assertEqual(len(json.loads(r.body)), len(ODD) + 40)
                answers.append(r.body)
        finally:
            service.cleanup()
        # As with the primary there (README.md): close the last segment and see it archived.
        self.pgbackrest("check")
        pg.stop("immediate")  # the server is lost

        fresh = os.path.join(pg.root, "restored")
        os.mkdir(fresh, 0o700)
        if pg.as_root:
            shutil.chown(fresh, "postgres", "postgres")
        self.pgbackrest(f"--pg1-path={fresh}", "restore")
        pg.data = fresh
        pg.start()
        self.assertTrue(pgserver.wait_until(
            lambda: pg.psql("SELECT pg_is_in_recovery()", database="postgres") == [["f"]],
            timeout=120), "still in recovery:\n" + pg.log()[-3000:])

        service = Service(env={"FLAGVAULT_LEDGER": pg.uri()}).wait_listening()
        try:
            for auth, before in zip(auths, answers):
                r = service.request("GET", "/GetFlags", auth=auth)
                self.assertEqual((r.status, r.body), (200, before))
        finally:
            service.cleanup()


if __name__ == "__main__":
    unittest.main()
