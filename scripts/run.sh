#!/usr/bin/env bash
# Builds (if needed) and runs the system on its embedded defaults, on loopback.
#   scripts/run.sh [ROOT]   ROOT is the runtime root (default: .run/ in the checkout)
# The programs are copied into the install folder ROOT/opt/vxlgate and run from there;
# the store keeps its databases in that folder. Ctrl-C stops everything.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
# VXL_RUN_BIN names a folder of built programs to run instead (nothing is built then).
if [ -z "${VXL_RUN_BIN:-}" ]; then
  scripts/install-deps.sh
  # Only what the run installs (the target installed-set: the programs named with
  # vxl_installed in their CMakeLists.txt and the shared libraries); scripts/test.sh builds the rest.
  scripts/build.sh build/release -DCMAKE_BUILD_TYPE=Release -DVXL_SANITIZE= -- installed-set
fi
root=${1:-${VXL_ROOT:-$top/.run}}
mkdir -p "$root"
export VXL_ROOT=$(cd "$root" && pwd)
inst=$VXL_ROOT/opt/vxlgate
logs=$VXL_ROOT/var/log
mkdir -p "$inst" "$logs"

# Install: the programs, the shared libraries and the settings files, as the build lists
# them in installed-set.txt. Copies, not links: each program takes its own folder as its
# install folder.
bin=${VXL_RUN_BIN:-build/release/bin}
if [ -f "$bin/../installed-set.txt" ]; then
  while read -r f; do
    [ -n "$f" ] && [ -e "$bin/$f" ] && cp -p "$bin/$f" "$inst/"
  done < "$bin/../installed-set.txt"
else
  for f in "$bin"/*.so "$bin"/confstore "$bin"/svcmanager "$bin"/settingstool "$bin"/comphost "$bin"/reqqueue "$bin"/vxlreg \
           "$bin"/vxlregmodule "$bin"/fwhost "$bin"/vexlor-engine "$bin"/scansvc \
           "$bin"/VXLSettingsSetSchema.xsd "$bin"/default_settings.xml "$bin"/eventmsgs.txt; do
    case "${f##*/}" in *test*) continue ;; esac
    [ -e "$f" ] && cp -p "$f" "$inst/"
  done
fi
if [ -d "$bin/signatures" ]; then
  mkdir -p "$inst/signatures" && cp -p "$bin"/signatures/* "$inst/signatures/"
fi
echo "runtime root:   $VXL_ROOT"
echo "install folder: $inst"

# The URL category databases: the demo set goes where the installer's updater puts the
# downloaded ones; the scanning service's settings name the folder, and the install record
# of the URL-filtering component names the install folder, as the installer writes them.
cnx=$VXL_ROOT/var/lib/Vexlor/CNX
mkdir -p "$cnx"
if [ -d "$bin/cnx" ]; then
  cp -p "$bin"/cnx/* "$cnx/"
  echo "URL category databases: $cnx"
fi
if [ -x "$inst/settingstool" ]; then
  (cd "$inst" &&
   ./settingstool -s xml default_settings.xml str default "/VexlorScanSrv_1.0/Application Settings/cnxPath" "$cnx" &&
   ./settingstool -s xml default_settings.xml bool default "/VexlorScanSrv_1.0/Application Settings/UrlFilteringEnable" true) \
    >/dev/null 2>&1 || echo "setting the URL filter's folder failed (see $inst/vxl_settings_install.log)"
  # The scanning service's install folder (its event-log message file, the
  # central management library), until an installer records it in the registry.
  (cd "$inst" &&
   ./settingstool -s xml default_settings.xml str default "/VexlorScanSrv_1.0/Application Settings/ProductInstallPath" "$inst") \
    >/dev/null 2>&1 || echo "setting the scanning service's install folder failed (see $inst/vxl_settings_install.log)"
  # The console's update task, under the name the installer records.
  (cd "$inst" &&
   ./settingstool -s xml default_settings.xml str default "/AdminWebConsole_1.0/Application Localization/UpdateTaskName" \
     "Vexlor For QRS Update Task") \
    >/dev/null 2>&1 || echo "setting the console's update task failed (see $inst/vxl_settings_install.log)"
fi
if [ -x "$inst/vxlreg" ]; then
  "$inst/vxlreg" set HKLM 'SOFTWARE\Vexlor\Setup\Vexlor for ROR eda ZAR\Settings' Installdir "$inst" ||
    echo "writing the URL filter's install record failed"
fi

if [ ! -x "$inst/confstore" ]; then
  echo "the configuration store is not built; nothing to start."
  exit 1
fi

# The services get the environment of whoever starts them: these addresses reach the
# store's service, svcmanager and, through it, every service it starts.
export KVD_LOCAL_ADDRESS=${KVD_LOCAL_ADDRESS:-127.0.0.1:2055}
export KVD_REMOTE_ADDRESS=${KVD_REMOTE_ADDRESS:-127.0.0.1:2056}
port_open() { (exec 3<>"/dev/tcp/${1%:*}/${1##*:}") 2>/dev/null; }
in_inst() { (cd "$inst" && "$@"); }
# The services svcmanager starts, in their install order (the web console, the
# components host, the scanning service, the requests queue, as built).
services=()
[ -x "$inst/comphost" ] && services+=("Vexlor for QRS Components Host")
[ -x "$inst/reqqueue" ] && services+=("Vexlor for QRS Requests Queue")
# The scanning service is started here, after the store, the engine, comphost and reqqueue.
scan_service="Vexlor for QRS Scanning Service"
[ -x "$inst/scansvc" ] && services+=("$scan_service")
svc_log() { local n=${1,,}; echo "$VXL_ROOT/var/log/services/${n// /_}.log"; }
# Stops a service through the service layer and waits until it shows it stopped
# (svcmanager's service options stop any service named with -n).
stop_service() { in_inst ./svcmanager -b -n "$1" >/dev/null 2>&1 || true; }
start_service() { in_inst ./svcmanager -s -n "$1" >>"$logs/install.log" 2>&1; }
# Programs run here in console mode (the firewall stand-in).
pids=()
stop_all() {
  [ -x "$inst/vexlor-engine" ] && "$inst/vexlor-engine" --stop >/dev/null 2>&1 || true
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -x "$inst/svcmanager" ] && in_inst ./svcmanager -b >/dev/null 2>&1 || true
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do stop_service "${services[i]}"; done
  stop_service "Vexlor KVD"
}
# What a run before this one left running goes first.
[ -x "$inst/svcmanager" ] && stop_all

# Registration, as the installer does it: the store's service, the start/stop
# manager, the local servers (as services) and the components the host activates.
in_inst ./confstore -i >>"$logs/install.log" 2>&1 || true
[ -x "$inst/svcmanager" ] && { in_inst ./svcmanager -i >>"$logs/install.log" 2>&1 || true; }
for prog in comphost reqqueue scansvc; do
  if [ -x "$inst/$prog" ]; then
    in_inst ./$prog -Service >>"$logs/install.log" 2>&1 || echo "registering $prog failed (see $logs/install.log)"
  fi
done
# The components the host activates by class id, registered through their own
# exports (vxlregmodule calls each module's DllRegisterServer).
for mod in rulecheck profilemap blobstore incidentlog quarstore dirlookup; do
  if [ -e "$inst/lib$mod.so" ] && [ -x "$inst/vxlregmodule" ]; then
    (cd "$inst" && ./vxlregmodule "$inst/lib$mod.so") >>"$logs/vxlregmodule.console.log" 2>&1 ||
      echo "registering $mod failed (see $logs/vxlregmodule.console.log)"
  fi
done

trap 'echo; echo "stopping"; stop_all; echo "stopped"; exit 0' INT TERM

# The store's service first.
in_inst ./confstore -s >>"$logs/install.log" 2>&1 || { echo "the store's service did not start:"; tail -20 "$(svc_log "Vexlor KVD")"; stop_all; exit 1; }
for _ in $(seq 1 300); do
  port_open "$KVD_LOCAL_ADDRESS" && port_open "$KVD_REMOTE_ADDRESS" && break
  sleep 0.1
done
echo "configuration store (service \"Vexlor KVD\"): applications on $KVD_LOCAL_ADDRESS, management on $KVD_REMOTE_ADDRESS"
echo "  (log $(svc_log "Vexlor KVD"))"

# The default settings of every component (one file) go into the store through its
# management address.
if [ -x "$inst/settingstool" ] && port_open "$KVD_REMOTE_ADDRESS"; then
  if (cd "$inst" && ./settingstool -l xml default_settings.xml >/dev/null 2>&1); then
    echo "default settings written (log: $inst/vxl_settings_install.log)"
  else
    echo "writing the default settings failed (see $inst/vxl_settings_install.log)"
  fi
else
  echo "the store's management address is not open: default settings not written"
fi

# The start/stop manager starts every service whose "SSM/Run" is true, and restarts
# them (and the store) when they end.
if [ -x "$inst/svcmanager" ]; then
  in_inst ./svcmanager -s >>"$logs/install.log" 2>&1 || echo "the start/stop manager did not start (see $(svc_log "Vexlor SSM"))"
  echo "start/stop manager (service \"Vexlor SSM\") started (log $(svc_log "Vexlor SSM"))"
  for s in "${services[@]}"; do echo "  supervises \"$s\" (log $(svc_log "$s"))"; done
fi

# The scheduled tasks of the runtime root (ROOT/etc/cron.d), which no system cron reads:
# the task runner's timer runs them on their schedule.
if [ -x "$inst/vxltaskrun" ]; then
  (cd "$inst" && exec ./vxltaskrun --timer) >>"$logs/vxltaskrun.console.log" 2>&1 &
  pids+=($!)
  echo "task timer for $VXL_ROOT/etc/cron.d started (console output in $logs/vxltaskrun.console.log)"
fi

# The firewall stand-in: its filter administration registered, then fwhost with the
# rules file of its install folder (the default one unless a rules file is there).
if [ -x "$inst/fwhost" ]; then
  [ -f "$inst/fwhost.conf" ] || cp outside/fwhost/fwhost.conf "$inst/fwhost.conf"
  (cd "$inst" && ./fwhost --register) >>"$logs/fwhost.console.log" 2>&1 ||
    echo "registering the filter administration failed (see $logs/fwhost.console.log)"
  # The application filters register themselves with it (DllRegisterServer installs them).
  for mod in pop3gate smtpgate ftpgate; do
    if [ -e "$inst/lib$mod.so" ] && [ -x "$inst/vxlregmodule" ]; then
      (cd "$inst" && ./vxlregmodule "$inst/lib$mod.so") >>"$logs/vxlregmodule.console.log" 2>&1 ||
        echo "registering $mod failed (see $logs/vxlregmodule.console.log)"
    fi
  done
  # The web filter below the folder that holds the install folders, entered into the
  # firewall's web-filter list through its own registration; the web proxy on
  # VXL_WEB_PROXY (127.0.0.1:8080) runs it.
  web_args=()
  if [ -f "$inst/libwebgate.so" ] && [ -x "$inst/vxlregmodule" ]; then
    webdir="$VXL_ROOT/opt/Vexlor for ROR eda ZAR"
    mkdir -p "$webdir" && cp -p "$inst/libwebgate.so" "$webdir/"
    (cd "$inst" && ./vxlregmodule "$webdir/libwebgate.so") >>"$logs/fwhost.console.log" 2>&1 ||
      echo "registering the web filter failed (see $logs/fwhost.console.log)"
    web_args=(--web-proxy "${VXL_WEB_PROXY:-127.0.0.1:8080}")
    echo "web proxy with the web filter: ${VXL_WEB_PROXY:-127.0.0.1:8080} (curl -x http://${VXL_WEB_PROXY:-127.0.0.1:8080} URL)"
  fi
  (cd "$inst" && exec ./fwhost "${web_args[@]}") >>"$logs/fwhost.console.log" 2>&1 &
  pids+=($!)
  echo "firewall host started with the rules in $inst/fwhost.conf (console output in $logs/fwhost.console.log)"
fi

# The scanning engine stand-in, run as the service "VexlorEngine" with the shipped
# signatures, and a loopback spamd that it asks for spam verdicts.
spamd_address=${VXL_SPAMD_ADDRESS:-127.0.0.1:783}
if [ -x "$inst/vexlor-engine" ]; then
  if command -v spamd >/dev/null; then
    mkdir -p "$VXL_ROOT/var/run"
    spamd -L -x -u nobody --listen="$spamd_address" --max-children=3 -s stderr \
      --pidfile "$VXL_ROOT/var/run/spamd.pid" >>"$logs/spamd.console.log" 2>&1 &
    pids+=($!)
    echo "spamd on $spamd_address (console output in $logs/spamd.console.log)"
  fi
  if (cd "$inst" && ./vexlor-engine --install --signatures "$inst/signatures" --spamd "$spamd_address" &&
      ./vexlor-engine --start) >>"$logs/vexlor-engine.console.log" 2>&1; then
    echo "scanning engine VexlorEngine started (log: $logs/services/vexlorengine.log)"
  else
    echo "starting VexlorEngine failed (see $logs/vexlor-engine.console.log)"
  fi
fi

# The scanning service: the requests queue and the components host first (the
# components host also starts on its first activation), then scansvc, which joins
# the store and waits for the engine before it takes requests.
if [ -x "$inst/scansvc" ]; then
  for s in "Vexlor for QRS Components Host" "Vexlor for QRS Requests Queue"; do
    start_service "$s" || true  # one that runs already stays as it is
  done
  if start_service "$scan_service"; then
    echo "scanning service (service \"$scan_service\") started (log $(svc_log "$scan_service");"
    echo "  its start and stop in $VXL_ROOT/var/log/eventlog/Application.log, its traces in the store;"
    echo "  it scans once the engine's version information is in, about a minute from now (\"WaitSETimeout\"):"
    echo "  until then the filters' scans fail, and web pages get the \"could not check\" page)"
  else
    echo "starting the scanning service failed (see $(svc_log "$scan_service"))"
  fi
fi

# The web console in console mode on 127.0.0.1:2080: its document root, its server
# settings and a certificate made for this installation (a new key, mode 0600).
if [ -x "$inst/webconsole" ]; then
  rm -rf "$inst/root" && cp -r webconsole/root "$inst/root"
  [ -f "$inst/wt_config.xml" ] || cp webconsole/wt_config.xml "$inst/wt_config.xml"
  if [ ! -f "$inst/server.pem" ]; then
    (umask 077 && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 825 \
      -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 \
      -keyout "$inst/server.key.tmp" -out "$inst/server.crt" >/dev/null 2>&1 &&
      cat "$inst/server.key.tmp" "$inst/server.crt" > "$inst/server.pem" && rm -f "$inst/server.key.tmp")
  fi
  (cd "$inst" && exec ./webconsole -d -a 127.0.0.1) >>"$logs/webconsole.console.log" 2>&1 &
  pids+=($!)
  echo "web console: https://127.0.0.1:2080/root (certificate $inst/server.crt; console output in $logs/webconsole.console.log)"
  [ -f "$inst/libvxlwcappadminpanel.so" ] &&
    echo "administration console: https://127.0.0.1:2080/admin (log in as a store user, e.g. root)"
fi

echo "running; Ctrl-C stops the system."
while :; do sleep 1 & wait $! || true; done
