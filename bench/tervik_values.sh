#!/usr/bin/env bash
# Builds and runs the benchmark of what the sender's logging costs and what long values cost end to end,
# against the private Firebird server (started when needed).
# Usage: bench/tervik_values.sh [ROWS [ROUNDS]]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build}/bench
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-4}" --target bench_tervik_values >/dev/null
bash scripts/firebird.sh status >/dev/null 2>&1 || bash scripts/firebird.sh start
"$BUILD/bench/bench_tervik_values" "$@"
