#!/usr/bin/env python3
"""Downloads one URL REQUESTS times from PARALLEL clients at once, each request on its own
connection (Connection: close), through an HTTP proxy or straight to the server. Each request
adds its own number to the URL's query ("...&r=N"), so that no verdict remembered for an
earlier request answers it: every download is fetched and scanned.

  load.py [--proxy HOST:PORT] URL SIZE REQUESTS PARALLEL

Prints one JSON line: p50_ms, p99_ms (per request, from connect to the last byte), mb_s
(bodies received over the wall time), ok (answers of status 200 with SIZE body bytes) and
errors (with the first one's reason)."""
import json
import socket
import sys
import threading
import time
import urllib.parse


def numbered(path, n):
    return path + ("&" if "?" in path else "?") + "r=%d" % n


def fetch(target, path, host, size):
    buf = bytearray(1 << 20)
    view = memoryview(buf)
    t0 = time.perf_counter()
    with socket.create_connection(target, timeout=300) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        head = b""
        in_head = True
        total = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                break
            if in_head:
                head += bytes(view[:n])
                end = head.find(b"\r\n\r\n")
                if end >= 0:
                    in_head = False
                    total = len(head) - end - 4
                    head = head[:end]
                continue
            total += n
    ok = head.startswith(b"HTTP/1.1 200") and total == size
    why = "" if ok else "%s, %d body bytes" % (head.split(b"\r\n", 1)[0].decode("latin-1") or "no answer", total)
    return time.perf_counter() - t0, total, why


def main():
    args = sys.argv[1:]
    proxy = None
    if args and args[0] == "--proxy":
        proxy = args[1]
        args = args[2:]
    url, size, requests, parallel = args[0], int(args[1]), int(args[2]), int(args[3])
    u = urllib.parse.urlsplit(url)
    if proxy:
        h, p = proxy.rsplit(":", 1)
        target, path = (h, int(p)), url
    else:
        target, path = (u.hostname, u.port or 80), (u.path or "/") + (("?" + u.query) if u.query else "")
    lock = threading.Lock()
    latencies, state = [], {"bytes": 0, "ok": 0, "errors": 0, "next": 0, "first_error": ""}

    def worker():
        while True:
            with lock:
                if state["next"] >= requests:
                    return
                number = state["next"]
                state["next"] += 1
            try:
                took, got, why = fetch(target, numbered(path, number), u.netloc, size)
            except OSError as e:
                took, got, why = None, 0, str(e)
            with lock:
                if took is not None:
                    latencies.append(took)
                state["bytes"] += got
                state["errors" if why else "ok"] += 1
                if why and not state["first_error"]:
                    state["first_error"] = why

    t0 = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    wall = time.perf_counter() - t0
    latencies.sort()

    def pct(q):
        if not latencies:
            return None
        return round(1000 * latencies[min(len(latencies) - 1, int(q * len(latencies)))], 2)

    print(json.dumps({"p50_ms": pct(0.50), "p99_ms": pct(0.99), "mb_s": round(state["bytes"] / wall / 1e6, 2),
                      "ok": state["ok"], "errors": state["errors"],
                      "first_error": state["first_error"]}))


if __name__ == "__main__":
    main()
