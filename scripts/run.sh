#!/usr/bin/env bash
# Builds (if needed) the distribution, installs it with its installer into a runtime root
# and runs the system there on loopback (as root, like the installer).
#   scripts/run.sh [ROOT]   ROOT is the runtime root (default: .run/ in the checkout)
# gwsetup's scripted wizard installs into the root's real folders; a later run with the same
# distribution starts what is installed, one with a rebuilt distribution removes the old one
# (keeping its settings) and installs the new one over them. Ctrl-C stops everything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
started_ns=$(date +%s%N)
# seconds since the run command started, one decimal
since_start() { local ms=$((($(date +%s%N) - started_ns) / 1000000)); printf '%d.%d' $((ms / 1000)) $((ms % 1000 / 100)); }
# VXL_RUN_BIN names the bin folder of another build, whose dist/gwsetup is installed
# (nothing is built then).
if [ -z "${VXL_RUN_BIN:-}" ]; then
  scripts/install-deps.sh
  # Only the distribution (the target dist: the installer and everything it carries);
  # scripts/test.sh builds the rest.
  scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVXL_SANITIZE= -- dist
fi
bin=$(cd "${VXL_RUN_BIN:-build/release/bin}" && pwd)
dist=$bin/../dist/gwsetup
if [ ! -f "$dist" ]; then
  echo "the distribution $dist is not built; nothing to install."
  exit 1
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "the installer runs as root: run scripts/run.sh as root (sudo scripts/run.sh where you are not)"
  exit 1
fi
umask 022
root=${1:-${VXL_ROOT:-$top/.run}}
# Everything below the runtime root runs as root: the root folder and every folder on the
# way to it must be root's and writable by no other account (a root folder with the sticky
# bit, such as /tmp, may be on the way: nobody else can rename or remove what it holds).
# A folder another account made or can write there would let it put its own files in place.
unsafe_folder() {  # FOLDER: prints why it is unsafe, nothing when it is safe
  local owner mode kind
  read -r owner mode kind < <(stat -c '%u %a %F' -- "$1" 2>/dev/null) || { echo "\"$1\" cannot be examined"; return; }
  [ "$kind" = directory ] || { echo "\"$1\" is not a folder"; return; }
  [ "$owner" = 0 ] || { echo "\"$1\" belongs to another account (uid $owner)"; return; }
  local m=$((8#$mode))
  if ((m & 8#022)) && ! ((m & 8#1000)); then echo "other accounts can write \"$1\""; fi
  return 0
}
check_folders() {  # FOLDER...: every existing one and every folder above it, or the run stops
  local dir why
  for dir in "$@"; do
    dir=$(realpath -m -- "$dir")
    while [ ! -e "$dir" ]; do dir=$(dirname -- "$dir"); done
    while :; do
      why=$(unsafe_folder "$dir")
      if [ -n "$why" ]; then
        echo "the runtime root $root is refused: $why (the root folder and every folder on the way to"
        echo "it must be root's and writable by no other account); choose or make another one"
        exit 1
      fi
      [ "$dir" = / ] && break
      dir=$(dirname -- "$dir")
    done
  done
}
check_folders "$root"
mkdir -p "$root"
export VXL_ROOT=$(cd "$root" && pwd)
# again (another account may have made it meanwhile), and the folders inside it that the
# installation and this command write into
check_folders "$VXL_ROOT" "$VXL_ROOT"/{opt,opt/fwhost,usr,usr/lib,etc,run,tmp,var,var/lib,var/lib/Vexlor,var/lib/vxlrun,var/log,var/run,var/tmp}
# root's password in the store, made by the first installation: read only from a plain file
# of root's with mode 0600 (anything else there is refused)
password_file=$VXL_ROOT/var/lib/Vexlor/kvd-root-password
if [ -e "$password_file" ] || [ -L "$password_file" ]; then
  if [ -L "$password_file" ] || [ ! -f "$password_file" ] || [ "$(stat -c '%u %a' -- "$password_file")" != "0 600" ]; then
    echo "the password file $password_file is refused: it must be a plain file of root's with mode 0600"
    echo "(another account may have put it there); remove it, or the runtime root"
    exit 1
  fi
fi
read_password_file() { [ -f "$password_file" ] && [ ! -L "$password_file" ] && head -n1 -- "$password_file" | tr -d '\r'; }

# Where the installation puts things: the firewall host's folder holds the firewall
# stand-in and the product's two folders; the engine and the updater lie in common files.
fw=$VXL_ROOT/opt/fwhost
inst="$fw/Vexlor KVD for QRS"
plugin="$fw/Vexlor for ROR eda ZAR"
engine="$VXL_ROOT/usr/lib/Vexlor/Scanning Engine"
logs=$VXL_ROOT/var/log
setup_log=$VXL_ROOT/var/lib/Vexlor/Logs/dor-ivo-setup.log
# the run command's own files: the wizard scripts it plays, the installed distribution's hash
state=$VXL_ROOT/var/lib/vxlrun
mkdir -p "$logs" "$state"
chmod 755 "$state"
# One run command on a root at a time: two would stop, install and start the same services
# against each other (and the second would keep the first one's "disabled" start types as the
# services' own). The lock is held by this shell alone (the programs it leaves running close
# it first), so that it goes with the run command however it ends.
run_lock_file=$state/run.lock
exec {run_lock}>>"$run_lock_file"
if ! flock -n "$run_lock"; then
  echo "another run command runs on the runtime root $VXL_ROOT (pid $(head -c 20 "$run_lock_file" 2>/dev/null | tr -cd 0-9)):"
  echo "stop it first (Ctrl-C there), or name another root; nothing was changed"
  exit 1
fi
echo "$$" >"$run_lock_file"
echo "runtime root:   $VXL_ROOT"

# The services get the environment of whoever starts them: these addresses reach the
# store's service, svcmanager and, through it, every service it starts.
export KVD_LOCAL_ADDRESS=${KVD_LOCAL_ADDRESS:-127.0.0.1:2055}
export KVD_REMOTE_ADDRESS=${KVD_REMOTE_ADDRESS:-127.0.0.1:2056}
spamd_address=${VXL_SPAMD_ADDRESS:-127.0.0.1:783}
web_proxy=${VXL_WEB_PROXY:-127.0.0.1:8080}
# the web console's address: loopback, like everything else the run command starts
console_address=${VXL_CONSOLE_ADDRESS:-127.0.0.1}
port_open() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }
svc_log() { local n=${1,,}; echo "$logs/services/${n// /_}.log"; }
installed() {
  "$bin/vxlreg" get HKLM 'SOFTWARE\Vexlor\Setup\Vexlor for ROR eda ZAR\Settings' ProductGUID >/dev/null 2>&1
}
# The installed net program starts a service of the service layer, or stops one and
# waits until it has stopped.
net() { [ -x "$inst/net" ] && (cd "$inst" && ./net "$@") >>"$logs/run.log" 2>&1; }
# The COM servers svcmanager starts, in their start order.
com_services=("Vexlor for QRS Components Host" "Vexlor for QRS Requests Queue" "Vexlor for QRS Scanning Service")
pids=()  # programs run here in the foreground: spamd's keeper, the task timer, the start-up probe's web server
# They are written down too, each with its start time (a pid another process took since is left
# alone): a run command that was killed outright leaves them running, and the next one ends
# them, and the spamd of its pid file, before anything else (a keeper left behind would keep
# its spamd on the address beside the new one, and the old task timer ran on beside the new).
own_programs=$state/run-programs
start_time() {  # PID: its start time (the 22nd field of its stat)
  local s
  s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  s=${s##*) }
  set -- $s
  [ -n "${20:-}" ] && echo "${20}"
}
own_program() {
  pids+=("$1")
  echo "$1 $(start_time "$1" || echo 0)" >>"$own_programs"
}
end_leftovers() {
  local p t left=() alive=() n
  if [ -f "$own_programs" ]; then
    while read -r p t; do
      case "$p" in '' | *[!0-9]*) continue ;; esac
      [ "$(start_time "$p" 2>/dev/null)" = "$t" ] && left+=("$p")
    done <"$own_programs"
  fi
  p=$(head -c 20 "$VXL_ROOT/var/run/spamd.pid" 2>/dev/null | tr -cd 0-9 || true)
  if [ -n "$p" ] && tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -qF -- "--pidfile $VXL_ROOT/var/run/spamd.pid"; then
    left+=("$p")
  fi
  rm -f "$own_programs"
  [ ${#left[@]} -gt 0 ] || return 0
  echo "ending what the run before this one left running: ${left[*]}" >>"$logs/run.log"
  kill -TERM "${left[@]}" 2>/dev/null || true
  for ((n = 0; n < 50; n++)); do
    alive=()
    for p in "${left[@]}"; do kill -0 "$p" 2>/dev/null && alive+=("$p"); done
    [ ${#alive[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  kill -KILL "${alive[@]}" 2>/dev/null || true
}
# Every service of the installation, in its stop order: the firewall host first (the source of
# the traffic: its calls would start the COM servers again), the start/stop manager (so that it
# restarts nothing), the console, the COM servers in reverse start order (the scanning service
# calls the others), the engine, the store last.
all_services=("fwsrv" "Vexlor SSM" "Vexlor KVD Web Console")
for ((i = ${#com_services[@]} - 1; i >= 0; i--)); do all_services+=("${com_services[i]}"); done
all_services+=("VexlorEngine" "Vexlor KVD")
service_key() { echo "SYSTEM\\CurrentControlSet\\Services\\$1"; }
# While the system stops, no service may be started (an activation by a caller still running,
# an engine start by a scanning service on its way out): each one's start type is "disabled"
# (4) meanwhile; the ones they had are kept in a file until every process has ended, so that a
# stop cut short leaves them for the next one to put back.
start_types=$state/start-types
disable_starts() {
  [ -f "$start_types" ] && return 0
  local s t
  : >"$start_types.tmp"
  for s in "${all_services[@]}"; do
    t=$("$bin/vxlreg" get-dword HKLM "$(service_key "$s")" Start 2>/dev/null) || continue
    printf '%s\t%s\n' "$t" "$s" >>"$start_types.tmp"
  done
  mv "$start_types.tmp" "$start_types"
  while IFS=$'\t' read -r t s; do
    "$bin/vxlreg" set-dword HKLM "$(service_key "$s")" Start 4 >>"$logs/run.log" 2>&1 || true
  done <"$start_types"
}
restore_starts() {
  [ -f "$start_types" ] || return 0
  local s t
  while IFS=$'\t' read -r t s; do
    "$bin/vxlreg" set-dword HKLM "$(service_key "$s")" Start "$t" >>"$logs/run.log" 2>&1 || true
  done <"$start_types"
  rm -f "$start_types"
}
# The processes of the installed system: those whose program lies in one of its folders. One
# find for the whole process table (a program per process took a second and more on a busy
# machine, and the waits below ask for them ten times a second).
glob_quote() { local s=$1; s=${s//\\/\\\\}; s=${s//\*/\\*}; s=${s//\?/\\?}; s=${s//\[/\\[}; printf '%s' "$s"; }
system_pids() {
  find /proc -mindepth 2 -maxdepth 2 -name exe \( -lname "$(glob_quote "$fw")/*" \
    -o -lname "$(glob_quote "$VXL_ROOT/usr/lib/Vexlor")/*" \) -printf '%h\n' 2>/dev/null | sed 's|^/proc/||' || true
}
# Waits up to $1 tenths of a second (of the clock, however long a look takes) until no
# process of the system is left.
none_left() {
  local until=$((${EPOCHREALTIME/./} / 1000 + $1 * 100))
  while [ $((${EPOCHREALTIME/./} / 1000)) -lt "$until" ]; do
    [ -z "$(system_pids)" ] && return 0
    sleep 0.1
  done
  [ -z "$(system_pids)" ]
}
stop_all() {
  disable_starts
  net stop "fwsrv" || true
  [ -x "$inst/svcmanager" ] && (cd "$inst" && ./svcmanager -b) >>"$logs/run.log" 2>&1 || true
  net stop "Vexlor KVD Web Console" || true
  for ((i = ${#com_services[@]} - 1; i >= 0; i--)); do net stop "${com_services[i]}" || true; done
  net stop "VexlorEngine" || true
  [ -x "$inst/confstore" ] && (cd "$inst" && ./confstore -b) >>"$logs/run.log" 2>&1 || true
  for p in ${pids[@]+"${pids[@]}"}; do kill -TERM "$p" 2>/dev/null || true; done
  for p in ${pids[@]+"${pids[@]}"}; do wait "$p" 2>/dev/null || true; done
  pids=()
  rm -f "$own_programs"
  # what is left (a program a service started, a process that ignores its stop) gets SIGTERM,
  # then SIGKILL
  if ! none_left 50; then
    echo "still running after the services' stop: $(system_pids | tr '\n' ' ')" >>"$logs/run.log"
    kill -TERM $(system_pids) 2>/dev/null || true
    none_left 100 || kill -KILL $(system_pids) 2>/dev/null || true
    none_left 100 || return 1
  fi
  restore_starts
}

# Plays a wizard script through gwsetup (the script must be root's and writable by no one
# else); the run's output goes to gwsetup.console.log.
play() {
  local name=$1; shift
  local script=$state/$name.script
  cat >"$script"
  chmod 644 "$script"
  echo "gwsetup ($name): the scripted wizard, log $setup_log"
  VXL_SETUP_SCRIPT=$script "$dist" "$@" >>"$logs/gwsetup.console.log" 2>&1
}
setup_failed() {
  echo "$1 (exit code $2); the end of the setup log:"
  [ -f "$setup_log" ] && iconv -f UTF-16LE -t UTF-8 "$setup_log" 2>/dev/null | tr -d '\r' | tail -20
  exit 1
}
install_script() {
  cat <<EOF
wait 01_start 300
check notify_user
click start_next
wait 02_service_off 120
stop-service fwsrv
wait-enabled service_off_next 60
click service_off_next
EOF
  # over the settings a removal kept: use them, with the store's log-in the page offers
  [ "${1:-}" = old ] && printf 'wait 05_old_settings 120\nclick old_settings_next\n'
  cat <<EOF
wait 06_ready 120
click ready_install
wait 09_complete 1800
click complete_restart_later
EOF
}

# The web console's certificate (a new key, mode 0600), made once per root before the
# console first starts (the installation starts it).
make_certificate() {
  [ -f "$inst/server.pem" ] && return 0
  mkdir -p "$inst"
  (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
    -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
    -keyout "$inst/server.key.tmp" -out "$inst/server.crt" >/dev/null 2>&1 &&
    cat "$inst/server.key.tmp" "$inst/server.crt" > "$inst/server.pem" && rm -f "$inst/server.key.tmp")
  chmod 644 "$inst/server.crt"
}
make_certificate

end_leftovers
sum=$(sha256sum "$dist" | cut -d' ' -f1)
if installed; then
  # what a run before this one left running goes first; the start types a stop cut short kept
  # aside are put back in any case (this run starts the services)
  stop_all || echo "processes of a run before this one are still there: $(system_pids | tr '\n' ' ')"
  restore_starts
  if [ "$(cat "$state/installed.sha256" 2>/dev/null)" != "$sum" ]; then
    echo "a rebuilt distribution: the installed one is removed, keeping its settings"
    # The console's certificate lies in the folder the removal deletes: it is kept aside and
    # put back before the new installation starts the console (a browser that accepted it
    # goes on accepting it).
    kept_certificate=$state/console-certificate
    rm -rf "$kept_certificate"
    (umask 077 && mkdir -p "$kept_certificate")
    for f in server.pem server.crt; do
      if [ -f "$inst/$f" ]; then cp -p "$inst/$f" "$kept_certificate/$f"; fi
    done
    net start "fwsrv" || true
    code=0
    play remove /instMode remove <<EOF || code=$?
wait 02_service_off 300
stop-service fwsrv
wait-enabled service_off_next 60
click service_off_next
wait 03_remove 120
check remove_save_settings_checkbox
click remove_delete
wait 09_complete 1800
click complete_restart_later
EOF
    [ $code -eq 0 ] || setup_failed "the removal failed" $code
    rm -f "$state/installed.sha256"
    if [ -f "$kept_certificate/server.pem" ] && [ -f "$kept_certificate/server.crt" ]; then
      mkdir -p "$inst"
      cp -p "$kept_certificate/server.pem" "$kept_certificate/server.crt" "$inst/"
    fi
    rm -rf "$kept_certificate"
    make_certificate
    # The removal leaves the firewall stand-in, and the installation puts it in place only
    # where none is registered: its program and the libraries beside it (fwhost.conf stays)
    # come from this build, so that the new filters load into the COM layer they were built
    # with (an older libvxlcom.so of the first installation left them unloadable).
    for f in "$fw"/*; do
      name=${f##*/}
      if [ -f "$f" ] && [ "$name" != fwhost.conf ] && [ -f "$bin/$name" ]; then
        cp -p "$bin/$name" "$f.new" && mv -f "$f.new" "$f"
      fi
    done
    code=0
    install_script old | play install || code=$?
    [ $code -eq 0 ] || setup_failed "the installation failed" $code
    echo "$sum" >"$state/installed.sha256"
  fi
else
  rm -f "$state/engine-clients"
  code=0
  install_script | play install || code=$?
  [ $code -eq 0 ] || setup_failed "the installation failed" $code
  echo "$sum" >"$state/installed.sha256"
fi
echo "installed: the store's folder $inst"
echo "           the filters' folder $plugin"
echo "           the scanning engine $engine"
if [ -n "${VXL_SETUP_STORE_PASSWORD:-}" ]; then
  echo "store user root: the password of VXL_SETUP_STORE_PASSWORD at the first installation"
elif [ -f "$password_file" ]; then
  echo "store user root: its password is in $password_file (readable by root only)"
else
  echo "store user root: the password its database has (there is no $password_file: the database was made before it, or it could not be written; see the setup log)"
fi

# The web console's service command line with its address (the installation registers it
# without one, so that it listens on every address).
console_key='SYSTEM\CurrentControlSet\Services\Vexlor KVD Web Console'
console_image=$("$bin/vxlreg" get HKLM "$console_key" ImagePath 2>/dev/null || true)
if [ -n "$console_image" ] && [[ "$console_image" != *" -a $console_address" ]]; then
  net stop "Vexlor KVD Web Console" || true
  "$bin/vxlreg" set HKLM "$console_key" ImagePath "${console_image%% -a *} -a $console_address" >>"$logs/run.log" 2>&1 ||
    echo "setting the web console's address failed (see $logs/run.log)"
fi

# "stopped" once no process of the system is left; a second Ctrl-C does not cut the stop short
on_stop() {
  trap '' INT TERM
  echo
  echo "stopping"
  if stop_all; then
    echo "stopped"
    exit 0
  fi
  echo "not stopped: these processes of the system are still there: $(system_pids | tr '\n' ' ')"
  exit 1
}
trap on_stop INT TERM

# The store first (the installation leaves it running; a later run starts it).
(cd "$inst" && ./confstore -s) >>"$logs/run.log" 2>&1 || { echo "the store's service did not start:"; tail -20 "$(svc_log "Vexlor KVD")"; stop_all; exit 1; }
for _ in $(seq 1 300); do
  port_open "$KVD_LOCAL_ADDRESS" && port_open "$KVD_REMOTE_ADDRESS" && break
  sleep 0.1
done
echo "configuration store (service \"Vexlor KVD\"): applications on $KVD_LOCAL_ADDRESS, management on $KVD_REMOTE_ADDRESS"
echo "  (log $(svc_log "Vexlor KVD"); its databases kvddb and kvdtracedb in the store's folder)"

# A loopback spamd that the engine asks for spam verdicts, and the engine service the
# updater registered, with the shipped signatures beside it.
if command -v spamd >/dev/null; then
  mkdir -p "$VXL_ROOT/var/run"
  # spamd and its children run as a service account of their own (made here when it is
  # missing), which no other account can signal, with its bayes files in its own folder
  spamd_account=vexlor-spamd
  spamd_home="$VXL_ROOT/var/lib/spamd"
  if ! getent passwd "$spamd_account" >/dev/null; then
    useradd --system --user-group --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin \
      --comment "Vexlor spam checks" "$spamd_account" >>"$logs/run.log" 2>&1 ||
      getent passwd "$spamd_account" >/dev/null ||
      { echo "the account $spamd_account could not be made (see $logs/run.log)"; stop_all; exit 1; }
  fi
  mkdir -p "$spamd_home"
  chown "$spamd_account:" "$spamd_home"
  chmod 0700 "$spamd_home"
  # as many children as the machine has cores (at least 5), so that the mail roads are
  # not held at a few messages at a time
  spamd_children=$(nproc 2>/dev/null || echo 5)
  [ "$spamd_children" -ge 5 ] 2>/dev/null || spamd_children=5
  # spamd is no service of the service layer: its keeper starts it again when it ends, a
  # second after (the stop's SIGTERM to the keeper stops spamd and ends the keeping)
  (
    exec {run_lock}>&-
    child=""
    trap '[ -n "$child" ] && kill -TERM "$child" 2>/dev/null; [ -n "$child" ] && wait "$child"; exit 0' TERM INT
    while :; do
      spamd -L -x -u "$spamd_account" -H "$spamd_home" --cf="bayes_path $spamd_home/bayes" \
        --listen="$spamd_address" --max-children="$spamd_children" -s stderr \
        --pidfile "$VXL_ROOT/var/run/spamd.pid" &
      child=$!
      wait "$child" || true
      echo "spamd ended; it is started again" >&2
      sleep 1 & wait $! || true
    done
  ) >>"$logs/spamd.console.log" 2>&1 &
  own_program $!
  echo "spamd on $spamd_address (console output in $logs/spamd.console.log)"
  # The scanning service checks as many messages at once as it has engine clients
  # (RpcSEClients, 4 to 32; 16 as shipped): as many as spamd's children, so that they are
  # all kept busy. Written when the number differs from the one this command wrote last
  # (the first run, another machine), so that a value an administrator set afterwards stays.
  engine_clients=$((spamd_children > 32 ? 32 : spamd_children))
  if [ "$(cat "$state/engine-clients" 2>/dev/null)" != "$engine_clients" ]; then
    store_password=${VXL_SETUP_STORE_PASSWORD:-$(read_password_file || true)}
    if (cd "$inst" && SETTINGSTOOL_PASSWORD=${store_password:-kqzpt} ./settingstool -s kvd uint default \
      "/VexlorScanSrv_1.0/Application Settings/RpcSEClients" "$engine_clients") >>"$logs/run.log" 2>&1; then
      echo "$engine_clients" >"$state/engine-clients"
    else
      echo "setting the scanning service's engine clients (RpcSEClients) failed (see $logs/run.log)"
    fi
  fi
fi
if [ -n "${VXL_SPAMD_ADDRESS:-}" ]; then
  (cd "$engine" && ./vexlor-engine --uninstall && ./vexlor-engine --install --spamd "$spamd_address") >>"$logs/run.log" 2>&1 ||
    echo "registering VexlorEngine with spamd on $spamd_address failed (see $logs/run.log)"
fi
if (cd "$engine" && ./vexlor-engine --start) >>"$logs/run.log" 2>&1; then
  echo "scanning engine VexlorEngine started (log: $(svc_log VexlorEngine))"
else
  echo "starting VexlorEngine failed (see $logs/run.log)"
fi

# The firewall service with the web proxy that runs the web filter: its service command
# line gets the proxy's address (the installation registers it without one), the folder
# the web filters' registered paths are relative to (the firewall's own, which holds the
# product's folders) and its I/O threads: four per core, at least 16. A filter checks a
# message or file on the I/O thread that carries it, so every check in flight holds one;
# with fwhost's own 4 no more than 4 were checked at once, whatever spamd and the scanning
# service could take, and the other connections waited meanwhile.
fw_threads=$(($(nproc 2>/dev/null || echo 4) * 4))
[ "$fw_threads" -ge 16 ] 2>/dev/null || fw_threads=16
[ "$fw_threads" -le 256 ] || fw_threads=256
fwsrv_image=$("$bin/vxlreg" get HKLM 'SYSTEM\CurrentControlSet\Services\fwsrv' ImagePath 2>/dev/null || true)
if [[ "$fwsrv_image" != *"--web-proxy\" \"$web_proxy\" \"--web-filters-root\" \"$fw\" \"--threads\" \"$fw_threads\""* ]]; then
  net stop "fwsrv" || true
  (cd "$fw" && ./fwhost --uninstall-service &&
    ./fwhost --install-service --web-proxy "$web_proxy" --web-filters-root "$fw" --threads "$fw_threads") >>"$logs/run.log" 2>&1 ||
    echo "registering fwsrv with the web proxy failed (see $logs/run.log)"
fi
if net start "fwsrv"; then
  echo "firewall host (service \"fwsrv\") with the rules in $fw/fwhost.conf (log $(svc_log fwsrv))"
  echo "web proxy with the web filter: $web_proxy (curl -x http://$web_proxy URL)"
else
  echo "starting fwsrv failed (see $(svc_log fwsrv))"
fi

# The start/stop manager starts the COM servers (their "SSM/Run": the components host, the
# requests queue, the scanning service) and the web console, restarts one that ends or hangs,
# and the store when it is lost.
(cd "$inst" && ./svcmanager -s) >>"$logs/run.log" 2>&1 || echo "the start/stop manager did not start (see $(svc_log "Vexlor SSM"))"
echo "start/stop manager (service \"Vexlor SSM\") started (log $(svc_log "Vexlor SSM"))"
for s in "${com_services[@]}" "Vexlor KVD Web Console"; do echo "  supervises \"$s\" (log $(svc_log "$s"))"; done
net start "Vexlor KVD Web Console" || true

# The scheduled tasks of the runtime root (ROOT/etc/cron.d: the update task the installation
# wrote), which no system cron reads: the task runner's timer runs them on their schedule.
if [ -x "$inst/vxltaskrun" ]; then
  (cd "$inst" && exec ./vxltaskrun --timer) >>"$logs/vxltaskrun.console.log" 2>&1 {run_lock}>&- &
  own_program $!
  echo "task timer for $VXL_ROOT/etc/cron.d started (console output in $logs/vxltaskrun.console.log)"
fi
echo "web console: https://$console_address:2080/root (certificate $inst/server.crt)"
echo "administration console: https://$console_address:2080/admin (user root, the password above)"

# Running means the roads scan: a clean page of a loopback web server of its own comes through
# the web proxy once the scanning service has post-initialized and the web filter reaches it
# (until then the proxy answers with its block page). The check sends nothing infected, so that
# it leaves no incident and no quarantined object behind, and the counters its page was
# counted under are put back through the store afterwards (see below).
probe=$state/probe
mkdir -p "$probe"
echo "vxlgate start-up probe" >"$probe/clean.txt"
rm -f "$probe/eicar.txt"
rm -f "$probe/port"
python3 -c '
import functools, http.server, sys
class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args): pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=sys.argv[1]))
open(sys.argv[1] + "/port.tmp", "w").write(str(s.server_address[1]))
__import__("os").rename(sys.argv[1] + "/port.tmp", sys.argv[1] + "/port")
s.serve_forever()' "$probe" >>"$logs/run.log" 2>&1 {run_lock}>&- &
probe_pid=$!
own_program "$probe_pid"
for _ in $(seq 1 100); do [ -f "$probe/port" ] && break; sleep 0.05; done
origin=http://127.0.0.1:$(cat "$probe/port" 2>/dev/null || echo 9)
limit=${VXL_RUN_READY_SECONDS:-300}
ready=""
deadline=$((SECONDS + limit))
unfiltered=""
while [ $SECONDS -lt $deadline ]; do
  answer=$(curl -s --max-time 10 -x "http://$web_proxy" "$origin/clean.txt?$RANDOM" 2>/dev/null || true)
  if [ "$answer" = "vxlgate start-up probe" ]; then
    ready=1
    break
  fi
  # the firewall host could not load the web filter: no wait makes the road scan
  case "$answer" in *"web filter of this proxy is not loaded"*) unfiltered=1; break ;; esac
  sleep 0.2
done
kill "$probe_pid" 2>/dev/null || true
# The probe's page was scanned and counted (a scanned, clean and skipped object): those
# counters are set back to zero through the store, as the Statistics page's Clear does, so
# that a fresh system shows none of its own traffic; the scanning service restarts each
# setting it hears of, also one whose count it has not reported yet. The totals and the
# per-hour and per-day values before "running" (the run command goes on after the tool's
# first line, once the values that are there are reset, so that traffic sent after "running"
# is counted whole in them); any that has not come yet as soon as it comes (in the
# background, at most 90 s).
if [ -n "$ready" ]; then
  exec {reset_fd}< <(cd "$inst" && store_password=${VXL_SETUP_STORE_PASSWORD:-$(read_password_file || true)} &&
    VXL_STORE_PASSWORD=${store_password:-kqzpt} \
    exec ./vxlstatreset --wait 90 VexlorScanSrv_1.0 CountRulesSet ScannedObjects ClearObjects SkippedObjects \
    2>>"$logs/run.log" {run_lock}>&-)
  own_program $!
  read -r -t 30 reset_said <&"$reset_fd" && echo "readiness check's counters: $reset_said" >>"$logs/run.log" || true
  exec {reset_fd}<&-
fi
# and every rule of the firewall host listens (its filters are loaded with it)
if [ -n "$ready" ]; then
  while read -r name listen _; do
    case "$name" in ''|'#'*) continue ;; esac
    port_open "$listen" || { ready=""; echo "the rule \"$name\" does not listen on $listen (see $(svc_log fwsrv))"; }
  done <"$fw/fwhost.conf"
fi
if [ -n "$ready" ]; then
  echo "every road scans: $(since_start) s after the run command started"
  echo "running; Ctrl-C stops the system."
elif [ -n "$unfiltered" ]; then
  echo "the firewall host could not load the web filter: the web proxy refuses every request (see $(svc_log fwsrv));"
  echo "Ctrl-C stops the system."
else
  echo "the web proxy still does not scan $limit s after the services started (see $(svc_log "Vexlor for QRS Scanning Service")"
  echo "and $(svc_log fwsrv)); Ctrl-C stops the system."
fi

# The run command stands for the host's service control: it starts the firewall host and the
# start/stop manager again when they end (a second after, doubling to 30 s while they keep
# ending within a minute of their start), and says when a part of the system is down and when
# it is back (the start/stop manager brings back the ones it supervises, the scanning service
# the engine, spamd's keeper spamd), and "running" again once every part is.
watched=("Vexlor KVD" "Vexlor SSM" "${com_services[@]}" "Vexlor KVD Web Console" "VexlorEngine" "fwsrv")
declare -A down_since=() next_start=() backoff=() up_since=()
now_s() { date +%s; }
part_up() {  # SERVICE: its process (by the service layer's pid file) is there, a program of the system
  local p exe n=${1,,}
  if [ "$1" = spamd ]; then
    p=$(cat "$VXL_ROOT/var/run/spamd.pid" 2>/dev/null || true)
    [ -n "$p" ] && kill -0 "$p" 2>/dev/null
    return
  fi
  p=$(cat "$VXL_ROOT/var/run/services/${n// /_}.pid" 2>/dev/null || true)
  case "$p" in '' | *[!0-9]*) return 1 ;; esac
  exe=$(readlink "/proc/$p/exe" 2>/dev/null) || return 1
  case "$exe" in "$fw"/* | "$VXL_ROOT/usr/lib/Vexlor"/*) ;; *) return 1 ;; esac
  # a process that has ended but is not reaped yet is down
  local stat
  stat=$(cat "/proc/$p/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  case "${stat%% *}" in Z | X | '') return 1 ;; esac
}
restart_part() {  # SERVICE: the firewall host, the start/stop manager or the store
  case "$1" in
    fwsrv) net start "fwsrv" ;;
    "Vexlor SSM") (cd "$inst" && ./svcmanager -s) >>"$logs/run.log" 2>&1 ;;
    "Vexlor KVD") (cd "$inst" && ./confstore -s) >>"$logs/run.log" 2>&1 ;;
  esac
}
what_meanwhile() {
  case "$1" in
    fwsrv) echo " (every road refuses connections until it is back; the run command starts it again)" ;;
    "Vexlor SSM") echo " (a service that ends meanwhile is not restarted; the run command starts it again)" ;;
    "Vexlor KVD") echo " (the start/stop manager starts it again; the run command does when it is still down 20 s later)" ;;
    VexlorEngine) echo " (mail and FTP get their try-again answers, the web the \"could not check\" page; the scanning service starts it again)" ;;
    spamd) echo " (mail is not marked by the spam check; its keeper starts it again)" ;;
    *) echo " (the start/stop manager starts it again)" ;;
  esac
}
watch_parts() {
  local s t any_down=""
  t=$(now_s)
  for s in "${watched[@]}" ${spamd_children:+spamd}; do
    if part_up "$s"; then
      if [ -n "${down_since[$s]:-}" ]; then
        echo "\"$s\" is back: $((t - ${down_since[$s]})) s after it was found down"
        unset "down_since[$s]" "next_start[$s]"
        up_since[$s]=$t
        was_down=1
      fi
      # a minute up: the next end gets the shortest wait again
      if [ -n "${backoff[$s]:-}" ] && [ $((t - ${up_since[$s]:-0})) -ge 60 ]; then unset "backoff[$s]"; fi
      continue
    fi
    any_down=1
    if [ -z "${down_since[$s]:-}" ]; then
      down_since[$s]=$t
      echo "\"$s\" is down$(what_meanwhile "$s")"
      case "$s" in
        fwsrv | "Vexlor SSM")
          local wait=${backoff[$s]:-1}
          next_start[$s]=$((t + wait))
          backoff[$s]=$((wait * 2 > 30 ? 30 : wait * 2)) ;;
        # the start/stop manager's to restart ("RestartKVDPause"); one that had not joined it
        # yet when the store ended (it was starting itself) would wait for it for good
        "Vexlor KVD") next_start[$s]=$((t + 20)) ;;
      esac
    fi
    if [ -n "${next_start[$s]:-}" ] && [ "$t" -ge "${next_start[$s]}" ]; then
      unset "next_start[$s]"
      restart_part "$s" || true
      if ! part_up "$s"; then
        local wait=${backoff[$s]:-1}
        next_start[$s]=$((t + wait))
        backoff[$s]=$((wait * 2 > 30 ? 30 : wait * 2))
        echo "\"$s\" did not start; it is tried again in $wait s"
      fi
    fi
  done
  if [ -z "$any_down" ] && [ -n "${was_down:-}" ] && [ -n "$ready" ]; then
    was_down=""
    echo "every part is back: running; Ctrl-C stops the system."
  fi
}
while :; do
  watch_parts
  sleep 1 & wait $! || true
done
