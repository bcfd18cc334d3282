// The URL parser and its coders.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "registry/registry.h"
#include "shell_command.h"
#include "testkit/testkit.h"
#include "urlfilter/url_parser.h"
#include "win/codepage.h"

using namespace urlf;

namespace {

std::u16string W(const char* utf8) {
  std::u16string out;
  AppendDecodedUtf8(out, utf8, std::char_traits<char>::length(utf8));
  return out;
}

}  // namespace

TEST(ParseUrl, AllPartsOfAFullUrl) {
  UrlParts u;
  ParseUrl("ftp://user@a.b.c:8080/p?x=1&y=%41", u);
  EXPECT_EQ(u.scheme, "ftp");
  EXPECT_EQ(u.userInfo, "user");
  EXPECT_EQ(u.host, u"a.b.c");
  EXPECT_EQ(u.hostWritten, "a.b.c");
  EXPECT_EQ(u.port, "8080");
  EXPECT_EQ(u.path, u"/p");
  EXPECT_EQ(u.parameters, (std::vector<std::u16string>{u"x=1", u"y=A"}));
}

struct UrlCase {
  const char* url;
  const char* host;          // UTF-8 of the wide host
  const char* hostWritten;
  const char* port;
  const char* path;          // UTF-8 of the wide path
  std::vector<const char*> parameters;
  const char* scheme;
  const char* userInfo;
};

TEST(ParseUrl, Table) {
  const UrlCase cases[] = {
      // A ":" inside the user information does not end the host.
      {"http://us:er@a.b:81/", "a.b", "a.b", "81", "/", {}, "http", "us:er"},
      // No path and no query; "?" right after the host.
      {"http://a.b", "a.b", "a.b", "", "/", {}, "http", ""},
      {"http://a.b?q=1", "a.b", "a.b", "", "/", {"q=1"}, "http", ""},
      // A bracketed literal with a port.
      {"http://[::1]:8080/x", "[::1]", "[::1]", "8080", "/x", {}, "http", ""},
      {"http://[fe80::1/x", "[fe80::1", "[fe80::1", "", "/x", {}, "http", ""},
      // "+" is a blank; an encoded plus stays a plus.
      {"a.b/x+y%2B?p=a+b%2b", "a.b", "a.b", "", "/x y+", {"p=a b+"}, "", ""},
      // "%" with fewer than two hex digits stays.
      {"a.b/%4?x=%g1&y=%", "a.b", "a.b", "", "/%4", {"x=%g1", "y=%"}, "", ""},
      // A lone %E9 is read in the ANSI code page; valid UTF-8 as UTF-8.
      {"a.b/caf%E9?n=%C3%A9", "a.b", "a.b", "", "/caf\xC3\xA9", {"n=\xC3\xA9"}, "", ""},
      // Punycode labels, any case of the prefix; a bad one stays.
      {"http://xn--bcher-kva.example/", "b\xC3\xBC" "cher.example", "xn--bcher-kva.example", "", "/", {}, "http", ""},
      {"http://XN--bcher-kva.example/", "b\xC3\xBC" "cher.example", "XN--bcher-kva.example", "", "/", {}, "http", ""},
      {"http://xn--b!d.example/", "xn--b!d.example", "xn--b!d.example", "", "/", {}, "http", ""},
      // Trailing dot and empty labels stay.
      {"http://a.b./", "a.b.", "a.b.", "", "/", {}, "http", ""},
      {"http://a..b/", "a..b", "a..b", "", "/", {}, "http", ""},
      // Empty parameters between "&&"; a trailing "&" adds none; a bare "?" none.
      {"a.b/?a=1&&b=2&", "a.b", "a.b", "", "/", {"a=1", "", "b=2"}, "", ""},
      {"a.b/p?", "a.b", "a.b", "", "/p", {}, "", ""},
      // "#" has no meaning of its own.
      {"a.b/p#f?x=1#g", "a.b", "a.b", "", "/p#f", {"x=1#g"}, "", ""},
      // A decoded zero byte ends the path or parameter.
      {"a.b/ab%00cd?x=1%002", "a.b", "a.b", "", "/ab", {"x=1"}, "", ""},
      // Hosts fold ASCII to lower case; paths keep their case.
      {"HTTP://EXAMPLE.Com/PaTh", "example.com", "EXAMPLE.Com", "", "/PaTh", {}, "HTTP", ""},
      // No scheme without "://"; an odd scheme character ends the scheme test.
      {"mailto:x@y.z", "y.z", "y.z", "", "/", {}, "", "mailto:x"},
      {"1http://a.b/", "1http", "1http", "", "//a.b/", {}, "", ""},
      {"", "", "", "", "/", {}, "", ""},
      // A character above U+FFFF from UTF-8 keeps its low 16 bits.
      {"a.b/%F0%9F%98%80", "a.b", "a.b", "", "/\xEF\x98\x80", {}, "", ""},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    UrlParts u;
    ParseUrl(c.url, u);
    EXPECT_EQ(u.scheme, c.scheme);
    EXPECT_EQ(u.userInfo, c.userInfo);
    EXPECT_EQ(ToUtf8(u.host), c.host);
    EXPECT_EQ(u.hostWritten, c.hostWritten);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(ToUtf8(u.path), c.path);
    std::vector<std::string> params;
    for (auto& p : u.parameters) params.push_back(ToUtf8(p));
    EXPECT_EQ(params, std::vector<std::string>(c.parameters.begin(), c.parameters.end()));
  }
}

TEST(ParseUrl, CodePointAboveBmpFromPunycodeIsASurrogatePair) {
  UrlParts u;
  // U+1F600 as a Punycode label.
  ParseUrl("http://xn--e28h.example/", u);
  ASSERT_GE(u.host.size(), 2u);
  EXPECT_EQ(u.host[0], 0xD83D);
  EXPECT_EQ(u.host[1], 0xDE00);
}

struct EntryCase {
  const char* entry;         // UTF-8
  bool isUrl;
  const char* hostPath;      // UTF-8
  std::vector<const char*> parameters;
};

TEST(ParseUrlListEntry, Table) {
  const EntryCase cases[] = {
      {"a.b.c", true, "a.b.c", {}},
      {"  http://a.b.c/p  ", true, "a.b.c/p", {}},
      {"HTTPS://a.b.c/p", true, "a.b.c/p", {}},
      {"FTP://a.b.c", true, "a.b.c", {}},
      // Another scheme is not skipped: "gopher" is the host, without a ".".
      {"gopher://a.b.c/", false, "gopher://a.b.c/", {}},
      // A port changes nothing; the fragment is ignored.
      {"a.b.c:8080/p#frag", true, "a.b.c/p", {}},
      {"a.b.c:8080#frag", true, "a.b.c", {}},
      // Empty query pieces are skipped.
      {"a.b/p?a=1&&b=2&", true, "a.b/p", {"a=1", "b=2"}},
      {"a.b/p?x=1#y=2", true, "a.b/p", {"x=1"}},
      // Single-label names are no URLs, scheme and all.
      {"http://localhost/x%41", false, "http://localhost/xA", {}},
      {"  porn+star  ", false, "porn star", {}},
      {"", false, "", {}},
      // Punycode and upper-case hosts; paths keep their case.
      {"xn--bcher-kva.Example/A+B", true, "b\xC3\xBC" "cher.example/A B", {}},
      {"EXAMPLE.com", true, "example.com", {}},
      // Bracketed hosts are whole.
      {"[::1]:80/x", true, "[::1]/x", {}},
      // A label with a unit of U+0100 or above is taken unchanged.
      {"\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.xn--p1ai", true,
       "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", {}},
      // Accepted on purpose: UTF-8 and Latin-1 hosts are widened as written.
      {"caf\xC3\xA9.fr/men\xC3\xBC", true, "caf\xC3\xA9.fr/men\xC3\xBC", {}},
      // Percent runs decode as UTF-8, or in the ANSI page when invalid.
      {"a.b/%C3%A9%E9", true, "a.b/\xC3\x83\xC2\xA9\xC3\xA9", {}},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.entry);
    std::u16string hostPath;
    std::vector<std::u16string> params{u"stale"};
    EXPECT_EQ(ParseUrlListEntry(W(c.entry), hostPath, params), c.isUrl);
    EXPECT_EQ(ToUtf8(hostPath), c.hostPath);
    std::vector<std::string> got;
    for (auto& p : params) got.push_back(ToUtf8(p));
    EXPECT_EQ(got, std::vector<std::string>(c.parameters.begin(), c.parameters.end()));
  }
}

TEST(ParseUrlListEntry, BlanksAroundGiveTheSameResult) {
  std::u16string a, b;
  std::vector<std::u16string> pa, pb;
  EXPECT_EQ(ParseUrlListEntry(u"\t http://x.y/p?q=1 \n", a, pa), ParseUrlListEntry(u"http://x.y/p?q=1", b, pb));
  EXPECT_EQ(a, b);
  EXPECT_EQ(pa, pb);
}

TEST(PercentDecode, PlusAndTriples) {
  std::string in = "a+b%41%4g%";
  EXPECT_EQ(PercentDecode(in.data(), in.data() + in.size()), "a bA%4g%");
  std::u16string w = u"%41%42+%4";
  EXPECT_EQ(PercentDecodeWide(w.data(), w.data() + w.size()), u"AB %4");
  std::u16string z = u"a%00b%41c";
  EXPECT_EQ(PercentDecodeWide(z.data(), z.data() + z.size()), u"abAc");
}

TEST(Utf8, DecodeLengthsAndInvalidForms) {
  struct C {
    std::vector<unsigned char> bytes;
    int length;
    std::uint32_t value;
  } cases[] = {
      {{0x41}, 1, 0x41},
      {{0xC3, 0xA9}, 2, 0xE9},
      {{0xE2, 0x82, 0xAC}, 3, 0x20AC},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, 0x1F600},
      {{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, 0x200000},
      {{0xFC, 0x84, 0x80, 0x80, 0x80, 0x80}, 6, 0x4000000},
      {{0xED, 0xA0, 0x80}, 3, 0xD800},  // surrogates are not rejected
      {{0xC1, 0xBF}, -1, 0},             // overlong
      {{0xE0, 0x9F, 0xBF}, -1, 0},
      {{0xF0, 0x8F, 0xBF, 0xBF}, -1, 0},
      {{0xF8, 0x87, 0xBF, 0xBF, 0xBF}, -1, 0},
      {{0xFC, 0x83, 0xBF, 0xBF, 0xBF, 0xBF}, -1, 0},
      {{0x80}, -1, 0},
      {{0xFE}, -1, 0},
      {{0xFF}, -1, 0},
      {{0xC3}, -1, 0},                   // cut off
      {{0xE2, 0x41, 0x80}, -1, 0},
  };
  for (const C& c : cases) {
    std::uint32_t cp = 0;
    int n = DecodeUtf8Char(cp, c.bytes.data(), c.bytes.size(), c.bytes[0]);
    if (c.length > 0) {
      EXPECT_EQ(n, c.length);
      EXPECT_EQ(cp, c.value);
      unsigned char buf[6];
      ASSERT_EQ(EncodeUtf8Char(buf, c.value), c.length);
      EXPECT_EQ(std::vector<unsigned char>(buf, buf + c.length), c.bytes);
    } else {
      EXPECT_LT(n, 1) << int(c.bytes[0]);
    }
  }
  unsigned char buf[6];
  EXPECT_EQ(EncodeUtf8Char(buf, 0x7FFFFFFF), 6);
  EXPECT_EQ(EncodeUtf8Char(buf, 0x80000000u), -1);
}

TEST(Utf8, AppendDecodedKeepsWhatCameBeforeAnInvalidSequence) {
  std::u16string out = u"x";
  EXPECT_FALSE(AppendDecodedUtf8(out, "ab\xC3\xA9\xFF" "cd", 7));
  EXPECT_EQ(out, u"xab\u00e9");
  std::string enc;
  AppendEncodedUtf8(enc, std::u16string{0xD83D, 0xDE00});
  EXPECT_EQ(enc, "\xED\xA0\xBD\xED\xB8\x80");
}

// RFC 3492 section 7.1; each decoded by Python's punycode codec too.
const char* const kRfcSamples[] = {
    "egbpdaj6bu4bxfgehfvwxn",
    "ihqwcrb4cv8a8dqg056pqjye",
    "ihqwctvzc91f659drss3x8bo0yb",
    "Proprostnemluvesky-uyb24dma41a",
    "4dbcagdahymbxekheh6e0a7fei0b",
    "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd",
    "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa",
    "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c",
    "b1abfaaepdrnnbgefbaDotcwatmq2g4l",
    "PorqunopuedensimplementehablarenEspaol-fmd56a",
    "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g",
    "3B-ww4c5e180e575a65lsy2b",
    "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n",
    "Hello-Another-Way--fc4qua05auwb3674vfr0b",
    "2-u9tlzr9756bt3uc0v",
    "MajiKoi5-783gue6qz075azm5e",
    "de-jg4avhby1noc0d",
    "d9juau41awczczp",
    "-> $1.00 <--",
};

TEST(Punycode, RfcSamplesAgreeWithPython) {
  if (RunCommand("command -v python3").empty()) GTEST_SKIP() << "python3 is not installed";
  std::ostringstream script;
  script << "python3 -c 'import sys\nfor l in sys.stdin.read().split(\"\\n\"):\n"
            "  print(\" \".join(str(ord(c)) for c in l.encode().decode(\"punycode\")))' <<'EOF'\n";
  for (std::size_t i = 0; i < sizeof kRfcSamples / sizeof *kRfcSamples; ++i)
    script << (i ? "\n" : "") << kRfcSamples[i];
  script << "\nEOF\n";
  std::istringstream python(RunCommand(script.str()));
  std::size_t checked = 0;
  for (const char* sample : kRfcSamples) {
    SCOPED_TRACE(sample);
    std::string line;
    ASSERT_TRUE(std::getline(python, line));
    std::vector<std::uint32_t> expected;
    std::istringstream numbers(line);
    for (std::uint32_t v; numbers >> v;) expected.push_back(v);
    std::uint32_t out[256];
    std::size_t count = 256;
    ASSERT_EQ(PunycodeDecode(std::strlen(sample), sample, &count, out), punycode_success);
    EXPECT_EQ(std::vector<std::uint32_t>(out, out + count), expected);
    ++checked;
  }
  EXPECT_EQ(checked, sizeof kRfcSamples / sizeof *kRfcSamples);
}

TEST(Punycode, ResultCodes) {
  std::uint32_t out[64];
  std::size_t count = 64;
  EXPECT_EQ(PunycodeDecode(3, "ab!", &count, out), punycode_bad_input);
  count = 64;
  EXPECT_EQ(PunycodeDecode(4, "\xC3\xA9-a", &count, out), punycode_bad_input);  // non-basic before "-"
  count = 64;
  EXPECT_EQ(PunycodeDecode(6, "bcher-", &count, out), punycode_success);
  EXPECT_EQ(count, 5u);
  count = 64;
  EXPECT_EQ(PunycodeDecode(3, "a-z", &count, out), punycode_bad_input);          // ends within a number
  count = 2;
  EXPECT_EQ(PunycodeDecode(6, "abc-ab", &count, out), punycode_big_output);      // basic part too long
  count = 5;
  EXPECT_EQ(PunycodeDecode(9, "bcher-kva", &count, out), punycode_big_output);   // insertion beyond
  count = 64;
  EXPECT_EQ(PunycodeDecode(12, "99999999999a", &count, out), punycode_overflow);
  count = 64;
  EXPECT_EQ(PunycodeDecode(0, "", &count, out), punycode_success);
  EXPECT_EQ(count, 0u);
}

TEST(DecodeIdnHost, MoreThan63CodePointsStaysAsWritten) {
  std::string label(70, 'a');
  std::string host = "xn--" + label + "-";
  std::u16string out = DecodeIdnHost(host.data(), host.size());
  EXPECT_EQ(ToUtf8(out), host);
}

TEST(CodePointsToUtf16, PairsAboveBmp) {
  std::uint32_t cps[] = {0x41, 0xFFFF, 0x10000, 0x10FFFF};
  EXPECT_EQ(CodePointsToUtf16(cps, 4), (std::u16string{0x41, 0xFFFF, 0xD800, 0xDC00, 0xDBFF, 0xDFFF}));
}

TEST(AnsiCodePage, InvalidUtf8IsReadInTheSystemsAnsiPage) {
  testkit::TempRoot root;
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", u"ACP",
                                u"1251"),
            ERROR_SUCCESS);
  vxl::ReloadAnsiCodePage();
  UrlParts u;
  ParseUrl("a.b/%E9?q=%E9", u);
  EXPECT_EQ(u.path, u"/\u0439");
  EXPECT_EQ(u.parameters, std::vector<std::u16string>{u"q=\u0439"});
  std::u16string hostPath;
  std::vector<std::u16string> params;
  ASSERT_TRUE(ParseUrlListEntry(u"a.b/%E9", hostPath, params));
  EXPECT_EQ(hostPath, u"a.b/\u0439");
  EXPECT_EQ(WideToAnsi(u"\u0439\u4e2d"), "\xE9?");
  vxl::ReloadAnsiCodePage();
}
