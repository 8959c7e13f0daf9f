#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised, warnings are errors)
#   scripts/build.sh asan      -> build/asan    (AddressSanitizer + UBSan)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLUMACAST_WERROR=ON) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug -DPLUMACAST_WERROR=ON -DPLUMACAST_SANITIZE=ON -DPLUMACAST_VOCALIS=OFF) ;;
  # ThreadSanitizer: only the concurrency tests of the runtime, the core (with
  # its hooked resolvers), the recording control and the
  # recorder.
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug -DPLUMACAST_WERROR=ON -DPLUMACAST_TSAN=ON -DPLUMACAST_VOCALIS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
if [ "$kind" = tsan ]; then
  mapfile -t targets < <(ninja -C build/tsan -t targets all |
    sed -nE 's#^tests/(os|core|control|recorder)/([a-z0-9_]+/)?((os|core|control|recorder)_[a-z0-9_]+_test):.*#\3#p' |
    sort -u)
  cmake --build build/tsan --parallel "$(nproc)" --target "${targets[@]}"
else
  cmake --build "build/$kind" --parallel "$(nproc)"
fi
