#!/usr/bin/env python3
"""Samples the summed resident memory (VmRSS) of the given processes every 20 ms until the
file STOP exists; prints the highest sum in MB, then each process's share at that moment
(name=MB, the shares of processes of one name added) and the sum of their proportional
shares at that moment (Pss: a page that several of them map, a shared library's, counted once).

  rss.py STOP PID..."""
import os
import sys
import time


def rss_kb(pid):
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pss_kb(pid):
    try:
        with open("/proc/%s/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def name(pid):
    try:
        with open("/proc/%s/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return pid


stop, pids = sys.argv[1], sys.argv[2:]
names = {p: name(p) for p in pids}
peak, at_peak, pss = -1, {}, 0
while True:
    done = os.path.exists(stop)
    now = {p: rss_kb(p) for p in pids}
    if sum(now.values()) > peak:
        peak, at_peak = sum(now.values()), now
        pss = sum(pss_kb(p) for p in pids)
    if done:
        break
    time.sleep(0.02)
shares = {}
for p, kb in at_peak.items():
    shares[names[p]] = shares.get(names[p], 0) + kb
print("%.1f" % (peak / 1024.0))
print(" ".join("%s=%.0f" % (n, kb / 1024.0) for n, kb in sorted(shares.items(), key=lambda x: -x[1])) +
      "; Pss %.0f" % (pss / 1024.0))
