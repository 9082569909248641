#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally with GCC (warnings as errors); once with Clang under
# AddressSanitizer with UndefinedBehaviorSanitizer, in a build that also checks the lock annotations and
# builds the fuzz targets, which then run 30 s each from their seed corpus (scripts/fuzz.sh); and the
# threaded suites under ThreadSanitizer. Exits non-zero when anything fails.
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

echo "=== Clang: AddressSanitizer + UndefinedBehaviorSanitizer, lock analysis, fuzz targets ==="
# One Clang build serves three checks, so the tree is compiled once for them instead of three times: every
# GUARDED_BY, REQUIRES and ACQUIRED_AFTER is checked as it compiles, its tests run under the sanitizers, and
# its fuzz targets (the units instrumented for coverage) run last.
clang_status=0
CC=clang CXX=clang++ build clang all -DKOVIRA_SANITIZE=address -DKOVIRA_THREAD_SAFETY=ON -DKOVIRA_BUILD_FUZZ=ON \
  "${SANITIZER_FLAGS[@]}" || clang_status=1
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if ((clang_status == 0)); then
  ctest --test-dir "$BUILD/clang" -j "$JOBS" --output-on-failure || status=1
else
  status=1
fi

echo "=== ThreadSanitizer (threaded suites) ==="
build tsan kovira_threaded_tests -DKOVIRA_SANITIZE=thread "${SANITIZER_FLAGS[@]}"
# TSan needs the classic address layout; without it some kernels make it abort at start.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"
setarch "$(uname -m)" -R ctest --test-dir "$BUILD/tsan" -j "$JOBS" -L threaded --output-on-failure || status=1

echo "=== Fuzz targets (30 s each, two at a time) ==="
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
if ((clang_status == 0)); then
  KOVIRA_FUZZ_BUILD=$BUILD/clang KOVIRA_JOBS=$JOBS bash scripts/fuzz.sh --seconds 30 --jobs 2 || status=1
fi

exit $status
