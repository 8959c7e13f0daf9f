#!/usr/bin/env bash
# Configures and builds one build tree.
#   scripts/build.sh release   -> build/release (optimised, warnings are errors)
#   scripts/build.sh asan      -> build/asan    (AddressSanitizer + UBSan)
#   scripts/build.sh release program -> only the programs of build/release,
#                                 none of its tests (what scripts/run.sh starts)
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
what=${2:-all}
case "$what" in
  all | program) ;;
  *) echo "unknown part to build: $what (all or program)" >&2; exit 2 ;;
esac
# Let ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
case "$kind" in
  # No debug info in the trees CI builds: it tripled their link time and
  # disk, and no test reads symbols. The sanitizer trees keep line tables
  # for their reports and compile at -Og: their instrumented -O1 took
  # nearly twice as long to build (the largest step of the test command on
  # two processors), and -O0 made the AddressSanitizer tests slower and
  # the tree larger.
  # The optimised tree builds only the test programs whose tests no
  # sanitizer tree runs (slow scenarios, the speech worker's tests): the
  # others run under AddressSanitizer, and building them here too was more
  # than half of this tree's compile time.
  release) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG"
                  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g0 -DNDEBUG" -DPLUMACAST_WERROR=ON
                  -DPLUMACAST_SANITIZED_TESTS=OFF) ;;
  asan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
               -DPLUMACAST_WERROR=ON -DPLUMACAST_SANITIZE=ON -DPLUMACAST_VOCALIS=OFF -DPLUMACAST_SLOW_TESTS=OFF) ;;
  # ThreadSanitizer: only the concurrency tests of the runtime, the core, the
  # recording control and the recorder.
  tsan) flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-Og -g1" "-DCMAKE_C_FLAGS_DEBUG=-Og -g1"
               -DPLUMACAST_WERROR=ON -DPLUMACAST_TSAN=ON -DPLUMACAST_VOCALIS=OFF -DPLUMACAST_SLOW_TESTS=OFF) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
# A real speech model for the worker (see the README): the tree keeps it once given.
if [ -n "${VOCALIS_MODEL:-}" ]; then
  if [ ! -f "$VOCALIS_MODEL" ]; then
    echo "语音模型文件不存在 / no such model file: $VOCALIS_MODEL" >&2
    exit 2
  fi
  flags+=("-DVOCALIS_MODEL=$(realpath "$VOCALIS_MODEL")")
fi
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}"
if [ "$kind" = tsan ]; then
  # The test programs of those folders (one per folder) and what they link.
  mapfile -t targets < <(ninja -C build/tsan -t targets all |
    sed -nE 's#^tests/(os|core|control|recorder)/([a-z0-9_]+/)?([a-z0-9_]+_tests):.*#\3#p' |
    sort -u)
  cmake --build build/tsan --parallel "$(nproc)" --target "${targets[@]}"
elif [ "$what" = program ]; then
  cmake --build "build/$kind" --parallel "$(nproc)" --target plumacast_programs
else
  cmake --build "build/$kind" --parallel "$(nproc)"
fi
