"""Two instances on one PostgreSQL ledger behind nginx, which runs the repository's
deploy/nginx/flagvault.conf with only its addresses, ports and certificate changed: free
loopback ports, and a certificate of a throwaway authority the clients trust."""

# ctest-labels: concurrency  (also run under ThreadSanitizer by scripts/test)

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

import pgserver
from harness import Service, basic, free_port
from pgserver import wait_until

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "nginx",
                    "flagvault.conf")
# The client talks to nginx from a loopback address of its own, so that the address nginx sees
# differs from the one the instances see (nginx's, 127.0.0.1).
CLIENT = "127.0.0.5"
# One address floods nginx with requests that carry credentials, a second one asks meanwhile.
FLOODER, NEIGHBOUR = "127.0.0.6", "127.0.0.7"
FLOOD_CONNECTIONS = 4
# A bound on one flood, for a slow (sanitized) build; a flood is refused within a second or two.
FLOOD_TIME = 60


def call(port, method, path, auth=None, body=None, headers=None, source=None, context=None):
    """One request on a new connection, over TLS verified by `context` if given, else plain;
    returns (status, body)."""
    status, _, body = exchange(port, method, path, auth, body, headers, source, context)
    return status, body


def exchange(port, method, path, auth=None, body=None, headers=None, source=None, context=None):
    """As call(), returning (status, headers as an http.client.HTTPMessage, body)."""
    source_address = (source, 0) if source else None
    if context:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=60, context=context,
                                           source_address=source_address)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                          source_address=source_address)
    try:
        conn.request(method, path, body=body,
                     headers={**({"Authorization": auth} if auth else {}), **(headers or {})})
        answer = conn.getresponse()
        return answer.status, answer.headers, answer.read()
    finally:
        conn.close()


def openssl(*args, cwd):
    done = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if done.returncode != 0:
        raise AssertionError(f"openssl {' '.join(args)}: {done.stderr}")


class Authority:
    """A throwaway certificate authority made in `directory` with the openssl command line, and
    a certificate it signed for the loopback name (localhost and 127.0.0.1). P-256 keys: a
    handshake costs the server far less than with RSA, which matters under the failover load."""

    def __init__(self, directory):
        self.ca = os.path.join(directory, "ca.pem")
        self.certificate = os.path.join(directory, "server.pem")
        self.key = os.path.join(directory, "server.key")
        curve = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        openssl("req", "-x509", *curve, "-keyout", "ca.key", "-out", self.ca, "-days", "30",
                "-subj", "/CN=flagvault test CA",
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=directory)
        openssl("req", "-new", *curve, "-keyout", self.key, "-out", "server.csr",
                "-subj", "/CN=localhost", cwd=directory)
        with open(os.path.join(directory, "server.ext"), "w", encoding="utf-8") as f:
            f.write("subjectAltName = DNS:localhost, IP:127.0.0.1\n"
                    "basicConstraints = critical, CA:FALSE\n"
                    "keyUsage = critical, digitalSignature\n"
                    "extendedKeyUsage = serverAuth\n"
                    "subjectKeyIdentifier = hash\n"
                    "authorityKeyIdentifier = keyid:always\n")
        # Valid for 90 days: audit tools flag a certificate that expires within 60, and a serial
        # number of less than 64 random bits (-CAcreateserial makes a random one).
        openssl("x509", "-req", "-in", "server.csr", "-CA", self.ca, "-CAkey", "ca.key",
                "-CAcreateserial", "-CAserial", "ca.srl", "-days", "90", "-extfile", "server.ext",
                "-out", self.certificate, cwd=directory)

    def context(self):
        """A client context that trusts this authority only."""
        return ssl.create_default_context(cafile=self.ca)


def shipped_limit():
    """(requests per second, burst) of the shipped site's request limit."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    rate = re.findall(r"^\s*limit_req_zone .* rate=(\d+)r/s;$", text, re.M)
    burst = re.findall(r"^\s*limit_req zone=\S+ burst=(\d+) nodelay;$", text, re.M)
    assert len(rate) == len(burst) == 1, "the site's limit lines changed; update shipped_limit"
    return int(rate[0]), int(burst[0])


def render_site(upstream_ports, https_port, http_port, certificate, key, webroot, rate=None):
    """The shipped site with the example instances' ports, the listening ports, the certificate
    and its key, the ACME web root replaced, and the request rate too if `rate` (per second) is
    given; the IPv6 listeners are left out (loopback IPv6 may be missing where the tests run)."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    examples = re.findall(r"^\s*server 127\.0\.0\.1:(\d+)\b", text, re.M)
    assert len(examples) == len(upstream_ports), examples
    for old, new in zip(examples, upstream_ports):
        text = text.replace(f"server 127.0.0.1:{old} ", f"server 127.0.0.1:{new} ")
    counts = []
    for pattern, replacement in [
            (r"^(\s*)listen 443 ssl http2;\n", rf"\1listen 127.0.0.1:{https_port} ssl http2;\n"),
            (r"^(\s*)listen 80;\n", rf"\1listen 127.0.0.1:{http_port};\n"),
            (r"^\s*listen \[::\]:443 ssl http2;\n", ""),
            (r"^\s*listen \[::\]:80;\n", ""),
            (r"^(\s*ssl_certificate\s+)\S+;\n", rf"\g<1>{certificate};\n"),
            (r"^(\s*ssl_certificate_key\s+)\S+;\n", rf"\g<1>{key};\n"),
            (r"^(\s*root\s+)/var/www/letsencrypt;\n", rf"\g<1>{webroot};\n"),
            (r"^(\s*limit_req_zone .* rate=)\d+(r/s;)\n",
             rf"\g<1>{rate}\2\n" if rate else r"\g<0>")]:
        text, n = re.subn(pattern, replacement, text, flags=re.M)
        counts.append(n)
    assert counts == [1] * len(counts), f"the site changed ({counts}); update render_site"
    return text


class Nginx:
    """nginx running the rendered site: HTTPS on `port` with a certificate of a throwaway
    authority (clients verify with `context`), plain HTTP on `http_port`, the ACME web root in
    `webroot`."""

    def __init__(self, upstream_ports, rate=None):
        self.dir = tempfile.mkdtemp(prefix="flagvault-nginx-")
        self.port, self.http_port = free_port(), free_port()
        d = self.dir
        self.authority = Authority(d)
        self.context = self.authority.context()
        self.webroot = os.path.join(d, "letsencrypt")
        os.mkdir(self.webroot)
        with open(os.path.join(d, "site.conf"), "w", encoding="utf-8") as f:
            f.write(render_site(upstream_ports, self.port, self.http_port,
                                self.authority.certificate, self.authority.key, self.webroot,
                                rate))
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(os.path.join(d, "nginx.conf"), "w", encoding="utf-8") as f:
            f.write(f"""{user}daemon off;
worker_processes 2;
pid {d}/nginx.pid;
error_log {d}/error.log info;
events {{ worker_connections 256; }}
http {{
  access_log {d}/access.log;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  include {d}/site.conf;
}}
""")
        self.proc = subprocess.Popen(
            ["nginx", "-p", d, "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def up():
            if self.proc.poll() is not None:
                raise AssertionError(f"nginx exited {self.proc.returncode}: {self.errors()}")
            try:
                return self.call("GET", "/")[0] == 401
            except OSError:
                return False
        if not wait_until(up, timeout=20):
            raise AssertionError(f"nginx did not answer: {self.errors()}")

    def call(self, method, path, auth=None, body=None, headers=None, source=None):
        """One request over HTTPS on a new connection; returns (status, body)."""
        return call(self.port, method, path, auth, body, headers, source, self.context)

    def exchange(self, method, path, auth=None, body=None, headers=None, source=None):
        """As call(), returning (status, headers, body)."""
        return exchange(self.port, method, path, auth, body, headers, source, self.context)

    def errors(self):
        try:
            with open(os.path.join(self.dir, "error.log"), encoding="utf-8") as f:
                return f.read()
        except OSError:
            return ""

    def cleanup(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)  # the master stops its workers
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Balanced:
    """Two instances on the ledger `uri`, started together, behind nginx running the shipped
    site; cleanup() stops them all. `rate` (requests per second and address) replaces the
    site's limit, for loads that are meant to exceed it; `env` adds settings."""

    def __init__(self, uri, timeout=20, rate=None, env=None):
        self.instances, self.nginx = [], None
        try:
            self.instances = [Service(env={**(env or {}), "FLAGVAULT_LEDGER": uri})
                              for _ in range(2)]
            for instance in self.instances:
                instance.wait_listening(timeout=timeout)
            self.nginx = Nginx([instance.port for instance in self.instances], rate)
        except BaseException:
            self.cleanup()
            raise

    def cleanup(self):
        if self.nginx:
            self.nginx.cleanup()
        for instance in self.instances:
            instance.cleanup()


class BalancerCase(unittest.TestCase):
    """A PostgreSQL server, two instances started together on its empty database, nginx."""

    @classmethod
    def setUpClass(cls):
        if not pgserver.available():
            raise unittest.SkipTest("no PostgreSQL server binaries (pg_config --bindir)")
        if shutil.which("nginx") is None:
            raise unittest.SkipTest("no nginx")
        cls.pg = pgserver.PgServer(fsync=False)
        cls.clients_tag = time.time_ns()
        try:
            cls.balanced = Balanced(cls.pg.uri())
        except BaseException:
            cls.pg.cleanup()
            raise
        cls.instances, cls.nginx = cls.balanced.instances, cls.balanced.nginx

    @classmethod
    def tearDownClass(cls):
        cls.balanced.cleanup()
        cls.pg.cleanup()

    def store(self, clients, per_client, tag):
        """Each client stores its flags one after another through nginx, the clients at once;
        returns {auth: [flag, ...]} of the acknowledged flags, in order."""
        def one(client):
            auth = basic(f"{client}-{self.clients_tag}", f"pw {client}")
            flags = [f"{client} {tag} #{i} \u00e9\u2603" for i in range(per_client)]
            for flag in flags:
                status, body = self.nginx.call("POST", "/MakeFlag", auth,
                                               json.dumps({"flag": flag}).encode())
                self.assertEqual(status, 200, body)
                self.assertIn(b'"flag":', body)
            return auth, flags
        with ThreadPoolExecutor(len(clients)) as pool:
            return dict(pool.map(one, clients))

    def assert_flags(self, port, auth, flags, context=None):
        """GET /GetFlags on `port`, over TLS if `context` is given; returns the body."""
        status, body = call(port, "GET", "/GetFlags", auth, context=context)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {f"flag_{i}": f for i, f in enumerate(flags)})
        return body


class BalancerTest(BalancerCase):
    def test_flags_stored_through_nginx_read_back_the_same_through_nginx_and_each_instance(self):
        stored = self.store(["ann", "bob", "cyd", "dan"], 6, "via nginx")
        # Beyond nginx's default body limit of 1 MiB.
        auth = basic(f"big-{time.time_ns()}", "pw")
        big = "x" * (3 << 20)
        status, body = self.nginx.call("POST", "/MakeFlag", auth,
                                       json.dumps({"flag": big}).encode())
        self.assertEqual(status, 200, body[:200])
        stored[auth] = [big]
        for auth, flags in stored.items():
            answers = {port: self.assert_flags(port, auth, flags, context)
                       for port, context in [(self.nginx.port, self.nginx.context)]
                       + [(i.port, None) for i in self.instances]}
            self.assertEqual(len(set(answers.values())), 1, "answers differ")

    def test_the_access_line_shows_the_address_nginx_saw_not_one_the_client_claims(self):
        probe = f"probe{time.time_ns()}"
        status, _ = self.nginx.call("GET", f"/GetFlags?{probe}", basic("who", "pw"),
                                    headers={"X-Forwarded-For": "203.0.113.7"}, source=CLIENT)
        self.assertEqual(status, 200)
        lines = []

        def logged():
            lines[:] = [line for instance in self.instances
                        for line in instance.stdout().splitlines() if probe in line]
            return lines
        self.assertTrue(wait_until(logged, timeout=10), "no access line")
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"\| +127\.0\.0\.5 \| GET +\"/GetFlags\?" + probe + '"$')


class SiteTest(BalancerCase):
    """What the site adds around the instances: TLS, the redirect, HSTS, the request limit."""

    def test_plain_http_answers_every_request_with_a_redirect_to_the_same_path_over_https(self):
        auth = basic(f"plain-{time.time_ns()}", "pw")
        flag = json.dumps({"flag": f"sent in the clear {time.time_ns()}"}).encode()
        cases = [  # method, path, credentials, body
            ("GET", "/", None, None),
            ("GET", "/GetFlags?a=1&b=%20c", auth, None),
            ("POST", "/MakeFlag", auth, flag),
            ("GET", "/no/such/path/", None, None),
        ]
        for method, path, credentials, body in cases:
            with self.subTest(method=method, path=path):
                status, headers, answer = exchange(self.nginx.http_port, method, path,
                                                   credentials, body,
                                                   headers={"Host": "flagvault.test:8080"})
                self.assertEqual(status, 308, answer)
                self.assertEqual(headers["Location"], f"https://flagvault.test{path}")
                self.assertNotIn("Strict-Transport-Security", headers)
        # Sent again over HTTPS, the flag is stored: nothing of the plain POST reached an
        # instance (it would now answer the duplicate-flag 500).
        status, answer = self.nginx.call("POST", "/MakeFlag", auth, flag)
        self.assertEqual(status, 200, answer)

    def test_plain_http_serves_acme_challenges_from_the_web_root_and_redirects_the_rest(self):
        # What certbot's webroot plugin leaves for the CA: a token file under
        # .well-known/acme-challenge/ of the web root; and a file beside that directory.
        token = f"tok-{time.time_ns()}_AZaz09"
        challenges = os.path.join(self.nginx.webroot, ".well-known", "acme-challenge")
        os.makedirs(challenges, exist_ok=True)
        with open(os.path.join(challenges, token), "w", encoding="ascii") as f:
            f.write(f"{token}.key-authorization")
        with open(os.path.join(self.nginx.webroot, ".well-known", "beside"), "w") as f:
            f.write("not a challenge")
        served = f"{token}.key-authorization".encode()
        cases = [  # method, path, status
            ("GET", f"/.well-known/acme-challenge/{token}", 200),
            ("HEAD", f"/.well-known/acme-challenge/{token}", 200),
            ("GET", "/.well-known/acme-challenge/missing", 404),
            # Only that directory: its neighbours, and ways out of it, are redirected (to the
            # path as sent).
            ("GET", "/.well-known/beside", 308),
            ("GET", "/.well-known/acme-challenge", 308),
            ("GET", "/.well-known/acme-challenge/../beside", 308),
            ("GET", "/.well-known/acme-challenge/%2e%2e/beside", 308),
            ("GET", f"/{token}", 308),
            ("POST", "/MakeFlag", 308),
        ]
        for method, path, expected in cases:
            with self.subTest(method=method, path=path):
                status, headers, answer = exchange(self.nginx.http_port, method, path,
                                                   headers={"Host": "flagvault.test"})
                self.assertEqual(status, expected, answer)
                self.assertNotIn("Strict-Transport-Security", headers)
                if expected == 200:
                    self.assertEqual(answer, served if method == "GET" else b"")
                    self.assertEqual(headers["Content-Length"], str(len(served)))
                if expected == 308:
                    self.assertEqual(headers["Location"], f"https://flagvault.test{path}")

    def test_every_answer_over_https_carries_hsts(self):
        auth = basic(f"hsts-{time.time_ns()}", "pw")
        for method, path, credentials, expected in [("GET", "/", None, 401),
                                                    ("GET", "/", auth, 200),
                                                    ("GET", "/nothing", auth, 404),
                                                    ("POST", "/MakeFlag", auth, 400)]:
            with self.subTest(method=method, path=path, status=expected):
                status, headers, body = self.nginx.exchange(method, path, credentials)
                self.assertEqual(status, expected, body)
                self.assertEqual(headers.get_all("Strict-Transport-Security"),
                                 ["max-age=63072000"])

    def handshake(self, context):
        """A TLS handshake with nginx; returns (version, ALPN protocol selected)."""
        with socket.create_connection(("127.0.0.1", self.nginx.port), timeout=30) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.version(), tls.selected_alpn_protocol()

    def test_tls_1_2_and_1_3_are_accepted_older_versions_refused_by_the_server(self):
        for version, name in [(ssl.TLSVersion.TLSv1, None), (ssl.TLSVersion.TLSv1_1, None),
                              (ssl.TLSVersion.TLSv1_2, "TLSv1.2"),
                              (ssl.TLSVersion.TLSv1_3, "TLSv1.3")]:
            with self.subTest(version=version.name):
                context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                context.load_verify_locations(self.nginx.authority.ca)
                # OpenSSL's default security level keeps this side from offering TLS 1.0 and
                # 1.1 at all; lowered, a refusal can only be the server's.
                context.set_ciphers("DEFAULT:@SECLEVEL=0")
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", DeprecationWarning)
                    context.minimum_version = context.maximum_version = version
                if name:
                    self.assertEqual(self.handshake(context)[0], name)
                else:
                    with self.assertRaises(ssl.SSLError) as refused:
                        self.handshake(context)
                    self.assertEqual(refused.exception.reason, "TLSV1_ALERT_PROTOCOL_VERSION")

    def test_alpn_selects_http2_when_the_client_offers_it(self):
        for offered, selected in [(["h2", "http/1.1"], "h2"), (["http/1.1"], "http/1.1"),
                                  (None, None)]:
            with self.subTest(offered=offered):
                context = self.nginx.authority.context()
                if offered:
                    context.set_alpn_protocols(offered)
                self.assertEqual(self.handshake(context)[1], selected)

    def test_flags_are_stored_and_read_over_http2(self):
        if shutil.which("curl") is None:
            self.skipTest("no curl")
        auth = basic(f"h2-{time.time_ns()}", "pw")
        # Beyond one HTTP/2 window (64 KiB) and nginx's default body limit (1 MiB).
        flag = f"over HTTP/2 {time.time_ns()} " + "y" * (2 << 20)
        body = os.path.join(self.nginx.dir, "h2-body.json")
        with open(body, "w", encoding="utf-8") as f:
            json.dump({"flag": flag}, f)
        answers = []
        for method, path, data in [("POST", "/MakeFlag", ["--data-binary", "@" + body]),
                                   ("GET", "/GetFlags", [])]:
            out = os.path.join(self.nginx.dir, "h2-answer")
            done = subprocess.run(
                ["curl", "--silent", "--show-error", "--http2", "--cacert",
                 self.nginx.authority.ca, "--header", f"Authorization: {auth}",
                 "--request", method, *data, "--output", out,
                 "--write-out", "%{http_version} %{http_code}",
                 f"https://127.0.0.1:{self.nginx.port}{path}"],
                capture_output=True, text=True, timeout=60)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(out, "rb") as f:
                answers.append((done.stdout, f.read()))
        self.assertEqual(answers[0][0], "2 200", answers[0][1][:200])
        self.assertEqual(answers[1][0], "2 200", answers[1][1][:200])
        self.assertEqual(json.loads(answers[1][1]), {"flag_0": flag})

    def flood(self, auth, answers, deadline):
        """Requests with credentials from FLOODER on a few kept-alive connections at once, until
        one is refused; appends (status, HSTS header) of each answer to `answers`."""
        refused = threading.Event()
        lock = threading.Lock()

        def one_connection():
            conn = http.client.HTTPSConnection("127.0.0.1", self.nginx.port, timeout=60,
                                               context=self.nginx.context,
                                               source_address=(FLOODER, 0))
            try:
                while not refused.is_set() and time.monotonic() < deadline:
                    conn.request("GET", "/", headers={"Authorization": auth})
                    answer = conn.getresponse()
                    answer.read()
                    with lock:
                        answers.append((answer.status,
                                        answer.headers["Strict-Transport-Security"]))
                    if answer.status == 429:
                        refused.set()
            finally:
                conn.close()
        with ThreadPoolExecutor(FLOOD_CONNECTIONS) as pool:
            list(pool.map(lambda _: one_connection(), range(FLOOD_CONNECTIONS)))
        self.assertTrue(refused.is_set(), f"no 429 before the deadline: {Counter(answers)}")

    def test_one_address_past_the_burst_is_refused_others_and_requests_without_credentials_not(
            self):
        rate, burst = shipped_limit()
        auth = basic(f"flood-{time.time_ns()}", "pw")
        answers = []
        start = time.monotonic()
        self.flood(auth, answers, start + FLOOD_TIME)

        # While FLOODER is refused, another address is served, and FLOODER's requests without
        # credentials reach the service (401), even more of them than the burst.
        self.assertEqual(self.nginx.call("GET", "/", auth, source=NEIGHBOUR)[0], 200)
        conn = http.client.HTTPSConnection("127.0.0.1", self.nginx.port, timeout=60,
                                           context=self.nginx.context,
                                           source_address=(FLOODER, 0))
        try:
            anonymous = []
            for _ in range(burst + 20):
                conn.request("GET", "/")
                answer = conn.getresponse()
                answer.read()
                anonymous.append(answer.status)
        finally:
            conn.close()
        self.assertEqual(Counter(anonymous), {401: burst + 20})

        # ... and its requests with credentials are refused again, having been refused all along.
        self.flood(auth, answers, time.monotonic() + FLOOD_TIME)
        elapsed = time.monotonic() - start

        statuses = Counter(status for status, _ in answers)
        self.assertEqual(set(statuses), {200, 429}, statuses)
        # `nodelay`: the burst and the request that began it are served at once; beyond them
        # one more for every 1/rate s that passed.
        self.assertGreaterEqual(statuses[200], burst + 1, statuses)
        self.assertLessEqual(statuses[200], burst + 1 + rate * elapsed, (statuses, elapsed))
        self.assertEqual({hsts for _, hsts in answers}, {"max-age=63072000"})
        self.assertIn("limiting requests, excess:", self.nginx.errors())


class InstanceKilledTest(BalancerCase):
    def test_after_kill_9_of_one_instance_nginx_answers_every_request_from_the_other(self):
        clients = ["eve", "fay", "gus"]
        stored = self.store(clients, 4, "before")
        dead, alive = self.instances
        dead.stop()  # kill -9; nginx holds idle connections to it

        # Each request now finds the dead instance refusing, or is sent to the other at once.
        for auth, flags in stored.items():
            self.assert_flags(self.nginx.port, auth, flags, self.nginx.context)
        for auth, flags in self.store(clients, 4, "after").items():
            stored[auth] += flags
        for auth, flags in stored.items():
            self.assertEqual(self.assert_flags(self.nginx.port, auth, flags, self.nginx.context),
                             self.assert_flags(alive.port, auth, flags))
        self.assertIn("connect() failed (111: Connection refused) while connecting to upstream",
                      self.nginx.errors())
        self.assertIn(f'upstream: "http://127.0.0.1:{dead.port}/', self.nginx.errors())


if __name__ == "__main__":
    unittest.main()
