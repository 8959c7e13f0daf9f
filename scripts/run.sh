#!/usr/bin/env bash
# Sets everything up, builds and starts plumacast.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release
if [ -x build/release/bin/plumacast ]; then
  exec build/release/bin/plumacast "$@"
fi
echo "The desktop program is not part of this build yet. Built so far:"
find build/release -maxdepth 4 -type f \( -name '*.a' -o -perm -u+x \) -path '*src*' -printf '  %P\n' | sort
