#!/usr/bin/env python3
"""Parses every .eml of a folder PASSES times with Python's email package: the tree, the
address lists and every decoded leaf. Prints the seconds taken."""
import email
import email.utils
import os
import sys
import time


def walk(part):
    if part.is_multipart():
        for child in part.get_payload():
            walk(child)
    else:
        part.get_payload(decode=True)
        part.get_param("name")


def main():
    folder, passes = sys.argv[1], int(sys.argv[2])
    mails = []
    for f in sorted(os.listdir(folder)):
        if f.endswith(".eml"):
            with open(os.path.join(folder, f), "rb") as fh:
                mails.append(fh.read())
    t0 = time.perf_counter()
    for _ in range(passes):
        for data in mails:
            msg = email.message_from_bytes(data)
            for h in ("from", "to", "cc"):
                email.utils.getaddresses([str(v) for v in msg.get_all(h, [])])
            walk(msg)
    print("%.6f" % (time.perf_counter() - t0))


if __name__ == "__main__":
    main()
