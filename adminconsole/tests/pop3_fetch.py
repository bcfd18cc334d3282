#!/usr/bin/python3
# A mail client's fetch over POP3 with Python's poplib: every message of the mailbox is
# retrieved and deleted. Prints each message as received, or the server's "-ERR ..." answer
# to its RETR, separated by a line "=====".
#   pop3_fetch.py PORT USER PASSWORD
import poplib
import sys

port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
box = poplib.POP3("127.0.0.1", port, timeout=120)
box.user(user)
box.pass_(password)
count, _ = box.stat()
out = []
for n in range(1, count + 1):
    try:
        _, lines, _ = box.retr(n)
        out.append(b"\r\n".join(lines).decode("latin-1"))
    except poplib.error_proto as e:
        out.append(e.args[0].decode("latin-1") if isinstance(e.args[0], bytes) else str(e.args[0]))
    box.dele(n)
box.quit()
sys.stdout.write("\n=====\n".join(out))
