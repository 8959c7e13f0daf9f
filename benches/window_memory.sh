#!/usr/bin/env bash
# The first window's memory against its anchor, a bare WebKitGTK window
# (benches/bare_window.cpp), on the same private X server in alternating
# rounds, each on fresh home, data and cache folders: the resident MB of
# the UI process and of its web process after an idle wait, min/median/max
# over the rounds, and the ratios of the medians.
#   benches/window_memory.sh [build tree=build/release] [idle seconds=10] [rounds=3]
set -euo pipefail
cd "$(dirname "$0")/.."
tree=${1:-build/release}
idle=${2:-10}
rounds=${3:-3}
program=$(realpath "$tree/bin/plumacast")
bare=$(realpath "$tree/benches/plumacast_bench_bare_window")
if [ -z "${PLUMACAST_MEMORY_INNER:-}" ]; then
  PLUMACAST_MEMORY_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- bash "$PWD/benches/window_memory.sh" "$tree" "$idle" "$rounds"
fi
rss() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
# Starts $1, waits for its web process and then the idle time; prints
# "ui_mb web_mb".
measure() {
  local root app web=""
  root=$(mktemp -d /tmp/plumacast-window.XXXXXX)
  mkdir -p "$root"/{home,data,config,runtime,cache}
  chmod 700 "$root/runtime"
  HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
    XDG_RUNTIME_DIR=$root/runtime XDG_CACHE_HOME=$root/cache "$1" >/dev/null 2>&1 &
  app=$!
  for _ in $(seq 1 600); do
    web=$(pgrep -P "$app" WebKitWebProces | head -1 || true)
    [ -n "$web" ] && break
    sleep 0.1
  done
  sleep "$idle"
  echo "$(rss "$app") $([ -n "$web" ] && rss "$web" || echo 0)"
  kill -TERM "$app"
  wait "$app" || true
  rm -rf "$root"
}
: >/tmp/window-memory.$$
for round in $(seq 1 "$rounds"); do
  if [ $((round % 2)) = 1 ]; then order="bare program"; else order="program bare"; fi
  for who in $order; do
    if [ "$who" = bare ]; then echo "bare $(measure "$bare")"; else echo "program $(measure "$program")"; fi
  done >>/tmp/window-memory.$$
done
python3 - /tmp/window-memory.$$ <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
def col(who, i):
    return sorted(int(r[i]) for r in rows if r[0] == who)
for name, i, goal in (("UI process", 1, 1.15), ("web process", 2, 1.6)):
    b, p = col("bare", i), col("program", i)
    s = lambda v: f"{v[0]}/{statistics.median(v):g}/{v[-1]} MB"
    print(f"{name}: bare window {s(b)}  program {s(p)}  ratio "
          f"{statistics.median(p) / statistics.median(b):.2f} (goal <= {goal})")
PY
rm -f /tmp/window-memory.$$
