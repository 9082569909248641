#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ (Clang, AddressSanitizer + UndefinedBehaviorSanitizer) and runs
# each from its checked-in seed corpus. CI runs every target 30 s, two at a time; run it by hand for longer:
#
#   bash scripts/fuzz.sh                          # every target 10 minutes, two at a time
#   bash scripts/fuzz.sh --seconds 3600 --jobs 4 request tokens
#   bash scripts/fuzz.sh --runs 10000000          # every target until 10 million inputs have run
#
# Options: --seconds N (per target; default 600), --runs N (stop a target after N inputs instead of a
# time; also bounded by --seconds when both are given), --jobs J (targets at once; default 2), --build-only.
# Targets are named by their reader (fuzz/<reader>_fuzz.cpp); default: all of them.
#
# Inputs a target finds new go to <build>/runs/<reader>/corpus and are kept between runs; the checked-in
# seeds are only read. A crash, hang or broken property leaves its input in <build>/runs/<reader>/ and
# makes the script exit non-zero, naming the target and the input; replay it with
#   <build>/fuzz/<reader>_fuzz <input>
# Settings: KOVIRA_BUILD_ROOT (default build/), KOVIRA_JOBS (build jobs; default nproc), KOVIRA_FUZZ_BUILD
# (a build folder configured with -DKOVIRA_BUILD_FUZZ=ON to build the targets in, instead of
# <KOVIRA_BUILD_ROOT>/fuzz: CI fuzzes from the Clang build that also runs the sanitizer tests).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

seconds=600
runs=0
jobs=2
build_only=0
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
if ((${#targets[@]} == 0)); then
  for source in fuzz/*_fuzz.cpp; do
    name=${source#fuzz/}
    targets+=("${name%_fuzz.cpp}")
  done
fi

if [ -n "${KOVIRA_FUZZ_BUILD:-}" ]; then
  BUILD=$KOVIRA_FUZZ_BUILD
  grep -q '^KOVIRA_BUILD_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt" 2>/dev/null ||
    { echo "$BUILD is not a build configured with -DKOVIRA_BUILD_FUZZ=ON" >&2; exit 2; }
else
  BUILD=${KOVIRA_BUILD_ROOT:-$ROOT/build}/fuzz
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -DKOVIRA_BUILD_FUZZ=ON -DKOVIRA_BUILD_TESTS=OFF \
    -DKOVIRA_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-$(nproc)}" --target kovira_fuzz
((build_only)) && exit 0

RUNS=$BUILD/runs
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target: its own working corpus, scratch folder and log; prints one summary line.
run_target() {
  local reader=$1
  local dir=$RUNS/$reader
  mkdir -p "$dir/corpus" "$dir/tmp"
  local limits=(-max_total_time="$seconds")
  ((runs > 0)) && limits+=(-runs="$runs")
  local status=0
  # -timeout: an input that takes this long is a hang, and is kept like a crash.
  TMPDIR=$dir/tmp "$BUILD/fuzz/${reader}_fuzz" "${limits[@]}" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/" "$dir/corpus" "$ROOT/fuzz/$reader" \
    >"$dir/last.log" 2>&1 || status=$?
  rm -rf "$dir/tmp"
  local executed
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/last.log" | tail -1)
  if ((status == 0)); then
    printf '%-14s ok      %12s inputs\n' "$reader" "${executed:-?}"
  else
    local input
    input=$(sed -n "s/.*Test unit written to \(.*\)$/\1/p" "$dir/last.log" | tail -1)
    printf '%-14s FAILED  %12s inputs  input: %s  log: %s\n' "$reader" "${executed:-?}" "${input:-none}" \
      "$dir/last.log"
    grep -E -m 3 'property violated|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error|\*\*\* ' \
      "$dir/last.log" | sed 's/^/    /' || true
    return 1
  fi
}

echo "=== Fuzzing ${#targets[@]} targets, ${seconds} s each$( ((runs > 0)) && echo " (or $runs inputs)"), $jobs at a time ==="
status=0
running=0
for reader in "${targets[@]}"; do
  if [ ! -f "fuzz/${reader}_fuzz.cpp" ]; then
    echo "no target fuzz/${reader}_fuzz.cpp" >&2
    exit 2
  fi
  run_target "$reader" &
  running=$((running + 1))
  if ((running >= jobs)); then
    wait -n || status=1
    running=$((running - 1))
  fi
done
while ((running > 0)); do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
