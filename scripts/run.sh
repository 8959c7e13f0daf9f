#!/usr/bin/env bash
# Sets everything up, builds and starts plumacast. Run as root through sudo
# (setup.sh installs packages), the program itself starts as the desktop user
# who ran sudo, so its data and recordings belong to that user.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# Only the programs: the test programs of the same tree are for
# scripts/test.sh, and building them first kept the program waiting.
./scripts/build.sh release program
program=$PWD/build/release/bin/plumacast
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  uid=$(id -u "$SUDO_USER")
  home=$(getent passwd "$SUDO_USER" | cut -d: -f6)
  runtime=/run/user/$uid
  echo "以桌面用户 $SUDO_USER 的身份启动泰萨直播录屏 (starting as the desktop user $SUDO_USER)" >&2
  session=()
  [ -d "$runtime" ] && session+=("XDG_RUNTIME_DIR=$runtime")
  [ -S "$runtime/bus" ] && session+=("DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus")
  [ -n "${DISPLAY:-}" ] && session+=("DISPLAY=$DISPLAY")
  [ -n "${WAYLAND_DISPLAY:-}" ] && session+=("WAYLAND_DISPLAY=$WAYLAND_DISPLAY")
  xauthority=${XAUTHORITY:-$home/.Xauthority}
  [ -r "$xauthority" ] && session+=("XAUTHORITY=$xauthority")
  exec runuser -u "$SUDO_USER" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" \
    USER="$SUDO_USER" LOGNAME="$SUDO_USER" LANG="${LANG:-C.UTF-8}" "${session[@]}" "$program" "$@"
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "以 root 身份启动：数据和录像将属于 root。请用 sudo 从桌面用户运行，程序会以该用户身份启动。" >&2
  echo "(starting as root: run it through sudo from the desktop user to start it as that user)" >&2
fi
exec "$program" "$@"
