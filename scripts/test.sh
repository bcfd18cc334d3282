#!/usr/bin/env bash
# Builds everything and runs every test:
#   1. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer,
#      each test in a process of its own (ctest),
#   2. each test binary of that build run whole, once, in a shuffled order
#      (VXL_SHUFFLE_SEED: default one fixed order, random a new one; printed): a test that
#      passes only alone, or only after another one, fails here,
#   3. the threading tests again under ThreadSanitizer,
#   4. a short run of each libFuzzer target (VXL_FUZZ_SECONDS, default 10).
# Each stage prints its time when it ends; at the end come the stages' times,
# the ten slowest tests, the tests that failed and the totals.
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
failed_tests=(); flaky_tests=()
stage_name=""; stage_t0=$SECONDS; stage_times=()
# Ends the running stage (prints its time) and starts the next one, if named.
stage() {
  if [ -n "$stage_name" ]; then
    local t=$((SECONDS - stage_t0))
    printf -- '-- %s: %dm%02ds\n' "$stage_name" $((t / 60)) $((t % 60))
    stage_times+=("$(printf '%-28s %dm%02ds' "$stage_name" $((t / 60)) $((t % 60)))")
  fi
  stage_name=${1:-}; stage_t0=$SECONDS
  [ -z "$stage_name" ] || echo "== $stage_name"
}
# The ten slowest tests of the ctest logs given: seconds, name, stage. awk reads
# the whole list, so sort never writes into a closed pipe under pipefail.
slowest_tests() {
  local log
  for log in "$@"; do
    [ -f "$log" ] || continue
    sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) .* ([0-9]+\.[0-9]+) sec$/\2 \1/p' "$log" |
      sed "s|\$| ($(basename "$(dirname "$log")"))|"
  done | sort -rn | awk 'NR <= 10 { printf "  %8.2f s  %s %s\n", $1, $2, $3 }'
}
# With VXL_PRUNE_BUILDS=1 (CI sets it) a build folder whose tests have run is
# emptied but for its logs, so the next build has its disk space.
prune_build() {
  [ "${VXL_PRUNE_BUILDS:-0}" = 1 ] || return 0
  # A file that goes meanwhile (a test's leftover process cleaning up) is no failure.
  find "$1" -mindepth 1 \( -type f -o -type l \) ! -name '*.log' -delete 2>/dev/null || true
  echo "pruned $1 (left: $(du -sh "$1" 2>/dev/null | cut -f1))"
}
# The names of the tests a ctest log lists as failed.
failed_in() {
  sed -n '/The following tests FAILED:/,$p' "$1" | sed -nE 's/^[[:space:]]+[0-9]+ - ([^ ]+) .*/\1/p'
}
# Runs one stage's ctest (folder, then ctest's options) into its ctest.log and
# counts it. Tests that fail among the whole parallel run are run once more,
# one at a time (at most ten of them: more is no matter of load); one that
# passes then counts as passed and is named under "passed only when run again",
# one that fails again counts as failed and is named under "failed tests".
run_ctest() {
  local dir=$1 rc names n; shift
  set +e
  (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 300 "$@") 2>&1 | tee "$dir/ctest.log"
  rc=${PIPESTATUS[0]}
  set -e
  count_ctest "$dir/ctest.log"
  [ "$rc" -ne 0 ] || return 0
  names=$(failed_in "$dir/ctest.log")
  n=$(printf '%s\n' "$names" | grep -c . || true)
  if [ "$n" -eq 0 ] || [ "$n" -gt 10 ]; then
    status=1; failed_tests+=($names); return 0
  fi
  echo "== $n failed test(s) of $dir run again, one at a time"
  set +e
  (cd "$dir" && ctest --rerun-failed -j1 --output-on-failure --timeout 300 "$@") 2>&1 | tee "$dir/ctest-again.log"
  set -e
  local again t
  again=$(failed_in "$dir/ctest-again.log")
  grep -qE 'tests passed, [0-9]+ tests failed out of' "$dir/ctest-again.log" || again=$names
  for t in $names; do
    if printf '%s\n' "$again" | grep -qxF "$t"; then
      failed_tests+=("$t"); status=1
    else
      flaky_tests+=("$t"); passed=$((passed + 1)); failed=$((failed - 1))
    fi
  done
}
# Adds the counts of one ctest run (its log) to the totals.
count_ctest() {
  local line total bad
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$1" | tail -1 || true)
  [ -n "$line" ] || return 0
  total=$(echo "$line" | sed -E 's/.*out of ([0-9]+).*/\1/')
  bad=$(echo "$line" | sed -E 's/.* ([0-9]+) tests failed.*/\1/')
  passed=$((passed + total - bad)); failed=$((failed + bad))
}
# Runs each GoogleTest binary that ctest knows in the folder whole, with
# --gtest_shuffle and one seed, several binaries at a time, and counts each
# binary as one test. The binaries that fail are run once more with the same
# seed, side by side but without the rest (at most ten of them): one that
# passes then counts as passed and is named under "passed only when run again".
# Logs: FOLDER/whole/NAME.log.
run_whole() {
  # One fixed order by default, so that a run of the same tree repeats the last one;
  # VXL_SHUFFLE_SEED=N tries order N, VXL_SHUFFLE_SEED=random a new one.
  local dir=$1 seed=${VXL_SHUFFLE_SEED:-3450} out
  [ "$seed" != random ] || seed=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))
  echo "shuffle seed: $seed (VXL_SHUFFLE_SEED=$seed repeats this order)"
  (cd "$dir" && ctest --show-only=json-v1) >"$dir/whole-tests.json"
  set +e
  # The report goes to standard error as it comes (a tee into /dev/stderr would reopen
  # a log file that the output is redirected to and truncate it); the result lines are
  # the only standard output.
  out=$(python3 - "$dir" "$seed" "$jobs" "${VXL_WHOLE_TIMEOUT:-900}" <<'PY'
import concurrent.futures, json, os, signal, subprocess, sys, time
say = lambda text: print(text, file=sys.stderr, flush=True)
folder, seed, jobs, cap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
binaries = {}
for t in json.load(open(os.path.join(folder, "whole-tests.json")))["tests"]:
    cmd = t.get("command") or []
    if len(cmd) < 2 or not any(a.startswith("--gtest_filter=") for a in cmd[1:]):
        continue  # not a GoogleTest case (a script, or a binary not built)
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    b = binaries.setdefault(cmd[0], {"cwd": props.get("WORKING_DIRECTORY", folder), "env": props.get("ENVIRONMENT", []),
                                     "tests": 0, "budget": 0.0})
    b["tests"] += 1
    b["budget"] += float(props.get("TIMEOUT", 120))
logs = os.path.join(folder, "whole")
os.makedirs(logs, exist_ok=True)

def run(exe):
    b = binaries[exe]
    env = dict(os.environ)
    for kv in b["env"]:
        k, _, v = kv.partition("=")
        env[k] = v
    log = os.path.join(logs, os.path.basename(exe) + ".log")
    t0 = time.time()
    with open(log, "w") as f:
        p = subprocess.Popen([exe, "--gtest_shuffle", "--gtest_random_seed=" + seed, "--gtest_also_run_disabled_tests"],
                             cwd=b["cwd"], env=env, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             start_new_session=True)
        try:
            rc = p.wait(timeout=min(cap, b["budget"]))
        except subprocess.TimeoutExpired:
            os.killpg(p.pid, signal.SIGKILL)
            p.wait()
            rc = "timeout"
    return rc, time.time() - t0, log

def report(exe, rc, secs, log):
    name = os.path.basename(exe)
    say("%-8s %-40s %4d tests %7.1f s" % ("ok" if rc == 0 else "FAILED", name, binaries[exe]["tests"], secs))
    if rc != 0:
        lines = open(log, errors="replace").read().splitlines()
        failed = [l for l in lines if l.startswith("[  FAILED  ]") and l.endswith(" ms)")]
        say("  exit: %s; %s" % (rc, "; ".join(l[13:].strip() for l in failed[:20]) or "no test named as failed"))
        for l in lines[-25:]:
            say("  | " + l)

# The longest budgets first, so that the last binary to start is a short one.
order = sorted(binaries, key=lambda e: -binaries[e]["budget"])
bad = []
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for exe, (rc, secs, log) in zip(order, pool.map(run, order)):
        report(exe, rc, secs, log)
        if rc != 0:
            bad.append(exe)
again_ok, again_bad = [], []
if 0 < len(bad) <= 10:
    # Side by side again, but without the load of the whole run.
    say("== %d failed binar%s run again, same seed" % (len(bad), "y" if len(bad) == 1 else "ies"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(bad)) as pool:
        for exe, (rc, secs, log) in zip(bad, pool.map(run, bad)):
            report(exe, rc, secs, log)
            (again_ok if rc == 0 else again_bad).append(exe)
else:
    again_bad = bad
name = lambda e: os.path.basename(e)
print("whole-result %d %d" % (len(binaries) - len(again_bad), len(again_bad)))
for e in again_ok:
    print("whole-again " + name(e))
for e in again_bad:
    print("whole-failed " + name(e))
PY
  )
  set -e
  local line t
  line=$(printf '%s\n' "$out" | sed -n 's/^whole-result //p' | tail -1)
  if [ -z "$line" ]; then
    status=1; failed=$((failed + 1)); failed_tests+=("(whole runs: the step itself failed)"); return 0
  fi
  passed=$((passed + ${line% *})); failed=$((failed + ${line#* }))
  for t in $(printf '%s\n' "$out" | sed -n 's/^whole-again //p'); do flaky_tests+=("$t (whole, seed $seed)"); done
  for t in $(printf '%s\n' "$out" | sed -n 's/^whole-failed //p'); do
    failed_tests+=("$t (whole, seed $seed)"); status=1
  done
}

stage "build (address,undefined)"
scripts/build.sh build/test -DVXL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo
stage "tests (address,undefined)"
# The browser tests' tools (playwright-core) are installed once here, not by
# the first of several browser tests that start at the same moment.
tools=platform/wt/test-tools
if command -v npm >/dev/null && [ ! -d "$tools/node_modules/playwright-core" ]; then
  (cd "$tools" && flock .install.lock npm ci --no-audit --no-fund) ||
    echo "the browser tests' tools could not be installed; the browser tests will say so"
fi
run_ctest build/test
stage "whole binaries, shuffled (address,undefined)"
run_whole build/test
prune_build build/test

stage "build (thread)"
scripts/build.sh build/tsan -DVXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- tsan-tests
stage "tests (thread)"
run_ctest build/tsan -L tsan --no-tests=ignore
prune_build build/tsan

if command -v clang++ >/dev/null; then
  stage "build (fuzz)"
  scripts/build.sh build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVXL_FUZZ=ON -DVXL_SANITIZE=address,undefined,fuzzer-no-link -- fuzz-targets
  secs=${VXL_FUZZ_SECONDS:-10}
  fuzz_ok=0; fuzz_bad=0
  # The targets run side by side (a quarter of the cores); each one's result
  # line and, for a failure, the end of its log follow in the list's order.
  stage "fuzz runs (${secs} s each)"
  fuzz_one() {
    local f=$1 corpus="build/fuzz/corpus/$1" seeds=()
    mkdir -p "$corpus"
    [ -d "fuzz/seeds/$f" ] && seeds=("fuzz/seeds/$f")
    if build/fuzz/bin/"$f" -max_total_time="$secs" -rss_limit_mb=2048 -print_final_stats=0 \
         "$corpus" ${seeds[@]+"${seeds[@]}"} >"build/fuzz/$f.log" 2>&1; then
      echo ok >"build/fuzz/$f.result"
    else
      echo FAILED >"build/fuzz/$f.result"
    fi
  }
  export -f fuzz_one; export secs
  fuzz_jobs=$(( jobs / 4 > 0 ? jobs / 4 : 1 ))
  rm -f build/fuzz/*.result
  { grep -v '^$' build/fuzz/fuzz-targets.txt || true; } | xargs -r -P "$fuzz_jobs" -I{} bash -c 'fuzz_one "$1"' _ {}
  while read -r f; do
    [ -n "$f" ] || continue
    if [ "$(cat "build/fuzz/$f.result" 2>/dev/null)" = ok ]; then
      fuzz_ok=$((fuzz_ok+1)); echo "fuzz $f: ok"
    else
      fuzz_bad=$((fuzz_bad+1)); status=1; failed_tests+=("fuzz $f"); echo "fuzz $f: FAILED"; tail -40 "build/fuzz/$f.log"
    fi
  done < build/fuzz/fuzz-targets.txt
  echo "fuzz targets: $fuzz_ok ran clean, $fuzz_bad failed"
  passed=$((passed + fuzz_ok)); failed=$((failed + fuzz_bad))
fi
stage
echo
echo "stage times:"
printf '  %s\n' "${stage_times[@]}"
echo "slowest tests:"
slowest_tests build/test/ctest.log build/tsan/ctest.log
if [ ${#flaky_tests[@]} -gt 0 ]; then
  echo "passed only when run again:"; printf '  %s\n' "${flaky_tests[@]}"
fi
if [ ${#failed_tests[@]} -gt 0 ]; then
  echo "failed tests:"; printf '  %s\n' "${failed_tests[@]}"
fi
echo
echo "all: $passed passed, $failed failed"
exit $status
