#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: set-up, the three trees,
# every test. CI runs exactly this. Each step's time is printed at the end
# (scripts/ci_budget.sh runs it as CI meets it and reads those lines).
set -euo pipefail
cd "$(dirname "$0")/.."
timings=()
step() {
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$(printf '%-14s %5d s' "$name" $((SECONDS - start)))")
}
# Tests that mostly wait on real time (streams, page loads, time-outs) run
# side by side beyond the processor count; those that need a whole processor
# or the display say so with PROCESSORS and RESOURCE_LOCK.
jobs=$(($(nproc) * 2))

step setup ./scripts/setup.sh
# No library folder includes one above it, and the page has no import circle.
step layers python3 scripts/check_layers.py
step build-release ./scripts/build.sh release
step test-release ctest --test-dir build/release --output-on-failure --parallel "$jobs" --timeout 600
step build-asan ./scripts/build.sh asan
# The sanitizer build runs everything but the slow end-to-end scenarios.
step test-asan env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$jobs" --timeout 600 -LE slow
step build-tsan ./scripts/build.sh tsan
# ThreadSanitizer slows every test several times over: one per processor.
step test-tsan env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure --parallel "$(nproc)" --timeout 600 \
  -L 'os|core|control|recorder' -LE slow
printf '%s\n' "${timings[@]}"
echo "全部测试通过。"
