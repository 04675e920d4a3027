#!/usr/bin/env bash
# scripts/services and scripts/task tell the truth: status fails naming the service that is down,
# stop says when it found nothing to stop, and a missing or unknown task key lists the known keys
# (here from a small stand-in for the API on 127.0.0.1).
#   tests/scripts/scripts_test.sh <source dir>
set -uo pipefail
src=$1
work=$(mktemp -d)
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check <name> <expected status> <actual status> <output> <text the output must hold>...
  local name=$1 want=$2 got=$3 out=$4
  shift 4
  if [ "$got" != "$want" ]; then
    echo "FAIL $name: exit $got, expected $want; output:"$'\n'"$out"
    failures=$((failures + 1))
    return
  fi
  for text in "$@"; do
    if [[ $out != *"$text"* ]]; then
      echo "FAIL $name: output lacks \"$text\":"$'\n'"$out"
      failures=$((failures + 1))
    fi
  done
}
free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# ---- services, with a data folder and ports nothing uses ----
export ORV_DATA_DIR=$work/services ORV_MYSQL_PORT=$(free_port) ORV_REDIS_PORT=$(free_port)
out=$("$src/scripts/services" status 2>&1); rc=$?
check "status with both down" 1 $rc "$out" "mariadb: down" "redis: down"
out=$("$src/scripts/services" stop 2>&1); rc=$?
check "stop with nothing running" 0 $rc "$out" "redis: nothing to stop" "mariadb: nothing to stop"
unset ORV_DATA_DIR ORV_MYSQL_PORT ORV_REDIS_PORT

# ---- task, against a stand-in API: sign-in, the task list, and runs of known keys only ----
port=$(free_port)
cat >"$work/api.py" <<'PY'
import json, sys
from http.server import BaseHTTPRequestHandler, HTTPServer
KEYS = ["provision", "settlement"]
class H(BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        if self.path == "/api/v1/admin/auth/login":
            return self.reply(200, {"code": 200, "data": {"tokens": {"access_token": "t"}}})
        key = self.path.removeprefix("/api/v1/admin/tasks/").removesuffix("/run")
        if key in KEYS:
            return self.reply(200, {"code": 200, "data": {"accepted": True, "status": "success", "task_key": key}})
        self.reply(400, {"code": 400, "message": "unknown task", "data": None})
    def do_GET(self):
        if self.path == "/api/v1/admin/tasks":
            return self.reply(200, {"code": 200, "data": [{"key": k, "name": k, "interval_label": "every minute"} for k in KEYS]})
        self.reply(404, {"detail": "not found"})
HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
PY
python3 "$work/api.py" "$port" &
api_pid=$!
for _ in $(seq 50); do (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
export ORV_API_URL=http://127.0.0.1:$port ORV_TASK_EMAIL=admin@example.com ORV_TASK_PASSWORD=secret
out=$("$src/scripts/task" 2>&1); rc=$?
check "task without a key" 2 $rc "$out" "usage: scripts/task <task_key>" "provision" "settlement"
out=$("$src/scripts/task" provison 2>&1); rc=$?
check "task with an unknown key" 2 $rc "$out" "unknown task key provison" "provision" "settlement"
out=$("$src/scripts/task" provision 2>&1); rc=$?
check "task with a known key" 0 $rc "$out" '"status": "success"'
unset ORV_TASK_EMAIL ORV_TASK_PASSWORD
if ! grep -qs '^[[:space:]]*\(export[[:space:]]\+\)\?ORV_TASK_EMAIL=' "$src/.env"; then  # a checkout's own .env may name them
  out=$("$src/scripts/task" 2>&1); rc=$?
  check "task without credentials" 2 $rc "$out" "usage: scripts/task <task_key>" "ORV_TASK_EMAIL"
fi

[ $failures = 0 ] && echo "scripts_test: all passed"
exit $((failures > 0))
