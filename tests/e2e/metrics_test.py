"""The metrics listener (FLAGVAULT_METRICS): what it counts, what it answers, its settings, and a
scrape by a real Prometheus server whose query API must agree with the traffic sent."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.parse

import pgserver
from harness import Service, basic, free_port, wait_listening, wait_until

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


def get(port, path, method="GET", timeout=10):
    """(status, content type, body text) of one request on a new connection."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path)
        answer = conn.getresponse()
        return answer.status, answer.getheader("Content-Type"), answer.read().decode()
    finally:
        conn.close()


def parse(text):
    """{(name, ((label, value), ...)): value} of every sample line."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        m = SAMPLE.match(line)
        assert m, f"not a sample line: {line!r}"
        labels = tuple(sorted(LABEL.findall(m.group(2) or "")))
        samples[(m.group(1), labels)] = float(m.group(3))
    return samples


def total(samples, name, **labels):
    """The sum of the samples of `name` whose labels include `labels`."""
    want = set(labels.items())
    return sum(v for (n, ls), v in samples.items() if n == name and want <= set(ls))


def scrape(port):
    status, kind, text = get(port, "/metrics")
    assert status == 200, status
    assert kind == "text/plain; version=0.0.4; charset=utf-8", kind
    return text


def metrics_service(ledger_env=None, **kwargs):
    port = free_port()
    service = Service(env={"FLAGVAULT_METRICS": f"127.0.0.1:{port}", **(ledger_env or {})},
                      **kwargs).wait_listening()
    service.metrics_port = port
    wait_listening(service.proc, port, service.stderr)
    return service


def make_flag(service, auth, flag):
    return service.request("POST", "/MakeFlag", auth=auth,
                           body=json.dumps({"flag": flag}).encode()).status


class MetricsTest(unittest.TestCase):
    """One service on the ledger file with its metrics listener."""

    USER, PASSWORD = "metrics-user", "pw-that-must-not-show"

    @classmethod
    def setUpClass(cls):
        cls.service = metrics_service()
        cls.auth = basic(cls.USER, cls.PASSWORD)

    @classmethod
    def tearDownClass(cls):
        cls.service.cleanup()

    def test_counts_match_the_traffic_sent(self):
        s, auth = self.service, self.auth
        before = parse(scrape(s.metrics_port))
        flags = [f"counted-flag-{time.time_ns()}-{i}" for i in range(5)]
        for flag in flags:
            self.assertEqual(make_flag(s, auth, flag), 200)
        self.assertEqual(make_flag(s, auth, flags[0]), 500)  # a duplicate
        for _ in range(3):
            self.assertEqual(s.request("GET", "/GetFlags", auth=auth).status, 200)
        for _ in range(2):
            self.assertEqual(s.request("GET", "/").status, 401)
        unknown = "/private-path-" + str(time.time_ns())
        s.request("GET", unknown, auth=auth)
        s.request("BREW", unknown, auth=auth)
        text = scrape(s.metrics_port)
        after = parse(text)

        def delta(name, **labels):
            return total(after, name, **labels) - total(before, name, **labels)

        requests = "flagvault_http_requests_total"
        cases = [
            (delta(requests, route="/MakeFlag", method="POST", status="200"), 5),
            (delta(requests, route="/MakeFlag", method="POST", status="500"), 1),
            (delta(requests, route="/GetFlags", method="GET", status="200"), 3),
            (delta(requests, route="/", method="GET", status="401"), 2),
            (delta(requests, route="other", method="GET", status="404"), 1),
            (delta(requests, route="other", method="other"), 1),
            (delta("flagvault_http_request_duration_seconds_count", route="/MakeFlag"), 6),
            (delta("flagvault_ledger_statements_total", ledger="file", kind="insert",
                   outcome="ok"), 5),
            (delta("flagvault_ledger_statements_total", ledger="file", kind="insert",
                   outcome="duplicate_flag"), 1),
            (delta("flagvault_ledger_statements_total", ledger="file", kind="select",
                   outcome="ok"), 3),
            (delta("flagvault_ledger_statement_duration_seconds_count", kind="insert"), 6),
            # Nine statements, and the readiness probe of the scrape that reads them.
            (delta("flagvault_ledger_pool_wait_seconds_count", ledger="file"), 10),
            # One derivation per request with credentials, whatever the kernels.
            (round(delta("flagvault_kdf_derivations_total"), 6), 11),
            (delta("flagvault_kdf_queue_wait_seconds_count"), 11),
        ]
        for got, want in cases:
            self.assertEqual(got, want, cases.index((got, want)))
        # The histogram is whole: cumulative buckets, +Inf equal to the count.
        buckets = sorted(((float("inf") if dict(ls)["le"] == "+Inf" else float(dict(ls)["le"])), v)
                         for (n, ls), v in after.items()
                         if n == "flagvault_http_request_duration_seconds_bucket"
                         and dict(ls)["route"] == "/MakeFlag")
        self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
        self.assertEqual(buckets[-1][1], total(after, "flagvault_http_request_duration_seconds_count",
                                               route="/MakeFlag"))
        # No secret, flag or made-up path becomes a label or a value.
        for secret in (self.USER, self.PASSWORD, flags[1], unknown, "BREW", s.dir):
            self.assertNotIn(secret, text)
        if shutil.which("promtool"):
            check = subprocess.run(["promtool", "check", "metrics"], input=text, text=True,
                                   capture_output=True, timeout=30)
            self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_the_listener_answers_only_get_metrics(self):
        cases = [("GET", "/metrics", 200), ("GET", "/", 404), ("GET", "/metrics/", 404),
                 ("GET", "/metrics?x=1", 200), ("POST", "/metrics", 404),
                 ("HEAD", "/metrics", 404), ("GET", "/GetFlags", 404)]
        for method, path, status in cases:
            with self.subTest(method=method, path=path):
                self.assertEqual(get(self.service.metrics_port, path, method)[0], status)
        # Scrapes leave no access line, and the service's own port has no /metrics.
        self.assertNotIn("/metrics", self.service.stdout())
        self.assertEqual(self.service.request("GET", "/metrics", auth=self.auth).status, 404)
        wait_until(lambda: "/metrics" in self.service.stdout(), 5, "the main port's access line")
        self.assertEqual(self.service.stdout().count("/metrics"), 1)

    def test_gauges_follow_connections_and_requests_waiting_for_their_client(self):
        port = self.service.metrics_port

        def gauges():
            m = parse(scrape(port))
            return (total(m, "flagvault_http_connections_open"),
                    total(m, "flagvault_http_requests_waiting_for_client"))

        idle = self.service.conn()
        stalled = self.service.conn()
        try:
            head = (f"POST /MakeFlag HTTP/1.1\r\nHost: x\r\nAuthorization: {self.auth}\r\n"
                    "Content-Length: 100\r\n\r\n{\"flag\":")
            stalled.send(head.encode())
            wait_until(lambda: gauges() == (2, 1), 10, "two connections, one request waiting")
        finally:
            stalled.close()
            idle.close()
        wait_until(lambda: gauges() == (0, 0), 10, "no connection, nothing waiting")

    def test_process_families(self):
        m = parse(scrape(self.service.metrics_port))
        start = total(m, "process_start_time_seconds")
        self.assertLess(abs(start - time.time()), 600)
        self.assertGreater(total(m, "process_resident_memory_bytes"), 1 << 20)
        self.assertGreaterEqual(total(m, "process_virtual_memory_bytes"),
                                total(m, "process_resident_memory_bytes"))
        self.assertGreaterEqual(total(m, "process_threads"), 3)  # loops, accept threads
        self.assertGreater(total(m, "process_open_fds"), 2)
        self.assertGreater(total(m, "process_max_fds"), total(m, "process_open_fds"))
        self.assertGreaterEqual(total(m, "process_cpu_seconds_total"), 0)


@unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries (pg_config --bindir)")
class PostgresMetricsTest(unittest.TestCase):
    def test_statements_and_the_pool_of_a_postgresql_ledger(self):
        pg = pgserver.PgServer(fsync=False)
        try:
            service = metrics_service({"FLAGVAULT_LEDGER": pg.uri(),
                                       "FLAGVAULT_LEDGER_CONNECTIONS": "3"})
            try:
                auth = basic("pg-metrics", "pw")
                for i in range(3):
                    self.assertEqual(make_flag(service, auth, f"pg-{i}"), 200)
                self.assertEqual(service.request("GET", "/GetFlags", auth=auth).status, 200)
                m = parse(scrape(service.metrics_port))
                cases = [
                    (("flagvault_ledger_statements_total",
                      dict(ledger="postgresql", kind="insert", outcome="ok")), 3),
                    (("flagvault_ledger_statements_total",
                      dict(ledger="postgresql", kind="select", outcome="ok")), 1),
                    (("flagvault_ledger_pool_limit", dict(ledger="postgresql")), 3),
                    (("flagvault_ledger_pool_in_use", dict(ledger="postgresql")), 0),
                    (("flagvault_ledger_pool_waiting", dict(ledger="postgresql")), 0),
                    (("flagvault_ledger_statements_total", dict(ledger="file")), 0),
                ]
                for (name, labels), want in cases:
                    self.assertEqual(total(m, name, **labels), want, (name, labels))
                # One wait for a connection per statement, one for making the table, one for
                # the start's look for a seal mark, and one for the readiness probe of the
                # scrape (flagvault_ready).
                self.assertEqual(total(m, "flagvault_ledger_pool_wait_seconds_count",
                                       ledger="postgresql"), 7)
                self.assertNotIn(pg.uri(), scrape(service.metrics_port))
            finally:
                service.cleanup()
        finally:
            pg.cleanup()


RULES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy",
                     "prometheus", "flagvault-rules.yml")


class FreshProcessTest(unittest.TestCase):
    """A process that has served nothing yet shows, at 0, every series the alerts read
    (deploy/prometheus/flagvault-rules.yml): a counter that appears only with its first event
    hides that event from increase() and rate()."""

    def fresh(self, ledger_env=None):
        service = metrics_service(ledger_env)
        self.addCleanup(service.cleanup)
        return service, parse(scrape(service.metrics_port))

    def check(self, samples, ledger, extra=()):
        cases = [
            ("flagvault_http_requests_total", dict(route="/", method="GET", status="500"), 0),
            ("flagvault_http_requests_total", dict(route="/MakeFlag", method="POST",
                                                   status="500"), 0),
            ("flagvault_http_requests_total", dict(route="/GetFlags", method="GET",
                                                   status="500"), 0),
            ("flagvault_ledger_statements_total", dict(ledger=ledger, kind="insert",
                                                       outcome="duplicate_flag"), 0),
            ("flagvault_kdf_queue_wait_seconds_bucket", dict(le="+Inf"), 0),
            ("flagvault_http_requests_waiting_for_client", {}, 0),
            ("flagvault_ledger_pool_in_use", dict(ledger=ledger), 0),
            ("flagvault_ledger_pool_waiting", dict(ledger=ledger), 0),
            ("flagvault_ready", {}, 1),
            *extra,
        ]
        for name, labels, want in cases:
            with self.subTest(ledger=ledger, name=name, labels=labels):
                self.assertEqual(samples.get((name, tuple(sorted(labels.items())))), want)

    def test_the_ledger_file(self):
        _, samples = self.fresh()
        self.check(samples, "file")

    @unittest.skipUnless(pgserver.available(), "no PostgreSQL server binaries (pg_config --bindir)")
    def test_a_postgresql_ledger_and_every_family_of_the_rules(self):
        pg = pgserver.PgServer(fsync=False)
        self.addCleanup(pg.cleanup)
        service, samples = self.fresh({"FLAGVAULT_LEDGER": pg.uri(),
                                       "FLAGVAULT_LEDGER_CONNECTIONS": "4"})
        self.check(samples, "postgresql", extra=[
            ("flagvault_ledger_retries_total", dict(ledger="postgresql"), 0),
            ("flagvault_ledger_pool_limit", dict(ledger="postgresql"), 4),
        ])
        with open(RULES) as f:
            read = set(re.findall(r"\bflagvault_[a-z_]+", f.read()))
        self.assertIn("flagvault_ledger_retries_total", read)
        self.assertEqual(read - {name for name, _ in samples}, set())
        # flagvault_ready follows /readyz at each scrape.
        pg.stop()
        self.assertEqual(parse(scrape(service.metrics_port))[("flagvault_ready", ())], 0)
        self.assertEqual(get(service.metrics_port, "/readyz")[0], 503)
        pg.start()
        self.assertEqual(parse(scrape(service.metrics_port))[("flagvault_ready", ())], 1)


class MetricsSettingTest(unittest.TestCase):
    def test_values_that_are_no_address_stop_the_start_with_status_2(self):
        for value in ["9464", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:70000", "::1:9464",
                      "127.0.0.1:metrics"]:
            with self.subTest(value=value):
                service = Service(env={"FLAGVAULT_METRICS": value})
                try:
                    self.assertEqual(service.wait_exit(), 2)
                    self.assertIn("FLAGVAULT_METRICS", service.stderr())
                finally:
                    service.cleanup()

    def test_an_address_that_cannot_be_bound_is_fatal(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        try:
            service = Service(env={"FLAGVAULT_METRICS": f"127.0.0.1:{taken.getsockname()[1]}"})
            try:
                self.assertEqual(service.wait_exit(), 1)
                self.assertRegex(service.stderr(),
                                 r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d metrics: listen tcp .*: bind: "
                                 r"address already in use\n$")
            finally:
                service.cleanup()
        finally:
            taken.close()

    def test_empty_means_no_listener_and_the_same_start(self):
        plain = Service(mode="debug").wait_listening()
        empty = Service(mode="debug", env={"FLAGVAULT_METRICS": ""}).wait_listening()
        try:
            for s in (plain, empty):
                self.assertEqual(s.request("GET", "/").status, 401)
            strip = lambda t: re.sub(r":\d+", "", t)  # noqa: E731  (the ports differ)
            wait_until(lambda: plain.stdout().count("[ACCESS]") == 1 and
                       empty.stdout().count("[ACCESS]") == 1, 5, "both access lines")
            self.assertEqual(strip(re.sub(r"\[ACCESS\].*", "", plain.stdout())),
                             strip(re.sub(r"\[ACCESS\].*", "", empty.stdout())))
            self.assertEqual(len(os.listdir(f"/proc/{empty.proc.pid}/task")),
                             len(os.listdir(f"/proc/{plain.proc.pid}/task")))
        finally:
            plain.cleanup()
            empty.cleanup()


class Prometheus:
    """Debian's Prometheus server on a loopback port, scraping `target` every second."""

    def __init__(self, target):
        self.dir = tempfile.mkdtemp(prefix="flagvault-prometheus-")
        self.port = free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: flagvault\n    static_configs:\n"
                    f"      - targets: ['{target}']\n")
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_until(self._ready, 30, "Prometheus to be ready")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"prometheus exited {self.proc.returncode}: {self.errors()}")
        try:
            return get(self.port, "/-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def errors(self):
        with open(os.path.join(self.dir, "prometheus.log"), encoding="utf-8",
                  errors="replace") as f:
            return f.read()[-3000:]

    def query(self, expression):
        """The value of an instant query that yields one sample, or None when it yields none."""
        status, _, body = get(self.port, "/api/v1/query?query=" + urllib.parse.quote(expression))
        answer = json.loads(body)
        assert status == 200 and answer["status"] == "success", body
        result = answer["data"]["result"]
        assert len(result) <= 1, result
        return float(result[0]["value"][1]) if result else None

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def quantile_of(buckets, q):
    """histogram_quantile's estimate from cumulative (upper bound, count) pairs: linear within
    the bucket that holds the rank."""
    buckets = sorted(buckets)
    rank = q * buckets[-1][1]
    lower, below = 0.0, 0.0
    for bound, count in buckets:
        if count >= rank:
            if bound == float("inf"):
                return lower
            return lower + (bound - lower) * (rank - below) / (count - below)
        lower, below = bound, count
    raise AssertionError("empty histogram")


@unittest.skipIf(shutil.which("prometheus") is None, "no prometheus (scripts/install-deps)")
class PrometheusScrapeTest(unittest.TestCase):
    def test_prometheus_sees_what_was_sent(self):
        service = metrics_service()
        prometheus = None
        try:
            prometheus = Prometheus(f"127.0.0.1:{service.metrics_port}")
            wait_until(lambda: prometheus.query('up{job="flagvault"}') == 1, 30,
                       f"a first scrape: {prometheus.errors()}")
            auth = basic("scraped", "pw")
            latencies = []
            for i in range(20):
                started = time.monotonic()
                self.assertEqual(make_flag(service, auth, f"scraped-{i}"), 200)
                latencies.append(time.monotonic() - started)
            for _ in range(3):
                self.assertEqual(service.request("GET", "/GetFlags").status, 401)

            made = 'sum(flagvault_http_requests_total{route="/MakeFlag",status="200"})'
            wait_until(lambda: prometheus.query(made) == 20, 30, "the traffic in Prometheus")
            # The scrape after the one that saw all 20 MakeFlags also has the 401s.
            refused = 'sum(flagvault_http_requests_total{route="/GetFlags",status="401"})'
            wait_until(lambda: prometheus.query(refused) == 3, 30, "the 401s in Prometheus")
            self.assertEqual(prometheus.query(
                'sum(flagvault_ledger_statements_total{kind="insert",outcome="ok"})'), 20)
            self.assertAlmostEqual(prometheus.query("sum(flagvault_kdf_derivations_total)"), 20,
                                   places=6)

            # The median Prometheus computes from the histogram is the one its buckets give,
            # and no slower than the slowest answer the client saw.
            median = prometheus.query(
                'histogram_quantile(0.5, sum by (le) '
                '(flagvault_http_request_duration_seconds_bucket{route="/MakeFlag"}))')
            buckets = [(float("inf") if dict(ls)["le"] == "+Inf" else float(dict(ls)["le"]), v)
                       for (n, ls), v in parse(scrape(service.metrics_port)).items()
                       if n == "flagvault_http_request_duration_seconds_bucket"
                       and dict(ls)["route"] == "/MakeFlag"]
            self.assertAlmostEqual(median, quantile_of(buckets, 0.5), places=9)
            self.assertLessEqual(median, max(latencies))
            self.assertGreater(median, 0)
        finally:
            if prometheus:
                prometheus.cleanup()
            service.cleanup()


if __name__ == "__main__":
    unittest.main()
