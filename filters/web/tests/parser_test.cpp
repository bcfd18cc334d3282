// Framing through the whole engine: scripted byte streams per side, run whole and one
// byte per step, with the same outcome.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_impl.h"
#include "engine_kit.h"

namespace {

using namespace webtest;

// A complete request with no body, no Range and no Upgrade. Rows use it where the server sends a
// 206 or a 101 nobody asked for, so adding such a header here would change what those rows test.
// It is expected to reach the server byte for byte.
const std::string kGet = "GET /x HTTP/1.1\r\nHost: example.test\r\n\r\n";
// A request that asks for a range: a 206 may answer it.
const std::string kRange = "GET /x HTTP/1.1\r\nHost: example.test\r\nRange: bytes=0-4, 5-9\r\n\r\n";
// Asks for websocket and lists Upgrade as the second of two Connection tokens, so the token has to
// be found inside a list. The 101 rows answer with "WebSocket" and "upgrade", which also checks
// that case does not matter in the comparison.
const std::string kUpgrade =
    "GET /x HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n\r\n";
// The full answer expected when the framing of a request is refused. Rows that expect it also
// expect nothing on the server side and an empty error: the refusal is an answer to the client,
// not a failure of the run.
const std::string kBadRequest = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// One row of the table, filled by position, so the order of the fields matters: both outputs are
// strings and swapping them would still compile.
struct Case {
  const char* name;
  Script script;
  // All bytes the client should have received by the end of the script. After a protocol switch
  // this includes server bytes the engine left unread.
  std::string to_client;
  std::string to_server;
  // The exact error text, or empty when the run should end without one. A protocol switch is also
  // reported here, as "protocol_switch_exception".
  std::string error;
  // Last and with a default, so that only rows which need other limits have to name them.
  http::CHttpLimits limits = http::CHttpLimits();
};

// Runs one row twice and holds both runs to the same expectations, so a result that depends on
// where the input is split fails in one of them. The checks are EXPECT, so a mismatch does not
// hide the ones after it or stop the remaining rows.
void Check(const Case& c) {
  for (const bool bytewise : {false, true}) {
    const Outcome o = RunScript(c.script, bytewise, c.limits);
    // Tells in the failure message which row failed and in which of the two runs.
    const std::string where = std::string(c.name) + (bytewise ? " (bytewise)" : " (whole)");
    // After a switch the bytes not read pass on unchanged.
    const bool switched = o.error == "protocol_switch_exception";
    // How many bytes are left unread at a switch may depend on the size of the steps, so only the
    // sum is compared. In the tunnel row the bytes after the 200 head count whether they were
    // forwarded or left over. Without a switch, leftovers are not added: the row with one range
    // request and a second response behind the 206 expects the 206 alone.
    EXPECT_EQ(c.to_client, o.to_client + (switched ? o.unread_server : "")) << where;
    // The same for the other direction: the SSH greeting is expected at the server in full,
    // whichever part of it was still unread when the switch was found.
    EXPECT_EQ(c.to_server, o.to_server + (switched ? o.unread_client : "")) << where;
    // Compared as a whole, so the quoted input in messages such as "Invalid chunk size" is part of
    // the expectation, with CR and LF written as \0d and \0a.
    EXPECT_EQ(c.error, o.error) << where;
  }
}

// Builds the response expected in place of a blocked message. The length is taken from the page
// itself, so a new page text needs no change here, but the header names and their order must match
// the engine's exactly.
std::string Block(const char* reason) {
  const std::string page = http::BlockPage(reason);
  return "HTTP/1.1 403 Forbidden\r\nContent-Length: " + std::to_string(page.size()) +
         "\r\nContent-Type: text/html\r\n\r\n" + page;
}

// Each row is a separate run, so the order of the rows does not matter. The strings built first
// are shared by several rows; changing one changes each row that uses it.
TEST(HttpFraming, Table) {
  // Exactly 25 bytes, ten digits and the letters a to o. The Content-Length of 25 below and the
  // part marked "bytes 0-24/99" in a later row both rely on that count.
  const std::string body25 = "0123456789abcdefghijklmno";
  const std::string cl = "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\n" + body25;
  // Two chunks, the first with a plain extension and one whose quoted value holds a space, then a
  // trailer after the last chunk. A parser that cut the size line at spaces would trip over the
  // quoted value.
  const std::string chunked_in =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n"
      "5;ext=1;q=\"a b\"\r\nhello\r\n6\r\n world\r\n0\r\nX-T: 1\r\n\r\n";
  // The chunks of 5 and 6 bytes come out as one of 11, which is b in hex. The extensions are gone,
  // while the header X-A and the trailer X-T stay.
  const std::string chunked_out =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\nb\r\nhello world\r\n0\r\nX-T: 1\r\n\r\n";
  // Has neither a length nor chunks, so its end can only be found from the boundary. The empty
  // line before the first delimiter and the part without a Content-Type are both meant to be
  // accepted. Each part carries five bytes, matching 0-4 and 5-9.
  const std::string ranges =
      "HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=THIS\r\n\r\n"
      "\r\n--THIS\r\nContent-Type: text/plain\r\nContent-Range: bytes 0-4/10\r\n\r\nhello\r\n"
      "--THIS\r\nContent-Range: bytes 5-9/10\r\n\r\nworld\r\n--THIS--\r\n";
  // Often placed directly behind another response: it comes out right only if the parser found the
  // exact end of the message before it.
  const std::string ok2 = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
  // Sent by the engine itself, which is why its row expects nothing at the server. The 21 counts
  // 19 characters of text and the CRLF. The comparison is exact, so the spelling and case of the
  // header names count too.
  const std::string trace_reply =
      "HTTP/1.1 200 OK\r\nContent-length: 21\r\nContext-type: text/plain\r\n\r\nVexlor HTTP scanner\r\n";
  // For rows where content that cannot be checked may pass. One of them still expects a block,
  // since the setting does not cover a threat that was found.
  http::CHttpLimits passing;
  passing.pass_undecodable = true;
  // Low limits let short inputs cross them. The row with a 5000-letter target runs under the
  // default limits instead, and has to pass.
  http::CHttpLimits small;
  small.max_line = 100;
  // Must stay below the total of the headers built next, while each of those lines stays under the
  // line limit; otherwise the row would report the wrong error.
  small.max_header_block = 300;
  std::string many_headers;
  // Each line is 12 bytes of name and separator, 30 of value and 2 of CRLF, 44 together. Ten make
  // 440, over the block limit of 300, though no single line comes near 100.
  for (int i = 0; i < 10; ++i) many_headers += "X-Header-" + std::to_string(i) + ": " + std::string(30, 'v') + "\r\n";

  // Each row gives name, script, bytes to the client, bytes to the server, error and, where
  // needed, limits. Ticks are in milliseconds and add up: 999 and then 1 reach the second after
  // which a server's first line is judged. An empty client side beside a framing error means that
  // not even the finished response head was let out. Where the server closes in the middle of
  // chunks, the 5 and 3 bytes received go out as one chunk of 8 with no last chunk, so the client
  // can tell that the body was cut.
  const std::vector<Case> cases = {
      {"content-length", {Client(kGet), Server(cl)}, cl, kGet, ""},
      {"chunked with extensions and trailer", {Client(kGet), Server(chunked_in)}, chunked_out, kGet, ""},
      {"until close", {Client(kGet), Server("HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end"), End()},
       "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nuntil the end", kGet, ""},
      {"head",
       {Client("HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n" + kGet),
        Server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + ok2)},
       "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + ok2, "HEAD /x HTTP/1.1\r\nHost: h\r\n\r\n" + kGet, ""},
      {"1xx then final", {Client(kGet), Server("HTTP/1.1 100 Continue\r\n\r\n" + ok2)},
       "HTTP/1.1 100 Continue\r\n\r\n" + ok2, kGet, ""},
      {"204 and 304 have no body",
       {Client(kGet + kGet + kGet),
        Server("HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n" + ok2)},
       "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\nHTTP/1.1 304 Not Modified\r\n\r\n" + ok2,
       kGet + kGet + kGet, ""},
      {"connect makes a tunnel",
       {Client("CONNECT host.test:443 HTTP/1.1\r\nHost: host.test:443\r\n\r\n"),
        Server("HTTP/1.1 200 Connection established\r\n\r\n\x16\x03tls")},
       "HTTP/1.1 200 Connection established\r\n\r\n\x16\x03tls",
       "CONNECT host.test:443 HTTP/1.1\r\nHost: host.test:443\r\n\r\n", "protocol_switch_exception"},
      // The other protocol's data cannot be checked: blocked, or passed where what cannot be
      // checked may pass.
      {"101 to the upgrade asked for is unchecked",
       {Client(kUpgrade), Server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n\r\n")},
       Block(http::kReasonCorrupted), kUpgrade, ""},
      {"101 to the upgrade asked for switches where unchecked objects pass",
       {Client(kUpgrade), Server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n\r\n\x81\x05hello")},
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: upgrade\r\n\r\n\x81\x05hello", kUpgrade,
       "protocol_switch_exception", passing},
      // A 101 the request did not ask for, or naming another protocol, is dropped; the
      // final answer after it is checked as any other.
      {"101 nobody asked for is dropped, the answer after it scanned",
       {Client(kGet), Server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n\r\n"
                             "HTTP/1.1 200 OK\r\nContent-Length: 25\r\n\r\nX-INFECTED in the answer.")},
       Block(http::kReasonThreat), kGet, ""},
      {"101 without Connection: upgrade in the request is dropped",
       {Client("GET /x HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\n\r\n"),
        Server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n" + ok2)},
       ok2, "GET /x HTTP/1.1\r\nHost: example.test\r\nUpgrade: websocket\r\n\r\n", ""},
      {"101 naming another protocol is dropped",
       {Client(kUpgrade), Server("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n" + ok2)}, ok2, kUpgrade, ""},
      {"101 naming no protocol is dropped",
       {Client(kUpgrade), Server("HTTP/1.1 101 Switching Protocols\r\n\r\n" + ok2)}, ok2, kUpgrade, ""},
      {"blocked second url answered after the first response",
       {Client(kGet + "GET /blocked HTTP/1.1\r\nHost: h\r\n\r\n"), Server(ok2)}, ok2 + Block(http::kReasonPolicy),
       kGet, ""},
      {"trace with max-forwards 0", {Client("TRACE / HTTP/1.0\r\nMax-Forwards: 0\r\n\r\n")}, trace_reply, "", ""},
      {"options of 0.9", {Client("OPTIONS * HTTP/0.9\r\nMax-Forwards: 0\r\n\r\n")},
       "HTTP/0.9 200 OK\r\nContent-length: 21\r\nContext-type: text/plain\r\n\r\nVexlor HTTP scanner\r\n", "", ""},
      {"max-forwards lowered", {Client("TRACE / HTTP/1.1\r\nHost: h\r\nMax-Forwards: 5\r\n\r\n")}, "",
       "TRACE / HTTP/1.1\r\nHost: h\r\nMax-Forwards: 4\r\n\r\n", ""},
      {"max-forwards 0 on GET disappears, a second one too",
       {Client("GET / HTTP/1.1\r\nHost: h\r\nMax-Forwards: 0\r\nMax-Forwards: 3\r\n\r\n")}, "",
       "GET / HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"non-http client", {Client("SSH-2.0-OpenSSH_9.2\r\n")}, "", "SSH-2.0-OpenSSH_9.2\r\n",
       "protocol_switch_exception"},
      {"non-http server judged after one second", {Server("220 smtp ready\r\n"), Tick(999), Tick(1)},
       "220 smtp ready\r\n", "",
       "protocol_switch_exception"},
      {"non-http server not judged before", {Server("220 smtp ready\r\n"), Tick(999)}, "", "", ""},
      {"status line first confirms", {Server("HTTP/1.1 200 OK\r\n"), Tick(1000), Tick(5000)}, "", "", ""},
      {"cut first server line judged on what is there", {Server("HTTP/1.1 200"), Tick(1000)}, "HTTP/1.1 200", "",
       "protocol_switch_exception"},
      {"a one-letter line is a header line, dropped",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nX\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nabc")},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: text/plain\r\n\r\nabc", kGet, ""},
      {"folded header kept", {Client(kGet), Server("HTTP/1.1 200 OK\r\nX-F: a\r\n b\r\nContent-Length: 2\r\n\r\nok")},
       "HTTP/1.1 200 OK\r\nX-F: a\r\n b\r\nContent-Length: 2\r\n\r\nok", kGet, ""},
      {"te listing chunked and content-length is chunked",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n")},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99\r\n\r\n2\r\nok\r\n0\r\n\r\n", kGet, ""},
      {"chunked not last is dropped",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\nContent-Length: 2\r\n\r\nok")},
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", kGet, ""},
      {"second content-length dropped",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\nok")}, ok2, kGet, ""},
      {"206 with content-length is collected and passes",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello" + ok2)},
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/10\r\nContent-Length: 5\r\n\r\nhello", kRange, ""},
      {"206 multipart is collected and passes", {Client(kRange + kGet), Server(ranges + ok2)}, ranges + ok2, kRange + kGet, ""},
      // An answer the request did not ask for, a slice of an entity the client takes for
      // the whole (a 206, a Content-Range), could not be checked: blocked, or passed where
      // what cannot be checked may pass.
      {"206 to a request without Range is unchecked",
       {Client(kGet), Server("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nworld")},
       Block(http::kReasonCorrupted), kGet, ""},
      {"multipart 206 to a request without Range is unchecked", {Client(kGet), Server(ranges)},
       Block(http::kReasonCorrupted), kGet, ""},
      {"content-range in a 200 to a request without Range is unchecked",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\ncontent-range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nworld")},
       Block(http::kReasonCorrupted), kGet, ""},
      {"206 to a request without Range passes where unchecked objects pass",
       {Client(kGet), Server("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nworld")},
       "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-9/10\r\nContent-Length: 5\r\n\r\nworld", kGet, "",
       passing},
      {"a threat in a 206 nobody asked for is blocked all the same",
       {Client(kGet), Server("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 5-34/99\r\nContent-Length: 30\r\n\r\n"
                             "X-INFECTED in the slice.......")},
       Block(http::kReasonThreat), kGet, "", passing},
      // No scan of a slice can be skipped: a range that holds a threat is blocked.
      {"206 scanned range by range",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n"
                             "--B\r\nContent-Range: bytes 0-24/99\r\n\r\n" + body25 + "\r\n"
                             "--B\r\nContent-Range: bytes 40-64/99\r\n\r\nX-INFECTED in the range..\r\n--B--\r\n")},
       Block(http::kReasonThreat), kRange, ""},
      {"206 chunked", {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nTransfer-Encoding: chunked\r\n\r\n")},
       "", kRange, "Cannot determine the length of the partial response"},
      {"part without content-range",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n--B\r\nX: y\r\n\r\n")},
       "", kRange,
       "Range-Length header expected"},
      {"content-range last below first",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n--B\r\nContent-Range: bytes 9-5/10\r\n\r\n")},
       "", kRange,
       "Range-Length header expected"},
      {"closing delimiter with spaces",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n--B\r\nContent-Range: bytes 0-1/2\r\n\r\nab\r\n--B-- \r\n")},
       "", kRange, "Separator expected"},
      {"boundary differs in case",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n--b\r\n")},
       "", kRange,
       "Separator expected: \"--b\\0d\\0a\""},
      {"206 without framing has an empty boundary",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\n\r\n--\r\nContent-Range: bytes 0-1/2\r\n\r\nab\r\n----\r\n" + ok2)},
       "HTTP/1.1 206 Partial Content\r\n\r\n--\r\nContent-Range: bytes 0-1/2\r\n\r\nab\r\n----\r\n", kRange, ""},
      {"byteranges in a 200 is dropped",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nContent-Type: multipart/byteranges; boundary=B\r\nContent-Length: 2\r\n\r\nok")},
       ok2, kGet, ""},
      {"seventeen hex digits",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0ffffffffffffffff\r\n")}, "", kGet,
       "Invalid chunk size: \"0ffffffffffffffff\\0d\\0a\""},
      {"extension without value",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2;name\r\n")}, "", kGet,
       "Invalid chunk size: \"2;name\\0d\\0a\""},
      {"chunk closed by a bare LF",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\n")}, "", kGet,
       "Invalid chunk: not closed by the CRLF"},
      {"chunked cut by the close: no last chunk",
       {Client(kGet), Server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nwor"), End()},
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nhellowor\r\n", kGet, ""},
      {"identity transfer coding on 1.0 goes as it came",
       {Client(kGet + kGet), Server("HTTP/1.0 200 OK\r\nTransfer-Encoding: identity\r\n\r\nplain"), End()},
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: identity\r\n\r\nplain", kGet + kGet, ""},
      {"request body scanned and blocked",
       {Client("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n" + std::string("X-INFECTED") + std::string(20, 'x'))},
       Block(http::kReasonThreat), "", ""},
      {"request body passes unchanged",
       {Client("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'x'))}, "",
       "POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 30\r\n\r\n" + std::string(30, 'x'), ""},
      {"part end not CRLF",
       {Client(kRange), Server("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=B\r\n\r\n--B\r\nContent-Range: bytes 0-1/2\r\n\r\nabX\r\n")},
       "", kRange, "Invalid part of the multirange message: not closed by the CRLF"},
      {"request without length has no body",
       {Client("POST / HTTP/1.1\r\nHost: h\r\n\r\n" + kGet)}, "", "POST / HTTP/1.1\r\nHost: h\r\n\r\n" + kGet, ""},
      {"request chunked without length is read by its chunks",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + kGet)}, "",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n" + kGet, ""},
      // Request framing another recipient could read otherwise: 400, nothing forwarded.
      {"request framing read two ways is refused",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n")},
       kBadRequest, "", ""},
      {"request lengths that differ are refused",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nContent-Length: 30\r\n\r\nhello")},
       kBadRequest, "", ""},
      {"request coding that is not chunked is refused",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n")}, kBadRequest,
       "", ""},
      {"request length beside another coding is refused",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: gzip\r\n\r\n")}, kBadRequest,
       "", ""},
      {"request header with a bare CR is refused",
       {Client("POST / HTTP/1.1\r\nHost: h\r\nX-A: a\rContent-Length: 30\r\nContent-Length: 0\r\n\r\n")},
       kBadRequest, "", ""},
      {"header line too long", {Client("GET / HTTP/1.1\r\nX: " + std::string(200, 'a') + "\r\n\r\n")}, "", "",
       "Header line too long", small},
      {"header block too long", {Client("GET / HTTP/1.1\r\n" + many_headers + "\r\n")}, "", "", "Header block too long",
       small},
      {"long target", {Client("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n")}, "",
       "GET /" + std::string(5000, 'a') + " HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"start line too long", {Client("GET /" + std::string(200, 'a') + " HTTP/1.1\r\n")}, "", "",
       "Start line too long", small},
  };
  // The name of the row is in each failure message, so one run of the test shows all rows that
  // fail.
  for (const Case& c : cases) Check(c);
}

// A switch can come from a CONNECT the server accepted or from bytes that are not HTTP at all.
// Only the first is expected to be announced, and the table does not look at that flag.
TEST(HttpFraming, TunnelIsAnnouncedAndBannerIsNot) {
  Outcome o = RunScript({Client("CONNECT h:443 HTTP/1.1\r\n\r\n"), Server("HTTP/1.1 200 OK\r\n\r\n")}, false);
  EXPECT_TRUE(o.announced_switch);
  // ASSERT, because the next line reads the first call and would go out of bounds on an empty
  // list.
  ASSERT_FALSE(o.calls.empty());
  // For CONNECT the data is the target as written, host and port, with no scheme put before it.
  EXPECT_EQ("h:443", o.calls[0].data);
  // The outcome is replaced as a whole, so nothing of the tunnel run can leak into the checks
  // below.
  o = RunScript({Client("HELO x\r\n")}, false);
  EXPECT_FALSE(o.announced_switch);
  EXPECT_EQ("protocol_switch_exception", o.error);
}

TEST(HttpFraming, UrlOfTheRequest) {
  const struct {
    std::string request, url;
  } cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: h.test:81\r\n\r\n", "http://h.test:81/a?b"},
      {"GET http://abs.test/p HTTP/1.1\r\nHost: other\r\n\r\n", "http://abs.test/p"},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", "http://h/*"},
      {"GET /nohost HTTP/1.0\r\n\r\n", "http:///nohost"},
  };
  for (const auto& c : cases) {
    // No server step is needed: the URL is expected to be reported from the request alone.
    const Outcome o = RunScript({Client(c.request)}, false);
    // Ends the test at the first request that caused no call, and prints that request.
    ASSERT_FALSE(o.calls.empty()) << c.request;
    // The URL has to be the first thing reported, ahead of any other call.
    EXPECT_EQ("url", o.calls[0].kind);
    EXPECT_EQ(c.url, o.calls[0].data);
  }
}

}  // namespace
