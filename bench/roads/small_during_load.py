#!/usr/bin/python3
"""A small object's time on each road of the installed system while the road carries a load
of large ones: many clients at once each fetch or send one large object (one process, a
thread per client), and every GAP seconds a client of its own (a separate process, so that
the load's threads do not slow it) fetches or sends a small one and times it. The baseline
in the same run: the same small object with no load.

    bench/roads/small_during_load.py [smtp|web|ftp ...]

Run as root beside `scripts/run.sh`, in the same network namespace, with the rules of an
installed system as the run command writes them (SMTP 1025 -> 25, FTP 1021 -> 21, the web
proxy 8080). It starts the servers behind the rules itself: smtp-sink (postfix) on 25,
a threaded Python web server on 8000 and pyftpdlib on 21, serving a folder of its own.
Settings in the environment: SMALL_LOAD_SMTP "70x10" (clients x MB), SMALL_LOAD_WEB "300x50",
SMALL_LOAD_FTP "70x10", SMALL_LOAD_PROBES (10), SMALL_LOAD_GAP (1 s), SMALL_LOAD_DELAY (3 s:
the first probe after the load began).
"""
import base64
import ftplib
import http.client
import http.server
import os
import smtplib
import socketserver
import statistics
import subprocess
import sys
import tempfile
import threading
import time

FOLDER = tempfile.mkdtemp(prefix="small-load-")
PROBES = int(os.environ.get("SMALL_LOAD_PROBES", "10"))
GAP = float(os.environ.get("SMALL_LOAD_GAP", "1"))
DELAY = float(os.environ.get("SMALL_LOAD_DELAY", "3"))


def load_of(road, default):
    n, mb = os.environ.get("SMALL_LOAD_" + road.upper(), default).split("x")
    return int(n), int(mb)


# The small clients, each one process: prints its seconds.
SMALL = {
    "smtp": """
import smtplib, time
t = time.time()
s = smtplib.SMTP('127.0.0.1', 1025, timeout=600)
s.sendmail('alice@example.org', ['bob@example.com'],
           'From: alice@example.org\\r\\nTo: bob@example.com\\r\\nSubject: small\\r\\n\\r\\nHello Bob\\r\\n')
s.quit()
print(time.time() - t)
""",
    "web": """
import http.client, time
t = time.time()
c = http.client.HTTPConnection('127.0.0.1', 8080, timeout=600)
c.request('GET', 'http://127.0.0.1:8000/small.txt?%f' % t)
r = c.getresponse(); body = r.read()
assert r.status == 200 and body == b'small page\\n', (r.status, body[:80])
print(time.time() - t)
""",
    "ftp": """
import ftplib, time
t = time.time()
f = ftplib.FTP(timeout=600); f.connect('127.0.0.1', 1021); f.login()
got = []
f.retrbinary('RETR small.txt', got.append)
f.quit()
assert b''.join(got) == b'small page\\n'
print(time.time() - t)
""",
}


def probe(road):
    out = subprocess.run(["/usr/bin/python3", "-c", SMALL[road]], capture_output=True, text=True)
    try:
        return float(out.stdout.strip())
    except ValueError:
        return None  # failed: its error is the figure


def big_smtp(i, message, results):
    try:
        s = smtplib.SMTP("127.0.0.1", 1025, timeout=900)
        s.sendmail("load%d@example.com" % i, ["sink@example.com"], message)
        s.quit()
        results.append("250")
    except Exception as e:  # the answer is the figure
        results.append(str(e)[:60])


def big_web(i, results):
    try:
        c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=900)
        c.request("GET", "http://127.0.0.1:8000/big.bin?%d" % i)
        r = c.getresponse()
        n = 0
        while True:
            b = r.read(1 << 20)
            if not b:
                break
            n += len(b)
        results.append("%d %s" % (r.status, "whole" if n == BIG_BYTES["web"] else r.getheader("X-Vexlor-Limit")))
    except Exception as e:
        results.append(str(e)[:60])


def big_ftp(i, results):
    try:
        f = ftplib.FTP(timeout=900)
        f.connect("127.0.0.1", 1021)
        f.login()
        n = [0]
        f.retrbinary("RETR big.bin", lambda b: n.__setitem__(0, n[0] + len(b)), blocksize=1 << 20)
        f.quit()
        results.append("226 whole" if n[0] == BIG_BYTES["ftp"] else "226 cut")
    except Exception as e:
        results.append(str(e)[:60])


BIG_BYTES = {}


def run(road):
    n, mb = load_of(road, {"smtp": "70x10", "web": "300x50", "ftp": "70x10"}[road])
    alone = [probe(road) for _ in range(3)]
    results, threads = [], []
    if road == "smtp":
        text = base64.encodebytes(os.urandom((mb << 20) * 3 // 4)).decode().replace("\n", "\r\n")
        messages = [("From: load%d@example.com\r\nSubject: large %d\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: multipart/mixed; boundary=XX\r\n\r\n--XX\r\nContent-Type: text/plain\r\n\r\n"
                     "large\r\n--XX\r\nContent-Type: application/octet-stream; name=a.bin\r\n"
                     "Content-Transfer-Encoding: base64\r\n\r\n%s--XX--\r\n" % (i, i, text)).encode()
                    for i in range(n)]
        threads = [threading.Thread(target=big_smtp, args=(i, messages[i], results)) for i in range(n)]
    else:
        with open(os.path.join(FOLDER, "big.bin"), "wb") as f:
            f.write(os.urandom(mb << 20))
        BIG_BYTES[road] = mb << 20
        threads = [threading.Thread(target={"web": big_web, "ftp": big_ftp}[road], args=(i, results)) for i in range(n)]
    start = time.time()
    for t in threads:
        t.start()
    time.sleep(DELAY)
    loaded = []
    for _ in range(PROBES):
        loaded.append(probe(road))
        time.sleep(GAP)
    for t in threads:
        t.join()
    took = time.time() - start
    ok = [x for x in loaded if x is not None]
    answers = {a: results.count(a) for a in sorted(set(results))}
    print("%s: %d x %d MB at once (%.0f s; %s); load %s" % (road, n, mb, took, answers, os.getloadavg()[0]))
    print("  small alone: %s s" % ", ".join("%.3f" % x for x in alone if x is not None))
    print("  small during the load: median %.3f s, max %.3f s, %d of %d failed (%s)" %
          (statistics.median(ok) if ok else -1, max(ok) if ok else -1, len(loaded) - len(ok), len(loaded),
           ", ".join("failed" if x is None else "%.2f" % x for x in loaded)), flush=True)


class Web(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024


class Files(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=FOLDER, **kwargs)

    def log_message(self, *args):
        pass


def main():
    roads = sys.argv[1:] or ["smtp", "web", "ftp"]
    with open(os.path.join(FOLDER, "small.txt"), "w") as f:
        f.write("small page\n")
    servers = []
    if "smtp" in roads:
        servers.append(subprocess.Popen(["/usr/sbin/smtp-sink", "-u", "nobody", "127.0.0.1:25", "1024"]))
    if "web" in roads:
        web = Web(("127.0.0.1", 8000), Files)
        threading.Thread(target=web.serve_forever, daemon=True).start()
    if "ftp" in roads:
        servers.append(subprocess.Popen(["/usr/bin/python3", "-m", "pyftpdlib", "-i", "127.0.0.1", "-p", "21",
                                         "-d", FOLDER], stderr=subprocess.DEVNULL))
    time.sleep(1)
    try:
        for road in roads:
            run(road)
    finally:
        for s in servers:
            s.terminate()
            s.wait()
        for name in os.listdir(FOLDER):
            os.unlink(os.path.join(FOLDER, name))
        os.rmdir(FOLDER)


if __name__ == "__main__":
    main()
