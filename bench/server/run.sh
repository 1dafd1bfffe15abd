#!/usr/bin/env bash
# Load run of velmor-server on loopback with wrk, for SQLite and PostgreSQL:
# /healthz (the reference: HTTP with no work behind it), pulls of up-to-date devices,
# and pushes of 10 items, on the same server in the same run. Pulls and pushes are
# spread over ${VELMOR_BENCH_ACCOUNTS:-100} accounts (each request picks one at random),
# as the requests of many devices would be. Prints requests/s, p99 latency and errors
# for each, then the summary lines
#   bench server_<what>_<engine>: <value> <unit> (<ratio>x healthz)
# Each engine's run ends with the same pull and push work done on the storage layer
# alone (bench_server_storage: no HTTP, no JSON), the database's share of a request:
#   bench server_<pull|push>_storage_<engine>: <value> calls/s (HTTP <what> <ratio>x this)
# Then, when nginx is installed, the same pull and push through nginx (the example
# configuration server/deploy/nginx-velmor.conf, plain HTTP) in front of two
# processes on the PostgreSQL database, against one process without a proxy:
#   bench server_<what>_postgresql_2proc_nginx: <value> req/s (<ratio>x one process)
# Bounded: wrk runs ${VELMOR_BENCH_SECONDS:-5} s per figure with 8 connections.
# PostgreSQL comes from VELMOR_TEST_PG_URL, or a private one started here.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=${VELMOR_SOURCE_DIR:-$(cd "$here/../.." && pwd)}
build=${VELMOR_BUILD_DIR:-$root/build}
server_bin=$build/server/velmor-server
seed_bin=$build/bench/server/bench_server_seed
storage_bin=$build/bench/server/bench_server_storage
duration=${VELMOR_BENCH_SECONDS:-5}
wrk_threads=2
connections=8
seed_items=200
seed_accounts=${VELMOR_BENCH_ACCOUNTS:-100}

for tool in "$server_bin" "$seed_bin" "$storage_bin"; do
  [ -x "$tool" ] || { echo "bench server: $tool is not built" >&2; exit 1; }
done
command -v wrk >/dev/null || { echo "bench server: wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d /tmp/velmor-bench-server.XXXXXX)
server_pid=""
pg_schema=""
pg_started=""
extra_pids=()
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  for pid in "${extra_pids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  if [ -n "$pg_schema" ]; then psql "$VELMOR_TEST_PG_URL" -qc "DROP SCHEMA $pg_schema CASCADE" >/dev/null 2>&1 || true; fi
  if [ -n "$pg_started" ]; then peers_stop; fi
  rm -rf "$work"
}
trap cleanup EXIT

start_server() { # <database>
  : >"$work/out"
  "$server_bin" --port 0 --database "$1" >"$work/out" 2>"$work/err" &
  server_pid=$!
  for _ in $(seq 150); do grep -q listening "$work/out" && break; sleep 0.1; done
  port=$(sed -n 's/^velmor-server listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out")
  if [ -z "$port" ]; then echo "bench server: the server did not start:" >&2; cat "$work/err" >&2; exit 1; fi
}

stop_server() {
  kill -TERM "$server_pid"
  wait "$server_pid" || { echo "bench server: the server did not stop cleanly" >&2; exit 1; }
  server_pid=""
}

# run_wrk <label> <wrk args...>: sets rps, p99_us, errors.
run_wrk() {
  local label=$1 out
  shift
  out=$(VELMOR_BENCH_LUA_DIR=$here wrk -t$wrk_threads -c$connections -d"${duration}s" --timeout 5s "$@")
  read -r _ rps p99_us errors _ <<<"$(grep '^RESULT' <<<"$out")"
  printf '  %-32s %8.0f req/s   p99 %7.2f ms   errors %d\n' "$label" "$rps" "$(awk "BEGIN{print $p99_us/1000}")" "$errors"
  total_errors=$((total_errors + errors))
}

# seed <port> <file>: the accounts the run uses, one "<token> <head>" line each.
seed() {
  "$seed_bin" "$1" "$seed_items" "$seed_accounts" >"$2" ||
    { echo "bench server: seeding failed" >&2; exit 1; }
}

ratio() { awk "BEGIN{printf \"%.2f\", $1/$2}"; }

summary=()
total_errors=0
bench_engine() { # <engine> <database>
  local engine=$1 database=$2 base
  start_server "$database"
  seed "$port" "$work/accounts-$engine"
  base="http://127.0.0.1:$port"
  echo "server $engine ($seed_accounts accounts of $seed_items items, $connections connections, ${duration}s each):"
  # Warm up connections and caches; not counted.
  VELMOR_BENCH_LUA_DIR=$here wrk -t1 -c2 -d1s -s "$here/report.lua" "$base/healthz" >/dev/null

  run_wrk "GET /healthz" -s "$here/report.lua" "$base/healthz"
  local h_rps=$rps h_p99=$p99_us
  VELMOR_BENCH_ACCOUNTS_FILE=$work/accounts-$engine run_wrk "GET /v1/sync/pull (up to date)" \
    -s "$here/pull.lua" "$base/v1/sync/pull"
  local pull_rps=$rps pull_p99=$p99_us
  VELMOR_BENCH_ACCOUNTS_FILE=$work/accounts-$engine run_wrk "POST /v1/sync/push (10 items)" \
    -s "$here/push.lua" "$base/v1/sync/push"
  local push_rps=$rps push_p99=$p99_us
  stop_server
  one_pull_rps=$pull_rps one_push_rps=$push_rps

  # The same work on the storage layer alone, from 8 threads: the database's share.
  local storage_out head_rps head_p99 store_push_rps store_push_p99 storage_errors
  storage_out=$("$storage_bin" "$database" "$duration") ||
    { echo "bench server: the storage run failed" >&2; exit 1; }
  read -r _ _ head_rps head_p99 storage_errors _ <<<"$(grep '^RESULT head ' <<<"$storage_out")"
  total_errors=$((total_errors + storage_errors))
  read -r _ _ store_push_rps store_push_p99 storage_errors _ <<<"$(grep '^RESULT push ' <<<"$storage_out")"
  total_errors=$((total_errors + storage_errors))
  printf '  %-32s %8.0f calls/s p99 %7.2f ms\n' "storage alone: feed head" "$head_rps" "$(awk "BEGIN{print $head_p99/1000}")"
  printf '  %-32s %8.0f calls/s p99 %7.2f ms\n' "storage alone: push (10 items)" "$store_push_rps" \
    "$(awk "BEGIN{print $store_push_p99/1000}")"

  summary+=("bench server_healthz_$engine: $(printf '%.0f' "$h_rps") req/s (1.00x healthz)")
  summary+=("bench server_pull_$engine: $(printf '%.0f' "$pull_rps") req/s ($(ratio "$pull_rps" "$h_rps")x healthz)")
  summary+=("bench server_pull_p99_$engine: $(awk "BEGIN{printf \"%.2f\", $pull_p99/1000}") ms ($(ratio "$pull_p99" "$h_p99")x healthz p99)")
  summary+=("bench server_push_$engine: $(printf '%.0f' "$push_rps") req/s ($(ratio "$push_rps" "$h_rps")x healthz)")
  summary+=("bench server_push_p99_$engine: $(awk "BEGIN{printf \"%.2f\", $push_p99/1000}") ms ($(ratio "$push_p99" "$h_p99")x healthz p99)")
  summary+=("bench server_pull_storage_$engine: $(printf '%.0f' "$head_rps") calls/s (HTTP pull $(ratio "$pull_rps" "$head_rps")x this)")
  summary+=("bench server_push_storage_$engine: $(printf '%.0f' "$store_push_rps") calls/s (HTTP push $(ratio "$push_rps" "$store_push_rps")x this)")
}

bench_engine sqlite "$work/bench.db"

if [ -z "${VELMOR_TEST_PG_URL:-}" ]; then
  # shellcheck source=../../scripts/peers.sh
  source "$root/scripts/peers.sh"
  peers_start >/dev/null
  pg_started=1
fi
pg_schema="bench_$$"
psql "$VELMOR_TEST_PG_URL" -qc "CREATE SCHEMA $pg_schema"
separator='?'
case "$VELMOR_TEST_PG_URL" in *\?*) separator='&' ;; esac
bench_engine postgresql "${VELMOR_TEST_PG_URL}${separator}options=-csearch_path%3D$pg_schema"

# bench_cluster <database>: two processes behind nginx, compared with one process
# (one_pull_rps, one_push_rps from the run just before).
bench_cluster() {
  local database=$1 nginx_bin="" ports=() proxy_port base
  for candidate in /usr/sbin/nginx /usr/local/sbin/nginx "$(command -v nginx || true)"; do
    [ -n "$candidate" ] && [ -x "$candidate" ] && { nginx_bin=$candidate; break; }
  done
  if [ -z "$nginx_bin" ]; then
    echo "bench server: nginx is not installed (scripts/install-deps.sh); no two-process run"
    return
  fi
  for i in 1 2; do
    "$server_bin" --port 0 --trust-proxy --database "$database" >"$work/out$i" 2>"$work/err$i" &
    extra_pids+=($!)
    for _ in $(seq 150); do grep -q listening "$work/out$i" && break; sleep 0.1; done
    ports+=("$(sed -n 's/^velmor-server listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out$i")")
  done
  proxy_port=$(( 20000 + RANDOM % 40000 ))
  mkdir -p "$work/nginx"
  sed -e "s/127\.0\.0\.1:8081/127.0.0.1:${ports[0]}/" -e "s/127\.0\.0\.1:8082/127.0.0.1:${ports[1]}/" \
      -e "s/listen 443 ssl;/listen 127.0.0.1:$proxy_port;/" -e '/ssl_/d' \
      "$root/server/deploy/nginx-velmor.conf" >"$work/nginx/site.conf"
  {
    [ "$(id -u)" -eq 0 ] && echo "user root;"
    echo "daemon off; worker_processes 1; pid $work/nginx/pid; error_log $work/nginx/error.log;"
    echo "events { worker_connections 1024; }"
    echo "http { access_log off; client_body_temp_path $work/nginx/body; proxy_temp_path $work/nginx/proxy;"
    echo "fastcgi_temp_path $work/nginx/f; uwsgi_temp_path $work/nginx/u; scgi_temp_path $work/nginx/s;"
    echo "include $work/nginx/site.conf; }"
  } >"$work/nginx/nginx.conf"
  "$nginx_bin" -p "$work/nginx" -e "$work/nginx/error.log" -c "$work/nginx/nginx.conf" &
  extra_pids+=($!)
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break; sleep 0.1; done

  seed "$proxy_port" "$work/accounts-cluster"
  base="http://127.0.0.1:$proxy_port"
  echo "server postgresql, two processes behind nginx:"
  VELMOR_BENCH_LUA_DIR=$here wrk -t1 -c2 -d1s -s "$here/report.lua" "$base/healthz" >/dev/null
  VELMOR_BENCH_ACCOUNTS_FILE=$work/accounts-cluster run_wrk "GET /v1/sync/pull (up to date)" \
    -s "$here/pull.lua" "$base/v1/sync/pull"
  local pull_rps=$rps
  VELMOR_BENCH_ACCOUNTS_FILE=$work/accounts-cluster run_wrk "POST /v1/sync/push (10 items)" \
    -s "$here/push.lua" "$base/v1/sync/push"
  local push_rps=$rps
  summary+=("bench server_pull_postgresql_2proc_nginx: $(printf '%.0f' "$pull_rps") req/s ($(ratio "$pull_rps" "$one_pull_rps")x one process)")
  summary+=("bench server_push_postgresql_2proc_nginx: $(printf '%.0f' "$push_rps") req/s ($(ratio "$push_rps" "$one_push_rps")x one process)")
}
bench_cluster "${VELMOR_TEST_PG_URL}${separator}options=-csearch_path%3D$pg_schema"

echo "errors: $total_errors"
printf '%s\n' "${summary[@]}"
[ "$total_errors" -eq 0 ]
