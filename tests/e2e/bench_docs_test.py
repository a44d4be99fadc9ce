"""bench/docs makes the performance page's tables and the pictures' CSV files from
docs/figures/data/bench.tsv, the TSV bench/run writes. The committed page and CSV files must be
what the committed TSV gives, a TSV of a new run must replace the parts it carries and only
those, and every CSV file must survive the way through TSV lines unchanged."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
DATA = os.path.join("docs", "figures", "data")
sys.path.insert(0, os.path.join(ROOT, "bench"))
import tsv  # noqa: E402


def read(*path):
    with open(os.path.join(*path), encoding="utf-8") as f:
        return f.read()


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed (package gnuplot-nox)")
class BenchDocsTest(unittest.TestCase):
    def setUp(self):
        # A copy of what bench/docs reads and writes, so that the checkout stays as it is.
        self.tmp = tempfile.TemporaryDirectory(prefix="flagvault-bench-docs.")
        self.addCleanup(self.tmp.cleanup)
        self.root = self.tmp.name
        for folder in ("bench", "docs", "scripts"):
            shutil.copytree(os.path.join(ROOT, folder), os.path.join(self.root, folder),
                            ignore=shutil.ignore_patterns("__pycache__"))

    def docs(self, *args):
        return subprocess.run([os.path.join(self.root, "bench", "docs"), *args],
                              capture_output=True, text=True, timeout=120)

    def test_the_committed_page_and_data_are_what_the_committed_tsv_gives(self):
        done = self.docs()
        self.assertEqual(done.returncode, 0, done.stderr)
        # bench/docs names every file it changes: none may change.
        self.assertEqual([line for line in done.stderr.splitlines() if "wrote" in line], [],
                         "run bench/docs and commit what it writes")
        for name in ["performance.md"]:
            self.assertEqual(read(self.root, "docs", name), read(ROOT, "docs", name))

    def test_a_new_run_replaces_its_parts_and_no_other(self):
        committed = tsv.read(os.path.join(ROOT, DATA, "bench.tsv"))
        fresh = [("c", "date", "2030-01-01 00:00", "UTC", ""), ("c", "build", "abc1234", "", "")]
        for writers, rate in (("1", "500"), ("64", "900")):
            fresh.append(("c", f"MakeFlag, {writers} writers: service per second", rate, "1/s", ""))
        fresh.append(("c", "c. POST /MakeFlag, distinct flags, 1 writer", "500", "1/s", ""))
        run = os.path.join(self.root, "run.tsv")
        with open(run, "w", encoding="utf-8") as f:
            f.write(tsv.text(fresh))
        done = self.docs(run)
        self.assertEqual(done.returncode, 0, done.stderr)
        merged = tsv.read(os.path.join(self.root, DATA, "bench.tsv"))
        self.assertEqual([r for r in merged if r[0] == "c"], fresh)
        self.assertEqual([r for r in merged if r[0] != "c"], [r for r in committed if r[0] != "c"])
        self.assertEqual(read(self.root, DATA, "load_makeflag_file.csv"),
                         "writers,service_per_second,insert_floor_per_second,"
                         "ratio_to_floor_median,ratio_to_floor_min,ratio_to_floor_max,locked,"
                         "latency_p99_ms,latency_max_ms\n1,500,,,,,,,\n64,900,,,,,,,\n")
        page = read(self.root, "docs", "performance.md")
        self.assertIn("From part `c`, 2030-01-01 00:00, build abc1234:", page)
        self.assertIn("| c. POST /MakeFlag, distinct flags, 1 writer | 500/s |  |  |", page)
        # The other parts' tables stay as they were, with the date and build the TSV gives them.
        d_date = next(r[2] for r in committed if r[0] == "d" and r[1] == "date")
        d_build = next(r[2] for r in committed if r[0] == "d" and r[1] == "build")
        self.assertIn(f"From part `d`, {d_date}, build {d_build}:", page)

    def test_every_csv_file_survives_the_way_through_tsv_lines(self):
        for schema in tsv.SCHEMAS:
            with self.subTest(csv=schema.name):
                path = os.path.join(ROOT, DATA, schema.name)
                rows = tsv.from_csv(schema, path)
                self.assertTrue(rows)
                self.assertTrue(all(tsv.in_csv(r[1], schema.part) for r in rows))
                self.assertEqual(tsv.to_csv(schema, rows), read(path))


if __name__ == "__main__":
    unittest.main()
