#!/usr/bin/env bash
# A till's /api/status on dunvel, alone and while administrators create tokens 60 at a time (each
# creation rewrites and flushes tokens.json), in the same run. Prints the till's latency in both and the
# ratio of the worst ones: token checks should not wait for the file.
# Usage: bench/token_writes.sh [BUILD_DIR]
#   BUILD_DIR: default build/bench (dunvel is built there when missing). DUNVEL=<path> runs another
#   executable instead, to compare two builds; SCRATCH_ROOT=<folder> puts tokens.json on that file system
#   (default: mktemp's).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
DURATION=${WRK_DURATION:-10s}
WRITERS=${WRITERS:-60}
DUNVEL=${DUNVEL:-$BUILD/dunvel/dunvel}

if [ ! -x "$DUNVEL" ]; then
  cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON -DKOVIRA_BUILD_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j 3 --target dunvel >/dev/null
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
SCRATCH=$(mktemp -d ${SCRATCH_ROOT:+-p "$SCRATCH_ROOT"})
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$SCRATCH"
}
trap cleanup EXIT

PORT=$(free_port)
mkdir -p "$SCRATCH/local/Kovira" "$SCRATCH/data"
printf '[main]\r\nport=%s\r\nwhitelist=127.0.0.1\r\nlogfile=dunvel.log\r\n' "$PORT" >"$SCRATCH/local/Kovira/dunvel.ini"
LOCALAPPDATA="$SCRATCH/local" ProgramData="$SCRATCH/data" APPDATA= "$DUNVEL" --run >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$PORT/" && break
  sleep 0.1
done
ADMIN=$(curl -s "http://127.0.0.1:$PORT/api/admin/initialise" |
  python3 -c 'import json, sys; print(json.load(sys.stdin)["admin_token"])')
TILL=$(curl -s -H "X-API-KEY: $ADMIN" -d '{"role":"worker","description":"till"}' \
  "http://127.0.0.1:$PORT/api/admin/tokens" | python3 -c 'import json, sys; print(json.load(sys.stdin)["token"])')

cat >"$SCRATCH/create.lua" <<EOF
wrk.method = "POST"
wrk.body = '{"role":"worker","description":"bench"}'
wrk.headers["X-API-KEY"] = "$ADMIN"
wrk.headers["Content-Type"] = "application/json"
EOF

ms() { awk '{v=$1; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} \
        else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.3f", v}'; }
till() {  # prints "p50 p99 max requests" of one till asking /api/status one request after another
  local out
  out=$(wrk -t1 -c1 -d "$DURATION" --latency -H "X-API-KEY: $TILL" "http://127.0.0.1:$PORT/api/status")
  if grep -q "Non-2xx" <<<"$out"; then echo "unexpected non-2xx answers:" >&2; echo "$out" >&2; exit 1; fi
  echo "$(awk '$1 == "50%" {print $2}' <<<"$out" | ms) $(awk '$1 == "99%" {print $2}' <<<"$out" | ms)" \
    "$(awk '$1 == "Latency" && $2 != "Distribution" {print $4}' <<<"$out" | ms) $(awk '/requests in/ {print $1}' <<<"$out")"
}

read -r ALONE_P50 ALONE_P99 ALONE_MAX ALONE_N < <(till)
wrk -t2 -c"$WRITERS" -d "$(( ${DURATION%s} + 2 ))s" -s "$SCRATCH/create.lua" \
  "http://127.0.0.1:$PORT/api/admin/tokens" >"$SCRATCH/create.out" &
WRK_PID=$!
sleep 1
read -r BUSY_P50 BUSY_P99 BUSY_MAX BUSY_N < <(till)
wait "$WRK_PID"
CREATED=$(awk '/requests in/ {print $1}' "$SCRATCH/create.out")
FILE_KB=$(( $(stat -c %s "$SCRATCH/local/Kovira/tokens.json") / 1024 ))

echo "one till, wrk -t1 -c1 -d$DURATION on /api/status; tokens.json on $(df -T "$SCRATCH" | awk 'NR==2 {print $2}')"
printf 'alone:                    p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%s requests)\n' \
  "$ALONE_P50" "$ALONE_P99" "$ALONE_MAX" "$ALONE_N"
printf 'with %2d creating at once: p50 %8.3f ms  p99 %8.3f ms  max %8.3f ms  (%s requests; %s tokens created, file %s KiB)\n' \
  "$WRITERS" "$BUSY_P50" "$BUSY_P99" "$BUSY_MAX" "$BUSY_N" "$CREATED" "$FILE_KB"
awk -v a="$BUSY_MAX" -v b="$ALONE_MAX" -v c="$BUSY_P99" -v d="$ALONE_P99" \
  'BEGIN {printf "ratio busy/alone: max %.2f, p99 %.2f\n", a / b, c / d}'
