#!/usr/bin/env bash
# The connection curve: for 1, 2, 4, 8, 16 and 64 connections, requests/s and p99 latency of
#   GET /health            beside a bare Beast server answering the same bytes,
#   GET /api/v1/users/me   beside the user's primary-key select through the same pool code,
#   a storefront page      beside the page's statements through the same pool and record code,
#   GET /api/v1/instances  (50 instances) beside the list's statements from as many threads,
#   POST /orders/checkout  (one product of stock S, 2S buyers) beside the bare sale transaction,
# all in one run, against the local MariaDB and Redis (scripts/services). Also prints the growth
# of MariaDB's Connections and Com_stmt_prepare counters over the 64-connection runs.
#   bench/curve.sh [seconds per point=5] [connection counts="1 2 4 8 16 64"]
# ORV_CURVE_STOCK (default 200) is S: each checkout point sells a fresh product of that stock.
# With ORV_BENCH_REFERENCE=<path of another orvane-api build> one reply of each route is compared
# byte for byte with that server's reply first. ORV_BENCH_BUILD (build directory, default
# build-bench) and ORV_BENCH_BUILD_TYPE (default Release) choose the build.
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION=${1:-5}
COUNTS=${2:-"1 2 4 8 16 64"}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${ORV_BENCH_BUILD_TYPE:-Release}" -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane-api bench_beast_baseline bench_pk_select bench_storefront_queries \
  bench_instance_list_queries bench_checkout_driver bench_checkout_tx >/dev/null

DB_NAME=orv_bench_curve
ORDERS_DB=orv_bench_curve_orders  # the instance list and the checkouts, on a second server
ORDERS_PORT=18203
ORDERS_SECRET=bench-curve-orders-secret-long-enough
STOCK=${ORV_CURVE_STOCK:-200}
PRICE=1000
PAIRS=$(mktemp)
PORT=18200
BASE_PORT=18201
REF_PORT=18202
REDIS_DB=0  # the test fixtures claim databases 1 to 15
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
redis_cmd=(redis-cli -h "${ORV_TEST_REDIS_ADDR%:*}" -p "${ORV_TEST_REDIS_ADDR##*:}" -n "$REDIS_DB")
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  "${redis_cmd[@]}" --scan --pattern 'vexa:refresh:*' | xargs -r -n 500 "${redis_cmd[@]}" del >/dev/null || true
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; DROP DATABASE IF EXISTS \`$ORDERS_DB\`" || true
  rm -f "$PAIRS"
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
"${mysql_cmd[@]}" "$DB_NAME" < bench/storefront/seed.sql >/dev/null
HASH='$2b$10$gLTgU2of8ZonT/5Bq7jJ3OzE7FBilxRBSTpT6MI0ivL/AWA1IK0ZS'  # bcrypt cost 10 of "bench-password-1"
"${mysql_cmd[@]}" "$DB_NAME" -e "INSERT INTO users (username, email, hashed_password, role, status) VALUES ('bench', 'bench@example.com', '$HASH', 'user', 'active')"
USER_ID=$("${mysql_cmd[@]}" -N -s "$DB_NAME" -e "SELECT id FROM users WHERE username = 'bench'")

# The second database: the instance list's customer (user 1, 50 visible instances) and 2S
# buyers; each checkout point adds its own two products and a cart line per buyer for each.
"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$ORDERS_DB\`; CREATE DATABASE \`$ORDERS_DB\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$ORDERS_DB" < "$f"; done
"${mysql_cmd[@]}" "$ORDERS_DB" < bench/instances/seed.sql
"${mysql_cmd[@]}" "$ORDERS_DB" <<SQL
SET SESSION max_recursive_iterations = 1000000;
INSERT INTO users (username, email, role, status, balance)
  WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM s WHERE n < 2 * $STOCK)
  SELECT CONCAT('buyer', n), CONCAT('buyer', n, '@example.com'), 'user', 'active', 0 FROM s;
ANALYZE TABLE users, instances, products;
SQL
osql() { "${mysql_cmd[@]}" -N -s "$ORDERS_DB" -e "$1"; }

serve() {  # binary port [database secret extra-args...]
  local db=${3:-$DB_NAME} secret=${4:-bench-curve-secret-long-enough-to-start}
  JWT_SECRET_KEY=$secret DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT \
    DB_USER=$ORV_TEST_MYSQL_USER DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$db \
    ORV_REDIS_ADDR=$ORV_TEST_REDIS_ADDR REDIS_DB=$REDIS_DB \
    "$1" -http.addr=127.0.0.1:"$2" "${@:5}" >/dev/null &
  PIDS+=($!)
  for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$2/health" >/dev/null && return; sleep 0.2; done
  echo "server on port $2 did not start" >&2
  exit 1
}
serve "$BUILD"/orvane-api $PORT
serve "$BUILD"/orvane-api $ORDERS_PORT "$ORDERS_DB" "$ORDERS_SECRET" -redis.enabled=false
"$BUILD"/bench_beast_baseline $BASE_PORT &
PIDS+=($!)
sleep 0.5

TOKEN=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"email":"bench","password":"bench-password-1"}' "http://127.0.0.1:$PORT/api/v1/auth/login" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "sign-in failed" >&2; exit 1; }
HEALTH=/health
ME=/api/v1/users/me
PAGE=/api/v1/store/categories/cat3/groups/group25/products

# Replies byte for byte: /health as the bare server's, every route as the reference server's.
diff <(curl -s "http://127.0.0.1:$PORT$HEALTH") <(curl -s "http://127.0.0.1:$BASE_PORT$HEALTH")
if [ -n "${ORV_BENCH_REFERENCE:-}" ]; then
  serve "$ORV_BENCH_REFERENCE" $REF_PORT
  for path in "$HEALTH" "$ME" "$PAGE" /api/v1/nothing /nothing; do
    diff <(curl -si -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT$path" | grep -vi '^date:') \
      <(curl -si -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$REF_PORT$path" | grep -vi '^date:') ||
      { echo "reply of $path differs from the reference server" >&2; exit 1; }
  done
  echo "replies identical to the reference server: $HEALTH $ME $PAGE /api/v1/nothing /nothing"
fi
curl -sf -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT$ME" | grep -q '"username":"bench"'
curl -sf "http://127.0.0.1:$PORT$PAGE" | grep -q '"sku":"SKU-250"'
LIST_TOKEN=$("$BUILD"/bench_instance_list_queries token "$ORDERS_SECRET" 1)
LIST=/api/v1/instances
[ "$(curl -sf -H "Authorization: Bearer $LIST_TOKEN" "http://127.0.0.1:$ORDERS_PORT$LIST" | grep -o '"product_name"' | wc -l)" = 50 ] ||
  { echo "instance list check failed" >&2; exit 1; }

status() { "${mysql_cmd[@]}" -N -s -e "SHOW GLOBAL STATUS LIKE '$1'" | awk '{print $2}'; }

wrk_run() {  # connections wrk-args... -> "rps p99"
  local c=$1; shift
  local threads=$((c < 4 ? c : 4))
  local out
  out=$(wrk -t"$threads" -c"$c" -d"${DURATION}s" --latency "$@")
  if grep -q 'Non-2xx' <<<"$out"; then echo "non-2xx replies: $*" >&2; exit 1; fi
  awk '/Requests\/sec/ {rps=$2} $1=="99%" {p99=$2} END {print rps, p99}' <<<"$out"
}

# One checkout point at $1 connections: a fresh product of stock S sold over HTTP to every buyer
# (one in ten a cent short), then the bare sale of a second one from as many threads; checks no
# oversell and no negative balance. Prints "checkouts/s bare-sales/s".
checkout_point() {
  local c=$1 http raw http_id raw_id
  osql "INSERT INTO products (group_id, sku, name, status, base_price, stock_policy, stock, min_quantity, max_quantity)
        VALUES (1, 'CO-HTTP-$c', 'Plan HTTP $c', 'active', 10.00, 'tracked', $STOCK, 1, 10),
               (1, 'CO-RAW-$c', 'Plan RAW $c', 'active', 10.00, 'tracked', $STOCK, 1, 10)"
  http_id=$(osql "SELECT id FROM products WHERE sku = 'CO-HTTP-$c'")
  raw_id=$(osql "SELECT id FROM products WHERE sku = 'CO-RAW-$c'")
  osql "INSERT INTO product_pricings (product_id, cycle, price, setup_fee, is_enabled, sort_order)
        VALUES ($http_id, 'monthly', 10.00, 0, 1, 1), ($raw_id, 'monthly', 10.00, 0, 1, 1);
        INSERT INTO cart_items (user_id, product_id, cycle, quantity, unit_price)
          SELECT id, p.pid, 'monthly', 1, 10.00 FROM users JOIN (SELECT $http_id AS pid UNION ALL SELECT $raw_id) p
          WHERE username LIKE 'buyer%' ORDER BY id;
        UPDATE users SET balance = IF(id MOD 10 = 0, $PRICE - 1, $PRICE) WHERE username LIKE 'buyer%'"
  osql "SELECT user_id, id FROM cart_items WHERE product_id = $http_id ORDER BY user_id" > "$PAIRS"
  http=$("$BUILD"/bench_checkout_driver "http://127.0.0.1:$ORDERS_PORT" "$ORDERS_SECRET" "$PAIRS" "$c")
  [ "$(sed -n 's/.* s5xx=\([0-9]*\).*/\1/p' <<<"$http")" = 0 ] || { echo "checkout 5xx at $c: $http" >&2; exit 1; }
  [ "$(osql "SELECT stock FROM products WHERE id = $http_id")" = 0 ] || { echo "not sold out at $c: $http" >&2; exit 1; }
  [ "$(osql "SELECT COUNT(*) FROM instances WHERE product_id = $http_id")" = "$STOCK" ] ||
    { echo "oversold or undersold at $c" >&2; exit 1; }
  [ "$(osql "SELECT COUNT(*) FROM users WHERE balance < 0")" = 0 ] || { echo "negative balance at $c" >&2; exit 1; }
  osql "UPDATE users SET balance = IF(id MOD 10 = 0, $PRICE - 1, $PRICE) WHERE username LIKE 'buyer%'"
  osql "SELECT user_id, id FROM cart_items WHERE product_id = $raw_id ORDER BY user_id" > "$PAIRS"
  raw=$("$BUILD"/bench_checkout_tx "$ORDERS_DSN" "$raw_id" "$PRICE" "$PAIRS" "$c")
  [ "$(sed -n 's/.* errors=\([0-9]*\) .*/\1/p' <<<"$raw")" = 0 ] || { echo "bare sale errors at $c: $raw" >&2; exit 1; }
  [ "$(osql "SELECT stock FROM products WHERE id = $raw_id")" = 0 ] || { echo "bare sale not sold out at $c: $raw" >&2; exit 1; }
  osql "DELETE FROM cart_items WHERE product_id IN ($http_id, $raw_id)"
  echo "$(sed -n 's/.*checkouts_per_s=\([0-9.]*\).*/\1/p' <<<"$http") $(sed -n 's/.*tx_per_s=\([0-9.]*\).*/\1/p' <<<"$raw")"
}

ORDERS_DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$ORDERS_DB"
DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
printf '%5s | %10s %9s %10s %5s | %10s %9s %10s %5s | %10s %9s %10s %5s\n' conns \
  health p99 beast ratio users/me p99 pk-sel ratio store p99 raw-page ratio
for c in $COUNTS; do
  if [ "$c" = 64 ]; then connections0=$(status Connections); prepares0=$(status Com_stmt_prepare); fi
  read -r h_rps h_p99 < <(wrk_run "$c" "http://127.0.0.1:$PORT$HEALTH")
  read -r b_rps _ < <(wrk_run "$c" "http://127.0.0.1:$BASE_PORT$HEALTH")
  read -r m_rps m_p99 < <(wrk_run "$c" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT$ME")
  pk=$("$BUILD"/bench_pk_select "$DSN" "$USER_ID" "$c" "$DURATION")
  read -r s_rps s_p99 < <(wrk_run "$c" -s bench/storefront/products.lua "http://127.0.0.1:$PORT")
  raw=$("$BUILD"/bench_storefront_queries "$DSN" "$c" "$DURATION")
  if [ "$c" = 64 ]; then connections1=$(status Connections); prepares1=$(status Com_stmt_prepare); fi
  awk -v c="$c" -v h="$h_rps" -v hp="$h_p99" -v b="$b_rps" -v m="$m_rps" -v mp="$m_p99" -v k="$pk" \
    -v s="$s_rps" -v sp="$s_p99" -v r="$raw" 'BEGIN {
      printf "%5d | %10.0f %9s %10.0f %5.2f | %10.0f %9s %10.0f %5.2f | %10.0f %9s %10.0f %5.2f\n",
        c, h, hp, b, h / b, m, mp, k, m / k, s, sp, r, s / r }'
done

echo
printf '%5s | %10s %9s %10s %5s | %10s %10s %5s\n' conns list p99 raw-list ratio checkout bare-sale ratio
for c in $COUNTS; do
  read -r l_rps l_p99 < <(wrk_run "$c" -H "Authorization: Bearer $LIST_TOKEN" "http://127.0.0.1:$ORDERS_PORT$LIST")
  l_raw=$("$BUILD"/bench_instance_list_queries "$ORDERS_DSN" 1 "$c" "$DURATION")
  co=$(checkout_point "$c")
  read -r co_rate co_raw <<<"$co"
  awk -v c="$c" -v l="$l_rps" -v lp="$l_p99" -v lr="$l_raw" -v k="$co_rate" -v kr="$co_raw" 'BEGIN {
      printf "%5d | %10.0f %9s %10.0f %5.2f | %10.1f %10.1f %5.2f\n", c, l, lp, lr, l / lr, k, kr, (kr > 0 ? k / kr : 0) }'
done
echo "checkouts: S = $STOCK per point, 2S buyers; every point sold out with no oversell, no 5xx and no balance below 0"
if [ -n "${connections0:-}" ]; then
  echo "over the 64-connection runs (server-wide counters, other clients of the same MariaDB included):"
  echo "  Connections +$((connections1 - connections0)) (the benchmark tools' own pools open 128 of them)"
  echo "  Com_stmt_prepare +$((prepares1 - prepares0))"
fi
