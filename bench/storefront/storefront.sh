#!/usr/bin/env bash
# Storefront benchmark against the local MariaDB (scripts/services): a seeded catalogue of 20
# categories, 200 groups and 2,000 products (3 pricings each, half of them bound to a DCIM cloud
# server), wrk at 64 connections rotating over the 200 product pages
# (GET /api/v1/store/categories/{cat}/groups/{group}/products), beside the rate at which the same
# MariaDB answers the statements behind one page from 64 threads (same run). Also counts the
# statements one page costs.
#   bench/storefront/storefront.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
DURATION=${1:-10}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane-api bench_storefront_queries >/dev/null

DB_NAME=orv_bench_storefront
PORT=18191
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")

cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
"${mysql_cmd[@]}" "$DB_NAME" < bench/storefront/seed.sql >/dev/null

JWT_SECRET_KEY=bench-storefront-secret-long-enough-to-start DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT \
  DB_USER=$ORV_TEST_MYSQL_USER DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$DB_NAME \
  "$BUILD"/orvane-api -http.addr=127.0.0.1:$PORT -redis.enabled=false >/dev/null &
API_PID=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.2; done
PAGE="http://127.0.0.1:$PORT/api/v1/store/categories/cat3/groups/group25/products"
curl -sf "$PAGE" | grep -q '"sku":"SKU-250"' || { echo "storefront page check failed" >&2; exit 1; }

# Statements of one page: the server-wide statement counter around one request, less the
# counter's own cost measured without a request. Other clients of the same MariaDB only add to a
# delta, so the smallest of five tries is taken.
questions() { "${mysql_cmd[@]}" -N -s -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
min_delta() {  # with-request(0|1) -> smallest counter delta of five tries
  local best="" a b d
  for _ in 1 2 3 4 5; do
    a=$(questions)
    [ "$1" = 1 ] && curl -sf "$PAGE" >/dev/null
    b=$(questions)
    d=$((b - a))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}
statements=$(( $(min_delta 1) - $(min_delta 0) ))

out=$(wrk -t4 -c64 -d"${DURATION}s" --latency -s bench/storefront/products.lua "http://127.0.0.1:$PORT")
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
p99=$(awk '$1=="99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
printf '%-26s %12s req/s   p99 %s   non-2xx %s\n' "GET .../products (64 conn)" "$rps" "$p99" "${non2xx:-0}"

DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
raw=$("$BUILD"/bench_storefront_queries "$DSN" 64 "$DURATION")
printf '%-26s %12s pages/s\n' "raw page queries (64 thr)" "$raw"
awk -v a="$rps" -v b="$raw" 'BEGIN { printf "ratio storefront / raw queries: %.2f\n", a / b }'
echo "statements per page request: $statements"
