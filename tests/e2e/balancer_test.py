"""Two instances on one PostgreSQL ledger behind nginx, which runs the repository's
deploy/nginx/flagvault.conf with only its addresses and ports changed to free loopback ones."""

import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

import pgserver
from harness import Service, basic, free_port
from pgserver import wait_until

SITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "deploy", "nginx",
                    "flagvault.conf")
# The client talks to nginx from a loopback address of its own, so that the address nginx sees
# differs from the one the instances see (nginx's, 127.0.0.1).
CLIENT = "127.0.0.5"


def call(port, method, path, auth=None, body=None, headers=None, source=None):
    """One request on a new connection; returns (status, body)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60,
                                      source_address=(source, 0) if source else None)
    try:
        conn.request(method, path, body=body,
                     headers={**({"Authorization": auth} if auth else {}), **(headers or {})})
        answer = conn.getresponse()
        return answer.status, answer.read()
    finally:
        conn.close()


def render_site(upstream_ports, listen_port):
    """The shipped site with the example instances' ports and the listening address replaced;
    the IPv6 listener is left out (loopback IPv6 may be missing where the tests run)."""
    with open(SITE, encoding="utf-8") as f:
        text = f.read()
    examples = re.findall(r"^\s*server 127\.0\.0\.1:(\d+)\b", text, re.M)
    assert len(examples) == len(upstream_ports), examples
    for old, new in zip(examples, upstream_ports):
        text = text.replace(f"server 127.0.0.1:{old} ", f"server 127.0.0.1:{new} ")
    text, n4 = re.subn(r"^(\s*)listen 80;$", rf"\1listen 127.0.0.1:{listen_port};", text,
                       flags=re.M)
    text, n6 = re.subn(r"^\s*listen \[::\]:80;\n", "", text, flags=re.M)
    assert (n4, n6) == (1, 1), "the site's listen lines changed; update render_site"
    return text


class Nginx:
    def __init__(self, upstream_ports):
        self.dir = tempfile.mkdtemp(prefix="flagvault-nginx-")
        self.port = free_port()
        d = self.dir
        with open(os.path.join(d, "site.conf"), "w", encoding="utf-8") as f:
            f.write(render_site(upstream_ports, self.port))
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
                return call(self.port, "GET", "/")[0] == 401
            except OSError:
                return False
        if not wait_until(up, timeout=20):
            raise AssertionError(f"nginx did not answer: {self.errors()}")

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
    site; cleanup() stops them all."""

    def __init__(self, uri, timeout=20):
        self.instances, self.nginx = [], None
        try:
            self.instances = [Service(env={"FLAGVAULT_LEDGER": uri}) for _ in range(2)]
            for instance in self.instances:
                instance.wait_listening(timeout=timeout)
            self.nginx = Nginx([instance.port for instance in self.instances])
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
                status, body = call(self.nginx.port, "POST", "/MakeFlag", auth,
                                    json.dumps({"flag": flag}).encode())
                self.assertEqual(status, 200, body)
                self.assertIn(b'"flag":', body)
            return auth, flags
        with ThreadPoolExecutor(len(clients)) as pool:
            return dict(pool.map(one, clients))

    def assert_flags(self, port, auth, flags):
        status, body = call(port, "GET", "/GetFlags", auth)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {f"flag_{i}": f for i, f in enumerate(flags)})
        return body


class BalancerTest(BalancerCase):
    def test_flags_stored_through_nginx_read_back_the_same_through_nginx_and_each_instance(self):
        stored = self.store(["ann", "bob", "cyd", "dan"], 6, "via nginx")
        # Beyond nginx's default body limit of 1 MiB.
        auth = basic(f"big-{time.time_ns()}", "pw")
        big = "x" * (3 << 20)
        status, body = call(self.nginx.port, "POST", "/MakeFlag", auth,
                            json.dumps({"flag": big}).encode())
        self.assertEqual(status, 200, body[:200])
        stored[auth] = [big]
        for auth, flags in stored.items():
            answers = {port: self.assert_flags(port, auth, flags)
                       for port in [self.nginx.port] + [i.port for i in self.instances]}
            self.assertEqual(len(set(answers.values())), 1, "answers differ")

    def test_the_access_line_shows_the_address_nginx_saw_not_one_the_client_claims(self):
        probe = f"probe{time.time_ns()}"
        status, _ = call(self.nginx.port, "GET", f"/GetFlags?{probe}", basic("who", "pw"),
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


class InstanceKilledTest(BalancerCase):
    def test_after_kill_9_of_one_instance_nginx_answers_every_request_from_the_other(self):
        clients = ["eve", "fay", "gus"]
        stored = self.store(clients, 4, "before")
        dead, alive = self.instances
        dead.stop()  # kill -9; nginx holds idle connections to it

        # Each request now finds the dead instance refusing, or is sent to the other at once.
        for auth, flags in stored.items():
            self.assert_flags(self.nginx.port, auth, flags)
        for auth, flags in self.store(clients, 4, "after").items():
            stored[auth] += flags
        for auth, flags in stored.items():
            self.assertEqual(self.assert_flags(self.nginx.port, auth, flags),
                             self.assert_flags(alive.port, auth, flags))
        self.assertIn("connect() failed (111: Connection refused) while connecting to upstream",
                      self.nginx.errors())
        self.assertIn(f'upstream: "http://127.0.0.1:{dead.port}/', self.nginx.errors())


if __name__ == "__main__":
    unittest.main()
