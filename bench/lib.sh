# Shell helpers shared by the benchmarks (sourced): processes started by a benchmark are
# remembered by id and stopped by id; commands run under a time-out; results are "name value"
# lines.

# alive PID: the process runs (a child that has ended stays a zombie until waited for).
alive() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null) || return 1
  [[ ${state:0:1} != Z ]]
}

# stop_pid PID: TERM, up to 5 s, then KILL; reaps the child.
stop_pid() {
  local pid=$1 i
  [[ -n $pid ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# run SECONDS OUTPUT COMMAND...: runs a command with a time-out, output to a file. In the
# background with wait, so that a signal to the script is handled at once (the caller's clean-up
# stops $CHILD); --foreground keeps the command in the process group that the whole run's
# time-out signals.
CHILD=""
run() {
  local seconds=$1 output=$2 rc=0
  shift 2
  timeout --foreground -k 5 "$seconds" "$@" >"$output" 2>&1 &
  CHILD=$!
  wait "$CHILD" || rc=$?
  CHILD=""
  return "$rc"
}

# cpu_ticks PID...: user and system CPU time of the processes (each with all its threads), in
# clock ticks. CPU per request does not depend on what else the machine runs, unlike requests
# per second, so the reports show it beside the throughputs.
cpu_ticks() {
  local pid total=0 ticks
  for pid in "$@"; do
    # No process: nothing (an empty pid would read /proc//stat, which is /proc/stat).
    [[ $pid =~ ^[0-9]+$ ]] || continue
    ticks=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | awk '{ print $12 + $13 }') || continue
    total=$((total + ticks))
  done
  echo "$total"
}

# value FILE NAME: the value that follows NAME in a file of "name value" pairs (one pair a
# line, or several on one line); the last one, since wrk's own summary comes before the lines
# of a script's done() and uses some of the same words.
value() {
  awk -v k="$2" '{ for (i = 1; i < NF; i++) if ($i == k) v = $(i + 1) } END { print v }' "$1"
}

# wait_ready PORT PID: the service on PORT answers, or false once PID has ended or 10 s passed.
wait_ready() {
  local i
  for ((i = 0; i < 200; i++)); do
    curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$1/" && return 0
    kill -0 "$2" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}
