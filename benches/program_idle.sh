#!/usr/bin/env bash
# What the running program costs while 200 automatic rooms are checked and
# none of them can be reached: the headless program (`commands --tasks`,
# every long-lived task of the real program) with its resolver helper, on
# a fresh data folder. Prints the program's own share of a core and that of
# the helpers it ran, over the measured window after a warm-up. It runs in
# a network namespace with only loopback up (benches/offline.sh), so every
# check fails without any platform host being looked up.
#   benches/program_idle.sh [build tree=build/release] [seconds=300] [warm-up seconds=60]
set -euo pipefail
cd "$(dirname "$0")/.."
source benches/offline.sh
tree=${1:-build/release}
seconds=${2:-300}
warmup=${3:-60}
harness=$tree/src/harness/plumacast_harness
work=$(mktemp -d /tmp/plumacast-idle.XXXXXX)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
# The import takes 50 addresses a call.
python3 - "$work/commands" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for batch in range(4):
        text = "\n".join(f"https://www.huya.com/{100000 + batch * 50 + i}" for i in range(50))
        f.write(json.dumps({"cmd": "import_rooms", "args": {"text": text, "autoRecord": True}}) + "\n")
PY
mkfifo "$work/input"
"$harness" commands --data "$work/data" --tasks --helpers "$tree/bin" <"$work/input" >"$work/out" 2>&1 &
pid=$!
exec 3>"$work/input"
cat "$work/commands" >&3
# utime, stime, cutime, cstime of the program, in clock ticks.
ticks() { sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12, $13, $14, $15 }'; }
hz=$(getconf CLK_TCK)
sleep "$warmup"
read -r u0 s0 cu0 cs0 < <(ticks)
t0=$(date +%s.%N)
sleep "$seconds"
read -r u1 s1 cu1 cs1 < <(ticks)
t1=$(date +%s.%N)
checks=$(sqlite3 "$work/data/plumacast.db" "SELECT count(*) FROM rooms WHERE status='检测失败';" 2>/dev/null || echo '?')
exec 3>&-
awk -v u=$((u1 - u0)) -v s=$((s1 - s0)) -v cu=$((cu1 - cu0)) -v cs=$((cs1 - cs0)) -v hz="$hz" \
  -v t0="$t0" -v t1="$t1" -v failed="$checks" 'BEGIN {
  wall = t1 - t0
  printf "program path, 200 unreachable rooms, %.0f s: program %.2f %% of a core, its helpers %.2f %% (rooms failing: %s)\n",
    wall, 100 * (u + s) / hz / wall, 100 * (cu + cs) / hz / wall, failed
}'
