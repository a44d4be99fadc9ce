"""A PostgreSQL ledger over TLS: a server with ssl=on and a certificate from a CA made here with
openssl, reached with sslmode=verify-full. The server's own CA works; a connection that cannot
be verified ends the start (exit 1, a fatal line that says why); a URI libpq cannot read is a
mistake in the settings (exit 2)."""

import os
import shutil
import subprocess
import tempfile
import unittest

import pgserver
from harness import FATAL_LINE, Service, basic
from postgres_test import assert_no_secret, flag_body, get_flags, require_postgres


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, timeout=60)


def make_ca(folder, name):
    """A self-signed CA: `name`.crt and `name`.key in `folder`."""
    openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", f"{name}.key", "-out", f"{name}.crt", "-days", "2",
            "-subj", f"/CN=flagvault test {name}",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)
    return os.path.join(folder, f"{name}.crt")


def make_server_cert(folder, ca):
    """server.crt (for 127.0.0.1 and localhost, signed by `ca`) and server.key."""
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n")
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    openssl("x509", "-req", "-in", "server.csr", "-CA", f"{ca}.crt", "-CAkey", f"{ca}.key",
            "-CAcreateserial", "-days", "2", "-extfile", "server.ext", "-out", "server.crt",
            cwd=folder)


class PostgresTlsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        require_postgres()
        cls.certs = tempfile.mkdtemp(prefix="flagvault-tls-")
        cls.ca = make_ca(cls.certs, "ca")
        cls.wrong_ca = make_ca(cls.certs, "other-ca")
        make_server_cert(cls.certs, "ca")

        def put_certificate(server):
            # The server reads its key only if no one else can.
            for name, mode in (("server.crt", 0o644), ("server.key", 0o600)):
                path = os.path.join(server.root, name)
                shutil.copy(os.path.join(cls.certs, name), path)
                server.give(path, mode)

        cls.pg = pgserver.PgServer(fsync=False, prepare=put_certificate, settings={
            "ssl": "on", "ssl_cert_file": "../server.crt", "ssl_key_file": "../server.key"})

    @classmethod
    def tearDownClass(cls):
        cls.pg.cleanup()
        shutil.rmtree(cls.certs, ignore_errors=True)

    def start(self, uri, env=None):
        service = Service(mode="release", env={"FLAGVAULT_LEDGER": uri, **(env or {})})
        self.addCleanup(service.cleanup)
        return service

    def test_verify_full_with_the_servers_ca_serves_over_tls(self):
        for host in ("127.0.0.1", "localhost"):
            with self.subTest(host=host):
                uri = self.pg.uri(sslmode="verify-full", sslrootcert=self.ca,
                                  application_name="fv_tls").replace("@127.0.0.1:", f"@{host}:")
                service = self.start(uri).wait_listening()
                auth = basic(f"tls-{host}", "pw")
                self.assertEqual(service.request("POST", "/MakeFlag", auth=auth,
                                                 body=flag_body(f"over TLS to {host}")).status,
                                 200)
                self.assertEqual(get_flags(service, auth), (200, {"flag_0": f"over TLS to {host}"}))
                # Every connection the service holds is encrypted.
                self.assertEqual(self.pg.psql(
                    "SELECT DISTINCT s.ssl FROM pg_stat_ssl s JOIN pg_stat_activity a "
                    "USING (pid) WHERE a.application_name = 'fv_tls'"), [["t"]])
                assert_no_secret(self, service, pgserver.PASSWORD)
                service.cleanup()

    def test_a_server_that_cannot_be_verified_ends_the_start(self):
        home = tempfile.mkdtemp(prefix="flagvault-home-")
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        cases = [
            # A CA that did not sign the server's certificate.
            (self.pg.uri(sslmode="verify-full", sslrootcert=self.wrong_ca), {},
             "certificate verify failed"),
            # No sslrootcert: libpq looks in ~/.postgresql, which a unit's dynamic user lacks.
            (self.pg.uri(sslmode="verify-full"), {"HOME": home},
             f'root certificate file "{home}/.postgresql/root.crt" does not exist'),
        ]
        for uri, env, cause in cases:
            with self.subTest(cause=cause):
                service = self.start(uri, env)
                self.assertEqual(service.wait_exit(), 1)
                lines = service.stderr().splitlines(keepends=True)
                self.assertEqual(len(lines), 1, lines)
                self.assertRegex(lines[0], FATAL_LINE)
                self.assertIn(cause, lines[0])
                assert_no_secret(self, service, pgserver.PASSWORD)
                self.assertEqual(service.stdout(), "")

    def test_an_sslmode_libpq_cannot_read_is_a_mistake_in_the_settings(self):
        service = self.start(self.pg.uri(sslmode="bogus", sslrootcert=self.ca))
        self.assertEqual(service.wait_exit(), 2)
        lines = service.stderr().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith("FLAGVAULT_LEDGER: "), lines)
        self.assertIn("invalid sslmode value", lines[0])
        assert_no_secret(self, service, pgserver.PASSWORD, "bogus", self.certs)
        self.assertFalse(os.path.exists(service.ledger))


if __name__ == "__main__":
    unittest.main()
