#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally (warnings as errors), once under AddressSanitizer
# with UndefinedBehaviorSanitizer, and the threaded suites under ThreadSanitizer; compiles everything with
# Clang's lock-annotation analysis; then runs every fuzz target 30 s from its seed corpus (scripts/fuzz.sh).
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=${KOVIRA_JOBS:-$(nproc)}
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build/ci}

# The suites that need a database use one private Firebird server on loopback for the whole run.
# A server that was already running (a developer's) is left running afterwards.
if ! bash scripts/firebird.sh status >/dev/null 2>&1; then
  bash scripts/firebird.sh start
  trap 'bash "$ROOT/scripts/firebird.sh" stop || true' EXIT
fi

build() {  # name, target, extra cmake arguments...
  local dir="$BUILD/$1" target=$2; shift 2
  cmake -S "$ROOT" -B "$dir" -DKOVIRA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target "$target"
}
# Sanitizer builds compile at -O1: much faster to build, and still fast enough to run.
SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DCMAKE_C_FLAGS_DEBUG="-O1 -g")

status=0

echo "=== Build and test ==="
build plain all -DCMAKE_BUILD_TYPE=RelWithDebInfo
ctest --test-dir "$BUILD/plain" -j "$JOBS" --output-on-failure || status=1

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
build asan all -DKOVIRA_SANITIZE=address "${SANITIZER_FLAGS[@]}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$BUILD/asan" -j "$JOBS" --output-on-failure || status=1

echo "=== ThreadSanitizer (threaded suites) ==="
build tsan kovira_threaded_tests -DKOVIRA_SANITIZE=thread "${SANITIZER_FLAGS[@]}"
# TSan needs the classic address layout; without it some kernels make it abort at start.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"
setarch "$(uname -m)" -R ctest --test-dir "$BUILD/tsan" -j "$JOBS" -L threaded --output-on-failure || status=1

echo "=== Clang thread-safety analysis (compile only) ==="
# Every GUARDED_BY, REQUIRES and ACQUIRED_AFTER is checked at compile time; nothing of this build runs.
CC=clang CXX=clang++ build thread-safety all -DKOVIRA_THREAD_SAFETY=ON || status=1

echo "=== Fuzz targets (30 s each, two at a time) ==="
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
KOVIRA_BUILD_ROOT=$BUILD KOVIRA_JOBS=$JOBS bash scripts/fuzz.sh --seconds 30 --jobs 2 || status=1

exit $status
