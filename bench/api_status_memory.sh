#!/usr/bin/env bash
# Memory of a running tervik under upload floods, and whether it comes back once the clients are gone.
# Three phases, each with CLIENTS parallel uploads of just under 16 MiB (the ordinary body cap), sent at
# RATE each so they overlap: keyless (refused before the body is read), with the key to a route that
# takes a body (held in memory up to the process-wide budget; the rest get 503), and the keyed flood
# again (memory must not keep growing from flood to flood). Prints the resident size idle, at its peak
# during each phase, and a few seconds after it, with the answers the clients got.
# Usage: bench/api_status_memory.sh [BUILD_DIR]   (default build/bench, configured with -DKOVIRA_BUILD_BENCH=ON)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
CLIENTS=${CLIENTS:-100}
RATE=${RATE:-8M}
KEY=bench-key-0123456789

if [ ! -x "$BUILD/tervik/tervik" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON -DKOVIRA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target tervik >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SCRATCH=$(mktemp -d)
PID=
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

PORT=$(free_port)
mkdir -p "$SCRATCH/local/Kovira" "$SCRATCH/data"
printf '[main]\r\nport=%s\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=tervik.log\r\n' "$PORT" "$KEY" \
  >"$SCRATCH/local/Kovira/tervik.ini"
LOCALAPPDATA="$SCRATCH/local" ProgramData="$SCRATCH/data" APPDATA= "$BUILD/tervik/tervik" --run >/dev/null 2>&1 &
PID=$!
for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break; sleep 0.1; done

head -c $((16 * 1024 * 1024 - 1)) /dev/zero >"$SCRATCH/body.bin"
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$PID/status"; }

# flood NAME CURL_ARGS... : runs the clients while sampling the resident size every 50 ms.
flood() {
  local name=$1; shift
  local peak=0 rss
  (seq "$CLIENTS" | xargs -P "$CLIENTS" -I{} curl -s -o /dev/null -w '%{http_code}\n' --limit-rate "$RATE" \
     -H 'Content-Type: application/octet-stream' --data-binary "@$SCRATCH/body.bin" "$@" >"$SCRATCH/codes") &
  local clients=$!
  while kill -0 "$clients" 2>/dev/null; do
    rss=$(rss_mib); [ "$rss" -gt "$peak" ] && peak=$rss
    sleep 0.05
  done
  wait "$clients" || true
  sleep 3
  printf '%-28s peak %5s MiB, 3 s after %5s MiB; answers: %s\n' "$name" "$peak" "$(rss_mib)" \
    "$(sort "$SCRATCH/codes" | uniq -c | awk '{printf "%s x %s  ", $1, $2}')"
}

echo "tervik, $CLIENTS parallel uploads of 16 MiB - 1 at $RATE/s each; resident size idle: $(rss_mib) MiB"
flood "keyless" "http://127.0.0.1:$PORT/api/repl/initialize"
flood "with the key" -H "X-API-KEY: $KEY" "http://127.0.0.1:$PORT/api/repl/initialize"
flood "with the key, again" -H "X-API-KEY: $KEY" "http://127.0.0.1:$PORT/api/repl/initialize"
