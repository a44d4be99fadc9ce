"""The alerting rules shipped in deploy/prometheus: Prometheus' own promtool reads them, and its
unit tests (tests/prometheus/flagvault-rules.test.yml) make each alert fire for one instance and
stay quiet for another. That the series they read exist at 0 in a fresh process is
metrics_test.FreshProcessTest's."""

import os
import shutil
import subprocess
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "..", "..", "deploy", "prometheus", "flagvault-rules.yml")
RULE_TESTS = os.path.join(HERE, "..", "prometheus", "flagvault-rules.test.yml")


@unittest.skipUnless(shutil.which("promtool"), "no promtool (package prometheus)")
class AlertRulesTest(unittest.TestCase):
    def promtool(self, *args):
        out = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120,
                             cwd=os.path.dirname(RULE_TESTS))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        return out.stdout

    def test_the_rules_are_valid_and_each_alert_has_a_test(self):
        with open(RULES) as f:
            alerts = {line.split(":", 1)[1].strip() for line in f
                      if line.strip().startswith("- alert:")}
        with open(RULE_TESTS) as f:
            tested = {line.split(":", 1)[1].strip() for line in f
                      if line.strip().startswith("alertname:")}
        # Every rule is an alert with a name of its own.
        self.assertIn(f"SUCCESS: {len(alerts)} rules found",
                      self.promtool("check", "rules", RULES))
        self.assertEqual(alerts - tested, set())

    def test_each_alert_fires_and_stays_quiet_where_it_should(self):
        self.promtool("test", "rules", RULE_TESTS)


if __name__ == "__main__":
    unittest.main()
