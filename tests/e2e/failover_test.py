"""Two instances behind nginx (the shipped site) on a three-node Patroni cluster, whose primary
is taken away while clients write and read: killed, switched over, frozen. Clients must see
nothing of it but slower answers, and nothing acknowledged may be lost or stored twice. What a
client sees, second by second, is printed for each case."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import http.client
import json
import math
import shutil
import sys
import threading
import time
import unittest
from collections import Counter, defaultdict

import patroni_cluster
from balancer_test import Balanced
from harness import basic

WRITERS = 6
RESENDERS = 3  # the first writers send a flag again when an attempt got no answer
READERS = 2
DUPLICATE = {"error": "UNIQUE constraint failed: flags.flag_checksum"}
# Past nginx's own 60 s wait for an instance: nginx answers first.
CLIENT_TIMEOUT = 120
# Generous for a build under ThreadSanitizer; the cluster's own steps take seconds.
WARM_UP, LEADER, STREAMING, PROGRESS = 120, 90, 180, 120
# The clients send hundreds of requests a second from one address, far past the site's limit
# for one address: nginx runs with this rate instead (requests per second).
NO_LIMIT = 1000000


def request(nginx, method, path, auth, body=None):
    """One request through nginx over HTTPS on a new connection: (status, parsed body or text),
    or (None, reason) when no answer came."""
    conn = http.client.HTTPSConnection("127.0.0.1", nginx.port, timeout=CLIENT_TIMEOUT,
                                       context=nginx.context)
    try:
        conn.request(method, path, body=body, headers={"Authorization": auth})
        answer = conn.getresponse()
        raw = answer.read()
    except (OSError, http.client.HTTPException) as e:
        return None, repr(e)
    finally:
        conn.close()
    try:
        return answer.status, json.loads(raw)
    except ValueError:
        return answer.status, raw.decode("utf-8", "replace")[:120]


class Load:
    """Writers that store distinct flags, each under its own credentials, and readers that
    read the writers' flags back, all through nginx; every answer is kept with its timing."""

    def __init__(self, nginx, tag):
        self.nginx = nginx
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.auths = [basic(f"{tag}-w{i}-{time.time_ns()}", "pw") for i in range(WRITERS)]
        self.sent = defaultdict(list)  # auth -> every text sent, in order, once each
        self.acked = defaultdict(dict)  # auth -> {text: cipher text answered with 200}
        self.unanswered = defaultdict(set)  # auth -> texts an attempt of got no answer
        self.duplicates = defaultdict(set)  # auth -> texts answered as already stored
        self.reads = [0] * READERS
        self.answers = []  # (sent at, answered at, route, "200" or what came instead, ok)
        self.problems = []  # answers that are neither 200 nor an expected duplicate
        self.changed = []  # numbers whose text a reader saw change
        self.threads = [threading.Thread(target=self._write, args=(i,))
                        for i in range(WRITERS)]
        self.threads += [threading.Thread(target=self._read, args=(r,)) for r in range(READERS)]

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(CLIENT_TIMEOUT + 30)

    def _record(self, route, start, status, body, ok=None):
        what = "200" if status == 200 else (
            f"{status} {body if isinstance(body, str) else json.dumps(body)}"[:100]
            if status else f"no answer: {body}"[:100])
        ok = status == 200 if ok is None else ok
        with self.lock:
            self.answers.append((start, time.monotonic(), route, what, ok))
            if not ok:
                self.problems.append(what)

    def _write(self, index):
        auth = self.auths[index]
        n = 0
        while not self.stop.is_set():
            text = f"w{index} #{n} {time.time_ns()}"
            n += 1
            self.sent[auth].append(text)
            while True:
                start = time.monotonic()
                status, body = request(self.nginx, "POST", "/MakeFlag", auth,
                                       json.dumps({"flag": text}).encode())
                # 502 and 504 are nginx's: the instance gave no answer.
                answered = status not in (None, 502, 504)
                if status == 200:
                    self._record("MakeFlag", start, status, body)
                    with self.lock:
                        self.acked[auth][text] = body["flag"]
                elif status == 500 and body == DUPLICATE and text in self.unanswered[auth]:
                    # Stored by an earlier attempt whose answer never came: as it should be.
                    self._record("MakeFlag", start, status, body, ok=True)
                    with self.lock:
                        self.duplicates[auth].add(text)
                else:
                    self._record("MakeFlag", start, status, body)
                    if not answered:
                        with self.lock:
                            self.unanswered[auth].add(text)
                if answered or index >= RESENDERS or self.stop.is_set():
                    break

    def _read(self, reader):
        seen = defaultdict(dict)  # auth -> {name: text} as this reader has seen it
        turn = 0
        while not self.stop.is_set():
            auth = self.auths[turn % WRITERS]
            turn += 1
            start = time.monotonic()
            status, body = request(self.nginx, "GET", "/GetFlags", auth)
            self._record("GetFlags", start, status, body)
            if status != 200:
                continue
            for name, text in body.items():
                before = seen[auth].setdefault(name, text)
                if before != text:
                    with self.lock:
                        self.changed.append((name, before, text))
            with self.lock:
                self.reads[reader] += 1

    def acked_counts(self):
        with self.lock:
            return [len(self.acked[auth]) for auth in self.auths]

    def summary(self, fault, marks):
        """Second by second from 2 s before the fault, by the time of the answer: answers 200,
        others, the longest answer."""
        seconds = defaultdict(lambda: [0, 0, 0.0])
        kinds = defaultdict(Counter)
        with self.lock:
            answers = [a for a in self.answers if a[1] >= fault - 2]
        for start, end, _, what, _ in answers:
            second = math.floor(end - fault)
            row = seconds[second]
            row[0 if what == "200" else 1] += 1
            row[2] = max(row[2], end - start)
            if what != "200":
                kinds[second][what] += 1
        lines = ["  " + ", ".join(f"{name} at +{at - fault:.1f} s" for name, at in marks),
                 "  second  200  non-200  longest (s)"]
        for second in range(min(seconds, default=0), max(seconds, default=0) + 1):
            ok, other, longest = seconds.get(second, (0, 0, 0.0))
            lines.append(f"  {second:+6d} {ok:4d} {other:8d} {longest:12.2f}")
            for what, count in kinds.get(second, {}).items():
                lines.append(f"           {count} x {what}")
        slowest = sorted(answers, key=lambda a: a[0] - a[1])[:3]
        lines.append("  slowest: " + ", ".join(
            f"{route} sent at {start - fault:+.1f} s took {end - start:.2f} s ({what})"
            for start, end, route, what, _ in slowest))
        return "\n".join(lines)

    def longest(self):
        with self.lock:
            return max((end - start for start, end, _, _, _ in self.answers), default=0.0)


class RecipeTest(unittest.TestCase):
    """What deploy/patroni holds beyond what one run of the cluster shows."""

    def test_hosts_differ_only_in_name_and_own_addresses(self):
        def node(host):
            text = patroni_cluster.recipe(f"node{host}.yml")
            for port in (patroni_cluster.REST, patroni_cluster.POSTGRES):
                text = text.replace(f"192.0.2.1{host}:{port}", f"OWN:{port}")
            config = patroni_cluster.load_yaml(text)
            self.assertEqual(config.pop("name"), f"db{host}")
            return config

        def etcd(host):
            env = patroni_cluster.settings(patroni_cluster.recipe(f"etcd-node{host}.conf"))
            self.assertEqual(env.pop("ETCD_NAME"), f"db{host}")
            return {k: v if k == "ETCD_INITIAL_CLUSTER" else v.replace(f"192.0.2.1{host}:", "OWN:")
                    for k, v in env.items()}
        for files in (node, etcd):
            with self.subTest(files=files.__name__):
                self.assertEqual(files(2), files(1))
                self.assertEqual(files(3), files(1))

    def test_failover_wait_outlasts_a_failover(self):
        dcs = patroni_cluster.load_yaml(patroni_cluster.recipe("node1.yml"))["bootstrap"]["dcs"]
        wait = int(patroni_cluster.settings(
            patroni_cluster.recipe("flagvault.default"))["FLAGVAULT_LEDGER_FAILOVER_WAIT"])
        # Patroni's own rule, then about ttl + loop_wait + a promotion of a few seconds (5 here)
        # with a margin of 10 s.
        self.assertLessEqual(dcs["loop_wait"] + 2 * dcs["retry_timeout"], dcs["ttl"])
        self.assertGreaterEqual(wait, dcs["ttl"] + dcs["loop_wait"] + 5 + 10)


MISSING = patroni_cluster.available() or (shutil.which("nginx") is None and "no nginx")


@unittest.skipIf(MISSING, MISSING)
class FailoverTest(unittest.TestCase):
    """One cluster for the three cases; each starts from a leader with both standbys
    streaming and leaves the cluster so."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = patroni_cluster.PatroniCluster()
        try:
            # The recipe's settings: its failover wait must outlast its cluster's failover.
            cls.balanced = Balanced(cls.cluster.uri(), timeout=60, rate=NO_LIMIT,
                                    env=cls.cluster.service_env())
        except BaseException:
            cls.cluster.close()
            raise
        cls.instances, cls.nginx = cls.balanced.instances, cls.balanced.nginx

    @classmethod
    def tearDownClass(cls):
        cls.balanced.cleanup()
        cls.cluster.close()

    def rows(self):
        return int(self.cluster.psql("SELECT count(*) FROM flags")[0][0])

    def run_case(self, title, fault):
        """Runs `fault(mark)` under load. It takes the primary away and returns once both
        standbys stream again; it calls `mark(event)` at the fault, when the new leader is
        seen, when it commits again and at the end."""
        cluster = self.cluster
        cluster.wait_streaming(STREAMING)
        rows_before = self.rows()
        load = Load(self.nginx, title.split()[0])
        marks, progress = [], False
        try:
            with load:
                cluster.wait(lambda: min(load.acked_counts()) >= 5 and min(load.reads) >= 2,
                             WARM_UP, "5 flags stored by each writer and 2 reads by each reader")
                fault(lambda event: marks.append((event, time.monotonic())))
                # The clients go on until each writer has stored flags on the healed cluster.
                healed = load.acked_counts()
                try:
                    cluster.wait(lambda: all(now >= then + 5 for now, then in
                                             zip(load.acked_counts(), healed)),
                                 PROGRESS, "5 more flags stored by each writer once healed")
                    progress = True
                except AssertionError:
                    pass  # reported below, with the rest
        finally:
            if marks:
                marks.append(("load stopped", time.monotonic()))
                sys.stderr.write(f"\n{title}: what the clients saw\n"
                                 + load.summary(marks[0][1], marks) + "\n")
        # In strict synchronous mode a new leader commits nothing until a standby streams from
        # it: the failover ends there, a few seconds after the promotion.
        failover = marks[2][1] - marks[0][1]

        with self.subTest(check="every answer is 200, or the duplicate of a flag sent again"):
            self.assertTrue(progress, "writers stopped storing after the cluster healed")
            self.assertFalse(load.problems, f"other answers: {dict(Counter(load.problems))}")
        with self.subTest(check="the numbers a reader has seen never change"):
            self.assertEqual(load.changed, [])
        with self.subTest(check="every acknowledged flag is stored, once"):
            # GetFlags answers the texts; the cipher texts MakeFlag answered are in the table.
            extra = 0
            for auth in load.auths:
                status, flags = request(self.nginx, "GET", "/GetFlags", auth)
                self.assertEqual(status, 200, flags)
                texts = list(flags.values())
                self.assertEqual(len(texts), len(set(texts)), "a flag stored twice")
                self.assertEqual(set(load.acked[auth]) - set(texts), set(), "flags lost")
                others = set(texts) - set(load.acked[auth])
                # Only flags whose outcome the client never learnt, and each one it was told
                # is already stored.
                self.assertLessEqual(others, set(load.sent[auth]) - set(load.acked[auth]))
                self.assertLessEqual(load.duplicates[auth], others)
                extra += len(others)
            acked = sum(len(load.acked[auth]) for auth in load.auths)
            self.assertEqual(self.rows() - rows_before, acked + extra)
            self.assertEqual(self.cluster.psql(
                "SELECT key_checksum, flag_enc FROM flags GROUP BY 1, 2 HAVING count(*) > 1"),
                [], "a cipher text stored twice for one client")
            stored = {row[0] for row in self.cluster.psql("SELECT flag_enc FROM flags")}
            ciphers = {c for auth in load.auths for c in load.acked[auth].values()}
            self.assertEqual(ciphers - stored, set(), "acknowledged cipher texts missing")
        with self.subTest(check="both instances still run: the processes started first"):
            self.assertEqual([i.proc.poll() for i in self.instances], [None, None])
        with self.subTest(check="no answer took longer than the failover and 5 s"):
            self.assertLessEqual(load.longest(), failover + 5,
                                 f"failover took {failover:.1f} s")

    def test_1_primary_killed(self):
        cluster = self.cluster

        def fault(mark):
            old = cluster.leader()
            mark(f"{old} killed")
            cluster.kill_node(old)  # kill -9 of its Patroni and of all its PostgreSQL
            new = cluster.wait_for_new_leader(old, LEADER)
            mark(f"{new} leads")
            mark(f"{new} commits ({cluster.wait_synchronous(new, LEADER)} synchronous)")
            cluster.start_node(old)
            cluster.wait_streaming(STREAMING)
            mark(f"{old} streams again")
        self.run_case("kill -9 of the primary", fault)

    def test_2_switchover(self):
        cluster = self.cluster

        def fault(mark):
            mark("switchover asked")
            old, new = cluster.switchover()
            cluster.wait_for_new_leader(old, LEADER)
            mark(f"{new} leads")
            mark(f"{new} commits ({cluster.wait_synchronous(new, LEADER)} synchronous)")
            cluster.wait_streaming(STREAMING)
            mark(f"{old} streams again")
        self.run_case("patronictl switchover", fault)

    def test_3_primary_frozen_then_reset(self):
        cluster = self.cluster

        def fault(mark):
            old = cluster.leader()
            mark(f"{old} frozen")
            cluster.freeze_node(old)  # SIGSTOP of the whole machine: no answer, no reset
            new = cluster.wait_for_new_leader(old, LEADER)
            mark(f"{new} leads")
            cluster.reset_node(old)  # as its watchdog would
            mark(f"{new} commits ({cluster.wait_synchronous(new, LEADER)} synchronous)")
            cluster.wait_streaming(STREAMING)
            mark(f"{old} streams again")
        self.run_case("freeze of the primary", fault)


if __name__ == "__main__":
    unittest.main()
