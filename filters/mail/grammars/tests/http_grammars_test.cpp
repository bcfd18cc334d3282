/*
 * Checks the HTTP grammars through their Parse functions: coding lists, number and text values,
 * and the two start lines. The value tests walk a table and go through Whole, which also requires
 * a successful parse to use up the text; their results are compared only on success. The start
 * lines are parsed by Request and Status, which report one of three outcomes, since a line may be
 * incomplete rather than wrong.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grammars/http_grammars.h"
#include "grammars/parse.h"

namespace {

using T = CHttpTransferEncodingCodes;
using C = CHttpContentEncodingCodes;
using grammars::StartLineResult;

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

template <typename F, typename V>
bool Whole(F parse, const std::string& text, V& value) {
  const char* first = text.data();
  const char* last = first + text.size();
  const bool ok = parse(first, last, value);
  if (ok) { EXPECT_EQ(first, last) << text; }
  return ok;
}

TEST(HttpCodingGrammars, TransferCodings) {
  // Codes are stored in the order of the text. Names match in any letter case, gzip and compress
  // also with an x- prefix; parameters are dropped, and empty elements between two codings are
  // skipped, but a list may not begin or end with a comma. An unknown name fails the parse.
  struct Case {
    std::string text;
    bool ok;
    std::vector<T::TransferEncoding> codes;
  } cases[] = {
      {"chunked\r\n", true, {T::teChunked}},
      {"gzip, chunked\r\n", true, {T::teGzip, T::teChunked}},
      {"X-GZIP ; q=0.5 ,, Deflate\n", true, {T::teGzip, T::teDeflate}},
      {"gzip,\r\n chunked\r\n", true, {T::teGzip, T::teChunked}},
      {"identity\r\n", true, {T::teIdentity}},
      {"NONE\r\n", true, {T::teIdentity}},
      {"x-compress\r\n", true, {T::teCompress}},
      {"xpress\r\n", false, {}},
      {"br\r\n", false, {}},
      {"gzip", false, {}},
      {"gzip,\r\n", false, {}},
      {"\r\n", false, {}},
      {"gzipx\r\n", false, {}},
      {"gzip;q\r\n", false, {}},
      {"gzip\r\nx", false, {}},
      {",gzip\r\n", false, {}},
  };
  for (const auto& c : cases) {
    grammars::transfer_codings_t v;
    EXPECT_EQ(c.ok, Whole(&grammars::ParseTransferCodings, c.text, v)) << c.text;
    if (c.ok) { EXPECT_EQ(c.codes, v) << c.text; }
  }
}

TEST(HttpCodingGrammars, ContentCodings) {
  // xpress is known here and not as a transfer coding; chunked is the other way round.
  struct Case {
    std::string text;
    bool ok;
    std::vector<C::ContentEncoding> codes;
  } cases[] = {
      {"X-GZIP ; q=0.5 ,, Deflate\n", true, {C::ceGzip, C::ceDeflate}},
      {"xpress\r\n", true, {C::ceXpress}},
      {"compress\r\n", true, {C::ceCompress}},
      {"identity\r\n", true, {C::ceIdentity}},
      {"chunked\r\n", false, {}},
      {"gzip \r\n", true, {C::ceGzip}},
  };
  for (const auto& c : cases) {
    grammars::content_codings_t v;
    EXPECT_EQ(c.ok, Whole(&grammars::ParseContentCodings, c.text, v)) << c.text;
    if (c.ok) { EXPECT_EQ(c.codes, v) << c.text; }
  }
}

TEST(HttpValueGrammars, ContentRange) {
  // The total must be a 64-bit number or *, and it is checked even though only the two positions
  // are compared here. 18446744073709551615 is the largest value that fits, and one more fails
  // instead of wrapping. The grammar does not test the order of the positions, so 9-5 succeeds.
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t first, last;
  } cases[] = {
      {"bytes 0-499/1234\r\n", true, 0, 499},
      {"BYTES\t500-999/*\n", true, 500, 999},
      {"bytes 0 - 499 / 1234\r\n", true, 0, 499},
      {"bytes\r\n 0-499/1234\r\n", true, 0, 499},
      {"bytes0-499/1234\r\n", false, 0, 0},
      {"bytes=0-499/1234\r\n", false, 0, 0},
      {"bytes 18446744073709551615-18446744073709551615/*\r\n", true, UINT64_MAX, UINT64_MAX},
      {"bytes 18446744073709551616-1/*\r\n", false, 0, 0},
      {"bytes 0-1/18446744073709551616\r\n", false, 0, 0},
      {"bytes 000-0/1\r\n", true, 0, 0},
      {"bytes 9-5/10\r\n", true, 9, 5},
      {"bytes */1234\r\n", false, 0, 0},
      {"bytes -1-5/10\r\n", false, 0, 0},
      {"bytes 0-1/10 x\r\n", false, 0, 0},
      {"bytes 0-1/10", false, 0, 0},
  };
  for (const auto& c : cases) {
    grammars::byte_range_t v;
    EXPECT_EQ(c.ok, Whole(&grammars::ParseContentRange, c.text, v)) << c.text;
    if (c.ok) {
      EXPECT_EQ(c.first, v.first) << c.text;
      EXPECT_EQ(c.last, v.second) << c.text;
    }
  }
}

TEST(HttpValueGrammars, ContentLength) {
  // The value and not the number of digits sets the limit, so 28 digits with leading zeros can
  // still mean 1. Signs are refused.
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"0\r\n", true, 0},
      {" 123 \r\n", true, 123},
      {"12a\r\n", false, 0},
      {"-1\r\n", false, 0},
      {"+1\r\n", false, 0},
      {"1 2\r\n", false, 0},
      {"\r\n", false, 0},
      {"18446744073709551615\r\n", true, UINT64_MAX},
      {"18446744073709551616\r\n", false, 0},
      {"0000000000000000000000000001\n", true, 1},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    EXPECT_EQ(c.ok, Whole(&grammars::ParseContentLength, c.text, v)) << c.text;
    if (c.ok) { EXPECT_EQ(c.value, v) << c.text; }
  }
}

TEST(HttpValueGrammars, ChunkSizeLine) {
  // Here the number of digits is limited: 0 followed by sixteen f is refused although its value
  // would fit, unlike in Content-Length. An extension needs a value, so 1a;name fails. 1a is 1 *
  // 16 + 10 = 26.
  struct Case {
    std::string text;
    bool ok;
    std::uint64_t value;
  } cases[] = {
      {"1a\r\n", true, 26},
      {"1A;name=value\r\n", true, 26},
      {"0\r\n", true, 0},
      {"ffffffffffffffff\r\n", true, UINT64_MAX},
      {"fffffffffffffffff\r\n", false, 0},
      {"0ffffffffffffffff\r\n", false, 0},
      {"1a\n", true, 26},
      {"1a\r", false, 0},
      {"1a;name\r\n", false, 0},
      {"1a;name=\"a b\"\r\n", true, 26},
      {"1a ; name = value\r\n", true, 26},
      {"\r\n", false, 0},
      {"", false, 0},
      {"1a\r\nx", false, 0},
      {"g\r\n", false, 0},
  };
  for (const auto& c : cases) {
    std::uint64_t v = 0;
    EXPECT_EQ(c.ok, Whole(&grammars::ParseChunkSizeLine, c.text, v)) << c.text;
    if (c.ok) { EXPECT_EQ(c.value, v) << c.text; }
  }
}

TEST(HttpValueGrammars, PrintableValue) {
  // Blanks around the value are cut, but one inside it fails the parse. An empty value succeeds,
  // and bytes from 0x80 up pass while 0x7F and 0x01 do not.
  struct Case {
    std::string text;
    bool ok;
    std::string value;
  } cases[] = {
      {"www.example.com:8080\r\n", true, "www.example.com:8080"},
      {" www.example.com:8080 \r\n", true, "www.example.com:8080"},
      {"two words\r\n", false, ""},
      {"\r\n", true, ""},
      {"a\x7f\r\n", false, ""},
      {"a\x01\r\n", false, ""},
      {"h\xc3\xa9st\r\n", true, "h\xc3\xa9st"},
  };
  for (const auto& c : cases) {
    std::vector<char> v;
    EXPECT_EQ(c.ok, Whole(&grammars::ParsePrintableValue, c.text, v)) << c.text;
    if (c.ok) { EXPECT_EQ(c.value, Str(v)) << c.text; }
  }
}

// out is filled even when the line does not match, so the result has to be looked at first.
StartLineResult Request(const std::string& text, grammars::request_line_t* out = nullptr) {
  grammars::request_line_t v;
  const auto r = grammars::ParseRequestLine(text.data(), text.data() + text.size(), v);
  if (out) *out = v;
  return r;
}

StartLineResult Status(const std::string& text, grammars::status_line_t* out = nullptr) {
  grammars::status_line_t v;
  const auto r = grammars::ParseStatusLine(text.data(), text.data() + text.size(), v);
  if (out) *out = v;
  return r;
}

TEST(HttpStartLines, RequestLine) {
  grammars::request_line_t v;
  ASSERT_EQ(StartLineResult::kMatched, Request("GET http://a/b?c HTTP/1.1\r\n", &v));
  EXPECT_EQ("GET", Str(v.method));
  EXPECT_EQ("http://a/b?c", Str(v.target));
  EXPECT_EQ(1u, v.major);
  EXPECT_EQ(1u, v.minor);
  // Empty lines before the method are skipped, and blanks may stand around the slash and the dot
  // of the version.
  ASSERT_EQ(StartLineResult::kMatched, Request("\r\n\nPOST / hTtP / 1 . 0 \n", &v));
  EXPECT_EQ("POST", Str(v.method));
  EXPECT_EQ(0u, v.minor);
  EXPECT_EQ(StartLineResult::kMatched, Request(" \tGET / HTTP/1.1\n"));
  // Leading blanks and leading line breaks each pass alone, but a blank followed by a line break
  // does not.
  EXPECT_EQ(StartLineResult::kFailed, Request(" \r\nGET / HTTP/1.1\n"));
  EXPECT_EQ(StartLineResult::kFailed, Request("GET /a b HTTP/1.1\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Request("GE(T / HTTP/1.1\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Request("GET / HTTP/1.1\r\nx"));
  // 2^32 does not fit a version number; the next line shows that 2^32 - 1 does.
  EXPECT_EQ(StartLineResult::kFailed, Request("GET / HTTP/4294967296.1\r\n"));
  EXPECT_EQ(StartLineResult::kMatched, Request("GET / HTTP/4294967295.1\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Request("SSH-2.0-OpenSSH_9.2\r\n"));
  // Lines still arriving: the grammar ran out of bytes.
  EXPECT_EQ(StartLineResult::kNeedMore, Request("GE"));
  EXPECT_EQ(StartLineResult::kNeedMore, Request("GET / HTTP/1."));
  // More bytes could not help: b stands where HTTP is expected, so this is a failure and not
  // kNeedMore.
  EXPECT_EQ(StartLineResult::kFailed, Request("GET  /a b"));
}

TEST(HttpStartLines, StatusLine) {
  grammars::status_line_t v;
  ASSERT_EQ(StartLineResult::kMatched, Status("HTTP/1.1 200 OK\r\n", &v));
  EXPECT_EQ("200", Str(v.code));
  EXPECT_EQ(1u, v.major);
  EXPECT_EQ(1u, v.minor);
  EXPECT_EQ(StartLineResult::kMatched, Status("\nhttp/1.0 404 \r\n"));
  // The blank after the code is required even when the reason is empty, as in the line above.
  EXPECT_EQ(StartLineResult::kFailed, Status("HTTP/1.0 404\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Status("HTTP/1.0 40 x\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Status("HTTP/1.0 4040 x\r\n"));
  EXPECT_EQ(StartLineResult::kMatched, Status("HTTP/1.0 200 \xc3\xa9t\xc3\xa9\t!\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Status("HTTP/1.0 200 a\x01\r\n"));
  EXPECT_EQ(StartLineResult::kFailed, Status("SSH-2.0-OpenSSH_9.2\r\n"));
  EXPECT_EQ(StartLineResult::kNeedMore, Status("HTTP/1.1 20"));
}

}  // namespace
