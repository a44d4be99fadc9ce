"""The ledger on PostgreSQL: its settings, start-up, several instances on one database, and
what happens when the server or an instance goes away. The flag routes themselves run against
both ledgers in vault_test.py."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import json
import os
import signal
import subprocess
import threading
import time
import unittest

import pgserver
from harness import FATAL_LINE, Service, basic, free_port, wait_until
from metrics_test import metrics_service, parse, scrape, total

SECRET = "hunter2-secret"


def require_postgres():
    if not pgserver.available():
        raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")


def flag_body(text):
    return json.dumps({"flag": text}).encode()


def get_flags(service, auth):
    r = service.request("GET", "/GetFlags", auth=auth)
    return r.status, json.loads(r.body) if r.body else None


def in_number_order(flags):
    """The texts of a GetFlags answer by their number (the answer sorts names as text)."""
    return [flags[f"flag_{i}"] for i in range(len(flags))]


def unread_bytes(pid):
    """Bytes that have reached the TCP sockets of process `pid` and that it has not read."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    total = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[9] in inodes:
                    total += int(fields[4].split(":")[1], 16)
    return total


def assert_no_secret(test, service, *secrets):
    for secret in secrets:
        test.assertNotIn(secret, service.stdout())
        test.assertNotIn(secret, service.stderr())


class Writers:
    """Threads that store distinct flags through the given services, each thread under its
    own credentials (or all under one), and remember what each answer was."""

    def __init__(self, services, count, shared_credentials=None):
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.acked = {}  # auth -> [texts answered 200, in answer order]
        self.refused = {}  # auth -> [(text, status)]
        self.threads = []
        self.auths, self.targets = [], []  # each thread's credentials and service, in order
        for i in range(count):
            auth = shared_credentials or basic(f"writer{i}-{time.time_ns()}", "pw")
            service = services[i % len(services)]
            self.auths.append(auth)
            self.targets.append(service)
            self.acked.setdefault(auth, [])
            self.refused.setdefault(auth, [])
            self.threads.append(threading.Thread(target=self._run, args=(service, auth, i)))

    def _run(self, service, auth, index):
        n = 0
        while not self.stop.is_set():
            text = f"w{index} n{n} {time.time_ns()}"
            n += 1
            try:
                status = service.request("POST", "/MakeFlag", auth=auth,
                                         body=flag_body(text)).status
            except (OSError, EOFError) as e:
                status = repr(e)  # no answer: outcome unknown
            with self.lock:
                (self.acked[auth].append(text) if status == 200
                 else self.refused[auth].append((text, status)))

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(60)

    def total_acked(self):
        with self.lock:
            return sum(len(v) for v in self.acked.values())

    def acked_counts(self):
        """Flags answered 200 to each thread's credentials, in thread order."""
        with self.lock:
            return [len(self.acked[auth]) for auth in self.auths]

    def refused_counts(self):
        with self.lock:
            return [len(self.refused[auth]) for auth in self.auths]


class SettingsTest(unittest.TestCase):
    """A wrong setting stops the service before anything else, and never echoes the URI."""

    def run_with(self, env):
        service = Service(mode="debug", env=env)
        self.addCleanup(service.cleanup)
        status = service.wait_exit()
        return status, service

    def test_settings_that_stop_the_service(self):
        cases = [
            ({"FLAGVAULT_LEDGER": f"mysql://flagvault:{SECRET}@localhost/db"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": "specimen_ledger.db"}, "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://flagvault:{SECRET}%zz@localhost/db"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@localhost/db?no_such_option=1"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@[localhost/db"}, "FLAGVAULT_LEDGER"),
            # Values libpq checks only as it connects; a mistyped separator puts the password
            # into one.
            ({"FLAGVAULT_LEDGER": f"postgresql://u@localhost/db?sslmode=require?password={SECRET}"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@localhost/db?sslmode=verify_full"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@a,b/db?target_session_attrs={SECRET}"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@localhost:{SECRET}/db"},
             "FLAGVAULT_LEDGER"),
            ({"FLAGVAULT_LEDGER": f"postgresql://u:{SECRET}@a,b,c/db?port=5432,5433"},
             "FLAGVAULT_LEDGER"),
        ] + [({"FLAGVAULT_LEDGER_CONNECTIONS": value}, "FLAGVAULT_LEDGER_CONNECTIONS")
             for value in ("0", "-1", "many", "1001", " 4", "4 ")
        ] + [({"FLAGVAULT_LEDGER_FAILOVER_WAIT": value}, "FLAGVAULT_LEDGER_FAILOVER_WAIT")
             for value in ("-1", "601", "30s", "2.5", " 30")]
        for env, variable in cases:
            with self.subTest(env=env):
                status, service = self.run_with(env)
                self.assertEqual(status, 2)
                lines = service.stderr().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(variable + ":"), lines)
                assert_no_secret(self, service, SECRET)
                self.assertEqual(service.stdout(), "")  # not even the debug notices
                self.assertFalse(os.path.exists(service.ledger))

    def test_empty_setting_is_the_ledger_file(self):
        service = Service(env={"FLAGVAULT_LEDGER": "", "FLAGVAULT_LEDGER_CONNECTIONS": ""})
        self.addCleanup(service.cleanup)
        service.wait_listening()
        self.assertEqual(service.request("POST", "/MakeFlag", auth=basic("a", "b"),
                                         body=flag_body("on file")).status, 200)
        self.assertTrue(os.path.exists(service.ledger))


class StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_postgres()
        cls.pg = pgserver.PgServer(fsync=False)

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def start(self, env, mode="debug"):
        service = Service(mode=mode, env=env)
        self.addCleanup(service.cleanup)
        return service

    def test_servers_that_refuse_end_the_start_with_a_fatal_line(self):
        cases = [
            (self.pg.uri(password=SECRET), "password authentication failed"),
            (f"postgresql://flagvault:{SECRET}@127.0.0.1:{free_port()}/flagvault"
             "?connect_timeout=2", "Connection refused"),
            (self.pg.uri().rsplit("/", 1)[0] + "/no_such_database",
             'database "no_such_database" does not exist'),
        ]
        for uri, cause in cases:
            with self.subTest(cause=cause):
                service = self.start({"FLAGVAULT_LEDGER": uri})
                self.assertEqual(service.wait_exit(), 1)
                lines = service.stderr().splitlines(keepends=True)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], FATAL_LINE)
                self.assertIn(cause, lines[0])
                assert_no_secret(self, service, SECRET, pgserver.PASSWORD)
                self.assertFalse(os.path.exists(service.ledger))

    def test_libpq_parameters_and_variables_reach_the_server(self):
        # No password in the URI: it comes from PGPASSWORD; the application name from the URI.
        uri = f"postgresql://{pgserver.USER}@127.0.0.1:{self.pg.port}/{pgserver.DATABASE}" \
              "?application_name=fv_params"
        service = self.start({"FLAGVAULT_LEDGER": uri, "PGPASSWORD": pgserver.PASSWORD})
        service.wait_listening()
        auth = basic("params", "pw")
        self.assertEqual(service.request("POST", "/MakeFlag", auth=auth,
                                         body=flag_body("via PGPASSWORD")).status, 200)
        self.assertIn(["fv_params"], self.pg.psql(
            "SELECT DISTINCT application_name FROM pg_stat_activity"))
        self.assertIn(f'[DEBUG] Ledger: PostgreSQL database "flagvault" on 127.0.0.1:'
                      f'{self.pg.port}\n', service.stdout())
        assert_no_secret(self, service, pgserver.PASSWORD)
        # The Unix socket in the server's folder, named by PGHOST (trusted there).
        socket_service = self.start({"FLAGVAULT_LEDGER": "postgresql:///flagvault?user=postgres",
                                     "PGHOST": self.pg.root, "PGPORT": str(self.pg.port)})
        socket_service.wait_listening()
        self.assertEqual(get_flags(socket_service, auth), (200, {"flag_0": "via PGPASSWORD"}))

    def test_instances_starting_together_on_an_empty_database(self):
        self.pg.reset()
        services = [self.start({"FLAGVAULT_LEDGER": self.pg.uri()}, mode="release")
                    for _ in range(6)]
        for service in services:
            service.wait_listening()
        for i, service in enumerate(services):
            self.assertEqual(service.request("POST", "/MakeFlag", auth=basic("together", "pw"),
                                             body=flag_body(f"from {i}")).status, 200)
        self.assertEqual(get_flags(services[0], basic("together", "pw")),
                         (200, {f"flag_{i}": f"from {i}" for i in range(6)}))
        self.assertEqual(self.pg.psql(
            "SELECT count(*) FROM pg_indexes WHERE tablename = 'flags'"), [["2"]])


class SharedLedgerTest(unittest.TestCase):
    """Two instances on one database."""

    @classmethod
    def setUpClass(cls):
        require_postgres()
        cls.pg = pgserver.PgServer(fsync=False)
        cls.services = []
        try:
            for name in ("one", "two"):
                cls.services.append(Service(env={
                    "FLAGVAULT_LEDGER": cls.pg.uri(application_name=f"fv_{name}"),
                    "FLAGVAULT_LEDGER_CONNECTIONS": "3"}).wait_listening())
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        for service in cls.services:
            service.cleanup()
        cls.pg.cleanup()

    def test_numbers_never_change_with_one_client_writing_through_both(self):
        auth = basic(f"same-{time.time_ns()}", "pw")
        seen = []
        done = threading.Event()

        def read(service):
            while not done.is_set():
                status, flags = get_flags(service, auth)
                self.assertEqual(status, 200)
                seen.append(flags)

        readers = [threading.Thread(target=read, args=(s,)) for s in self.services]
        for r in readers:
            r.start()
        try:
            with Writers(self.services, 8, shared_credentials=auth) as writers:
                wait_until(lambda: writers.total_acked() >= 2000 and len(seen) >= 200, 300,
                           "2000 flags stored and 200 answers read while writing")
        finally:
            done.set()
            for r in readers:
                r.join(60)
        final = get_flags(self.services[1], auth)[1]
        self.assertEqual(sorted(final.values()), sorted(writers.acked[auth]))
        self.assertEqual(writers.refused[auth], [])
        self.assertGreater(len(final), 50)
        order = in_number_order(final)
        # Each writer's own flags in the order it stored them.
        for w in range(8):
            mine = [t for t in order if t.startswith(f"w{w} ")]
            self.assertEqual(mine, sorted(mine, key=lambda t: int(t.split()[1][1:])))
        # Every answer shown while writing is a beginning of the final one.
        self.assertGreater(len(seen), 10)
        for flags in seen:
            self.assertEqual(flags, {f"flag_{i}": order[i] for i in range(len(flags))})

    def test_pool_bounds_connections_and_requests_wait_for_one(self):
        peak = samples = 0
        done = threading.Event()

        def sample():
            nonlocal peak, samples
            while not done.is_set():
                rows = self.pg.psql("SELECT count(*) FROM pg_stat_activity "
                                    "WHERE application_name = 'fv_one'")
                peak = max(peak, int(rows[0][0]))
                samples += 1
                time.sleep(0.05)  # the sampling interval

        sampler = threading.Thread(target=sample)
        sampler.start()
        try:
            with Writers(self.services[:1], 24) as writers:
                first = samples
                wait_until(lambda: writers.total_acked() >= 1000 and samples - first >= 30, 300,
                           "1000 flags stored and 30 samples taken under load")
        finally:
            done.set()
            sampler.join()
        self.assertGreater(writers.total_acked(), 24)
        self.assertTrue(all(not v for v in writers.refused.values()), writers.refused)
        self.assertLessEqual(peak, 3)
        self.assertGreaterEqual(peak, 1)

    def test_a_request_waits_five_seconds_at_most_for_a_connection(self):
        service = Service(env={"FLAGVAULT_LEDGER": self.pg.uri(application_name="fv_single"),
                               "FLAGVAULT_LEDGER_CONNECTIONS": "1"})
        self.addCleanup(service.cleanup)
        service.wait_listening()
        auth = basic(f"single-{time.time_ns()}", "pw")
        self.assertEqual(get_flags(service, auth), (200, {}))
        (backend,), = self.pg.psql("SELECT pid FROM pg_stat_activity "
                                   "WHERE application_name = 'fv_single'")
        # The one connection's server process stops answering: its statement hangs.
        os.kill(int(backend), signal.SIGSTOP)
        self.addCleanup(os.kill, int(backend), signal.SIGCONT)
        result = {}
        stuck = threading.Thread(target=lambda: result.update(r=service.request(
            "POST", "/MakeFlag", auth=auth, body=flag_body(f"stuck {time.time_ns()}"))))
        stuck.start()
        # The statement has reached the stopped backend: the connection is taken.
        wait_until(lambda: unread_bytes(backend) > 0, 30, "the statement to reach the backend")
        waited = service.request("GET", "/GetFlags", auth=auth)
        self.assertEqual((waited.status, json.loads(waited.body)),
                         (500, {"error": "no ledger connection came free within 5 s"}))
        self.assertTrue(stuck.is_alive())
        os.kill(int(backend), signal.SIGCONT)
        stuck.join(30)
        self.assertEqual(result["r"].status, 200)
        self.assertEqual(len(get_flags(service, auth)[1]), 1)

    def test_a_held_lock_fails_the_insert_after_five_seconds_and_holds_no_one_else(self):
        auth = basic(f"locked-{time.time_ns()}", "pw")
        self.assertEqual(self.services[0].request("POST", "/MakeFlag", auth=auth,
                                                  body=flag_body(f"before {time.time_ns()}"))
                         .status, 200)
        key = self.pg.psql("SELECT key_checksum FROM flags ORDER BY seq DESC LIMIT 1")[0][0]
        # A session that takes the client's lock and holds it until told to commit.
        holder = subprocess.Popen(
            [os.path.join(self.pg.bin, "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h",
             self.pg.root, "-p", str(self.pg.port), "-U", "postgres", "-d", "flagvault"],
            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            text=True)
        self.addCleanup(holder.kill)
        holder.stdin.write(f"BEGIN; SELECT pg_advisory_xact_lock(hashtextextended('{key}', 0));\n")
        holder.stdin.flush()
        wait_until(lambda: self.pg.psql(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND granted") != [["0"]],
            30, "the holder to take the lock")
        result = {}
        blocked = threading.Thread(target=lambda: result.update(r=self.services[1].request(
            "POST", "/MakeFlag", auth=auth, body=flag_body(f"blocked {time.time_ns()}"))))
        blocked.start()
        other = basic(f"free-{time.time_ns()}", "pw")
        self.assertEqual(self.services[1].request("POST", "/MakeFlag", auth=other,
                                                  body=flag_body(f"free {time.time_ns()}"))
                         .status, 200)
        blocked.join(30)
        self.assertEqual(result["r"].status, 500)
        self.assertEqual(json.loads(result["r"].body),
                         {"error": "canceling statement due to lock timeout"})
        holder.communicate("COMMIT;\n", timeout=30)
        self.assertEqual(holder.returncode, 0)
        self.assertEqual(self.services[1].request("POST", "/MakeFlag", auth=auth,
                                                  body=flag_body(f"after {time.time_ns()}"))
                         .status, 200)
        self.assertEqual(len(get_flags(self.services[0], auth)[1]), 2)


class FaultsTest(unittest.TestCase):
    """A durable server that crashes, and instances that are killed, mid-load."""

    @classmethod
    def setUpClass(cls):
        require_postgres()
        cls.pg = pgserver.PgServer(fsync=True)

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()

    def start(self, **env):
        service = Service(env={"FLAGVAULT_LEDGER": self.pg.uri(), **env})
        self.addCleanup(service.cleanup)
        return service.wait_listening()

    def start_measured(self):
        service = metrics_service({"FLAGVAULT_LEDGER": self.pg.uri()})
        self.addCleanup(service.cleanup)
        return service

    def assert_every_acked_flag_stored(self, service, writers):
        for auth, acked in writers.acked.items():
            status, flags = get_flags(service, auth)
            self.assertEqual(status, 200)
            stored = in_number_order(flags)
            self.assertTrue(set(acked) <= set(stored), (auth, set(acked) - set(stored)))
            attempted = set(acked) | {text for text, _ in writers.refused[auth]}
            self.assertTrue(set(stored) <= attempted)
            self.assertEqual([t for t in stored if t in acked], acked)  # in answer order

    def test_server_crash_mid_load_heals_without_a_restart(self):
        # Without a failover wait a client is refused at once while the server is down.
        service = self.start(FLAGVAULT_LEDGER_FAILOVER_WAIT="0")
        with Writers([service], 6) as writers:
            wait_until(lambda: min(writers.acked_counts()) >= 50, 120,
                       "50 flags stored by each writer")
            self.pg.stop("immediate")
            down = writers.total_acked()
            # The server stays down until every writer has been refused.
            before = writers.refused_counts()
            wait_until(lambda: all(now > then for now, then in
                                   zip(writers.refused_counts(), before)), 60,
                       "a refusal for every writer while the server is down")
            during = writers.total_acked()
            self.pg.start()
            wait_until(lambda: writers.total_acked() > during + 30, 30,
                       "30 flags stored after the server came back")
        self.assertGreater(down, 0)
        self.assertLessEqual(during - down, 6)  # at most answers already on their way
        self.assertEqual(service.proc.poll(), None)
        refusals = [status for v in writers.refused.values() for _, status in v]
        self.assertTrue(refusals and set(refusals) == {500}, refusals)
        self.assert_every_acked_flag_stored(service, writers)

    def test_requests_wait_through_a_server_restart(self):
        # With the failover wait (the default), the requests that meet the server down wait
        # for it on fresh connections instead of failing, and are stored once.
        service = self.start_measured()
        with Writers([service], 6) as writers:
            wait_until(lambda: min(writers.acked_counts()) >= 20, 120,
                       "20 flags stored by each writer")
            self.pg.stop("immediate")
            time.sleep(2)  # how long the server stays down is the fault itself
            self.pg.start()
            during = writers.total_acked()
            wait_until(lambda: writers.total_acked() > during + 30, 60,
                       "30 flags stored after the server came back")
        self.assertEqual(service.proc.poll(), None)
        self.assertEqual(writers.refused, {auth: [] for auth in writers.refused})
        self.assert_every_acked_flag_stored(service, writers)
        # The metrics show the retries, and no insert that failed for the lost server.
        m = parse(scrape(service.metrics_port))
        self.assertGreater(total(m, "flagvault_ledger_retries_total", ledger="postgresql"), 0)
        self.assertEqual(total(m, "flagvault_ledger_statements_total", kind="insert",
                               outcome="connection_lost"), 0)
        self.assertGreaterEqual(total(m, "flagvault_ledger_statements_total", ledger="postgresql",
                                      kind="insert", outcome="ok"), writers.total_acked())

    def test_an_instance_killed_mid_load_loses_no_acknowledged_flag(self):
        victim, survivor = self.start(), self.start()
        with Writers([victim, survivor], 8) as writers:
            wait_until(lambda: min(writers.acked_counts()) >= 50, 120,
                       "50 flags stored by each writer, through both instances")
            victim.proc.kill()
            victim.proc.wait()
            acked, refused = writers.acked_counts(), writers.refused_counts()

            def moved_on():
                acked_now, refused_now = writers.acked_counts(), writers.refused_counts()
                return all(refused_now[i] > refused[i] if target is victim
                           else acked_now[i] > acked[i]
                           for i, target in enumerate(writers.targets))
            wait_until(moved_on, 60, "a refusal for each of the victim's writers and a flag "
                       "stored by each of the survivor's")
        self.assertGreater(writers.total_acked(), 8)
        self.assert_every_acked_flag_stored(survivor, writers)
        # The killed instance's sessions are gone from the server; the survivor still serves.
        self.assertEqual(survivor.request("POST", "/MakeFlag", auth=basic("after", "kill"),
                                          body=flag_body(f"after {time.time_ns()}")).status,
                         200)


if __name__ == "__main__":
    unittest.main()
