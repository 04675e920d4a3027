#!/usr/bin/env bash
# Walks README.md's "First run" and then "A payment plugin" as a newcomer would: a fresh scripts/run
# with a MariaDB and a Redis of its own (free ports, a scratch data folder; the shared services are
# never touched), then every block fenced exactly "sh" of those sections, read from README.md
# itself, in order, in one bash with set -e, in a scratch checkout (scripts/, schema/ and build/
# linked from the real one). Fails when a block fails, when the customer's server is never shown
# active with an address, when the refund does not release it (resource_status finished, instance
# terminated), or when the test top-up's plugin was not told its call-back address or the top-up
# was not credited exactly once.
#   readme_first_run_test.sh <source dir> <build dir>
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/orv-readme-XXXXXX")
checkout=$work/checkout
mkdir -p "$checkout"
ln -s "$src/scripts" "$checkout/scripts"
ln -s "$src/schema" "$checkout/schema"
ln -s "$build" "$checkout/build"
. "$src/tests/support/script_env.sh"
use_resolved_python "$work/bin"

free_port() { python3 "$src/tests/support/free_port.py"; }

# Only what the walk sets itself: no database, Redis, secret or token from the caller's session.
unset DB_DSN ORV_DB_DSN DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME ORV_REDIS_ADDR REDIS_HOST REDIS_PORT \
  REDIS_DB JWT_SECRET_KEY ORV_TASK_EMAIL ORV_TASK_PASSWORD TOKEN ORV_PLUGIN_DIRS ORV_HTTP_ADDR HTTP_ADDR
export ORV_DATA_DIR=$work/services
ORV_MYSQL_PORT=$(free_port)
ORV_REDIS_PORT=$(free_port)
ORV_MAIL_SINK_PORT=$(free_port)
http_port=$(free_port)
export ORV_MYSQL_PORT ORV_REDIS_PORT ORV_MAIL_SINK_PORT
export ORV_API_URL=http://127.0.0.1:$http_port

server=""
cleanup() {
  if [ -n "$server" ]; then
    kill "$server" 2>/dev/null
    wait "$server" 2>/dev/null
  fi
  "$src/scripts/services" stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' TERM INT

fail() {
  echo "FAIL: $*" >&2
  echo "---- server output (last 40 lines) ----" >&2
  tail -n 40 "$work/server.log" >&2
  exit 1
}

# The blocks of the section, each announced by its first line in README.md.
awk -v fence='```' '
  /^## / { section = ($0 == "## First run" || $0 == "## A payment plugin") }
  section && !inblock && $0 == fence "sh" { inblock = 1; n++; printf "echo \"== README.md block %d (line %d)\" >&2\n", n, NR + 1; next }
  inblock && $0 == fence { inblock = 0; next }
  inblock { print }
' "$src/README.md" > "$work/blocks.sh"
blocks=$(grep -c '^echo "== README.md block' "$work/blocks.sh")
[ "$blocks" -gt 0 ] || fail "no sh block in the First run section of README.md"
grep -q 'notify/pay_demo' "$work/blocks.sh" || fail "no sh block of the payment plugin section in README.md"
{
  echo 'set -eo pipefail'
  # The mail sink the walk starts in the background ends with it.
  echo 'trap '\''kill $(jobs -p) 2>/dev/null'\'' EXIT'
  cat "$work/blocks.sh"
} > "$work/first-run.sh"

(cd "$checkout" && exec scripts/run "-http.addr=127.0.0.1:$http_port") > "$work/server.log" 2>&1 &
server=$!
# Waits by polling /health; the deadline covers a cold MariaDB data folder on a loaded machine.
for _ in $(seq 1 1500); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' "$ORV_API_URL/health")" = 200 ] && break
  kill -0 "$server" 2>/dev/null || fail "scripts/run ended before the server answered /health"
  sleep 0.2
done
[ "$(curl -s -o /dev/null -w '%{http_code}' "$ORV_API_URL/health")" = 200 ] || fail "no healthy server"

echo "running $blocks blocks of README.md's First run"
(cd "$checkout" && timeout 1200 bash "$work/first-run.sh") > "$work/walk.log" 2>&1
rc=$?
cat "$work/walk.log"
[ "$rc" -eq 0 ] || fail "the walk stopped in$(grep '^== README.md block' "$work/walk.log" | tail -n 1 | cut -c3-) (exit $rc)"

eval "$("$src/scripts/services" env)"
sql() {
  mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" \
    -p"$ORV_TEST_MYSQL_PASSWORD" vexa -N -e "$1"
}
grep -q '"status":"active".*"main_ip":"192\.0\.2\.' "$work/walk.log" ||
  grep -q '"main_ip":"192\.0\.2\.[0-9]*".*"status":"active"' "$work/walk.log" ||
  fail "no reply of the walk (GET /instances of step 11) shows the server active with its address"
state=$(sql "SELECT CONCAT(status, ' ', COALESCE(main_ip, '')) FROM instances")
echo "instances: $state"
[[ "$state" =~ ^terminated\ [0-9.]+$ ]] || fail "expected the refunded instance terminated, found: '$state'"
refund=$(sql "SELECT CONCAT(refund_type, ' ', refund_amount, ' ', resource_status) FROM order_refunds")
echo "refunds: $refund"
[ "$refund" = "full 3000 finished" ] || fail "expected one full refund of 3000 cents whose release finished, found: '$refund'"
grep -qx 'finished' "$work/walk.log" || fail "no reply of the walk (the refund's resource_status) is finished"
# The test top-up: its plugin was told the shop's call-back route under platform.backend_url, both
# deliveries of the call-back were answered "success", and the wallet was credited once.
grep -q 'notify_url=https%3A%2F%2Fapi.example.com%2Fapi%2Fv1%2Frecharge%2Fnotify%2Fpay_demo' "$work/walk.log" ||
  fail "the payment plugin was not told https://api.example.com/api/v1/recharge/notify/pay_demo"
[ "$(grep -cx 'success' "$work/walk.log")" -eq 2 ] || fail "expected both call-back deliveries answered success"
topup=$(sql "SELECT CONCAT(o.status, ' ', o.amount_cents, ' ', COUNT(l.id)) FROM recharge_orders o
  LEFT JOIN balance_logs l ON l.ref_no = o.out_trade_no AND l.change_type = 'recharge' GROUP BY o.id")
echo "top-ups: $topup"
[ "$topup" = "paid 1000 1" ] || fail "expected one top-up of 1000 cents paid and credited once, found: '$topup'"
echo "PASS"
