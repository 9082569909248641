#!/usr/bin/env bash
# Builds and runs tervik's benchmarks against the private Firebird server (started when needed):
#   bench/tervik.sh [STATEMENTS [LATENCY_SAMPLES]]   replay throughput and latency (bench_tervik_replay)
#   bench/tervik.sh values [ROWS [ROUNDS]]           what the sender's logging costs, and what long values
#                                                    cost end to end (bench_tervik_values)
#   bench/tervik.sh backlog [ROWS [RECEIVERS [TEXT_CHARACTERS [ROUNDS [KEYS [TERVIK_EXECUTABLE]]]]]]
#                                                    the program's memory while it replays a backlog
#                                                    (bench_tervik_backlog)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build}/bench
TARGET=bench_tervik_replay
case ${1:-} in
  values) TARGET=bench_tervik_values; shift ;;
  backlog) TARGET=bench_tervik_backlog; shift ;;
esac
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-4}" --target "$TARGET" >/dev/null
bash scripts/firebird.sh status >/dev/null 2>&1 || bash scripts/firebird.sh start
"$BUILD/bench/$TARGET" "$@"
