#!/usr/bin/env bash
# Load benchmark of flagvault. Every figure is a ratio against a floor or a reference measured
# in the same run (the machine is shared and noisy, so absolute figures mean little):
#   derivation     kdf_bench: one key derivation against 8192 SHA-256 compressions
#   a. 401/s       requests without credentials, against nginx answering the same 401
#   b. GET / /s    with credentials, against cores / derivation time
#                  (every part's load: overload_load, its keep-alive closed loop but for k's
#                  open loop; its own CPU per request against the server's beside a, b and i)
#   c. MakeFlag/s  distinct flags at 1, 16 and 64 writers, against min(b's floor, raw SQLite
#                  single-row inserts/s from bench/insert_floor.cpp); "database is locked"
#                  answers counted
#   d. GetFlags    median and p99 latency on ledgers of 10 000, 100 000 and 1 000 000 rows,
#                  against the same select timed directly on the file (bench/select_floor.cpp)
#   e. memory      resident size idle, per idle keep-alive connection (10 000 held open), the
#                  peak while one client streams a 1 GiB body to POST /MakeFlag, per GetFlags
#                  answer in flight (8 answers of 300 000 flags at once), and after a burst of
#                  19 000 connections with credentials has closed
#   f. GetFlags    p99 latency of a 100-flag GetFlags (3 readers) while 0, 4 and 8 keep-alive
#   among inserts  writers store flags of other credentials, against its p99 with none; every
#                  answer must be 200
#   g. PostgreSQL  the PostgreSQL ledger (a throwaway PostgreSQL 15 server, durable defaults)
#      ledger      beside the file: MakeFlag/s at 1, 16 and 64 writers, each writer with
#                  credentials of its own, on the file and on PostgreSQL in turns, as a
#                  PostgreSQL/file ratio with failed inserts counted; GetFlags median and p99
#                  of a 10-flag client on PostgreSQL ledgers of 10 000, 100 000 and 1 000 000
#                  rows, against its latency at 10 000
#   h. bursts      2 000 requests at once on 2 000 open keep-alive connections, for GET / with
#                  credentials and MakeFlag on the file, and GetFlags on PostgreSQL: the
#                  service's threads (sampled every 5 ms) and resident memory per request at
#                  their peak; with --baseline, the same for that binary in the same run
#   i. fairness    p99 of sequential GET / with credentials from 127.0.0.2 while 127.0.0.1
#                  floods GET / with credentials on 256 connections, against its p99 alone;
#                  again with the flood's generator under nice -n 19 (the flood's client and the
#                  service share the cores, so the first figure also has the client's share in
#                  it), and with the same flood sent to a second instance (the machine's share:
#                  the same load on the cores, none of it in the probed instance's queues),
#                  and the p99 beside the flood to this instance against beside the flood to
#                  the second (what the service adds to what the machine shares); with
#                  --baseline, the same for that binary
#   j. failover    (not by default: --only j) the PostgreSQL ledger on a three-node Patroni
#                  cluster (bench/failover_bench.py): MakeFlag/s against one PostgreSQL server,
#                  and the answers around a kill of the primary and around a switchover
#                  (requests, answers not 200, p99, longest)
#   l. ledger sync MakeFlag/s with FLAGVAULT_LEDGER_SYNC=extra (the default) against normal, at
#                  1 and 64 writers, the two in turns on fresh ledgers (L_ROUNDS pairs, the
#                  order swapped each round), as a ratio per round and their median; with the
#                  raw insert floor (bench/insert_floor.cpp) at each level beside them
#   m. sealing     CPU of the service per MakeFlag (16 writers, distinct flags) and per GetFlags
#                  of a client with 100 flags (16 readers), with FLAGVAULT_LEDGER_KEYRING
#                  against without, in turns on fresh ledgers (M_ROUNDS rounds, the order
#                  rotated); with --baseline, that binary (unsealed) beside them
#   k. overload    for the default kernels (auto) and for single: the capacity C with a new
#                  connection per request (closed loop, 64 clients, distinct users), then an
#                  open loop of GET / with credentials at 1, 2 and 4 x C arrivals/s
#                  (bench/overload_load.cpp: a new connection for each arrival, distinct
#                  credentials, evenly spaced, latency from the scheduled time, given up after
#                  1000 ms with a FIN or a reset), without and with FLAGVAULT_QUEUE_TARGET_MS,
#                  and at 2 x C with Poisson arrivals, each run on a fresh service: 200 answers
#                  within the time-out per second against C, their p99, the 503s that reached a
#                  waiting client against those written, key derivations per 200 answer (the
#                  service's metrics), descriptors and resident memory after the run (and 12 s
#                  later at 4 x C), accept errors for want of descriptors, and the generator's
#                  CPU per request against the service's; with --baseline, the same for that
#                  binary (its own C). The service runs on CPU 0, the generator on CPUs 1 and
#                  2 (CPU 1 on a two-core machine).
#
# Usage: bench/load.sh [--quick] [--bin PATH] [--tools DIR] [--kdf-bench PATH] [--out DIR] [--only LIST]
#                      [--pg-writers LIST] [--pg-sizes LIST] [--pg-connections N]
#   --quick       shorter runs, no 1 000 000-row ledger: the parts' set times of load add up
#                 to 139 s instead of 528 s (g alone 50 instead of 174; each part's in
#                 docs/performance.md), set-up (ledgers, servers, parts e and h) on top; k adds
#                 22 s instead of 72 (plus up to 6 s per run to drain and stop), i's flood under
#                 nice 7 s instead of 14
#   --bin         the flagvault binary (default build/default/flagvault)
#   --tools DIR   where kdf_bench, the floors, overload_load and flagvault-ledger are (default:
#                 beside the flagvault binary; a baseline binary is measured with this build's)
#   --kdf-bench   the kdf_bench binary (default: in the tools' folder)
#   --out         directory for raw outputs (default: a new directory under /tmp)
#   --only LIST   run only these parts, comma-separated, of: ab, c, d, e, f, g, h, i, j, k, l, m (the
#                 derivation always runs: b's and c's floors need it); for instance --only c;
#                 none: the derivation alone
#   --pg-writers  g's writer counts, comma-separated (default 1,16,64; empty: none)
#   --pg-sizes    g's ledger sizes in rows, comma-separated (default as d's; empty: none)
#   --pg-connections N
#                 FLAGVAULT_LEDGER_CONNECTIONS of g's PostgreSQL instance (default: unset, the
#                 service's default)
#   --baseline BIN
#                 parts h, i and k also measure this flagvault binary (the build before a change)
#   --queue-target MS
#                 k's FLAGVAULT_QUEUE_TARGET_MS (default 100)
#   --overload-load PATH
#                 the load generator (default: overload_load in the tools' folder)
#
# The table goes to the raw outputs' table.md; the figures of parts c, d and g also go there as
# load_makeflag_file.csv, load_getflags_file.csv, load_makeflag_pg.csv and load_getflags_pg.csv
# (one row per writer count or ledger size), k's as load_overload.csv (one row per multiple of
# C); scripts/figures draws them.
#
# Needs nginx, curl and python3 (scripts/install-deps and the
# nginx-light package); g needs PostgreSQL 15's server and psql (scripts/install-deps).
# Targets only loopback: 127.0.0.1, and part k's generator also 127.0.0.2 to 127.0.0.16 (the
# client address stays 127.0.0.1; see bench/overload_load.cpp). Every run is bounded in time,
# the whole script is bounded by a time-out, and it stops every process it started, by process
# id.

set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
BIN=$REPO/build/default/flagvault
KDF=""
TOOLS=""
QUICK=0
OUT=""
ONLY=ab,c,d,e,f,g,h,i,k,l,m
BASELINE=""
K_TARGET_MS=100
LOADGEN=""
PG_WRITERS="" PG_SIZES="" PG_CONNECTIONS=""
PG_WRITERS_SET=0 PG_SIZES_SET=0

usage() { sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

ARGS=("$@")
while (($#)); do
  case $1 in
    --quick) QUICK=1 ;;
    --bin) BIN=${2:?--bin needs a path}; shift ;;
    --kdf-bench) KDF=${2:?--kdf-bench needs a path}; shift ;;
    --tools) TOOLS=${2:?--tools needs a folder}; shift ;;
    --out) OUT=${2:?--out needs a directory}; shift ;;
    --only) ONLY=${2:?--only needs a list}; shift ;;
    --pg-writers) PG_WRITERS=${2?--pg-writers needs a list}; PG_WRITERS_SET=1; shift ;;
    --pg-sizes) PG_SIZES=${2?--pg-sizes needs a list}; PG_SIZES_SET=1; shift ;;
    --pg-connections) PG_CONNECTIONS=${2:?--pg-connections needs a count}; shift ;;
    --baseline) BASELINE=${2:?--baseline needs a path}; shift ;;
    --queue-target) K_TARGET_MS=${2:?--queue-target needs milliseconds}; shift ;;
    --overload-load) LOADGEN=${2:?--overload-load needs a path}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "load.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done

if ((QUICK)); then
  SECS=3 WARM=1 ROUNDS=1 LIMIT=240 KDF_ARGS=(--benchmark_repetitions=3)
  SIZES=(10000 100000) C_SECS=3 C_ROUNDS=2 L_ROUNDS=2 M_ROUNDS=2
else
  SECS=10 WARM=2 ROUNDS=2 LIMIT=840 KDF_ARGS=()
  SIZES=(10000 100000 1000000) C_SECS=4 C_ROUNDS=4 L_ROUNDS=4 M_ROUNDS=4
fi
# Part g starts a PostgreSQL server and fills ledgers of up to a million rows with SQL.
if [[ ,$ONLY, == *,g,* ]]; then
  LIMIT=$((LIMIT + (QUICK ? 240 : 480)))
fi
# Part j: a cluster of nine processes, three rounds and two faults.
if [[ ,$ONLY, == *,j,* ]]; then
  LIMIT=$((LIMIT + 600))
fi
# Part k: two capacity runs and 28 open-loop runs (twice that with a baseline), each on a
# service started for it, the 4 x C ones left idle 12 s after.
if [[ ,$ONLY, == *,k,* ]]; then
  LIMIT=$((LIMIT + (QUICK ? 900 : 1500) * (${#BASELINE} > 0 ? 2 : 1)))
fi
# Part l: 16 runs of the service and 16 of the insert floor.
if [[ ,$ONLY, == *,l,* ]]; then
  LIMIT=$((LIMIT + (QUICK ? 120 : 300)))
fi
# Part m: up to 12 services, each with two runs and a hundred flags stored first.
if [[ ,$ONLY, == *,m,* ]]; then
  LIMIT=$((LIMIT + (QUICK ? 120 : 300)))
fi
# Parts h and i: a PostgreSQL server too, and each binary in turn.
if [[ ,$ONLY, == *,h,* || ,$ONLY, == *,i,* ]]; then
  LIMIT=$((LIMIT + 600))
fi
WRITERS=(1 16 64)
IDLE_CONNECTIONS=10000
BODY_BLANKS=$((1 << 30))
CONNS=64
USER_ID=loadbench
PASSWORD='correct horse'

# The whole run under one time-out. timeout puts itself and everything below it into one
# process group and signals that group when time runs out, so nothing started here outlives it.
if [[ -z ${FLAGVAULT_LOAD_BOUNDED:-} ]]; then
  export FLAGVAULT_LOAD_BOUNDED=1
  exec timeout -k 20 "$LIMIT" bash "${BASH_SOURCE[0]}" "${ARGS[@]}"
fi

die() { echo "load.sh: $*" >&2; exit 1; }

# "none": the derivation alone.
[[ $ONLY == none ]] && ONLY=""
IFS=, read -r -a SECTIONS <<<"$ONLY"
for section in "${SECTIONS[@]}"; do
  [[ $section =~ ^(ab|c|d|e|f|g|h|i|j|k|l|m)$ ]] \
    || die "unknown part \"$section\" in --only (ab, c, d, e, f, g, h, i, j, k, l, m)"
done
if ((PG_WRITERS_SET)); then IFS=, read -r -a G_WRITERS <<<"$PG_WRITERS"; else G_WRITERS=("${WRITERS[@]}"); fi
if ((PG_SIZES_SET)); then IFS=, read -r -a G_SIZES <<<"$PG_SIZES"; else G_SIZES=("${SIZES[@]}"); fi
for count in "${G_WRITERS[@]}" "${G_SIZES[@]}" $PG_CONNECTIONS; do
  [[ $count =~ ^[1-9][0-9]*$ ]] || die "\"$count\" is not a count"
done

[[ -z $TOOLS ]] && TOOLS=$(dirname "$BIN")
[[ -z $KDF ]] && KDF=$TOOLS/kdf_bench
for tool in nginx curl python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
if [[ ,$ONLY, == *,g,* || ,$ONLY, == *,h,* ]]; then
  for tool in psql pg_config setpriv; do
    command -v "$tool" >/dev/null || die "$tool is missing (parts g and h)"
  done
fi
if [[ -n $BASELINE ]]; then
  [[ -x $BASELINE ]] || die "no flagvault binary at $BASELINE (--baseline)"
  BASELINE=$(realpath "$BASELINE")
fi
[[ -x $BIN ]] || die "no flagvault binary at $BIN (build it, or give --bin)"
[[ -x $KDF ]] || die "no kdf_bench at $KDF (give --kdf-bench)"
[[ -z $LOADGEN ]] && LOADGEN=$TOOLS/overload_load
[[ -x $LOADGEN ]] || die "no overload_load at $LOADGEN (build its target, or give --overload-load)"
LOADGEN=$(realpath "$LOADGEN")
if [[ ,$ONLY, == *,k,* ]]; then
  [[ $K_TARGET_MS =~ ^[1-9][0-9]*$ ]] && ((K_TARGET_MS <= 60000)) \
    || die "--queue-target: \"$K_TARGET_MS\" is not a number of milliseconds from 1 to 60000"
fi
# The steps run in directories of their own.
BIN=$(realpath "$BIN")
KDF=$(realpath "$KDF")
# 10 000 held connections need as many descriptors here and in the service, which inherits it.
ulimit -n 20000 || die "cannot raise the descriptor limit to 20000"

RAW=${OUT:-$(mktemp -d /tmp/flagvault-load.XXXXXX)}
mkdir -p "$RAW"
RAW=$(cd "$RAW" && pwd)
RESULTS=$RAW/results.txt
: >"$RESULTS"
TOOL=(python3 "$HERE/load_tool.py")
CORES=$(nproc)
AUTH=$("${TOOL[@]}" auth "$USER_ID" "$PASSWORD")

# ---- processes: each one started here is remembered by id and stopped by id ----

source "$HERE/lib.sh"
source "$HERE/pg.sh"
FV_PID="" NGINX_PID="" WRITERS_PID="" G_FILE_PID="" G_PG_PID=""

cleanup() {
  stop_pid "$WRITERS_PID"
  stop_pid "$CHILD"
  stop_pid "$FV_PID"
  stop_pid "$NGINX_PID"
  stop_pid "$G_FILE_PID"
  stop_pid "$G_PG_PID"
  pg_stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

record() { echo "$1 $2" >>"$RESULTS"; }

# extra_row FIGURE MEASURED REFERENCE RATIO: a row for figures that load_tool.py's table does
# not know (i under nice, k), printed after it.
extra_row() { printf '| %s | %s | %s | %s |\n' "$@" >>"$RAW/table_extra.md"; }
# ms MICROSECONDS, ratio A B: for the rows ("-" where a figure is missing).
ms() { awk -v us="$1" 'BEGIN { if (us == "") print "-"; else printf "%.2f", us / 1000 }'; }
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "" || b == "" || b + 0 == 0) print "-"; else printf "%.2f", a / b }'
}

# start_service DIR [BINARY [VARIABLE=VALUE...]]: flagvault (or BINARY) in DIR (its ledger is
# DIR/specimen_ledger.db) on a free port, with the given settings.
start_service() {
  local dir=$1 bin=${2:-$BIN}
  shift $(($# < 2 ? $# : 2))
  mkdir -p "$dir"
  FV_PORT=$("${TOOL[@]}" free-port)
  (cd "$dir" && exec env PORT="$FV_PORT" FLAGVAULT_MODE=release "$@" "$bin" >>"$dir/service.out" \
     2>>"$dir/service.err") &
  FV_PID=$!
  wait_ready "$FV_PORT" "$FV_PID" || die "flagvault did not start in $dir (see service.err)"
}

stop_service() { stop_pid "$FV_PID"; FV_PID=""; }

start_nginx() {
  local dir=$RAW/nginx
  mkdir -p "$dir"
  NGINX_PORT=$("${TOOL[@]}" free-port)
  cat >"$dir/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log;
events { worker_connections 4096; }
http {
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location / {
      add_header WWW-Authenticate 'Basic realm="restricted", charset="UTF-8"' always;
      return 401;
    }
  }
}
EOF
  nginx -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" >"$dir/nginx.out" 2>&1 &
  NGINX_PID=$!
  wait_ready "$NGINX_PORT" "$NGINX_PID" || die "nginx did not start (see $dir/error.log)"
}

# gen_run OUTPUT CONNECTIONS SECONDS PORT [overload_load options...]: the keep-alive closed
# loop of overload_load on min(2, connections) threads, one user's credentials unless the
# options say otherwise. Its output: "name value" lines (per_second, requests, ok_per_second,
# non200, locked, duplicate, status_errors, socket_errors, latency_*), and cpu_ms, the
# generator's own CPU.
# The server's CPU ticks during the run go into the output too (server_cpu_ticks), of
# GEN_SERVER_PID if set, else of the service started last.
gen_run() {
  local output=$1 conns=$2 secs=$3 port=$4 pid=${GEN_SERVER_PID:-$FV_PID} t0
  shift 4
  t0=$(cpu_ticks "$pid")
  run $((secs + 90)) "$output" "$LOADGEN" closed "$port" "$secs" --conns "$conns" --users 1 \
    --threads $((conns < 2 ? conns : 2)) "$@" || die "overload_load failed, see $output"
  echo "server_cpu_ticks $(($(cpu_ticks "$pid") - t0))" >>"$output"
}

# generator_files FIGURE OUTPUT...: the generator's CPU per request against the server's over
# those gen_run outputs, a row of the table.
generator_files() {
  local figure=$1 file g=0 t=0 n=0
  shift
  for file in "$@"; do
    g=$((g + $(value "$file" cpu_ms))) t=$((t + $(value "$file" server_cpu_ticks)))
    n=$((n + $(value "$file" requests)))
  done
  ((n > 0 && t > 0)) || return 0
  extra_row "$figure" "$(awk -v g=$g -v n=$n 'BEGIN { printf "%.1f us", 1000 * g / n }')" \
    "$(awk -v t=$t -v n=$n -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "service %.1f us", 1e6 * t / hz / n }')" \
    "$(awk -v g=$g -v t=$t -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", g / (1000 * t / hz) }')"
}

# generator_row FIGURE PREFIX [SERVER]: the generator's CPU per request against the server's
# (default: the service's), over
# the rounds recorded as PREFIX_generator_cpu_ms, PREFIX_cpu_ticks and PREFIX_requests: near
# 1 or above, the machine the two share, not the service, may bound the figure.
generator_row() {
  local figure=$1 p=$2 server=${3:-service}
  awk -v p="$p" -v s="$server" -v hz="$(getconf CLK_TCK)" '
    $1 == p "_generator_cpu_ms" { g += $2 } $1 == p "_cpu_ticks" { t += $2 }
    $1 == p "_requests" { n += $2 }
    END { if (n > 0 && t > 0) printf "%.1f us|%s %.1f us|%.2f\n", 1000 * g / n, s, 1e6 * t / hz / n, g / (1000 * t / hz) }' \
    "$RESULTS" | { IFS='|' read -r measured reference ratio || true
      [[ -n ${ratio:-} ]] && extra_row "$figure" "$measured" "$reference" "$ratio"; true; }
}

check_401() {  # URL NAME
  local head=$RAW/$2.401.txt
  curl -s -o /dev/null -D "$head" --max-time 5 "$1" || die "$2 does not answer"
  grep -q '^HTTP/1.1 401' "$head" || die "$2 does not answer 401 (see $head)"
  grep -qi '^www-authenticate: Basic realm="restricted", charset="UTF-8"' "$head" \
    || die "$2 lacks the challenge header (see $head)"
}

say() { printf '%s [%3ds] %s\n' "$(date +%T)" "$SECONDS" "$*" >&2; }


say "raw outputs in $RAW (binary $BIN)"

# ---- tools ----

# The floors are targets of the build (cmake --build --preset bench).
FLOORS=$(realpath "$TOOLS")
for tool in insert_floor select_floor; do
  [[ -x $FLOORS/$tool ]] || die "no $tool at $FLOORS (build them: cmake --build --preset bench)"
done

# ---- key derivation ----

say "kdf_bench"
run 300 "$RAW/kdf_bench.txt" "$KDF" --benchmark_filter='BM_DeriveKeyText|BM_CompressionFloor' \
  "${KDF_ARGS[@]}" || die "kdf_bench failed, see $RAW/kdf_bench.txt"
line=$(grep '^best CPU time per call:' "$RAW/kdf_bench.txt") || die "no result in kdf_bench.txt"
record kdf_derivation_us "$(sed -E 's/.*derivation ([0-9.]+) us.*/\1/' <<<"$line")"
record kdf_compressions_us "$(sed -E 's/.*, 8192 compressions ([0-9.]+) us.*/\1/' <<<"$line")"
record cores "$CORES"

# ---- a and b: 401 against nginx, GET / with credentials ----

section_ab() {
  say "a/b: 401 against nginx, GET / with credentials, $CONNS connections"
  start_nginx
  start_service "$RAW/ab"
  check_401 "http://127.0.0.1:$NGINX_PORT/" nginx
  check_401 "http://127.0.0.1:$FV_PORT/" flagvault
  [[ $(curl -s --max-time 5 -H "Authorization: $AUTH" "http://127.0.0.1:$FV_PORT/") == "200 OK" ]] \
    || die "GET / with credentials does not answer 200 OK"
  gen_run "$RAW/ab/warm_nginx.txt" "$CONNS" "$WARM" "$NGINX_PORT" --no-auth
  gen_run "$RAW/ab/warm_401.txt" "$CONNS" "$WARM" "$FV_PORT" --no-auth
  gen_run "$RAW/ab/warm_auth.txt" "$CONNS" "$WARM" "$FV_PORT" --user "$USER_ID" \
    --password "$PASSWORD"
  local nginx_pids
  read -r -a nginx_pids <<<"$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"
  record clock_ticks_per_second "$(getconf CLK_TCK)"
  for ((r = 1; r <= ROUNDS; r++)); do
    out=$RAW/ab/round$r
    t0=$(cpu_ticks "${nginx_pids[@]}")
    gen_run "$out.nginx.txt" "$CONNS" "$SECS" "$NGINX_PORT" --no-auth
    record a_nginx_cpu_ticks $(($(cpu_ticks "${nginx_pids[@]}") - t0))
    t0=$(cpu_ticks "$FV_PID")
    gen_run "$out.401.txt" "$CONNS" "$SECS" "$FV_PORT" --no-auth
    record a_flagvault_cpu_ticks $(($(cpu_ticks "$FV_PID") - t0))
    t0=$(cpu_ticks "$FV_PID")
    gen_run "$out.auth.txt" "$CONNS" "$SECS" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD"
    record b_cpu_ticks $(($(cpu_ticks "$FV_PID") - t0))
    record a_nginx_rps "$(value "$out.nginx.txt" per_second)"
    record a_nginx_status_errors "$(value "$out.nginx.txt" status_errors)"
    record a_nginx_requests "$(value "$out.nginx.txt" requests)"
    record a_nginx_generator_cpu_ms "$(value "$out.nginx.txt" cpu_ms)"
    record a_flagvault_rps "$(value "$out.401.txt" per_second)"
    record a_flagvault_status_errors "$(value "$out.401.txt" status_errors)"
    record a_flagvault_requests "$(value "$out.401.txt" requests)"
    record a_flagvault_generator_cpu_ms "$(value "$out.401.txt" cpu_ms)"
    record b_rps "$(value "$out.auth.txt" per_second)"
    record b_requests "$(value "$out.auth.txt" requests)"
    record b_status_errors "$(value "$out.auth.txt" status_errors)"
    record b_socket_errors "$(value "$out.auth.txt" socket_errors)"
    record b_generator_cpu_ms "$(value "$out.auth.txt" cpu_ms)"
  done
  generator_row "a. generator CPU per 401 against nginx's" a_nginx nginx
  generator_row "a. generator CPU per 401 against the service's" a_flagvault
  generator_row "b. generator CPU per GET / with credentials against the service's" b
  stop_service
  stop_pid "$NGINX_PID"
  NGINX_PID=""
  # Access lines of tens of thousands of requests: keep only the ends.
  for log in "$RAW/ab/service.out" "$RAW/nginx/access.log"; do
    { head -n 20 "$log"; echo ...; tail -n 20 "$log"; } >"$log.ends" && rm -f "$log"
  done
}

# ---- c: POST /MakeFlag with distinct flags ----

# insert_floor DIR WRITERS ROUND: the raw insert floor on the same file system as the service's
# ledger, on a fresh file, recorded for that writer count.
insert_floor() {
  run $((C_SECS + 60)) "$1/floor_$3.txt" "$FLOORS/insert_floor" "$1/floor_$3.db" "$C_SECS" 1 \
    || die "insert_floor failed, see $1/floor_$3.txt"
  record "c_w$2_floor" "$(value "$1/floor_$3.txt" per_second)"
  rm -f "$1/floor_$3.db"*
}

# A fresh ledger for each writer count, warmed up with a short run of the same load. The fsync
# cost both sides are bound by swings with the disk traffic of others within seconds, so the
# floor and the service take turns in short rounds and each round's pair gives one ratio.
section_c() {
  for w in "${WRITERS[@]}"; do
    say "c: MakeFlag, writers: $w"
    dir=$RAW/c_w$w
    mkdir -p "$dir"
    start_service "$dir/service"
    tag="w$w-$(date +%s%N)"
    gen_run "$dir/warm.txt" "$w" "$WARM" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "$tag-warm"
    for ((r = 1; r <= C_ROUNDS; r++)); do
      insert_floor "$dir" "$w" "$r"
      gen_run "$dir/run$r.txt" "$w" "$C_SECS" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "$tag-run$r"
      for name in ok_per_second requests non200 locked duplicate socket_errors latency_p50_us \
                  latency_p99_us latency_max_us; do
        record "c_w${w}_$name" "$(value "$dir/run$r.txt" "$name")"
      done
    done
    stop_service
    rm -f "$dir/service/specimen_ledger.db"*
    generator_files "c. generator CPU per MakeFlag against the service's, $w writers" \
      "$dir"/run*.txt
  done
}

# ---- l: the price of a commit that survives a power loss ----

# l_run DIR WRITERS LEVEL ROUND: one run of MakeFlag on a fresh ledger synced at LEVEL, and the
# raw insert floor at the same level, recorded as l_w<WRITERS>_<LEVEL>_*.
l_run() {
  local dir=$1/$3 w=$2 level=$3 r=$4
  mkdir -p "$dir"
  start_service "$dir/service" "$BIN" FLAGVAULT_LEDGER_SYNC="$level"
  local tag="l$w-$level-$r-$(date +%s%N)"
  gen_run "$dir/warm$r.txt" "$w" "$WARM" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "$tag-warm"
  gen_run "$dir/run$r.txt" "$w" "$C_SECS" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "$tag"
  stop_service
  rm -f "$dir/service/specimen_ledger.db"*
  FLAGVAULT_LEDGER_SYNC=$level run $((C_SECS + 60)) "$dir/floor$r.txt" "$FLOORS/insert_floor" \
    "$dir/floor$r.db" "$C_SECS" 1 || die "insert_floor failed, see $dir/floor$r.txt"
  rm -f "$dir/floor$r.db"*
  record "l_w${w}_${level}_ok_per_second" "$(value "$dir/run$r.txt" ok_per_second)"
  record "l_w${w}_${level}_non200" "$(value "$dir/run$r.txt" non200)"
  record "l_w${w}_${level}_floor_per_second" "$(value "$dir/floor$r.txt" per_second)"
}

section_l() {
  local w r level first second
  for w in 1 64; do
    say "l: MakeFlag with extra against normal, writers: $w"
    for ((r = 1; r <= L_ROUNDS; r++)); do
      if ((r % 2)); then first=extra second=normal; else first=normal second=extra; fi
      for level in "$first" "$second"; do
        l_run "$RAW/l_w$w" "$w" "$level" "$r"
      done
    done
    local extra normal fextra fnormal
    extra=$(grep "^l_w${w}_extra_ok_per_second " "$RESULTS" | awk '{ print $2 }' | tr '\n' ' ')
    normal=$(grep "^l_w${w}_normal_ok_per_second " "$RESULTS" | awk '{ print $2 }' | tr '\n' ' ')
    fextra=$(grep "^l_w${w}_extra_floor_per_second " "$RESULTS" | awk '{ print $2 }' | tr '\n' ' ')
    fnormal=$(grep "^l_w${w}_normal_floor_per_second " "$RESULTS" | awk '{ print $2 }' | tr '\n' ' ')
    # The rounds go into the reference: a measured cell holds one figure.
    extra_row "l. MakeFlag/s, $w writers, extra against normal" "-" \
      "per round: extra ${extra% }, normal ${normal% }" "$(paired_median "$extra" "$normal")"
    extra_row "l. raw inserts/s, one connection, beside the $w-writer runs, extra against normal" \
      "-" "per round: extra ${fextra% }, normal ${fnormal% }" "$(paired_median "$fextra" "$fnormal")"
    generator_files "l. generator CPU per MakeFlag against the service's, $w writers" \
      "$RAW/l_w$w"/*/run*.txt
  done
}

# paired_median "A1 A2 ..." "B1 B2 ...": the median of the ratios Ai / Bi.
paired_median() {
  awk -v a="$1" -v b="$2" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); m = 0
    for (i = 1; i <= n; i++) if (y[i] + 0 > 0) r[++m] = x[i] / y[i]
    if (m == 0) { print "-"; exit }
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
    printf "%.2f", (m % 2) ? r[(m + 1) / 2] : (r[m / 2] + r[m / 2 + 1]) / 2
  }'
}

# ---- m: what sealing the ledger costs ----

# m_run VARIANT ROUND: one service (before: --baseline; plain; sealed: with a keyring), a
# client with 100 flags, then MakeFlag and GetFlags under load, each with the service's CPU
# ticks and answers recorded as m_<VARIANT>_*.
m_run() {
  local variant=$1 r=$2 dir=$RAW/m/$1/round$2 bin=$BIN settings=()
  [[ $variant == before ]] && bin=$BASELINE
  [[ $variant == sealed ]] && settings=(FLAGVAULT_LEDGER_KEYRING="$RAW/m/keyring")
  start_service "$dir" "$bin" "${settings[@]}"
  local reader i t0
  reader=$("${TOOL[@]}" auth "reader$r" "$PASSWORD")
  for ((i = 0; i < 100; i++)); do
    curl -s -o /dev/null --max-time 10 -H "Authorization: $reader" \
      -d "{\"flag\":\"m $variant $r $i $(date +%s%N)\"}" "http://127.0.0.1:$FV_PORT/MakeFlag"
  done
  [[ $(curl -s --max-time 10 -H "Authorization: $reader" "http://127.0.0.1:$FV_PORT/GetFlags" \
       | grep -o '"flag_' | wc -l) == 100 ]] || die "m: $variant does not answer 100 flags"
  # GetFlags first, on a ledger of the client's 100 rows: what opening its rows costs. Every
  # select reads the whole ledger, so after the MakeFlag run it would also pay for the size of
  # thousands of other rows, sealed or not.
  local as_reader=(--path /GetFlags --user "reader$r" --password "$PASSWORD")
  gen_run "$dir/get-warm.txt" 16 "$WARM" "$FV_PORT" "${as_reader[@]}"
  t0=$(cpu_ticks "$FV_PID")
  gen_run "$dir/get.txt" 16 "$C_SECS" "$FV_PORT" "${as_reader[@]}"
  record "m_${variant}_get_ticks" $(($(cpu_ticks "$FV_PID") - t0))
  record "m_${variant}_get_requests" "$(value "$dir/get.txt" requests)"
  record "m_${variant}_get_errors" "$(( $(value "$dir/get.txt" status_errors) + \
    $(value "$dir/get.txt" socket_errors) ))"
  gen_run "$dir/warm.txt" 16 "$WARM" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "m-$variant-$r-warm-$(date +%s%N)"
  t0=$(cpu_ticks "$FV_PID")
  gen_run "$dir/make.txt" 16 "$C_SECS" "$FV_PORT" --user "$USER_ID" --password "$PASSWORD" --makeflag "m-$variant-$r-$(date +%s%N)"
  record "m_${variant}_make_ticks" $(($(cpu_ticks "$FV_PID") - t0))
  record "m_${variant}_make_requests" "$(value "$dir/make.txt" requests)"
  record "m_${variant}_make_non200" "$(value "$dir/make.txt" non200)"
  # And GetFlags again, now that the ledger holds the MakeFlag run's rows too.
  t0=$(cpu_ticks "$FV_PID")
  gen_run "$dir/getbig.txt" 16 "$C_SECS" "$FV_PORT" "${as_reader[@]}"
  record "m_${variant}_getbig_ticks" $(($(cpu_ticks "$FV_PID") - t0))
  record "m_${variant}_getbig_requests" "$(value "$dir/getbig.txt" requests)"
  stop_service
  rm -f "$dir/specimen_ledger.db"*
}

# m_per_request VARIANT KIND: the variant's CPU ticks per 1000 requests, over every round.
m_per_request() {
  awk -v t="m_$1_$2_ticks" -v n="m_$1_$2_requests" '
    $1 == t { ticks += $2 } $1 == n { requests += $2 }
    END { if (requests > 0) printf "%.2f", 1000 * ticks / requests }' "$RESULTS"
}

section_m() {
  local variants=(plain sealed) r i
  [[ -n $BASELINE ]] && variants+=(before)
  mkdir -p "$RAW/m"
  "$FLOORS/flagvault-ledger" new-keyring "$RAW/m/keyring" >/dev/null \
    || die "m: flagvault-ledger new-keyring failed"
  for ((r = 1; r <= M_ROUNDS; r++)); do
    say "m: sealed against plain, round $r"
    for ((i = 0; i < ${#variants[@]}; i++)); do
      m_run "${variants[$(((i + r) % ${#variants[@]}))]}" "$r"
    done
  done
  local kind label
  for kind in make get getbig; do
    case $kind in
      make) label="MakeFlag" ;;
      get) label="GetFlags of 100 flags, ledger of 101 rows" ;;
      getbig) label="GetFlags of 100 flags, ledger with the MakeFlag run's rows" ;;
    esac
    extra_row "CPU ticks per 1000 $label, sealed against plain" \
      "$(m_per_request sealed $kind) ticks/1000" "plain: $(m_per_request plain $kind) ticks/1000" \
      "$(ratio "$(m_per_request sealed $kind)" "$(m_per_request plain $kind)")"
    if [[ -n $BASELINE ]]; then
      extra_row "CPU ticks per 1000 $label, plain against the baseline" \
        "$(m_per_request plain $kind) ticks/1000" "baseline: $(m_per_request before $kind) ticks/1000" \
        "$(ratio "$(m_per_request plain $kind)" "$(m_per_request before $kind)")"
      # Round by round, for the spread the ratio must beat.
      awk -v k="$kind" -v l="CPU per $label, plain against the baseline" '
        $1 == "m_plain_" k "_ticks" { pt[++a] = $2 } $1 == "m_plain_" k "_requests" { pn[++b] = $2 }
        $1 == "m_before_" k "_ticks" { bt[++c] = $2 } $1 == "m_before_" k "_requests" { bn[++d] = $2 }
        END {
          for (i = 1; i <= a && i <= c; i++)
            if (pn[i] > 0 && bn[i] > 0 && bt[i] > 0) r[++n] = (pt[i] / pn[i]) / (bt[i] / bn[i])
          if (n == 0) exit
          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (r[j] < r[i]) { t = r[i]; r[i] = r[j]; r[j] = t }
          m = (n % 2) ? r[(n + 1) / 2] : (r[n / 2] + r[n / 2 + 1]) / 2
          printf "| %s | %.3f | %.3f to %.3f |\n", l, m, r[1], r[n]
        }' "$RESULTS" >>"$RAW/table_rounds.md"
    fi
  done
}

# ---- d: GET /GetFlags latency against the direct select ----

section_d() {
  KEY_SUM=$("${TOOL[@]}" key-checksum "$USER_ID" "$PASSWORD")
  for n in "${SIZES[@]}"; do
    say "d: GetFlags on a ledger of $n rows"
    dir=$RAW/d_$n
    mkdir -p "$dir"
    run 300 "$dir/ledger.txt" "${TOOL[@]}" ledger "$dir/specimen_ledger.db" "$n" "$USER_ID" \
      "$PASSWORD" 10 || die "cannot build the ledger, see $dir/ledger.txt"
    start_service "$dir"
    got=$(curl -s --max-time 30 -H "Authorization: $AUTH" "http://127.0.0.1:$FV_PORT/GetFlags")
    [[ $got == "$(cat "$dir/specimen_ledger.db.expected")" ]] \
      || die "GetFlags on $n rows answers something else than expected: ${got:0:200}"
    local who=(--path /GetFlags --user "$USER_ID" --password "$PASSWORD")
    gen_run "$dir/warm.txt" 1 "$WARM" "$FV_PORT" "${who[@]}"
    for ((r = 1; r <= ROUNDS; r++)); do
      run $((SECS + 60)) "$dir/round$r.select.txt" "$FLOORS/select_floor" \
        "$dir/specimen_ledger.db" "$KEY_SUM" "$SECS" 1 \
        || die "select_floor failed, see $dir/round$r.select.txt"
      gen_run "$dir/round$r.service.txt" 1 "$SECS" "$FV_PORT" "${who[@]}"
      record "d_${n}_select_p50_us" "$(value "$dir/round$r.select.txt" median_us)"
      record "d_${n}_select_p99_us" "$(value "$dir/round$r.select.txt" p99_us)"
      record "d_${n}_select_count" "$(value "$dir/round$r.select.txt" selects)"
      record "d_${n}_service_p50_us" "$(value "$dir/round$r.service.txt" latency_p50_us)"
      record "d_${n}_service_p99_us" "$(value "$dir/round$r.service.txt" latency_p99_us)"
      record "d_${n}_service_count" "$(value "$dir/round$r.service.txt" requests)"
      record "d_${n}_service_errors" "$(( $(value "$dir/round$r.service.txt" status_errors) + \
        $(value "$dir/round$r.service.txt" socket_errors) ))"
    done
    stop_service
    rm -f "$dir/specimen_ledger.db"*
    generator_files "d. generator CPU per GetFlags against the service's, $n rows" \
      "$dir"/round*.service.txt
  done
}

# ---- e: resident memory ----

section_e() {
  say "e: $IDLE_CONNECTIONS idle keep-alive connections"
  start_service "$RAW/e_idle"
  run 300 "$RAW/e_idle/idle.txt" "${TOOL[@]}" idle-conns "$FV_PID" "$FV_PORT" "$IDLE_CONNECTIONS" \
    || die "idle connections failed, see $RAW/e_idle/idle.txt"
  stop_service
  for name in rss_idle_kib rss_with_kib threads_with bytes_per_connection; do
    record "e_$name" "$(value "$RAW/e_idle/idle.txt" "$name")"
  done

  say "e: a body of $BODY_BLANKS blanks and {} to POST /MakeFlag"
  start_service "$RAW/e_body"
  run 600 "$RAW/e_body/body.txt" "${TOOL[@]}" big-body "$FV_PID" "$FV_PORT" "$USER_ID" "$PASSWORD" \
    "$BODY_BLANKS" || die "the big body failed, see $RAW/e_body/body.txt"
  stop_service
  for name in rss_before_kib hwm_kib growth_kib status seconds mib_per_second; do
    record "e_body_$name" "$(value "$RAW/e_body/body.txt" "$name")"
  done
  section_e_answers
}

section_e_answers() {
  say "e: 8 GetFlags answers of 300 000 flags in flight at once"
  local dir=$RAW/e_answers
  mkdir -p "$dir"
  run 300 "$dir/ledger.txt" "${TOOL[@]}" ledger "$dir/specimen_ledger.db" 300000 "$USER_ID" \
    "$PASSWORD" 300000 || die "cannot build the ledger, see $dir/ledger.txt"
  start_service "$dir"
  run 300 "$dir/answers.txt" "${TOOL[@]}" big-answers "$FV_PID" "$FV_PORT" "$USER_ID" "$PASSWORD" 8 \
    || die "the big answers failed, see $dir/answers.txt"
  stop_service
  rm -f "$dir/specimen_ledger.db"*
  for name in answer_kib rss_before_kib hwm_kib peak_ratio in_flight_ratio; do
    record "e_answers_$name" "$(value "$dir/answers.txt" "$name")"
  done

  say "e: a burst of 19 000 connections with credentials"
  start_service "$RAW/e_burst"
  run 300 "$RAW/e_burst/burst.txt" "${TOOL[@]}" burst "$FV_PID" "$FV_PORT" 19000 "$USER_ID" \
    "$PASSWORD" || die "the burst failed, see $RAW/e_burst/burst.txt"
  stop_service
  for name in rss_start_kib rss_open_kib rss_after_kib; do
    record "e_burst_$name" "$(value "$RAW/e_burst/burst.txt" "$name")"
  done
}

# ---- f: GetFlags among the service's own inserts ----

section_f() {
  local dir=$RAW/f
  mkdir -p "$dir"
  run 300 "$dir/ledger.txt" "${TOOL[@]}" ledger "$dir/specimen_ledger.db" 10000 "$USER_ID" \
    "$PASSWORD" 100 || die "cannot build the ledger, see $dir/ledger.txt"
  start_service "$dir"
  local as_reader=(--path /GetFlags --user "$USER_ID" --password "$PASSWORD")
  gen_run "$dir/warm.txt" 3 "$WARM" "$FV_PORT" "${as_reader[@]}"
  for w in 0 4 8; do
    say "f: GetFlags of 100 flags, 3 readers, writers: $w"
    if ((w > 0)); then
      # The writers run a little longer than the readers, so that every read meets them.
      timeout --foreground -k 5 $((SECS + 60)) "$LOADGEN" closed "$FV_PORT" $((SECS + 2)) \
        --conns "$w" --users 1 --threads 2 --user loadwriter --password 'other secret' \
        --makeflag "f-w$w-$(date +%s%N)" >"$dir/w$w.writers.txt" 2>&1 &
      WRITERS_PID=$!
      sleep 1
    fi
    gen_run "$dir/w$w.readers.txt" 3 "$SECS" "$FV_PORT" "${as_reader[@]}"
    if ((w > 0)); then
      wait "$WRITERS_PID" || die "the writers failed, see $dir/w$w.writers.txt"
      WRITERS_PID=""
      record "f_w${w}_writes" "$(value "$dir/w$w.writers.txt" requests)"
      record "f_w${w}_write_errors" "$(( $(value "$dir/w$w.writers.txt" non200) + \
        $(value "$dir/w$w.writers.txt" socket_errors) ))"
    fi
    record "f_w${w}_p50_us" "$(value "$dir/w$w.readers.txt" latency_p50_us)"
    record "f_w${w}_p99_us" "$(value "$dir/w$w.readers.txt" latency_p99_us)"
    record "f_w${w}_reads" "$(value "$dir/w$w.readers.txt" requests)"
    record "f_w${w}_read_errors" "$(( $(value "$dir/w$w.readers.txt" status_errors) + \
      $(value "$dir/w$w.readers.txt" socket_errors) ))"
  done
  stop_service
  rm -f "$dir/specimen_ledger.db"*
}

# ---- g: the PostgreSQL ledger beside the file ----

# g_start NAME DIR [VAR=VALUE...]: an instance in DIR on a free port, with the ledger the
# variables choose (none: the file in DIR); sets G_<NAME>_PID and G_<NAME>_PORT.
g_start() {
  local name=$1 dir=$2 port pid
  shift 2
  mkdir -p "$dir"
  port=$("${TOOL[@]}" free-port)
  (cd "$dir" && exec env -u FLAGVAULT_LEDGER -u FLAGVAULT_LEDGER_CONNECTIONS PORT="$port" \
     FLAGVAULT_MODE=release "$@" "$BIN" >>"$dir/service.out" 2>>"$dir/service.err") &
  pid=$!
  printf -v "G_${name}_PID" %s "$pid"
  printf -v "G_${name}_PORT" %s "$port"
  wait_ready "$port" "$pid" || die "flagvault did not start in $dir (see service.err)"
}

g_start_pg() {
  g_start PG "$1" FLAGVAULT_LEDGER="$(pg_uri)" \
    ${PG_CONNECTIONS:+FLAGVAULT_LEDGER_CONNECTIONS=$PG_CONNECTIONS}
}

g_stop() {
  stop_pid "$G_FILE_PID"
  stop_pid "$G_PG_PID"
  G_FILE_PID="" G_PG_PID=""
}

g_loadavg() { record g_loadavg_1min "$(cut -d' ' -f1 /proc/loadavg)"; }

# One server for the whole part. The instances under test start after it, on a fresh table
# each time (the instance makes it, with its index, as in production).
section_g() {
  local dir=$RAW/g
  mkdir -p "$dir"
  chmod o+x "$RAW"  # the server runs as postgres and must reach its folder below
  say "g: a PostgreSQL server"
  pg_start "$dir/pg" || die "cannot start PostgreSQL"
  record g_pg_fsync "$(pg_sql -c 'SHOW fsync')"
  record g_pg_synchronous_commit "$(pg_sql -c 'SHOW synchronous_commit')"
  [[ -n $PG_CONNECTIONS ]] && record g_pg_connections "$PG_CONNECTIONS"
  g_loadavg
  ((${#G_WRITERS[@]})) && section_g_inserts
  ((${#G_SIZES[@]})) && section_g_selects
  g_loadavg
  pg_stop
  rm -rf "$dir/pg/data"
}

# Both instances run side by side (an idle one costs nothing) and take turns in short rounds,
# each round's pair giving one ratio: the fsync cost both pay swings with the disk traffic of
# others within seconds. Every writer has credentials of its own (overload_load's users).
# CPU time per insert (the instance's, and the server's: its processes after the warm-up, the
# pool's sessions among them) does not depend on the machine's other load.
section_g_inserts() {
  local w r side dir out tag port pid t0 s0 server
  for w in "${G_WRITERS[@]}"; do
    say "g: MakeFlag on the file and on PostgreSQL, writers: $w"
    dir=$RAW/g/w$w
    mkdir -p "$dir"
    pg_sql -c "DROP TABLE IF EXISTS flags" >/dev/null || die "cannot drop the table"
    g_start FILE "$dir/file"
    g_start_pg "$dir/pg"
    tag="g-w$w-$(date +%s%N)"
    for side in file pg; do
      [[ $side == file ]] && port=$G_FILE_PORT || port=$G_PG_PORT
      [[ $side == file ]] && pid=$G_FILE_PID || pid=$G_PG_PID
      GEN_SERVER_PID=$pid gen_run "$dir/warm_$side.txt" "$w" "$WARM" "$port" --users "$w" \
        --makeflag "$tag-warm-$side"
    done
    record clock_ticks_per_second "$(getconf CLK_TCK)"
    read -r -a server <<<"$PG_PID $(pgrep -P "$PG_PID" | tr '\n' ' ')"
    for ((r = 1; r <= C_ROUNDS; r++)); do
      for side in file pg; do
        [[ $side == file ]] && port=$G_FILE_PORT pid=$G_FILE_PID || port=$G_PG_PORT pid=$G_PG_PID
        out=$dir/run${r}_$side.txt
        t0=$(cpu_ticks "$pid")
        s0=$(cpu_ticks "${server[@]}")
        GEN_SERVER_PID=$pid gen_run "$out" "$w" "$C_SECS" "$port" --users "$w" \
          --makeflag "$tag-run$r-$side"
        record "g_w${w}_${side}_cpu_ticks" $(($(cpu_ticks "$pid") - t0))
        [[ $side == pg ]] && record "g_w${w}_pg_server_cpu_ticks" $(($(cpu_ticks "${server[@]}") - s0))
        for name in ok_per_second requests non200 locked duplicate socket_errors \
                    latency_p50_us latency_p99_us latency_max_us; do
          record "g_w${w}_${side}_$name" "$(value "$out" "$name")"
        done
      done
    done
    g_stop
    for side in file pg; do
      generator_files "g. generator CPU per MakeFlag against the instance's, $w writers, $side ledger" \
        "$dir"/run*_"$side".txt
    done
    record "g_w${w}_pg_rows" "$(pg_sql -c 'SELECT count(*) FROM flags')"
    rm -f "$dir/file/specimen_ledger.db"*
  done
}

# A ledger of N rows per size: the instance makes the table, SQL fills it (other clients'
# rows from generate_series, the measured client's rows enciphered as the service does, spread
# through the table), then VACUUM ANALYZE and a checkpoint, so that neither the planner's view
# nor a checkpoint's writes differ between sizes.
section_g_selects() {
  local n r dir url got
  for n in "${G_SIZES[@]}"; do
    say "g: GetFlags on a PostgreSQL ledger of $n rows"
    dir=$RAW/g/rows_$n
    mkdir -p "$dir"
    pg_sql -c "DROP TABLE IF EXISTS flags" >/dev/null || die "cannot drop the table"
    g_start_pg "$dir"
    "${TOOL[@]}" pg-ledger "$dir/fill.sql" "$n" "$USER_ID" "$PASSWORD" 10 >"$dir/ledger.txt" \
      || die "cannot write the fill, see $dir/ledger.txt"
    pg_sql -f "$dir/fill.sql" >"$dir/fill.txt" 2>&1 || die "the fill failed, see $dir/fill.txt"
    pg_sql -c "VACUUM ANALYZE flags" -c "CHECKPOINT" >>"$dir/fill.txt" 2>&1 \
      || die "VACUUM failed, see $dir/fill.txt"
    [[ $(pg_sql -c 'SELECT count(*) FROM flags') == "$n" ]] || die "the ledger does not hold $n rows"
    record "g_${n}_table_bytes" "$(pg_sql -c "SELECT pg_total_relation_size('flags')")"
    url="http://127.0.0.1:$G_PG_PORT/GetFlags"
    got=$(curl -s --max-time 30 -H "Authorization: $AUTH" "$url")
    [[ $got == "$(cat "$dir/fill.sql.expected")" ]] \
      || die "GetFlags on $n rows answers something else than expected: ${got:0:200}"
    local as_client=(--path /GetFlags --user "$USER_ID" --password "$PASSWORD")
    gen_run "$dir/warm.txt" 1 "$WARM" "$G_PG_PORT" "${as_client[@]}"
    for ((r = 1; r <= ROUNDS; r++)); do
      gen_run "$dir/round$r.txt" 1 "$SECS" "$G_PG_PORT" "${as_client[@]}"
      record "g_${n}_p50_us" "$(value "$dir/round$r.txt" latency_p50_us)"
      record "g_${n}_p99_us" "$(value "$dir/round$r.txt" latency_p99_us)"
      record "g_${n}_count" "$(value "$dir/round$r.txt" requests)"
      record "g_${n}_errors" "$(( $(value "$dir/round$r.txt" status_errors) + \
        $(value "$dir/round$r.txt" socket_errors) ))"
    done
    g_stop
  done
}

# ---- h: bursts of requests that all wait inside the service at once ----

BURST=2000

# h_burst NAME BINARY KIND [VARIABLE=VALUE...]: one burst of KIND against a fresh service.
h_burst() {
  local name=$1 bin=$2 kind=$3 dir=$RAW/h/$1
  shift 3
  start_service "$dir" "$bin" "$@"
  run 300 "$dir/burst.txt" "${TOOL[@]}" peak-burst "$FV_PID" "$FV_PORT" "$kind" "$BURST" \
    "$USER_ID" "$PASSWORD" || die "the burst failed, see $dir/burst.txt"
  stop_service
  for field in ok threads_idle threads_peak kib_per_request seconds; do
    record "h_${name}_$field" "$(value "$dir/burst.txt" "$field")"
  done
  rm -f "$dir/specimen_ledger.db"*
}

section_h() {
  local dir=$RAW/h side bin
  mkdir -p "$dir"
  chmod o+x "$RAW"
  say "h: a PostgreSQL server for the GetFlags burst"
  pg_start "$dir/pg" || die "cannot start PostgreSQL"
  record h_burst "$BURST"
  for side in new before; do
    [[ $side == new ]] && bin=$BIN || bin=$BASELINE
    [[ -n $bin ]] || continue
    say "h: bursts of $BURST requests ($side build)"
    h_burst "${side}_root" "$bin" root
    h_burst "${side}_makeflag" "$bin" makeflag
    pg_sql -c "DROP TABLE IF EXISTS flags" >/dev/null || die "cannot drop the table"
    h_burst "${side}_pg_getflags" "$bin" getflags FLAGVAULT_LEDGER="$(pg_uri)"
  done
  pg_stop
  rm -rf "$dir/pg/data"
}

# ---- i: one client address floods, another is served ----

FLOOD_CONNS=256

# i_flooded DIR NAME PORT PID [PREFIX...]: the probe from 127.0.0.2 (DIR/NAME.txt) while
# overload_load's closed loop, run under PREFIX if given, floods the instance on PORT (process
# PID) from 127.0.0.1 (DIR/NAME_flood.txt, with that instance's CPU ticks during the flood).
i_flooded() {
  local dir=$1 name=$2 flooded=$3 pid=$4 t0
  shift 4
  t0=$(cpu_ticks "$pid")
  timeout --foreground -k 5 $((SECS + 60)) "$@" "$LOADGEN" closed "$flooded" $((SECS + 4)) \
    --conns "$FLOOD_CONNS" --users 1 --threads 2 --user "$USER_ID" --password "$PASSWORD" \
    >"$dir/${name}_flood.txt" 2>&1 &
  WRITERS_PID=$!
  sleep 2
  run 60 "$dir/$name.txt" "${TOOL[@]}" probe "$FV_PORT" "$USER_ID" "$PASSWORD" "$SECS" 127.0.0.2 \
    || die "the probe failed, see $dir/$name.txt"
  wait "$WRITERS_PID" || die "the flood failed, see $dir/${name}_flood.txt"
  WRITERS_PID=""
  echo "server_cpu_ticks $(($(cpu_ticks "$pid") - t0))" >>"$dir/${name}_flood.txt"
}

# i_generator DIR NAME: the flood's CPU per request against the flooded instance's, "gen us|
# server us|ratio".
i_generator() {
  local f=$1/$2_flood.txt
  awk -v g="$(value "$f" cpu_ms)" -v t="$(value "$f" server_cpu_ticks)" \
    -v n="$(value "$f" requests)" -v hz="$(getconf CLK_TCK)" 'BEGIN {
      if (n > 0 && t > 0) printf "%.1f us|flooded instance %.1f us|%.2f\n", 1000 * g / n, 1e6 * t / hz / n, g / (1000 * t / hz) }'
}

section_i() {
  local side bin dir quiet niced
  for side in new before; do
    [[ $side == new ]] && bin=$BIN || bin=$BASELINE
    [[ -n $bin ]] || continue
    say "i: a flood from 127.0.0.1 beside sequential requests from 127.0.0.2 ($side build)"
    dir=$RAW/i/$side
    start_service "$dir" "$bin"
    run 60 "$dir/quiet.txt" "${TOOL[@]}" probe "$FV_PORT" "$USER_ID" "$PASSWORD" "$SECS" 127.0.0.2 \
      || die "the probe failed, see $dir/quiet.txt"
    i_flooded "$dir" flooded "$FV_PORT" "$FV_PID"
    # The flood's client at the lowest priority: what is left is the service's own fairness.
    say "i: the same with the flood's generator under nice -n 19 ($side build)"
    i_flooded "$dir" niced_flooded "$FV_PORT" "$FV_PID" nice -n 19
    # The same flood on a second instance: the same work for the cores, none of it in the
    # probed instance's queues, so what the probe sees is the machine's share.
    say "i: the same flood against a second instance ($side build)"
    local probed_port=$FV_PORT probed_pid=$FV_PID other_pid
    start_service "$dir/other" "$bin"
    other_pid=$FV_PID
    i_flooded "$dir" elsewhere_flooded "$FV_PORT" "$other_pid"
    stop_pid "$other_pid"
    FV_PORT=$probed_port FV_PID=$probed_pid
    stop_service
    for field in p50_us p99_us requests; do
      record "i_${side}_quiet_$field" "$(value "$dir/quiet.txt" "$field")"
      record "i_${side}_flooded_$field" "$(value "$dir/flooded.txt" "$field")"
      record "i_${side}_niced_flooded_$field" "$(value "$dir/niced_flooded.txt" "$field")"
      record "i_${side}_elsewhere_flooded_$field" "$(value "$dir/elsewhere_flooded.txt" "$field")"
    done
    record "i_${side}_flood_rps" "$(value "$dir/flooded_flood.txt" rps)"
    record "i_${side}_niced_flood_rps" "$(value "$dir/niced_flooded_flood.txt" rps)"
    record "i_${side}_elsewhere_flood_rps" "$(value "$dir/elsewhere_flooded_flood.txt" rps)"
    quiet=$(value "$dir/quiet.txt" p99_us)
    niced=$(value "$dir/niced_flooded.txt" p99_us)
    extra_row "i. p99 from 127.0.0.2 beside a flood under nice -n 19 ($side build)" \
      "$(ms "$niced") ms (flood $(value "$RESULTS" "i_${side}_niced_flood_rps")/s)" \
      "alone: $(ms "$quiet") ms; flood at normal priority: $(ms "$(value "$dir/flooded.txt" p99_us)") ms" \
      "$(ratio "$niced" "$quiet")"
    extra_row "i. p99 from 127.0.0.2 while the same flood goes to a second instance ($side build)" \
      "$(ms "$(value "$dir/elsewhere_flooded.txt" p99_us)") ms" "alone: $(ms "$quiet") ms" \
      "$(ratio "$(value "$dir/elsewhere_flooded.txt" p99_us)" "$quiet")"
    # What the service adds to what the machine shares: the same flood, to this instance
    # against to the other one.
    local here there
    here=$(value "$dir/flooded.txt" p99_us) there=$(value "$dir/elsewhere_flooded.txt" p99_us)
    extra_row "i. p99 beside the flood to this instance, against beside the same flood to a second instance ($side build)" \
      "$(ms "$here") ms" "the same flood to a second instance: $(ms "$there") ms" \
      "$(ratio "$here" "$there")"
    local name where measured reference gen
    for name in flooded elsewhere_flooded; do
      gen=$(i_generator "$dir" "$name")
      [[ -n $gen ]] || continue
      IFS='|' read -r measured reference gen <<<"$gen"
      where="the probed instance"
      [[ $name == elsewhere_flooded ]] && where="the second instance"
      extra_row "i. the flood's generator CPU per request against the flooded instance's, flood to $where ($side build)" \
        "$measured" "$reference" "$gen"
    done
    { head -n 20 "$dir/service.out"; echo ...; tail -n 20 "$dir/service.out"; } \
      >"$dir/service.out.ends" && rm -f "$dir/service.out"
  done
}

# ---- j: the PostgreSQL ledger on a Patroni cluster ----

section_j() {
  say "j: MakeFlag on a Patroni cluster against one server, then a kill and a switchover"
  FLAGVAULT_BIN=$BIN run 540 "$RAW/j.txt" python3 "$HERE/failover_bench.py" "$SECS" \
    || die "the failover benchmark failed, see $RAW/j.txt"
  local name value
  while read -r name value; do
    [[ $name =~ ^[a-z0-9_]+$ && $value =~ ^[0-9.]+$ ]] && record "j_$name" "$value"
  done <"$RAW/j.txt"
}

# ---- k: an open loop beyond the capacity ----

K_MULTIPLIERS=(1 2 4)
K_TIMEOUT_MS=1000
K_CONNS=64
# Distinct credentials for every request in flight: more users than the descriptors allow
# connections.
K_USERS=100000
# Destination addresses of the open loop (127.0.0.1 .. 127.0.0.16, the service listens on all):
# a single one would run the client's port range out (see bench/overload_load.cpp).
K_ADDRESSES=16
# The kernels users run (auto, the default) and one chain a worker (single); how a client gives
# up (a FIN, as a client's time-out does, or a reset).
K_KERNELS=(auto single)
K_GIVE_UPS=(fin rst)

# Part k's cores: the service on CPU 0, the generator on CPUs 1 and 2 (two threads, so that its
# own connects and closes do not bound the offered rate), or CPU 1 on a two-core machine.
K_SERVICE_CPU=() K_GENERATOR_CPU=() K_THREADS=1
if (($(nproc) >= 3)); then
  K_SERVICE_CPU=(taskset -c 0) K_GENERATOR_CPU=(taskset -c 1,2) K_THREADS=2
elif (($(nproc) >= 2)); then
  K_SERVICE_CPU=(taskset -c 0) K_GENERATOR_CPU=(taskset -c 1)
fi

# k_start DIR BINARY KERNEL [VARIABLE=VALUE...]: a fresh service with its metrics listener, on
# its core.
k_start() {
  local dir=$1 bin=$2 kernel=$3
  shift 3
  K_METRICS_PORT=$("${TOOL[@]}" free-port)
  # start_service runs `env SETTINGS... BINARY`: a command after the settings runs the binary.
  start_service "$dir" "$bin" FLAGVAULT_METRICS="127.0.0.1:$K_METRICS_PORT" \
    FLAGVAULT_KDF="$kernel" "$@" "${K_SERVICE_CPU[@]}"
}

# k_threads PID: CPU ticks of the service's threads by role, "loop kdf other" (the threads are
# named fv-loop and fv-kdf; a build without names counts as other).
k_threads() {
  local t comm ticks loop=0 kdf=0 other=0
  for t in /proc/"$1"/task/*; do
    comm=$(cat "$t/comm" 2>/dev/null) || continue
    ticks=$(sed 's/.*) //' "$t/stat" | awk '{ print $12 + $13 }') || continue
    case $comm in
      fv-loop) loop=$((loop + ticks)) ;;
      fv-kdf) kdf=$((kdf + ticks)) ;;
      *) other=$((other + ticks)) ;;
    esac
  done
  echo "$loop $kdf $other"
}

# k_rss PID: resident KiB; k_fds PID: open descriptors.
k_rss() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
k_fds() { find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l; }

# k_capacity SIDE BINARY KERNEL: C of that binary with a new connection per request (the way
# the open loop's clients come), a closed loop on a fresh service, into K_CAP[SIDE,KERNEL].
k_capacity() {
  local side=$1 bin=$2 kernel=$3 dir=$RAW/k/capacity_$1_$3
  say "k: capacity of the $side build, $kernel, closed loop on $K_CONNS connections, a new one a request"
  k_start "$dir" "$bin" "$kernel"
  run $((WARM + 60)) "$dir/warm.txt" "${K_GENERATOR_CPU[@]}" "$LOADGEN" closed "$FV_PORT" "$WARM" \
    --conns "$K_CONNS" --users "$K_CONNS" --fresh --addresses "$K_ADDRESSES" \
    || die "overload_load failed, see $dir/warm.txt"
  run $((SECS + 60)) "$dir/closed.txt" "${K_GENERATOR_CPU[@]}" "$LOADGEN" closed "$FV_PORT" \
    "$SECS" --conns "$K_CONNS" --users "$K_CONNS" --fresh --addresses "$K_ADDRESSES" \
    || die "overload_load failed, see $dir/closed.txt"
  stop_service
  local field
  for field in requests rps p50_us p99_us errors cpu_ms; do
    record "k_${side}_${kernel}_capacity_$field" "$(value "$dir/closed.txt" "$field")"
  done
  K_CAP[$side,$kernel]=$(value "$dir/closed.txt" rps)
  [[ ${K_CAP[$side,$kernel]} =~ ^[1-9][0-9]*$ ]] || die "no capacity measured, see $dir/closed.txt"
}

# k_metric NAME: the sum of a counter's series on the metrics listener; nothing when the
# service does not have it (yet).
k_metric() {
  local text
  text=$(curl -sf --max-time 10 --retry 5 --retry-connrefused --retry-delay 1 \
    "http://127.0.0.1:$K_METRICS_PORT/metrics") || die "no answer from the metrics listener"
  awk -v n="$1" '$1 == n || index($1, n "{") == 1 { s += $2; found = 1 }
                 END { if (found) printf "%.3f\n", s }' <<<"$text"
}

# k_open SIDE KERNEL MULTIPLIER GIVE_UP ARRIVALS BINARY CAPACITY [VARIABLE=VALUE...]: one
# open-loop run at MULTIPLIER x the capacity on a service of its own, so that no queue or
# connection of a run is left for the next. SIDE: none or target (this build), before or
# before_target (the baseline). Every arrival on a new connection.
k_open() {
  local side=$1 kernel=$2 m=$3 give=$4 arrivals=$5 bin=$6 cap=$7
  local key=$1,$2,$3,$4,$5 name=k_$1_$2_x$3_$4_$5 dir=$RAW/k/$1_$2_x$3_$4_$5
  local rate before after shed0 shed1 drop0 drop1 ok ticks idle
  shift 7
  rate=$((m * cap))
  say "k: open loop at $m x $cap = $rate/s, $side, $kernel, $give, $arrivals"
  k_start "$dir" "$bin" "$kernel" "$@"
  idle=$(k_rss "$FV_PID")
  before=$(k_metric flagvault_kdf_derivations_total)
  shed0=$(k_metric flagvault_kdf_shed_total)
  drop0=$(k_metric flagvault_kdf_departed_total)
  ticks=$(cpu_ticks "$FV_PID")
  local split0 split1
  read -ra split0 <<<"$(k_threads "$FV_PID")"
  run $((SECS + 60)) "$dir/open.txt" "${K_NICE[@]}" "${K_GENERATOR_CPU[@]}" "$LOADGEN" open \
    "$FV_PORT" "$SECS" --rate "$rate" --timeout-ms "$K_TIMEOUT_MS" --users "$K_USERS" \
    --addresses "$K_ADDRESSES" --threads "$K_THREADS" --fresh --give-up "$give" \
    --arrivals "$arrivals" || die "overload_load failed, see $dir/open.txt"
  ticks=$(($(cpu_ticks "$FV_PID") - ticks))
  read -ra split1 <<<"$(k_threads "$FV_PID")"
  # What decides the split of the service's core: the loops at nice 0, the workers at nice 10.
  K_SPLIT[$key]=$(awk -v l=$((split1[0] - split0[0])) -v k=$((split1[1] - split0[1])) \
    -v o=$((split1[2] - split0[2])) 'BEGIN { t = l + k + o; if (t == 0) print "-";
      else printf "%.0f/%.0f/%.0f", 100 * l / t, 100 * k / t, 100 * o / t }')
  record "${name}_loop_ticks" $((split1[0] - split0[0]))
  record "${name}_kdf_ticks" $((split1[1] - split0[1]))
  record "${name}_other_ticks" $((split1[2] - split0[2]))
  sleep 1  # what the service still holds of the clients once they have all gone
  record "${name}_fds_after" "$(k_fds "$FV_PID")"
  record "${name}_rss_after_kib" "$(k_rss "$FV_PID")"
  after=$(k_metric flagvault_kdf_derivations_total)
  shed1=$(k_metric flagvault_kdf_shed_total)
  drop1=$(k_metric flagvault_kdf_departed_total)
  if [[ $m == "${K_MULTIPLIERS[-1]}" ]]; then
    sleep 11  # a memory trim's period and a little
    record "${name}_rss_idle_kib" "$(k_rss "$FV_PID")"
    K_RSS[$key]="$idle -> $(k_rss "$FV_PID") KiB"
  fi
  record "${name}_rss_before_kib" "$idle"
  # Lines of accept errors for want of descriptors.
  cat "$dir/service.out" "$dir/service.err" | awk '/too many open files/ { n++ }
    END { print "fd_exhaustion", n + 0 }' >>"$dir/open.txt"
  stop_service
  record "${name}_service_cpu_ms" $((ticks * 1000 / $(getconf CLK_TCK)))
  record "${name}_rate" "$rate"
  local field
  for field in scheduled sent ok goodput_rps status_503 other_status timeouts connect_errors \
               socket_errors p50_us p99_us max_us connections connect_timeouts dispatch_lag_max_us \
               cpu_ms fd_exhaustion; do
    record "${name}_$field" "$(value "$dir/open.txt" "$field")"
  done
  record "${name}_derivations" "$(awk -v a="${after:-0}" -v b="${before:-0}" 'BEGIN { printf "%.1f", a - b }')"
  [[ -n $shed1 ]] && record "${name}_shed" "$(awk -v a="$shed1" -v b="${shed0:-0}" 'BEGIN { printf "%.0f", a - b }')"
  [[ -n $drop1 ]] && record "${name}_departed" "$(awk -v a="$drop1" -v b="${drop0:-0}" 'BEGIN { printf "%.0f", a - b }')"
  ok=$(value "$dir/open.txt" ok)
  K_GOODPUT[$key]=$(awk -v n="$ok" -v s="$SECS" -v c="$cap" 'BEGIN { printf "%.2f", n / s / c }')
  K_P99[$key]="" K_PER_OK[$key]=""
  if ((ok > 0)); then
    K_P99[$key]=$(awk -v us="$(value "$dir/open.txt" p99_us)" 'BEGIN { printf "%.0f", us / 1000 }')
    K_PER_OK[$key]=$(awk -v a="${after:-0}" -v b="${before:-0}" -v n="$ok" \
      'BEGIN { printf "%.2f", (a - b) / n }')
  fi
  # 503s that reached a waiting client, of those the service wrote (a shed request whose client
  # had gone is not written by this build; the build before wrote them all).
  K_503[$key]="$(value "$dir/open.txt" status_503)/${shed1:+$(awk -v a="$shed1" -v b="${shed0:-0}" 'BEGIN { printf "%.0f", a - b }')}"
  K_FDS[$key]=$(value "$dir/open.txt" fd_exhaustion)
  # The generator's CPU per request sent against the service's: where it nears 1, the
  # generator, not the service, may bound the figure.
  K_GEN[$key]=$(awk -v g="$(value "$dir/open.txt" cpu_ms)" -v t="$ticks" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { if (t == 0) print "-"; else printf "%.2f", g / (t * 1000 / hz) }')
  record "${name}_goodput_ratio" "${K_GOODPUT[$key]}"
  [[ -n ${K_PER_OK[$key]} ]] && record "${name}_derivations_per_ok" "${K_PER_OK[$key]}"
  record "${name}_generator_cpu_ratio" "${K_GEN[$key]}"
  extra_row "k. $kernel, $give, $arrivals, $m x C, $side: goodput / C" \
    "$(value "$dir/open.txt" goodput_rps)/s; p99 ${K_P99[$key]:--} ms; 503 ${K_503[$key]}; derivations per 200 ${K_PER_OK[$key]:--}" \
    "C = $cap/s, offered $rate/s" "${K_GOODPUT[$key]}"
  rm -f "$dir/specimen_ledger.db"*
  { head -n 20 "$dir/service.out"; echo ...; tail -n 20 "$dir/service.out"; } \
    >"$dir/service.out.ends" && rm -f "$dir/service.out"
}

section_k() {
  local m kernel give side arrivals sides
  declare -gA K_GOODPUT=() K_P99=() K_PER_OK=() K_503=() K_CAP=() K_FDS=() K_GEN=() K_RSS=()
  declare -gA K_SPLIT=()
  mkdir -p "$RAW/k"
  # The generator must keep to its schedule: ahead of everything else on its core where the
  # system lets it (a late send is charged to the request anyway).
  K_NICE=()
  if [[ -z $(nice -n -10 true 2>&1) ]]; then K_NICE=(nice -n -10); fi
  record k_generator_nice "$( ((${#K_NICE[@]})) && echo -10 || echo 0)"
  record k_descriptor_limit "$(ulimit -n)"
  record k_target_ms "$K_TARGET_MS"
  record k_timeout_ms "$K_TIMEOUT_MS"
  sides=(none target)
  [[ -n $BASELINE ]] && sides+=(before before_target)
  for kernel in "${K_KERNELS[@]}"; do
    k_capacity new "$BIN" "$kernel"
    [[ -n $BASELINE ]] && k_capacity before "$BASELINE" "$kernel"
    # The sides in turns, so that a drift of the machine falls on each alike.
    for m in "${K_MULTIPLIERS[@]}"; do
      for give in "${K_GIVE_UPS[@]}"; do
        for side in "${sides[@]}"; do
          local bin=$BIN cap=${K_CAP[new,$kernel]} target=()
          [[ $side == before* ]] && bin=$BASELINE cap=${K_CAP[before,$kernel]}
          [[ $side == *target ]] && target=(FLAGVAULT_QUEUE_TARGET_MS="$K_TARGET_MS")
          k_open "$side" "$kernel" "$m" "$give" even "$bin" "$cap" "${target[@]}"
        done
      done
    done
    # Clients that come at random, not evenly spaced: the default give-up at 2 x C.
    for side in none target; do
      local target=()
      [[ $side == target ]] && target=(FLAGVAULT_QUEUE_TARGET_MS="$K_TARGET_MS")
      k_open "$side" "$kernel" 2 fin poisson "$BIN" "${K_CAP[new,$kernel]}" "${target[@]}"
    done
  done
  # The figure's rows: the default kernels, clients that give up with a FIN, evenly spaced;
  # p99 and derivations per answer are empty without 200 answers.
  {
    printf '%s,' multiplier capacity_per_second target_ms goodput_ratio_none goodput_ratio_target \
      goodput_ratio_before p99_ms_none p99_ms_target p99_ms_before derivations_per_ok_none \
      derivations_per_ok_target derivations_per_ok_before status_503_none
    echo status_503_target
    for m in "${K_MULTIPLIERS[@]}"; do
      printf '%s,' "$m" "${K_CAP[new,auto]}" "$K_TARGET_MS" "${K_GOODPUT[none,auto,$m,fin,even]}" \
        "${K_GOODPUT[target,auto,$m,fin,even]}" "${K_GOODPUT[before,auto,$m,fin,even]:-}" \
        "${K_P99[none,auto,$m,fin,even]}" "${K_P99[target,auto,$m,fin,even]}" \
        "${K_P99[before,auto,$m,fin,even]:-}" "${K_PER_OK[none,auto,$m,fin,even]}" \
        "${K_PER_OK[target,auto,$m,fin,even]}" "${K_PER_OK[before,auto,$m,fin,even]:-}" \
        "${K_503[none,auto,$m,fin,even]%%/*}"
      echo "${K_503[target,auto,$m,fin,even]%%/*}"
    done
  } >"$RAW/load_overload.csv"
  # Every run, one row each, for the performance page's table.
  {
    echo "kernel,give_up,arrivals,multiplier,side,capacity_per_second,goodput_ratio,p99_ms,derivations_per_ok,status_503_received_of_written,fd_exhaustion_lines,generator_cpu_ratio,cpu_loop_kdf_other_percent,rss_kib"
    local key
    for key in "${!K_GOODPUT[@]}"; do
      IFS=, read -r side kernel m give arrivals <<<"$key"
      local cap=${K_CAP[new,$kernel]}
      [[ $side == before* ]] && cap=${K_CAP[before,$kernel]}
      echo "$kernel,$give,$arrivals,$m,$side,$cap,${K_GOODPUT[$key]},${K_P99[$key]},${K_PER_OK[$key]},${K_503[$key]},${K_FDS[$key]},${K_GEN[$key]},${K_SPLIT[$key]},${K_RSS[$key]:-}"
    done | sort -t, -k1,1 -k2,2 -k3,3 -k4,4n -k5,5
  } >"$RAW/load_overload_runs.csv"
}

# ---- the run ----

for section in "${SECTIONS[@]}"; do
  "section_$section"
done
say "done"
"${TOOL[@]}" report "$RESULTS" | tee "$RAW/table.md"
if [[ -s $RAW/table_extra.md ]]; then
  { echo; echo "| figure | measured | reference | ratio |"; echo "|---|---|---|---|"
    cat "$RAW/table_extra.md"; } | tee -a "$RAW/table.md"
fi
if [[ -s $RAW/table_rounds.md ]]; then
  { echo; echo "| figure | after/before (median of the rounds) | spread of the ratios |"
    echo "|---|---|---|"; cat "$RAW/table_rounds.md"; } | tee -a "$RAW/table.md"
fi
"${TOOL[@]}" csv "$RESULTS" "$RAW"
echo
echo "raw outputs: $RAW"
