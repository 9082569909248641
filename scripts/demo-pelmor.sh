#!/usr/bin/env bash
# Creates pelmor's demo database on the private Firebird server (scripts/firebird.sh start) from
# scripts/sql/pelmor-demo.sql and prints the DSN to put into pelmor.ini ([database] dsn=...).
#
# Usage: scripts/demo-pelmor.sh [--fresh] [DATABASE_FILE]
#   DATABASE_FILE  absolute path of the database file; default $KOVIRA_FB_DIR/db/pelmor-demo.fdb
#   --fresh        drop an existing demo database first; without it an existing one is kept as it is,
#                  so what was changed through the API survives a restart of the demo
# Server settings come from the same variables as scripts/firebird.sh: KOVIRA_FB_DIR (/tmp/kovira-fb),
# KOVIRA_FB_PORT (3061), KOVIRA_FB_PASSWORD (masterkey). Only standard output carries the DSN.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
fb_dir="${KOVIRA_FB_DIR:-/tmp/kovira-fb}"
fb_port="${KOVIRA_FB_PORT:-3061}"

fresh=0
if [ "${1:-}" = "--fresh" ]; then
  fresh=1
  shift
fi
db_file="${1:-$fb_dir/db/pelmor-demo.fdb}"
case "$db_file" in
  /*) ;;
  *) echo "demo-pelmor: the database file must be an absolute path: $db_file" >&2; exit 2 ;;
esac
case "$db_file" in
  *"'"*) echo "demo-pelmor: a quote in the database path is not supported: $db_file" >&2; exit 2 ;;
esac

dsn="127.0.0.1/$fb_port:$db_file"
# The password travels in the environment, never on a command line that ps would show. The client must not
# see the server's FIREBIRD variables, or it reads the private firebird.conf.
export ISC_USER=SYSDBA
export ISC_PASSWORD="${KOVIRA_FB_PASSWORD:-masterkey}"
unset FIREBIRD FIREBIRD_LOCK

isql() { isql-fb -q -ch UTF8 "$@"; }

if [ -e "$db_file" ] && [ "$fresh" = 1 ]; then
  echo "DROP DATABASE;" | isql "$dsn" >&2
fi

if [ ! -e "$db_file" ]; then
  mkdir -p "$(dirname "$db_file")"
  echo "CREATE DATABASE '$dsn' DEFAULT CHARACTER SET UTF8;" | isql >&2
  isql "$dsn" -b -i "$here/sql/pelmor-demo.sql" >&2
fi

echo "$dsn"
