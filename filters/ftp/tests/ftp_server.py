# An FTP server for the cases vsftpd cannot show: SIZE refused ("refuse") or answered
# with a size other than the file's ("grow": 1000 bytes more), or a hostile server
# that sends EICAR on the data connection before any download asked for it: as soon
# as the client connects to it ("early"), or when a SIZE comes ("size"); a server
# that claims ten times the file's size ("tenfold"); or one that offers MODE Z in FEAT
# and, once a client sets it, sends its downloads compressed ("modez"; every MODE
# command it gets is printed); a slow server whose reply that ends a download comes a
# second after the data ("late226"), or one that answers a RETR with its 150 and 226 at
# once and sends the data half a second later ("early226"); or pyftpdlib as it is
# ("plain"). Anonymous, read-only, on 127.0.0.1.
#   ftp_server.py FOLDER PORT MODE
import os
import sys
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

folder, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"


class Handler(FTPHandler):
    # The smuggled bytes go ahead of a download's own in the data channel's queue.
    use_sendfile = False

    def _on_dtp_connection(self):
        if mode == "early" and self.data_channel is not None:
            self.data_channel.push(EICAR)
        super()._on_dtp_connection()

    def ftp_SIZE(self, path):
        if mode == "refuse":
            self.respond("502 SIZE not allowed in this test.")
            return
        if mode == "size":
            if self.data_channel is not None:
                self.data_channel.push(EICAR)
            return super().ftp_SIZE(path)
        if mode in ("early", "modez", "plain", "late226", "early226"):
            return super().ftp_SIZE(path)
        if mode == "tenfold":
            self.respond("213 %d" % (os.path.getsize(path) * 10))
            return
        self.respond("213 %d" % (os.path.getsize(path) + 1000))

    def ftp_FEAT(self, line):
        if mode == "modez":
            self._extra_feats = ["MODE Z"]
        return super().ftp_FEAT(line)

    def ftp_MODE(self, line):
        print("MODE " + line, flush=True)
        if mode == "modez" and line.upper() == "Z":
            self.compressed = True
            self.respond("200 MODE Z ok.")
            return
        return super().ftp_MODE(line)

    def respond(self, resp, logfun=None):
        # late226: the reply that ends a download waits a second, and every reply after
        # it waits behind it, in order.
        held = getattr(self, "_held", None)
        if held is not None:
            held.append(resp)
            return
        if mode == "late226" and (resp.startswith("226 Transfer") or resp.startswith("426")):
            self._held = [resp]
            self.ioloop.call_later(1.0, self._release_held)
            return
        super().respond(resp)

    def _release_held(self):
        held, self._held = self._held, None
        for resp in held:
            super().respond(resp)
        if getattr(self, "_close_after_held", False):
            super().close_when_done()

    def close_when_done(self):
        # After QUIT: its 221 may wait behind a held reply.
        if getattr(self, "_held", None) is not None:
            self._close_after_held = True
            return
        super().close_when_done()

    def _early_final(self, data, tries):
        # early226: the data connection is there (the client opened it before the RETR):
        # the transfer's replies first, its data after them, its own end reply dropped.
        channel = self.data_channel
        if channel is None:
            if tries < 200:
                self.ioloop.call_later(0.05, self._early_final, data, tries + 1)
            else:
                self.respond("425 Can't open data connection.")
            return
        self.respond("150 Opening data connection.")
        self.respond("226 Transfer complete.")
        self.data_channel = None
        channel.handle_close = channel.close

        def send():
            channel.push(data)
            channel.close_when_done()

        self.ioloop.call_later(0.5, send)

    def ftp_RETR(self, file):
        if mode == "early226":
            with open(file, "rb") as f:
                self._early_final(f.read(), 0)
            return
        if not getattr(self, "compressed", False):
            return super().ftp_RETR(file)
        with open(file, "rb") as f:
            data = zlib.compress(f.read())
        self.push_dtp_data(data, isproducer=False, cmd="RETR")


authorizer = DummyAuthorizer()
authorizer.add_anonymous(folder)
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
