"""scripts/figures draws every performance figure from the committed CSV files, and after a
benchmark run from the CSV files in its raw outputs folder. Each SVG must parse, carry its
series and axis labels, and match the committed picture when the same gnuplot drew it."""

import csv
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "figures")
FIGURES = os.path.join(ROOT, "docs", "figures")
SVG = "{http://www.w3.org/2000/svg}"



def kdf_sides():
    """The sides of the committed kdf_load.csv beyond batched and single, in plot order."""
    with open(os.path.join(FIGURES, "data", "kdf_load.csv"), encoding="utf-8") as f:
        present = {row.split(",")[1] for row in f.read().splitlines()[1:] if row}
    return [s for s in ("sha2", "sha4", "avx512", "baseline") if s in present]


SIDES = kdf_sides()
# Each figure's series, in plot order, and words its axes must carry. The kdf figures draw the
# sides a run may lack (each kernel forced, a baseline binary) only when the data has them.
EXPECTED = {
    "kdf_throughput": (["batched", "FLAGVAULT_KDF=single"]
                       + [f"FLAGVAULT_KDF={s}" if s != "baseline" else
                          "baseline binary (--baseline)" for s in SIDES] + ["floor"],
                       ["connections", "requests/s"]),
    "kdf_latency": (["batched p99", "FLAGVAULT_KDF=single p99"]
                    + (["baseline p99"] if "baseline" in SIDES else [])
                    + ["batched p50", "FLAGVAULT_KDF=single p50"]
                    + (["baseline p50"] if "baseline" in SIDES else []),
                    ["connections", "latency (ms)"]),
    "makeflag": (["file ledger", "target 0.9", "PostgreSQL / file", "same rate"],
                 ["writers", "SQLite single-row inserts/s", "on the file ledger"]),
    "getflags": (["GetFlags p99", "GetFlags median", "direct SELECT p99", "direct SELECT median",
                  "GetFlags p99", "GetFlags median", "target 1.5"],
                 ["rows in the ledger", "latency (ms)", "on the smallest ledger"]),
    "overload": (["no queue target", "FLAGVAULT_QUEUE_TARGET_MS=100",
                  "the build before (no target)", "ideal min(offered, 1)"],
                 ["offered load", "goodput"]),
}


def has_before(path):
    """Whether the overload data carries a baseline's run (bench/run k --baseline)."""
    with open(path, newline="", encoding="utf-8") as f:
        return any(row.get("goodput_ratio_before") for row in csv.DictReader(f))


def figures(*args):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True, timeout=60)


def series_and_text(path):
    """The titles of the plotted series (gnuplot names each plot's group), and all text."""
    root = ET.parse(path).getroot()
    titles = [group.find(SVG + "title").text for group in root.iter(SVG + "g")
              if group.get("id", "").startswith("gnuplot_plot_")]
    text = " ".join("".join(node.itertext()) for node in root.iter(SVG + "text"))
    return titles, text


@unittest.skipUnless(shutil.which("gnuplot"), "gnuplot is not installed (package gnuplot-nox)")
class FiguresTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="flagvault-figures.")
        self.addCleanup(self.tmp.cleanup)

    def test_committed_data_draws_every_figure(self):
        out = os.path.join(self.tmp.name, "out")
        done = figures("--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        # A warning means a series without points: a column name the data lacks, say.
        self.assertEqual(done.stderr, "")
        self.assertEqual(sorted(os.listdir(out)), sorted(f"{n}.svg" for n in EXPECTED))
        version = subprocess.run(["gnuplot", "--version"], capture_output=True, text=True).stdout
        for name, (series, labels) in EXPECTED.items():
            with self.subTest(figure=name):
                drawn = os.path.join(out, name + ".svg")
                titles, text = series_and_text(drawn)
                if name == "overload" and not has_before(os.path.join(FIGURES, "data",
                                                                      "load_overload.csv")):
                    # A run without a baseline draws no build before.
                    series = [t for t in series if t != "the build before (no target)"]
                self.assertEqual(titles, series)
                for label in labels:
                    self.assertIn(label, text)
                with open(drawn, encoding="utf-8") as f:
                    made = f.read()
                with open(os.path.join(FIGURES, name + ".svg"), encoding="utf-8") as f:
                    committed = f.read()
                # Another gnuplot draws differently; with the one that drew the committed
                # pictures, they must be what the committed data gives.
                producer = re.search(r"<desc>Produced by GNUPLOT ([^<]*?) *</desc>", committed)
                if producer and producer[1] in version:
                    self.assertTrue(made == committed,
                                    f"docs/figures/{name}.svg is not drawn from the committed "
                                    "CSV files: run scripts/figures")

    def test_a_benchmark_folder_replaces_the_data_it_carries(self):
        data = os.path.join(self.tmp.name, "data")
        shutil.copytree(os.path.join(FIGURES, "data"), data)
        raw = os.path.join(self.tmp.name, "raw")
        os.mkdir(raw)
        # As bench/kdf_load.sh writes it after a run without --baseline.
        fresh = ("connections,side,requests_per_second,ratio_to_floor,latency_p50_ms,"
                 "latency_p99_ms,cpu_us_per_request,errors\n"
                 "1,batched,1850,0.36,0.50,0.92,468,0\n1,single,1790,0.34,0.49,1.00,470,0\n"
                 "64,batched,9100,1.75,6.74,11.97,175,0\n64,single,4500,0.86,11.96,79.00,419,1\n")
        with open(os.path.join(raw, "kdf_load.csv"), "w") as f:
            f.write(fresh)
        out = os.path.join(self.tmp.name, "out")
        done = figures("--from", raw, "--data", data, "--out", out)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(data, "kdf_load.csv")) as f:
            self.assertEqual(f.read(), fresh)
        with open(os.path.join(data, "load_makeflag_pg.csv")) as f, \
                open(os.path.join(FIGURES, "data", "load_makeflag_pg.csv")) as g:
            self.assertEqual(f.read(), g.read())
        titles, _ = series_and_text(os.path.join(out, "kdf_throughput.svg"))
        # No baseline in the run: no key entry for it.
        self.assertEqual([t for t in titles if not t.startswith("gnuplot_plot_")],
                         ["batched", "FLAGVAULT_KDF=single", "floor"])

    def test_a_folder_without_benchmark_data_is_refused(self):
        done = figures("--from", self.tmp.name, "--out", os.path.join(self.tmp.name, "out"))
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("no benchmark CSV file", done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.tmp.name, "out")))


if __name__ == "__main__":
    unittest.main()
