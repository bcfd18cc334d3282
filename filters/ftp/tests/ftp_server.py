# An FTP server for the cases vsftpd cannot show: SIZE refused ("refuse") or answered
# with a size other than the file's ("grow": 1000 bytes more). Anonymous, read-only,
# on 127.0.0.1.
#   ftp_server.py FOLDER PORT MODE
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

folder, port, mode = sys.argv[1], int(sys.argv[2]), sys.argv[3]


class Handler(FTPHandler):
    def ftp_SIZE(self, path):
        if mode == "refuse":
            self.respond("550 SIZE not allowed in this test.")
            return
        import os
        self.respond("213 %d" % (os.path.getsize(path) + 1000))


authorizer = DummyAuthorizer()
authorizer.add_anonymous(folder)
Handler.authorizer = authorizer
server = FTPServer(("127.0.0.1", port), Handler)
server.serve_forever()
