#!/usr/bin/env python3
"""GETs of one URL, REQUESTS in all from PARALLEL clients at once (one process each, so that
the client's interpreter sets no pace), each request on its own connection (Connection:
close), through an HTTP proxy. Each request adds its own number and the run's tag to the
query, so that no verdict remembered for an earlier request answers it.

  webload.py PROXY_HOST:PORT URL SIZE REQUESTS PARALLEL

Prints one JSON line: p50_ms (connect to last byte), req_s and mb_s over the wall time, ok
(status 200 with SIZE body bytes), errors and the first error's reason."""
import json
import multiprocessing
import socket
import sys
import time
import urllib.parse


def fetch(target, path, host, size, buf):
    view = memoryview(buf)
    t0 = time.perf_counter()
    with socket.create_connection(target, timeout=120) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path, host)).encode())
        head, total, in_head = b"", 0, True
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


def client(args):
    target, path, host, size, numbers, start = args
    buf = bytearray(1 << 20)
    while time.time() < start:
        time.sleep(0.001)
    out = []
    for n in numbers:
        p = path + ("&" if "?" in path else "?") + "r=%d" % n
        try:
            out.append(fetch(target, p, host, size, buf))
        except OSError as e:
            out.append((None, 0, str(e)))
    return out


def main():
    proxy, url, size, requests, parallel = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
    h, p = proxy.rsplit(":", 1)
    host = urllib.parse.urlsplit(url).netloc
    start = time.time() + 0.3
    jobs = [((h, int(p)), url, host, size, list(range(c, requests, parallel)), start) for c in range(parallel)]
    with multiprocessing.Pool(parallel) as pool:
        t0 = time.time()
        results = pool.map(client, jobs)
        wall = time.time() - max(t0, start)
    flat = [r for rs in results for r in rs]
    lat = sorted(r[0] for r in flat if r[0] is not None and not r[2])
    errors = [r[2] for r in flat if r[2]]
    got = sum(r[1] for r in flat if not r[2])
    print(json.dumps({"p50_ms": round(1000 * lat[len(lat) // 2], 2) if lat else None,
                      "req_s": round((len(flat) - len(errors)) / wall, 1), "mb_s": round(got / wall / 1e6, 1),
                      "ok": len(flat) - len(errors), "errors": len(errors),
                      "first_error": errors[0] if errors else ""}))


if __name__ == "__main__":
    main()
