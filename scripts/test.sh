#!/usr/bin/env bash
# The whole test suite on a fresh Debian 12 machine: set-up, both builds,
# every test. CI runs exactly this.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
# No library folder includes one above it, and the page has no import circle.
python3 scripts/check_layers.py
./scripts/build.sh release
ctest --test-dir build/release --output-on-failure --parallel "$(nproc)" --timeout 600
./scripts/build.sh asan
# The sanitizer build runs everything but the slow end-to-end scenarios.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --parallel "$(nproc)" --timeout 600 -LE slow
./scripts/build.sh tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp \
  ctest --test-dir build/tsan --output-on-failure --parallel "$(nproc)" --timeout 600 -L 'os|core|control|recorder' -LE slow
echo "全部测试通过。"
