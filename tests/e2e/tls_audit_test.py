"""The shipped nginx site audited by testssl.sh (Debian's `testssl`), run as the balancer test
renders it: free loopback ports and a certificate of a throwaway authority, in front of one
instance on the default ledger file. What the audit found is printed."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from collections import Counter

from balancer_test import SITE, Nginx
from harness import Service

# Protocols (-p), cipher categories (-s), the server's preferences and cipher order (-P) and
# the vulnerabilities (-U). Left out: certificate details (-S; they would describe the
# throwaway certificate, not the site), client simulations and the list of each cipher (slow;
# the cipher order lists every suite offered), anything that needs the network.
SECTIONS = ["-p", "-s", "-P", "-U"]
# A bound on the whole audit; it takes about a minute and a half on a busy machine.
AUDIT_TIMEOUT = 600
# Severities testssl.sh gives a weakness; OK and INFO are not one, WARN is a check it could not run.
WEAK = {"LOW", "MEDIUM", "HIGH", "CRITICAL"}
# This machine's openssl has no GOST engine: testssl.sh says so, which is no finding about the
# server.
KNOWN_WARNINGS = {"engine_problem"}


def site_ciphers(kind):
    """The TLS 1.2 suites of the shipped site for certificates of `kind` (ECDSA, RSA), in order."""
    with open(SITE, encoding="utf-8") as f:
        listed = re.findall(r"^\s*ssl_ciphers (\S+);$", f.read(), re.M)
    assert len(listed) == 1, listed
    return [c for c in listed[0].split(":") if c.startswith(f"ECDHE-{kind}-")]


@unittest.skipIf(shutil.which("nginx") is None or shutil.which("testssl") is None,
                 "no nginx or no testssl")
class TlsAuditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="flagvault-testssl-")
        cls.service, cls.nginx = None, None
        try:
            cls.service = Service().wait_listening()
            # One instance behind both of the site's upstream entries.
            cls.nginx = Nginx([cls.service.port] * 2)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.nginx:
            cls.nginx.cleanup()
        if cls.service:
            cls.service.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def audit(self):
        """Runs testssl.sh on nginx's HTTPS port; returns {id: (severity, finding)}."""
        report = os.path.join(self.dir, "audit.json")
        done = subprocess.run(
            ["testssl", "--quiet", "--color", "0", "--warnings", "batch", "--nodns", "none",
             "--add-ca", self.nginx.authority.ca, "--connect-timeout", "10",
             "--openssl-timeout", "10", "--jsonfile", report, *SECTIONS,
             f"127.0.0.1:{self.nginx.port}"],
            cwd=self.dir, stdin=subprocess.DEVNULL, capture_output=True, text=True,
            timeout=AUDIT_TIMEOUT)
        self.assertTrue(os.path.exists(report), done.stdout + done.stderr)
        with open(report, encoding="utf-8") as f:
            findings = json.load(f)
        ids = [f["id"] for f in findings]
        self.assertEqual(len(ids), len(set(ids)), "an id reported twice")
        self.assertIn("scanTime", ids, "the audit did not finish:\n" + done.stdout + done.stderr)
        return {f["id"]: (f["severity"], f["finding"]) for f in findings}

    def test_testssl_finds_no_weakness_and_only_tls_1_2_and_1_3_with_strong_ciphers(self):
        found = self.audit()
        finding = {key: text for key, (_, text) in found.items()}
        sys.stderr.write(
            "\ntestssl.sh: " + ", ".join(f"{n} {s}" for s, n in sorted(
                Counter(s for s, _ in found.values()).items())) + f"; {finding['scanTime']} s\n"
            + "".join(f"  {key}: {severity} {text}\n" for key, (severity, text) in found.items()
                      if key in ("SSLv2", "SSLv3", "TLS1", "TLS1_1", "TLS1_2", "TLS1_3",
                                 "ALPN_HTTP2", "ALPN", "cipher_order", "cipherorder_TLSv1_2",
                                 "cipherorder_TLSv1_3")
                      or severity not in ("OK", "INFO")))

        with self.subTest(check="no finding of severity LOW or above, no check left undone"):
            self.assertEqual({k: v for k, v in found.items()
                              if v[0] in WEAK or (v[0] == "WARN" and k not in KNOWN_WARNINGS)},
                             {})
        with self.subTest(check="SSL 2 and 3, TLS 1.0 and 1.1 are not offered; 1.2, 1.3 are"):
            self.assertEqual({p: finding[p] for p in ("SSLv2", "SSLv3", "TLS1", "TLS1_1",
                                                      "TLS1_2", "TLS1_3")},
                             {"SSLv2": "not offered", "SSLv3": "not offered",
                              "TLS1": "not offered", "TLS1_1": "not offered",
                              "TLS1_2": "offered", "TLS1_3": "offered with final"})
        with self.subTest(check="no NULL, anonymous, export, low, 3DES/IDEA, RC4 or CBC suite"):
            for category in ("NULL", "aNULL", "EXPORT", "LOW", "3DES_IDEA", "AVERAGE"):
                self.assertEqual(finding[f"cipherlist_{category}"], "not offered", category)
            self.assertEqual(finding["cipherlist_STRONG"], "offered")
            self.assertEqual(found["RC4"][0], "OK", found["RC4"])
        with self.subTest(check="the site's suites in its order, HTTP/2 by ALPN"):
            self.assertEqual(finding["cipher_order"], "server")
            # The test certificate has an ECDSA key: the ECDSA half of the site's list.
            self.assertEqual(finding["cipherorder_TLSv1_2"].split(), site_ciphers("ECDSA"))
            self.assertEqual(finding["ALPN_HTTP2"], "h2")


if __name__ == "__main__":
    unittest.main()
