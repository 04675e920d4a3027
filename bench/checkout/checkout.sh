#!/usr/bin/env bash
# Checkout benchmark against the local MariaDB (scripts/services): one tracked product of stock S
# at 10.00 a month and 2S buyers, each with one cart line of it and the balance for one unit (one
# in ten a cent short). The driver posts every (buyer, line) pair once over C connections
# (e-mail off); in the same run bench_checkout_tx does the bare sale on a second product of stock
# S with the same buyers (balances refilled) from C threads at READ COMMITTED. Prints checkouts/s
# until sold out, raw transactions/s, their ratio and the statements of one checkout, then checks
# what the run left behind.
#   bench/checkout/checkout.sh [S=1000]
# ORV_BENCH_CONNS (default 64) is C; ORV_BENCH_BUILD and ORV_BENCH_BUILD_TYPE (default Release)
# choose the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
STOCK=${1:-1000}
BUYERS=$((2 * STOCK))
PRICE=1000
CONNS=${ORV_BENCH_CONNS:-64}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${ORV_BENCH_BUILD_TYPE:-Release}" -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane-api bench_checkout_driver bench_checkout_tx >/dev/null

DB_NAME=orv_bench_checkout
PORT=18192
SECRET=bench-checkout-secret-long-enough-to-start
PAIRS=$(mktemp)
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
sql() { "${mysql_cmd[@]}" -N -s "$DB_NAME" -e "$1"; }

cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  rm -f "$PAIRS"
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
# Product 1 is sold over HTTP, product 2 by the raw transactions; users 1..2S are the buyers,
# user 2S+1 buys once alone to count the statements of one checkout.
"${mysql_cmd[@]}" "$DB_NAME" <<SQL
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO product_categories (slug, name, status) VALUES ('cat', 'Category', 'active');
INSERT INTO product_groups (category_id, slug, name) VALUES (1, 'group', 'Group');
INSERT INTO products (group_id, sku, name, status, base_price, stock_policy, stock, min_quantity, max_quantity)
  VALUES (1, 'SKU-HTTP', 'Plan HTTP', 'active', 10.00, 'tracked', $STOCK, 1, 10),
         (1, 'SKU-RAW', 'Plan RAW', 'active', 10.00, 'tracked', $STOCK, 1, 10),
         (1, 'SKU-ONE', 'Plan ONE', 'active', 10.00, 'tracked', 10, 1, 10);
INSERT INTO product_pricings (product_id, cycle, price, setup_fee, is_enabled, sort_order)
  VALUES (1, 'monthly', 10.00, 0, 1, 1), (2, 'monthly', 10.00, 0, 1, 1), (3, 'monthly', 10.00, 0, 1, 1);
INSERT INTO users (username, email, role, status, balance)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < $BUYERS + 1)
  SELECT CONCAT('buyer', n), CONCAT('buyer', n, '@example.com'), 'user', 'active',
         IF(n MOD 10 = 0, $PRICE - 1, $PRICE) FROM s;
INSERT INTO cart_items (user_id, product_id, cycle, quantity, unit_price)
  SELECT id, IF(id = $BUYERS + 1, 3, 1), 'monthly', 1, 10.00 FROM users ORDER BY id;
INSERT INTO cart_items (user_id, product_id, cycle, quantity, unit_price)
  SELECT id, 2, 'monthly', 1, 10.00 FROM users WHERE id <= $BUYERS ORDER BY id;
SQL

JWT_SECRET_KEY=$SECRET DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT \
  DB_USER=$ORV_TEST_MYSQL_USER DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$DB_NAME \
  "$BUILD"/orvane-api -http.addr=127.0.0.1:$PORT -redis.enabled=false >/dev/null &
API_PID=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.2; done

# Statements of one checkout: the server-wide counter around the lone buyer's checkout, less the
# counter's own cost (smallest of five tries without a request). Other clients only add.
questions() { "${mysql_cmd[@]}" -N -s -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
idle=""
for _ in 1 2 3 4 5; do a=$(questions); b=$(questions); d=$((b - a)); if [ -z "$idle" ] || [ "$d" -lt "$idle" ]; then idle=$d; fi; done
echo "$((BUYERS + 1)) $(sql "SELECT id FROM cart_items WHERE user_id = $BUYERS + 1")" > "$PAIRS"
# The general log (into mysql.general_log, switched on just for it) gives the statements the
# server ran between the product's FOR UPDATE and the COMMIT: the ones other buyers wait for.
"${mysql_cmd[@]}" -e "TRUNCATE TABLE mysql.general_log; SET GLOBAL log_output = 'TABLE', general_log = 1"
a=$(questions)
one=$("$BUILD"/bench_checkout_driver "http://127.0.0.1:$PORT" "$SECRET" "$PAIRS" 1)
b=$(questions)
"${mysql_cmd[@]}" -e "SET GLOBAL general_log = 0"
grep -q " ok=1 " <<<"$one" || { echo "single checkout failed: $one" >&2; exit 1; }
statements=$((b - a - idle))
in_lock=$("${mysql_cmd[@]}" -N -s -e "
  SELECT COUNT(*) FROM mysql.general_log g
  JOIN (SELECT thread_id, MIN(event_time) AS t0 FROM mysql.general_log
        WHERE command_type = 'Execute' AND argument LIKE 'SELECT % FROM _products_ WHERE id IN (%FOR UPDATE'
        GROUP BY thread_id) l ON l.thread_id = g.thread_id AND g.event_time > l.t0
  WHERE g.command_type IN ('Execute', 'Query')
    AND g.event_time < (SELECT MIN(event_time) FROM mysql.general_log c
                        WHERE c.thread_id = g.thread_id AND c.event_time > l.t0 AND c.argument = 'COMMIT')")
"${mysql_cmd[@]}" -e "TRUNCATE TABLE mysql.general_log"

sql "SELECT user_id, id FROM cart_items WHERE product_id = 1 ORDER BY user_id" > "$PAIRS"
http=$("$BUILD"/bench_checkout_driver "http://127.0.0.1:$PORT" "$SECRET" "$PAIRS" "$CONNS")
rate=$(sed -n 's/.*checkouts_per_s=\([0-9.]*\).*/\1/p' <<<"$http")
printf '%-30s %10s checkouts/s   (%s)\n' "POST /orders/checkout ($CONNS conn)" "$rate" "$http"

# What the HTTP run left behind.
fail=0
check() { if [ "$2" != "$3" ]; then echo "CHECK FAILED: $1: $2 != $3" >&2; fail=1; fi; }
orders=$(sql "SELECT COUNT(*) FROM orders o JOIN instances i ON i.order_id = o.id WHERE i.product_id = 1")
final=$(sql "SELECT stock FROM products WHERE id = 1")
check "orders = S - final stock" "$orders" "$((STOCK - final))"
check "stock >= 0" "$(sql "SELECT stock >= 0 FROM products WHERE id = 1")" 1
check "no balance below 0" "$(sql "SELECT COUNT(*) FROM users WHERE balance < 0")" 0
check "sum order_pay = -sum paid" "$(sql "SELECT COALESCE(-SUM(delta), 0) FROM balance_logs WHERE change_type = 'order_pay'")" \
  "$(sql "SELECT COALESCE(SUM(GREATEST(total_amount - discount_amount, 0)), 0) FROM orders")"
check "one instance per unit" "$(sql "SELECT COUNT(*) FROM instances")" "$(sql "SELECT COUNT(*) FROM orders")"
check "no 5xx" "$(sed -n 's/.* s5xx=\([0-9]*\).*/\1/p' <<<"$http")" 0
check "sold out" "$final" 0

# The bare sale on product 2, same buyers with their balances refilled.
sql "UPDATE users SET balance = IF(id MOD 10 = 0, $PRICE - 1, $PRICE)"
sql "SELECT user_id, id FROM cart_items WHERE product_id = 2 ORDER BY user_id" > "$PAIRS"
DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
raw=$("$BUILD"/bench_checkout_tx "$DSN" 2 "$PRICE" "$PAIRS" "$CONNS")
raw_rate=$(sed -n 's/.*tx_per_s=\([0-9.]*\).*/\1/p' <<<"$raw")
printf '%-30s %10s transactions/s   (%s)\n' "bare sale transaction ($CONNS thr)" "$raw_rate" "$raw"
awk -v a="$rate" -v b="$raw_rate" 'BEGIN { printf "ratio checkout / bare sale: %.2f\n", (b > 0 ? a / b : 0) }'
echo "statements per checkout: $statements, of them after the product's FOR UPDATE and before the COMMIT: $in_lock"
exit $fail
