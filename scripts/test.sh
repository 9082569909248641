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

ASAN_SETTINGS=detect_leaks=1:abort_on_error=1
UBSAN_SETTINGS=print_stacktrace=1:halt_on_error=1
TSAN_SETTINGS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

fuzz_status=0
failed_stages=()

# Runs one stage's tests, keeps what they printed in <build>/ctest.log, and notes the stage when any failed,
# so the end of the run can say which tests failed and why: CI keeps only the last lines of a long run.
run_tests() {  # stage, ctest arguments...
  local stage=$1; shift
  local dir="$BUILD/$stage"
  if ! "$@" --test-dir "$dir" -j "$JOBS" --output-on-failure 2>&1 | tee "$dir/ctest.log"; then
    retry_leak_checker_crashes "$stage" "$@" || failed_stages+=("$stage")
  fi
}

# What one test printed, from its result line in <build>/ctest.log to the next test's lines.
test_output() {  # stage, test name
  awk -v name="$2" '
    /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / { inside = (index($0, " " name " ") > 0); next }
    /^ +Start +[0-9]+: / { inside = 0 }
    inside' "$BUILD/$1/ctest.log"
}

# Clang 14's LeakSanitizer now and then crashes in its own tracer while it stops the threads of a process that
# is exiting ("Tracer caught signal 11", fixed in later LLVM releases): the test had passed and the leak check
# never ran. When that is all that failed, those tests run once more, so that their leak check is done after
# all; anything else that failed stays a failure.
retry_leak_checker_crashes() {  # stage, ctest arguments...
  local stage=$1; shift
  local dir="$BUILD/$stage" name output
  [[ -s $dir/Testing/Temporary/LastTestsFailed.log ]] || return 1
  while IFS=: read -r _ name; do
    output=$(test_output "$stage" "$name")
    grep -q 'LeakSanitizer has encountered a fatal error' <<<"$output" &&
      grep -q '^\[  PASSED  \] 1 test' <<<"$output" || return 1
  done <"$dir/Testing/Temporary/LastTestsFailed.log"
  local names
  names=$(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" | paste -sd' ')
  echo "=== LeakSanitizer's tracer crashed at exit in: $names; running them again ==="
  "$@" --test-dir "$dir" --rerun-failed --output-on-failure 2>&1 | tee -a "$dir/ctest.log"
}

# The failed tests of each stage, the lines of their output that say what went wrong, and whether each
# fails again when run once more on its own (a test that then passes is flaky: still a failure).
summarise_failures() {
  ((${#failed_stages[@]})) || return 0
  echo "=== Failed tests ==="
  local stage dir
  for stage in "${failed_stages[@]}"; do
    dir="$BUILD/$stage"
    if [[ ! -f $dir/ctest.log ]]; then
      echo "--- $stage: the build failed (see its errors above)"
      continue
    fi
    echo "--- $stage: $(cut -d: -f2- "$dir/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | paste -sd' ')"
    awk '/\*\*\*(Failed|Timeout|Exception)/ { print; next }
         /: Failure$|ERROR: [A-Z]|runtime error:|terminate called/ { n = 7 }
         n > 0 { print; n-- }' "$dir/ctest.log" | head -n 60
    echo "--- $stage, run again on its own:"
    case $stage in
      tsan) setarch "$(uname -m)" -R env TSAN_OPTIONS="$TSAN_SETTINGS" \
        ctest --test-dir "$dir" --rerun-failed ;;
      *) env ASAN_OPTIONS="$ASAN_SETTINGS" UBSAN_OPTIONS="$UBSAN_SETTINGS" \
        ctest --test-dir "$dir" --rerun-failed ;;
    esac 2>&1 | grep -E 'Test +#|tests passed'
  done
}

echo "=== Build and test ==="
build plain all -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_tests plain ctest

echo "=== Clang: AddressSanitizer + UndefinedBehaviorSanitizer, lock analysis, fuzz targets ==="
# One Clang build serves three checks, so the tree is compiled once for them instead of three times: every
# GUARDED_BY, REQUIRES and ACQUIRED_AFTER is checked as it compiles, its tests run under the sanitizers, and
# its fuzz targets (the units instrumented for coverage) run last.
clang_status=0
CC=clang CXX=clang++ build clang all -DKOVIRA_SANITIZE=address -DKOVIRA_THREAD_SAFETY=ON -DKOVIRA_BUILD_FUZZ=ON \
  "${SANITIZER_FLAGS[@]}" || clang_status=1
export ASAN_OPTIONS=$ASAN_SETTINGS UBSAN_OPTIONS=$UBSAN_SETTINGS
if ((clang_status == 0)); then
  run_tests clang ctest
else
  failed_stages+=(clang)
  rm -f "$BUILD/clang/ctest.log"
fi

echo "=== ThreadSanitizer (threaded suites) ==="
build tsan kovira_threaded_tests -DKOVIRA_SANITIZE=thread "${SANITIZER_FLAGS[@]}"
# TSan needs the classic address layout; without it some kernels make it abort at start.
export TSAN_OPTIONS=$TSAN_SETTINGS
run_tests tsan setarch "$(uname -m)" -R ctest -L threaded

echo "=== Fuzz targets (30 s each, two at a time) ==="
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
if ((clang_status == 0)); then
  KOVIRA_FUZZ_BUILD=$BUILD/clang KOVIRA_JOBS=$JOBS bash scripts/fuzz.sh --seconds 30 --jobs 2 || fuzz_status=1
fi

summarise_failures
if ((${#failed_stages[@]} == 0 && fuzz_status == 0)); then exit 0; fi
exit 1
