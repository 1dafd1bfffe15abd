#!/usr/bin/env bash
# Real peers for the test suite, on loopback only. Source it, then call:
#   peers_setup   once per machine: sshd prerequisites and the SSH test user (root/sudo)
#   peers_start   starts a private PostgreSQL server and exports its URL
#   peers_stop    stops what peers_start started
# Exports VELMOR_TEST_SSH_USER / VELMOR_TEST_SSH_PASSWORD / VELMOR_TEST_PG_URL.
# sshd itself is started by the tests, one private instance per fixture.

VELMOR_TEST_SSH_USER=${VELMOR_TEST_SSH_USER:-velmortest}
# A throwaway password for a local account that only a loopback sshd started by
# the tests ever accepts.
VELMOR_TEST_SSH_PASSWORD=${VELMOR_TEST_SSH_PASSWORD:-velmor-test-pw}
export VELMOR_TEST_SSH_USER VELMOR_TEST_SSH_PASSWORD

_peers_sudo() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

peers_setup() {
  _peers_sudo mkdir -p /run/sshd
  _peers_sudo chmod 0755 /run/sshd
  if ! id "$VELMOR_TEST_SSH_USER" >/dev/null 2>&1; then
    _peers_sudo useradd --create-home --home-dir "/home/$VELMOR_TEST_SSH_USER" \
      --shell /bin/bash "$VELMOR_TEST_SSH_USER"
  fi
  echo "$VELMOR_TEST_SSH_USER:$VELMOR_TEST_SSH_PASSWORD" | _peers_sudo chpasswd
  _peers_sudo mkdir -p "/home/$VELMOR_TEST_SSH_USER/.ssh"
  _peers_sudo chmod 0700 "/home/$VELMOR_TEST_SSH_USER/.ssh"
  _peers_sudo chown -R "$VELMOR_TEST_SSH_USER:" "/home/$VELMOR_TEST_SSH_USER"
}

_peers_free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

peers_start() {
  local pgbin
  pgbin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
  if [ -z "$pgbin" ]; then
    echo "peers: PostgreSQL server binaries not found" >&2
    return 1
  fi
  VELMOR_PG_DIR=$(mktemp -d /tmp/velmor-pg.XXXXXX)
  chmod 0755 "$VELMOR_PG_DIR"
  local port
  port=$(_peers_free_port)
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$VELMOR_PG_DIR"
    as=(runuser -u postgres --)
  fi
  "${as[@]}" "$pgbin/initdb" -D "$VELMOR_PG_DIR/data" -U velmor --auth=trust -E UTF8 >/dev/null
  "${as[@]}" "$pgbin/pg_ctl" -D "$VELMOR_PG_DIR/data" -w -l "$VELMOR_PG_DIR/log" \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $VELMOR_PG_DIR -c fsync=off" start >/dev/null
  "${as[@]}" "$pgbin/createdb" -h 127.0.0.1 -p "$port" -U velmor velmor_test
  VELMOR_TEST_PG_URL="postgresql://velmor@127.0.0.1:$port/velmor_test"
  VELMOR_PG_BIN=$pgbin
  export VELMOR_TEST_PG_URL VELMOR_PG_DIR VELMOR_PG_BIN
  echo "peers: PostgreSQL on 127.0.0.1:$port"
}

peers_stop() {
  if [ -n "${VELMOR_PG_DIR:-}" ] && [ -d "$VELMOR_PG_DIR/data" ]; then
    local as=()
    [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
    "${as[@]}" "$VELMOR_PG_BIN/pg_ctl" -D "$VELMOR_PG_DIR/data" -m fast stop >/dev/null 2>&1 || true
    rm -rf "$VELMOR_PG_DIR"
    unset VELMOR_PG_DIR
  fi
}
