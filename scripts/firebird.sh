#!/usr/bin/env bash
# A private, throw-away Firebird 3 server for tests and demos, listening on 127.0.0.1 only.
#
#   scripts/firebird.sh start            set up the folder (first time) and start the server; no-op when running
#   scripts/firebird.sh stop             SIGTERM, then SIGKILL after a few seconds; no-op when not running
#   scripts/firebird.sh restart
#   scripts/firebird.sh status           exit 0 when running and accepting logins, 1 otherwise
#   scripts/firebird.sh create-db NAME [CHARSET]
#                                        creates $KOVIRA_FB_DIR/db/NAME.fdb (default charset UTF8)
#   scripts/firebird.sh drop-db NAME     deletes it again (the server must not hold it open)
#   scripts/firebird.sh prefix           prints the connection string prefix "127.0.0.1/<port>:"
#
# Settings (environment, with defaults):
#   KOVIRA_FB_DIR       /tmp/kovira-fb   the server's private root: configuration, lock files, security
#                                        database, log, pid file, and db/ for the databases it serves
#   KOVIRA_FB_PORT      3061
#   KOVIRA_FB_PASSWORD  masterkey        SYSDBA's password on this throw-away server (a setting, not a secret)
#
# The server runs as the user who starts it (root on the test machines), so every database file it creates or
# opens under $KOVIRA_FB_DIR/db is owned by and readable for that user; db/ is mode 0700 for that reason: no
# other local user reads the databases. Databases are created through the server (create-db, or a client's
# CREATE DATABASE), never by copying files in, so ownership always fits.
#
# Only the server process gets FIREBIRD and FIREBIRD_LOCK: a client that inherits them would read the private
# firebird.conf instead of the client defaults.
set -euo pipefail

FB_DIR="${KOVIRA_FB_DIR:-/tmp/kovira-fb}"
FB_PORT="${KOVIRA_FB_PORT:-3061}"
FB_PASSWORD="${KOVIRA_FB_PASSWORD:-masterkey}"

# Debian installs the engine's libraries under the machine's multiarch folder (x86_64-linux-gnu,
# aarch64-linux-gnu, ...).
multiarch() {
  dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch 2>/dev/null ||
    echo "$(uname -m)-linux-gnu"
}
FB_LIB="/usr/lib/$(multiarch)/firebird/3.0"
FB_ETC=/etc/firebird/3.0
FB_SERVER=/usr/sbin/firebird
ISQL=/usr/bin/isql-fb
SECURITY_SQL=/usr/share/firebird/3.0/security.sql

PID_FILE="$FB_DIR/firebird.pid"
LOG_FILE="$FB_DIR/server.out"
PREFIX="127.0.0.1/$FB_PORT:"

die() { echo "firebird.sh: $*" >&2; exit 1; }

[[ "$FB_PORT" =~ ^[0-9]+$ ]] && ((FB_PORT > 0 && FB_PORT < 65536)) || die "KOVIRA_FB_PORT must be a port number"
case "$FB_DIR" in /*) ;; *) die "KOVIRA_FB_DIR must be an absolute path" ;; esac
# The password travels inside SQL texts below.
[[ "$FB_PASSWORD" != *"'"* ]] || die "KOVIRA_FB_PASSWORD must not contain a single quote"

check_installed() {
  local f
  for f in "$FB_SERVER" "$ISQL" "$SECURITY_SQL" "$FB_LIB/intl/libfbintl.so" "$FB_LIB/firebird.msg" \
    "$FB_ETC/plugins.conf"; do
    [ -e "$f" ] || die "$f is missing: run scripts/setup.sh first"
  done
}

# Runs isql-fb against the embedded engine with the private root (for the security database only).
isql_embedded() { FIREBIRD="$FB_DIR" FIREBIRD_LOCK="$FB_DIR/lock" "$ISQL" -q "$@"; }

# Runs isql-fb as a network client of the private server, without the private root in its environment.
isql_client() { env -u FIREBIRD -u FIREBIRD_LOCK ISC_USER= ISC_PASSWORD= "$ISQL" -q "$@"; }

# The pid of our server when it is alive (not a zombie, and really the firebird executable).
# Whether process $1 exists and has not ended (a zombie has).
alive() {
  local state
  [ -r "/proc/$1/stat" ] || return 1
  # Field 3 of /proc/PID/stat is the state; the name in field 2 may hold blanks, so cut after the last ")".
  state=$(sed -e 's/^.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1) || return 1
  [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

server_pid() {
  local pid
  [ -f "$PID_FILE" ] || return 1
  pid=$(cat "$PID_FILE" 2>/dev/null) || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  alive "$pid" || return 1
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$FB_SERVER" ] || return 1
  echo "$pid"
}

# A real login (Srp authentication against the private security database), not only a port probe.
can_login() {
  echo "select 1 from rdb\$database;" |
    isql_client -user SYSDBA -password "$FB_PASSWORD" "${PREFIX}security.db" >/dev/null 2>&1
}

setup_root() {
  mkdir -p "$FB_DIR/lock" "$FB_DIR/intl" "$FB_DIR/db"
  chmod 0700 "$FB_DIR" "$FB_DIR/db"
  cat >"$FB_DIR/firebird.conf" <<EOF
# Private throw-away server (scripts/firebird.sh): loopback only, its own security database.
RemoteServicePort = $FB_PORT
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $FB_DIR/security3.fdb
ServerMode = Super
EOF
  cat >"$FB_DIR/databases.conf" <<EOF
security.db = $FB_DIR/security3.fdb
EOF
  cp -f "$FB_ETC/plugins.conf" "$FB_DIR/plugins.conf"
  ln -sfn "$FB_LIB/firebird.msg" "$FB_DIR/firebird.msg"
  # A real copy: through a symbolic link every character set that is not built in (WIN1251 among them) reads
  # as "not installed", without a log line.
  if ! cmp -s "$FB_LIB/intl/libfbintl.so" "$FB_DIR/intl/libfbintl.so"; then
    rm -f "$FB_DIR/intl/libfbintl.so"
    cp "$FB_LIB/intl/libfbintl.so" "$FB_DIR/intl/libfbintl.so"
  fi
  [ -e "$FB_DIR/intl/fbintl.conf" ] || cp "$FB_LIB/intl/fbintl.conf" "$FB_DIR/intl/fbintl.conf" 2>/dev/null ||
    true

  # The marker holds a digest of the password the security database was made with, so that a changed
  # KOVIRA_FB_PASSWORD rebuilds it.
  local marker="$FB_DIR/security3.sha256" digest
  digest=$(printf '%s' "$FB_PASSWORD" | sha256sum | cut -d' ' -f1)
  if [ ! -f "$FB_DIR/security3.fdb" ] || [ "$(cat "$marker" 2>/dev/null)" != "$digest" ]; then
    rm -f "$FB_DIR/security3.fdb"
    echo "create database '$FB_DIR/security3.fdb';" | isql_embedded >/dev/null
    isql_embedded -user SYSDBA -i "$SECURITY_SQL" "$FB_DIR/security3.fdb" >/dev/null
    printf "create or alter user SYSDBA password '%s' using plugin Srp;\ncommit;\n" "$FB_PASSWORD" |
      isql_embedded -user SYSDBA "$FB_DIR/security3.fdb" >/dev/null
    echo "$digest" >"$marker"
  fi
}

cmd_start() {
  check_installed
  if pid=$(server_pid); then
    echo "Firebird already running (pid $pid) on $PREFIX"
    return 0
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$FB_PORT") 2>/dev/null; then
    die "port $FB_PORT on 127.0.0.1 is taken by another process; set KOVIRA_FB_PORT"
  fi
  setup_root
  : >"$LOG_FILE"
  FIREBIRD="$FB_DIR" FIREBIRD_LOCK="$FB_DIR/lock" setsid "$FB_SERVER" >>"$LOG_FILE" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$PID_FILE"
  local i
  for ((i = 0; i < 150; i++)); do
    # Until it has executed the server, the child is still the shell or setsid (on a busy machine for a
    # while): starting, not ended.
    if ! alive "$pid"; then
      # Its own words, since a test's private folder is gone by the time anyone reads the logs.
      tail -n 5 "$LOG_FILE" "$FB_DIR/firebird.log" >&2 2>/dev/null || true
      die "the server ended at once; see $LOG_FILE and $FB_DIR/firebird.log"
    fi
    if server_pid >/dev/null && can_login; then
      echo "Firebird started (pid $pid) on $PREFIX"
      echo "Connection string prefix: $PREFIX"
      return 0
    fi
    sleep 0.1
  done
  cmd_stop >/dev/null 2>&1 || true
  die "the server did not accept a login within 15 s; see $FB_DIR/firebird.log"
}

cmd_stop() {
  local pid i
  if ! pid=$(server_pid); then
    rm -f "$PID_FILE"
    echo "Firebird not running"
    return 0
  fi
  kill -TERM "$pid" 2>/dev/null || true
  # Idle it ends in a fraction of a second; with clients that still have events queued it can take ~20 s.
  for ((i = 0; i < 50; i++)); do
    server_pid >/dev/null || break
    sleep 0.1
  done
  if server_pid >/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    for ((i = 0; i < 50; i++)); do
      server_pid >/dev/null || break
      sleep 0.1
    done
  fi
  server_pid >/dev/null && die "pid $pid did not end"
  rm -f "$PID_FILE"
  echo "Firebird stopped"
}

cmd_status() {
  local pid
  if pid=$(server_pid) && can_login; then
    echo "running (pid $pid) on $PREFIX"
    return 0
  fi
  echo "not running"
  return 1
}

valid_db_name() { [[ "$1" =~ ^[A-Za-z0-9_.-]+$ && "$1" != .* ]] || die "database name must be [A-Za-z0-9_.-]+"; }

cmd_create_db() {
  local name="${1:-}" charset="${2:-UTF8}"
  [ -n "$name" ] || die "usage: firebird.sh create-db NAME [CHARSET]"
  valid_db_name "$name"
  [[ "$charset" =~ ^[A-Za-z0-9_]+$ ]] || die "bad character set name"
  server_pid >/dev/null || die "the server is not running: start it with scripts/firebird.sh start"
  local path="$FB_DIR/db/$name.fdb"
  [ -e "$path" ] && die "$path exists"
  printf "create database '%s' user 'SYSDBA' password '%s' default character set %s;\n" \
    "$PREFIX$path" "$FB_PASSWORD" "$charset" | isql_client >/dev/null
  echo "$PREFIX$path"
}

cmd_drop_db() {
  local name="${1:-}"
  [ -n "$name" ] || die "usage: firebird.sh drop-db NAME"
  valid_db_name "$name"
  local path="$FB_DIR/db/$name.fdb"
  [ -e "$path" ] || { echo "$path does not exist"; return 0; }
  if server_pid >/dev/null; then
    echo "drop database;" | isql_client -user SYSDBA -password "$FB_PASSWORD" "$PREFIX$path" >/dev/null
  else
    rm -f "$path"
  fi
  echo "dropped $path"
}

case "${1:-}" in
  start) cmd_start ;;
  stop) cmd_stop ;;
  restart) cmd_stop && cmd_start ;;
  status) cmd_status ;;
  create-db) shift; cmd_create_db "$@" ;;
  drop-db) shift; cmd_drop_db "$@" ;;
  prefix) echo "$PREFIX" ;;
  *) echo "usage: $0 {start|stop|restart|status|create-db NAME [CHARSET]|drop-db NAME|prefix}" >&2; exit 2 ;;
esac
