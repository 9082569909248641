#!/usr/bin/env bash
# Sets up, builds and runs every test: once normally with GCC (warnings as errors); once with Clang under
# AddressSanitizer with UndefinedBehaviorSanitizer, in a build that also checks the lock annotations and
# builds the fuzz targets, which then run 30 s each from their seed corpus (scripts/fuzz.sh); and the
# threaded suites under ThreadSanitizer with Clang. Exits with the code of the first stage that failed (its
# build's, ctest's or the fuzz script's), 0 when none did.
#
# Settings: KOVIRA_JOBS (build jobs; default nproc), KOVIRA_TEST_JOBS (tests at once; default three per
# core, at most 12: most tests wait on servers, time-outs and child processes, not on a core),
# KOVIRA_BUILD_ROOT (default build/ci).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh

JOBS=${KOVIRA_JOBS:-$(nproc)}
TEST_JOBS=${KOVIRA_TEST_JOBS:-$((JOBS * 3 < 12 ? JOBS * 3 : 12))}
BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build/ci}

# The suites that need a database use one private Firebird server on loopback for the whole run.
# A server that was already running (a developer's) is left running afterwards.
if ! bash scripts/firebird.sh status >/dev/null 2>&1; then
  bash scripts/firebird.sh start
  trap 'bash "$ROOT/scripts/firebird.sh" stop || true' EXIT
fi

# What every build shares: Ninja, and lld, which links the suites' hundred-odd executables in a third of the
# time of the default linker. The services' debug information is kept to lines and functions (-g1): what a
# sanitizer report, a backtrace or gdb needs to name a place, at a fraction of the compile and link time of
# full -g. The suites' own code is compiled at -O0 and without debug information (KOVIRA_TEST_COMPILE_OPTIONS):
# reading and optimising GoogleTest's and nlohmann/json's templates in every test file cost more than
# everything else, GoogleTest names the file and line of a failed check, and a sanitizer report still names
# the test's functions; the code under test keeps each build's own level.
COMMON=(-G Ninja -DKOVIRA_WERROR=ON "-DKOVIRA_TEST_COMPILE_OPTIONS=-O0 -g0"
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld -DCMAKE_SHARED_LINKER_FLAGS=-fuse-ld=lld)
build() {  # name, target, extra cmake arguments...
  local dir="$BUILD/$1" target=$2; shift 2
  cmake -S "$ROOT" -B "$dir" "${COMMON[@]}" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS" --target "$target"
}
# Sanitizer builds compile the services at -O1: much faster to build than -O2, and still fast enough to run.
SANITIZER_FLAGS=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DCMAKE_C_FLAGS_DEBUG="-O1 -g1")

ASAN_SETTINGS=detect_leaks=1:abort_on_error=1
UBSAN_SETTINGS=print_stacktrace=1:halt_on_error=1
TSAN_SETTINGS="halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"

status=0  # the exit code: that of the first stage that failed
failed_stages=()
fail() {  # stage, its exit code
  failed_stages+=("$1")
  ((status)) || status=$2
}

# Builds one stage; a build that fails is the stage's failure, and its tests are not run.
build_stage() {  # stage, target, extra cmake arguments...
  local stage=$1 code=0
  build "$@" || code=$?
  if ((code)); then
    rm -f "$BUILD/$stage/ctest.log"
    fail "$stage" "$code"
  fi
  return "$code"
}

# Runs one stage's tests, keeps what they printed in <build>/ctest.log, and notes the stage when any failed,
# so the end of the run can say which tests failed and why: CI keeps only the last lines of a long run.
# Each stage after the first starts its longest tests first, by the times the first stage measured.
run_tests() {  # stage, ctest arguments...
  local stage=$1; shift
  local dir="$BUILD/$stage" code=0
  local costs=Testing/Temporary/CTestCostData.txt
  if [[ ! -s $dir/$costs && -s $BUILD/plain/$costs ]]; then
    mkdir -p "$(dirname "$dir/$costs")"
    cp "$BUILD/plain/$costs" "$dir/$costs"
  fi
  "$@" --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure 2>&1 | tee "$dir/ctest.log" || code=$?
  if ((code)); then
    retry_leak_checker_crashes "$stage" "$@" || fail "$stage" "$code"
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
# fails again when run once more on its own (a test that then passes is flaky: still a failure). Nothing
# here may end the script: it reads what the stages left, and the exit code is theirs.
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
    # At most 60 lines, counted by awk itself: a pipe into head would end awk with SIGPIPE.
    awk '/\*\*\*(Failed|Timeout|Exception)/ { print; if (++shown == 60) exit; next }
         /: Failure$|ERROR: [A-Z]|runtime error:|terminate called/ { n = 7 }
         n > 0 { print; n--; if (++shown == 60) exit }' "$dir/ctest.log"
    echo "--- $stage, run again on its own:"
    case $stage in
      tsan) setarch "$(uname -m)" -R env TSAN_OPTIONS="$TSAN_SETTINGS" \
        ctest --test-dir "$dir" --rerun-failed ;;
      *) env ASAN_OPTIONS="$ASAN_SETTINGS" UBSAN_OPTIONS="$UBSAN_SETTINGS" \
        ctest --test-dir "$dir" --rerun-failed ;;
    esac 2>&1 | grep -E 'Test +#|tests passed' || true
  done
}

echo "=== Build and test ==="
# The GCC and ThreadSanitizer builds compile the services' libraries as unity units (KOVIRA_UNITY); the
# Clang build between them compiles every unit on its own, so a unit that lacks an include still fails.
if build_stage plain all -DKOVIRA_UNITY=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"; then
  run_tests plain ctest
fi

echo "=== Clang: AddressSanitizer + UndefinedBehaviorSanitizer, lock analysis, fuzz targets ==="
# One Clang build serves three checks, so the tree is compiled once for them instead of three times: every
# GUARDED_BY, REQUIRES and ACQUIRED_AFTER is checked as it compiles, its tests run under the sanitizers, and
# its fuzz targets (the units instrumented for coverage) run last.
clang_built=0
CC=clang CXX=clang++ build_stage clang all -DKOVIRA_SANITIZE=address -DKOVIRA_THREAD_SAFETY=ON \
  -DKOVIRA_BUILD_FUZZ=ON "${SANITIZER_FLAGS[@]}" && clang_built=1
export ASAN_OPTIONS=$ASAN_SETTINGS UBSAN_OPTIONS=$UBSAN_SETTINGS
if ((clang_built)); then
  run_tests clang ctest
fi

echo "=== ThreadSanitizer (threaded suites) ==="
# TSan needs the classic address layout; without it some kernels make it abort at start.
export TSAN_OPTIONS=$TSAN_SETTINGS
# Clang, as the stage before: it builds this tree in well under half of GCC's time (its precompiled
# headers serve the services' units too), and GCC still compiles everything, warnings as errors, first.
if CC=clang CXX=clang++ build_stage tsan kovira_threaded_tests -DKOVIRA_SANITIZE=thread -DKOVIRA_UNITY=ON \
  "${SANITIZER_FLAGS[@]}"; then
  run_tests tsan setarch "$(uname -m)" -R ctest -L threaded
fi

echo "=== Fuzz targets (30 s each, two at a time) ==="
unset ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
if ((clang_built)); then
  fuzz_code=0
  KOVIRA_FUZZ_BUILD=$BUILD/clang KOVIRA_JOBS=$JOBS bash scripts/fuzz.sh --seconds 30 --jobs 2 || fuzz_code=$?
  # Its own lines above say which target failed and where its input is.
  ((fuzz_code == 0)) || ((status)) || status=$fuzz_code
fi

summarise_failures
exit "$status"
