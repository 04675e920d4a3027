#!/usr/bin/env bash
# README.md's crontab lines run as written: every line of every block fenced "crontab" is read from
# README.md itself; each job's command runs as cron runs it (sh -c, in a bare HOME, with cron's
# PATH and nothing else in the environment), with the checkout's path /srv/orvane standing for a
# scratch checkout (the scripts and server binary of this build, a .env naming a stand-in API), and
# must succeed and leave the task's reply where the line sends it. Assignment lines (MAILTO=...)
# must hold no comment, which cron would take into the value. The README must say to install cron
# (a fresh Debian 12 has none), and its systemd unit must not restart the exit code its exit table
# calls "fix the configuration". Cron itself is not run here.
#   tests/scripts/readme_crontab_test.sh <source dir> <build dir>
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
readme=$src/README.md
work=$(mktemp -d)
api_pid=
cleanup() {
  [ -n "$api_pid" ] && kill "$api_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
. "$src/tests/support/script_env.sh"
use_resolved_python "$work/bin"
failures=0
fail() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
free_port() { python3 "$src/tests/support/free_port.py"; }

checkout=$work/srv/orvane
mkdir -p "$checkout" "$work/home"
ln -s "$src/scripts" "$checkout/scripts"
ln -s "$src/schema" "$checkout/schema"
ln -s "$build" "$checkout/build"

# The lines of the blocks fenced "crontab", each with its line number in README.md.
awk -v fence='```' '
  !inblock && $0 == fence "crontab" { inblock = 1; next }
  inblock && $0 == fence { inblock = 0; next }
  inblock { print NR ":" $0 }
' "$readme" >"$work/crontab-lines"
[ -s "$work/crontab-lines" ] || fail "no crontab block in README.md"

# A stand-in API knowing every task key the lines name.
keys=$(grep -o 'scripts/task [a-z_]*' "$work/crontab-lines" | awk '{print $2}' | sort -u | paste -sd, -)
port=$(free_port)
python3 "$src/tests/scripts/stand_in_api.py" "$port" "$keys" &
api_pid=$!
# Polls until the stand-in listens (or has ended), for up to two minutes on a loaded machine.
for _ in $(seq 1200); do
  (: <"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
  kill -0 "$api_pid" 2>/dev/null || break
  sleep 0.1
done
cat >"$checkout/.env" <<ENV
ORV_API_URL = http://127.0.0.1:$port   # the server
ORV_TASK_EMAIL = admin@example.com
ORV_TASK_PASSWORD = "se cret#1 'x'"   # the tasks' account
ENV
chmod 600 "$checkout/.env"

jobs=0
while IFS= read -r numbered; do
  n=${numbered%%:*}
  line=${numbered#*:}
  case $line in
    '' | '#'*) continue ;;
  esac
  if [[ $line =~ ^[A-Za-z_][A-Za-z0-9_]*[[:space:]]*= ]]; then
    [[ $line != *'#'* ]] || fail "README.md line $n: cron takes the comment into the value: $line"
    continue
  fi
  # Five schedule fields, or one @word, then the command.
  if [[ $line == @* ]]; then
    command=$(sed -E 's/^@[a-z]+[[:space:]]+//' <<<"$line")
  else
    command=$(sed -E 's/^([^[:space:]]+[[:space:]]+){5}//' <<<"$line")
  fi
  [[ $command != *%* ]] || fail "README.md line $n: cron turns % into a line end: $line"
  command=${command//\/srv\/orvane/$checkout}
  jobs=$((jobs + 1))
  out=$(cd "$work/home" && env -i HOME="$work/home" LOGNAME=orvane SHELL=/bin/sh PATH=/usr/bin:/bin \
    sh -c "$command" 2>&1)
  rc=$?
  [ "$rc" = 0 ] || fail "README.md line $n exits $rc: $line"$'\n'"$out"
  # The reply lands where the line sends it.
  if [[ $command =~ scripts/task\ ([a-z_]+)\ \>\>([^ ]+) ]]; then
    key=${BASH_REMATCH[1]}
    log=${BASH_REMATCH[2]}
    # A relative path is taken from the folder the line changes to, else from HOME.
    folder=$work/home
    [[ $command =~ ^cd\ ([^ ]+)\ \&\& ]] && folder=${BASH_REMATCH[1]}
    [[ $log == /* ]] || log=$folder/$log
    grep -q "\"task_key\": \"$key\"" "$log" 2>/dev/null ||
      fail "README.md line $n: no reply of $key in $log"
  fi
done <"$work/crontab-lines"
[ "$jobs" -gt 0 ] || fail "no job line in the crontab blocks of README.md"
grep -q "provision" "$checkout/logs/tasks.log" 2>/dev/null || fail "no provision reply in logs/tasks.log of the checkout"

grep -q 'apt-get install cron' "$readme" || fail "README.md never says to install cron (a fresh Debian 12 has none)"

# The exit code of "fix the configuration" is one the unit does not restart.
code=$(grep -E '^\| [0-9]+ \|.*\| fix the configuration' "$readme" | awk -F'|' '{gsub(/ /, "", $2); print $2}')
[ -n "$code" ] || fail "no exit code in README.md's table says \"fix the configuration\""
unit=$(awk -v fence='```' '!inblock && $0 == fence "ini" { inblock = 1; next } inblock && $0 == fence { inblock = 0 } inblock' "$readme")
prevent=$(sed -n 's/^RestartPreventExitStatus=//p' <<<"$unit")
[[ " $prevent " == *" $code "* ]] || fail "the unit's RestartPreventExitStatus ($prevent) lacks exit $code"

[ $failures = 0 ] && echo "readme_crontab_test: $jobs crontab lines ran, all passed"
exit $((failures > 0))
