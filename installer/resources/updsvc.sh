#!/bin/sh
# The hourly update task of the store's folder: the installed updater's post-update of
# the local repository. Nothing happens while no updater is installed.
root=${VXL_ROOT:-}
root=${root%/}
updater="$root/usr/lib/Vexlor/Updater/updsvc"
[ -x "$updater" ] || exit 0
exec "$updater" -r "$root/var/lib/Vexlor/Updater/repo" -c postupdate -v debug -l
