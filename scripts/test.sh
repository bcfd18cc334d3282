#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#   2. the threading tests again under ThreadSanitizer,
#   3. a short run of each libFuzzer target (VXL_FUZZ_SECONDS, default 10).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
status=0

echo "== build (address,undefined)"
scripts/build.sh build/test -DVXL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests (address,undefined)"
(cd build/test && ctest -j"$jobs" --output-on-failure --timeout 300) || status=1

echo "== build (thread)"
scripts/build.sh build/tsan -DVXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- tsan-tests
echo "== tests (thread)"
(cd build/tsan && ctest -j"$jobs" -L tsan --output-on-failure --timeout 300 --no-tests=ignore) || status=1

if command -v clang++ >/dev/null; then
  echo "== build (fuzz)"
  scripts/build.sh build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVXL_FUZZ=ON -DVXL_SANITIZE=address,undefined,fuzzer-no-link -- fuzz-targets
  secs=${VXL_FUZZ_SECONDS:-10}
  fuzz_ok=0; fuzz_bad=0
  while read -r f; do
    [ -n "$f" ] || continue
    corpus="build/fuzz/corpus/$f"; mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/seeds/$f" ] && seeds=("fuzz/seeds/$f")
    if build/fuzz/bin/"$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
         "$corpus" ${seeds[@]+"${seeds[@]}"} >"build/fuzz/$f.log" 2>&1; then
      fuzz_ok=$((fuzz_ok+1)); echo "fuzz $f: ok"
    else
      fuzz_bad=$((fuzz_bad+1)); status=1; echo "fuzz $f: FAILED"; tail -40 "build/fuzz/$f.log"
    fi
  done < build/fuzz/fuzz-targets.txt
  echo "fuzz: $fuzz_ok passed, $fuzz_bad failed"
fi
exit $status
