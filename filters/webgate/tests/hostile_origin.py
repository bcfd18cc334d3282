#!/usr/bin/env python3
"""An origin that answers as a hostile server would, for the web filter's end-to-end tests.

    hostile_origin.py PORT LOG           serves on 127.0.0.1:PORT, appends each request head to LOG
    hostile_origin.py ws PROXY_PORT URL  a WebSocket client through the proxy: prints what it got

Paths:
  /resume/NAME  the test file cut in two: the first request of NAME gets a 200 with its
                first half and the connection closes; every later one a 206 with the second
                half, whatever its Range says.
  /slice        a 206 with the test file's second half, to any request.
  /h2c          101 to h2c (and HTTP/2 frames holding the test file) when asked for; else
                a 200 with the test file.
  /ws           101 to websocket, then a text frame holding the test file.
  /deflate      Content-Encoding: deflate, a zlib stream holding the test file in a text,
                then a gzip member that is corrupt.
  /multipart    multipart/mixed: the test file in the first part, a clean text after it.
"""
import socket
import sys
import threading
import zlib

EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
HALF = len(EICAR) // 2


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        piece = conn.recv(4096)
        if not piece:
            return None
        data += piece
    return data.split(b"\r\n\r\n", 1)[0].decode("latin-1")


def header(head, name):
    for line in head.split("\r\n")[1:]:
        key, _, value = line.partition(":")
        if key.strip().lower() == name:
            return value.strip()
    return None


def answer(conn, head, seen, lock):
    path = head.split(" ")[1]
    if "://" in path:
        path = "/" + path.split("://", 1)[1].split("/", 1)[1]
    path = path.split("?")[0]
    if path.startswith("/resume/"):
        with lock:
            first = path not in seen
            seen.add(path)
        if first:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n"
                         b"Accept-Ranges: bytes\r\n\r\n" % len(EICAR) + EICAR[:HALF])
            return
        path = "/slice"
    if path == "/slice":
        rest = EICAR[HALF:]
        conn.sendall(b"HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\nContent-Length: %d\r\n"
                     b"Content-Type: application/octet-stream\r\n\r\n" % (HALF, len(EICAR) - 1, len(EICAR), len(rest))
                     + rest)
        return
    if path == "/h2c":
        if "h2c" in (header(head, "upgrade") or "").lower():
            # The server preface (an empty SETTINGS frame), then the answer to stream 1.
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n"
                         b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
                         b"\x00\x00\x01\x01\x04\x00\x00\x00\x01\x88"
                         + len(EICAR).to_bytes(3, "big") + b"\x00\x01\x00\x00\x00\x01" + EICAR)
            conn.recv(65536)
            return
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(EICAR) + EICAR)
        return
    if path == "/ws":
        conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n" + b"\x81" + bytes([len(EICAR)])
                     + EICAR)
        conn.recv(65536)
        return
    if path == "/deflate":
        body = zlib.compress(b"a text, then the file:\n" + EICAR + b"\nand more text\n")
        body += b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03" + b"not deflate data at all"
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Type: text/plain\r\n"
                     b"Content-Length: %d\r\n\r\n" % len(body) + body)
        return
    if path == "/multipart":
        body = (b"--B\r\nContent-Type: application/octet-stream\r\n\r\n" + EICAR +
                b"\r\n--B\r\nContent-Type: text/plain\r\n\r\na clean part, long enough to be scanned\r\n--B--\r\n")
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=B\r\nContent-Length: %d\r\n\r\n"
                     % len(body) + body)
        return
    conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def serve(port, log):
    seen, lock = set(), threading.Lock()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)

    def one(conn):
        with conn:
            head = read_head(conn)
            if head is None:
                return
            with lock, open(log, "a") as f:
                f.write(head + "\r\n\r\n")
            answer(conn, head, seen, lock)

    while True:
        conn, _ = listener.accept()
        threading.Thread(target=one, args=(conn,), daemon=True).start()


def ws_client(proxy_port, url):
    host = url.split("://", 1)[1].split("/", 1)[0]
    with socket.create_connection(("127.0.0.1", proxy_port), timeout=20) as conn:
        conn.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                      % (url, host)).encode())
        got = b""
        try:
            while True:
                piece = conn.recv(65536)
                if not piece:
                    break
                got += piece
                if EICAR in got or b"</html>" in got:
                    break
        except socket.timeout:
            pass
    sys.stdout.buffer.write(got)


if __name__ == "__main__":
    if sys.argv[1] == "ws":
        ws_client(int(sys.argv[2]), sys.argv[3])
    else:
        serve(int(sys.argv[1]), sys.argv[2])
