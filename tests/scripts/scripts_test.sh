#!/usr/bin/env bash
# scripts/services, scripts/task and scripts/run tell the truth: status fails naming the service
# that is down, stop says when it found nothing to stop, a missing or unknown task key lists the
# known keys (here from a small stand-in for the API on 127.0.0.1), and both scripts read .env as
# the server does (asking the server binary), so a database, Redis, secret or task account named
# there with spaces, export, quotes or comments is the one they use. scripts/test-jobs keeps the
# number of test binaries at once within the machine, and scripts/sanitize configures its trees
# with shared libraries.
#   tests/scripts/scripts_test.sh <source dir> <build dir>
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
work=$(mktemp -d)
api_pid=
run_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null
  [ -n "$run_pid" ] && kill "$run_pid" 2>/dev/null
  ORV_DATA_DIR=$work/run-services "$src/scripts/services" stop >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
# A scratch checkout: the scripts and the server binary of this build, and a .env of each case's own.
checkout=$work/checkout
mkdir -p "$checkout"
ln -s "$src/scripts" "$checkout/scripts"
ln -s "$src/schema" "$checkout/schema"
ln -s "$build" "$checkout/build"
. "$src/tests/support/script_env.sh"
use_resolved_python "$work/bin"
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
free_port() { python3 "$src/tests/support/free_port.py"; }

# ---- services, with a data folder and ports nothing uses ----
export ORV_DATA_DIR=$work/services ORV_MYSQL_PORT=$(free_port) ORV_REDIS_PORT=$(free_port)
out=$("$src/scripts/services" status 2>&1); rc=$?
check "status with both down" 1 $rc "$out" "mariadb: down" "redis: down"
out=$("$src/scripts/services" stop 2>&1); rc=$?
check "stop with nothing running" 0 $rc "$out" "redis: nothing to stop" "mariadb: nothing to stop"
unset ORV_DATA_DIR ORV_MYSQL_PORT ORV_REDIS_PORT

# ---- task, against a stand-in API: sign-in, the task list, and runs of known keys only ----
port=$(free_port)
task_keys=provision,settlement
python3 "$(dirname "$0")/stand_in_api.py" "$port" "$task_keys" &
api_pid=$!
# Polls until the stand-in listens (or has ended), for up to two minutes on a loaded machine.
for _ in $(seq 1200); do
  (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$api_pid" 2>/dev/null || break
  sleep 0.1
done
export ORV_API_URL=http://127.0.0.1:$port ORV_TASK_EMAIL=admin@example.com ORV_TASK_PASSWORD="se cret#1 'x'"
out=$("$checkout/scripts/task" 2>&1); rc=$?
check "task without a key" 2 $rc "$out" "usage: scripts/task <task_key>" "provision" "settlement"
out=$("$checkout/scripts/task" provison 2>&1); rc=$?
check "task with an unknown key" 2 $rc "$out" "unknown task key provison" "provision" "settlement"
out=$("$checkout/scripts/task" provision 2>&1); rc=$?
check "task with a known key" 0 $rc "$out" '"status": "success"'
unset ORV_API_URL ORV_TASK_EMAIL ORV_TASK_PASSWORD
out=$("$checkout/scripts/task" 2>&1); rc=$?
check "task without credentials" 2 $rc "$out" "usage: scripts/task <task_key>" "ORV_TASK_EMAIL"

# .env read as the server reads it: spaces around '=', export, quotes, trailing comments, and line
# ends of any kind (LF, CR LF, a lone CR); the password never shows in any output.
dotenv_cases=(
  "spaces, export, quotes, comments|export ORV_API_URL = http://127.0.0.1:$port/   # the server
ORV_TASK_EMAIL= admin@example.com # the tasks' account
ORV_TASK_PASSWORD = \"se cret#1 'x'\"  # quoted: it holds a blank and a #
"
  "CR LF line ends|ORV_API_URL=http://127.0.0.1:$port\r\nORV_TASK_EMAIL=admin@example.com\r\nORV_TASK_PASSWORD=\"se cret#1 'x'\"\r\n"
  "lone CR line ends|ORV_API_URL=http://127.0.0.1:$port\rORV_TASK_EMAIL=admin@example.com\rORV_TASK_PASSWORD=\"se cret#1 'x'\"\r"
)
for case in "${dotenv_cases[@]}"; do
  printf "${case#*|}" >"$checkout/.env"
  out=$("$checkout/scripts/task" provision 2>&1); rc=$?
  check "task with .env: ${case%%|*}" 0 $rc "$out" '"status": "success"'
  [[ $out != *"se cret"* ]] || { echo "FAIL task with .env: ${case%%|*}: the password shows"; failures=$((failures + 1)); }
done
# The environment wins over .env, as for the server.
printf 'ORV_API_URL=http://127.0.0.1:1\nORV_TASK_EMAIL=admin@example.com\nORV_TASK_PASSWORD=wrong\n' >"$checkout/.env"
out=$(ORV_API_URL=http://127.0.0.1:$port ORV_TASK_PASSWORD="se cret#1 'x'" "$checkout/scripts/task" provision 2>&1); rc=$?
check "task with the environment over .env" 0 $rc "$out" '"status": "success"'
# A line the server would refuse stops the script too, naming the line and never its text.
printf 'ORV_TASK_EMAIL=admin@example.com\nORV_TASK_PASSWORD="se cret#1\n' >"$checkout/.env"
out=$("$checkout/scripts/task" provision 2>&1); rc=$?
check "task with a .env the server refuses" 2 $rc "$out" ".env line 2 is not KEY=VALUE"
[[ $out != *"se cret"* ]] || { echo "FAIL task with a refused .env: the password shows"; failures=$((failures + 1)); }
rm -f "$checkout/.env"

# ---- run: a database, Redis and secret named in .env (as the server reads it) are the ones used ----
# Nothing answers at the named addresses, so the start ends there, naming them; no private service
# is started and no local secret is made.
db_port=$(free_port)
redis_port=$(free_port)
cat >"$checkout/.env" <<ENV
export DB_HOST = 127.0.0.1   # our own database
DB_PORT= "$db_port"
DB_USER = 'shop'
DB_PASSWORD = "pass word"  # with a blank
REDIS_HOST = 127.0.0.1
REDIS_PORT = $redis_port # ours
JWT_SECRET_KEY = '0123456789abcdef0123456789abcdef0123' # ours
ENV
out=$(cd "$checkout" && ORV_DATA_DIR=$work/run-services ORV_MYSQL_PORT=$(free_port) ORV_REDIS_PORT=$(free_port) \
  timeout 300 scripts/run -redis.enabled=false 2>&1); rc=$?
check "run with its own database in .env" 1 $rc "$out" "MySQL at 127.0.0.1:$db_port" "user shop" \
  "scripts/run: the database is the one DB_HOST, DB_PORT, DB_USER, DB_PASSWORD configure"
[ ! -e "$work/run-services" ] || { echo "FAIL run with its own database in .env: private services were started"; failures=$((failures + 1)); }
[ ! -e "$checkout/.data/jwt_secret" ] || { echo "FAIL run with a secret in .env: a local secret was made"; failures=$((failures + 1)); }
out=$(cd "$checkout" && ORV_DATA_DIR=$work/run-services ORV_MYSQL_PORT=$(free_port) ORV_REDIS_PORT=$(free_port) \
  timeout 300 scripts/run -db.enabled=false 2>&1); rc=$?
check "run with its own Redis in .env" 1 $rc "$out" "Redis at 127.0.0.1:$redis_port" \
  "scripts/run: Redis is the one REDIS_HOST, REDIS_PORT configure"
ORV_DATA_DIR=$work/run-services "$src/scripts/services" stop >/dev/null 2>&1
rm -rf "$checkout/.env" "$checkout/.data"

# ---- test-jobs: how many test binaries the test stages run at once ----
expect_jobs() {  # expect_jobs <name> <lowest> <highest> <output>
  if ! [[ $4 =~ ^[0-9]+$ ]] || [ "$4" -lt "$2" ] || [ "$4" -gt "$3" ]; then
    echo "FAIL test-jobs $1: \"$4\", expected $2 to $3"
    failures=$((failures + 1))
  fi
}
cores=$(nproc)
least=$((cores / 2 < 2 ? 2 : cores / 2))
expect_jobs "set by ORV_TEST_JOBS" 5 5 "$(ORV_TEST_JOBS=5 "$src/scripts/test-jobs" 2>&1)"
expect_jobs "from the machine" "$least" $((2 * cores)) "$(env -u ORV_TEST_JOBS "$src/scripts/test-jobs" 1 2>&1)"
expect_jobs "where one binary fills the memory" 1 1 "$(env -u ORV_TEST_JOBS "$src/scripts/test-jobs" 100000000 2>&1)"

# ---- sanitize: a sanitizer tree links one shared copy of the libraries, not one per test binary ----
for f in CMakeLists.txt cmake cmd src tests fuzz bench; do ln -s "$src/$f" "$checkout/$f"; done
out=$(cd "$checkout" && scripts/sanitize asan --configure-only 2>&1); rc=$?
check "sanitize asan --configure-only" 0 $rc "$out" "Build files have been written"
if ! grep -q 'liborv_commerce\.so' "$checkout/build-asan/build.ninja" ||
  grep -q 'liborv_commerce\.a' "$checkout/build-asan/build.ninja"; then
  echo "FAIL sanitize asan: the test binaries do not link the shared commerce library"
  failures=$((failures + 1))
fi

[ $failures = 0 ] && echo "scripts_test: all passed"
exit $((failures > 0))
