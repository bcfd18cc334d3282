#!/usr/bin/env bash
# Configures and builds one build folder.
#   scripts/build.sh DIR [cmake options...] [-- ninja targets...]
# VXL_JOBS sets ninja's number of jobs, VXL_LOAD_LIMIT the load above which it starts none.
# One build of a folder at a time: a build waits for another one of the same folder (its
# lock file DIR/.build.lock; `flock DIR/.build.lock ninja -C DIR ...` joins in by hand).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
opts=(); targets=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--" ]; then shift; targets=("$@"); break; fi
  opts+=("$1"); shift
done
mkdir -p "$dir"
exec 9>"$dir/.build.lock"
flock 9
if [ ! -f "$dir/build.ninja" ] || [ ${#opts[@]} -gt 0 ]; then
  cmake -S "$top" -B "$dir" -G Ninja "${opts[@]}" >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log"; exit 1; }
fi
ninja -C "$dir" ${VXL_JOBS:+-j"$VXL_JOBS"} ${VXL_LOAD_LIMIT:+-l"$VXL_LOAD_LIMIT"} ${targets[@]+"${targets[@]}"}
