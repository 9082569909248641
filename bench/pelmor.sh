#!/usr/bin/env bash
# pelmor against the same statements run directly through our own Firebird layer, in one run:
#   GET /api/contragents/1   (wrk)  vs  pelmor_direct byid  (SELECT ... WHERE ID = :ID in a loop)
#   GET /api/contragents     (wrk)  vs  pelmor_direct list  (SELECT * of 100 rows in a loop)
# Two direct baselines: "anew" prepares the statement for every request, "prepared" keeps it prepared.
# Prints the three rates and pelmor's ratio to each. Needs the private server: scripts/firebird.sh start.
# The sides run one after the other in each of BENCH_ROUNDS rounds, so that load from other processes hits
# all alike; each rate is the median of its rounds, and each ratio the median of the rounds' own ratios,
# which a load that drifts during the run moves less. pelmor runs one statement at a time, so a few
# connections already keep it busy.
# Settings: BENCH_SECONDS (5 per run), BENCH_ROUNDS (3), BENCH_THREADS (2), BENCH_CONNECTIONS ("1 4": wrk's
# connections, one table each), BENCH_PORT (17003),
# KOVIRA_BENCH_BUILD (build/bench), and the server's KOVIRA_FB_DIR / KOVIRA_FB_PORT / KOVIRA_FB_PASSWORD.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${KOVIRA_BENCH_BUILD:-$ROOT/build/bench}
DURATION=${BENCH_SECONDS:-5}
ROUNDS=${BENCH_ROUNDS:-3}
THREADS=${BENCH_THREADS:-2}
CONNECTIONS_LIST=${BENCH_CONNECTIONS:-1 4}
PORT=${BENCH_PORT:-17003}
FB_DIR=${KOVIRA_FB_DIR:-/tmp/kovira-fb}

command -v wrk >/dev/null || { echo "wrk is missing: run scripts/setup.sh" >&2; exit 1; }
bash scripts/firebird.sh status >/dev/null || { echo "start the server first: scripts/firebird.sh start" >&2; exit 1; }
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  echo "port $PORT is taken; set BENCH_PORT" >&2
  exit 1
fi

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOVIRA_BUILD_BENCH=ON -DKOVIRA_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "${KOVIRA_JOBS:-4}" --target pelmor pelmor_direct >/dev/null

# The demo tables with 97 more contragents, so that the list has 100 rows.
DSN=$(bash scripts/demo-pelmor.sh --fresh "$FB_DIR/db/pelmor-bench.fdb")
env -u FIREBIRD -u FIREBIRD_LOCK ISC_USER=SYSDBA ISC_PASSWORD="${KOVIRA_FB_PASSWORD:-masterkey}" \
  isql-fb -q -ch UTF8 -b "$DSN" >/dev/null <<'SQL'
SET TERM ^;
EXECUTE BLOCK AS
  DECLARE I INTEGER = 4;
BEGIN
  WHILE (I <= 100) DO BEGIN
    INSERT INTO R_CONTRAGENTS (NAME, CODE, TAX_NUMBER, PHONE, CREDIT_LIMIT)
      VALUES ('Контрагент № ' || :I, 'C' || :I, 1000000000000 + :I, '+38044000' || :I, :I * 10.5);
    I = I + 1;
  END
END^
SET TERM ;^
COMMIT;
SQL

HOME_DIR=$(mktemp -d)
KEY=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
mkdir -p "$HOME_DIR/Kovira"
printf '[main]\r\nport=%s\r\napikey=%s\r\nwhitelist=127.0.0.1\r\nlogfile=pelmor.log\r\n\r\n[database]\r\ndsn=%s\r\nuser=SYSDBA\r\npassword=%s\r\nretryinterval=10\r\n' \
  "$PORT" "$KEY" "$DSN" "${KOVIRA_FB_PASSWORD:-masterkey}" >"$HOME_DIR/Kovira/pelmor.ini"
chmod 600 "$HOME_DIR/Kovira/pelmor.ini"

LOCALAPPDATA=$HOME_DIR ProgramData=$HOME_DIR "$BUILD/pelmor/pelmor" --run >"$HOME_DIR/pelmor.out" 2>&1 &
PELMOR_PID=$!
cleanup() {
  kill -TERM "$PELMOR_PID" 2>/dev/null || true
  wait "$PELMOR_PID" 2>/dev/null || true
  rm -rf "$HOME_DIR"
}
trap cleanup EXIT

URL="http://127.0.0.1:$PORT"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -H "X-API-KEY: $KEY" "$URL/api/contragents/1")" = 200 ] && break
  sleep 0.1
done
rows=$(curl -s -H "X-API-KEY: $KEY" "$URL/api/contragents" | grep -o '"ID":' | wc -l)
[ "$rows" = 100 ] || { echo "pelmor does not serve the 100 rows (got $rows)" >&2; cat "$HOME_DIR/pelmor.out" >&2; exit 1; }

through_pelmor() {  # path connections -> requests per second; fails on any non-2xx reply
  local out
  out=$(wrk -t"$(( $2 < THREADS ? $2 : THREADS ))" -c"$2" -d"${DURATION}s" -H "X-API-KEY: $KEY" "$URL$1")
  if grep -q "Non-2xx" <<<"$out"; then
    echo "wrk saw error replies for $1:" >&2
    echo "$out" >&2
    exit 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
direct() {  # byid|list anew|prepared -> requests per second
  "$BUILD/bench/pelmor_direct" "$DSN" "$1" "$DURATION" "$2" | sed -E 's/.*: ([0-9.]+) req\/s.*/\1/'
}

median() { tr ' ' '\n' | sort -n | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
ratio() { awk -v p="$1" -v d="$2" 'BEGIN {printf "%.2f", p / d}'; }
# The median of the ratios of two lists' entries, pair by pair.
paired() {
  local -n a=$1 b=$2
  local rs=() i
  for i in "${!a[@]}"; do rs+=("$(ratio "${a[$i]}" "${b[$i]}")"); done
  echo "${rs[*]}" | median
}

for CONNECTIONS in $CONNECTIONS_LIST; do
  echo
  echo "pelmor through HTTP (wrk -c$CONNECTIONS) vs the same statements run directly on one connection;"
  echo "median of $ROUNDS alternating runs of ${DURATION}s each"
  printf '%-22s %12s %12s %12s %8s %8s\n' "case" "pelmor" "direct anew" "prepared" "/anew" "/prep."
  for case in "byid /api/contragents/1" "list /api/contragents"; do
    read -r mode path <<<"$case"
    ps=() ds=() ks=()
    for ((r = 0; r < ROUNDS; r++)); do
      ds+=("$(direct "$mode" anew)")
      ks+=("$(direct "$mode" prepared)")
      ps+=("$(through_pelmor "$path" "$CONNECTIONS")")
    done
    p=$(echo "${ps[*]}" | median)
    d=$(echo "${ds[*]}" | median)
    k=$(echo "${ks[*]}" | median)
    label="GET by id"
    [ "$mode" = list ] && label="GET list of 100 rows"
    printf '%-22s %12.0f %12.0f %12.0f %8.2f %8.2f\n' "$label" "$p" "$d" "$k" "$(paired ps ds)" "$(paired ps ks)"
    echo "    runs, req/s: pelmor ${ps[*]} / anew ${ds[*]} / prepared ${ks[*]}"
  done
done
