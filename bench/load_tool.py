#!/usr/bin/env python3
"""Helpers of bench/load.sh that are easier in Python than in shell.

  free-port                      a free TCP port on 127.0.0.1
  auth USER PASS                 the Authorization header value for Basic credentials
  auths PREFIX PASS N            N header values, one a line, for users PREFIX-1 .. PREFIX-N
  key-checksum USER PASS         the key checksum the service files a client's flags under
  ledger PATH ROWS USER PASS N   a ledger of ROWS rows, N of them the client's; writes the body
                                 GET /GetFlags must answer to PATH.expected
  pg-ledger PATH ROWS USER PASS N
                                 the SQL that fills the PostgreSQL ledger's table with as
                                 many rows, to PATH; the answer as for `ledger`
  idle-conns PID PORT COUNT      resident memory of the service idle and with COUNT idle
                                 keep-alive connections open
  big-body PID PORT USER PASS BYTES
                                 peak resident memory while one client streams BYTES blanks and
                                 then "{}" to POST /MakeFlag
  big-answers PID PORT USER PASS N
                                 peak resident memory per answer while N answers of GET
                                 /GetFlags for the client USER PASS are in flight at once
  burst PID PORT COUNT [USER PASS]
                                 resident memory before, during and after COUNT connections
                                 that each make one request (with credentials if given) and
                                 close
  peak-burst PID PORT KIND COUNT USER PASS
                                 COUNT keep-alive connections open and idle, then one request
                                 on each at once (KIND: root = GET / with credentials, makeflag
                                 = POST /MakeFlag of distinct flags, getflags = GET /GetFlags):
                                 the service's threads and resident memory sampled every 5 ms,
                                 their peaks against the idle connections' figures
  probe PORT USER PASS SECONDS SOURCE
                                 sequential GET / with credentials on one keep-alive connection
                                 from the local address SOURCE (127.0.0.2: another client
                                 address than a flood's): latency median and p99
  report RESULTS                 the Markdown table of load.sh from its "name value" lines
  csv RESULTS DIR                the figures of parts c, d and g as CSV files in DIR, one per
                                 part that ran (scripts/figures draws them)

Every network call goes to 127.0.0.1 only and has a time-out; results go to standard output as
"name value" pairs, one line.
"""

import base64
import csv
import hashlib
import os
import random
import re
import socket
import sqlite3
import statistics
import sys
import threading
import time

SALT = b"flagvault"
ITERATIONS = 4096
HOST = "127.0.0.1"

# The service's table statement, byte for byte.
CREATE_TABLE = ("\n\tCREATE TABLE IF NOT EXISTS flags ("
                "\n\t\tflag_checksum TEXT PRIMARY KEY,"
                "\n\t\tkey_checksum TEXT,"
                "\n\t\tflag_enc TEXT"
                "\n\t);"
                "\n\t")
assert len(CREATE_TABLE) == 113


def key_text(user, password):
    raw = hashlib.pbkdf2_hmac("sha256", f"{user}:{password}".encode(), SALT, ITERATIONS, 32)
    return base64.b64encode(raw)


def key_checksum(user, password):
    return hashlib.sha1(key_text(user, password)).hexdigest()


def encipher(flag, key):
    return base64.b64encode(bytes(b ^ key[i % len(key)] for i, b in enumerate(flag))).decode()


def auth_header(user, password):
    return "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


def build_ledger(path, rows, user, password, own):
    """Rows of other clients with random checksums and cipher texts, made by SQLite itself for
    speed; the client's `own` flags spread evenly through the file (in rowid order, the order
    of a scan), so a select meets them all along its way."""
    if os.path.exists(path):
        os.remove(path)
    key = key_text(user, password)
    own_sum = hashlib.sha1(key).hexdigest()
    tag = random.Random(rows).getrandbits(64)
    flags = [f"load bench flag {i} {tag:016x}" for i in range(own)]
    others = rows - own
    # Cipher texts of 24 to 44 characters, as flags of 16 to 32 bytes get. Sorted by flag
    # checksum only to build faster: a select scans the table in rowid order and never reads
    # the primary-key index, so the order of the keys does not change what it costs.
    other_rows = ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
                  "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) "
                  "SELECT lower(hex(randomblob(20))), lower(hex(randomblob(20))), "
                  "substr(hex(randomblob(22)), 1, 24 + abs(random()) % 21) FROM n ORDER BY 1")
    own_row = "INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES (?, ?, ?)"

    conn = sqlite3.connect(path)
    # Build settings only: none of them is kept in the file.
    for pragma in ("synchronous = OFF", "journal_mode = MEMORY", "cache_size = -262144"):
        conn.execute("PRAGMA " + pragma)
    conn.execute(CREATE_TABLE)
    with conn:
        done = 0
        for i, flag in enumerate(flags):
            # Half a segment of other rows before the first own row, a whole one between.
            target = others * (2 * i + 1) // (2 * own)
            if target > done:
                conn.execute(other_rows, (target - done,))
                done = target
            data = flag.encode()
            conn.execute(own_row, (hashlib.sha1(data).hexdigest(), own_sum, encipher(data, key)))
        if others > done:
            conn.execute(other_rows, (others - done,))
    count = conn.execute("SELECT count(*) FROM flags").fetchone()[0]
    conn.close()
    if count != rows:
        raise RuntimeError(f"ledger holds {count} rows, expected {rows}")
    expected = "{" + ",".join(f'"flag_{i}":"{f}"' for i, f in enumerate(flags)) + "}"
    with open(path + ".expected", "w") as out:
        out.write(expected)
    print(f"rows {rows} own {len(flags)} key_checksum {own_sum} bytes {os.path.getsize(path)}")


def pg_ledger(path, rows, user, password, own):
    """SQL that fills the (empty) table of the PostgreSQL ledger like build_ledger fills the
    file: the client's `own` rows enciphered as the service does, spread evenly through the
    insert order (so through `seq` and the heap), between rows of other clients made by the
    server from generate_series. The others are rows // 10 clients of about 10 rows each, every
    client's rows spread through the table as interleaved inserts leave them; their checksums
    are md5-based fakes of the right length (40 hexadecimal digits)."""
    key = key_text(user, password)
    own_sum = hashlib.sha1(key).hexdigest()
    tag = f"{random.Random(rows).getrandbits(64):016x}"
    flags = [f"load bench flag {i} {tag}" for i in range(own)]
    others = rows - own
    clients = max(1, others // 10)

    def other_rows(first, last):
        return ("INSERT INTO flags (flag_checksum, key_checksum, flag_enc) SELECT "
                f"md5('{tag}f' || i) || left(md5('{tag}g' || i), 8), "
                f"md5('{tag}k' || i % {clients}) || left(md5('{tag}l' || i % {clients}), 8), "
                f"left(md5('{tag}e' || i) || md5('{tag}x' || i), 24 + i % 21) "
                f"FROM generate_series({first}, {last}) AS i;\n")

    sql = ["BEGIN;\n"]
    done = 0
    for i, flag in enumerate(flags):
        target = others * (2 * i + 1) // (2 * own)
        if target > done:
            sql.append(other_rows(done + 1, target))
            done = target
        data = flag.encode()
        sql.append("INSERT INTO flags (flag_checksum, key_checksum, flag_enc) VALUES "
                   f"('{hashlib.sha1(data).hexdigest()}', '{own_sum}', "
                   f"'{encipher(data, key)}');\n")
    if others > done:
        sql.append(other_rows(done + 1, others))
    sql.append("COMMIT;\n")
    with open(path, "w") as out:
        out.write("".join(sql))
    expected = "{" + ",".join(f'"flag_{i}":"{f}"' for i, f in enumerate(flags)) + "}"
    with open(path + ".expected", "w") as out:
        out.write(expected)
    print(f"rows {rows} own {len(flags)} other_clients {clients} key_checksum {own_sum}")


def status_field(pid, name):
    """A field of /proc/PID/status in KiB (VmRSS, VmHWM) or as a count (Threads)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {name} for process {pid}")


def settled(pid, name="VmRSS", rounds=20, pause=0.25):
    """The field once two readings in a row agree within 1%, or the last of `rounds`."""
    last = status_field(pid, name)
    for _ in range(rounds):
        time.sleep(pause)
        now = status_field(pid, name)
        if abs(now - last) <= last // 100:
            return now
        last = now
    return last


def read_answer(sock):
    """Reads one answer with a Content-Length body; returns (status, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed before the answer's header")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise RuntimeError("connection closed inside the answer's body")
        body += chunk
    return status, body[:length]


def idle_conns(pid, port, count):
    """Each connection sends one request without credentials (the cheapest answer), reads its
    401 and then stays open and silent: an idle keep-alive connection."""
    request = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
    warm = socket.create_connection((HOST, port), timeout=10)
    warm.sendall(request)
    read_answer(warm)
    warm.close()
    time.sleep(0.5)
    rss_idle = settled(pid)
    threads_idle = status_field(pid, "Threads")
    socks = []
    start = time.monotonic()
    try:
        for _ in range(count):
            s = socket.create_connection((HOST, port), timeout=10)
            socks.append(s)
            s.sendall(request)
            status, _ = read_answer(s)
            if status != 401:
                raise RuntimeError(f"answer {status}, expected 401")
        opened = time.monotonic() - start
        rss_with = settled(pid)
        threads_with = status_field(pid, "Threads")
    finally:
        for s in socks:
            s.close()
    per_conn = (rss_with - rss_idle) * 1024 / count
    print(f"connections {count} open_seconds {opened:.2f} rss_idle_kib {rss_idle} "
          f"rss_with_kib {rss_with} threads_idle {threads_idle} threads_with {threads_with} "
          f"bytes_per_connection {per_conn:.0f}")


def big_body(pid, port, user, password, blanks):
    """Streams the body in 1 MiB pieces while a sampler notes the service's resident size;
    the peak is VmHWM, reset to the current size just before the body starts."""
    chunk = b" " * (1 << 20)
    body_size = blanks + 2
    head = (f"POST /MakeFlag HTTP/1.1\r\nHost: 127.0.0.1\r\n"
            f"Authorization: {auth_header(user, password)}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {body_size}\r\n\r\n").encode()
    # Make sure the ledger and a connection thread have been used once before the baseline.
    warm = socket.create_connection((HOST, port), timeout=10)
    warm.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 f"Authorization: {auth_header(user, password)}\r\n\r\n".encode())
    read_answer(warm)
    warm.close()
    time.sleep(0.5)
    rss_before = settled(pid)
    reset = True
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")  # resets VmHWM to the current resident size
    except OSError:
        reset = False
    hwm_before = status_field(pid, "VmHWM")

    samples = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            try:
                samples.append(status_field(pid, "VmRSS"))
            except (OSError, RuntimeError):
                return
            stop.wait(0.05)

    sampler = threading.Thread(target=sample)
    sampler.start()
    start = time.monotonic()
    try:
        s = socket.create_connection((HOST, port), timeout=60)
        s.sendall(head)
        sent = 0
        while sent < blanks:
            piece = chunk if blanks - sent >= len(chunk) else chunk[: blanks - sent]
            s.sendall(piece)
            sent += len(piece)
        s.sendall(b"{}")
        status, body = read_answer(s)
        s.close()
    finally:
        stop.set()
        sampler.join()
    seconds = time.monotonic() - start
    hwm = status_field(pid, "VmHWM")
    base = rss_before if reset else hwm_before
    print(f"body_bytes {body_size} seconds {seconds:.2f} mib_per_second "
          f"{body_size / (1 << 20) / seconds:.0f} status {status} answer {body.decode()!r} "
          f"rss_before_kib {rss_before} hwm_reset {int(reset)} hwm_before_kib {hwm_before} "
          f"hwm_kib {hwm} max_sampled_rss_kib {max(samples) if samples else 0} "
          f"growth_kib {hwm - base}")


def big_answers(pid, port, user, password, count):
    """`count` clients ask GET /GetFlags of one client with many flags at once and read the
    answers slowly enough that they are all in flight together; the peak is VmHWM, reset to
    the current size just before."""
    request = (f"GET /GetFlags HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Authorization: {auth_header(user, password)}\r\n\r\n").encode()
    warm = socket.create_connection((HOST, port), timeout=120)
    warm.sendall(request)
    status, body = read_answer(warm)
    warm.close()
    if status != 200:
        raise RuntimeError(f"answer {status}")
    answer_kib = len(body) / 1024
    del body
    time.sleep(0.5)
    rss_before = settled(pid)
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")
    socks = [socket.create_connection((HOST, port), timeout=120) for _ in range(count)]
    for s in socks:
        s.sendall(request)
    # Nothing is read until every answer has been made and is waiting to go out.
    time.sleep(2 + count)
    rss_in_flight = status_field(pid, "VmRSS")
    sizes = []
    for s in socks:
        status, body = read_answer(s)
        sizes.append(len(body))
        s.close()
    hwm = status_field(pid, "VmHWM")
    rss_after = settled(pid)
    per_answer = (hwm - rss_before) / count
    in_flight = (rss_in_flight - rss_before) / count
    print(f"answers {count} answer_kib {answer_kib:.0f} rss_before_kib {rss_before} "
          f"hwm_kib {hwm} rss_in_flight_kib {rss_in_flight} rss_after_kib {rss_after} "
          f"peak_kib_per_answer {per_answer:.0f} peak_ratio {per_answer / answer_kib:.2f} "
          f"in_flight_kib_per_answer {in_flight:.0f} in_flight_ratio {in_flight / answer_kib:.2f}")


def burst(pid, port, count, user=None, password=None):
    """`count` connections at once, each with one request (GET /, with credentials if given),
    then all closed: resident size before, with them open, and once the service has settled
    after."""
    auth = f"Authorization: {auth_header(user, password)}\r\n" if user else ""
    request = f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n{auth}\r\n".encode()
    rss_start = settled(pid)
    socks = []
    try:
        for _ in range(count):
            s = socket.create_connection((HOST, port), timeout=30)
            s.sendall(request)
            socks.append(s)
        for s in socks:
            read_answer(s)
        rss_open = settled(pid)
    finally:
        for s in socks:
            s.close()
    time.sleep(8)  # threads started for the burst end after 5 s without work
    rss_after = settled(pid)
    print(f"burst {count} rss_start_kib {rss_start} rss_open_kib {rss_open} "
          f"rss_after_kib {rss_after} threads_after {status_field(pid, 'Threads')}")

def peak_burst(pid, port, kind, count, user, password):
    auth = auth_header(user, password)
    tag = f"{os.getpid()}-{time.time_ns()}"

    def request(i):
        if kind == "root":
            return f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n\r\n".encode()
        if kind == "getflags":
            return (f"GET /GetFlags HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}"
                    "\r\n\r\n").encode()
        body = f'{{"flag":"burst {tag} {i}"}}'
        return (f"POST /MakeFlag HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: {auth}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n{body}").encode()

    requests = [request(i) for i in range(count)]
    socks = [socket.create_connection((HOST, port), timeout=120) for _ in range(count)]
    try:
        rss_idle = settled(pid)
        threads_idle = status_field(pid, "Threads")
        peak = {"Threads": threads_idle, "VmRSS": rss_idle}
        done = threading.Event()

        def sample():
            while not done.is_set():
                for name in peak:
                    try:
                        peak[name] = max(peak[name], status_field(pid, name))
                    except (OSError, RuntimeError):
                        return
                time.sleep(0.005)

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.monotonic()
        try:
            for s, r in zip(socks, requests):
                s.sendall(r)
            ok = 0
            for s in socks:
                status, _ = read_answer(s)
                ok += status == 200
        finally:
            done.set()
            sampler.join()
        seconds = time.monotonic() - start
    finally:
        for s in socks:
            s.close()
    per_request = (peak["VmRSS"] - rss_idle) / count
    print(f"kind {kind} count {count} ok {ok} seconds {seconds:.2f} threads_idle {threads_idle} "
          f"threads_peak {peak['Threads']} rss_idle_kib {rss_idle} rss_peak_kib {peak['VmRSS']} "
          f"kib_per_request {per_request:.1f}")


def probe(port, user, password, seconds, source):
    request = (f"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: "
               f"{auth_header(user, password)}\r\n\r\n").encode()
    s = socket.create_connection((HOST, port), timeout=30, source_address=(source, 0))
    latencies = []
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            t0 = time.perf_counter()
            s.sendall(request)
            status, _ = read_answer(s)
            latencies.append(time.perf_counter() - t0)
            if status != 200:
                raise RuntimeError(f"answer {status}, expected 200")
    finally:
        s.close()
    latencies.sort()
    p50 = latencies[len(latencies) // 2] * 1e6
    p99 = latencies[min(len(latencies) - 1, len(latencies) * 99 // 100)] * 1e6
    print(f"requests {len(latencies)} p50_us {p50:.0f} p99_us {p99:.0f}")


# Targets, each with the comparison that meets it.
TARGET_DERIVATION = 1.15      # derivation <= 1.15 x 8192 compressions
TARGET_401 = 0.9              # 401/s >= 0.9 x nginx
TARGET_ROOT = 0.85            # GET / with credentials >= 0.85 x cores / derivation
TARGET_MAKEFLAG = 0.9         # MakeFlag/s >= 0.9 x its floor, with no "database is locked"
TARGET_GETFLAGS = 1.2         # GetFlags latency <= 1.2 x the direct select
TARGET_IDLE_KIB = 64          # resident KiB per idle keep-alive connection
TARGET_BODY_MIB = 4           # peak growth over a 1 GiB body: "a few MiB"
TARGET_ANSWER_RATIO = 1.2     # resident memory per GetFlags answer in flight <= 1.2 x its size
TARGET_READS_AMONG_WRITES = 5  # GetFlags p99 among 4 or 8 writers <= 5 x its p99 with none
TARGET_PG_MAKEFLAG = 2        # MakeFlag/s on PostgreSQL, 64 writers >= 2 x the file's, 0 failed
TARGET_PG_GETFLAGS = 1.5      # GetFlags latency on PostgreSQL <= 1.5 x its latency at 10 000 rows
TARGET_ROOT_CPU = 0.45        # CPU per GET / with credentials <= 0.45 x one single-chain derivation
TARGET_BURST_THREADS = 16     # threads at every moment of a burst: loops + workers + 4
TARGET_BURST_KIB = 64         # resident memory per request waiting in a burst
TARGET_FLOOD_RATIO = 5        # another address's p99 beside a flood <= 5 x its p99 alone


def read_results(path):
    values = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    values.setdefault(parts[0], []).append(float(parts[1]))
                except ValueError:
                    pass
    return values


def report(path):
    """The table of bench/load.sh, in Markdown. Throughputs take the best round, latencies the
    lowest: the least disturbed measurement on a shared machine."""
    v = read_results(path)
    best = lambda k: max(v[k]) if k in v else float("nan")
    low = lambda k: min(v[k]) if k in v else float("nan")
    mean = lambda k: sum(v[k]) / len(v[k]) if k in v else float("nan")
    total = lambda k: sum(v[k]) if k in v else float("nan")
    rows = []

    def cpu_per_request(prefix):
        """Service CPU time per answered request, in microseconds, lowest over the rounds."""
        hz = best("clock_ticks_per_second")
        ticks = v.get(prefix + "_cpu_ticks", [])
        requests = v.get(prefix + "_requests", [])
        per = [t * 1e6 / hz / n for t, n in zip(ticks, requests) if n]
        return min(per) if per else float("nan")

    def row(figure, measured, reference, ratio, target, met):
        rows.append((figure, measured, reference, f"{ratio:.2f}" if ratio == ratio else "-",
                     target, "yes" if met else "**no**"))

    deriv = low("kdf_derivation_us")
    compressions = low("kdf_compressions_us")
    ratio = deriv / compressions
    row("key derivation (kdf_bench, best CPU time)", f"{deriv:.0f} us",
        f"8192 SHA-256 compressions {compressions:.0f} us", ratio, f"<= {TARGET_DERIVATION}",
        ratio <= TARGET_DERIVATION)

    cores = best("cores")
    floor_b = cores * 1e6 / deriv
    if "a_flagvault_rps" in v:
        nginx, fv = best("a_nginx_rps"), best("a_flagvault_rps")
        # Every answer of both must have been a 401 (the generator counts any other status).
        all_401 = (total("a_flagvault_status_errors") == 0 and
                   total("a_nginx_status_errors") == 0)
        ratio = fv / nginx
        row("a. 401 without credentials, 64 connections",
            f"{fv:.0f}/s (CPU {cpu_per_request('a_flagvault'):.0f} us/request)",
            f"nginx `return 401` {nginx:.0f}/s (CPU {cpu_per_request('a_nginx'):.0f} us/request)",
            ratio, f">= {TARGET_401}", ratio >= TARGET_401 and all_401)

        root = best("b_rps")
        errors = total("b_status_errors") + total("b_socket_errors")
        ratio = root / floor_b
        row("b. GET / with credentials, 64 connections",
            f"{root:.0f}/s (CPU {cpu_per_request('b'):.0f} us/request)"
            + (f", {errors:.0f} errors" if errors else ""),
            f"{cores:.0f} cores / {deriv:.0f} us = {floor_b:.0f}/s", ratio, f">= {TARGET_ROOT}",
            ratio >= TARGET_ROOT and errors == 0)
        cpu = cpu_per_request("b")
        row("b. the service's CPU per GET / with credentials, 64 connections",
            f"{cpu:.0f} us/request", f"one single-chain derivation {deriv:.0f} us", cpu / deriv,
            f"<= {TARGET_ROOT_CPU}", cpu / deriv <= TARGET_ROOT_CPU)

    for w in (1, 16, 64):
        k = f"c_w{w}_"
        if k + "ok_per_second" not in v:
            continue
        # The floor and the service took turns: one ratio per round, the median reported.
        floors, oks = v[k + "floor"], v[k + "ok_per_second"]
        ratios = sorted(ok / min(floor_b, fl) for ok, fl in zip(oks, floors))
        half = len(ratios) // 2
        ratio = ratios[half] if len(ratios) % 2 else (ratios[half - 1] + ratios[half]) / 2
        inserts = mean(k + "floor")
        ok = mean(k + "ok_per_second")
        locked = total(k + "locked")
        other = total(k + "non200") - locked
        sock = total(k + "socket_errors")
        measured = (f"{ok:.0f}/s; locked {locked:.0f}"
                    + (f", other non-200 {other:.0f}" if other else "")
                    + (f", socket errors {sock:.0f}" if sock else "")
                    + f"; p99 {best(k + 'latency_p99_us') / 1000:.0f} ms"
                    + f", max {best(k + 'latency_max_us') / 1000:.0f} ms")
        reference = (f"min(b {floor_b:.0f}/s, SQLite inserts {inserts:.0f}/s); "
                     f"{len(ratios)} rounds, floor {min(floors):.0f} to {max(floors):.0f}/s, "
                     f"round ratios {' '.join(f'{r:.2f}' for r in ratios)}")
        if w == 1:
            # One connection runs its requests in series: derivation and insert add up.
            serial = 1e6 / (1e6 / inserts + deriv)
            reference += f"; in series with the derivation {serial:.0f}/s"
        row(f"c. POST /MakeFlag, distinct flags, {w} writer{'s' if w > 1 else ''}", measured,
            reference, ratio,
            f">= {TARGET_MAKEFLAG}, 0 locked", ratio >= TARGET_MAKEFLAG and locked == 0)

    for n in (10000, 100000, 1000000):
        k = f"d_{n}_"
        if k + "service_p50_us" not in v:
            continue
        errors = total(k + "service_errors")
        for name, q in (("median", "p50"), ("p99", "p99")):
            svc, sel = low(f"{k}service_{q}_us"), low(f"{k}select_{q}_us")
            ratio = svc / sel
            row(f"d. GET /GetFlags {n:,} rows".replace(",", " ") + f", {name}",
                f"{svc / 1000:.2f} ms" + (f", {errors:.0f} errors" if errors else ""),
                f"direct SELECT {sel / 1000:.2f} ms (+ derivation: {(sel + deriv) / 1000:.2f} ms,"
                f" ratio {svc / (sel + deriv):.2f})",
                ratio, f"<= {TARGET_GETFLAGS}", ratio <= TARGET_GETFLAGS and errors == 0)

    if "f_w0_p99_us" in v:
        alone = low("f_w0_p99_us")
        for w in (4, 8):
            k = f"f_w{w}_"
            if k + "p99_us" not in v:
                continue
            p99 = low(k + "p99_us")
            errors = total(k + "read_errors") + total(k + "write_errors")
            ratio = p99 / alone
            row(f"f. GET /GetFlags 100 flags, 3 readers, {w} writers, p99",
                f"{p99 / 1000:.2f} ms (median {low(k + 'p50_us') / 1000:.2f} ms; "
                f"{total(k + 'reads'):.0f} reads, {total(k + 'writes'):.0f} writes, "
                f"{errors:.0f} not 200)",
                f"no writers: p99 {alone / 1000:.2f} ms (median {low('f_w0_p50_us') / 1000:.2f} ms)",
                ratio, f"<= {TARGET_READS_AMONG_WRITES}, all 200",
                ratio <= TARGET_READS_AMONG_WRITES and errors == 0 and
                total("f_w0_read_errors") == 0)

    pg_rows(v, rows, row)
    wait_rows(v, rows, row)
    failover_rows(v, row)

    if "e_bytes_per_connection" not in v:
        rows_out(rows, v)
        return
    per_conn = best("e_bytes_per_connection") / 1024
    row(f"e. resident memory per idle keep-alive connection",
        f"{per_conn:.1f} KiB",
        f"idle {best('e_rss_idle_kib') / 1024:.1f} MiB, with 10 000 connections "
        f"{best('e_rss_with_kib') / 1024:.1f} MiB ({best('e_threads_with'):.0f} threads)",
        float("nan"), f"<= {TARGET_IDLE_KIB} KiB", per_conn <= TARGET_IDLE_KIB)
    growth = best("e_body_growth_kib") / 1024
    status = best("e_body_status")
    row("e. peak resident growth, 1 GiB body to POST /MakeFlag",
        f"{growth:.1f} MiB (answer {status:.0f}, {best('e_body_mib_per_second'):.0f} MiB/s)",
        f"before {best('e_body_rss_before_kib') / 1024:.1f} MiB, peak (VmHWM) "
        f"{best('e_body_hwm_kib') / 1024:.1f} MiB", float("nan"), f"<= {TARGET_BODY_MIB} MiB",
        growth <= TARGET_BODY_MIB and status == 200)
    if "e_answers_in_flight_ratio" in v:
        answer = best("e_answers_answer_kib") / 1024
        in_flight, peak = best("e_answers_in_flight_ratio"), best("e_answers_peak_ratio")
        row("e. resident memory per GetFlags answer in flight, 8 answers of 300 000 flags",
            f"{in_flight * answer:.1f} MiB (peak {peak * answer:.1f} MiB)",
            f"answer {answer:.1f} MiB", in_flight, f"<= {TARGET_ANSWER_RATIO}",
            in_flight <= TARGET_ANSWER_RATIO)
    if "e_burst_rss_after_kib" in v:
        start, after = best("e_burst_rss_start_kib") / 1024, best("e_burst_rss_after_kib") / 1024
        row("e. resident memory after a burst of 19 000 connections has closed",
            f"{after:.1f} MiB (with them open {best('e_burst_rss_open_kib') / 1024:.1f} MiB)",
            f"before the burst {start:.1f} MiB", after / start, "-", True)

    rows_out(rows, v)


def wait_rows(v, rows, row):
    """Parts h and i: threads and memory of bursts, the p99 of one address beside a flood."""
    def first(name):
        return v[name][0] if name in v else float("nan")

    count = first("h_burst")
    for kind, label in (("root", "GET / with credentials"), ("makeflag", "MakeFlag, ledger file"),
                        ("pg_getflags", "GetFlags, PostgreSQL")):
        k = f"h_new_{kind}_"
        if k + "threads_peak" not in v:
            continue
        threads, kib = first(k + "threads_peak"), first(k + "kib_per_request")
        ok = first(k + "ok")
        before = (f"build before: {first(f'h_before_{kind}_threads_peak'):.0f} threads, "
                  f"{first(f'h_before_{kind}_kib_per_request'):.1f} KiB/request"
                  if f"h_before_{kind}_threads_peak" in v else "no baseline")
        row(f"h. burst of {count:.0f} {label}: threads at peak",
            f"{threads:.0f} (idle {first(k + 'threads_idle'):.0f}); {ok:.0f} answered 200",
            before, float("nan"), f"<= {TARGET_BURST_THREADS}",
            threads <= TARGET_BURST_THREADS and ok == count)
        row(f"h. burst of {count:.0f} {label}: resident memory per request",
            f"{kib:.1f} KiB", before, float("nan"), f"<= {TARGET_BURST_KIB} KiB",
            kib <= TARGET_BURST_KIB)
    for side in ("new", "before"):
        k = f"i_{side}_"
        if k + "flooded_p99_us" not in v:
            continue
        quiet, flooded = first(k + "quiet_p99_us"), first(k + "flooded_p99_us")
        ratio = flooded / quiet
        row(f"i. p99 of another address beside a 256-connection flood ({side} build)",
            f"{flooded / 1000:.2f} ms (flood {first(k + 'flood_rps'):.0f}/s)",
            f"alone {quiet / 1000:.2f} ms", ratio, f"<= {TARGET_FLOOD_RATIO}",
            ratio <= TARGET_FLOOD_RATIO)


def failover_rows(v, row):
    """Part j: the PostgreSQL ledger on a three-node Patroni cluster."""
    if "j_cluster_to_single_makeflag" not in v:
        return
    first = lambda k: v[k][0] if k in v else float("nan")
    ratio = first("j_cluster_to_single_makeflag")
    row("j. MakeFlag on a Patroni cluster (synchronous, strict)", f"{ratio:.2f} of one server",
        "one PostgreSQL server", ratio, "-", True)
    for fault in ("kill", "switchover"):
        failed = first(f"j_{fault}_non200") + first(f"j_{fault}_socket_errors")
        row(f"j. answers around a {fault} of the primary",
            f"{first(f'j_{fault}_requests'):.0f} requests, {failed:.0f} not 200; p99 "
            f"{first(f'j_{fault}_latency_p99_us') / 1e6:.1f} s, longest "
            f"{first(f'j_{fault}_latency_max_us') / 1e6:.1f} s", "-", float("nan"),
            "all 200", failed == 0)


def pg_rows(v, rows, row):
    """Part g: the PostgreSQL ledger beside the file."""
    total = lambda k: sum(v[k]) if k in v else float("nan")
    low = lambda k: min(v[k]) if k in v else float("nan")
    writers = sorted({int(k[3:k.index("_", 3)]) for k in v
                      if k.startswith("g_w") and k.endswith("_pg_ok_per_second")})
    for w in writers:
        k = f"g_w{w}_"
        files, pgs = v[k + "file_ok_per_second"], v[k + "pg_ok_per_second"]
        ratios = sorted(p / f if f else float("inf") for p, f in zip(pgs, files))
        half = len(ratios) // 2
        ratio = ratios[half] if len(ratios) % 2 else (ratios[half - 1] + ratios[half]) / 2
        failed = total(k + "pg_non200") + total(k + "pg_socket_errors")
        file_failed = total(k + "file_non200") + total(k + "file_socket_errors")
        mean = lambda name: sum(v[k + name]) / len(v[k + name])

        def cpu(name, side):
            """CPU microseconds per request over all rounds."""
            hz, n = max(v.get("clock_ticks_per_second", [100])), total(k + side + "_requests")
            return total(k + name) * 1e6 / hz / n if k + name in v and n else float("nan")

        measured = (f"PostgreSQL {mean('pg_ok_per_second'):.0f}/s, {failed:.0f} failed"
                    f" of {total(k + 'pg_requests'):.0f}; p99 {low(k + 'pg_latency_p99_us') / 1000:.0f} ms;"
                    f" CPU {cpu('pg_cpu_ticks', 'pg'):.0f} us/request"
                    f" + server {cpu('pg_server_cpu_ticks', 'pg'):.0f} us")
        reference = (f"file {mean('file_ok_per_second'):.0f}/s, {file_failed:.0f} failed"
                     f" ({total(k + 'file_locked'):.0f} locked);"
                     f" CPU {cpu('file_cpu_ticks', 'file'):.0f} us/request; p99 "
                     f"{low(k + 'file_latency_p99_us') / 1000:.0f} ms; {len(ratios)} rounds, "
                     f"round ratios {' '.join(f'{r:.2f}' for r in ratios)}")
        if w == 64:
            target, met = f">= {TARGET_PG_MAKEFLAG}, 0 failed", ratio >= TARGET_PG_MAKEFLAG
        else:
            target, met = "0 failed", True
        row(f"g. POST /MakeFlag on PostgreSQL, distinct flags, {w} writer{'s' if w > 1 else ''}"
            " of their own credentials", measured, reference, ratio, target, met and failed == 0)

    sizes = sorted(int(m[1]) for m in map(re.compile(r"g_(\d+)_p50_us$").match, v) if m)
    if not sizes:
        return
    base = sizes[0]
    for n in sizes:
        k = f"g_{n}_"
        errors = total(k + "errors")
        for name, q in (("median", "p50"), ("p99", "p99")):
            lat, ref = low(f"{k}{q}_us"), low(f"g_{base}_{q}_us")
            ratio = lat / ref
            label = f"{n:,}".replace(",", " ")
            row(f"g. GET /GetFlags on PostgreSQL, 10 flags, {label} rows, {name}",
                f"{lat / 1000:.2f} ms, {total(k + 'count'):.0f} requests"
                + (f", {errors:.0f} errors" if errors else ""),
                f"{base:,} rows: {ref / 1000:.2f} ms".replace(",", " "), ratio,
                f"<= {TARGET_PG_GETFLAGS}" if n != base else "-",
                (ratio <= TARGET_PG_GETFLAGS or n == base) and errors == 0)


def rows_out(rows, v):
    head = ("figure", "measured", "floor or reference", "ratio", "target", "met")
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    missed = [r[0] for r in rows if r[5] != "yes"]
    print()
    print(f"targets met: {len(rows) - len(missed)} of {len(rows)}")
    if "g_loadavg_1min" in v:
        print("load average (1 min) at the start and the end of g: "
              + ", ".join(f"{x:.2f}" for x in v["g_loadavg_1min"]))
    if "g_pg_connections" in v:
        print(f"FLAGVAULT_LEDGER_CONNECTIONS={v['g_pg_connections'][0]:.0f}")


def write_csvs(path, folder):
    """The figures of parts c, d and g, as in the table (throughputs the mean of the rounds, ratios
    the median of the rounds' ratios with their range, latencies the lowest of the rounds), one
    row per writer count or ledger size. Only parts that ran get a file."""
    v = read_results(path)
    ms = lambda us: f"{us / 1000:.2f}"
    mean = lambda k: sum(v[k]) / len(v[k])
    total = lambda k: f"{sum(v[k]):.0f}" if k in v else ""

    def write(name, head, rows):
        if rows:
            with open(os.path.join(folder, name), "w", newline="") as f:
                out = csv.writer(f, lineterminator="\n")
                out.writerow(head)
                out.writerows(rows)

    def ratios(tops, bottoms):
        r = [t / b if b else float("inf") for t, b in zip(tops, bottoms)]
        return [f"{statistics.median(r):.2f}", f"{min(r):.2f}", f"{max(r):.2f}"]

    floor_b = max(v["cores"]) * 1e6 / min(v["kdf_derivation_us"]) if "cores" in v else float("inf")
    rows = []
    for w in (1, 16, 64):
        k = f"c_w{w}_"
        if k + "ok_per_second" in v:
            floors = [min(floor_b, f) for f in v[k + "floor"]]
            rows.append([w, f"{mean(k + 'ok_per_second'):.0f}", f"{mean(k + 'floor'):.0f}",
                         *ratios(v[k + "ok_per_second"], floors), total(k + "locked"),
                         ms(max(v[k + "latency_p99_us"])), ms(max(v[k + "latency_max_us"]))])
    write("load_makeflag_file.csv",
          ["writers", "service_per_second", "insert_floor_per_second", "ratio_to_floor_median",
           "ratio_to_floor_min", "ratio_to_floor_max", "locked", "latency_p99_ms",
           "latency_max_ms"], rows)

    rows = []
    for n in (10000, 100000, 1000000):
        k = f"d_{n}_"
        if k + "service_p50_us" in v:
            rows.append([n, *(ms(min(v[f"{k}{side}_{q}_us"]))
                              for side in ("service", "select") for q in ("p50", "p99")),
                         total(k + "service_errors")])
    write("load_getflags_file.csv",
          ["rows", "service_p50_ms", "service_p99_ms", "select_p50_ms", "select_p99_ms", "errors"],
          rows)

    rows = []
    writers = sorted({int(k[3:k.index("_", 3)]) for k in v
                      if k.startswith("g_w") and k.endswith("_pg_ok_per_second")})
    for w in writers:
        k = f"g_w{w}_"
        failed = lambda side: sum(v.get(k + side + "_non200", []) +
                                  v.get(k + side + "_socket_errors", []))
        rows.append([w, f"{mean(k + 'file_ok_per_second'):.0f}",
                     f"{mean(k + 'pg_ok_per_second'):.0f}",
                     *ratios(v[k + "pg_ok_per_second"], v[k + "file_ok_per_second"]),
                     total(k + "pg_requests"), f"{failed('pg'):.0f}", f"{failed('file'):.0f}"])
    write("load_makeflag_pg.csv",
          ["writers", "file_per_second", "postgresql_per_second", "postgresql_to_file_median",
           "postgresql_to_file_min", "postgresql_to_file_max", "postgresql_requests",
           "postgresql_failed", "file_failed"], rows)

    sizes = sorted(int(m[1]) for m in map(re.compile(r"g_(\d+)_p50_us$").match, v) if m)
    rows = []
    for n in sizes:
        k, base = f"g_{n}_", f"g_{sizes[0]}_"
        rows.append([n, ms(min(v[k + "p50_us"])), ms(min(v[k + "p99_us"])),
                     f"{min(v[k + 'p50_us']) / min(v[base + 'p50_us']):.2f}",
                     f"{min(v[k + 'p99_us']) / min(v[base + 'p99_us']):.2f}",
                     total(k + "count"), total(k + "errors")])
    write("load_getflags_pg.csv",
          ["rows", "latency_p50_ms", "latency_p99_ms", "p50_ratio_to_smallest",
           "p99_ratio_to_smallest", "requests", "errors"], rows)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    command, args = argv[1], argv[2:]
    if command == "free-port":
        print(free_port())
    elif command == "auth":
        print(auth_header(*args))
    elif command == "auths":
        for i in range(1, int(args[2]) + 1):
            print(auth_header(f"{args[0]}-{i}", args[1]))
    elif command == "key-checksum":
        print(key_checksum(*args))
    elif command == "ledger":
        build_ledger(args[0], int(args[1]), args[2], args[3], int(args[4]))
    elif command == "pg-ledger":
        pg_ledger(args[0], int(args[1]), args[2], args[3], int(args[4]))
    elif command == "idle-conns":
        idle_conns(int(args[0]), int(args[1]), int(args[2]))
    elif command == "big-body":
        big_body(int(args[0]), int(args[1]), args[2], args[3], int(args[4]))
    elif command == "big-answers":
        big_answers(int(args[0]), int(args[1]), args[2], args[3], int(args[4]))
    elif command == "burst":
        burst(int(args[0]), int(args[1]), int(args[2]), *args[3:5])
    elif command == "peak-burst":
        peak_burst(int(args[0]), int(args[1]), args[2], int(args[3]), args[4], args[5])
    elif command == "probe":
        probe(int(args[0]), args[1], args[2], float(args[3]), args[4])
    elif command == "report":
        report(args[0])
    elif command == "csv":
        write_csvs(args[0], args[1])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
