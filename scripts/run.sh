#!/usr/bin/env bash
# Builds (if needed) and runs the system on its embedded defaults.
#   scripts/run.sh [ROOT]   ROOT is the runtime root (default: .run/ in the checkout)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release
root=${1:-${VXL_ROOT:-$top/.run}}
mkdir -p "$root"
export VXL_ROOT=$(cd "$root" && pwd)
echo "runtime root: $VXL_ROOT"
echo "built programs and libraries (build/release/bin):"
ls -1 build/release/bin | sed 's/^/  /'
echo "no service of the system can be started yet."
