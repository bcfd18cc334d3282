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
passed=0; failed=0
# Adds the counts of one ctest run (its log) to the totals.
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1 || true)
  [ -n "$line" ] || return 0
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - bad)); failed=$((failed + bad))
}

echo "== build (address,undefined)"
scripts/build.sh build/test -DVXL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests (address,undefined)"
set +e
(cd build/test && ctest -j"$jobs" --output-on-failure --timeout 300) 2>&1 | tee build/test/ctest.log
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || status=1
count_ctest build/test/ctest.log

echo "== build (thread)"
scripts/build.sh build/tsan -DVXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- tsan-tests
echo "== tests (thread)"
set +e
(cd build/tsan && ctest -j"$jobs" -L tsan --output-on-failure --timeout 300 --no-tests=ignore) 2>&1 | tee build/tsan/ctest.log
rc=${PIPESTATUS[0]}
set -e
[ "$rc" -eq 0 ] || status=1
count_ctest build/tsan/ctest.log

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
  echo "fuzz targets: $fuzz_ok ran clean, $fuzz_bad failed"
  passed=$((passed + fuzz_ok)); failed=$((failed + fuzz_bad))
fi
echo
echo "all: $passed passed, $failed failed"
exit $status
