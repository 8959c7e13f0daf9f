#!/usr/bin/env bash
# Runs the README's test command as CI meets it: a clean clone of HEAD, no
# compiler cache, two processors (optionally with two busy loops beside it),
# and prints the time of each step and the size of the build trees.
#   scripts/ci_budget.sh          quiet machine
#   scripts/ci_budget.sh --busy   with two processes spinning on the same cores
#   CI_CORES=2,3 scripts/ci_budget.sh   on two other processors
set -euo pipefail
cd "$(dirname "$0")/.."
busy=0
[ "${1:-}" = --busy ] && busy=1
cores=${CI_CORES:-0,1}
dir=$(mktemp -d /tmp/plumacast-ci.XXXXXX)
git clone -q . "$dir/src"
cd "$dir/src"
# The npm trees are downloads of the set-up step, not part of what is measured.
for tree in third_party/whisper src/frontend; do
  [ -d "$OLDPWD/$tree/node_modules" ] && cp -a "$OLDPWD/$tree/node_modules" "$tree/"
done
spinners=()
if [ "$busy" = 1 ]; then
  for _ in 1 2; do taskset -c "$cores" sh -c 'while :; do :; done' & spinners+=($!); done
fi
start=$SECONDS
set +e
CCACHE_DISABLE=1 taskset -c "$cores" ./scripts/test.sh > "$dir/test.log" 2>&1
status=$?
set -e
for p in "${spinners[@]}"; do kill "$p" 2>/dev/null || true; done
echo "log: $dir/test.log"
grep -E '^(setup|layers|build-|test-)' "$dir/test.log" || true
printf '%-14s %5d s\n' total $((SECONDS - start))
du -sh build 2>/dev/null | sed 's/^/build trees: /'
tail -n 1 "$dir/test.log"
exit "$status"
