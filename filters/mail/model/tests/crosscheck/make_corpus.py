#!/usr/bin/env python3
"""Writes a fixed corpus of real-shaped mail messages into a folder (one .eml each).

The same run always writes the same bytes. The corpus covers nested multiparts, enclosed
messages, every transfer coding, encoded words in several charsets, folded headers,
groups, quoted names, domain literals, preamble and epilogue, and a missing closing
delimiter. It serves the model's cross-check test and seeds the fuzz targets.

    make_corpus.py FOLDER [--scale N]   (N copies of every mail, each with other content)
"""
import base64
import os
import quopri
import random
import sys

CRLF = b"\r\n"


def b_word(text, charset):
    return "=?%s?B?%s?=" % (charset, base64.b64encode(text.encode(charset)).decode("ascii"))


def q_word(text, charset):
    raw = text.encode(charset)
    out = ""
    for b in raw:
        c = chr(b)
        if c == " ":
            out += "_"
        elif c.isalnum() and b < 128:
            out += c
        else:
            out += "=%02X" % b
    return "=?%s?Q?%s?=" % (charset, out)


class Mail:
    def __init__(self, rng, eol=CRLF):
        self.rng = rng
        self.eol = eol

    def lines(self, *lines):
        return self.eol.join(l if isinstance(l, bytes) else l.encode("latin-1") for l in lines)

    def words(self, n):
        vocab = ["report", "invoice", "meeting", "tomorrow", "attached", "please", "review",
                 "budget", "quarter", "results", "project", "status", "update", "team"]
        return " ".join(self.rng.choice(vocab) for _ in range(n))

    def text(self, lines):
        return self.eol.join(self.words(self.rng.randint(3, 12)).encode() for _ in range(lines))

    def blob(self, n):
        return bytes(self.rng.randrange(256) for _ in range(n))

    def b64(self, data):
        enc = base64.b64encode(data)
        return self.eol.join(enc[i:i + 76] for i in range(0, len(enc), 76))

    def qp(self, data):
        enc = quopri.encodestring(data)
        return enc.replace(b"\n", self.eol) if self.eol != b"\n" else enc


def common(m, subject, n):
    return [
        "Date: Mon, %d Jan 2024 10:%02d:00 +0000" % (1 + n % 28, n % 60),
        "Message-ID: <%d.%d@mail.example.org>" % (n, m.rng.randrange(10 ** 6)),
        "MIME-Version: 1.0",
        "Subject: " + subject,
    ]


def plain(m, n):
    h = ["From: " + '"Doe, John" <jd@example.com>',
         "To: one@x.org, Team: two@x.org, Mary Smith <mary@example.net>;, jd@[192.168.0.1]",
         "Cc: \"a\\\"b\" <q@x.org>,\r\n\tlast@x.org, Pete(A nice \\) chap) "
         "<pete(his account)@silly.test(his host)>"]
    h += common(m, "Folded subject of mail %d\r\n with a second line" % n, n)
    h += ["Content-Type: text/plain; charset=us-ascii", "Content-Transfer-Encoding: 7bit"]
    return m.lines(*h) + m.eol + m.eol + m.text(5) + m.eol


def mixed(m, n):
    b = "=_mixed_%d" % n
    pdf = m.blob(1500 + n)
    name = b_word("R\u00e9sum\u00e9 %d.pdf" % n, "utf-8")
    qp_text = ("Caf\u00e9 cr\u00e8me = %d and a long line " % n + "x" * 90).encode("latin-1")
    h = ["From: Sales Desk <sales@shop.example>", "To: customer@example.com"]
    h += common(m, q_word("Ihre Bestellung Nr. %d \u00fcber \u20ac" % n, "iso-8859-15"), n)
    h += ['Content-Type: multipart/mixed; boundary="%s"' % b]
    body = [b"This is a multi-part message in MIME format.",
            ("--" + b).encode(), b"Content-Type: text/plain; charset=utf-8", b"",
            m.text(3),
            ("--" + b).encode(), b"Content-Type: text/plain; charset=iso-8859-1",
            b"Content-Transfer-Encoding: quoted-printable", b"", m.qp(qp_text),
            ("--" + b).encode(),
            ('Content-Type: application/pdf;\r\n\tname="%s"' % name).encode(),
            b"Content-Transfer-Encoding: base64",
            ('Content-Disposition: attachment; filename="%s"' % name).encode(), b"",
            m.b64(pdf),
            ("--" + b + "--").encode(), b"epilogue text", b""]
    return m.lines(*h) + m.eol + m.eol + m.eol.join(body)


def nested(m, n):
    outer, inner = "outer%d" % n, "inner%d" % n
    html = ("<html><body><p>%s</p></body></html>" % m.words(8)).encode()
    h = ["From: =?utf-8?B?w4lsb2RpZQ==?= <elodie@example.fr>", "To: bob@example.com"]
    h += common(m, b_word("\u041f\u0440\u0438\u0432\u0435\u0442 %d" % n, "koi8-r"), n)
    h += ["Content-Type: multipart/mixed;\r\n\tboundary=%s" % outer]
    body = [b"preamble line one", b"preamble line two",
            ("--" + outer).encode(),
            ("Content-Type: multipart/alternative; boundary=\"%s\"" % inner).encode(), b"",
            ("--" + inner).encode(), b"Content-Type: text/plain; charset=utf-8",
            b"Content-Transfer-Encoding: 8bit", b"", ("Gr\u00fc\u00dfe %d" % n).encode("utf-8"),
            ("--" + inner).encode(), b"Content-Type: text/html; charset=utf-8",
            b"Content-Transfer-Encoding: quoted-printable", b"", m.qp(html),
            ("--" + inner + "--").encode(), b"",
            ("--" + outer).encode(), b"Content-Type: application/octet-stream; name=\"data.bin\"",
            b"Content-Transfer-Encoding: base64", b"", m.b64(m.blob(300)),
            ("--" + outer + "--").encode(), b""]
    return m.lines(*h) + m.eol + m.eol + m.eol.join(body)


def forwarded(m, n):
    b = "fwd%d" % n
    inner_b = "in%d" % n
    inner = m.lines("From: Original Sender <orig@example.net>", "To: jd@example.com",
                    "Subject: " + b_word("\u65e5\u672c\u8a9e %d" % n, "iso-2022-jp"),
                    "Content-Type: multipart/mixed; boundary=%s" % inner_b, "",
                    "--" + inner_b, "Content-Type: text/plain", "", m.text(2).decode(),
                    "--" + inner_b, "Content-Type: image/png; name=\"pic.png\"",
                    "Content-Transfer-Encoding: base64", "", m.b64(m.blob(200)).decode(),
                    "--" + inner_b + "--", "")
    h = ["From: jd@example.com", "To: Friends: a@x.org, b@y.org;"]
    h += common(m, "Fwd: " + b_word("\u65e5\u672c\u8a9e %d" % n, "iso-2022-jp"), n)
    h += ["Content-Type: multipart/mixed; boundary=%s" % b]
    body = [("--" + b).encode(), b"Content-Type: text/plain", b"", b"See below.",
            ("--" + b).encode(), b"Content-Type: message/rfc822", b"", inner,
            ("--" + b + "--").encode(), b""]
    return m.lines(*h) + m.eol + m.eol + m.eol.join(body)


def unclosed(m, n):
    b = "cut%d" % n
    h = ["From: a@b.example", "To: c@d.example"]
    h += common(m, "Unclosed " + q_word("\u00e9t\u00e9 %d" % n, "windows-1252") + " " +
                q_word("fin", "windows-1252"), n)
    h += ["Content-Type: multipart/mixed; boundary=\"%s\"" % b]
    body = [("--" + b).encode(), b"Content-Type: text/plain", b"", m.text(2),
            ("--" + b).encode(), b"Content-Type: application/zip; name=\"a.zip\"",
            b"Content-Transfer-Encoding: base64", b"", m.b64(m.blob(120)), b""]
    return m.lines(*h) + m.eol + m.eol + m.eol.join(body)


def codings(m, n):
    b = "cod%d" % n
    h = ["From: =?windows-1251?B?yOLg7Q==?= <ivan@example.ru>", "To: x@example.com"]
    h += common(m, b_word("\u0422\u0435\u0441\u0442 %d" % n, "windows-1251") + " " +
                b_word("\u0444\u0430\u0439\u043b", "windows-1251"), n)
    h += ["Content-Type: multipart/mixed; boundary=%s" % b]
    parts = []
    for cte, data in [("7bit", m.text(2)), ("8bit", ("na\u00efve %d" % n).encode("utf-8")),
                      ("binary", m.blob(64).replace(b"\r", b"").replace(b"\n", b"")),
                      ("base64", m.blob(100 + n)),
                      ("quoted-printable", ("=lower=3d hex %d" % n).encode())]:
        payload = m.b64(data) if cte == "base64" else (
            m.qp(data) if cte == "quoted-printable" else data)
        parts += [("--" + b).encode(), b"Content-Type: application/octet-stream",
                  ("Content-Transfer-Encoding: " + cte).encode(), b"", payload]
    body = parts + [("--" + b + "--").encode(), b""]
    return m.lines(*h) + m.eol + m.eol + m.eol.join(body)


def lf_only(m, n):
    m2 = Mail(m.rng, b"\n")
    b = "lf%d" % n
    h = ["From: Lf Sender <lf@example.org>", "To: r@example.org"]
    h += common(m2, "LF only %d" % n, n)
    h += ["Content-Type: multipart/mixed; boundary=%s" % b]
    body = [("--" + b).encode(), b"", m2.text(2), ("--" + b).encode(),
            b"Content-Transfer-Encoding: base64", b"", m2.b64(m2.blob(90)),
            ("--" + b + "--").encode(), b""]
    return m2.lines(*h) + b"\n\n" + b"\n".join(body)


def rfc822_root(m, n):
    inner = m.lines("From: inner@example.com", "Subject: " + b_word("Sch\u00f6n %d" % n, "utf-8"),
                    "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: base64",
                    "", base64.b64encode(("Hall\u00f6chen %d" % n).encode()).decode(), "")
    h = ["From: outer@example.com", "To: Undisclosed recipients:;"]
    h += common(m, "Enclosed %d" % n, n)
    h += ["Content-Type: message/rfc822"]
    return m.lines(*h) + m.eol + m.eol + inner


MAKERS = [plain, mixed, nested, forwarded, unclosed, codings, lf_only, rfc822_root]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    folder = sys.argv[1]
    scale = 1
    if len(sys.argv) == 4 and sys.argv[2] == "--scale":
        scale = int(sys.argv[3])
    os.makedirs(folder, exist_ok=True)
    rng = random.Random(31)
    for copy in range(scale):
        for i, make in enumerate(MAKERS):
            n = copy * len(MAKERS) + i
            data = make(Mail(rng), n)
            with open(os.path.join(folder, "%05d-%s.eml" % (n, make.__name__)), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
