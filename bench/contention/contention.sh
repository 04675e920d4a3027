#!/usr/bin/env bash
# Mixed-contention run against the local MariaDB (scripts/services): C customers (default 64) on a
# fresh database loaded with schema/, R rounds (default 3) in which every customer at once does
# one of checkout, check-in, points task, points withdrawal, instance refund, unsubscription, mall
# claim and recharge call-back (bench_contention_mixed). Prints the answers by class, how many
# needed a deadlock retry and their share, and whether every balance still equals its logs; fails
# on any 5xx or ledger mismatch.
#   bench/contention/contention.sh [customers=64] [rounds=3]
# ORV_BENCH_BUILD and ORV_BENCH_BUILD_TYPE (default Release) choose the build.
set -euo pipefail
cd "$(dirname "$0")/../.."
CUSTOMERS=${1:-64}
ROUNDS=${2:-3}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${ORV_BENCH_BUILD_TYPE:-Release}" -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
else
  cmake -S . -B "$BUILD" ${ORV_BENCH_BUILD_TYPE:+-DCMAKE_BUILD_TYPE="$ORV_BENCH_BUILD_TYPE"} -DORV_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" --target bench_contention_mixed >/dev/null
DRIVER=$(find "$BUILD" -name bench_contention_mixed -type f -perm -u+x | head -n 1)

DB_NAME=orv_bench_contention
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
cleanup() { "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true; }
trap cleanup EXIT
"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done

DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME"
EPAY_PID=3003 EPAY_KEY=bench-contention-key "$DRIVER" "$DSN" "$CUSTOMERS" "$ROUNDS"
