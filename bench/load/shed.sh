#!/usr/bin/env bash
# Load shedding under a flood of payment call-backs. A server with small bounds (16 handler
# threads, a queue of 64, 4 payment plugin processes, a 200 ms slot wait) and a payment plugin
# that sleeps 2 s per call gets `wrk -c 2000` on POST /api/v1/recharge/notify/slow_pay while
# /health is polled once a second. Prints wrk's latency and status counts, the server's resident
# memory before, during and after, and how many /health probes answered 200 (all of them is the
# aim; the excess call-backs are answered 503 in milliseconds, not queued).
#   bench/load/shed.sh [seconds=20]
set -euo pipefail
cd "$(dirname "$0")/../.."
DURATION=${1:-20}
scripts/services start >/dev/null
set -a; eval "$(scripts/services env)"; set +a
BUILD=${ORV_BENCH_BUILD:-build-bench}
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target orvane-api >/dev/null
API=$(find "$BUILD" -name orvane-api -type f -perm -u+x | head -n 1)

DB_NAME=orv_bench_shed
PORT=18197
WORK=$(mktemp -d)
mysql_cmd=(mariadb --no-defaults -h"$ORV_TEST_MYSQL_HOST" -P"$ORV_TEST_MYSQL_PORT" -u"$ORV_TEST_MYSQL_USER" -p"$ORV_TEST_MYSQL_PASSWORD")
cleanup() {
  [ -n "${API_PID:-}" ] && kill "$API_PID" 2>/dev/null || true
  [ -n "${PROBE_PID:-}" ] && kill "$PROBE_PID" 2>/dev/null || true
  rm -rf "$WORK"
  "${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`" || true
}
trap cleanup EXIT

"${mysql_cmd[@]}" -e "DROP DATABASE IF EXISTS \`$DB_NAME\`; CREATE DATABASE \`$DB_NAME\` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci"
for f in schema/*.sql; do "${mysql_cmd[@]}" "$DB_NAME" < "$f"; done
"${mysql_cmd[@]}" "$DB_NAME" <<SQL
INSERT INTO users (username, email, role, status, balance) VALUES ('payer', 'payer@example.com', 'user', 'active', 0);
INSERT INTO recharge_orders (user_id, out_trade_no, payment_plugin, payment_method, channel, amount, amount_cents, status)
  VALUES (1, 'RCSHED1', 'slow_pay', 'card', 'card', 49.9, 4990, 'pending');
INSERT INTO system_settings (\`key\`, \`value\`, \`label\`) VALUES ('payment.enabled_plugins', '"slow_pay"', '');
SQL

# The payment plugin: two seconds per call, then "ignored" (nothing is credited).
mkdir -p "$WORK/plugins/slow_pay"
cat > "$WORK/plugins/slow_pay/plugin.json" <<'JSON'
{"id": "slow_pay", "type": "payment", "name": "slow payment", "version": "1.0.0", "entry": {"default": "plugin.sh"}}
JSON
cat > "$WORK/plugins/slow_pay/plugin.sh" <<'SH'
#!/bin/sh
cat >/dev/null
sleep 2
printf '{"jsonrpc":"2.0","id":"x","result":{"ok":true,"ignored":true}}'
SH
chmod +x "$WORK/plugins/slow_pay/plugin.sh"
cat > "$WORK/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"out_trade_no":"RCSHED1"}'
wrk.headers["Content-Type"] = "application/json"
LUA

ulimit -n 65536 2>/dev/null || true
JWT_SECRET_KEY=bench-shed-secret-long-enough-to-start ORV_DB_DSN="$ORV_TEST_MYSQL_USER:$ORV_TEST_MYSQL_PASSWORD@tcp($ORV_TEST_MYSQL_HOST:$ORV_TEST_MYSQL_PORT)/$DB_NAME" \
  ORV_HTTP_WORKERS=16 ORV_HTTP_QUEUE_LIMIT=64 ORV_PLUGIN_PROCESSES=payment=4 ORV_PLUGIN_SLOT_WAIT=200ms \
  "$API" -redis.enabled=false -http.addr=127.0.0.1:$PORT -plugin.dirs="$WORK/plugins" >"$WORK/server.log" 2>&1 &
API_PID=$!
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$PORT/health" >/dev/null && break; sleep 0.1; done
if ! kill -0 "$API_PID" 2>/dev/null; then cat "$WORK/server.log" >&2; exit 1; fi
rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$API_PID/status"; }
echo "rss before:  $(rss)"

( ok=0; n=0; while :; do n=$((n + 1)); code=$(curl -s -o /dev/null -m 5 -w '%{http_code}' "http://127.0.0.1:$PORT/health" || true)
    [ "$code" = 200 ] && ok=$((ok + 1)); echo "$ok/$n" > "$WORK/health"; sleep 1; done ) &
PROBE_PID=$!
( sleep $((DURATION / 2)); echo "rss during:  $(rss)" ) &
wrk -t4 -c2000 -d"${DURATION}s" --latency -s "$WORK/post.lua" "http://127.0.0.1:$PORT/api/v1/recharge/notify/slow_pay"
wait %3 2>/dev/null || true
echo "rss after:   $(rss)"
echo "health 200s: $(cat "$WORK/health")"
echo "plugin slot refusals logged: $(grep -c ' busy: ' "$WORK/server.log" || true) (queue refusals are not logged; wrk's non-2xx count holds both)"
