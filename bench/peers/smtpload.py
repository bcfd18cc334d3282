#!/usr/bin/env python3
"""Mails of about SIZE bytes (plain words, a subject and Message-ID of their own, so that
nothing is answered from a cache), MAILS in all from PARALLEL clients at once (one process
each), one SMTP session a mail (EHLO, MAIL, RCPT, DATA, QUIT), to HOST:PORT.

  smtpload.py HOST:PORT SIZE MAILS PARALLEL TAG

Prints one JSON line: p50_ms (connect to the reply to the data), mails_s over the wall time,
ok (250 to the data), errors and the first error's reason."""
import json
import multiprocessing
import random
import smtplib
import sys
import time

WORDS = ("gateway message plain words every line of this mail differs a little from the one "
         "before so that nothing in it repeats exactly for the scanner or the sink").split()


def mail(tag, n, size):
    rnd = random.Random(n)
    lines, total = [], 0
    while total < size:
        line = " ".join(rnd.choice(WORDS) for _ in range(11))
        lines.append(line)
        total += len(line) + 2
    head = ("From: bench%d@example.com\r\nTo: sink@example.net\r\nSubject: %s mail %d\r\n"
            "Message-ID: <%s.%d@bench.example>\r\nContent-Type: text/plain\r\n\r\n" % (n, tag, n, tag, n))
    return head + "\r\n".join(lines) + "\r\n"


def client(args):
    host, port, size, numbers, tag, start = args
    bodies = [(n, mail(tag, n, size)) for n in numbers]
    while time.time() < start:
        time.sleep(0.001)
    out = []
    for n, body in bodies:
        t0 = time.perf_counter()
        try:
            with smtplib.SMTP(host, port, timeout=120) as s:
                s.ehlo("bench.example")
                s.sendmail("bench%d@example.com" % n, ["sink@example.net"], body)
            out.append((time.perf_counter() - t0, ""))
        except (OSError, smtplib.SMTPException) as e:
            out.append((None, "%s: %s" % (type(e).__name__, e)))
    return out


def main():
    target, size, mails, parallel, tag = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    host, port = target.rsplit(":", 1)
    start = time.time() + 0.5
    jobs = [(host, int(port), size, list(range(c, mails, parallel)), tag, start) for c in range(parallel)]
    with multiprocessing.Pool(parallel) as pool:
        t0 = time.time()
        results = pool.map(client, jobs)
        wall = time.time() - max(t0, start)
    flat = [r for rs in results for r in rs]
    lat = sorted(r[0] for r in flat if r[0] is not None)
    errors = [r[1] for r in flat if r[1]]
    print(json.dumps({"p50_ms": round(1000 * lat[len(lat) // 2], 2) if lat else None,
                      "mails_s": round((len(flat) - len(errors)) / wall, 1), "ok": len(flat) - len(errors),
                      "errors": len(errors), "first_error": errors[0] if errors else ""}))


if __name__ == "__main__":
    main()
