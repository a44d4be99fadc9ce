"""Every environment variable the service reads is documented where an operator looks for it:
the README's configuration table, the man page and the packaged settings file. The variables
are found in the source, so a new one fails this test until it is documented."""

import glob
import os
import re
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def read_by_the_code():
    """Names passed to getenv as literals, and the constants named k...Variable."""
    names = set()
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.[ch]pp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        names |= set(re.findall(r'getenv\("([A-Z][A-Z0-9_]*)"\)', text))
        names |= set(re.findall(r'Variable\s*=\s*"([A-Z][A-Z0-9_]*)"', text))
    return names


def read_by_the_scripts():
    """Names the shipped scripts read from their environment (env.get("...") or env["..."]):
    the backup unit's settings live in the same settings file."""
    names = set()
    for path in glob.glob(os.path.join(ROOT, "scripts", "flagvault-*")):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        names |= set(re.findall(r'env(?:iron)?(?:\.get\(|\[)"([A-Z][A-Z0-9_]*)"', text))
    return names


class SettingsDocumentedTest(unittest.TestCase):
    def test_every_variable_the_code_reads_is_documented_in_all_three_places(self):
        code = read_by_the_code()
        # The search still finds what it must: were these missing, the parse would be broken.
        self.assertTrue({"PORT", "FLAGVAULT_MODE", "FLAGVAULT_LEDGER", "FLAGVAULT_KDF"} <= code,
                        code)
        readme = read("README.md")
        table = readme[readme.index("## Configuration"):readme.index("### The PostgreSQL ledger")]
        documented = {
            "README": set(re.findall(r"^\| `([A-Z][A-Z0-9_]*)` \|", table, re.M)),
            "man page": set(re.findall(r"^\.B ([A-Z][A-Z0-9_]*)$", read("deploy", "flagvault.1"),
                                       re.M)),
            "settings file": set(re.findall(r"^#?([A-Z][A-Z0-9_]*)=",
                                            read("deploy", "flagvault.default"), re.M)),
        }
        family = {"README": "`PG*`", "man page": ".B PG*", "settings file": "PGPASSWORD"}
        texts = {"README": table, "man page": read("deploy", "flagvault.1"),
                 "settings file": read("deploy", "flagvault.default")}
        for place, names in documented.items():
            with self.subTest(place=place):
                # libpq's own variables are documented as their family.
                own = {n for n in code if not n.startswith("PG")}
                if place == "settings file":
                    own.discard("TERM")  # a terminal's, not the service's: no unit sets it
                self.assertEqual(sorted(own - names), [],
                                 f"read by the code, missing in the {place}")
                self.assertEqual(sorted(names - code - read_by_the_scripts()), [],
                                 f"in the {place}, read by no code")
                self.assertIn(family[place], texts[place])
