/*
 * Checks the mail module's text conversions: charset names against code pages, Base64 and
 * quoted-printable, encoded header words in both directions, transfer-encoding tokens, and files
 * carried inline as uuencode, yEnc or BinHex. Small helpers wrap the out-parameter calls so that a
 * test can compare returned strings. Encoding tests split the folded header into words, measure
 * the payloads and often decode the result again as a round trip. The tests share a fixture with a
 * temporary root and reload the ANSI code page around each of them, because header text outside
 * encoded words is read in that page. The inline-file test also runs the external uudecode and
 * hexbin tools and compares their output.
 */
#include "mail/charset.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <string>
#include <vector>

#include "registry/registry.h"
#include "testkit/testkit.h"
#include "win/codepage.h"
#include "../../../framework/tests/evasion_mails.h"

namespace {

using namespace RodOdeda;

// Members are constructed before SetUp runs, so the reload there takes place with root_ already in
// place.
class CharsetTest : public ::testing::Test {
 protected:
  void SetUp() override { vxl::ReloadAnsiCodePage(); }
  void TearDown() override { vxl::ReloadAnsiCodePage(); }
  testkit::TempRoot root_;
};

// The result includes the line ends the encoder writes, and even empty input gives "\r\n".
std::string B64(const std::string& s) {
  std::string out;
  Base64Encode(out, s.data(), s.size());
  return out;
}

// The check is EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a value.
// Since it runs on each call, callers also state that decoding succeeds when the input holds stray
// characters or is too short to give a byte.
std::string Unb64(const std::string& s) {
  std::string out;
  EXPECT_TRUE(Base64Decode(out, s.data(), s.size()));
  return out;
}

// The two lookups are not inverses, because several rows share a name. "iso-2022-jp" gives 50220,
// yet 50222 also leads back to that name; "euc-jp" gives 20932, yet 51932 leads back to it.
// Reordering the rows can therefore change which page a name selects. A failed lookup gives 0 or a
// null pointer.
TEST_F(CharsetTest, TableKeepsItsOrderAndFirstMatchWins) {
  size_t rows = 0;
  const CharsetRow* table = CharsetTable(&rows);
  // Must stop the test on a mismatch, since index 139 is read below.
  ASSERT_EQ(140u, rows);
  EXPECT_STREQ("ibm037", table[0].name);
  EXPECT_STREQ("utf-8", table[139].name);
  EXPECT_EQ(65001u, table[139].code_page);
  EXPECT_EQ(50220u, CodePageOfCharset("ISO-2022-JP"));
  EXPECT_EQ(20932u, CodePageOfCharset("euc-jp"));
  EXPECT_STREQ("iso-2022-jp", CharsetOfCodePage(50222));
  EXPECT_STREQ("euc-jp", CharsetOfCodePage(51932));
  EXPECT_EQ(0u, CodePageOfCharset("x-unknown"));
  EXPECT_EQ(nullptr, CharsetOfCodePage(4242));
}

// Only the first word counts: iso-2022-jp wins over the utf-8 word after it. Without a word, with
// an unknown charset, or when the word breaks off after the name, the answer is UTF-8 (65001), so
// "=?koi8-r" does not give 20866.
TEST_F(CharsetTest, CodePageFromTheFirstEncodedWord) {
  EXPECT_EQ(20866u, CodePageFromEncodedWord("=?KOI8-R?B?9MXT1A==?="));
  EXPECT_EQ(50220u, CodePageFromEncodedWord("x =?iso-2022-jp?B?x?= =?utf-8?q?y?="));
  EXPECT_EQ(65001u, CodePageFromEncodedWord("plain text"));
  EXPECT_EQ(65001u, CodePageFromEncodedWord("=?no-such?q?x?="));
  EXPECT_EQ(65001u, CodePageFromEncodedWord("=?koi8-r"));
}

// RFC 4648 section 10, with the line end this encoder writes.
TEST_F(CharsetTest, Base64EncodesTheStandardVectorsInLines) {
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", "\r\n"},          {"f", "Zg==\r\n"},         {"fo", "Zm8=\r\n"},
      {"foo", "Zm9v\r\n"},   {"foob", "Zm9vYg==\r\n"},  {"fooba", "Zm9vYmE=\r\n"},
      {"foobar", "Zm9vYmFy\r\n"}, {"abc", "YWJj\r\n"},  {"a", "YQ==\r\n"},
  };
  for (const auto& v : vectors) {
    EXPECT_EQ(v.second, B64(v.first)) << v.first;
    EXPECT_EQ(v.first, Unb64(v.second)) << v.first;
  }
  // 48 bytes fill exactly one line of 64 characters. The encoder ends the full line and then
  // writes its closing line end as well, hence 64 + 4 characters and an empty last line.
  const std::string b48(48, 'x');
  const std::string e48 = B64(b48);
  EXPECT_EQ(64u + 4u, e48.size());
  EXPECT_EQ("\r\n\r\n", e48.substr(64));
  // Bytes of 0xFF make each full six-bit group 63, which is "/", so the first line is easy to
  // predict. 100 bytes give 136 characters, in lines of 64, 64 and 8.
  const std::string b100(100, '\xFF');
  const std::string e100 = B64(b100);
  EXPECT_EQ(std::string(64, '/') + "\r\n", e100.substr(0, 66));
  EXPECT_EQ("\r\n", e100.substr(e100.size() - 2));
  EXPECT_EQ(b100, Unb64(e100));
}

TEST_F(CharsetTest, Base64DecodingSkipsWhatIsNotInTheAlphabet) {
  EXPECT_EQ("abc", Unb64("YW\r\nJj"));
  EXPECT_EQ("a", Unb64("YQ=="));
  // With "=" skipped, the four letters YQYQ form one group: 011000 010000 011000 010000 reads as
  // the bytes 61 06 10 (hex). The length 3 is passed explicitly to the string.
  EXPECT_EQ(std::string("a\x06\x10", 3), Unb64("YQ==YQ=="));  // "=" does not realign
  // One character carries six bits, less than a byte, so nothing comes out, and the decoder still
  // reports success.
  EXPECT_EQ("", Unb64("Y"));
  EXPECT_EQ("abc", Unb64("Y W\xFF" "Jj!"));
}

// From the first "=" on, characters become "A", and the text is filled with "A" up to a multiple
// of four: "S=x" loses its "x" too. As "A" stands for six zero bits, the repaired text carries
// zero bytes at its end; "SGkA" is "Hi" and a NUL.
TEST_F(CharsetTest, RepairedPaddingDecodesStrictly) {
  std::string p = "SGk=";
  RepairBase64Padding(p);
  EXPECT_EQ("SGkA", p);
  p = "SGk";
  RepairBase64Padding(p);
  EXPECT_EQ("SGkA", p);
  p = "S=x";
  RepairBase64Padding(p);
  EXPECT_EQ("SAAA", p);
}

// Feeds the decoder one character at a time, so an escape has to survive between Put calls. The
// state is read before Flush, because Flush writes out an escape that is still open. With flush
// false that tail stays out of the result: "end=" gives "end".
std::string Q(const std::string& in, QDecoder::Mode mode, int* state, bool flush = true) {
  std::string out;
  QDecoder d(out, mode);
  for (char c : in) d.Put(c);
  *state = d.state();
  if (flush) d.Flush();
  return out;
}

struct QCase {
  std::string in;
  std::string out;  // after Flush
  // Taken before Flush: 0 outside an escape, 1 after "=", 2 after "=" and one hex digit, 3 after
  // "=" and CR, 4 after "=" and white space.
  int state;
};

TEST_F(CharsetTest, QDecoderKeepsBrokenEscapesAndDropsSoftBreaks) {
  // An escape that fails is written as it stood, and the character that broke it is looked at
  // afresh. In "a=4=41" the second "=" releases "=4" and opens a new escape, which gives "A".
  // White space after "=" is held back until a line end drops it or another character, as in "a=
  // b", brings it back.
  const std::vector<QCase> body = {
      {"a=3Db", "a=b", 0},
      {"a=3db", "a=b", 0},           // lower-case hex digits
      {"a=\r\nb", "ab", 0},          // soft break
      {"a=\nb", "ab", 0},
      {"a= \t\r\nb", "ab", 0},       // soft break after white space
      {"x==41", "x=A", 0},
      {"a=xz\r\nb", "a=xz\r\nb", 0},  // a broken escape stays, the line goes on
      {"a=4x", "a=4x", 0},
      {"a=4=41", "a=4A", 0},
      {"a= b", "a= b", 0},
      {"a=\rb", "a=\rb", 0},
      {"a_b", "a_b", 0},             // "_" is itself in a body
      {"end=", "end=", 1},           // cut off: still a failure
      {"end=4", "end=4", 2},
      {"end=\r", "end=\r", 3},
      {"end=  ", "end=  ", 4},
  };
  for (const auto& c : body) {
    SCOPED_TRACE(c.in);
    int state = -1;
    EXPECT_EQ(c.out, Q(c.in, QDecoder::Mode::Body, &state));
    EXPECT_EQ(c.state, state);
  }
  // In an encoded word "_" is a space, unlike in a body.
  int state = -1;
  EXPECT_EQ("a b?", Q("a_b=3F", QDecoder::Mode::EncodedWord, &state));
  EXPECT_EQ("end", Q("end=", QDecoder::Mode::Body, &state, false));
}

struct DecodeCase {
  std::string value;
  std::u16string text;
};

// RFC 2047 section 8, and words the way mail carries them.
TEST_F(CharsetTest, DecodeHeaderTextDecodesEveryWord) {
  // White space between two adjacent words is dropped, but kept between a word and plain text; a
  // space wanted between two words has to be inside one, as in "_b". A language suffix such as
  // "*en" is ignored. Words with an unknown encoding letter, bad Base64 or no end stay as written.
  // In the koi8-r word, 9MXT1A== is F4 C5 D3 D4, four Cyrillic letters.
  const std::vector<DecodeCase> cases = {
      {"=?US-ASCII?Q?Keith_Moore?=", u"Keith Moore"},
      {"=?ISO-8859-1?Q?Keld_J=F8rn_Simonsen?=", u"Keld J\u00F8rn Simonsen"},
      {"=?ISO-8859-1?Q?Andr=E9?= Pirard", u"Andr\u00E9 Pirard"},
      {"=?ISO-8859-1?B?SWYgeW91IGNhbiByZWFkIHRoaXMgeW8=?= "
       "=?ISO-8859-2?B?dSB1bmRlcnN0YW5kIHRoZSBleGFtcGxlLg==?=",
       u"If you can read this you understand the example."},
      {"=?ISO-8859-1?Q?Olle_J=E4rnefors?=", u"Olle J\u00E4rnefors"},
      {"=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?=", u"Patrik F\u00E4ltstr\u00F6m"},
      {"=?ISO-8859-1?Q?a?=", u"a"},
      {"=?ISO-8859-1?Q?a?= b", u"a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-1?Q?b?=", u"ab"},
      {"=?ISO-8859-1?Q?a?=  =?ISO-8859-1?Q?b?=", u"ab"},
      {"=?ISO-8859-1?Q?a_b?=", u"a b"},
      {"=?ISO-8859-1?Q?a?= =?ISO-8859-2?Q?_b?=", u"a b"},
      {"Re: =?utf-8?B?0J/RgNC40LLQtdGC?=", u"Re: \u041F\u0440\u0438\u0432\u0435\u0442"},
      {"=?utf-8?q?J=C3=A9r=C3=B4me?= =?koi8-r?b?9MXT1A==?= x", u"J\u00E9r\u00F4me\u0422\u0435\u0441\u0442 x"},
      {"=?utf-8?B?SGk=?=", u"Hi"},
      {"=?utf-8?Q?a_b=3F?=", u"a b?"},
      {"=?utf-8*en?Q?x?=", u"x"},
      {"=?utf-8?X?abc?=", u"=?utf-8?X?abc?="},
      {"=?utf-8?B?S G k=?= y", u"=?utf-8?B?S G k=?= y"},  // not base64: kept as written
      {"plain caf\xE9", u"plain caf\u00E9"},                // the ANSI page (1252)
      {"=?utf-8?Q?unclosed", u"=?utf-8?Q?unclosed"},
      {"", u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.text, DecodeHeaderText(c.value));
  }
}

TEST_F(CharsetTest, TextOutsideWordsIsReadInTheAnsiCodePage) {
  // The value has to be written before the reload below, which is what makes the conversions use
  // 1251. There the byte C6 is U+0416.
  ASSERT_EQ(ERROR_SUCCESS,
            vxl::reg::SetString(HKEY_LOCAL_MACHINE,
                                u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage", u"ACP",
                                u"1251"));
  vxl::ReloadAnsiCodePage();
  EXPECT_EQ(u"\u0416 =?x", DecodeHeaderText("\xC6 =?x"));
  // Code page 0 selects the ANSI page, here 1251.
  EXPECT_EQ(u"\u0416", WideFromCodePage("\xC6", 0));
}

// The lengths 5 and 3 are given because a string built from the bare literal would itself end at
// the NUL. Conversion stops at the first NUL even though the string goes on. A page it can't
// convert from, such as 1200, yields an empty string rather than an error.
TEST_F(CharsetTest, WideFromCodePageStopsAtNulAndFailsEmpty) {
  EXPECT_EQ(u"ab", WideFromCodePage(std::string("ab\0cd", 5), 65001));
  EXPECT_EQ(u"", WideFromCodePage(std::string("\0cd", 3), 65001));
  EXPECT_EQ(u"", WideFromCodePage("abc", 1200));
  EXPECT_EQ(u"\u0430", WideFromCodePage("\xC1", 20866));
}

// Printable ASCII passes unchanged whatever the page. A single "=", "?", tab or line end puts the
// whole text into a word, not just that character. Null and empty input both give an empty string.
TEST_F(CharsetTest, EncodeHeaderTextKeepsPlainTextAndWritesWordsOtherwise) {
  EXPECT_EQ("Hello World", EncodeHeaderText(u"Hello World", 1251));
  EXPECT_EQ("", EncodeHeaderText(nullptr, 65001));
  EXPECT_EQ("", EncodeHeaderText(u"", 65001));
  EXPECT_EQ("=?UTF-8?B?YT1i?=", EncodeHeaderText(u"a=b", 65001));
  EXPECT_EQ("=?UTF-8?B?YT8=?=", EncodeHeaderText(u"a?", 65001));
  EXPECT_EQ("=?UTF-8?B?YQli?=", EncodeHeaderText(u"a\tb", 65001));
  EXPECT_EQ("=?UTF-8?B?YQ0KYg==?=", EncodeHeaderText(u"a\r\nb", 65001));
  // The charset label follows the page: U+0416 is the byte C6 in 1251, which is "xg==" in Base64.
  EXPECT_EQ("=?windows-1251?B?xg==?=", EncodeHeaderText(u"\u0416", 1251));
  // A page the conversion does not take: UTF-8.
  EXPECT_EQ("=?UTF-8?B?w6k=?=", EncodeHeaderText(u"\u00E9", 1200));
  EXPECT_EQ("=?ibm437?B?gg==?=", EncodeHeaderText(u"\u00E9", 437));
}

// Splits a folded header at CRLF and TAB, the separator the encoder puts between words; those
// three characters belong to no word. The rest after the last separator is pushed before the loop
// ends, so the result has at least one element.
std::vector<std::string> Words(const std::string& encoded) {
  std::vector<std::string> words;
  size_t pos = 0;
  for (;;) {
    size_t next = encoded.find("\r\n\t", pos);
    words.push_back(encoded.substr(pos, next == std::string::npos ? next : next - pos));
    if (next == std::string::npos) break;
    pos = next + 3;
  }
  return words;
}

// Needs a word of the form "=?charset?B?...?=", since the start is found by "?B?". The 2 taken off
// the length is the closing "?=".
std::string Payload(const std::string& word) {
  size_t b = word.find("?B?") + 3;
  std::string out;
  const std::string text = word.substr(b, word.size() - 2 - b);
  Base64Decode(out, text.data(), text.size());
  return out;
}

TEST_F(CharsetTest, EncodedWordsAreCutAtCharacterBoundaries) {
  // "=?UTF-8?B?" and "?=" take 12 of the 75 characters a word may have. The 63 left hold 15 groups
  // of four, so 45 bytes. A letter here takes two bytes, so the cut falls at 44 and the 23rd
  // letter goes into the second word.
  const std::u16string cyrillic(23, u'\u0416');  // 46 bytes of UTF-8
  auto words = Words(EncodeHeaderText(cyrillic.c_str(), 65001));
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ(44u, Payload(words[0]).size());  // 45 would cut a letter in two
  EXPECT_EQ(2u, Payload(words[1]).size());
  for (const auto& w : words) EXPECT_LE(w.size(), 75u);
  EXPECT_EQ(cyrillic, DecodeHeaderText(words[0] + " " + words[1]));

  // 2 + 60 bytes, with the cut between single-byte letters: the first word takes the full 45
  // bytes.
  const std::u16string ascii_like = u"\u00E9" + std::u16string(60, u'a');
  words = Words(EncodeHeaderText(ascii_like.c_str(), 65001));
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ(45u, Payload(words[0]).size());
  EXPECT_EQ(60u, words[0].size() - 12);  // 60 base64 characters

  // The room depends on the length of the charset name. "windows-1251" leaves 75 - 19 = 56
  // characters, or 42 bytes; "koi8-r" leaves 62, of which 60 are usable, or 45 bytes.
  const std::u16string many(50, u'\u0416');
  words = Words(EncodeHeaderText(many.c_str(), 1251));
  ASSERT_EQ(2u, words.size());
  EXPECT_EQ(42u, Payload(words[0]).size());
  words = Words(EncodeHeaderText(many.c_str(), 20866));
  EXPECT_EQ("=?koi8-r?B?", words[0].substr(0, 11));
  EXPECT_EQ(45u, Payload(words[0]).size());

  // Double-byte characters stay whole; every word starts and ends in the initial state.
  const std::u16string kana(40, u'\u3042');
  words = Words(EncodeHeaderText(kana.c_str(), 932));
  for (const auto& w : words) {
    EXPECT_EQ(0u, Payload(w).size() % 2);
    EXPECT_LE(w.size(), 75u);
  }
  std::string joined;
  for (const auto& w : words) joined += (joined.empty() ? "" : " ") + w;
  EXPECT_EQ(kana, DecodeHeaderText(joined));
  // ISO-2022-JP switches character sets with escape sequences: ESC $ B enters the double-byte set
  // and ESC ( B returns to ASCII. Each word must carry both, because a reader decodes it starting
  // from ASCII.
  words = Words(EncodeHeaderText(kana.c_str(), 50220));
  joined.clear();
  for (const auto& w : words) {
    const std::string p = Payload(w);
    EXPECT_EQ("\x1B$B", p.substr(0, 3));
    EXPECT_EQ("\x1B(B", p.substr(p.size() - 3));
    joined += (joined.empty() ? "" : " ") + w;
  }
  EXPECT_EQ(kana, DecodeHeaderText(joined));
  // A pair of surrogates is one character.
  const std::u16string emoji = u"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                               u"\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600\U0001F600"
                               u"\U0001F600";
  // Twelve characters of four bytes make 48 bytes. Eleven fit into the first word, 44 bytes, and
  // the twelfth moves on whole.
  words = Words(EncodeHeaderText(emoji.c_str(), 65001));
  EXPECT_EQ(44u, Payload(words[0]).size());
  EXPECT_EQ(emoji, DecodeHeaderText(words[0] + " " + words[1]));
}

TEST_F(CharsetTest, Win32ExceptionCarriesTheErrorCode) {
  // Set just before the exception is built, as the constructor is given only file and line and
  // takes the code from the thread's last error.
  SetLastError(1113);
  win32_exception e("util_charset.cpp", 42);
  EXPECT_EQ(1113u, e.code());
  EXPECT_STREQ("win32_exception (util_charset.cpp, 42). Error code 1113.", e.what());
  win32_exception copy = e;
  EXPECT_STREQ(e.what(), copy.what());
}

// Tokens match without regard to case. An empty field or one holding only a comment is None, while
// an unknown token is Other, even the literal word "none". Comments may nest, and a backslash
// keeps the ")" after it from closing one. White space inside a token is not removed, so "base 64"
// is Other.
TEST_F(CharsetTest, ClassesOfCodingsAndMediaTypes) {
  EXPECT_EQ(ContentTransferEncoding::Base64, ContentTransferEncodingCode("BASE64"));
  EXPECT_EQ(ContentTransferEncoding::None, ContentTransferEncodingCode(""));
  EXPECT_EQ(ContentTransferEncoding::SevenBit, ContentTransferEncodingCode("7Bit"));
  EXPECT_EQ(ContentTransferEncoding::QuotedPrintable,
            ContentTransferEncodingCode("Quoted-Printable"));
  // As RFC 2045 writes the field: case, white space and comments around the token.
  const struct {
    const char* value;
    ContentTransferEncoding code;
  } codings[] = {
      {"7bit ", ContentTransferEncoding::SevenBit},
      {"7bit (plain)", ContentTransferEncoding::SevenBit},
      {" (a (nested) \\) comment) 8BIT\t", ContentTransferEncoding::EightBit},
      {"base64 ", ContentTransferEncoding::Base64},
      {"Binary\r\n", ContentTransferEncoding::Binary},
      {"quoted-printable (qp)", ContentTransferEncoding::QuotedPrintable},
      {"x-uuencode", ContentTransferEncoding::UUEncode},
      {"UUencode", ContentTransferEncoding::UUEncode},
      {"x-uue", ContentTransferEncoding::UUEncode},
      {"(only a comment)", ContentTransferEncoding::None},
      {"none", ContentTransferEncoding::Other},
      {"8-bit", ContentTransferEncoding::Other},
      {"base 64", ContentTransferEncoding::Other},
  };
  for (const auto& c : codings) EXPECT_EQ(c.code, ContentTransferEncodingCode(c.value)) << c.value;
  EXPECT_EQ(MediaClass::Multipart, MediaTypeClass("Multipart"));
  EXPECT_EQ(MediaClass::Message, MediaTypeClass("MESSAGE"));
  EXPECT_EQ(MediaClass::Other, MediaTypeClass("text"));
  EXPECT_EQ(MediaClass::Other, MediaTypeClass(""));
}

// Uuencoded text as encoders write it (trailing blanks cut or kept, a "`" line before
// "end"), and without its "begin" line; yEnc blocks with escapes, a part line and a block
// without its end line.
TEST_F(CharsetTest, UuencodeAndYencDecode) {
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  // A line's first character gives its byte count plus 32: "M" is 45 and "7" is 23, together the
  // 68 bytes of the test string. "`" stands for zero and marks the empty last line. The blank
  // ending the second line is a data character with value zero.
  const std::string lines =
      "M6#5/(5 E0$%06S1<4%I8-30H4%XI-T-#*3=])$5)0T%2+5-404Y$05)$+4%.\r\n"
      "75$E625)54RU415-4+49)3$4A)$@K2\"H \r\n"
      "`\r\n";
  std::string out;
  const std::string framed = "text before\r\nbegin 644 eicar.com\r\n" + lines + "end\r\ntext after\r\n";
  UuDecode(out, framed.data(), framed.size());
  EXPECT_EQ(eicar, out);
  const std::string all = "begin 644 eicar.com\n" + lines + "end\n";
  // out still holds the previous result, so the comparison also requires UuDecode to replace its
  // contents rather than append.
  UuDecode(out, all.data(), all.size());
  EXPECT_EQ(eicar, out);
  UuDecode(out, lines.data(), lines.size());  // no "begin" line: every line is data
  EXPECT_EQ(eicar, out);
  // Cutting at the first blank before a line end also removes the "`" line, so "end" follows the
  // data directly.
  std::string cut = "begin 644 x\r\n" + lines.substr(0, lines.find(" \r\n")) + "\r\nend\r\n";
  UuDecode(out, cut.data(), cut.size());  // a trailing blank cut: zero bits
  EXPECT_EQ(eicar, out);

  // yEnc: each byte plus 42; NUL, LF, CR and "=" escaped as "=" and the byte plus 64.
  std::string data;
  for (int c = 0; c < 256; ++c) data += static_cast<char>(c);
  std::string encoded;
  for (unsigned char c : data) {
    // The sum wraps at 256, so byte 214 becomes 0 and is written as "=@", while byte 19 becomes
    // "=" and is written as "=}".
    const unsigned char o = static_cast<unsigned char>(c + 42);
    if (o == 0 || o == '\n' || o == '\r' || o == '=') {
      encoded += '=';
      encoded += static_cast<char>(static_cast<unsigned char>(o + 64));
    } else {
      encoded += static_cast<char>(o);
    }
    // Tested after a whole input byte, so a line break can't separate "=" from the character it
    // escapes. The size includes earlier line breaks; with this data breaks follow bytes 126 and
    // 249.
    if (encoded.size() % 128 == 0) encoded += "\r\n";
  }
  // The first block's name contains a space, so a name runs to the end of its line. The second
  // block has no "=yend" and ends with the text.
  const std::string text = "hello\r\n=ybegin part=1 line=128 size=256 name=all bytes.bin\r\n"
                           "=ypart begin=1 end=256\r\n" + encoded + "\r\n=yend size=256 part=1\r\nbye\r\n"
                           "=ybegin line=128 size=3 name=b\r\n" + std::string("\x8B\x8C\x8D") + "\r\n";
  // Each block's name and bytes, decoded whole and in pieces cut after every line end.
  const auto decode = [](const std::string& t) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t pos = 0;
    YencBlock block;
    // pos carries the search on from one block to the next. The block gives its data as an offset
    // and length into the text, not as a copy.
    while (NextYencBlock(t.data(), t.size(), &pos, &block)) {
      std::string whole, pieces;
      YencDecodeLines(whole, t.data() + block.data, block.data_length);
      for (std::size_t i = block.data; i < block.data + block.data_length;) {
        const std::size_t lf = t.find('\n', i);
        // The cut goes just after the line feed but never past the block's end, which also covers
        // a last line without one.
        const std::size_t end = std::min(block.data + block.data_length, lf == std::string::npos ? t.size() : lf + 1);
        // Appends to pieces, so the calls together must rebuild what the single call gave.
        YencDecodeLines(pieces, t.data() + i, end - i);
        i = end;
      }
      EXPECT_TRUE(whole == pieces) << block.name;
      out.emplace_back(block.name, whole);
    }
    return out;
  };
  const auto blocks = decode(text);
  ASSERT_EQ(2u, blocks.size());
  EXPECT_EQ("all bytes.bin", blocks[0].first);
  EXPECT_TRUE(blocks[0].second == data);
  EXPECT_EQ("b", blocks[1].first);
  EXPECT_EQ("abc", blocks[1].second);
  EXPECT_TRUE(decode("x =ybegin name=a\r\nabc\r\n").empty());  // not at a line's start
}

// The files a text carries in its inline blocks, in their order.
std::vector<std::pair<std::string, std::string>> InlineFiles(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t pos = 0;
  InlineBlock block;
  // A block is decoded to a list of files, and each of them is entered under the block's name.
  while (NextInlineBlock(text.data(), text.size(), &pos, &block))
    for (std::string& file : DecodeInlineBlock(text.data(), block, text.size())) out.emplace_back(block.name, file);
  return out;
}

// A missing file reads as an empty string, so a tool that wrote nothing shows up as a mismatch in
// the caller.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every "begin" line a reader takes (any mode, a name or none, uuencode's base64 form) and
// BinHex 4.0, each block a file of its own, as GNU uudecode and macutils' hexbin (Debian's)
// write them; blocks after text, between texts, and one after the other.
TEST_F(CharsetTest, InlineBlocksAreReadAsTheirReadersDecodeThem) {
  const std::string eicar = evasion::kEicar;
  // "-" announces 13 bytes, the length of "a clean file" with its line feed. The two blanks at the
  // end fill the last group of four.
  const std::string clean = "begin 644 clean.txt\r\n-82!C;&5A;B!F:6QE\"@  \r\n`\r\nend\r\n";
  const struct {
    const char* what;
    std::string text;
    // Expected contents in text order. The list is empty where "begin" is only part of a longer
    // word or does not stand at the start of its line.
    std::vector<std::string> files;
    const char* tool;  // the reader that writes the same file, run on the text
  } cases[] = {
      {"0644", "see\r\n\r\n" + evasion::EicarUuAs("begin 0644 eicar.com") + "bye\r\n", {eicar}, "uudecode"},
      {"7777", evasion::EicarUuAs("begin 7777 eicar.com"), {eicar}, "uudecode"},
      {"no name", "see\r\n" + evasion::EicarUuAs("begin 644"), {eicar}, nullptr},
      {"tab and no end line", "begin\t644 e.com\r\n" + evasion::kEicarUu.substr(evasion::kEicarUu.find('\n') + 1,
                                                               evasion::kEicarUu.find("`\r\n") - evasion::kEicarUu.find('\n') - 1),
       {eicar}, nullptr},
      {"base64", "see\r\n" + evasion::EicarBeginBase64() + "bye\r\n", {eicar}, "uudecode"},
      {"binhex", "see\r\n" + evasion::BinHex(eicar, "eicar.com") + "bye\r\n", {eicar}, "hexbin"},
      {"two files", clean + evasion::kEicarUu, {"a clean file\n", eicar}, nullptr},
      {"not a begin line", "beginning 644 x\r\nM6#5/\r\nend\r\n begin 644 y\r\n", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto files = InlineFiles(c.text);
    // Has to stop the test on a mismatch, because the loop below indexes both lists.
    ASSERT_EQ(c.files.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) EXPECT_EQ(c.files[k], files[k].second);
    if (!c.tool) continue;
    const std::string dir = root_ / "decoded";
    // The directory is emptied for each case, so a file left by an earlier tool run can't pass for
    // this one's. The stream that writes in.txt is a temporary and is closed before the tool
    // starts.
    ASSERT_EQ(0, std::system(("rm -rf " + dir + " && mkdir -p " + dir).c_str()));
    { std::ofstream(dir + "/in.txt", std::ios::binary) << c.text; }
    const std::string tool = c.tool;
    // The tools name their output after the name inside the text and write it to the current
    // directory, hence the cd. Both must be installed: a failing command stops the test instead of
    // skipping the case. The data decoded by hexbin is read from a file with ".data" added.
    const std::string command = "cd " + dir + (tool == "hexbin" ? " && hexbin -3 in.txt" : " && uudecode in.txt") +
                                " >/dev/null 2>&1";
    ASSERT_EQ(0, std::system(command.c_str())) << command;
    EXPECT_EQ(eicar, ReadFile(dir + (tool == "hexbin" ? "/eicar.com.data" : "/eicar.com")));
  }
  // The name comes from the "begin" line; a line without one still yields its file, under an empty
  // name.
  EXPECT_EQ("eicar.com", InlineFiles(evasion::EicarUuAs("begin 0644 eicar.com"))[0].first);
  EXPECT_EQ("", InlineFiles(evasion::EicarUuAs("begin 644"))[0].first);
}

}  // namespace
