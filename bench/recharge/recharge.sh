#!/usr/bin/env bash
# Recharge call-back benchmark against the local MariaDB (scripts/services): N pending orders of
# 49.90 spread over N/10 users, and as many again for the baseline. wrk posts one distinct signed
# gateway call-back per order over C connections to /api/v1/recharge/notify, then replays all of
# them (every order is paid by then: each replay reads the order under its lock and writes
# nothing). In the same run bench_recharge_tx credits the second set raw (order FOR UPDATE, user
# FOR UPDATE, two updates, an insert, commit) from C threads. Prints call-backs/s of both wrk
# passes, raw credits/s, both ratios and the statements of one call-back, then checks the ledger.
#   bench/recharge/recharge.sh [N=10000]
# ORV_BENCH_CONNS (default 64) is C; ORV_BENCH_BUILD and ORV_BENCH_BUILD_TYPE (default Release)
# choose the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
ORDERS=${1:-10000}
FIRST_SECONDS=${FIRST_SECONDS:-60s}  # enough for every distinct call-back to be sent
USERS=$((ORDERS / 10))
CENTS=4990
CONNS=${ORV_BENCH_CONNS:-64}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${ORV_BENCH_BUILD_TYPE:-Release}" -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
else
  cmake -S . -B "$BUILD" ${ORV_BENCH_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$ORV_BENCH_BUILD_TYPE"} -DORV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target orvane-api bench_recharge_callbacks bench_recharge_tx >/dev/null
find_bin() { find "$BUILD" -name "$1" -type f -perm -u+x | head -n 1; }
API=$(find_bin orvane-api); SIGNER=$(find_bin bench_recharge_callbacks); RAWTX=$(find_bin bench_recharge_tx)

DB_NAME=orv_bench_recharge
PORT=18193
PID=1001
KEY=bench-merchant-key
BODIES=$(mktemp); ONE=$(mktemp); NUMBERS=$(mktemp)
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
sql() { "${mysql_cmd[@]}" -N -s "$DB_NAME" -e "$1"; }

cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  rm -f "$BODIES" "$ONE" "$NUMBERS"
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
# Orders RCH1..RCHN go over HTTP, RCR1..RCRN to the baseline, RCS1..RCS5 are lone call-backs that
# count statements. Order n belongs to user (n mod USERS) + 1.
"${mysql_cmd[@]}" "$DB_NAME" <<SQL
SET SESSION max_recursive_iterations = 10000000;
INSERT INTO users (username, email, role, status, balance)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $USERS)
  SELECT CONCAT('payer', n), CONCAT('payer', n, '@example.com'), 'user', 'active', 0 FROM s;
INSERT INTO recharge_orders (user_id, out_trade_no, payment_plugin, payment_method, channel, amount, amount_cents, status)
  WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM s WHERE n < $ORDERS)
  SELECT (n MOD $USERS) + 1, CONCAT(p.prefix, n), 'epay_alipay', 'alipay', 'alipay', $CENTS / 100, $CENTS, 'pending'
  FROM s JOIN (SELECT 'RCH' AS prefix UNION ALL SELECT 'RCR') p WHERE n > 0
  UNION ALL SELECT 1, CONCAT('RCS', n), 'epay_alipay', 'alipay', 'alipay', $CENTS / 100, $CENTS, 'pending'
  FROM s WHERE n BETWEEN 1 AND 5;
SQL
"$SIGNER" "$PID" "$KEY" RCH 1 "$ORDERS" "$CENTS" > "$BODIES"
"$SIGNER" "$PID" "$KEY" RCS 1 5 "$CENTS" > "$ONE"
sql "SELECT out_trade_no FROM recharge_orders WHERE out_trade_no LIKE 'RCR%' ORDER BY id" > "$NUMBERS"

EPAY_API_URL=http://127.0.0.1:9 EPAY_PID=$PID EPAY_KEY=$KEY JWT_SECRET_KEY=bench-recharge-secret-long-enough-to-start \
  DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT DB_USER=$ORV_TEST_MYSQL_USER \
  DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$DB_NAME \
  "$API" -http.addr=127.0.0.1:$PORT -redis.enabled=false >/dev/null &
API_PID=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.2; done
URL="http://127.0.0.1:$PORT/api/v1/recharge/notify"

# Statements of one paid call-back: the server-wide counter around a lone call-back, less the
# counter's own cost (smallest of five tries without a request); the smallest of five call-backs,
# since other clients of a shared server only add.
questions() { "${mysql_cmd[@]}" -N -s -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
idle=""
for _ in 1 2 3 4 5; do a=$(questions); b=$(questions); d=$((b - a)); if [ -z "$idle" ] || [ "$d" -lt "$idle" ]; then idle=$d; fi; done
statements=""
while read -r body; do
  a=$(questions)
  one=$(printf '%s' "$body" | curl -s -X POST -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "$URL")
  b=$(questions)
  [ "$one" = "success" ] || { echo "single call-back failed: $one" >&2; exit 1; }
  d=$((b - a - idle)); if [ -z "$statements" ] || [ "$d" -lt "$statements" ]; then statements=$d; fi
done < "$ONE"

# First pass: each order's call-back once; the threads stop when their share is sent, and the
# rate is taken from the first to the last crediting as the orders record it. Second pass: the
# same call-backs again for a fixed time (all orders paid by then).
THREADS=$((CONNS < 4 ? CONNS : 4))
run_wrk() {
  BODIES=$BODIES WRK_THREADS=$THREADS STOP_AT_END=$1 wrk -t"$THREADS" -c"$CONNS" -d"$2" --timeout 10s \
    -s bench/recharge/callbacks.lua "$URL"
}
first=$(run_wrk 1 "$FIRST_SECONDS")
first_rate=$(sql "SELECT ROUND(COUNT(*) / GREATEST(TIMESTAMPDIFF(MICROSECOND, MIN(updated_at), MAX(updated_at)) / 1e6, 0.001), 1)
                  FROM recharge_orders WHERE out_trade_no LIKE 'RCH%' AND status = 'paid'")
printf '%-36s %10s call-backs/s   (%s)\n' "distinct paid call-backs ($CONNS conn)" "$first_rate" "$(grep -E 'requests in|not_success' <<<"$first" | tr '\n' ' ')"
replay=$(run_wrk 0 10s)
replay_rate=$(awk '/Requests\/sec/ {print $2}' <<<"$replay")
printf '%-36s %10s call-backs/s   (%s)\n' "replays of paid call-backs ($CONNS conn)" "$replay_rate" "$(grep -E 'requests in|not_success' <<<"$replay" | tr '\n' ' ')"

fail=0
check() { if [ "$2" != "$3" ]; then echo "CHECK FAILED: $1: $2 != $3" >&2; fail=1; fi; }
check "every HTTP order paid" "$(sql "SELECT COUNT(*) FROM recharge_orders WHERE out_trade_no LIKE 'RCH%' AND status <> 'paid'")" 0
check "one log per paid order" "$(sql "SELECT COUNT(*) FROM balance_logs")" "$(sql "SELECT COUNT(*) FROM recharge_orders WHERE status = 'paid'")"
check "no order logged twice" "$(sql "SELECT COUNT(*) FROM (SELECT ref_no FROM balance_logs GROUP BY ref_no HAVING COUNT(*) > 1) d")" 0
check "balances = credits" "$(sql "SELECT SUM(balance) FROM users")" "$(sql "SELECT SUM(delta) FROM balance_logs")"
check "all call-backs answered success" "$(sed -n 's/not_success=//p' <<<"$first$replay" | awk '{s += $1} END {print s + 0}')" 0

DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
raw=$("$RAWTX" "$DSN" "$NUMBERS" "$CONNS")
raw_rate=$(sed -n 's/.*tx_per_s=\([0-9.]*\).*/\1/p' <<<"$raw")
printf '%-36s %10s transactions/s   (%s)\n' "bare crediting transaction ($CONNS thr)" "$raw_rate" "$raw"
awk -v a="$first_rate" -v r="$replay_rate" -v b="$raw_rate" 'BEGIN {
  printf "ratio paid call-back / bare crediting: %.2f\n", (b > 0 ? a / b : 0)
  printf "ratio replayed call-back / bare crediting: %.2f\n", (b > 0 ? r / b : 0) }'
echo "statements per call-back: $statements"
exit $fail
