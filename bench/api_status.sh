#!/usr/bin/env bash
# wrk on /api/status of a running service against a bare libmicrohttpd server answering a fixed JSON, in
# the same run, with the same load. Prints both figures and their ratio.
# Usage: bench/api_status.sh [BUILD_DIR] [tervik|dunvel]
#   BUILD_DIR: default build/bench, configured with -DKOVIRA_BUILD_BENCH=ON
#   tervik (default) is reached with its API key; dunvel with the administrator token of a fresh token file.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
THREADS=${WRK_THREADS:-2}
CONNECTIONS=${WRK_CONNECTIONS:-16}
DURATION=${WRK_DURATION:-10s}
SERVICE=${2:-tervik}
KEY=bench-key-0123456789
case "$SERVICE" in tervik | dunvel) ;; *) echo "unknown service $SERVICE" >&2; exit 2 ;; esac

if [ ! -x "$BUILD/bench/bare_http_server" ] || [ ! -x "$BUILD/$SERVICE/$SERVICE" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON -DKOVIRA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 4 --target "$SERVICE" bare_http_server >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SCRATCH=$(mktemp -d)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

wait_port() {  # port
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "nothing listens on $1" >&2
  return 1
}

BARE_PORT=$(free_port)
"$BUILD/bench/bare_http_server" "$BARE_PORT" &
PIDS+=($!)

API_PORT=$(free_port)
mkdir -p "$SCRATCH/local/Kovira" "$SCRATCH/data"
printf '[main]\r\nport=%s\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=%s.log\r\n' "$API_PORT" "$KEY" "$SERVICE" \
  >"$SCRATCH/local/Kovira/$SERVICE.ini"
LOCALAPPDATA="$SCRATCH/local" ProgramData="$SCRATCH/data" APPDATA= "$BUILD/$SERVICE/$SERVICE" --run >/dev/null 2>&1 &
PIDS+=($!)

wait_port "$BARE_PORT"
wait_port "$API_PORT"
if [ "$SERVICE" = dunvel ]; then
  KEY=$(curl -s "http://127.0.0.1:$API_PORT/api/admin/initialise" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["admin_token"])')
fi
[ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-API-KEY: $KEY" "http://127.0.0.1:$API_PORT/api/status")" = 200 ]

run_wrk() {  # url, extra args... ; prints "rps p99_ms"
  local out
  out=$(wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} \
        else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.3f", v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "unexpected non-2xx answers:" >&2; echo "$out" >&2; exit 1; fi
  echo "$rps $p99"
}

read -r BARE_RPS BARE_P99 < <(run_wrk "http://127.0.0.1:$BARE_PORT/api/status")
read -r API_RPS API_P99 < <(run_wrk -H "X-API-KEY: $KEY" "http://127.0.0.1:$API_PORT/api/status")

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, keep-alive, 127.0.0.1"
printf 'bare libmicrohttpd, fixed JSON: %10.0f req/s  p99 %6.3f ms\n' "$BARE_RPS" "$BARE_P99"
printf '%-31s %10.0f req/s  p99 %6.3f ms\n' "$SERVICE /api/status:" "$API_RPS" "$API_P99"
awk -v a="$API_RPS" -v b="$BARE_RPS" 'BEGIN {printf "ratio api/bare: %.3f\n", a / b}'
