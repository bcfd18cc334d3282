#!/usr/bin/env bash
# Builds everything (the three builds side by side; the first one builds every
# benchmark too, unoptimised, so that none goes unbuilt) and runs every test:
#   1. the whole suite under AddressSanitizer and UndefinedBehaviorSanitizer: each
#      GoogleTest binary run whole, in a shuffled order (VXL_SHUFFLE_SEED: default one
#      fixed order, random a new one; printed), several binaries at a time, so that a
#      test that passes only alone, or only after another one, fails; the tests that
#      are no GoogleTest binary (the browser scripts) through ctest,
#   2. the threading tests again under ThreadSanitizer, each test in a process of its
#      own (ctest),
#   3. a short run of each libFuzzer target (VXL_FUZZ_SECONDS, default 10); without
#      clang++ this stage is skipped, and the command says so at its start and its end.
# Each stage prints its time when it ends; at the end come the stages' times,
# the ten slowest tests, the tests that failed and the totals.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/install-deps.sh
jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/testing/tsan.supp}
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
# --gtest_shuffle and one seed, several binaries at a time (the longest first), and
# counts their tests. The binaries that fail are run once more with the same seed,
# side by side but without the rest (at most ten of them): a test that fails only
# the first time counts as passed and is named under "passed only when run again",
# one that fails again is named under "failed tests". The tests ctest knows that are
# no GoogleTest case run through ctest first. The binaries labelled fixed-ports (an installed
# system's fixed ports for most of their run) run each in a network namespace of its own, or
# one at a time where none can be made, their time-outs counted from their own start.
# Logs: FOLDER/whole/NAME.log, FOLDER/whole/NAME.first.log (a binary's first run, when it
# ran again), FOLDER/ctest.log; the ten slowest tests go to FOLDER/whole/slowest.log.
run_whole() {
  # One fixed order by default, so that a run of the same tree repeats the last one;
  # VXL_SHUFFLE_SEED=N tries order N, VXL_SHUFFLE_SEED=random a new one.
  local dir=$1 seed=${VXL_SHUFFLE_SEED:-3450} out others
  [ "$seed" != random ] || seed=$(( (RANDOM << 15 | RANDOM) % 99999 + 1 ))
  echo "shuffle seed: $seed (VXL_SHUFFLE_SEED=$seed repeats this order)"
  (cd "$dir" && ctest --show-only=json-v1) >"$dir/whole-tests.json"
  others=$(python3 - "$dir/whole-tests.json" <<'PY'
import json, sys
nums = [str(i) for i, t in enumerate(json.load(open(sys.argv[1]))["tests"], 1)
        if not any(a.startswith("--gtest_filter=") for a in (t.get("command") or [])[1:])]
print(",".join(nums))
PY
  )
  if [ -n "$others" ]; then
    run_ctest "$dir" -I "0,0,0,$others"
  fi
  set +e
  # The report goes to standard error as it comes (a tee into /dev/stderr would reopen
  # a log file that the output is redirected to and truncate it); the result lines are
  # the only standard output.
  out=$(python3 - "$dir" "$seed" "$jobs" "${VXL_WHOLE_TIMEOUT:-900}" <<'PY'
import concurrent.futures, contextlib, json, os, re, signal, subprocess, sys, threading, time
say = lambda text: print(text, file=sys.stderr, flush=True)
folder, seed, jobs, cap = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
binaries = {}
for t in json.load(open(os.path.join(folder, "whole-tests.json")))["tests"]:
    cmd = t.get("command") or []
    if len(cmd) < 2 or not any(a.startswith("--gtest_filter=") for a in cmd[1:]):
        continue  # not a GoogleTest case (run through ctest above)
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    b = binaries.setdefault(cmd[0], {"cwd": props.get("WORKING_DIRECTORY", folder), "env": props.get("ENVIRONMENT", []),
                                     "tests": 0, "budget": 0.0, "fixed": False})
    b["tests"] += 1
    labels = props.get("LABELS", [])
    b["fixed"] |= "fixed-ports" in (labels if isinstance(labels, list) else [labels])
    b["budget"] += float(props.get("TIMEOUT", 120))
logs = os.path.join(folder, "whole")
os.makedirs(logs, exist_ok=True)
# How long each binary took last time, where a run of this folder left it: the
# longest start first, so that the last binaries to start are short ones.
times_file = os.path.join(logs, "times.json")
try:
    last = json.load(open(times_file))
except (OSError, ValueError):
    last = {}

# The programs that take an installed system's fixed ports (label fixed-ports) run each in
# a network namespace of its own, with its loopback up, so that they run side by side;
# where no namespace can be made (no root), they run one at a time, and one's time-out
# starts when it starts, not while it waits for another one's ports.
def own_network():
    try:
        return subprocess.run(["unshare", "--net", "--", "sh", "-c", "ip link set lo up"], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30).returncode == 0
    except (OSError, subprocess.SubprocessError):
        return False

fixed_alone = own_network()
fixed_turn = threading.Lock()
if any(b["fixed"] for b in binaries.values()):
    say("programs on the fixed ports: " + ("each in a network namespace of its own" if fixed_alone else
                                            "one at a time (no network namespace can be made here)"))

def run(exe):
    b = binaries[exe]
    env = dict(os.environ)
    for kv in b["env"]:
        k, _, v = kv.partition("=")
        env[k] = v
    log = os.path.join(logs, os.path.basename(exe) + ".log")
    cmd = [exe, "--gtest_shuffle", "--gtest_random_seed=" + seed, "--gtest_also_run_disabled_tests"]
    if b["fixed"] and fixed_alone:
        cmd = ["unshare", "--net", "--", "sh", "-c", 'ip link set lo up && exec "$0" "$@"'] + cmd
    with contextlib.ExitStack() as turn:
        if b["fixed"] and not fixed_alone:
            turn.enter_context(fixed_turn)
        t0 = time.time()
        with open(log, "w") as f:
            p = subprocess.Popen(cmd, cwd=b["cwd"], env=env, stdout=f, stderr=subprocess.STDOUT,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
            try:
                rc = p.wait(timeout=min(cap, b["budget"]))
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
                rc = "timeout"
        return rc, time.time() - t0, log

ok_line = re.compile(r"^\[       OK \] (\S+) \((\d+) ms\)$")
skip_line = re.compile(r"^\[  SKIPPED \] (\S+) \((\d+) ms\)$")
fail_line = re.compile(r"^\[  FAILED  \] (\S+) \((\d+) ms\)$")

def outcome(log):
    """The passed (or skipped) and the failed tests of one log, with their times."""
    passed, failed = {}, {}
    for line in open(log, errors="replace").read().splitlines():
        for pattern, into in ((ok_line, passed), (skip_line, passed), (fail_line, failed)):
            m = pattern.match(line)
            if m:
                into[m.group(1)] = int(m.group(2)) / 1000.0
    for name in failed:
        passed.pop(name, None)
    return passed, failed

def report(exe, rc, secs, log):
    name = os.path.basename(exe)
    passed, failed = outcome(log)
    say("%-8s %-40s %4d tests %7.1f s" % ("ok" if rc == 0 else "FAILED", name, binaries[exe]["tests"], secs))
    if rc != 0:
        lines = open(log, errors="replace").read().splitlines()
        say("  exit: %s; %s" % (rc, "; ".join(sorted(failed)[:20]) or "no test named as failed"))
        for l in lines[-25:]:
            say("  | " + l)
    return passed, failed

order = sorted(binaries, key=lambda e: -last.get(os.path.basename(e), binaries[e]["budget"]))
first, took = {}, {}
with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, jobs)) as pool:
    for exe, (rc, secs, log) in zip(order, pool.map(run, order)):
        first[exe] = (rc,) + report(exe, rc, secs, log)
        took[os.path.basename(exe)] = round(secs, 1)
try:
    json.dump(took, open(times_file, "w"))
except OSError:
    pass
bad = [e for e in order if first[e][0] != 0]
result = dict(first)
again = set()
if 0 < len(bad) <= 10:
    # Side by side again, but without the load of the whole run. The first run's log
    # stays beside it as NAME.first.log.
    for exe in bad:
        log = os.path.join(logs, os.path.basename(exe) + ".log")
        try:
            os.replace(log, os.path.join(logs, os.path.basename(exe) + ".first.log"))
        except OSError:
            pass
    say("== %d failed binar%s run again, same seed" % (len(bad), "y" if len(bad) == 1 else "ies"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(bad)) as pool:
        for exe, (rc, secs, log) in zip(bad, pool.map(run, bad)):
            result[exe] = (rc,) + report(exe, rc, secs, log)
            again.add(exe)
n_passed = n_failed = 0
times = []
for exe in order:
    rc, passed, failed = result[exe]
    name = os.path.basename(exe)
    times += [(t, n, name) for n, t in passed.items()]
    if rc == 0:
        n_passed += max(len(passed), binaries[exe]["tests"])
        if exe in again:
            for t in sorted(first[exe][2]) or ["(the whole binary)"]:
                print("whole-again %s (%s)" % (t, name))
        continue
    # A binary that ended early (a crash, its time-out) leaves tests that never ran:
    # they count as failed too, and it is named when no test is.
    n_passed += len(passed)
    n_failed += max(len(failed), binaries[exe]["tests"] - len(passed), 1)
    for t in sorted(failed) or ["(exit %s, no test named)" % rc]:
        print("whole-failed %s (%s)" % (t, name))
try:
    with open(os.path.join(logs, "slowest.log"), "w") as f:
        for t, n, name in sorted(times, reverse=True)[:10]:
            f.write("  %8.2f s  %s (%s)\n" % (t, n, name))
except OSError:
    pass
print("whole-result %d %d" % (n_passed, n_failed))
PY
  )
  set -e
  local line t
  line=$(printf '%s\n' "$out" | sed -n 's/^whole-result //p' | tail -1)
  if [ -z "$line" ]; then
    status=1; failed=$((failed + 1)); failed_tests+=("(whole runs: the step itself failed)"); return 0
  fi
  passed=$((passed + ${line% *})); failed=$((failed + ${line#* }))
  [ "${line#* }" = 0 ] || status=1
  while IFS= read -r t; do
    if [ -n "$t" ]; then flaky_tests+=("$t, seed $seed"); fi
  done < <(printf '%s\n' "$out" | sed -n 's/^whole-again //p')
  while IFS= read -r t; do
    if [ -n "$t" ]; then failed_tests+=("$t, seed $seed"); fi
  done < <(printf '%s\n' "$out" | sed -n 's/^whole-failed //p')
}

# The three builds run side by side: one alone leaves most cores idle while it links.
# The two smaller ones start with fewer jobs, and ninja's load limit keeps all three
# near the number of cores once they run.
stage "builds (address,undefined; thread; fuzz)"
export VXL_LOAD_LIMIT=${VXL_LOAD_LIMIT:-$((jobs + 2))}
side_jobs=$(( jobs / 3 > 0 ? jobs / 3 : 1 ))
have_fuzz=0
command -v clang++ >/dev/null && have_fuzz=1
fuzz_skipped="the fuzz stage is SKIPPED: clang++ is not on this machine, so no fuzz target was built or run (install clang to have them)"
[ "$have_fuzz" = 1 ] || echo "$fuzz_skipped"
mkdir -p build
VXL_JOBS=$side_jobs scripts/build.sh build/tsan -DVXL_SANITIZE=thread -DCMAKE_BUILD_TYPE=RelWithDebInfo -- tsan-tests \
  >build/tsan-build.log 2>&1 &
tsan_build=$!
if [ "$have_fuzz" = 1 ]; then
  VXL_JOBS=$side_jobs scripts/build.sh build/fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DVXL_FUZZ=ON -DVXL_SANITIZE=address,undefined,fuzzer-no-link -- fuzz-targets >build/fuzz-build.log 2>&1 &
  fuzz_build=$!
fi
build_rc=0
scripts/build.sh build/test -DVXL_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo || build_rc=1
if ! wait "$tsan_build"; then
  echo "the ThreadSanitizer build failed (build/tsan-build.log):"; tail -60 build/tsan-build.log; build_rc=1
fi
if [ "$have_fuzz" = 1 ] && ! wait "$fuzz_build"; then
  echo "the fuzz build failed (build/fuzz-build.log):"; tail -60 build/fuzz-build.log; build_rc=1
fi
[ "$build_rc" = 0 ] || exit 1
stage "tests (address,undefined)"
# The browser tests' tools (playwright-core) are installed once here, not by
# the first of several browser tests that start at the same moment.
tools=platform/wt/test-tools
if command -v npm >/dev/null && [ ! -d "$tools/node_modules/playwright-core" ]; then
  (cd "$tools" && flock .install.lock npm ci --no-audit --no-fund) ||
    echo "the browser tests' tools could not be installed; the browser tests will say so"
fi
run_whole build/test
prune_build build/test

stage "tests (thread)"
run_ctest build/tsan -L tsan --no-tests=ignore
prune_build build/tsan

if [ "$have_fuzz" = 1 ]; then
  secs=${VXL_FUZZ_SECONDS:-10}
  fuzz_ok=0; fuzz_bad=0
  # The targets run side by side (half of the cores); each one's result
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
  fuzz_jobs=$(( jobs / 2 > 0 ? jobs / 2 : 1 ))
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
if [ "$have_fuzz" != 1 ]; then
  echo
  echo "$fuzz_skipped"
fi
echo
echo "stage times:"
printf '  %s\n' "${stage_times[@]}"
echo "slowest tests:"
{ cat build/test/whole/slowest.log 2>/dev/null || true; slowest_tests build/tsan/ctest.log; } | sort -rn | awk 'NR <= 10'
if [ ${#flaky_tests[@]} -gt 0 ]; then
  echo "passed only when run again:"; printf '  %s\n' "${flaky_tests[@]}"
fi
if [ ${#failed_tests[@]} -gt 0 ]; then
  echo "failed tests:"; printf '  %s\n' "${failed_tests[@]}"
fi
echo
echo "all: $passed passed, $failed failed"
exit $status
