#!/bin/sh
# Runs a test program with a real Secret Service: gnome-keyring on the
# private session bus of dbus-run-session, its login keyring made and
# unlocked with an empty password (a lone line feed on stdin), in a home
# folder of its own.
set -eu
home=$(mktemp -d)
runtime=$(mktemp -d)
# The daemon ends with the private bus; the folders go with the script.
trap 'rm -rf "$home" "$runtime"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$runtime"
# A test of windows keeps the display it was given (PLUMACAST_KEEP_DISPLAY=1).
[ "${PLUMACAST_KEEP_DISPLAY:-}" = 1 ] || unset DISPLAY
eval "$(printf '\n' | gnome-keyring-daemon --unlock --components=secrets)"
"$@"
