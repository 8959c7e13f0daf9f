# Sourced first by every timed tool here that runs room checks: the rooms'
# addresses are real platform hosts, so the calling script runs again in a
# network namespace of its own with only loopback up (unshare --net and
# `ip link set lo up`, as root). No platform host is looked up or reached
# from this machine; the loopback servers of the tools still answer.
# Sourced from the repository's root, by scripts in benches/.
if [ "${PLUMACAST_BENCH_OFFLINE:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "$0: runs only as root, in a network namespace of its own (unshare --net)" >&2
    exit 2
  fi
  exec unshare --net -- env PLUMACAST_BENCH_OFFLINE=1 \
    bash -c 'ip link set lo up && exec bash "$0" "$@"' "$PWD/benches/$(basename "$0")" "$@"
fi
# Stop rather than check rooms with any other interface up.
if ip -o link show up | grep -qv ': lo:'; then
  echo "$0: an interface besides loopback is up; not running" >&2
  exit 2
fi
