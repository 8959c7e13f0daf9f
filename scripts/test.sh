#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: set-up, the three trees,
# every test. CI runs exactly this. Each step's time is printed at the end
# (scripts/ci_budget.sh runs it as CI meets it and reads those lines).
set -euo pipefail
cd "$(dirname "$0")/.."
timings=()
# Processor seconds (user + system) of the children this shell has waited
# for, so each step's line shows how much of its processors it used. It
# sets cpu_now: `times` must run in this shell, not in a substitution.
children_cpu() {
  local file
  file=$(mktemp)
  times > "$file"
  cpu_now=$(awk 'NR == 2 { s = 0; for (i = 1; i <= 2; i++) { split($i, a, /[ms]/); s += a[1] * 60 + a[2] }
                           printf "%d", s }' "$file")
  rm -f "$file"
}
step() {
  local name=$1 start=$SECONDS cpu
  children_cpu
  cpu=$cpu_now
  shift
  "$@"
  children_cpu
  timings+=("$(printf '%-14s %5d s  (processor %d s)' "$name" $((SECONDS - start)) $((cpu_now - cpu)))")
}
# Tests that mostly wait on real time (streams, page loads, time-outs) run
# side by side beyond the processor count; those that need a whole processor
# or the display say so with PROCESSORS and RESOURCE_LOCK.
jobs=$(($(nproc) * 2))
# The tests run with only loopback up: some open the platforms' real pages
# (login windows) or check rooms on their real hosts, and none of them may
# look such a host up, let alone reach it. Their own servers are on
# 127.0.0.1. Inside, a name lookup asks 127.0.0.1 (refused at once) and
# every other address is unreachable at once; the default route through
# loopback is there only because WebKit's pages count themselves offline
# without one, which the product observer's pages act on. Without the right
# to make namespaces (not root) the tests run as they are, and the run says
# so.
offline() {
  if [ "$(id -u)" = 0 ] && unshare --net --mount true 2> /dev/null; then
    local resolv
    resolv=$(mktemp)
    echo "nameserver 127.0.0.1" > "$resolv"
    local status=0
    unshare --net --mount -- bash -c '
      set -e
      if [ -e /etc/resolv.conf ]; then mount --bind "$0" /etc/resolv.conf; fi
      ip link set lo up
      ip route add default dev lo
      ip route add unreachable 0.0.0.0/1
      ip route add unreachable 128.0.0.0/1
      exec "$@"' "$resolv" "$@" || status=$?
    rm -f "$resolv"
    return "$status"
  else
    echo "注意：没有 root 权限，测试未隔离在只有回环网络的命名空间里" >&2
    "$@"
  fi
}

step setup ./scripts/setup.sh
# No library folder includes one above it, and the page has no import circle.
step layers python3 scripts/check_layers.py
step build-release ./scripts/build.sh release

# The release tests leave much of the processors idle (they wait on
# streams, pages and time-outs), so the sanitizer trees are built meanwhile
# on that time: at the lowest priority, so a test never waits for the
# compiler. Their output goes to a log, shown if they fail.
mkdir -p build
sanitizer_log=build/sanitizer-builds.log
sanitizer_times=build/sanitizer-builds.times
: > "$sanitizer_times"
# Its own process group, so a failing test step stops it whole.
export -f children_cpu
setsid bash -c '
  for kind in asan tsan; do
    start=$SECONDS
    children_cpu
    cpu=$cpu_now
    nice -n 19 ionice -c 2 -n 7 ./scripts/build.sh "$kind" || exit 1
    children_cpu
    printf "%-14s %5d s  (processor %d s, beside the release tests)\n" "build-$kind" \
      $((SECONDS - start)) $((cpu_now - cpu)) >> "$1"
  done' sanitizer-builds "$sanitizer_times" > "$sanitizer_log" 2>&1 &
sanitizer_builds=$!
trap 'kill -- -$sanitizer_builds 2>/dev/null || true' EXIT
# The optimised tree runs what no sanitizer tree can: the slow end-to-end
# scenarios and the speech worker's tests; every other test runs under
# AddressSanitizer below.
step test-release offline ctest --test-dir build/release --output-on-failure --parallel "$jobs" --timeout 600 \
  -L 'slow|worker'
waited=$SECONDS
children_cpu
waited_cpu=$cpu_now
if ! wait "$sanitizer_builds"; then
  tail -n 60 "$sanitizer_log"
  echo "Sanitizer 树构建失败，完整输出见 $sanitizer_log" >&2
  exit 1
fi
trap - EXIT
mapfile -t -O "${#timings[@]}" timings < "$sanitizer_times"
children_cpu
timings+=("$(printf '%-14s %5d s  (processor %d s: both sanitizer builds)' build-wait $((SECONDS - waited)) \
  $((cpu_now - waited_cpu)))")

# The sanitizer build runs everything but the slow end-to-end scenarios.
step test-asan offline env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --timeout 600 -LE slow
# ThreadSanitizer slows every test several times over: one per processor.
step test-tsan offline env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -L 'os|core|control|recorder' -LE slow
printf '%s\n' "${timings[@]}"
echo "全部测试通过。"
