#!/usr/bin/env python3
"""Dumps every .eml of a folder as the mail model's cross-check sees it, through Python's
email package: content types, boundaries, header names, decoded subjects, address lists,
and the name and SHA-256 of every decoded leaf (named as the mail checks name parts).

Lines: FILE <TAB> KEY <TAB> VALUE, sorted. White space runs in texts become one space.
"""
import email
import email.utils
import hashlib
import os
import re
import sys
from email.header import decode_header


def norm(text):
    return re.sub(r"\s+", " ", text).strip()


def decoded(value):
    if value is None:
        return ""
    out = ""
    for part, charset in decode_header(str(value)):
        if isinstance(part, bytes):
            out += part.decode(charset or "latin-1", "replace")
        else:
            out += part
    return out


def addresses(msg, name):
    values = msg.get_all(name, [])
    if not values:
        return None
    out = []
    for real, addr in email.utils.getaddresses([str(v) for v in values]):
        if real or addr:
            out.append("%s <%s>" % (norm(decoded(real)), addr))
    return "; ".join(out)


def walk(part, path, name, emit):
    has_type = "Content-Type" in part
    ctype = part.get_content_type() if has_type else "-"
    emit(path + "|type", ctype)
    emit(path + "|headers", ",".join(part.keys()))
    if part.get("Subject") is not None:
        emit(path + "|subject", norm(decoded(part["Subject"])))
    for h in ("from", "to", "cc"):
        a = addresses(part, h)
        if a is not None:
            emit(path + "|" + h, a)
    maintype = part.get_content_maintype() if has_type else ""
    if maintype == "multipart" and part.is_multipart():
        emit(path + "|boundary", part.get_boundary() or "")
        for k, child in enumerate(part.get_payload()):
            walk(child, "%s.%d" % (path, k), "%s.%d" % (name, k) if name else str(k), emit)
        return
    if ctype == "message/rfc822" and part.is_multipart():
        walk(part.get_payload(0), path + ".m", name, emit)
        return
    data = part.get_payload(decode=True) or b""
    if not data:
        return
    param = part.get_param("name")
    leaf = norm(decoded(param)) if param else name + ".TEXT"
    emit("leaf|" + leaf, hashlib.sha256(data).hexdigest())


def main():
    folder = sys.argv[1]
    lines = []
    for file in sorted(os.listdir(folder)):
        if not file.endswith(".eml"):
            continue
        with open(os.path.join(folder, file), "rb") as f:
            msg = email.message_from_bytes(f.read())
        walk(msg, "r", "", lambda k, v: lines.append("%s\t%s\t%s" % (file, k, v)))
    sys.stdout.write("\n".join(sorted(lines)) + "\n")


if __name__ == "__main__":
    main()
