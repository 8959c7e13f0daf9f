#!/usr/bin/env bash
# Starts plumacast on a private X server with fresh data folders, lets the
# page sit idle, and prints the resident memory of the program and of each
# of its WebKit helper processes.
#   scripts/ui_memory.sh [path/to/plumacast] [idle seconds]
set -euo pipefail
bin=${1:-build/release/bin/plumacast}
idle=${2:-10}
[ -x "$bin" ] || { echo "no program at $bin" >&2; exit 2; }
if [ -z "${PLUMACAST_MEMORY_INNER:-}" ]; then
  PLUMACAST_MEMORY_INNER=1 exec xvfb-run -a -s "-screen 0 1280x800x24" \
    dbus-run-session -- "$0" "$(realpath "$bin")" "$idle"
fi
root=$(mktemp -d /tmp/plumacast-memory.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{home,data,config,runtime,cache}
chmod 700 "$root/runtime"
HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
  XDG_RUNTIME_DIR=$root/runtime XDG_CACHE_HOME=$root/cache "$bin" 2>/dev/null &
app=$!
for _ in $(seq 1 300); do
  # The tray item, the last thing the start-up makes, is on the bus.
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner "org.kde.StatusNotifierItem-$app-1" 2>/dev/null |
    grep -q true && break
  sleep 0.1
done
sleep "$idle"
rss() { awk '/^VmRSS:/ { printf "%d", $2 / 1024 }' "/proc/$1/status"; }
printf '%-22s %8s %s\n' process pid "resident MB"
printf '%-22s %8s %s\n' plumacast "$app" "$(rss "$app")"
total=$(rss "$app")
for pid in $(pgrep -P "$app" 'WebKit' || true); do
  name=$(cat "/proc/$pid/comm")
  mb=$(rss "$pid")
  total=$((total + mb))
  printf '%-22s %8s %s\n' "$name" "$pid" "$mb"
done
printf '%-22s %8s %s\n' total "" "$total"
kill -TERM "$app"
wait "$app" || true
