"""The one output of bench/run, and what bench/docs makes of it.

A TSV with the columns part, metric, value, unit, reference: one line a figure. `reference`
names the floor or the build a ratio (unit `ratio`) is taken against, and is empty for a
measured figure. Each part also has a `date` line (when it ran, UTC), a `build` line (the
commit of the binary it measured) and with --baseline a `baseline` line (the other build's),
so that every figure drawn or tabled from it can say which part and which run made it.

The pictures' CSV files are the same figures laid out as rows: each CSV below has its key
columns (one row per writer count, ledger size, ...) and its value columns, and a TSV line
per cell, named "<label of the row>: <column>", which is how both directions stay one mapping.
"""

import csv
import io
import re

COLUMNS = ("part", "metric", "value", "unit", "reference")
META = ("date", "build", "baseline")


class Csv:
    def __init__(self, name, part, label, keys, values, reference="", references=None):
        self.name, self.part, self.label = name, part, label
        self.keys, self.values = keys, values
        self.reference, self.references = reference, references or {}
        groups = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>.+?)", re.escape(label))
        self.pattern = re.compile(r"^" + groups + r": (?P<column>[a-z0-9 ]+)$")

    def header(self):
        return self.keys + self.values

    def metric(self, row, column):
        return self.label.format(**row) + ": " + column.replace("_", " ")

    def against(self, column):
        if column in self.references:
            return self.references[column]
        return self.reference if unit_of(column, "1") == "ratio" else ""


def unit_of(column, value):
    if not is_number(value):
        return ""
    words = column.split("_")
    for word, unit in (("ms", "ms"), ("us", "us"), ("kib", "KiB")):
        if word in words:
            return unit
    if "ratio" in words or "to" in words:
        return "ratio"
    if column.endswith("per_second"):
        return "1/s"
    return ""


def is_number(text):
    return re.fullmatch(r"-?\d+(\.\d+)?", text) is not None


SCHEMAS = [
    Csv("kdf_load.csv", "kdfload", "GET / with credentials, {connections} connections, {side}",
        ["connections", "side"],
        ["requests_per_second", "ratio_to_floor", "latency_p50_ms", "latency_p99_ms",
         "cpu_us_per_request", "errors", "generator_cpu_ratio"],
        reference="cores / single-chain derivation time (kdf_bench)",
        references={"generator_cpu_ratio": "the service's CPU in the same run"}),
    Csv("load_makeflag_file.csv", "c", "MakeFlag, {writers} writers", ["writers"],
        ["service_per_second", "insert_floor_per_second", "ratio_to_floor_median",
         "ratio_to_floor_min", "ratio_to_floor_max", "locked", "latency_p99_ms",
         "latency_max_ms"],
        reference="SQLite single-row inserts/s (insert_floor), in the same rounds"),
    Csv("load_getflags_file.csv", "d", "GetFlags, {rows} rows", ["rows"],
        ["service_p50_ms", "service_p99_ms", "select_p50_ms", "select_p99_ms", "errors"]),
    Csv("load_makeflag_pg.csv", "g", "MakeFlag on PostgreSQL, {writers} writers", ["writers"],
        ["file_per_second", "postgresql_per_second", "postgresql_to_file_median",
         "postgresql_to_file_min", "postgresql_to_file_max", "postgresql_requests",
         "postgresql_failed", "file_failed"],
        reference="MakeFlag/s on the file ledger, in the same rounds"),
    Csv("load_getflags_pg.csv", "g", "GetFlags on PostgreSQL, {rows} rows", ["rows"],
        ["latency_p50_ms", "latency_p99_ms", "p50_ratio_to_smallest", "p99_ratio_to_smallest",
         "requests", "errors"],
        reference="the same on the smallest ledger"),
    Csv("load_overload.csv", "k", "overload, default kernels, fin, even, {multiplier} x C",
        ["multiplier"],
        ["capacity_per_second", "target_ms", "goodput_ratio_none", "goodput_ratio_target",
         "goodput_ratio_before", "p99_ms_none", "p99_ms_target", "p99_ms_before",
         "derivations_per_ok_none", "derivations_per_ok_target", "derivations_per_ok_before",
         "status_503_none", "status_503_target"],
        reference="C, the capacity with a new connection a request"),
    Csv("load_overload_runs.csv", "k",
        "open loop, {kernel}, {give_up}, {arrivals}, {multiplier} x C, {side}",
        ["kernel", "give_up", "arrivals", "multiplier", "side"],
        ["capacity_per_second", "goodput_ratio", "p99_ms", "derivations_per_ok",
         "status_503_received_of_written", "fd_exhaustion_lines", "generator_cpu_ratio",
         "cpu_loop_kdf_other_percent", "rss_kib"],
        reference="C, the capacity with a new connection a request",
        references={"generator_cpu_ratio": "the service's CPU in the same run"}),
]
BY_FILE = {s.name: s for s in SCHEMAS}


def read(path):
    """The figure lines of a TSV file (its header left out)."""
    with open(path, newline="", encoding="utf-8") as f:
        lines = list(csv.reader(f, delimiter="\t"))
    if not lines or tuple(lines[0]) != COLUMNS:
        raise ValueError(f"{path}: not a bench/run TSV (header {'  '.join(COLUMNS)})")
    return [tuple(line) for line in lines[1:] if line]


def text(rows):
    out = io.StringIO()
    writer = csv.writer(out, delimiter="\t", lineterminator="\n")
    writer.writerow(COLUMNS)
    writer.writerows(rows)
    return out.getvalue()


def merge(old, new):
    """`old` with every part that `new` has replaced by new's lines, new parts at the end."""
    parts = {r[0] for r in new}
    kept = [r for r in old if r[0] not in parts]
    return kept + list(new)


def meta(rows, part):
    """{"date": ..., "build": ...} of a part."""
    return {r[1]: r[2] for r in rows if r[0] == part and r[1] in META}


def from_csv(schema, path):
    """TSV lines of one CSV file a benchmark wrote."""
    out = []
    with open(path, newline="", encoding="utf-8") as f:
        for row in csv.DictReader(f):
            for column in schema.values:
                value = row.get(column, "")
                if value != "":
                    out.append((schema.part, schema.metric(row, column), value,
                                unit_of(column, value), schema.against(column)))
    return out


def to_csv(schema, rows):
    """The CSV file's text from the TSV lines of its part; None when there are none."""
    table, order = {}, []
    columns = {c.replace("_", " "): c for c in schema.values}
    for part, metric, value, _, _ in rows:
        if part != schema.part:
            continue
        match = schema.pattern.match(metric)
        if not match or match["column"] not in columns:
            continue
        key = tuple(match[k] for k in schema.keys)
        if key not in table:
            table[key] = dict(zip(schema.keys, key))
            order.append(key)
        table[key][columns[match["column"]]] = value
    if not order:
        return None
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(schema.header())
    for key in order:
        writer.writerow([table[key].get(c, "") for c in schema.header()])
    return out.getvalue()


def in_csv(metric, part):
    """Whether a line is a cell of one of the pictures' CSV files."""
    return any(s.part == part and s.pattern.match(metric) for s in SCHEMAS)


def csv_files_of(part):
    return [s for s in SCHEMAS if s.part == part]


# ---- the Markdown tables the load scripts print ----

NUMBER = re.compile(r"^\s*(-?\d+(?:\.\d+)?)\s*([^\s(,;]*)")
UNITS = {"", "us", "ms", "s", "/s", "KiB", "MiB", "GiB", "%", "us/request", "ticks/1000",
         "MiB/s", "requests"}
NAMED = re.compile(r"^([a-z][a-z0-9 -]*?) (-?\d+(?:\.\d+)?) ?(ms|s|us|KiB|MiB|/s)?$")


def measured(text):
    """(value, unit) of a table cell such as "401 us" or "4123/s (CPU 512 us/request)"."""
    match = NUMBER.match(text.replace("**", ""))
    if not match:
        return None
    unit = match.group(2)
    if unit not in UNITS:
        unit = ""  # "0.91 of one server": words, not a unit
    return match.group(1), "1/s" if unit == "/s" else unit


def markdown_rows(text):
    """The rows of every Markdown table in `text`: (header cells, row cells)."""
    rows, header, lines = [], None, text.splitlines()
    for i, line in enumerate(lines):
        if not line.startswith("|"):
            header = None
            continue
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if set("".join(cells)) <= set("-: "):
            continue
        if i + 1 < len(lines) and lines[i + 1].startswith("|---"):
            header = [c.lower() for c in cells]
            continue
        if header:
            rows.append((header, cells))
    return rows


def figures_of_tables(part, text, baseline_name):
    """TSV rows from the Markdown tables a script printed."""
    out = []
    for header, cells in markdown_rows(text):
        row = dict(zip(header, cells))
        metric = cells[0]
        value = row.get("measured")
        if value and measured(value):
            out.append((part, metric, *measured(value), ""))
            # "659/s; locked 0; p99 8 ms, max 22 ms": the named figures after the first.
            for piece in re.split(r"[;,] ", value.replace("**", ""))[1:]:
                named = NAMED.match(piece.strip())
                if named:
                    unit = named[3] or ""
                    out.append((part, f"{metric}: {named[1]}", named[2],
                                "1/s" if unit == "/s" else unit, ""))
        reference = row.get("floor or reference") or row.get("reference") or ""
        if measured(reference) and measured(reference)[0] == reference:
            reference = f"reference {reference}"  # a bare figure: the row's metric names it
        ratio_key = next((h for h in header if h == "ratio" or h.startswith("after/before")),
                         None)
        if ratio_key and measured(row[ratio_key]):
            against = reference
            if ratio_key.startswith("after/before"):
                against = baseline_name
                spread = row.get("spread of the ratios")
                if spread:
                    against += f" (spread {spread})"
            out.append((part, metric, measured(row[ratio_key])[0], "ratio", against))
    return out
