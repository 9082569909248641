#!/usr/bin/env bash
# Creates tervik's demo on the private Firebird server (scripts/firebird.sh, which must be running): a
# sending database with the replication objects installed for the 36 shop tables, and two receiving
# databases registered in its rpl_databases. Databases that already exist are kept, so the demo's data
# survives a restart (the sender's replication objects are brought up to date); --fresh drops and
# recreates them.
#
# Usage: demo-tervik.sh [--fresh] [DIR]    DIR defaults to $KOVIRA_FB_DIR/db/tervik-demo
# The last line printed is the sender's connection string, for tervik.ini's [database] dsn.
# Settings as scripts/firebird.sh: KOVIRA_FB_DIR, KOVIRA_FB_PORT, KOVIRA_FB_PASSWORD.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

FB_DIR=${KOVIRA_FB_DIR:-/tmp/kovira-fb}
FB_PORT=${KOVIRA_FB_PORT:-3061}
FRESH=0
if [ "${1:-}" = "--fresh" ]; then FRESH=1; shift; fi
DIR=${1:-$FB_DIR/db/tervik-demo}
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd)

# The client must not read the private server's own configuration; the password goes by environment,
# not on a command line that every user can read.
export ISC_USER=SYSDBA
export ISC_PASSWORD=${KOVIRA_FB_PASSWORD:-masterkey}
isql() { env -u FIREBIRD -u FIREBIRD_LOCK isql-fb -q -bail -ch UTF8 "$@"; }
dsn() { echo "127.0.0.1/$FB_PORT:$DIR/$1.fdb"; }
sql_text() { printf "'%s'" "${1//\'/\'\'}"; }

create_db() {  # name, role script
  local name=$1 role=$2
  if [ -f "$DIR/$name.fdb" ]; then
    if [ $FRESH = 0 ]; then return 1; fi
    echo "DROP DATABASE;" | isql "$(dsn "$name")" >/dev/null
  fi
  echo "CREATE DATABASE $(sql_text "$(dsn "$name")") DEFAULT CHARACTER SET WIN1251;" | isql >/dev/null
  isql -i "$ROOT/scripts/sql/tervik-tables.sql" "$(dsn "$name")"
  isql -i "$ROOT/scripts/sql/$role" "$(dsn "$name")"
  echo "Created $(dsn "$name")" >&2
}

create_db receiver1 tervik-receiver.sql || true
create_db receiver2 tervik-receiver.sql || true
if create_db sender tervik-sender.sql; then
  {
    cat "$ROOT/scripts/sql/tervik-demo.sql"
    for i in 1 2; do
      echo "INSERT INTO rpl_databases (id, dbname, dbuser, dbpass, last_id) VALUES ($i, $(sql_text "$(dsn receiver$i)"), $(sql_text "$ISC_USER"), $(sql_text "$ISC_PASSWORD"), 0);"
    done
    echo "COMMIT;"
  } | isql "$(dsn sender)"
else
  # An existing demo sender keeps its data; its replication objects are brought up to date.
  isql -i "$ROOT/scripts/sql/tervik-sender.sql" "$(dsn sender)"
fi
dsn sender
