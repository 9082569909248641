#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally (warnings as errors), once under AddressSanitizer
# with UndefinedBehaviorSanitizer, and the threaded suites under ThreadSanitizer.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=${KOVIRA_JOBS:-$(nproc)}
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build/ci}

# The suites that need a database use one private Firebird server on loopback for the whole run.
if [ -f scripts/firebird.sh ]; then
  bash scripts/firebird.sh start
  trap 'bash "$ROOT/scripts/firebird.sh" stop || true' EXIT
fi

build() {  # name, extra cmake arguments...
  local dir="$BUILD/$1"; shift
  cmake -S "$ROOT" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKOVIRA_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

status=0

echo "=== Build and test ==="
build plain
ctest --test-dir "$BUILD/plain" -j "$JOBS" --output-on-failure || status=1

echo "=== AddressSanitizer + UndefinedBehaviorSanitizer ==="
build asan -DKOVIRA_SANITIZE=address
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
[ -f "$ROOT/tests/lsan.supp" ] && export LSAN_OPTIONS=suppressions=$ROOT/tests/lsan.supp
ctest --test-dir "$BUILD/asan" -j "$JOBS" --output-on-failure || status=1

echo "=== ThreadSanitizer (threaded suites) ==="
build tsan -DKOVIRA_SANITIZE=thread
# TSan needs the classic address layout; without it some kernels make it abort at start.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
setarch "$(uname -m)" -R ctest --test-dir "$BUILD/tsan" -j "$JOBS" -L threaded --output-on-failure || status=1

exit $status
