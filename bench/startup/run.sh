#!/usr/bin/env bash
# Start-up of the installed system: from `scripts/run.sh ROOT` on an installed root to the first
# page scanned through the web proxy, against the time until the web proxy accepts connections
# (its processes are up, nothing scans yet) in the same runs. See README.md.
#   bench/startup/run.sh [ROOT]     (default: a root of its own below /tmp, installed on first use)
# VXL_RUN_BIN: the built programs to install (as for scripts/run.sh); VXL_BENCH_RUNS: timed
# starts (default 3). The system runs on its fixed ports: hold /tmp/vxl-run.lock meanwhile.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top"
root=${1:-/tmp/vxl-startup-bench-root}
runs=${VXL_BENCH_RUNS:-3}
goal=20
proxy=${VXL_WEB_PROXY:-127.0.0.1:8080}
work=$(mktemp -d /tmp/startup-bench.XXXXXX)
run_pid=""
server_pid=""

now() { date +%s%N; }
secs() { awk -v ns="$1" 'BEGIN { printf "%.1f", ns / 1e9 }'; }
port_open() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }
stop_run() {
  [ -n "$run_pid" ] || return 0
  kill -TERM "$run_pid" 2>/dev/null
  for _ in $(seq 1 240); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.5; done
  run_pid=""
}
finish() {
  stop_run
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  wait 2>/dev/null
}
trap finish EXIT
start_run() {  # output file
  setsid scripts/run.sh "$root" >"$1" 2>&1 </dev/null &
  run_pid=$!
}

# An installed root: the first run installs (not timed).
if [ ! -f "$root/var/lib/vxlrun/installed.sha256" ]; then
  echo "installing into $root (not timed; output in $work/install.log)"
  start_run "$work/install.log"
  for _ in $(seq 1 3600); do
    grep -q 'running; Ctrl-C' "$work/install.log" && break
    kill -0 "$run_pid" 2>/dev/null || { echo "the run command ended:"; tail -20 "$work/install.log"; exit 1; }
    sleep 0.5
  done
  stop_run
fi

# The page: a loopback web server of its own.
mkdir -p "$work/www"
echo "start-up bench page" >"$work/www/page.txt"
python3 -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
print(s.server_address[1], flush=True)
s.serve_forever()' "$work/www" >"$work/port" 2>/dev/null &
server_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
page=http://127.0.0.1:$(cat "$work/port")/page.txt

printf '%-4s %14s %18s %8s %s\n' run "proxy accepts" "first scanned page" ratio "the run command's own figure"
total=0
for i in $(seq 1 "$runs"); do
  out=$work/run$i.log
  t0=$(now)
  start_run "$out"
  up="" scanned=""
  while [ $(($(now) - t0)) -lt 300000000000 ]; do
    [ -z "$up" ] && port_open "$proxy" && up=$(($(now) - t0))
    if [ -n "$up" ] && [ "$(curl -s --max-time 5 -x "http://$proxy" "$page?$RANDOM" 2>/dev/null)" = "start-up bench page" ]; then
      scanned=$(($(now) - t0))
      break
    fi
    kill -0 "$run_pid" 2>/dev/null || break
    sleep 0.1
  done
  # the run command's own figure follows once its own probe has seen the roads scan
  for _ in $(seq 1 150); do grep -q '^every road scans' "$out" && break; sleep 0.1; done
  own=$(sed -n 's/^every road scans: \(.*\) after.*/\1/p' "$out")
  if [ -z "$scanned" ]; then
    echo "run $i: no page was scanned within 300 s (see $out)"
    stop_run
    exit 1
  fi
  printf '%-4s %12s s %16s s %8s %s\n' "$i" "$(secs "${up:-0}")" "$(secs "$scanned")" \
    "$(awk -v a="$scanned" -v b="${up:-1}" 'BEGIN { printf "%.2f", a / b }')" "${own:--}"
  total=$((total + scanned))
  stop_run
done
mean=$(secs $((total / runs)))
echo "first scanned page after ${mean} s on average (goal: at most $goal s:" \
  "$(awk -v m="$mean" -v g="$goal" 'BEGIN { print (m <= g ? "met" : "not met") }'))"
