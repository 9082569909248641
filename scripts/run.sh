#!/usr/bin/env bash
# Sets up, builds and runs the three services in the foreground on a working default: a private Firebird
# server on 127.0.0.1 with a demo database for pelmor and a demo sender with two receivers for tervik, and
# for dunvel a text-file receipt printer writing into ./run/receipts/.
# Configuration, logs, API key, dunvel's administrator token, receipts and databases live in ./run/
# (LOCALAPPDATA and ProgramData point there). Ctrl-C stops the services, then the database server.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake -S "$ROOT" -B "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j "$(nproc)" --target tervik pelmor dunvel

RUN=$ROOT/run
mkdir -p "$RUN/bin" "$RUN/home/Kovira"
chmod 700 "$RUN"
export LOCALAPPDATA=$RUN/home ProgramData=$RUN/home
unset APPDATA || true

# The demo's own database server, apart from the one the tests use.
export KOVIRA_FB_DIR=$RUN/firebird KOVIRA_FB_PORT=${KOVIRA_FB_PORT:-3060}
FB_PASSWORD=${KOVIRA_FB_PASSWORD:-masterkey}
bash scripts/firebird.sh start

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$ROOT/scripts/firebird.sh" stop || true
}
trap stop_all EXIT
trap 'exit 0' INT TERM

PELMOR_DSN=$(bash scripts/demo-pelmor.sh | tail -1)
TERVIK_DSN=$(bash scripts/demo-tervik.sh | tail -1)

# One random API key for the demo, kept across runs; with no key configured every request is refused.
KEY_FILE=$RUN/api.key
[ -s "$KEY_FILE" ] || head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$KEY_FILE"
KEY=$(cat "$KEY_FILE")

# Files are written once; an operator's later edits are kept.
INI=$RUN/home/Kovira
[ -f "$INI/pelmor.ini" ] || printf '[main]\r\nport=7003\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=10\r\n' \
  "$KEY" "$PELMOR_DSN" "$FB_PASSWORD" >"$INI/pelmor.ini"
[ -f "$INI/tervik.ini" ] || printf '[main]\r\nport=4602\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=tervik.log\r\n\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=10\r\n\r\n[remote]\r\nidletimeout=60\r\n' \
  "$KEY" "$TERVIK_DSN" "$FB_PASSWORD" >"$INI/tervik.ini"
# dunvel gets a text-file printer, so that a receipt can be printed without a device: each job becomes a
# file in run/receipts/. A file of its own (or one dunvel wrote with no device in it) gets the printer too.
RECEIPTS=$RUN/receipts
DUNVEL_PRINTER=$(printf '[device_receipts]\r\nname=Receipts\r\ntype=printer\r\nsubtype=dummy\r\ntarget_dir=%s\r\nwidth=40\r\n' "$RECEIPTS")
if [ ! -f "$INI/dunvel.ini" ]; then
  printf '[main]\r\nport=4601\r\nwhitelist=127.0.0.1\r\nlogfile=dunvel.log\r\n\r\n%s' "$DUNVEL_PRINTER" >"$INI/dunvel.ini"
elif ! grep -qiE '^[[:space:]]*type[[:space:]]*=' "$INI/dunvel.ini"; then
  printf '\r\n%s' "$DUNVEL_PRINTER" >>"$INI/dunvel.ini"
fi
chmod 600 "$INI"/*.ini "$KEY_FILE"

for prog in tervik pelmor dunvel; do
  cp "$ROOT/build/release/$prog/$prog" "$RUN/bin/$prog"
  "$RUN/bin/$prog" --run &
  pids+=($!)
done

# dunvel's token store is initialised once, here: its administrator token is kept in run/dunvel.token.
TOKEN_FILE=$RUN/dunvel.token
for _ in $(seq 50); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:4601/api/list)" != 000 ] && break
  sleep 0.2
done
if [ ! -s "$TOKEN_FILE" ] && [ ! -f "$INI/tokens.json" ]; then
  (umask 077 && curl -s http://127.0.0.1:4601/api/admin/initialise |
    sed -n 's/.*"admin_token":"\([^"]*\)".*/\1/p' >"$TOKEN_FILE")
fi
if [ -s "$TOKEN_FILE" ]; then
  TOKEN="\$(cat $TOKEN_FILE)" TOKEN_NOTE="kept in $TOKEN_FILE"
else
  TOKEN="<token>" TOKEN_NOTE="the one its initialisation answered before this run kept it"
fi
# One receipt job; the API takes it Base64-encoded.
JOB='{"meta":{"type":"receipt"},"header":{"title":"Demo sale","date":"01.05","time":"10:15"},"content":[{"name":"Bread","amount":"2","price":1.5,"total":3}],"footer":{"total":"3.00","cash":"5.00"}}'
JOB64=$(printf '%s' "$JOB" | base64 -w0)

cat <<TEXT

Services running (configuration in $INI, logs in $INI/Logs). Try:
  curl -H 'X-API-KEY: $KEY' http://127.0.0.1:7003/api/contragents
  curl -H 'X-API-KEY: $KEY' http://127.0.0.1:4602/api/repl/receivers
  curl -H 'X-API-KEY: $KEY' -H 'Accept-Language: uk' http://127.0.0.1:4602/api/list
dunvel, with its administrator token ($TOKEN_NOTE):
  curl -H "X-API-KEY: $TOKEN" http://127.0.0.1:4601/api/status
  curl -H "X-API-KEY: $TOKEN" http://127.0.0.1:4601/api/admin/tokens
  curl -H "X-API-KEY: $TOKEN" -H 'Content-Type: application/json' \\
       -d '{"content":"$JOB64"}' \\
       http://127.0.0.1:4601/api/printer/Receipts/print
    prints the receipt job $JOB
    as a file $RECEIPTS/print_<yyyymmdd_hhnnss_zzz>.txt
Ctrl-C stops them.
TEXT
wait
