#!/usr/bin/env bash
# The running program's memory over a long run: the real program
# (bin/plumacast, its window and page on a private X server) with 40 pasted
# automatic rooms of several platforms that cannot be reached, the page
# polling as it does. Prints every `every` seconds the resident size, the
# thread count and the malloc arenas in use (glibc's 64 MiB heaps), then
# the growth from the end of the warm-up to the end. Memory should follow
# the work, not the run's length nor the machine's cores: flat after the
# first minutes, and the same with MALLOC_ARENA_MAX=16 (the cap glibc gives
# a 2-core machine) as without. An hour when run by a person; shorter runs
# for a quick look. It runs in a network namespace with only loopback up
# (benches/offline.sh), so every check fails without any platform host
# being looked up.
#   benches/program_memory.sh [build tree=build/release] [seconds=3600] [every=60] [warm-up=300]
set -euo pipefail
cd "$(dirname "$0")/.."
source benches/offline.sh
tree=${1:-build/release}
seconds=${2:-3600}
every=${3:-60}
warmup=${4:-300}
if [ -z "${PLUMACAST_MEMORY_INNER:-}" ]; then
  # The X server's and the session bus's chatter is left out.
  PLUMACAST_MEMORY_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- bash "$PWD/benches/program_memory.sh" "$tree" "$seconds" "$every" \
    "$warmup" 2>/dev/null
fi
exec 2>&1
program=$(realpath "$tree/bin/plumacast")
harness=$(realpath "$tree/src/harness/plumacast_harness")
root=$(mktemp -d /tmp/plumacast-memory.XXXXXX)
mkdir -p "$root"/{home,data,config,runtime,cache}
chmod 700 "$root/runtime"
data=$root/data/com.plumacast.desktop
pid=
# The program is asked to quit, and ended after a minute if it has not.
finish() {
  if [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null; then
    for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  rm -rf "$root"
}
trap finish EXIT
# The rooms are pasted into the program's own data folder before it starts.
python3 - "$root/commands" <<'PY'
import json, sys
hosts = ["https://www.huya.com/{}", "https://live.bilibili.com/{}", "https://live.douyin.com/{}",
         "https://www.douyu.com/{}", "https://live.kuaishou.com/u/user{}"]
text = "\n".join(hosts[i % len(hosts)].format(300000 + i) for i in range(40))
with open(sys.argv[1], "w") as f:
    f.write(json.dumps({"cmd": "import_rooms", "args": {"text": text, "autoRecord": True}}) + "\n")
PY
"$harness" commands --data "$data" <"$root/commands" >"$root/import.out" 2>&1
HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_RUNTIME_DIR=$root/runtime XDG_CACHE_HOME=$root/cache "$program" >"$root/out" 2>&1 &
pid=$!
status() { awk -v key="$1" '$1 == key":" { print $2 }' "/proc/$pid/status"; }
# A malloc arena other than the main one is a 64 MiB reservation: a
# read-write part and the rest without access, side by side.
arenas() {
  python3 - "/proc/$pid/maps" <<'PY'
import sys
n, prev_end, prev_size = 0, None, 0
for line in open(sys.argv[1]):
    fields = line.split()
    lo, hi = (int(x, 16) for x in fields[0].split("-"))
    if fields[1] == "---p" and prev_end == lo and prev_size + hi - lo == 64 << 20:
        n += 1
    prev_end, prev_size = hi, hi - lo
print(n)
PY
}
start=$(date +%s)
printf '%8s %9s %8s %7s\n' seconds rss_MiB threads arenas
first=
last=
peak=0
while kill -0 "$pid" 2>/dev/null; do
  now=$(($(date +%s) - start))
  rss=$(status VmRSS)
  mib=$(awk -v k="$rss" 'BEGIN { printf "%.1f", k / 1024 }')
  printf '%8d %9s %8s %7s\n' "$now" "$mib" "$(status Threads)" "$(arenas)"
  if [ "$now" -ge "$warmup" ] && [ -z "$first" ]; then first=$rss; fi
  last=$rss
  [ "$rss" -gt "$peak" ] && peak=$rss
  [ "$now" -ge "$seconds" ] && break
  sleep "$every"
done
checks=$(sqlite3 "$data/plumacast.db" "SELECT count(*) FROM rooms WHERE status='检测失败';" 2>/dev/null || echo '?')
awk -v first="${first:-$last}" -v last="$last" -v peak="$peak" -v s="$seconds" -v w="$warmup" \
  -v arenas="${MALLOC_ARENA_MAX:-default}" -v cores="$(nproc)" -v failed="$checks" 'BEGIN {
  printf "40 rooms, %d s (warm-up %d s), %s cores, MALLOC_ARENA_MAX=%s: RSS %.1f MiB after the warm-up, %.1f MiB at the end (%+.1f MiB), peak %.1f MiB (rooms failing: %s)\n",
    s, w, cores, arenas, first / 1024, last / 1024, (last - first) / 1024, peak / 1024, failed
}'
