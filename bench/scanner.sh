#!/usr/bin/env bash
# Builds and runs the scanner latency benchmark: a code from a pseudo-terminal to the claiming TCP client.
# Usage: bench/scanner.sh [CODES]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build}/bench
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-4}" --target bench_scanner_latency >/dev/null
"$BUILD/bench/bench_scanner_latency" "$@"
