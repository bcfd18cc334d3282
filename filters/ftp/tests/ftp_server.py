# An FTP server for the cases vsftpd cannot show: SIZE refused ("refuse") or answered
# with a size other than the file's ("grow": 1000 bytes more), or a hostile server
# that sends EICAR on the data connection before any download asked for it: as soon
# as the client connects to it ("early"), or when a SIZE comes ("size"); a server
# that claims ten times the file's size ("tenfold"); or one that offers MODE Z in FEAT
# and, once a client sets it, sends its downloads compressed ("modez"; every MODE
# command it gets is printed); or pyftpdlib as it is ("plain"), or sending its downloads
# at 512 KB/s ("slow"). Anonymous, read-only, on 127.0.0.1.
#   ftp_server.py FOLDER PORT MODE
import os
import sys
import zlib

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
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
        if mode in ("early", "modez", "plain", "slow"):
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

    def ftp_RETR(self, file):
        if not getattr(self, "compressed", False):
            return super().ftp_RETR(file)
        with open(file, "rb") as f:
            data = zlib.compress(f.read())
        self.push_dtp_data(data, isproducer=False, cmd="RETR")


authorizer = DummyAuthorizer()
authorizer.add_anonymous(folder)
Handler.authorizer = authorizer
if mode == "slow":
    class Slow(ThrottledDTPHandler):
        write_limit = 512 * 1024
    Handler.dtp_handler = Slow
server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
