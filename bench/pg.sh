# A throwaway PostgreSQL server for the benchmarks (sourced after lib.sh): its own data
# directory, loopback TCP on a free port, durable defaults (fsync and synchronous_commit on),
# started and stopped by its process id. initdb and postgres are not on the PATH (pg_config
# --bindir names their folder) and refuse to run as root: as root they run as the `postgres`
# user, through setpriv, which execs in place, so the id the shell keeps is the server's own and
# the server stays in the run's process group (the run's time-out reaches it too).
#
# pg_start ROOT        initdb in ROOT/data and start; sets PG_PID, PG_PORT; the database
#                      `flagvault` and a login role of the same name exist, logins trusted
# pg_sql [psql args]   psql as the superuser on that database (-c SQL, or -f FILE)
# pg_uri               the FLAGVAULT_LEDGER value for the service
# pg_stop              fast shutdown (sessions ended, a checkpoint), then as stop_pid

PG_PID="" PG_PORT="" PG_ROOT=""

# The command prefix that runs a program as the server's owner.
PG_AS_OWNER=()
if ((EUID == 0)); then PG_AS_OWNER=(setpriv --reuid=postgres --regid=postgres --init-groups --); fi

pg_start() {
  local root=$1 bin i
  bin=$(pg_config --bindir) || { echo "pg.sh: pg_config is missing (scripts/install-deps)" >&2; return 1; }
  PG_ROOT=$root
  mkdir -p "$root"
  # The server's user must be able to reach its folder: every folder above must be traversable.
  chmod 755 "$root"
  ((EUID == 0)) && chown postgres:postgres "$root"
  (cd "$root" && run 120 "$root/initdb.txt" "${PG_AS_OWNER[@]}" "$bin/initdb" -D "$root/data" \
     -U postgres -A trust -E UTF8 --locale=C) \
    || { echo "pg.sh: initdb failed, see $root/initdb.txt" >&2; return 1; }
  PG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  (cd "$root" && exec "${PG_AS_OWNER[@]}" "$bin/postgres" -D "$root/data" -p "$PG_PORT" \
     -c listen_addresses=127.0.0.1 -c unix_socket_directories="$root" -c max_connections=200 \
     >"$root/log" 2>&1) &
  PG_PID=$!
  for ((i = 0; i < 600; i++)); do
    "$bin/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" -t 1 && break
    alive "$PG_PID" || { echo "pg.sh: postgres ended, see $root/log" >&2; return 1; }
    sleep 0.1
  done
  "$bin/pg_isready" -q -h 127.0.0.1 -p "$PG_PORT" -t 1 \
    || { echo "pg.sh: postgres did not start in 60 s, see $root/log" >&2; return 1; }
  psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$PG_PORT" -U postgres -d postgres \
    -c "CREATE ROLE flagvault LOGIN" -c "CREATE DATABASE flagvault OWNER flagvault" \
    >"$root/create.txt" 2>&1 || { echo "pg.sh: cannot create the database, see $root/create.txt" >&2; return 1; }
}

pg_sql() {
  PGOPTIONS="-c client_min_messages=warning" timeout --foreground -k 5 600 psql -X -q -A -t -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -p "$PG_PORT" -U postgres -d flagvault "$@"
}

pg_uri() { echo "postgresql://flagvault@127.0.0.1:$PG_PORT/flagvault"; }

pg_stop() {
  local pid=$PG_PID i
  PG_PID=""
  [[ -n $pid ]] || return 0
  kill -INT "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    alive "$pid" || break
    sleep 0.1
  done
  stop_pid "$pid"
}
