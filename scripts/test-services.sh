#!/usr/bin/env bash
# Starts and stops the throw-away PostgreSQL, Redis and NATS servers that the
# tests and CI run against. All listen on 127.0.0.1 only, on free ports, with
# their data in a temporary directory.
#
#   eval "$(scripts/test-services.sh start)"   # exports TARVON_TEST_PG_URL / TARVON_TEST_REDIS_URL /
#                                              # TARVON_TEST_NATS_URL / TARVON_TEST_NATS_MONITOR_URL
#   scripts/test-services.sh stop
#   scripts/test-services.sh restart-pg        # restarts PostgreSQL in place (same port and data)
#   scripts/test-services.sh env               # prints the export lines of running servers
#
# State (data dirs, pid files, logs, the env file) lives under
# $TARVON_SERVICES_DIR (default /tmp/tarvon-test-services). Only the export
# lines go to stdout; progress and errors go to stderr.
#
# The PostgreSQL cluster is for tests only: it trusts every connection from
# the loopback interface (no password) and runs with fsync off. Never point it
# at data that matters.
#
# Redis keeps 1024 logical databases: each test claims one of its own
# (core/testing/redis_test_db.h, tests/python/redis_fixtures.py) so tests run
# in parallel and flush only their own database.
#
# nats-server runs with JetStream (its store in the state directory) and its
# HTTP monitoring port; each test uses subjects and streams of its own names.
# Tests that stop or restart a NATS server start one of their own.
set -euo pipefail

STATE_DIR="${TARVON_SERVICES_DIR:-/tmp/tarvon-test-services}"
# Absolute: the postgres user's commands run from / (below).
[[ "$STATE_DIR" == /* ]] || STATE_DIR="$PWD/$STATE_DIR"
PG_DB=tarvon_test
PG_ROLE=tarvon
ENV_FILE="$STATE_DIR/env"

log() { echo "test-services: $*" >&2; }
die() { log "$*"; exit 1; }

pg_bin_dir() {
  if [[ -n "${PG_BIN:-}" ]]; then echo "$PG_BIN"; return; fi
  local dir
  dir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
  [[ -n "$dir" && -x "$dir/initdb" ]] || die "PostgreSQL server binaries not found (install the postgresql package)"
  echo "$dir"
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
    return
  fi
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 40000))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then echo "$port"; return; fi
  done
  die "no free port found"
}

# PostgreSQL refuses to run as root: as root, run it as the system user
# "postgres" that the Debian package creates, from /: the caller's folder
# (a checkout under /root) may be one that user cannot enter, and its tools
# would say so on every call.
PG_USER=""
as_pg() {
  if [[ -n "$PG_USER" ]]; then (cd / && runuser -u "$PG_USER" -- "$@"); else "$@"; fi
}

pg_running() {
  [[ -f "$STATE_DIR/pg/data/postmaster.pid" ]] && as_pg "$(pg_bin_dir)/pg_ctl" -D "$STATE_DIR/pg/data" status >/dev/null 2>&1
}

nats_running() {
  [[ -f "$STATE_DIR/nats/nats.pid" ]] && kill -0 "$(cat "$STATE_DIR/nats/nats.pid")" 2>/dev/null
}

redis_running() {
  [[ -f "$STATE_DIR/redis/redis.pid" ]] && kill -0 "$(cat "$STATE_DIR/redis/redis.pid")" 2>/dev/null
}

start_pg() {
  local bin port
  bin=$(pg_bin_dir)
  port=$(free_port)
  rm -rf "$STATE_DIR/pg"
  mkdir -p "$STATE_DIR/pg"
  if [[ -n "$PG_USER" ]]; then chown "$PG_USER" "$STATE_DIR/pg"; fi
  as_pg "$bin/initdb" -D "$STATE_DIR/pg/data" -U "$PG_ROLE" --auth=trust -E UTF8 --locale=C >"$STATE_DIR/pg-initdb.log" 2>&1 \
    || { cat "$STATE_DIR/pg-initdb.log" >&2; die "initdb failed"; }
  cat >>"$STATE_DIR/pg/data/postgresql.conf" <<CONF
# test cluster: loopback only, no durability
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$STATE_DIR/pg'
fsync = off
synchronous_commit = off
full_page_writes = off
# the C++ and the Python tests run at once (scripts/test.sh), each test with pools of its own
max_connections = 400
# lets bench/pg_worker_bench.py count the statements each job costs
shared_preload_libraries = 'pg_stat_statements'
CONF
  # Trust, but only for TCP from the loopback address and the private socket.
  cat >"$STATE_DIR/pg/data/pg_hba.conf" <<CONF
local all all trust
host all all 127.0.0.1/32 trust
CONF
  as_pg "$bin/pg_ctl" -D "$STATE_DIR/pg/data" -l "$STATE_DIR/pg/server.log" -w -t 60 start >&2 \
    || { cat "$STATE_DIR/pg/server.log" >&2 || true; die "PostgreSQL did not start"; }
  as_pg "$bin/createdb" -h 127.0.0.1 -p "$port" -U "$PG_ROLE" "$PG_DB" || die "createdb failed"
  echo "$port" >"$STATE_DIR/pg/port"
}

start_redis() {
  command -v redis-server >/dev/null 2>&1 || die "redis-server not found (install the redis-server package)"
  local port
  port=$(free_port)
  rm -rf "$STATE_DIR/redis"
  mkdir -p "$STATE_DIR/redis"
  redis-server --bind 127.0.0.1 --port "$port" --protected-mode yes --daemonize yes \
    --pidfile "$STATE_DIR/redis/redis.pid" --dir "$STATE_DIR/redis" --logfile "$STATE_DIR/redis/redis.log" \
    --save "" --appendonly no --databases 1024 >&2 || redis_failed "redis-server did not start"
  for _ in $(seq 1 100); do
    if [[ -s "$STATE_DIR/redis/redis.pid" ]] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port" >"$STATE_DIR/redis/port"
      return
    fi
    sleep 0.1
  done
  redis_failed "redis-server did not accept connections on port $port"
}

start_nats() {
  command -v nats-server >/dev/null 2>&1 || die "nats-server not found (install the nats-server package)"
  local port monitor
  port=$(free_port)
  monitor=$(free_port)
  rm -rf "$STATE_DIR/nats"
  mkdir -p "$STATE_DIR/nats"
  nats-server -a 127.0.0.1 -p "$port" -m "$monitor" -js -sd "$STATE_DIR/nats/js" \
    -P "$STATE_DIR/nats/nats.pid" -l "$STATE_DIR/nats/nats.log" >/dev/null 2>&1 &
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$monitor") 2>/dev/null; then
      echo "$port" >"$STATE_DIR/nats/port"
      echo "$monitor" >"$STATE_DIR/nats/monitor"
      return
    fi
    sleep 0.1
  done
  cat "$STATE_DIR/nats/nats.log" >&2 2>/dev/null || true
  die "nats-server did not accept connections on port $port"
}

# Shows the server's own log before giving up.
redis_failed() {
  cat "$STATE_DIR/redis/redis.log" >&2 2>/dev/null || true
  die "$1"
}

write_env() {
  {
    echo "export TARVON_TEST_PG_URL=postgresql://$PG_ROLE@127.0.0.1:$(cat "$STATE_DIR/pg/port")/$PG_DB"
    echo "export TARVON_TEST_REDIS_URL=redis://127.0.0.1:$(cat "$STATE_DIR/redis/port")/0"
    echo "export TARVON_TEST_NATS_URL=nats://127.0.0.1:$(cat "$STATE_DIR/nats/port")"
    echo "export TARVON_TEST_NATS_MONITOR_URL=http://127.0.0.1:$(cat "$STATE_DIR/nats/monitor")"
  } >"$ENV_FILE"
}

cmd_start() {
  mkdir -p "$STATE_DIR"
  chmod 755 "$STATE_DIR"
  if [[ $(id -u) -eq 0 ]]; then
    PG_USER=postgres
    getent passwd "$PG_USER" >/dev/null || die "user '$PG_USER' missing (install the postgresql package)"
  fi
  if pg_running; then log "PostgreSQL already running"; else start_pg; fi
  if redis_running; then log "Redis already running"; else start_redis; fi
  if nats_running; then log "NATS already running"; else start_nats; fi
  write_env
  cat "$ENV_FILE"
}

cmd_stop() {
  if [[ $(id -u) -eq 0 ]]; then PG_USER=postgres; fi
  if [[ -f "$STATE_DIR/pg/data/postmaster.pid" ]]; then
    as_pg "$(pg_bin_dir)/pg_ctl" -D "$STATE_DIR/pg/data" -m fast -w stop >&2 || log "PostgreSQL stop failed"
  fi
  if redis_running; then
    local pid
    pid=$(cat "$STATE_DIR/redis/redis.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  if nats_running; then
    local npid
    npid=$(cat "$STATE_DIR/nats/nats.pid")
    kill "$npid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$npid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$STATE_DIR/pg" "$STATE_DIR/redis" "$STATE_DIR/nats" "$ENV_FILE" "$STATE_DIR/pg-initdb.log"
  log "stopped"
}

# A server restart under open connections, for the tests of reconnection.
cmd_restart_pg() {
  if [[ $(id -u) -eq 0 ]]; then PG_USER=postgres; fi
  pg_running || die "PostgreSQL is not running"
  as_pg "$(pg_bin_dir)/pg_ctl" -D "$STATE_DIR/pg/data" -l "$STATE_DIR/pg/server.log" -m fast -w -t 60 restart >&2 \
    || die "PostgreSQL did not restart"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  restart-pg) cmd_restart_pg ;;
  env) [[ -f "$ENV_FILE" ]] && cat "$ENV_FILE" || die "not started" ;;
  *) echo "usage: $0 start|stop|env|restart-pg" >&2; exit 2 ;;
esac
