#!/usr/bin/env bash
# Two builds of flagvault side by side, for a change that must not cost anything: each figure
# is measured on both binaries in turn (A B A B ...), so that what else the machine does falls
# on both alike, and printed as the ratio after/before with the spread of the rounds as its
# noise. Figures: requests/s and CPU per request of GET / without credentials (the 401 path,
# the cheapest) at 64 connections, and of GET / with credentials at 1 and at 64 connections.
# The load comes from overload_load's closed loop (keep-alive connections, one thread); its
# own CPU per request against the service's is printed too: near 1, the generator, not the
# service, bounds the figure. The threads under a burst are load.sh's part h.
#
# Usage: bench/side_by_side.sh BEFORE AFTER [ROUNDS] [SECONDS]   (defaults: 3 rounds of 8 s)
#   LOADGEN=PATH: the load generator (default: overload_load beside AFTER)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib.sh"

[[ $# -ge 2 ]] || { echo "usage: bench/side_by_side.sh BEFORE AFTER [ROUNDS] [SECONDS]" >&2; exit 2; }
before=$1 after=$2 rounds=${3:-3} seconds=${4:-8}
loadgen=${LOADGEN:-$(dirname "$after")/overload_load}
[[ -x $loadgen ]] || { echo "no overload_load at $loadgen (cmake --build --preset bench)" >&2; exit 1; }
work=$(mktemp -d)
PID=""
cleanup() { stop_pid "$PID"; rm -rf "$work"; }
trap cleanup EXIT

# measure BINARY CONNECTIONS [GENERATOR OPTION...]: prints "requests/s
# service-cpu-microseconds/request generator-cpu-microseconds/request".
measure() {
  local bin=$1 connections=$2
  shift 2
  local dir="$work/run" port=$((20000 + RANDOM % 20000))
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && FLAGVAULT_MODE=release PORT=$port exec "$bin" >/dev/null 2>&1) &
  PID=$!
  wait_ready "$port" "$PID" || { echo "the service did not start: $bin" >&2; exit 1; }
  local ticks0 ticks1 requests errors
  ticks0=$(cpu_ticks "$PID")
  run $((seconds + 30)) "$dir/load.txt" "$loadgen" closed "$port" "$seconds" \
    --conns "$connections" --users 1 "$@" || { echo "overload_load failed" >&2; exit 1; }
  ticks1=$(cpu_ticks "$PID")
  stop_pid "$PID"
  PID=""
  requests=$(value "$dir/load.txt" requests)
  errors=$(value "$dir/load.txt" errors)
  ((errors == 0)) || { echo "$errors unexpected answers from $bin" >&2; exit 1; }
  awk -v r="$requests" -v s="$seconds" -v t=$((ticks1 - ticks0)) -v hz="$(getconf CLK_TCK)" \
    -v g="$(value "$dir/load.txt" cpu_ms)" \
    'BEGIN { printf "%.1f %.2f %.2f\n", r / s, t * 1e6 / hz / r, g * 1e3 / r }'
}

credentials=(--user alice --password secret)
declare -A generator=()
printf '| figure | after/before (median of %s rounds) | spread of the ratios |\n|---|---|---|\n' "$rounds"
for figure in "401 c64" "GET-auth c1" "GET-auth c64"; do
  read -r what connections <<<"$figure"
  args=(--no-auth)
  [[ $what == GET-auth ]] && args=("${credentials[@]}")
  rates=() cpus=() gens=()
  for ((i = 0; i < rounds; i++)); do
    read -r rb cb gb < <(measure "$before" "${connections#c}" "${args[@]}")
    read -r ra ca ga < <(measure "$after" "${connections#c}" "${args[@]}")
    rates+=("$(awk -v a="$ra" -v b="$rb" 'BEGIN { printf "%.3f", a / b }')")
    cpus+=("$(awk -v a="$ca" -v b="$cb" 'BEGIN { printf "%.3f", a / b }')")
    gens+=("$ga $ca")
  done
  generator[$what $connections]=$(printf '%s\n' "${gens[@]}" | awk '
    { g += $1; c += $2 } END { printf "%.1f us | service %.1f us | %.2f", g / NR, c / NR, g / c }')
  for kind in rate cpu; do
    if [[ $kind == rate ]]; then values=("${rates[@]}"); label="$what $connections requests/s"
    else values=("${cpus[@]}"); label="$what $connections CPU per request"; fi
    printf '%s\n' "${values[@]}" | sort -n | awk -v l="$label" '
      { v[NR] = $1 } END { printf "| %s | %.3f | %.3f to %.3f |\n", l, v[int((NR + 1) / 2)], v[1], v[NR] }'
  done
done
printf '\n| figure | measured | reference | ratio |\n|---|---|---|---|\n'
for figure in "401 c64" "GET-auth c1" "GET-auth c64"; do
  printf '| %s generator CPU per request, against the service'"'"'s (after) | %s |\n' "$figure" \
    "${generator[$figure]}"
done
