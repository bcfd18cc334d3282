#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages.txt (or in the list given) that are
# not there yet.
#   scripts/install-deps.sh [LIST]
# Quick when everything is installed already: it only asks dpkg.
# Waits for another package manager (a second run of this script, apt at the machine's
# start) instead of failing on its lock: VXL_APT_LOCK_WAIT seconds at most (30 minutes).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
list=${1:-$here/packages.txt}
mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "$list" | grep -v '^$')
missing_packages() {
  missing=()
  local p
  for p in "${wanted[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
}
missing_packages
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
wait_s=${VXL_APT_LOCK_WAIT:-1800}
# One install of ours at a time (run.sh and test.sh started together both come here);
# the second one finds the packages there once the first is done.
lock=/var/lock/vxlgate-install-deps.lock
[ -w /var/lock ] || lock=${TMPDIR:-/tmp}/vxlgate-install-deps.$(id -u).lock
exec 8>"$lock"
if ! flock -n 8; then
  echo "waiting for another install of this project's packages ($lock)"
  flock -w "$wait_s" 8 || { echo "gave up waiting for $lock after $wait_s s"; exit 1; }
  missing_packages
  [ ${#missing[@]} -gt 0 ] || exit 0
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt_opts=(-o "DPkg::Lock::Timeout=$wait_s")
# apt-get update takes the package lists' lock, which not every apt version waits for:
# try again while another package manager holds it.
deadline=$((SECONDS + wait_s))
until out=$($SUDO apt-get "${apt_opts[@]}" update -qq 2>&1); do
  if ! grep -q 'Could not get lock' <<<"$out" || [ $SECONDS -ge $deadline ]; then
    printf '%s\n' "$out" >&2; exit 1
  fi
  echo "waiting for the package manager's lock"; sleep 5
done
printf '%s\n' "$out" | grep -v '^$' || true
# postfix without a system instance: only its programs, run from private configurations.
if printf '%s\n' "${missing[@]}" | grep -qx postfix; then
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
fi
$SUDO apt-get "${apt_opts[@]}" install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
