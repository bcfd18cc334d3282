#!/usr/bin/env bash
# The gateway's web and SMTP roads beside the gateways users run instead, each side taking
# turns in one run: squid + c-icap (virus_scan over clamd) on the web, ClamSMTP + clamd on
# SMTP, all on loopback, the peers under the configuration files of this folder and clamd
# on the engine stand-in's test signatures. See README.md.
#   bench/peers/run.sh            (as root; builds build/release through scripts/run.sh)
# VXL_RUN_BIN: a folder of built programs instead; VXL_BENCH_ROUNDS: rounds of turns
# (default 3); VXL_BENCH_SCALE: a fraction of the requests (default 1); VXL_BENCH_ROOT: the
# work folder (default a new one below /tmp, removed at the end unless given).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
cd "$top" || exit 1
rounds=${VXL_BENCH_ROUNDS:-3}
scale=${VXL_BENCH_SCALE:-1}
keep=${VXL_BENCH_ROOT:+1}
work=${VXL_BENCH_ROOT:-$(mktemp -d /tmp/peers-bench.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
chmod 755 "$work"  # squid and smtp-sink drop to accounts of their own: they reach their folders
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
fill() {  # template, output, NAME=VALUE...: a configuration file of this folder, filled in
  local t=$1 out=$2 kv
  shift 2
  cp "$here/$t" "$out"
  for kv in "$@"; do sed -i "s#@${kv%%=*}@#${kv#*=}#g" "$out"; done
}
pids_of() {  # processes whose command line names the given file
  pgrep -f -- "$1" | tr '\n' ' '
}
finish() {
  for p in "${cleanup_pids[@]}"; do kill "$p" 2>/dev/null; done
  # The run command stops the system on TERM.
  if [ -n "$run_pgid" ]; then
    kill -TERM "$run_pgid" 2>/dev/null
    for _ in $(seq 1 120); do kill -0 "$run_pgid" 2>/dev/null || break; sleep 0.5; done
  fi
  wait 2>/dev/null
  if [ -z "$keep" ]; then rm -rf "$work"; else echo "work folder: $work"; fi
}
trap finish EXIT

# The peers' packages (installed when missing; a peer that is still missing is skipped).
scripts/install-deps.sh "$here/packages.txt" >"$work/install.log" 2>&1 ||
  echo "the peers' packages could not all be installed (see $work/install.log)"
icap_modules=$(dirname "$(ls /usr/lib/x86_64-linux-gnu/c_icap/virus_scan.so /usr/lib/c_icap/virus_scan.so 2>/dev/null | head -1)")
have_clamd=$([ -x /usr/sbin/clamd ] && echo 1)
have_web=$([ -n "$have_clamd" ] && command -v squid >/dev/null && command -v c-icap >/dev/null &&
           [ -f "$icap_modules/virus_scan.so" ] && [ -f "$icap_modules/clamd_mod.so" ] && echo 1)
have_smtp=$([ -n "$have_clamd" ] && command -v clamsmtpd >/dev/null && echo 1)
[ -n "$have_web" ] || echo "web peer: skipped (squid, c-icap, libc-icap-mod-virus-scan, clamav-daemon not all installed)"
[ -n "$have_smtp" ] || echo "SMTP peer: skipped (clamsmtp, clamav-daemon not both installed)"

# The objects, served by nginx; the mail sink behind both SMTP sides.
www=$work/www
mkdir -p "$www" "$work/nginx" "$work/peer/tmp" "$work/rss"
head -c 4096 /dev/urandom >"$www/4k.bin"
head -c 1000000 /dev/urandom >"$www/1m.bin"
# the same kinds of object with a test signature's marker at their end: each side must refuse
# them, which shows that it scans objects of that kind whole
marker=VXL-KNOWN-TEST-MARKER-9f3c
{ head -c $((4096 - ${#marker})) "$www/4k.bin"; printf '%s' "$marker"; } >"$www/4k-marked.bin"
{ head -c $((1000000 - ${#marker})) "$www/1m.bin"; printf '%s' "$marker"; } >"$www/1m-marked.bin"
nginx_port=$(free_port)
d=$work/nginx
cat >"$d/nginx.conf" <<EOF
daemon off; master_process off; worker_processes 2; pid $d/nginx.pid; error_log $d/error.log;
events { worker_connections 4096; }
http { access_log off; sendfile on; client_body_temp_path $d/cb; proxy_temp_path $d/px;
  fastcgi_temp_path $d/fc; uwsgi_temp_path $d/uw; scgi_temp_path $d/sc;
  types { application/octet-stream bin; text/plain txt; }
  server { listen 127.0.0.1:$nginx_port backlog=4096; root $www; } }
EOF
/usr/sbin/nginx -p "$d" -c "$d/nginx.conf" &
cleanup_pids+=($!)
wait_port "$nginx_port" || { echo "nginx did not start"; exit 1; }
origin=http://127.0.0.1:$nginx_port
# Until the checks below, the sink keeps every mail in a folder of its own (its account's).
sink_port=$(free_port)
install -d -m 700 -o nobody "$work/sink"
/usr/sbin/smtp-sink -u nobody -d "$work/sink/%M" "127.0.0.1:$sink_port" 1024 &
sink_pid=$!
cleanup_pids+=($!)
wait_port "$sink_port" || { echo "smtp-sink did not start"; exit 1; }

# The gateway (built and run by the run command) on a root of its own, its SMTP rule to the
# sink; anti-spam off in the default profile (the peer has none).
root=$work/root
web_port=$(free_port) smtp_port=$(free_port)
mkdir -p "$root/opt/fwhost"
echo "smtp 127.0.0.1:$smtp_port 127.0.0.1:$sink_port {57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6} outbound" \
  >"$root/opt/fwhost/fwhost.conf"
echo "gateway: runtime root $root, web proxy 127.0.0.1:$web_port, SMTP 127.0.0.1:$smtp_port (output in $work/run.log)"
VXL_WEB_PROXY=127.0.0.1:$web_port VXL_SPAMD_ADDRESS=127.0.0.1:$(free_port) \
  setsid scripts/run.sh "$root" >"$work/run.log" 2>&1 </dev/null &
run_pgid=$!

# The peers: one clamd for both, on the same signatures as the engine stand-in.
clamd_pid="" squid_port="" clamsmtp_port=""
if [ -n "$have_clamd" ]; then
  mkdir -p "$work/peer/signatures"
  cp "$top/outside/vexlor-engine/signatures/"*.?db "$work/peer/signatures/"
  fill clamd.conf "$work/peer/clamd.conf" RUN="$work/peer" SIGNATURES="$work/peer/signatures"
  /usr/sbin/clamd -c "$work/peer/clamd.conf" >"$work/peer/clamd.out" 2>&1 &
  clamd_pid=$!
  cleanup_pids+=($!)
  for _ in $(seq 1 300); do [ -S "$work/peer/clamd.sock" ] && break; sleep 0.1; done
  [ -S "$work/peer/clamd.sock" ] || { echo "clamd did not start (see $work/peer/clamd.log)"; have_web="" have_smtp=""; }
fi
if [ -n "$have_web" ]; then
  icap_port=$(free_port) squid_port=$(free_port)
  # squid writes its own files (pid, log) as its account, in a folder of that account's
  install -d -m 755 -o "$(id -u proxy 2>/dev/null || echo 0)" "$work/squid"
  fill c-icap.conf "$work/peer/c-icap.conf" RUN="$work/peer" PORT="$icap_port" MODULES="$icap_modules"
  fill squid.conf "$work/peer/squid.conf" RUN="$work/squid" PORT="$squid_port" ICAP_PORT="$icap_port"
  c-icap -N -f "$work/peer/c-icap.conf" >"$work/peer/c-icap.out" 2>&1 &
  cleanup_pids+=($!)
  wait_port "$icap_port" 30 || echo "c-icap did not start (see $work/peer/c-icap-server.log)"
  squid -N -f "$work/peer/squid.conf" >"$work/peer/squid.out" 2>&1 &
  cleanup_pids+=($!)
  wait_port "$squid_port" 60 || { echo "squid did not start (see $work/squid/squid-cache.log)"; squid_port=""; }
fi
if [ -n "$have_smtp" ]; then
  clamsmtp_port=$(free_port)
  fill clamsmtpd.conf "$work/peer/clamsmtpd.conf" RUN="$work/peer" PORT="$clamsmtp_port" SINK="$sink_port"
  clamsmtpd -d 1 -f "$work/peer/clamsmtpd.conf" >"$work/peer/clamsmtpd.out" 2>&1 &
  cleanup_pids+=($!)
  wait_port "$clamsmtp_port" 30 || { echo "clamsmtpd did not start (see $work/peer/clamsmtpd.out)"; clamsmtp_port=""; }
fi

for _ in $(seq 1 3600); do
  grep -q "running; Ctrl-C stops the system." "$work/run.log" 2>/dev/null && break
  kill -0 "$run_pgid" 2>/dev/null || { echo "the run command ended (see $work/run.log)"; exit 1; }
  sleep 0.5
done
grep -q "running; Ctrl-C stops the system." "$work/run.log" || { echo "the gateway did not come up (see $work/run.log)"; exit 1; }
inst="$root/opt/fwhost/Vexlor KVD for QRS"
password=$(tr -d '\r\n' <"$root/var/lib/Vexlor/kvd-root-password")
(cd "$inst" && SETTINGSTOOL_PASSWORD="$password" ./settingstool -s kvd bool default \
   "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antispam/AntispamEnable" false) \
  >"$work/settingstool.log" 2>&1 || echo "gateway: anti-spam not turned off (see $work/settingstool.log)"
sleep 2

# Each side must refuse the test objects, or its rows say it: on the web the marked objects
# get no whole body (a block page, or the body cut off), on SMTP the marker reaches the sink
# in no mail.
whole() {  # proxy port, file, size: true when the client got the whole object
  [ "$(curl -s -o /dev/null -w '%{http_code} %{size_download}' -x "127.0.0.1:$1" "$origin/$2?check$RANDOM")" = "200 $3" ]
}
refuses() {  # side, proxy port
  local f ok=1
  for f in 4k-marked.bin:4096 1m-marked.bin:1000000; do
    whole "$2" "${f%%:*}" "${f#*:}" && { echo "$1: the marked ${f%%:*} reached the client whole; measured anyway"; ok=""; }
  done
  for f in 4k.bin:4096 1m.bin:1000000; do
    whole "$2" "${f%%:*}" "${f#*:}" || { echo "$1: the clean ${f%%:*} did not reach the client whole"; ok=""; }
  done
  [ -n "$ok" ] && echo "$1: the marked objects refused, the clean ones whole"
}
send_marked() {  # port, tag: a mail with the marker in its text, and a clean one
  python3 - "$1" "$2" "$marker" <<'EOF'
import smtplib, sys
port, tag, marker = int(sys.argv[1]), sys.argv[2], sys.argv[3]
for kind, text in (("marked", "a line\r\n%s\r\n" % marker), ("clean", "a clean line\r\n")):
    try:
        with smtplib.SMTP("127.0.0.1", port, timeout=60) as s:
            s.sendmail("check@example.com", ["sink@example.net"],
                       "Subject: %s %s\r\n\r\n%s" % (tag, kind, text))
    except (OSError, smtplib.SMTPException) as e:
        print("%s: %s mail: %s" % (tag, kind, e))
EOF
}
for _ in $(seq 1 120); do whole "$web_port" 4k.bin 4096 && break; sleep 1; done
refuses gateway "$web_port"
[ -n "$squid_port" ] && refuses squid+c-icap "$squid_port"
send_marked "$smtp_port" gateway-check
[ -n "$clamsmtp_port" ] && send_marked "$clamsmtp_port" ClamSMTP-check
sleep 1
for side in gateway ${clamsmtp_port:+ClamSMTP}; do
  clean=$(grep -l "^Subject: $side-check clean" -r "$work/sink" 2>/dev/null | wc -l)
  marked=$(grep -l "^Subject: $side-check marked" -r "$work/sink" 2>/dev/null | xargs -r grep -l "$marker" | wc -l)
  echo "$side: the clean mail delivered $clean time(s), the marker delivered in $marked mail(s)$([ "$clean" = 1 ] && [ "$marked" = 0 ] || echo "; measured anyway")"
done
# the sink for the rows keeps nothing
kill "$sink_pid"; wait "$sink_pid" 2>/dev/null
/usr/sbin/smtp-sink -u nobody "127.0.0.1:$sink_port" 1024 &
cleanup_pids+=($!)
wait_port "$sink_port" || { echo "smtp-sink did not start again"; exit 1; }

# The processes on each side's path, for the memory row.
ours_pids() {
  local p exe
  for p in /proc/[0-9]*; do
    exe=$(readlink "$p/exe" 2>/dev/null) || continue
    case "$exe" in
      "$root"/*/fwhost | "$root"/*/scansvc | "$root"/*/comphost | "$root"/*/reqqueue | "$root"/*/vexlor-engine)
        printf '%s ' "${p#/proc/}" ;;
    esac
  done
}
web_peer_pids() { echo "$(pids_of "$work/peer/squid.conf") $(pids_of "$work/peer/c-icap.conf") $clamd_pid"; }

n() { python3 -c "print(max(16, int($1 * $scale)))"; }
n4k=$(n 3200) n4k1=$(n 400) n1m=$(n 480) nsmtp=$(n 1600)
results=$work/results.txt
: >"$results"
field() { python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(d.get(sys.argv[2]))" "$1" "$2"; }
record() {  # round, row, side, json [peak MB]
  local errs why
  errs=$(field "$4" errors) why=$(field "$4" first_error)
  echo "$2|$3|$4|${5:-}" >>"$results"
  printf '  %-26s %-15s %s%s%s\n' "$2" "$3" "$(python3 -c "import json,sys; d=json.loads(sys.argv[1])
print('  '.join('%s %s' % (k, v) for k, v in d.items() if k in ('req_s', 'mb_s', 'mails_s', 'p50_ms')))" "$4")" \
    "${5:+  peak RSS $5 MB}" "$([ "$errs" != 0 ] && echo "  errors $errs (first: $why)")"
}
web_row() {  # round, row, side, proxy port, file, size, requests, clients, [pids for the memory row]
  local out peak="" stop=$work/rss/stop.$RANDOM
  if [ -n "${9:-}" ]; then
    python3 "$here/rss.py" "$stop" $9 >"$stop.out" &
  fi
  out=$(python3 "$here/webload.py" "127.0.0.1:$4" "$origin/$5?$3$1$RANDOM" "$6" "$7" "$8")
  if [ -n "${9:-}" ]; then touch "$stop"; wait $!; peak=$(head -1 "$stop.out"); fi
  record "$1" "$2" "$3" "$out" "$peak"
  [ -n "${9:-}" ] && printf '  %-42s at the peak: %s MB\n' "" "$(sed -n 2p "$stop.out")"
  return 0
}
smtp_row() {  # round, side, port, mails
  record "$1" "SMTP 20 KB, 16 clients" "$2" "$(python3 "$here/smtpload.py" "127.0.0.1:$3" 20000 "$4" 16 "$2$1$RANDOM")"
}
# One warm-up request a side.
python3 "$here/webload.py" "127.0.0.1:$web_port" "$origin/4k.bin?warm" 4096 16 16 >/dev/null
[ -n "$squid_port" ] && python3 "$here/webload.py" "127.0.0.1:$squid_port" "$origin/4k.bin?warm" 4096 16 16 >/dev/null

echo "rounds: $rounds; web 4 KiB ${n4k} and ${n4k1} requests, 1 MB ${n1m}, SMTP ${nsmtp} mails a turn; load $(cut -d' ' -f1-3 /proc/loadavg)"
for r in $(seq 1 "$rounds"); do
  echo "round $r (load $(cut -d' ' -f1-3 /proc/loadavg)):"
  # the sides take turns, the one that goes first changing every round
  if [ $((r % 2)) = 1 ]; then order="ours peer"; else order="peer ours"; fi
  for side in $order; do
    if [ "$side" = ours ]; then
      web_row "$r" "web 4 KiB, 16 clients" gateway "$web_port" 4k.bin 4096 "$n4k" 16
    elif [ -n "$squid_port" ]; then
      web_row "$r" "web 4 KiB, 16 clients" squid+c-icap "$squid_port" 4k.bin 4096 "$n4k" 16
    fi
  done
  for side in $order; do
    if [ "$side" = ours ]; then
      web_row "$r" "web 4 KiB, 1 client" gateway "$web_port" 4k.bin 4096 "$n4k1" 1
    elif [ -n "$squid_port" ]; then
      web_row "$r" "web 4 KiB, 1 client" squid+c-icap "$squid_port" 4k.bin 4096 "$n4k1" 1
    fi
  done
  for side in $order; do
    if [ "$side" = ours ]; then
      web_row "$r" "web 1 MB, 16 clients" gateway "$web_port" 1m.bin 1000000 "$n1m" 16 "$(ours_pids)"
    elif [ -n "$squid_port" ]; then
      web_row "$r" "web 1 MB, 16 clients" squid+c-icap "$squid_port" 1m.bin 1000000 "$n1m" 16 "$(web_peer_pids)"
    fi
  done
  for side in $order; do
    if [ "$side" = ours ]; then
      smtp_row "$r" gateway "$smtp_port" "$nsmtp"
    elif [ -n "$clamsmtp_port" ]; then
      smtp_row "$r" ClamSMTP "$clamsmtp_port" "$nsmtp"
    fi
  done
done

# Medians of the rounds, and the ratio ours / the peer's (rates: above 1 is better for the
# gateway; times and memory: below 1 is better).
echo
echo "medians of $rounds rounds (ratio: the gateway's / the peer's):"
python3 - "$results" <<'EOF'
import json, statistics, sys
rows = {}
for line in open(sys.argv[1]):
    row, side, js, peak = line.rstrip("\n").split("|")
    d = json.loads(js)
    d["peak"] = float(peak) if peak else None
    rows.setdefault(row, {}).setdefault(side, []).append(d)
def med(ds, k):
    v = [d[k] for d in ds if d.get(k) is not None]
    return statistics.median(v) if v else None
for row, sides in rows.items():
    keys = [("mails_s", "mails/s") if row.startswith("SMTP") else
            ("mb_s", "MB/s") if "1 MB" in row else ("req_s", "req/s")]
    keys.append(("p50_ms", "p50 ms"))
    if "1 MB" in row:
        keys.append(("peak", "peak RSS MB"))
    names = list(sides)
    ours = sides.get("gateway", [])
    peer = [s for s in names if s != "gateway"]
    parts = []
    for k, label in keys:
        a = med(ours, k)
        b = med(sides[peer[0]], k) if peer else None
        errors = sum(d["errors"] for ds in sides.values() for d in ds)
        txt = "%s %s" % (label, a)
        if b is not None:
            txt += " vs %s (%.2f)" % (b, a / b if a and b else 0)
        parts.append(txt)
    print("  %-24s gateway vs %s: %s; errors %d" % (row, peer[0] if peer else "no peer", "; ".join(parts),
          sum(d["errors"] for ds in sides.values() for d in ds)))
EOF
