#!/usr/bin/env python3
"""Writes the fuzz seeds of the mail targets from the generated corpus:

    make_seeds.py SEEDS_FOLDER      (the project's fuzz/seeds)

mailmodel_fuzz: a 16-byte verdict script, then a whole mail; mailgrammars_fuzz: a grammar
selector byte, then one header field or value; mailcoders_fuzz: a code-page selector byte,
then a header value or a body.
"""
import os
import re
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_corpus  # noqa: E402


def main():
    seeds = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        sys.argv = ["make_corpus.py", tmp]
        make_corpus.main()
        mails = [open(os.path.join(tmp, f), "rb").read() for f in sorted(os.listdir(tmp))]
    for target in ("mailmodel_fuzz", "mailgrammars_fuzz", "mailcoders_fuzz"):
        os.makedirs(os.path.join(seeds, target), exist_ok=True)
    scripts = [bytes(16), bytes([0x01, 0x05, 0x03] * 5 + [0x41]), bytes([0x11, 0x02, 0x07] * 5 + [0x06])]
    for i, mail in enumerate(mails):
        with open(os.path.join(seeds, "mailmodel_fuzz", "mail%02d" % i), "wb") as f:
            f.write(scripts[i % len(scripts)] + mail)
        head = mail.split(b"\r\n\r\n", 1)[0] if b"\r\n\r\n" in mail else mail.split(b"\n\n", 1)[0]
        fields = re.split(rb"\r?\n(?![ \t])", head)
        for k, field in enumerate(fields[:12]):
            name, _, value = field.partition(b":")
            value = value.lstrip() + b"\r\n"
            selector = {b"from": 4, b"to": 5, b"cc": 5, b"content-type": 2}.get(name.lower(), k % 2)
            body = field + b"\r\n" if selector == 0 else value
            with open(os.path.join(seeds, "mailgrammars_fuzz", "m%02d_%02d" % (i, k)), "wb") as f:
                f.write(bytes([selector]) + body)
            with open(os.path.join(seeds, "mailcoders_fuzz", "m%02d_%02d" % (i, k)), "wb") as f:
                f.write(bytes([k % 10]) + value)
        with open(os.path.join(seeds, "mailcoders_fuzz", "body%02d" % i), "wb") as f:
            f.write(bytes([0x80 | i % 10]) + mail[len(head):][:4096])


if __name__ == "__main__":
    main()
