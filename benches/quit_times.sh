#!/usr/bin/env bash
# How long the real program takes to end after SIGTERM while 200 rooms wait
# on a resolver helper that never answers (it sleeps), the page asking for
# the rooms' pictures. Each run starts the program on a fresh data folder
# under its own X server, waits until two helpers run, asks it to end and
# times the exit; a second launch made once the quit has begun must then
# come up with its window (timed from the quit too). Prints one line per run
# and the slowest of them.
#   benches/quit_times.sh [build tree=build/dev] [runs=10] [manual|auto=manual]
set -euo pipefail
cd "$(dirname "$0")/.."
source benches/offline.sh
tree=$(realpath "${1:-build/dev}")
runs=${2:-10}
mode=${3:-manual}
auto=false
[ "$mode" = auto ] && auto=true
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash "$0" "$tree" "$runs" "$mode"
fi
work=$(mktemp -d /tmp/plumacast-quit.XXXXXX)
first=""
second=""
trap 'kill $first $second 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/install/bin"
cp "$tree/bin/plumacast" "$work/install/plumacast"
cat >"$work/install/bin/linkscout" <<EOF
#!/bin/sh
echo \$\$ >> "\$PLUMACAST_QUIT_RUNS"
exec sleep 600
EOF
chmod 700 "$work/install/bin/linkscout"
python3 - "$work/commands" "$auto" <<'PY'
import json, sys
with open(sys.argv[1], "w") as f:
    for batch in range(4):
        text = "\n".join(f"https://www.huya.com/{100000 + batch * 50 + i}" for i in range(50))
        f.write(json.dumps({"cmd": "import_rooms",
                            "args": {"text": text, "autoRecord": sys.argv[2] == "true"}}) + "\n")
PY
now() { date +%s.%N; }
slowest=0
for run in $(seq 1 "$runs"); do
  root="$work/run$run"
  mkdir -p "$root"/{home,data,config,runtime,cache}
  chmod 700 "$root/runtime"
  data="$root/data/com.plumacast.desktop"
  mkdir -p "$data"
  "$tree/src/harness/plumacast_harness" commands --data "$data" <"$work/commands" >/dev/null 2>&1
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config"
  export XDG_RUNTIME_DIR="$root/runtime" XDG_CACHE_HOME="$root/cache"
  export PLUMACAST_QUIT_RUNS="$root/helpers"
  : >"$PLUMACAST_QUIT_RUNS"
  "$work/install/plumacast" >/dev/null 2>&1 &
  first=$!
  until [ "$(wc -l <"$PLUMACAST_QUIT_RUNS")" -ge 2 ]; do sleep 0.1; done
  t0=$(now)
  kill -TERM "$first"
  until [ "$(sqlite3 "$data/plumacast.db" \
    "SELECT count(*) FROM event_logs WHERE event='shutdown_finalize'" 2>/dev/null)" = 1 ]; do
    sleep 0.05
  done
  "$work/install/plumacast" >/dev/null 2>&1 &
  second=$!
  code=0
  wait "$first" || code=$?
  t1=$(now)
  # The second copy's window, once the first has gone.
  until xdotool search --onlyvisible --pid "$second" --name '^泰萨直播录屏$' >/dev/null 2>&1; do
    if ! kill -0 "$second" 2>/dev/null; then echo "run $run: the second launch ended without a window"; exit 1; fi
    sleep 0.1
  done
  t2=$(now)
  kill -TERM "$second"
  wait "$second" || true
  second=""
  left=0
  while read -r pid; do
    if [ -e "/proc/$pid" ] && ! grep -q ') Z' "/proc/$pid/stat" 2>/dev/null; then left=$((left + 1)); fi
  done <"$PLUMACAST_QUIT_RUNS"
  awk -v r="$run" -v a="$t0" -v b="$t1" -v c="$t2" -v code="$code" -v h="$(wc -l <"$PLUMACAST_QUIT_RUNS")" \
    -v left="$left" -v mode="$mode" 'BEGIN {
    printf "run %2d (%s rooms): exit %d after %.2f s; second launch'"'"'s window %.2f s after the quit; %d helpers run, %d left\n",
      r, mode, code, b - a, c - a, h, left }'
  slowest=$(awk -v s="$slowest" -v a="$t0" -v b="$t1" 'BEGIN { d = b - a; print (d > s ? d : s) }')
done
echo "slowest quit of $runs: $slowest s"
