// Codings, the scan choice, block replies and the timing of partial sends.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine_impl.h"
#include "engine_kit.h"

namespace {

using namespace webtest;

const std::string kGet = "GET /dl/file.bin HTTP/1.1\r\nHost: example.test\r\n\r\n";
const std::string kUrl = "http://example.test/dl/file.bin";

std::string Text(std::size_t n, const std::string& marker = "") {
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i) + " of the body\n";
  s.resize(n);
  if (!marker.empty()) s.replace(n / 2, marker.size(), marker);
  return s;
}

std::string Hex(std::size_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "%zx\r\n", n);
  return b;
}

std::string Block(const char* reason) {
  const std::string page = http::BlockPage(reason);
  return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// The body scans of an outcome (the URL checks left out).
std::vector<ScriptedScanner::Call> Scans(const Outcome& o) {
  std::vector<ScriptedScanner::Call> out;
  for (const auto& c : o.calls)
    if (c.kind != "url") out.push_back(c);
  return out;
}

std::string Multipart(const std::vector<std::string>& parts, const std::string& boundary = "XyZ");

Outcome Both(const Script& s, const http::CHttpLimits& limits = http::CHttpLimits()) {
  const Outcome whole = RunScript(s, false, limits);
  const Outcome bytes = RunScript(s, true, limits);
  EXPECT_EQ(whole.to_client, bytes.to_client);
  EXPECT_EQ(whole.to_server, bytes.to_server);
  EXPECT_EQ(whole.error, bytes.error);
  return whole;
}

TEST(HttpCodings, TransferGzipThenChunkedIsDechunkedAndInflated) {
  const std::string body = Text(30000);
  const std::string wire = Chunk(Gzip(body), 1000);
  const Outcome o = Both({Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nX-K: v\r\n\r\n" + wire)});
  EXPECT_EQ("", o.error);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-K: v\r\n\r\n" + Hex(body.size()) + body + "\r\n0\r\n\r\n",
            o.to_client);
  const auto scans = Scans(o);
  ASSERT_EQ(1u, scans.size());
  // The leaf runs to the end of the message: the trailer section (here its empty line) too.
  EXPECT_TRUE(body + "\r\n" == scans[0].data);
  EXPECT_EQ(kUrl, scans[0].name);  // the URL, never the header block
}

TEST(HttpCodings, ContentCodingsAreDecodedForTheScanOnly) {
  const std::string body = Text(20000, "X-INFECTED");
  const struct {
    const char* coding;
    std::string encoded;
  } cases[] = {
      {"gzip", Gzip(body)},
      {"deflate", Zlib(body, false)},
      {"deflate", Zlib(body, true)},
      {"compress", Compress(body)},
      {"x-gzip", Gzip(body)},
  };
  for (const auto& c : cases) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                             "\r\nContent-Length: " + std::to_string(c.encoded.size()) + "\r\n\r\n";
    Outcome o = Both({Client(kGet), Server(head + c.encoded)});
    const auto scans = Scans(o);
    ASSERT_EQ(1u, scans.size()) << c.coding;
    EXPECT_TRUE(body == scans[0].data) << c.coding;
    EXPECT_EQ(Block(http::kReasonThreat), o.to_client) << c.coding;
    // Clean: the client gets the bytes received.
    const std::string cbody = Text(20000);
    const std::string enc = std::string(c.coding) == "compress" ? Compress(cbody)
                            : std::string(c.coding) == "deflate" ? Zlib(cbody, &c != &cases[1])
                                                                 : Gzip(cbody);
    const std::string chead = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                              "\r\nContent-Length: " + std::to_string(enc.size()) + "\r\n\r\n";
    o = Both({Client(kGet), Server(chead + enc)});
    EXPECT_TRUE(chead + enc == o.to_client) << c.coding;
    ASSERT_EQ(1u, Scans(o).size());
    EXPECT_TRUE(cbody == Scans(o)[0].data) << c.coding;
  }
}

// Codings framed as the clients take them: every gzip member, zlib data labelled gzip,
// raw deflate with bytes after it, check values that do not match (the clients decode
// and keep such data), br, zstd and codings stacked.
TEST(HttpCodings, EveryFramingTheClientsDecodeIsDecoded) {
  const std::string first = Text(9000), second = Text(7000, "X-INFECTED");
  const std::string body = first + second;
  std::string bad_adler = Zlib(body, false);
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 0x5A);
  std::string bad_crc = Gzip(body);
  bad_crc[bad_crc.size() - 6] = static_cast<char>(bad_crc[bad_crc.size() - 6] ^ 0x5A);
  const struct {
    const char* name;
    const char* coding;
    std::string encoded;
  } cases[] = {
      {"two gzip members", "gzip", Gzip(first) + Gzip(second)},
      {"gzip member, then bytes that begin no member", "gzip", Gzip(body) + "trailing bytes"},
      {"zlib data labelled gzip", "gzip", Zlib(body, false)},
      {"gzip with a wrong check value", "gzip", bad_crc},
      {"raw deflate with trailing bytes", "deflate", Zlib(body, true) + "trailing bytes"},
      {"zlib with a wrong check value", "deflate", bad_adler},
      {"br", "br", Brotli(body)},
      {"zstd", "zstd", Zstd(body)},
      {"two zstd frames", "zstd", Zstd(first) + Zstd(second)},
      {"gzip, then br", "gzip, br", Brotli(Gzip(body))},
      {"zstd, then gzip, in upper case", "ZSTD, GZIP", Gzip(Zstd(body))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.encoded.empty());
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                             "\r\nContent-Length: " + std::to_string(c.encoded.size()) + "\r\n\r\n";
    const Outcome o = Both({Client(kGet), Server(head + c.encoded)});
    const auto scans = Scans(o);
    ASSERT_EQ(1u, scans.size());
    EXPECT_TRUE(body == scans[0].data) << scans[0].data.size();
    EXPECT_EQ(Block(http::kReasonThreat), o.to_client);
  }
}

// An object the anti-virus check could not check (the engine stopped at a limit of its, an
// encrypted archive) gets the page that says so and why, not a threat's; one with a find
// besides is a threat. The engine's text is made safe for the page and the status line.
TEST(HttpCodings, AnObjectThatCouldNotBeCheckedIsBlockedWithItsReason) {
  const struct {
    const char* name;
    std::string body;
    std::string reply;
  } cases[] = {
      {"could not be checked", "an archive X-CUT", Block(http::UncheckedReason("Impossible to check: incomplete archive").c_str())},
      {"a find", "X-INFECTED", Block(http::kReasonThreat)},
      {"a find beside what could not be checked", "X-CUT X-INFECTED", Block(http::kReasonThreat)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = c.body + std::string(100, '.');
    const Outcome o = Both({Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                                 "\r\n\r\n" + body)});
    EXPECT_EQ(c.reply, o.to_client);
  }
  EXPECT_EQ(http::UncheckedReason("Impossible to check: <b>\"x\"</b> & co.\r\nInjected: yes"),
            "Vexlor could not check this object: Impossible to check: &lt;b&gt;&quot;x&quot;&lt;/b&gt; &amp; co.  "
            "Injected: yes.</p><p>Vexlor is set to block access to resources it is unable to check, please contact "
            "your system administrator.");
  EXPECT_NE(http::UncheckedReason("").find("this object: the object could not be scanned."), std::string::npos);
}

// A body whose coding cannot be decoded to its end (unknown, not the coding it says, cut
// short) could not be checked: the "cannot be checked" page, never a pass as clean; what
// could be read is scanned all the same. Where unchecked objects may pass, it passes when that
// scan is clean.
TEST(HttpCodings, UndecodableBodiesCouldNotBeChecked) {
  const std::string raw = "not really compressed, but long enough";
  const std::string gzip = Gzip(Text(20000)), zstd = Zstd(Text(20000)), br = Brotli(Text(20000));
  const struct {
    const char* coding;
    std::string body;
  } cases[] = {
      {"xpress", raw},
      {"snappy", raw},
      {"gzip", raw},
      {"deflate", raw},
      {"compress", raw},
      {"br", raw},
      {"zstd", raw},
      {"gzip", gzip.substr(0, gzip.size() / 2)},
      {"zstd", zstd.substr(0, zstd.size() / 2)},
      {"br", br.substr(0, br.size() / 2)},
      {"gzip, snappy", raw},
  };
  http::CHttpLimits passing;
  passing.pass_undecodable = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.coding) + ", " + std::to_string(c.body.size()) + " bytes");
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    // (a stream cut short may decode to less than a scan takes)
    Outcome o = Both({Client(kGet), Server(head + c.body)});
    EXPECT_LE(Scans(o).size(), 1u);
    EXPECT_EQ(Block(http::kReasonCorrupted), o.to_client);
    o = Both({Client(kGet), Server(head + c.body)}, passing);
    EXPECT_LE(Scans(o).size(), 1u);
    EXPECT_TRUE(head + c.body == o.to_client);
  }
}

// A coding that fails part-way: the client keeps what it decoded before the failure, so that
// is scanned; a threat in it blocks the body even where an undecodable body may pass.
TEST(HttpCodings, WhatWasDecodedBeforeAFailureIsScanned) {
  const std::string infected = "a text, then X-INFECTED, then more text to fill it up";
  const std::string corrupt_member = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10) + "garbage!";
  const struct {
    const char* coding;
    std::string body;
  } cases[] = {
      {"deflate", Zlib(infected, false) + corrupt_member},
      {"gzip", Gzip(infected) + corrupt_member},
      {"zstd", Zstd(infected) + std::string("\x28\xb5\x2f\xfd\xff\xff\xff", 7)},
  };
  http::CHttpLimits passing;
  passing.pass_undecodable = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.coding);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: " + std::string(c.coding) +
                             "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n";
    for (const http::CHttpLimits& limits : {http::CHttpLimits(), passing}) {
      const Outcome o = Both({Client(kGet), Server(head + c.body)}, limits);
      ASSERT_FALSE(Scans(o).empty());
      EXPECT_EQ(infected, Scans(o)[0].data);
      EXPECT_EQ(Block(http::kReasonThreat), o.to_client);
    }
  }
  // A clean beginning: the body still could not be checked to its end.
  const std::string body = Zlib(Text(3000), false) + corrupt_member;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  EXPECT_EQ(Block(http::kReasonCorrupted), Both({Client(kGet), Server(head + body)}).to_client);
  EXPECT_TRUE(head + body == Both({Client(kGet), Server(head + body)}, passing).to_client);
}

TEST(HttpCodings, CompressWithSeventeenBitsIsRefused) {
  std::string z = Compress(Text(5000));
  z[2] = static_cast<char>((z[2] & 0xE0) | 17);
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: compress\r\n\r\n";
  const Outcome o = RunScript({Client(kGet), Server(head + z), End()}, false);
  EXPECT_EQ("decompress() failed", o.error);
}

TEST(HttpCodings, DecodedSizeIsBounded) {
  http::CHttpLimits limits;
  limits.max_decoded_size = 1000000;
  const std::string bomb = Gzip(std::string(3000000, 'a'));
  // A content coding: scanned as received, and not checked to its end.
  Outcome o = Both({Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                         std::to_string(bomb.size()) + "\r\n\r\n" + bomb)},
                   limits);
  // (what was decoded up to the limit, then the body as received)
  ASSERT_EQ(2u, Scans(o).size());
  EXPECT_LE(Scans(o)[0].data.size(), 1000000u);
  EXPECT_EQ(std::string(Scans(o)[0].data.size(), 'a'), Scans(o)[0].data);
  EXPECT_TRUE(bomb == Scans(o)[1].data);
  EXPECT_EQ(Block(http::kReasonCorrupted), o.to_client);
  // A transfer coding: the message fails.
  o = RunScript({Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n" + bomb), End()}, false,
                limits);
  EXPECT_EQ("decoded body exceeds the size limit", o.error);
}

// The decoded bytes of one message are bounded together: every part and level counts
// against one total and one ratio to the bytes received, and past either the message could
// not be checked (the decoding stops there), whatever the bound of one body allows.
TEST(HttpCodings, DecodedBytesOfAMessageAreBoundedTogether) {
  const std::string bomb = Brotli(std::string(600000, 'a'));  // some hundred bytes
  const std::string part = "Content-Type: application/octet-stream\r\nContent-Encoding: br\r\n\r\n" + bomb;
  const std::string body = Multipart({part, part, part, part});
  const std::string type = "Content-Type: multipart/mixed; boundary=\"XyZ\"\r\n";
  const std::string response = "HTTP/1.1 200 OK\r\n" + type + "Content-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body;
  const std::string request = "POST /up HTTP/1.1\r\nHost: example.test\r\n" + type +
                              "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const auto decoded = [](const Outcome& o) {
    std::uint64_t n = 0;
    for (const auto& c : Scans(o)) n += c.data.size();
    return n;
  };
  const auto limited = [](const std::string& reply, const char* setting) {
    const std::string page = Block(http::kReasonCorrupted);
    return page.substr(0, page.find("\r\n") + 2) + "X-Vexlor-Limit: " + setting + "\r\n" +
           page.substr(page.find("\r\n") + 2) == reply;
  };
  http::CHttpLimits total;
  total.max_decoded_ratio = 0;
  total.max_decoded_total = 1500000;  // two parts of the four
  http::CHttpLimits ratio;            // the default ratio: 4 x 600,000 from ~1 KB received
  ratio.ratio_floor = 0;
  const struct {
    const char* name;
    http::CHttpLimits limits;
    const char* setting;
  } cases[] = {{"the total", total, "HttpMaxDecodedTotalMB"}, {"the ratio", ratio, "HttpMaxDecodedRatio"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = Both({Client(kGet), Server(response)}, c.limits);
    EXPECT_TRUE(limited(o.to_client, c.setting)) << o.to_client.substr(0, 200);
    EXPECT_LE(decoded(o), 1500000u);
    EXPECT_EQ(0, o.files_alive);
    // A request is refused the same way and nothing of it reaches the origin.
    o = RunScript({Client(request)}, false, c.limits);
    EXPECT_TRUE(limited(o.to_client, c.setting)) << o.to_client.substr(0, 200);
    EXPECT_EQ("", o.to_server);
    EXPECT_LE(decoded(o), 1500000u);
  }
  // Unchecked objects allowed to pass: still no more decoded than the bound.
  total.pass_undecodable = true;
  Outcome o = RunScript({Client(kGet), Server(response)}, false, total);
  EXPECT_LE(decoded(o), 1500000u + 4 * body.size());
  // Within the bounds the same message is decoded whole and passes.
  total.pass_undecodable = false;
  total.max_decoded_total = 2400000;
  o = RunScript({Client(kGet), Server(response)}, false, total);
  EXPECT_EQ(response, o.to_client.substr(0, response.size()));
  EXPECT_EQ(4 * 600000u + body.size(), decoded(o));
  // Ordinary text far below the ratio passes with the default limits.
  const std::string text = Text(3000000);
  const std::string gz = Gzip(text);
  const std::string plain = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                            std::to_string(gz.size()) + "\r\n\r\n" + gz;
  o = RunScript({Client(kGet), Server(plain)}, false);
  EXPECT_EQ(plain, o.to_client);
}

TEST(HttpScanChoice, SizesAndForms) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  // 19 bytes are not scanned, 20 are.
  Outcome o = Both({Client(kGet), Server(head + "19\r\n\r\n" + Text(19))});
  EXPECT_TRUE(Scans(o).empty());
  o = Both({Client(kGet), Server(head + "20\r\n\r\n" + Text(20))});
  ASSERT_EQ(1u, Scans(o).size());
  EXPECT_EQ("buff", Scans(o)[0].kind);
  // 500,000 in memory and 600,000 in a file: one file scan of the whole body.
  for (std::size_t n : {500000u, 600000u}) {
    const std::string body = Text(n);
    o = RunScript({Client(kGet), Server(head + std::to_string(n) + "\r\n\r\n" + body)}, false);
    ASSERT_EQ(1u, Scans(o).size()) << n;
    EXPECT_EQ("file", Scans(o)[0].kind);
    EXPECT_EQ(n, Scans(o)[0].size);
    EXPECT_TRUE(body == Scans(o)[0].data);
    EXPECT_EQ(0, o.files_alive);
  }
}

TEST(HttpScanChoice, ABodyDeclaredPastTheMemoryPartIsHeldInItsFileFromItsFirstByte) {
  struct Case {
    bool request;
    std::size_t declared;
    bool in_file_at_once;
  };
  for (const Case& c : {Case{false, 500000, false}, Case{false, 500001, true}, Case{false, 1000000, true},
                        Case{true, 400000, false}, Case{true, 600000, true}}) {
    SCOPED_TRACE(std::to_string(c.declared) + (c.request ? " request" : " response"));
    Harness h;
    const std::string body = Text(c.declared);
    const std::string post = "POST /up HTTP/1.1\r\nHost: example.test\r\nContent-Length: " +
                             std::to_string(c.declared) + "\r\n\r\n";
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n";
    if (c.request) {
      h.Client(post + body.substr(0, 1000));
    } else {
      h.Client(kGet);
      h.Server(head + body.substr(0, 1000));
    }
    EXPECT_EQ(c.in_file_at_once ? 1 : 0, h.files.alive) << h.files.created << " " << h.error;
    if (c.request) {
      h.Client(body.substr(1000));
      EXPECT_TRUE(post + body == h.TakeServer());
    } else {
      h.Server(body.substr(1000));
      EXPECT_TRUE(head + body == h.TakeClient());
    }
    EXPECT_EQ("", h.error);
    ASSERT_FALSE(h.scanner.calls.empty());
    const auto& scan = h.scanner.calls.back();
    EXPECT_EQ(c.declared, scan.size);
    EXPECT_TRUE(body == scan.data);
  }
  // A server that declares a large body and ends after a few bytes leaves no file behind.
  const Outcome o = RunScript({Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + Text(1000)),
                               End()},
                              false);
  EXPECT_EQ(1, o.files_created);
  EXPECT_EQ(0, o.files_alive);
}

std::string Multipart(const std::vector<std::string>& parts, const std::string& boundary) {
  std::string body = "preamble\r\n";
  for (const auto& p : parts) body += "--" + boundary + "\r\n" + p + "\r\n";
  return body + "--" + boundary + "--\r\nepilogue\r\n";
}

TEST(HttpScanChoice, MultipartPartsAndTheWholeBody) {
  const std::string p1 = "Content-Type: text/plain\r\n\r\n" + Text(100);
  const std::string p2 = "Content-Type: text/plain\r\n\r\nshort";  // 5 bytes: skipped
  const std::string p3 = "Content-Type: application/octet-stream\r\nContent-Encoding: gzip\r\n\r\n" + Gzip(Text(300));
  const std::string body = Multipart({p1, p2, p3});
  const std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=\"XyZ\"\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  const Outcome o = Both({Client(kGet), Server(msg)});
  EXPECT_TRUE(msg == o.to_client);
  const auto scans = Scans(o);
  ASSERT_EQ(3u, scans.size());
  EXPECT_EQ(body, scans[0].data);  // the whole body as the client gets it
  EXPECT_EQ(Text(100), scans[1].data);
  EXPECT_EQ(Text(300), scans[2].data);
}

TEST(HttpScanChoice, ThreatsInPartsHeadersAndEpilogueBlock) {
  const std::string clean = "Content-Type: text/plain\r\n\r\n" + Text(100);
  const std::vector<std::string> bodies = {
      Multipart({clean, "Content-Type: text/plain\r\n\r\n" + Text(100, "X-INFECTED")}),
      // a clean part scanned after the infected one does not undo its finding
      Multipart({"Content-Type: text/plain\r\n\r\n" + Text(100, "X-INFECTED"), clean}),
      Multipart({"X-Note: X-INFECTED\r\n\r\n" + Text(100)}),  // in part headers
      Multipart({clean}) + "X-INFECTED trailing bytes",       // after the closing delimiter
  };
  for (const auto& body : bodies) {
    const std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    const Outcome o = Both({Client(kGet), Server(msg)});
    EXPECT_EQ(Block(http::kReasonThreat), o.to_client);
  }
}

TEST(HttpScanChoice, MessageBodiesAndLargeParts) {
  // A message/rfc822 body without an empty line is still scanned.
  const std::string inner = "Subject: x\r\nX-Header: X-INFECTED";
  std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: " + std::to_string(inner.size()) +
                    "\r\n\r\n" + inner;
  Outcome o = Both({Client(kGet), Server(msg)});
  EXPECT_EQ(Block(http::kReasonThreat), o.to_client);
  // A part of 700,000 bytes: the body goes to a file and the whole body file is scanned.
  const std::string body = Multipart({"Content-Type: text/plain\r\n\r\n" + Text(700000)});
  msg = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
  o = RunScript({Client(kGet), Server(msg)}, false);
  const auto scans = Scans(o);
  ASSERT_EQ(2u, scans.size());
  EXPECT_EQ("file", scans[0].kind);
  EXPECT_EQ("file", scans[1].kind);
  EXPECT_TRUE(body == scans[1].data);
  EXPECT_TRUE(msg == o.to_client);
}

TEST(HttpScanChoice, NestingDeeperThanTheLimitIsOneLeaf) {
  std::string inner = Text(100, "X-INFECTED");
  for (int i = 0; i < 20; ++i) inner = "Content-Type: message/rfc822\r\n\r\n" + inner;
  const std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: message/rfc822\r\nContent-Length: " +
                          std::to_string(inner.size()) + "\r\n\r\n" + inner;
  http::CHttpLimits limits;
  limits.max_nesting = 8;
  const Outcome o = Both({Client(kGet), Server(msg)}, limits);
  EXPECT_EQ(9u, Scans(o).size());  // one leaf per level up to the limit, the rest whole
  EXPECT_EQ(Block(http::kReasonThreat), o.to_client);
}

TEST(HttpBlockReplies, FiveReasonsByteForByte) {
  EXPECT_EQ(681u, http::BlockPage(http::kReasonThreat).size());
  const std::string threat = Block(http::kReasonThreat);
  EXPECT_EQ(0u, threat.find("HTTP/1.1 403 Forbidden\r\nContent-Length: 681\r\nContent-Type: text/html\r\n\r\n"));
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: ";
  const auto resp = [&](const std::string& b) { return head + std::to_string(b.size()) + "\r\n\r\n" + b; };
  EXPECT_EQ(Block(http::kReasonThreat), Both({Client(kGet), Server(resp(Text(100, "X-INFECTED")))}).to_client);
  EXPECT_EQ(Block(http::kReasonPolicy), Both({Client(kGet), Server(resp(Text(100, "X-FILTERED X-INFECTED")))}).to_client);
  EXPECT_EQ(Block(http::kReasonInternal), Both({Client(kGet), Server(resp(Text(100, "X-FAIL")))}).to_client);
  EXPECT_EQ(Block(http::kReasonPolicy), Both({Client("GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n")}).to_client);
  // A failed URL check blocks the request when it is scanned.
  EXPECT_EQ(Block(http::kReasonInternal), Both({Client("GET /failurl HTTP/1.1\r\nHost: h\r\n\r\n")}).to_client);
  // Entity headers that cannot be parsed.
  http::CHttpLimits limits;
  limits.max_line = 200;
  const std::string body = Multipart({"X-Long: " + std::string(300, 'a') + "\r\n\r\n" + Text(100)});
  const std::string msg = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed; boundary=XyZ\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(Block(http::kReasonCorrupted), Both({Client(kGet), Server(msg)}, limits).to_client);
  const std::string nb = "HTTP/1.1 200 OK\r\nContent-Type: multipart/mixed\r\nContent-Length: 30\r\n\r\n" + Text(30);
  EXPECT_EQ(Block(http::kReasonCorrupted), Both({Client(kGet), Server(nb)}).to_client);
  // The unknown-error text needs no flag: only the reply builder shows it.
  EXPECT_NE(std::string::npos, http::BlockPage(http::kReasonUnknown).find("due to an unknown error"));
}

TEST(HttpBlockReplies, TrustedUrlPassesUnscanned) {
  const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + Text(100, "X-INFECTED");
  const Outcome o = Both({Client("GET /trusted HTTP/1.1\r\nHost: h\r\n\r\n"), Server(resp)});
  EXPECT_EQ(resp, o.to_client);
  EXPECT_TRUE(Scans(o).empty());
}

// ---- timing -------------------------------------------------------------------------------

TEST(HttpTiming, PartialSendsHeldBackTailAndOneByteAtATime) {
  Harness h;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
  const std::string body = Text(3000);
  h.Client(kGet);
  EXPECT_EQ(kGet, h.TakeServer());
  h.Server(head + body.substr(0, 1000));
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1000);  // not yet: the interval must be exceeded
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1);
  EXPECT_EQ(head + body.substr(0, 640), h.TakeClient());  // 360 held back
  // One held byte after more than 9,999 ms since the last one (the first: since creation).
  h.Tick(8998);
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1);
  EXPECT_EQ(body.substr(640, 1), h.TakeClient());
  h.Tick(9999);
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1);
  EXPECT_EQ(body.substr(641, 1), h.TakeClient());
  // Next data: interval min(1000 * 1.25, 1000 + s / 100) = 1010 ms, long passed.
  h.Server(body.substr(1000, 500));
  EXPECT_EQ(body.substr(642, 1500 - 642 - 360), h.TakeClient());
  h.Server(body.substr(1500));
  EXPECT_EQ(body.substr(1500 - 360), h.TakeClient());
  EXPECT_EQ("", h.error);
}

TEST(HttpTiming, ChunkedPartialSendsHoldTheTailWithItsLineEnd) {
  Harness h;
  const std::string body = Text(5000);
  h.Client(kGet);
  h.Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(2000) + body.substr(0, 2000) + "\r\n");
  h.Tick(1001);
  EXPECT_EQ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + Hex(2000) + body.substr(0, 2000 - 358),
            h.TakeClient());
  h.Server(Hex(3000) + body.substr(2000) + "\r\n0\r\n\r\n");
  EXPECT_EQ(body.substr(2000 - 358, 358) + "\r\n" + Hex(3000) + body.substr(2000) + "\r\n0\r\n\r\n", h.TakeClient());
}

TEST(HttpTiming, IntervalGrowsByAQuarterPerSend) {
  Harness h;
  const std::string body = Text(1000000);
  h.Client(kGet);
  h.Server("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + body.substr(0, 200000));
  h.Tick(1001);
  EXPECT_FALSE(h.TakeClient().empty());
  h.Server(body.substr(200000, 1000));
  h.Tick(1250);  // 1,000 x 1.25 = 1,250 < 1,000 + 2,010
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1);
  EXPECT_FALSE(h.TakeClient().empty());
  h.Server(body.substr(201000, 1000));
  h.Tick(1562);  // 1,000 x 1.25^2 = 1,562
  EXPECT_EQ("", h.TakeClient());
  h.Tick(1);
  EXPECT_FALSE(h.TakeClient().empty());
}

TEST(HttpTiming, ThreatAfterPartialSendsStopsWithoutAPage) {
  Harness h;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
  const std::string body = Text(3000);
  const std::string bad = body.substr(1000, 1000) + "X-INFECTED" + body.substr(2010);
  h.Client(kGet);
  h.Server(head + body.substr(0, 1000));
  h.Tick(1001);
  EXPECT_EQ(head + body.substr(0, 640), h.TakeClient());
  h.Server(bad);
  // The held-back tail goes out before the final scan; then nothing more.
  EXPECT_EQ(body.substr(640, 360), h.TakeClient());
  EXPECT_EQ("", h.error);
}

// A prefix the scan could not check as it stands (an archive cut short) lets go of nothing,
// nor of held-back bytes beyond the last clean prefix, and blocks nothing: the whole decides.
TEST(HttpTiming, APrefixThatCouldNotBeCheckedSendsNothing) {
  for (const bool whole_clean : {true, false}) {
    SCOPED_TRACE(whole_clean);
    Harness h;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
    const std::string body = Text(1000) + "X-CUT" + Text(1990) + (whole_clean ? "X-END" : "X-ANY");
    h.Client(kGet);
    h.Server(head + body.substr(0, 1500));
    h.Tick(1001);
    EXPECT_EQ("", h.TakeClient());
    h.Server(body.substr(1500, 1000));
    h.Tick(1300);
    EXPECT_EQ("", h.TakeClient());
    h.Server(body.substr(2500));
    // A whole that could not be checked either gets the page that says why, not a threat.
    if (whole_clean) {
      EXPECT_EQ(head + body, h.TakeClient());
    } else {
      EXPECT_EQ(Block(http::UncheckedReason("Impossible to check: incomplete archive").c_str()), h.TakeClient());
    }
  }
  // After a clean partial send, a prefix that could not be checked keeps the held-back
  // tail of the clean one and sends nothing of its own.
  Harness h;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n";
  const std::string body = Text(1000) + "X-CUT" + Text(1995);
  h.Client(kGet);
  h.Server(head + body.substr(0, 1000));
  h.Tick(1001);
  EXPECT_EQ(head + body.substr(0, 640), h.TakeClient());
  h.Server(body.substr(1000, 1000));
  h.Tick(1300);
  const std::string kept = h.TakeClient();
  EXPECT_LE(kept.size(), 1u);  // at most a keep-alive byte of the clean tail
  EXPECT_EQ(kept, body.substr(640, kept.size()));
}

TEST(HttpTiming, ThreatBeforeAnyPartialSendGetsThePage) {
  Harness h;
  const std::string body = Text(3000, "X-INFECTED");
  h.Client(kGet);
  h.Server("HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body.substr(0, 2000));
  h.Tick(1001);
  EXPECT_EQ(Block(http::kReasonThreat), h.TakeClient());
}

}  // namespace
