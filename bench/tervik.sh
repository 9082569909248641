#!/usr/bin/env bash
# Builds and runs tervik's replay benchmark against the private Firebird server (started when needed), or
# with "values" the benchmark of what the sender's logging costs and what long values cost end to end.
# Usage: bench/tervik.sh [STATEMENTS [LATENCY_SAMPLES]]
#        bench/tervik.sh values [ROWS [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build}/bench
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON >/dev/null
TARGET=bench_tervik_replay
if [ "${1:-}" = values ]; then TARGET=bench_tervik_values; shift; fi
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-4}" --target "$TARGET" >/dev/null
bash scripts/firebird.sh status >/dev/null 2>&1 || bash scripts/firebird.sh start
"$BUILD/bench/$TARGET" "$@"
