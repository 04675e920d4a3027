#!/usr/bin/env bash
# Session benchmarks against the local MariaDB and Redis (scripts/services):
#  1. GET /api/v1/users/me with a valid token at 64 connections, beside the rate at which the same
#     MariaDB answers the user's primary-key select from 64 threads (same run).
#  2. POST /api/v1/auth/login at 64 connections, beside the bcrypt ceiling of the machine
#     (cores times the single-core rate of cost-10 verifications).
#   bench/sessions/sessions.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
DURATION=${1:-10}
scripts/services start >/dev/null
eval "$(scripts/services env)"
BUILD=${ORV_BENCH_BUILD:-build-bench}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" --target orvane-api bench_pk_select bench_bcrypt_rate >/dev/null

DB_NAME=orv_bench_sessions
PORT=18190
REDIS_DB=0   # the test fixtures claim databases 1 to 15
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
redis_cmd=(redis-cli -h "${ORV_TEST_REDIS_ADDR%:*}" -p "${ORV_TEST_REDIS_ADDR##*:}" -n "$REDIS_DB")

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
# bcrypt cost 10 of "bench-password-1"
HASH='$2b$10$gLTgU2of8ZonT/5Bq7jJ3OzE7FBilxRBSTpT6MI0ivL/AWA1IK0ZS'
"${mysql_cmd[@]}" "$DB_NAME" -e "INSERT INTO users (username, email, hashed_password, role, status) VALUES ('bench', 'bench@example.com', '$HASH', 'user', 'active')"

cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  "${redis_cmd[@]}" --scan --pattern 'vexa:refresh:*' | xargs -r -n 500 "${redis_cmd[@]}" del >/dev/null || true
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

JWT_SECRET_KEY=bench-sessions-secret-long-enough-to-start DB_HOST=$ORV_TEST_MYSQL_HOST DB_PORT=$ORV_TEST_MYSQL_PORT \
  DB_USER=$ORV_TEST_MYSQL_USER DB_PASSWORD=$ORV_TEST_MYSQL_PASSWORD DB_NAME=$DB_NAME \
  ORV_REDIS_ADDR=$ORV_TEST_REDIS_ADDR REDIS_DB=$REDIS_DB \
  "$BUILD"/orvane-api -http.addr=127.0.0.1:$PORT >/dev/null &
API_PID=$!
for _ in $(seq 1 50); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.2; done

TOKEN=$(curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"email":"bench","password":"bench-password-1"}' "http://127.0.0.1:$PORT/api/v1/auth/login" |
  sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "sign-in failed" >&2; exit 1; }
curl -sf -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v1/users/me" | grep -q '"username":"bench"'

run() {  # name wrk-args... -> rps
  local name=$1; shift
  local out rps p99
  out=$(wrk -t4 -c64 -d"${DURATION}s" --latency "$@")
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-22s %12s req/s   p99 %s   non-2xx %s\n' "$name" "$rps" "$p99" "${non2xx:-0}" >&2
  echo "$rps"
}

me=$(run "GET /users/me" -H "Authorization: Bearer $TOKEN" "http://127.0.0.1:$PORT/api/v1/users/me")
DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
pk=$("$BUILD"/bench_pk_select "$DSN" 1 64 "$DURATION")
printf '%-22s %12s rows/s\n' "pk select (64 thr)" "$pk" >&2
awk -v a="$me" -v b="$pk" 'BEGIN { printf "ratio users/me / pk select: %.2f\n", a / b }'

login=$(run "POST /auth/login" -s bench/sessions/login.lua "http://127.0.0.1:$PORT/api/v1/auth/login")
read -r single cores ceiling all < <("$BUILD"/bench_bcrypt_rate 5)
printf '%-22s %12s verif/s (%s/s on one core x %s cores)\n' "bcrypt ceiling" "$ceiling" "$single" "$cores" >&2
printf '%-22s %12s verif/s (measured, %s threads at once)\n' "bcrypt all cores" "$all" "$cores" >&2
awk -v a="$login" -v b="$ceiling" -v c="$all" \
  'BEGIN { printf "ratio login / bcrypt ceiling: %.2f (login / measured all-core rate: %.2f)\n", a / b, a / c }'
