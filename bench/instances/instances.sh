#!/usr/bin/env bash
# Instance list benchmark against the local MariaDB (scripts/services): one customer with 50
# visible instances over 10 products in 5 groups, wrk at C connections on GET /api/v1/instances
# with the customer's token, beside the rate at which the same MariaDB answers the list's three
# statements from C threads (same run). Also counts the statements one list costs.
#   bench/instances/instances.sh [seconds]
# ORV_BENCH_CONNS (default 64) is C; ORV_BENCH_BUILD and ORV_BENCH_BUILD_TYPE (default Release)
# choose the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
DURATION=${1:-10}
CONNS=${ORV_BENCH_CONNS:-64}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${ORV_BENCH_BUILD_TYPE:-Release}" -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane-api bench_instance_list_queries >/dev/null

DB_NAME=orv_bench_instances
PORT=18192
SECRET=bench-instances-secret-long-enough-to-start
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")

cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
"${mysql_cmd[@]}" "$DB_NAME" < bench/instances/seed.sql

JWT_SECRET_KEY=$SECRET DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT \
  DB_USER=$ORV_TEST_MYSQL_USER DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$DB_NAME \
  "$BUILD"/orvane-api -http.addr=127.0.0.1:$PORT -redis.enabled=false >/dev/null &
API_PID=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.2; done
TOKEN=$("$BUILD"/bench_instance_list_queries token "$SECRET" 1)
LIST="http://127.0.0.1:$PORT/api/v1/instances"
count=$(curl -sf -H "Authorization: Bearer $TOKEN" "$LIST" | grep -o '"product_name"' | wc -l)
[ "$count" = 50 ] || { echo "instance list check failed ($count instances)" >&2; exit 1; }

# Statements of one list: the server-wide statement counter around one request, less the
# counter's own cost measured without a request; the smallest of five tries (other clients of the
# same MariaDB only add to a delta). The user check of the token costs its own statements.
questions() { "${mysql_cmd[@]}" -N -s -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
min_delta() {  # with-request(0|1) -> smallest counter delta of five tries
  local best="" a b d
  for _ in 1 2 3 4 5; do
    a=$(questions)
    [ "$1" = 1 ] && curl -sf -H "Authorization: Bearer $TOKEN" "$LIST" >/dev/null
    b=$(questions)
    d=$((b - a))
    if [ -z "$best" ] || [ "$d" -lt "$best" ]; then best=$d; fi
  done
  echo "$best"
}
statements=$(( $(min_delta 1) - $(min_delta 0) ))

out=$(wrk -t$((CONNS < 4 ? CONNS : 4)) -c"$CONNS" -d"${DURATION}s" --latency -H "Authorization: Bearer $TOKEN" "$LIST")
rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
p99=$(awk '$1=="99%" {print $2}' <<<"$out")
non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
printf '%-30s %12s req/s   p99 %s   non-2xx %s\n' "GET /instances (50, $CONNS conn)" "$rps" "$p99" "${non2xx:-0}"

DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
raw=$("$BUILD"/bench_instance_list_queries "$DSN" 1 "$CONNS" "$DURATION")
printf '%-30s %12s lists/s\n' "raw list queries ($CONNS thr)" "$raw"
awk -v a="$rps" -v b="$raw" 'BEGIN { printf "ratio instance list / raw queries: %.2f\n", a / b }'
echo "statements per list request: $statements"
