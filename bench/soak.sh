#!/usr/bin/env bash
# Mixed soak of one flagvault: keep-alive writers of new flags, readers of a client with 100
# flags, one reader of a client with 300 000 flags, and requests without credentials, all at
# once for the given time. Prints, per kind, the requests made and every answer other than the
# expected one (200, or 401 without credentials) and socket errors: all must be 0.
#
# Usage: bench/soak.sh [MINUTES (default 10)] [--bin PATH]
# Targets only 127.0.0.1; every process started here is stopped by id; bounded by a time-out.

set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$HERE")
MINUTES=10
BIN=$REPO/build/default/flagvault
while (($#)); do
  case $1 in
    --bin) BIN=${2:?--bin needs a path}; shift ;;
    [0-9]*) MINUTES=$1 ;;
    *) echo "soak.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done
SECS=$((MINUTES * 60))
if [[ -z ${FLAGVAULT_SOAK_BOUNDED:-} ]]; then
  export FLAGVAULT_SOAK_BOUNDED=1
  exec timeout -k 20 $((SECS + 300)) bash "${BASH_SOURCE[0]}" "$MINUTES" --bin "$BIN"
fi
BIN=$(realpath "$BIN")
TOOL=(python3 "$HERE/load_tool.py")
RAW=$(mktemp -d /tmp/flagvault-soak.XXXXXX)
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM
say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
value() {
  awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) v = $(i + 1) } END { print v }' "$1"
}

say "ledger of 300 000 rows for the big reader, 100 more flags for the small readers ($RAW)"
"${TOOL[@]}" ledger "$RAW/specimen_ledger.db" 300000 big 'big secret' 300000 >/dev/null
PORT=$("${TOOL[@]}" free-port)
(cd "$RAW" && exec env PORT="$PORT" FLAGVAULT_MODE=release "$BIN" >/dev/null 2>"$RAW/service.err") &
PIDS+=($!)
for _ in $(seq 100); do curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$PORT/" && break; sleep 0.05; done
URL=http://127.0.0.1:$PORT
SMALL=$("${TOOL[@]}" auth small 'small secret')
for i in $(seq 100); do
  curl -s -o /dev/null --max-time 10 -H "Authorization: $SMALL" -d "{\"flag\":\"soak small $i $RAW\"}" \
    "$URL/MakeFlag"
done

# wrk_bg NAME CONNECTIONS URL ARGS...: one wrk for the whole soak, in the background.
wrk_bg() {
  local name=$1 conns=$2 url=$3
  shift 3
  wrk -t1 -c"$conns" -d"${SECS}s" --timeout 120s "$url" "$@" >"$RAW/$name.txt" 2>&1 &
  PIDS+=($!)
}
say "soak for $MINUTES minutes"
wrk_bg writers 8 "$URL/" -s "$HERE/load_makeflag.lua" -- "$("${TOOL[@]}" auth writer 'w secret')" \
  "soak-$(date +%s%N)"
wrk_bg small 3 "$URL/GetFlags" -s "$HERE/load_report.lua" -H "Authorization: $SMALL"
wrk_bg big 1 "$URL/GetFlags" -s "$HERE/load_report.lua" \
  -H "Authorization: $("${TOOL[@]}" auth big 'big secret')"
wrk_bg unauthenticated 4 "$URL/" -s "$HERE/load_report.lua"
for pid in "${PIDS[@]:1}"; do wait "$pid"; done

kill -0 "${PIDS[0]}" 2>/dev/null || { echo "the service ended: $(tail -5 "$RAW/service.err")"; exit 1; }
bad=0
for name in writers small big unauthenticated; do
  requests=$(value "$RAW/$name.txt" requests)
  sockets=$(value "$RAW/$name.txt" socket_errors)
  if [[ $name == writers ]]; then
    wrong=$(value "$RAW/$name.txt" non200)
  elif [[ $name == unauthenticated ]]; then
    wrong=$(( $(value "$RAW/$name.txt" requests) - $(value "$RAW/$name.txt" status_errors) ))
  else
    wrong=$(value "$RAW/$name.txt" status_errors)
  fi
  printf '%-16s requests %8s  unexpected answers %s  socket errors %s  p99 %s us\n' "$name" \
    "$requests" "$wrong" "$sockets" "$(value "$RAW/$name.txt" latency_p99_us)"
  ((wrong + sockets == 0)) || bad=1
done
echo "raw outputs: $RAW"
exit "$bad"
