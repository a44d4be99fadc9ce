"""The operator docs name only files and settings that exist.

Read: README.md, docs/*.md and every README.md under deploy/.

Paths. In every `backticked` span, each blank-separated word that starts with one of the
repository's own top folders (src/, tests/, bench/, scripts/, deploy/, docs/, fuzz/, cmake/),
optionally after "./", is a path from the repository's root and must exist (a trailing
. , ; : ) or > is punctuation, not part of the path). A word with a placeholder (<target>) or
a glob (*) must match at least one file, the placeholder standing for any name. Every other word is not a repository path and is not checked: paths on the installed
system (/usr/libexec/..., /etc/...), build outputs (build/...), file names on their own
(node1.yml), URIs. Markdown links and pictures, ](target), are checked too, relative to the
document, unless they are URLs or anchors.

Settings. Every FLAGVAULT_* name anywhere in the text must be one the code reads: found as
settings_test finds them in src/ (getenv literals, k...Variable constants), the same way in the
fuzz targets (fuzz/), and the variables the shipped scripts (scripts/flagvault-*) read.

Fuzz targets. The reliability notes' table lists every target fuzz/CMakeLists.txt builds."""

import glob
import os
import re
import unittest

import settings_test

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TOP_FOLDERS = ("src", "tests", "bench", "scripts", "deploy", "docs", "fuzz", "cmake")
REPO_PATH = re.compile(r"^(?:\./)?(?:%s)/[^\s]*$" % "|".join(TOP_FOLDERS))
PLACEHOLDER = re.compile(r"<[^<>/]+>")
LINK = re.compile(r"\]\(([^)\s]+)\)")
SETTING = re.compile(r"\bFLAGVAULT_[A-Z0-9_]*[A-Z0-9]")


def documents():
    paths = [os.path.join(ROOT, "README.md")]
    paths += sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    paths += sorted(glob.glob(os.path.join(ROOT, "deploy", "**", "README.md"), recursive=True))
    return paths


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def backticked(text):
    """The spans between single backticks, outside fenced blocks (``` lines)."""
    prose = re.sub(r"^```.*?^```[^\n]*$", "", text, flags=re.M | re.S)
    return re.findall(r"`([^`\n]+)`", prose)


def repository_paths(text):
    for span in backticked(text):
        for word in span.split():
            word = word.rstrip(".,;:)>")
            if REPO_PATH.match(word):
                yield word


def exists(path, base):
    """True when the path names a file or folder under base; placeholders and * match any."""
    pattern = PLACEHOLDER.sub("*", path)
    full = os.path.normpath(os.path.join(base, pattern))
    if not full.startswith(ROOT + os.sep):
        return False
    if "*" in pattern:
        return bool(glob.glob(full))
    return os.path.exists(full)


def fuzz_settings():
    names = set()
    for path in glob.glob(os.path.join(ROOT, "fuzz", "*.[ch]pp")):
        names |= set(re.findall(r'getenv\("([A-Z][A-Z0-9_]*)"\)', read(path)))
    return names


class DocsNameWhatExistsTest(unittest.TestCase):
    def test_the_rules_see_what_they_must(self):
        # Were the parsing broken, the other tests would pass on nothing.
        self.assertTrue(REPO_PATH.match("src/main.cpp"))
        self.assertTrue(REPO_PATH.match("./scripts/fuzz"))
        self.assertFalse(REPO_PATH.match("/usr/libexec/flagvault/flagvault-backup"))
        self.assertFalse(REPO_PATH.match("build/fuzz/fuzz/<target>_fuzz"))
        self.assertEqual(list(repository_paths("see `bench/soak.sh [minutes]` and `src/x.cpp`,\n"
                                               "```\nsrc/in_a_fence.cpp\n```\n")),
                         ["bench/soak.sh", "src/x.cpp"])
        self.assertTrue(exists("fuzz/corpus/<target>/", ROOT))
        self.assertTrue(exists("docs/figures/data/*.csv", ROOT))
        self.assertFalse(exists("src/vault/kdf/kdf_batcher.hpp", ROOT))
        self.assertFalse(exists("docs/../../outside", ROOT))
        self.assertGreater(len(documents()), 5)

    def test_every_repository_path_exists(self):
        for path in documents():
            text = read(path)
            name = os.path.relpath(path, ROOT)
            with self.subTest(document=name):
                missing = sorted({p for p in repository_paths(text) if not exists(p, ROOT)})
                self.assertEqual(missing, [], f"{name} names paths that do not exist")
            with self.subTest(document=name, links=True):
                targets = {t.split("#")[0] for t in LINK.findall(text)
                           if not re.match(r"^[a-z]+:|^#", t)}
                missing = sorted(t for t in targets if not exists(t, os.path.dirname(path)))
                self.assertEqual(missing, [], f"{name} links to files that do not exist")

    def test_every_setting_is_read_by_the_code(self):
        read_by_code = settings_test.read_by_the_code()
        self.assertIn("FLAGVAULT_LEDGER", read_by_code)
        known = read_by_code | settings_test.read_by_the_scripts() | fuzz_settings()
        for path in documents():
            name = os.path.relpath(path, ROOT)
            with self.subTest(document=name):
                unknown = sorted(set(SETTING.findall(read(path))) - known)
                self.assertEqual(unknown, [], f"{name} names settings no code reads")

    def test_the_fuzzing_table_lists_every_target(self):
        built = re.search(r"set\(FLAGVAULT_FUZZ_TARGETS ([a-z0-9_ ]+)\)",
                          read(os.path.join(ROOT, "fuzz", "CMakeLists.txt")))
        self.assertIsNotNone(built)
        targets = set(built.group(1).split())
        self.assertEqual(targets, {os.path.basename(p)[:-len("_fuzz.cpp")]
                                   for p in glob.glob(os.path.join(ROOT, "fuzz", "*_fuzz.cpp"))})
        text = read(os.path.join(ROOT, "docs", "reliability.md"))
        section = text[text.index("## Fuzzing"):text.index("### Longer runs")]
        listed = set(re.findall(r"^\| `([a-z0-9_]+)` \|", section, re.M))
        self.assertEqual(sorted(targets - listed), [], "targets the table does not describe")
        self.assertEqual(sorted(listed - targets), [], "rows for targets that are not built")


if __name__ == "__main__":
    unittest.main()
