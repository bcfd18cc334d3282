# The mail server of smtpgate's tests: aiosmtpd on 127.0.0.1:PORT, storing each
# message's bytes as received (end-of-data line and dot-stuffing removed) as
# DIR/mail-N.eml, its envelope as DIR/mail-N.env. Writes DIR/ready once it listens. With CERT and KEY it offers
# STARTTLS.
import os
import ssl
import sys
import threading

from aiosmtpd.controller import Controller


class Store:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        tmp = os.path.join(self.folder, "mail-%d.tmp" % self.count)
        with open(tmp, "wb") as f:
            f.write(envelope.original_content)
        # The envelope beside it: the sender, then each recipient, one a line.
        with open(os.path.join(self.folder, "mail-%d.env" % self.count), "w") as f:
            f.write("\n".join([envelope.mail_from or ""] + list(envelope.rcpt_tos)) + "\n")
        os.rename(tmp, os.path.join(self.folder, "mail-%d.eml" % self.count))
        return "250 OK stored"


def main():
    port, folder = int(sys.argv[1]), sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    tls = {}
    if len(sys.argv) > 4:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        tls = {"tls_context": context}
    controller = Controller(Store(folder), hostname="127.0.0.1", port=port, **tls)
    controller.start()
    with open(os.path.join(folder, "ready"), "w") as f:
        f.write("1")
    threading.Event().wait()


main()
