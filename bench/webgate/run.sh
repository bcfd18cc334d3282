#!/usr/bin/env bash
# Downloads of 1 KB, 1 MB and 100 MB (16 clients at once) through the web proxy with the web
# filter and the real scanning side, as ratios to nginx direct, a plain relay (socat), fwhost
# without filters, squid, and squid + c-icap (virus_scan) + clamd over the same signatures;
# then fwhost's peak RSS on a 1 GB download beside squid's and c-icap's. See README.md.
#   bench/webgate/run.sh            (builds build/release through scripts/run.sh)
# VXL_RUN_BIN: a folder of built programs instead; VXL_BENCH_SCALE: a fraction of the
# requests (default 1); VXL_BENCH_ROOT: the work folder (default a new one below /tmp);
# VXL_BENCH_ENGINE_CLIENTS: the scanning service's engine clients (as installed: 8).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top"
scale=${VXL_BENCH_SCALE:-1}
work=${VXL_BENCH_ROOT:-$(mktemp -d /tmp/webgate-bench.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
parallel=16
declare -a cleanup_pids=()
run_pgid=""

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # port, seconds
  for _ in $(seq 1 $((${2:-30} * 10))); do
    (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
pid_on_port() {  # the process listening on a loopback port
  ss -ltnpH "sport = :$1" 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1
}
peak_rss_mb() {  # VmHWM of the given processes, summed, in MB
  local sum=0 kb
  for p in "$@"; do
    kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo $((sum / 1024))
}
finish() {
  for p in "${cleanup_pids[@]}"; do kill "$p" 2>/dev/null; done
  # The run command stops the system on TERM.
  if [ -n "$run_pgid" ]; then
    kill -TERM "$run_pgid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$run_pgid" 2>/dev/null || break; sleep 0.5; done
  fi
  wait 2>/dev/null
}
trap finish EXIT

# The files, and nginx serving them.
www=$work/www
mkdir -p "$www" "$work/nginx"
head -c 1000 /dev/urandom >"$www/1k.bin"
head -c 1000000 /dev/urandom >"$www/1m.bin"
head -c 100000000 /dev/urandom >"$www/100m.bin"
head -c 1000000000 /dev/zero | tr '\0' 'g' >"$www/1g.bin"
printf '%s\n' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$www/eicar.txt"
nginx_port=$(free_port)
d=$work/nginx
cat >"$d/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 1; pid $d/nginx.pid; error_log $d/error.log;
events { worker_connections 1024; }
http { access_log off; sendfile on; client_body_temp_path $d/cb; proxy_temp_path $d/px;
  fastcgi_temp_path $d/fc; uwsgi_temp_path $d/uw; scgi_temp_path $d/sc;
  types { application/octet-stream bin; text/plain txt; }
  server { listen 127.0.0.1:$nginx_port backlog=1024; root $www; } }
EOF
/usr/sbin/nginx -p "$d" -c "$d/nginx.conf" &
cleanup_pids+=($!)
wait_port "$nginx_port" || { echo "nginx did not start"; exit 1; }
origin=http://127.0.0.1:$nginx_port

# The system with the web filter (built and run by the run command), on its own root.
web_port=$(free_port)
echo "system: runtime root $work/root, web proxy 127.0.0.1:$web_port (output in $work/run.log)"
VXL_WEB_PROXY=127.0.0.1:$web_port VXL_SPAMD_ADDRESS=127.0.0.1:$(free_port) \
  setsid scripts/run.sh "$work/root" >"$work/run.log" 2>&1 </dev/null &
run_pgid=$!
wait_port "$web_port" 1800 || { echo "the web proxy did not start (see $work/run.log)"; exit 1; }
# Ready when the test file gets the threat page: the filter joined the store and the scanning
# service finds it. Otherwise the downloads are measured anyway, and that is said.
threat_page() {  # seconds: true once the test file gets the threat page
  for _ in $(seq 1 "$1"); do
    curl -s -x "http://127.0.0.1:$web_port" "$origin/eicar.txt?ready$RANDOM" | grep -q "detected a threat" && return 0
    sleep 1
  done
  return 1
}
threat_page 180 || echo "webgate: the test file was never refused as a threat in 180 s (see $work/root/var/log);" \
                        "measured anyway"
fwdir=$work/root/opt/fwhost
# VXL_BENCH_ENGINE_CLIENTS: the scanning service's engine clients ("RpcSEClients", 8 as
# installed), set through the installed settingstool, the service restarted to take them:
# that many scans run at once.
if [ -n "${VXL_BENCH_ENGINE_CLIENTS:-}" ]; then
  inst="$fwdir/Vexlor KVD for QRS"
  password=$(tr -d '\r\n' <"$work/root/var/lib/Vexlor/kvd-root-password")
  (cd "$inst" && SETTINGSTOOL_PASSWORD="$password" ./settingstool -s kvd uint default \
     "/VexlorScanSrv_1.0/Application Settings/RpcSEClients" "$VXL_BENCH_ENGINE_CLIENTS" &&
   export VXL_ROOT="$work/root" && ./net stop "Vexlor for QRS Scanning Service" &&
   ./net start "Vexlor for QRS Scanning Service") >>"$work/engine-clients.log" 2>&1 ||
    echo "RpcSEClients: not set (see $work/engine-clients.log)"
  threat_page 120 || echo "webgate: no threat page after the scanning service's restart; measured anyway"
  echo "scanning service: RpcSEClients $VXL_BENCH_ENGINE_CLIENTS"
fi
sigs="$work/root/usr/lib/Vexlor/Scanning Engine/signatures"
fw_pid=$(pid_on_port "$web_port")

# The plain relay, fwhost without filters.
socat_port=$(free_port)
socat TCP-LISTEN:"$socat_port",bind=127.0.0.1,fork,reuseaddr,backlog=1024 TCP:127.0.0.1:"$nginx_port" &
cleanup_pids+=($!)
plain_port=$(free_port)
mkdir -p "$work/plain" && : >"$work/plain/fwhost.conf"
(cd "$fwdir" && exec ./fwhost --no-filters --config "$work/plain/fwhost.conf" --web-proxy "127.0.0.1:$plain_port") \
  >"$work/plain/fwhost.log" 2>&1 &
cleanup_pids+=($!)

# squid (no cache), and squid with c-icap's virus_scan over clamd with the same signatures.
# c-icap begins its answer after 32 KiB: squid holds at most 64 KiB of a response for a
# service that has not begun its answer, so a larger download stalls otherwise (see
# bench/peers/README.md).
squid_conf() {  # port, name, extra lines
  mkdir -p "$work/$2"
  chmod 1777 "$work/$2"  # squid writes its log as its own user
  cat >"$work/$2/squid.conf" <<EOF
http_port 127.0.0.1:$1
http_access allow all
cache deny all
cache_mem 8 MB
pid_filename $work/$2/squid.pid
cache_log $work/$2/cache.log
access_log none
coredump_dir $work/$2
max_filedescriptors 4096
$3
EOF
}
squid_port="" icap_squid_port="" icap_pids=()
if command -v squid >/dev/null; then
  squid_port=$(free_port)
  squid_conf "$squid_port" squid ""
  squid -N -f "$work/squid/squid.conf" >"$work/squid/console.log" 2>&1 &
  cleanup_pids+=($!)
  wait_port "$squid_port" 30 || { echo "squid did not start (see $work/squid/cache.log)"; squid_port=""; }
else
  echo "squid: skipped (not installed; apt-get install squid)"
fi
vs_module=$(ls /usr/lib/x86_64-linux-gnu/c_icap/virus_scan.so /usr/lib/c_icap/virus_scan.so 2>/dev/null | head -1)
clamd_module=$(ls /usr/lib/x86_64-linux-gnu/c_icap/clamd_mod.so /usr/lib/c_icap/clamd_mod.so 2>/dev/null | head -1)
if [ -n "$squid_port" ] && command -v c-icap >/dev/null && command -v clamd >/dev/null && [ -n "$vs_module" ] &&
   [ -n "$clamd_module" ]; then
  c=$work/icap
  mkdir -p "$c/tmp"
  chmod 1777 "$c" "$c/tmp"
  cat >"$c/clamd.conf" <<EOF
LocalSocket $c/clamd.sock
DatabaseDirectory $sigs
Foreground yes
LogFile $c/clamd.log
PidFile $c/clamd.pid
StreamMaxLength 2000M
MaxScanSize 2000M
MaxFileSize 2000M
EOF
  clamd -c "$c/clamd.conf" >"$c/clamd.console.log" 2>&1 &
  icap_pids+=($!)
  cleanup_pids+=($!)
  icap_port=$(free_port)
  cat >"$c/c-icap.conf" <<EOF
PidFile $c/c-icap.pid
CommandsSocket $c/c-icap.ctl
Port 127.0.0.1:$icap_port
TmpDir $c/tmp
ServerLog $c/server.log
AccessLog $c/access.log
MaxServers 4
ThreadsPerChild 16
Module common $clamd_module
clamd_mod.ClamdSocket $c/clamd.sock
Service virus_scan $vs_module
virus_scan.DefaultEngine clamd
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GRAPHICS STREAM DOCUMENT
virus_scan.MaxObjectSize 2000M
virus_scan.SendPercentData 1
virus_scan.StartSendPercentDataAfter 32K
EOF
  for _ in $(seq 1 60); do [ -S "$c/clamd.sock" ] && break; sleep 1; done
  c-icap -N -f "$c/c-icap.conf" >"$c/c-icap.console.log" 2>&1 &
  icap_pids+=($!)
  cleanup_pids+=($!)
  icap_squid_port=$(free_port)
  squid_conf "$icap_squid_port" squid-icap "icap_enable on
icap_service scan respmod_precache bypass=0 icap://127.0.0.1:$icap_port/virus_scan
adaptation_access scan allow all"
  squid -N -f "$work/squid-icap/squid.conf" >"$work/squid-icap/console.log" 2>&1 &
  cleanup_pids+=($!)
  wait_port "$icap_port" 30 && wait_port "$icap_squid_port" 30 || { echo "squid + c-icap did not start"; icap_squid_port=""; }
  if [ -n "$icap_squid_port" ] &&
     ! curl -s -x "http://127.0.0.1:$icap_squid_port" "$origin/eicar.txt" | grep -qi -e virus -e eicar -e vexlor; then
    echo "squid + c-icap: the test file was not refused (signatures not loaded?); measured anyway"
  fi
else
  echo "squid + c-icap + clamd: skipped (apt-get install squid c-icap libc-icap-mod-virus-scan clamav-daemon)"
fi
wait_port "$plain_port" 30 || echo "fwhost without filters did not start (see $work/plain/fwhost.log)"

# The runs: name, proxy (or "-" for none), base URL.
configs=("webgate:127.0.0.1:$web_port:$origin" "nginx:-:$origin" "socat:-:http://127.0.0.1:$socat_port"
         "fwhost:127.0.0.1:$plain_port:$origin")
[ -n "$squid_port" ] && configs+=("squid:127.0.0.1:$squid_port:$origin")
[ -n "$icap_squid_port" ] && configs+=("squid+c-icap:127.0.0.1:$icap_squid_port:$origin")
sizes=("1k.bin:1000:2000" "1m.bin:1000000:400" "100m.bin:100000000:32")
goal_web=0 goal_nginx=0 goal_floor=0
floor_bench=$(cd "${VXL_RUN_BIN:-build/release/bin}" 2>/dev/null && pwd)/webgate_floor_bench
printf '%-6s %-13s %10s %10s %10s %6s | %s\n' size via p50_ms p99_ms MB/s errors "webgate's MB/s as a multiple; p50 ratio"
for s in "${sizes[@]}"; do
  IFS=: read -r file size count <<<"$s"
  n=$(python3 -c "print(max($parallel, int($count * $scale)))")
  web_mbs=0 web_p50=0
  for c in "${configs[@]}"; do
    name=${c%%:*}; rest=${c#*:}
    if [ "${rest%%:*}" = "-" ]; then proxy=(); base=${rest#-:}
    else proxy=(--proxy "${rest%%:*}:$(cut -d: -f2 <<<"$rest")"); base=$(cut -d: -f3- <<<"$rest"); fi
    # Each run its own query, and load.py numbers every request within it: no verdict of an
    # earlier download is reused.
    out=$(python3 "$here/load.py" "${proxy[@]}" "$base/$file?$name$RANDOM" "$size" "$n" "$parallel")
    read -r a b m e < <(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(d['p50_ms'], d['p99_ms'], d['mb_s'], d['errors'])" "$out")
    why=$(python3 -c "import json,sys; e=json.loads(sys.argv[1])['first_error']; print(' (first: %s)' % e if e else '')" "$out")
    if [ "$name" = webgate ]; then web_mbs=$m web_p50=$a; fi
    if [ "$file" = 1m.bin ] && [ "$name" = webgate ]; then goal_web=$m; fi
    if [ "$file" = 1m.bin ] && [ "$name" = nginx ]; then goal_nginx=$m; fi
    ratio=$(python3 -c "w=$web_mbs; m=$m; lw=$web_p50; l=$a
print('%.2fx; %.2f' % (w / m if m else 0, lw / l if lw and l else 0))")
    printf '%-6s %-13s %10s %10s %10s %6s | %s%s\n' "$file" "$name" "$a" "$b" "$m" "$e" "$ratio" "$why"
  done
  if [ "$file" = 1m.bin ]; then
    # The memory on the path after the 1 MB downloads (the 1 KB ones came before): the peaks
    # of fwhost and of the runtime root's scanning side, then fwhost once it has been idle.
    path_pids=()
    for p in /proc/[0-9]*; do
      case $(readlink "$p/exe" 2>/dev/null) in
        "$work/root/"*/scansvc | "$work/root/"*/comphost | "$work/root/"*/vexlor-engine) path_pids+=("${p#/proc/}") ;;
      esac
    done
    echo "1m.bin peak RSS: fwhost $(peak_rss_mb "$fw_pid") MB; with scansvc, comphost and the engine" \
         "$(peak_rss_mb "$fw_pid" "${path_pids[@]}") MB"
    sleep 12
    echo "1m.bin fwhost idle 12 s later: $(($(awk '/^VmRSS:/ {print $2}' "/proc/$fw_pid/status" 2>/dev/null || echo 0) / 1024)) MB"
    # The floor: libclamav alone on as many 1 MB objects, as many at once, with the engine
    # stand-in's set-up (p50 column: a scan's wall time on its thread).
    if [ -x "$floor_bench" ]; then
      out=$("$floor_bench" "$sigs" "$size" "$parallel" "$n" 2>/dev/null)
      read -r a m e < <(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(d['ms_per_scan'], d['mb_s'], d['not_clean'])" "$out")
      goal_floor=$m
      ratio=$(python3 -c "w=$web_mbs; m=$m
print('%.2fx; -' % (w / m if m else 0))")
      printf '%-6s %-13s %10s %10s %10s %6s | %s\n' "$file" "libclamav" "$a" "-" "$m" "$e" "$ratio"
    else
      echo "1m.bin libclamav alone: skipped ($floor_bench not built: ninja -C build/release webgate_floor_bench)"
    fi
  fi
done

# The goal: 1 MB downloads through webgate at 0.7 of nginx direct or more (every URL its own,
# so that each download is scanned).
python3 -c "w=float('$goal_web' or 0); n=float('$goal_nginx' or 0); f=float('$goal_floor' or 0); r=w / n if n else 0
print('1 MB, %d clients: webgate %.1f MB/s, nginx direct %.1f MB/s, ratio %.2f; goal >= 0.7: %s'
      % ($parallel, w, n, r, 'met' if r >= 0.7 else 'not met'))
if f and n:
    print('  libclamav alone (%d at once, no cache): %.1f MB/s = %.2f of nginx direct, the most webgate can reach here;'
          ' webgate at %.2f of it' % ($parallel, f, f / n, w / f))"

# Peak RSS on a 1 GB download (VmHWM since start).
echo
echo "peak RSS on a 1 GB download:"
python3 "$here/load.py" --proxy "127.0.0.1:$web_port" "$origin/1g.bin?rss" 1000000000 1 1 >"$work/rss-webgate.json"
echo "  fwhost + webgate: $(peak_rss_mb "$fw_pid") MB ($(cat "$work/rss-webgate.json"))"
if [ -n "$squid_port" ]; then
  python3 "$here/load.py" --proxy "127.0.0.1:$squid_port" "$origin/1g.bin?rss" 1000000000 1 1 >/dev/null
  echo "  squid: $(peak_rss_mb $(pgrep -f "$work/squid/squid.conf")) MB"
fi
if [ -n "$icap_squid_port" ]; then
  python3 "$here/load.py" --proxy "127.0.0.1:$icap_squid_port" "$origin/1g.bin?rss" 1000000000 1 1 >/dev/null
  echo "  squid (with c-icap): $(peak_rss_mb $(pgrep -f "$work/squid-icap/squid.conf")) MB," \
       "c-icap + clamd: $(peak_rss_mb "${icap_pids[@]}" $(pgrep -f "$work/icap/c-icap.conf")) MB"
fi
echo "work folder: $work"
