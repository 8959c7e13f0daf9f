#!/usr/bin/env bash
# Sets everything up, builds and starts plumacast.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh release
exec build/release/bin/plumacast "$@"
