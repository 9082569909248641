#!/usr/bin/env bash
# wrk on /api/status of a running service against a bare libmicrohttpd server answering a fixed JSON, in the
# same run, with the same load: the bare server once writing the one log line a request that the services
# write ("Incoming request ..."), appended as their logger appends it, and once without it. Other builds of
# the service (earlier commits) can run beside this tree's, so that builds are compared in one run. Each
# round runs every build in turn, each between the two bare servers; servers and wrk share the same cores.
# Prints every run, then each build's range of requests per second and of its ratios to both bare servers.
# Usage: bench/api_status.sh [BUILD_DIR] [tervik|dunvel] [COMMIT...]
#   BUILD_DIR: this tree's build, default build/bench, configured with -DKOVIRA_BUILD_BENCH=ON
#   tervik (default) is reached with its API key; dunvel with the administrator token of a fresh token file.
#   COMMIT: an earlier commit whose service runs too; it is built once into build/bench-commits/<commit>.
# Settings: BENCH_CPUS (cores of the servers and of wrk, for taskset; default 0,1; empty = any),
# BENCH_ROUNDS (default 3), BENCH_BUILD_JOBS (default 4), WRK_THREADS (2), WRK_CONNECTIONS (50),
# WRK_DURATION (8s).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build/bench}"
SERVICE=${2:-tervik}
COMMITS=("${@:3}")
THREADS=${WRK_THREADS:-2}
CONNECTIONS=${WRK_CONNECTIONS:-50}
DURATION=${WRK_DURATION:-8s}
ROUNDS=${BENCH_ROUNDS:-3}
JOBS=${BENCH_BUILD_JOBS:-4}
CPUS=${BENCH_CPUS-0,1}
KEY=bench-key-0123456789
case "$SERVICE" in tervik | dunvel) ;; *) echo "unknown service $SERVICE" >&2; exit 2 ;; esac
PIN=()
[ -z "$CPUS" ] || PIN=(taskset -c "$CPUS")

build() {  # source dir, build dir, targets...; what the build says is shown only when it fails
  local source=$1 dir=$2; shift 2
  mkdir -p "$dir"
  if ! { cmake -S "$source" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON -DKOVIRA_BUILD_TESTS=OFF &&
    cmake --build "$dir" -j "$JOBS" --target "$@"; } >"$dir/bench-build.log" 2>&1; then
    cat "$dir/bench-build.log" >&2
    exit 1
  fi
}
if [ ! -x "$BUILD/bench/bare_http_server" ] || [ ! -x "$BUILD/$SERVICE/$SERVICE" ]; then
  build "$ROOT" "$BUILD" "$SERVICE" bare_http_server
fi
# name and executable of each build of the service
NAMES=("this tree")
EXECUTABLES=("$BUILD/$SERVICE/$SERVICE")
for commit in "${COMMITS[@]}"; do
  sha=$(git -C "$ROOT" rev-parse --short "$commit^{commit}")
  dir="$ROOT/build/bench-commits/$sha"
  if [ ! -x "$dir/build/$SERVICE/$SERVICE" ]; then
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git -C "$ROOT" archive "$sha" | tar -x -C "$dir/src"
    build "$dir/src" "$dir/build" "$SERVICE"
  fi
  NAMES+=("$sha")
  EXECUTABLES+=("$dir/build/$SERVICE/$SERVICE")
done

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

BARE_LOG_PORT=$(free_port)
"${PIN[@]}" "$BUILD/bench/bare_http_server" "$BARE_LOG_PORT" "$SCRATCH/bare.log" &
PIDS+=($!)
BARE_PORT=$(free_port)
"${PIN[@]}" "$BUILD/bench/bare_http_server" "$BARE_PORT" &
PIDS+=($!)
wait_port "$BARE_LOG_PORT"
wait_port "$BARE_PORT"

# Each build's service in a home of its own: its port and the key it is reached with.
PORTS=()
KEYS=()
for i in "${!EXECUTABLES[@]}"; do
  home="$SCRATCH/home$i"
  port=$(free_port)
  mkdir -p "$home/local/Kovira" "$home/data"
  printf '[main]\r\nport=%s\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=%s.log\r\n' "$port" "$KEY" "$SERVICE" \
    >"$home/local/Kovira/$SERVICE.ini"
  LOCALAPPDATA="$home/local" ProgramData="$home/data" APPDATA= "${PIN[@]}" "${EXECUTABLES[$i]}" --run \
    >/dev/null 2>&1 &
  PIDS+=($!)
  wait_port "$port"
  key=$KEY
  if [ "$SERVICE" = dunvel ]; then
    key=$(curl -s "http://127.0.0.1:$port/api/admin/initialise" |
      python3 -c 'import json, sys; print(json.load(sys.stdin)["admin_token"])')
  fi
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-API-KEY: $key" "http://127.0.0.1:$port/api/status")" = 200 ]
  PORTS+=("$port")
  KEYS+=("$key")
done

run_wrk() {  # url, extra args... ; prints "rps p99_ms"
  local out
  out=$("${PIN[@]}" wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency "$@")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} \
        else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; printf "%.3f", v}' <<<"$out")
  if grep -q "Non-2xx" <<<"$out"; then echo "unexpected non-2xx answers:" >&2; echo "$out" >&2; exit 1; fi
  echo "$rps $p99"
}

echo "wrk -t$THREADS -c$CONNECTIONS -d$DURATION, keep-alive, 127.0.0.1, cores ${CPUS:-any}; $SERVICE /api/status"
RESULTS="$SCRATCH/results"  # build index, service rps, bare rps with log, bare rps without
for round in $(seq "$ROUNDS"); do
  for i in "${!EXECUTABLES[@]}"; do
    read -r LOG_RPS LOG_P99 < <(run_wrk "http://127.0.0.1:$BARE_LOG_PORT/api/status")
    read -r API_RPS API_P99 < <(run_wrk -H "X-API-KEY: ${KEYS[$i]}" "http://127.0.0.1:${PORTS[$i]}/api/status")
    read -r BARE_RPS BARE_P99 < <(run_wrk "http://127.0.0.1:$BARE_PORT/api/status")
    printf 'round %d %-10s %8.0f req/s p99 %6.3f ms | bare with log %8.0f p99 %6.3f | bare %8.0f p99 %6.3f | ratios %.3f %.3f\n' \
      "$round" "${NAMES[$i]}" "$API_RPS" "$API_P99" "$LOG_RPS" "$LOG_P99" "$BARE_RPS" "$BARE_P99" \
      "$(awk -v a="$API_RPS" -v b="$LOG_RPS" 'BEGIN {print a / b}')" \
      "$(awk -v a="$API_RPS" -v b="$BARE_RPS" 'BEGIN {print a / b}')"
    echo "$i $API_RPS $LOG_RPS $BARE_RPS" >>"$RESULTS"
  done
done
echo "ranges over $ROUNDS round(s): $SERVICE req/s; ratio to the bare server with its log line; without it"
for i in "${!EXECUTABLES[@]}"; do
  awk -v i="$i" -v name="${NAMES[$i]}" '
    $1 == i { r = $2; l = $2 / $3; b = $2 / $4
              if (n++ == 0) { rmin = rmax = r; lmin = lmax = l; bmin = bmax = b }
              if (r < rmin) rmin = r; if (r > rmax) rmax = r
              if (l < lmin) lmin = l; if (l > lmax) lmax = l
              if (b < bmin) bmin = b; if (b > bmax) bmax = b }
    END { printf "%-10s %8.0f-%-8.0f  %.3f-%.3f  %.3f-%.3f\n", name, rmin, rmax, lmin, lmax, bmin, bmax }' "$RESULTS"
done
