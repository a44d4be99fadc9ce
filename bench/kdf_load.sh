#!/usr/bin/env bash
# Batched key derivation under load: authenticated GET / at several connection counts, the
# service with FLAGVAULT_KDF unset (batching) and with FLAGVAULT_KDF=single (each derivation on
# one chain, one at a time per worker, no batching), and optionally a baseline binary, taking
# turns in short rounds. Every figure is a ratio against a floor measured in the same run:
# requests per second against cores / single-chain derivation time (kdf_bench's best CPU time),
# and each side's latencies beside the others'.
#
# Usage: bench/kdf_load.sh [--bin PATH] [--baseline PATH] [--kernels] [--kdf-bench PATH]
#                          [--overload-load PATH] [--conns LIST] [--secs N] [--rounds N]
#                          [--out DIR]
#   --bin        the flagvault binary (default build/default/flagvault)
#   --baseline   another flagvault binary (for instance one built before batching) measured as a
#                third side, with FLAGVAULT_KDF unset
#   --kernels    also each kernel forced for every derivation (FLAGVAULT_KDF=sha2, sha4,
#                avx512, those this CPU runs) as further sides
#   --kdf-bench  the kdf_bench binary (default: beside the flagvault binary)
#   --overload-load
#                the load generator (default: overload_load beside kdf_bench), its keep-alive
#                closed loop on min(2, connections) threads; its CPU per request against the
#                service's is a column of the CSV
#   --conns      connection counts, comma-separated (default 1,16,64,256)
#   --secs       seconds per run (default 5)
#   --rounds     rounds per connection count, each running every side once (default 3)
#   --out        directory for raw outputs (default: a new directory under /tmp)
#
# The table goes to the raw outputs' table.md, its figures also to kdf_load.csv there (one row
# per connection count and side; scripts/figures draws them).
#
# Needs curl and python3. Targets only 127.0.0.1; the whole run is bounded by a time-out
# and every process it starts is stopped by its id. Load: sides * (rounds * secs + 2) seconds
# per connection count (a 2 s warm-up per side), 136 s by default, 204 s with --baseline;
# kdf_bench and the start-ups on top.

set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
BIN=$REPO/build/default/flagvault
BASE=""
KDF=""
LOADGEN=""
KERNELS=""
CONNS=1,16,64,256
SECS=5
ROUNDS=3
OUT=""

usage() { sed -n '2,/^$/s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; }

ARGS=("$@")
while (($#)); do
  case $1 in
    --bin) BIN=${2:?--bin needs a path}; shift ;;
    --baseline) BASE=${2:?--baseline needs a path}; shift ;;
    --kernels) KERNELS=1 ;;
    --kdf-bench) KDF=${2:?--kdf-bench needs a path}; shift ;;
    --overload-load) LOADGEN=${2:?--overload-load needs a path}; shift ;;
    --conns) CONNS=${2:?--conns needs a list}; shift ;;
    --secs) SECS=${2:?--secs needs a number}; shift ;;
    --rounds) ROUNDS=${2:?--rounds needs a number}; shift ;;
    --out) OUT=${2:?--out needs a directory}; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "kdf_load.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
[[ $SECS =~ ^[1-9][0-9]*$ && $ROUNDS =~ ^[1-9][0-9]*$ ]] || { usage >&2; exit 2; }
IFS=, read -r -a CONN_LIST <<<"$CONNS"

# The whole run under one time-out, which signals the process group it heads.
if [[ -z ${FLAGVAULT_KDF_LOAD_BOUNDED:-} ]]; then
  export FLAGVAULT_KDF_LOAD_BOUNDED=1
  most_sides=$((${KERNELS:-0} ? 6 : 3))
  limit=$((120 + ${#CONN_LIST[@]} * (most_sides * ROUNDS * (SECS + 10) + 30)))
  exec timeout -k 20 "$limit" bash "${BASH_SOURCE[0]}" "${ARGS[@]}"
fi

die() { echo "kdf_load.sh: $*" >&2; exit 1; }

[[ -z $KDF ]] && KDF=$(dirname "$BIN")/kdf_bench
[[ -z $LOADGEN ]] && LOADGEN=$(dirname "$KDF")/overload_load
for tool in curl python3 timeout; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[[ -x $BIN ]] || die "no flagvault binary at $BIN (build it, or give --bin)"
[[ -x $KDF ]] || die "no kdf_bench at $KDF (give --kdf-bench)"
[[ -x $LOADGEN ]] || die "no overload_load at $LOADGEN (give --overload-load)"
LOADGEN=$(realpath "$LOADGEN")
BIN=$(realpath "$BIN")
KDF=$(realpath "$KDF")
SIDES=(batched single)
if [[ -n $KERNELS ]]; then
  flags=$(grep -m1 '^flags' /proc/cpuinfo)
  [[ $flags =~ \ sha_ni\  ]] && SIDES+=(sha2 sha4)
  [[ $flags =~ \ avx512f\  && $flags =~ \ avx512bw\  && $flags =~ \ avx512vl\  ]] && SIDES+=(avx512)
fi
if [[ -n $BASE ]]; then
  [[ -x $BASE ]] || die "no baseline binary at $BASE"
  BASE=$(realpath "$BASE")
  SIDES+=(baseline)
fi
ulimit -n 4096 || true

RAW=${OUT:-$(mktemp -d /tmp/flagvault-kdf-load.XXXXXX)}
mkdir -p "$RAW"
RAW=$(cd "$RAW" && pwd)
TOOL=(python3 "$HERE/load_tool.py")
CORES=$(nproc)
USER_ID=kdfload PASSWORD='correct horse'
AUTH=$("${TOOL[@]}" auth "$USER_ID" "$PASSWORD")
# load PORT CONNECTIONS SECONDS OUTPUT: GET / with credentials on keep-alive connections.
load() {
  run $(($3 + 60)) "$4" "$LOADGEN" closed "$1" "$3" --conns "$2" --users 1 \
    --threads $(($2 < 2 ? $2 : 2)) --user "$USER_ID" --password "$PASSWORD" \
    || die "overload_load failed, see $4"
}

source "$HERE/lib.sh"
FV_PID=""
declare -A PID PORT  # the running services, by side

cleanup() {
  local side
  stop_pid "$CHILD"
  stop_pid "$FV_PID"
  for side in "${!PID[@]}"; do stop_pid "${PID[$side]}"; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }

# start_service DIR SIDE: the service in DIR on a free port; "single", "sha2", "sha4" and
# "avx512" set FLAGVAULT_KDF to the side, the others leave it unset; "baseline" runs the
# baseline binary. Access lines are dropped.
start_service() {
  local dir=$1 side=$2 i bin=$BIN
  mkdir -p "$dir"
  FV_PORT=$("${TOOL[@]}" free-port)
  [[ $side == baseline ]] && bin=$BASE
  if [[ $side =~ ^(single|sha2|sha4|avx512)$ ]]; then
    (cd "$dir" && exec env FLAGVAULT_KDF="$side" PORT="$FV_PORT" FLAGVAULT_MODE=release "$bin" \
       >/dev/null 2>>"$dir/service.err") &
  else
    (cd "$dir" && exec env -u FLAGVAULT_KDF PORT="$FV_PORT" FLAGVAULT_MODE=release "$bin" \
       >/dev/null 2>>"$dir/service.err") &
  fi
  FV_PID=$!
  for ((i = 0; i < 200; i++)); do
    [[ $(curl -s --max-time 1 -H "Authorization: $AUTH" "http://127.0.0.1:$FV_PORT/") == "200 OK" ]] \
      && return 0
    kill -0 "$FV_PID" 2>/dev/null || break
    sleep 0.05
  done
  die "flagvault did not start in $dir (see service.err)"
}

stop_service() { stop_pid "$FV_PID"; FV_PID=""; }

say "raw outputs in $RAW (binary $BIN)"
say "kdf_bench"
run 300 "$RAW/kdf_bench.txt" "$KDF" --benchmark_filter='BM_DeriveKeyText|BM_CompressionFloor' \
  --benchmark_repetitions=5 || die "kdf_bench failed, see $RAW/kdf_bench.txt"
DERIVE_US=$(sed -nE 's/^best CPU time per call: derivation ([0-9.]+) us.*/\1/p' "$RAW/kdf_bench.txt")
[[ -n $DERIVE_US ]] || die "no derivation time in $RAW/kdf_bench.txt"
FLOOR=$(python3 -c "print($CORES / ($DERIVE_US * 1e-6))")

RESULTS=$RAW/results.txt
: >"$RESULTS"
# The machine's load average before and after: other work on the same cores shows here.
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
for c in "${CONN_LIST[@]}"; do
  for side in "${SIDES[@]}"; do
    start_service "$RAW/c$c.$side" "$side"
    # Warm-up: threads started, pages touched.
    load "$FV_PORT" "$c" 2 "$RAW/c$c.$side.warm.txt"
    PID[$side]=$FV_PID
    PORT[$side]=$FV_PORT
    FV_PID=""
  done
  for ((r = 1; r <= ROUNDS; r++)); do
    for side in "${SIDES[@]}"; do
      say "$c connections, round $r, $side"
      pid=${PID[$side]} port=${PORT[$side]}
      out=$RAW/c$c.$side.round$r.txt
      t0=$(cpu_ticks "$pid")
      load "$port" "$c" "$SECS" "$out"
      t1=$(cpu_ticks "$pid")
      echo "$c $side $r $(value "$out" per_second) $(value "$out" latency_p50_us)" \
           "$(value "$out" latency_p99_us) $(value "$out" status_errors)" \
           "$(value "$out" socket_errors) $((t1 - t0)) $(value "$out" requests)" \
           "$(value "$out" cpu_ms)" >>"$RESULTS"
    done
  done
  for side in "${SIDES[@]}"; do
    stop_pid "${PID[$side]}"
    unset "PID[$side]"
  done
done

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
(python3 - "$RESULTS" "$DERIVE_US" "$CORES" "$(getconf CLK_TCK)" "$LOAD_BEFORE" "$LOAD_AFTER" \
   "$RAW/kdf_load.csv" <<'EOF'
import csv, sys, statistics
path, derive_us, cores, hz = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"load average (1, 5, 15 min) before: {sys.argv[5]}; after: {sys.argv[6]}")
floor = cores / (derive_us * 1e-6)
rows = {}
for line in open(path):
    c, side, r, rps, p50, p99, serr, sockerr, ticks, reqs, gen_ms = line.split()
    rows.setdefault(int(c), {}).setdefault(side, []).append(
        (float(rps), int(p50), int(p99), int(serr) + int(sockerr), int(ticks), int(reqs),
         int(gen_ms)))
print(f"derivation {derive_us:.1f} us (kdf_bench best CPU time); floor {cores} cores / derivation "
      f"= {floor:.0f}/s\n")
sides = [x for x in ("batched", "single", "sha2", "sha4", "avx512", "baseline")
         if any(x in r for r in rows.values())]
head = "| connections | " + " | ".join(f"{x} req/s (ratio to floor)" for x in sides)
head += " | batched / single, per round | p50 " + " / ".join(sides) + " | p99 " + " / ".join(sides)
head += " | CPU us per request " + " / ".join(sides) + " | errors |"
print(head)
print("|---" * (len(sides) + 6) + "|")
# The same figures as the table, one row per connection count and side.
out = csv.writer(open(sys.argv[7], "w", newline=""), lineterminator="\n")
out.writerow(["connections", "side", "requests_per_second", "ratio_to_floor", "latency_p50_ms",
              "latency_p99_ms", "cpu_us_per_request", "errors", "generator_cpu_ratio"])
for c in sorted(rows):
    r = rows[c]
    per_round = [x[0] / y[0] for x, y in zip(r["batched"], r["single"])]
    best = {x: max(v[0] for v in r[x]) for x in sides}
    p50 = {x: min(v[1] for v in r[x]) for x in sides}
    p99 = {x: min(v[2] for v in r[x]) for x in sides}
    cpu = {x: 1e6 * sum(v[4] for v in r[x]) / hz / max(1, sum(v[5] for v in r[x])) for x in sides}
    # The generator's CPU against the service's: near 1, the machine, not the service, bounds.
    gen = {x: sum(v[6] for v in r[x]) * hz / 1000 / max(1, sum(v[4] for v in r[x])) for x in sides}
    errors = sum(v[3] for x in sides for v in r[x])
    cells = [f"{best[x]:.0f} ({best[x] / floor:.2f})" for x in sides]
    cells.append(f"{statistics.median(per_round):.2f} ({' '.join(f'{x:.2f}' for x in per_round)})")
    cells.append(" / ".join(f"{p50[x] / 1000:.2f}" for x in sides) + " ms")
    cells.append(" / ".join(f"{p99[x] / 1000:.2f}" for x in sides) + " ms")
    cells.append(" / ".join(f"{cpu[x]:.0f}" for x in sides))
    cells.append(str(errors))
    print(f"| {c} | " + " | ".join(cells) + " |")
    for x in sides:
        out.writerow([c, x, f"{best[x]:.0f}", f"{best[x] / floor:.2f}", f"{p50[x] / 1000:.2f}",
                      f"{p99[x] / 1000:.2f}", f"{cpu[x]:.0f}", sum(v[3] for v in r[x]),
                      f"{gen[x]:.2f}"])
# This build against the baseline binary, round by round (the sides take turns in each round).
if "baseline" in sides:
    print(f"\n| figure | after/before (median of {len(rows[min(rows)]['batched'])} rounds) "
          "| spread of the ratios |\n|---|---|---|")
    for c in sorted(rows):
        new, old = rows[c]["batched"], rows[c]["baseline"]
        for what, ratios in (
                ("requests/s", [x[0] / y[0] for x, y in zip(new, old) if y[0]]),
                ("CPU per request", [(x[4] / x[5]) / (y[4] / y[5]) for x, y in zip(new, old)
                                     if x[5] and y[5] and y[4]])):
            if ratios:
                ratios.sort()
                print(f"| GET / with credentials, {c} connections, {what} | "
                      f"{statistics.median(ratios):.3f} | {ratios[0]:.3f} to {ratios[-1]:.3f} |")
EOF
) | tee "$RAW/table.md"
echo
echo "raw outputs: $RAW"
