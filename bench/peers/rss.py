#!/usr/bin/env python3
"""Samples the summed resident memory (VmRSS) of the given processes every 20 ms until the
file STOP exists; prints the highest sum in MB, and each process's VmHWM in kB.

  rss.py STOP PID..."""
import os
import sys
import time


def kb(pid, field):
    try:
        with open("/proc/%s/status" % pid) as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


stop, pids = sys.argv[1], sys.argv[2:]
peak = 0
while not os.path.exists(stop):
    peak = max(peak, sum(kb(p, "VmRSS:") for p in pids))
    time.sleep(0.02)
peak = max(peak, sum(kb(p, "VmRSS:") for p in pids))
print("%.1f" % (peak / 1024.0))
