#!/usr/bin/env bash
# Sets up, builds and runs the three services in the foreground on a working default, with their
# configuration and logs in ./run/ (LOCALAPPDATA and ProgramData point there). Ctrl-C stops them all.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

bash scripts/setup.sh
cmake -S "$ROOT" -B "$ROOT/build/release" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$ROOT/build/release" -j "$(nproc)"

RUN=$ROOT/run
mkdir -p "$RUN/bin" "$RUN/home"
export LOCALAPPDATA=$RUN/home ProgramData=$RUN/home
unset APPDATA || true

pids=()
stop_all() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT INT TERM

for prog in tervik pelmor dunvel; do
  cp "$ROOT/build/release/$prog/$prog" "$RUN/bin/$prog"
  "$RUN/bin/$prog" --run &
  pids+=($!)
done

echo
echo "Services running; configuration in $RUN/home/Kovira, logs in $RUN/home/Kovira/Logs. Ctrl-C stops them."
wait
