#!/usr/bin/env bash
# GET /health at 64 connections: the API server (database and Redis off) beside a minimal
# Beast server answering the same bytes. Prints requests/s, p99 latency and the ratio.
#   bench/frame/health.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/../.."
DURATION=${1:-10}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DORV_BUILD_BENCH=ON -DORV_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target orvane-api bench_beast_baseline >/dev/null

API_PORT=18180
BASE_PORT=18181
JWT_SECRET_KEY=bench-health-secret-long-enough-to-start build-bench/orvane-api -db.enabled=false -redis.enabled=false \
  -http.addr=127.0.0.1:$API_PORT >/dev/null &
API_PID=$!
build-bench/bench_beast_baseline $BASE_PORT &
BASE_PID=$!
trap 'kill $API_PID $BASE_PID 2>/dev/null || true' EXIT
sleep 1

run() {  # name url -> "rps p99"
  local out
  out=$(wrk -t4 -c64 -d"${DURATION}s" --latency "$2")
  local rps p99
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-10s %12s req/s   p99 %s\n' "$1" "$rps" "$p99" >&2
  echo "$rps"
}

# The same bytes from both, checked once.
diff <(curl -s http://127.0.0.1:$API_PORT/health) <(curl -s http://127.0.0.1:$BASE_PORT/health)

api=$(run api "http://127.0.0.1:$API_PORT/health")
base=$(run baseline "http://127.0.0.1:$BASE_PORT/health")
awk -v a="$api" -v b="$base" 'BEGIN { printf "ratio api/baseline: %.2f (aim: at least 0.80)\n", a / b }'
