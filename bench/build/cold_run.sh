#!/usr/bin/env bash
# A CI run as a new machine sees it: a fresh clone of a commit, an empty compiler cache, `.ci/run`
# on the given cores. Prints the run's own summary, its wall and CPU time, the memory of the run's
# processes together at the peak (sampled every 2 s: every process whose command line or working
# folder is inside the clone, MariaDB and Redis included) and the disk of each build folder.
#   bench/build/cold_run.sh [commit] [cores]     defaults: HEAD, 0,1
# The clone goes to a new folder under ${TMPDIR:-/tmp}; ORV_MYSQL_PORT / ORV_REDIS_PORT choose the
# services' ports as for scripts/test.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$repo" rev-parse "${1:-HEAD}")
cores=${2:-0,1}
work=$(mktemp -d "${TMPDIR:-/tmp}/cold-run.XXXXXX")
git clone -q "$repo" "$work/clone"
git -C "$work/clone" checkout -q "$commit"
mkdir "$work/ccache"

sample() {
  exec python3 - "$work/clone" "$work/memory" <<'PY'
import os, sys, time
root, out = sys.argv[1], sys.argv[2]
peak, top, top_cmd = 0, 0, ""
while True:
    total = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cmd = open(f"/proc/{pid}/cmdline", "rb").read().replace(b"\0", b" ").decode(errors="replace")
            try:
                cwd = os.readlink(f"/proc/{pid}/cwd")
            except OSError:
                cwd = ""
            if root not in cmd and not cwd.startswith(root):
                continue
            rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
        except (OSError, StopIteration):
            continue
        total += rss
        if rss > top:
            top, top_cmd = rss, cmd[:120]
    peak = max(peak, total)
    with open(out, "w") as f:
        f.write(f"{peak} {top} {top_cmd}\n")
    time.sleep(2)
PY
}
sample &
sampler=$!
trap 'kill $sampler 2>/dev/null || true' EXIT

echo "cold run of $commit on cores $cores in $work/clone (log: $work/run.log)"
rc=0
(cd "$work/clone" && CCACHE_DIR="$work/ccache" /usr/bin/time -v -o "$work/time" taskset -c "$cores" bash .ci/run) \
  >"$work/run.log" 2>&1 || rc=$?
kill $sampler 2>/dev/null || true
sed -n '/== scripts\/test summary/,$p' "$work/run.log"
grep -E 'Elapsed|User time|System time' "$work/time"
read -r peak top top_cmd <"$work/memory"
echo "memory at the peak: $((peak / 1024)) MB; the largest process: $((top / 1024)) MB ($top_cmd)"
du -sh "$work/clone"/build "$work/clone"/build-asan "$work/clone"/build-tsan "$work/ccache" 2>/dev/null || true
echo "exit $rc"
exit "$rc"
