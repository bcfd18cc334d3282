/*
 * Runs the mail grammars over tables of short texts and compares the success flag and the
 * extracted bytes with what is expected. The tests go from the skippers through header names,
 * header values and Content-Type to address lists. Grammar objects are taken from Grammars() or
 * reached through the Parse functions. Value, Content-Type and address tests also compare the
 * output after a failed parse, because they pin down partial results too.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "grammars/globals.h"
#include "grammars/parse.h"

namespace {

namespace qi = boost::spirit::qi;
using grammars::Grammars;

std::string Str(const std::vector<char>& v) { return std::string(v.begin(), v.end()); }

// ---- skippers --------------------------------------------------------------------------

// Where the element after the skipper starts, or -1 when "x" does not follow.
int SkipTo(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  const char* start = first;
  // The x is taken last, so first ends one past it; with post-skipping, blanks after the x would
  // be counted as well.
  if (!qi::phrase_parse(first, last, qi::lit('x'), Grammars().http_tab_space_folding,
                        qi::skip_flag::dont_postskip))
    return -1;
  return static_cast<int>(first - start) - 1;
}

TEST(HeaderSkipper, SkipsSpacesTabsAndFoldsButNoBareLineBreak) {
  EXPECT_EQ(3, SkipTo("  \tx"));
  EXPECT_EQ(3, SkipTo("\r\n x"));
  EXPECT_EQ(2, SkipTo("\n\tx"));
  // Several line breaks can be skipped as long as each has a blank after it: space, CR LF tab, LF
  // space make six bytes before the x.
  EXPECT_EQ(6, SkipTo(" \r\n\t\n x"));
  // A line break with no blank behind it is no fold, so the skipper leaves it and the x is not
  // reached.
  EXPECT_EQ(-1, SkipTo("\r\nx"));
  EXPECT_EQ(-1, SkipTo("\r\n\r\nx"));
  EXPECT_EQ(-1, SkipTo("\r x"));
}

// The required-space parser succeeds only when something was skipped before the next element; a
// bare line break does not count, as the skipper does not take it.
TEST(HeaderSkipper, RequiredSpaceNeedsAtLeastOneSkip) {
  const auto ok = [](const std::string& text) {
    const char* first = text.data();
    return qi::phrase_parse(first, first + text.size(),
                            parsing_utils::req_space_parser_type() >> qi::lit('x'),
                            Grammars().http_tab_space_folding, qi::skip_flag::dont_postskip);
  };
  EXPECT_FALSE(ok("x"));
  EXPECT_TRUE(ok(" x"));
  EXPECT_TRUE(ok("\r\n\tx"));
  EXPECT_FALSE(ok("\r\nx"));
}

TEST(HeaderSkipper, StreamSkipperTakesSpacesAndTabsOnly) {
  const auto parse = [](const std::string& text, char* next) {
    std::istringstream in(text);
    in.unsetf(std::ios::skipws);
    auto first = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t(in));
    auto last = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t());
    return qi::phrase_parse(first, last, qi::char_, Grammars().stream_space,
                            qi::skip_flag::dont_postskip, *next);
  };
  char c = 0;
  EXPECT_TRUE(parse(" \t x", &c));
  EXPECT_EQ('x', c);
  // The CR comes back as the parsed character, which shows that a line break is left to the
  // parser.
  EXPECT_TRUE(parse("\r\nx", &c));
  EXPECT_EQ('\r', c);
  // The token grammar exists over the stream iterators too.
  std::istringstream in("GET /");
  auto first = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t(in));
  auto last = parsing_utils::stream_iterator_t(parsing_utils::stream_base_iterator_t());
  const grammars::token_grammar<parsing_utils::stream_iterator_t> token;
  std::vector<char> method;
  EXPECT_TRUE(qi::parse(first, last, token, method));
  EXPECT_EQ("GET", Str(method));
}

// ---- header fields -----------------------------------------------------------------------

struct NameCase {
  std::string field;
  bool ok;
  std::string name;
  size_t value_at;  // where the value begins when ok
};

TEST(HeaderNameGrammar, ReadsTheNameAndTheWhiteSpaceAroundTheColon) {
  // Blanks on both sides of the colon are consumed, but a fold after it is left for the value: in
  // "To:\r\n\tx" the value begins at 3, right behind the colon. Bytes from 0x80 up may stand in a
  // name, while blanks, 0x7F and an empty name are refused.
  const std::vector<NameCase> cases = {
      {"Subject: Hello\r\n", true, "Subject", 9},
      {"Name : x\r\n", true, "Name", 7},
      {"To:\r\n\tx\r\n", true, "To", 3},
      {"X-\xE9t\xE9:\t y\r\n", true, "X-\xE9t\xE9", 8},
      {"Na me: x\r\n", false, "", 0},
      {": x\r\n", false, "", 0},
      {" A: x\r\n", false, "", 0},
      {"A\x7F" ": x\r\n", false, "", 0},
      {"NoColon\r\n", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    const char* first = c.field.data();
    std::vector<char> name;
    EXPECT_EQ(c.ok, grammars::ParseHeaderName(first, first + c.field.size(), name));
    if (c.ok) {
      EXPECT_EQ(c.name, Str(name));
      EXPECT_EQ(c.value_at, static_cast<size_t>(first - c.field.data()));
    }
  }
}

// result is also compared when ok is false and then holds the bytes gathered before the parse
// stopped.
struct ValueCase {
  std::string value;  // the field after "Name: "
  bool ok;
  std::string result;
};

TEST(HeaderValueGrammar, JoinsFoldsAndReducesCommentsAndWhiteSpace) {
  const std::string q = "\"";
  // Blanks, folds and comments in a row shrink to one space, so "a (note) b" gives "a b", while
  // "a(note)b" has no blank and gives "ab". Quotes go away when the value opens with a quoted
  // string, whose inner blanks are kept; after "Re: " they stay. An unclosed parenthesis or quote
  // is an ordinary byte. The NUL case passes its length of 5, as the string would otherwise end at
  // the NUL, and "\x7F" "b" is split because b would be read as another hex digit.
  const std::vector<ValueCase> cases = {
      {"Hello   World\r\n", true, "Hello World"},
      {" x\r\n", true, " x"},
      {"\r\n\tx\r\n", true, " x"},
      {"a\r\n b\r\n", true, "a b"},
      {"a\r\n\r\n b\r\n", false, "a"},
      {"a (note) b\r\n", true, "a b"},
      {"a (outer (inner) text) b\r\n", true, "a b"},
      {"a(note)b\r\n", true, "ab"},
      {"a (unclosed b\r\n", true, "a (unclosed b"},
      {q + "Sales Desk" + q + " <jd>\r\n", true, "Sales Desk <jd>"},
      {q + "Sales  Desk" + q + " <jd>\r\n", true, "Sales  Desk <jd>"},
      {q + "a\\" + q + "b" + q + "\r\n", true, "a" + q + "b"},
      {"Re: " + q + "x" + q + "\r\n", true, "Re: " + q + "x" + q},
      {q + "open\r\n", true, q + "open"},
      {"a\\b\r\n", true, "ab"},
      {"abc   \r\n", true, "abc "},
      {"\r\n", true, ""},
      {"\n", true, ""},
      {"a\x01\x7F" "b\r\n", true, "a\x01\x7F" "b"},
      {"caf\xC3\xA9\r\n", true, "caf\xC3\xA9"},
      {std::string("a\0b\r\n", 5), false, "a"},
      {"no line end", false, "no line end"},
      {"a\rb\r\n", false, "a"},
      {"a\r\nb\r\n", false, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const char* first = c.value.data();
    std::vector<char> value;
    EXPECT_EQ(c.ok, grammars::ParseHeaderValue(first, first + c.value.size(), value));
    EXPECT_EQ(c.result, Str(value));
  }
}

TEST(HeaderValueGrammar, DeepCommentsEndInOrdinaryBytesWithoutExhaustingTheStack) {
  // None of the 20000 parentheses is closed, so each comes out as an ordinary byte, and the parser
  // has to find this out without recursing once per parenthesis.
  std::string deep(20000, '(');
  deep += "x\r\n";
  const char* first = deep.data();
  std::vector<char> value;
  EXPECT_TRUE(grammars::ParseHeaderValue(first, first + deep.size(), value));
  EXPECT_EQ(deep.size() - 2, value.size());
  // Sixteen levels are still dropped as one comment, and the blanks on both sides merge into one.
  std::string nested = "a " + std::string(16, '(') + std::string(16, ')') + " b\r\n";
  first = nested.data();
  value.clear();
  EXPECT_TRUE(grammars::ParseHeaderValue(first, first + nested.size(), value));
  EXPECT_EQ("a b", Str(value));
  // With seventeen levels the first parenthesis is kept, the sixteen inside it vanish as a
  // comment, and the last closing one is left over as an ordinary byte.
  nested = "a " + std::string(17, '(') + std::string(17, ')') + " b\r\n";
  first = nested.data();
  value.clear();
  EXPECT_TRUE(grammars::ParseHeaderValue(first, first + nested.size(), value));
  EXPECT_EQ("a () b", Str(value));  // the outermost "(" too deep: an ordinary byte
}

// ---- Content-Type --------------------------------------------------------------------------

struct ContentTypeCase {
  std::string text;
  bool ok;
  std::string type, subtype;
  std::vector<std::pair<std::string, std::string>> parameters;
};

TEST(ContentTypeGrammar, FillsWhatItReadsAlsoWhenItFails) {
  const std::string q = "\"";
  // A failure keeps what was complete: in "a=b; c" the pair a=b stays and the unfinished c leaves
  // no entry. A missing line end fails although all fields are filled. Two semicolons in a row or
  // one at the end are accepted. Inside quotes a tab is data, a line break is refused, and \"
  // stands for a bare quote. Letter case is passed through unchanged, so MULTIPART stays in
  // capitals.
  const std::vector<ContentTypeCase> cases = {
      {"multipart/mixed; boundary=" + q + "xyz" + q + "\r\n", true, "multipart", "mixed",
       {{"boundary", "xyz"}}},
      {"multipart/mixed; boundary=" + q + "xyz" + q, false, "multipart", "mixed",
       {{"boundary", "xyz"}}},
      {"text/plain; charset=us-ascii\r\n", true, "text", "plain", {{"charset", "us-ascii"}}},
      {"text\r\n", false, "text", "", {}},
      {"text", false, "text", "", {}},
      {"/plain\r\n", false, "", "", {}},
      {"text/plain;\r\n", true, "text", "plain", {}},
      {"text/plain;; a=b\r\n", true, "text", "plain", {{"a", "b"}}},
      {"text/plain; a\r\n", false, "text", "plain", {}},
      {"text/plain; a=b; c\r\n", false, "text", "plain", {{"a", "b"}}},
      {"text/plain; name=(x)\r\n", true, "text", "plain", {{"name", "(x)"}}},
      {"text/plain; na(me=x\r\n", false, "text", "plain", {}},
      {"text/plain; a=" + q + "x\\" + q + "y" + q + "\r\n", true, "text", "plain",
       {{"a", "x" + q + "y"}}},
      {"text/plain; a=" + q + "x\ty" + q + "\r\n", true, "text", "plain", {{"a", "x\ty"}}},
      {"text/plain; a=" + q + "x\r\ny" + q + "\r\n", false, "text", "plain", {}},
      {"text / plain ; a = b \r\n", true, "text", "plain", {{"a", "b"}}},
      {"text/plain;\r\n\tcharset=utf-8\r\n", true, "text", "plain", {{"charset", "utf-8"}}},
      {"MULTIPART/Mixed; BOUNDARY=b1\n", true, "MULTIPART", "Mixed", {{"BOUNDARY", "b1"}}},
      {"text/plain\r\nx", false, "text", "plain", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    grammars::content_type_t ct;
    const char* first = c.text.data();
    EXPECT_EQ(c.ok, grammars::ParseContentType(first, first + c.text.size(), ct));
    EXPECT_EQ(c.type, Str(ct.type));
    EXPECT_EQ(c.subtype, Str(ct.subtype));
    // Flattened to strings in reading order, so the comparison also covers the order of the
    // parameters.
    std::vector<std::pair<std::string, std::string>> params;
    for (const auto& p : ct.parameters) params.emplace_back(Str(p.first), Str(p.second));
    EXPECT_EQ(c.parameters, params);
  }
}

TEST(SmallGrammars, WhiteSpaceAndLineEnd) {
  const auto ws = [](const std::string& t) {
    const char* f = t.data();
    return qi::parse(f, f + t.size(), Grammars().white_space) && f == t.data() + 1;
  };
  EXPECT_TRUE(ws(" "));
  EXPECT_TRUE(ws("\t"));
  EXPECT_TRUE(ws("  "));  // exactly one byte taken
  EXPECT_FALSE(ws("\n"));
  const auto end = [](const std::string& t) {
    const char* f = t.data();
    return qi::parse(f, f + t.size(), Grammars().line_end);
  };
  EXPECT_TRUE(end("\r\n"));
  EXPECT_TRUE(end("\n"));
  EXPECT_FALSE(end("\r"));
  EXPECT_FALSE(end("\r\nx"));
  EXPECT_FALSE(end(""));
}

// ---- addresses ---------------------------------------------------------------------------

struct Rec {
  std::string fullname, localpart, domain, groupname;
  bool operator==(const Rec& o) const {
    return fullname == o.fullname && localpart == o.localpart && domain == o.domain &&
           groupname == o.groupname;
  }
};

std::ostream& operator<<(std::ostream& os, const Rec& r) {
  return os << "{" << r.fullname << "|" << r.localpart << "@" << r.domain << "|" << r.groupname
            << "}";
}

struct AddressCase {
  std::string value;
  bool list;  // address list (else mailbox list)
  bool ok;
  std::vector<Rec> records;
};

// Records are converted even when the parse fails, so a case can state what was stored before the
// failure, and reserved is expected to be empty in each record.
std::vector<Rec> Parse(const AddressCase& c, bool* ok) {
  std::list<rfc2822::address_t> out;
  const char* first = c.value.data();
  *ok = c.list ? grammars::ParseAddressList(first, first + c.value.size(), out)
               : grammars::ParseMailboxList(first, first + c.value.size(), out);
  std::vector<Rec> recs;
  for (const auto& a : out) {
    EXPECT_TRUE(a.reserved.empty());
    recs.push_back({Str(a.fullname), Str(a.localpart), Str(a.domain), Str(a.groupname)});
  }
  return recs;
}

TEST(AddressGrammar, RecordsOfMailboxesAndGroups) {
  const std::string q = "\"";
  const std::vector<AddressCase> cases = {
      {"", true, false, {}},
      {"jd@example.com", false, true, {{"", "jd", "example.com", ""}}},
      {"<jd@example.com>", false, true, {{"", "jd", "example.com", ""}}},
      {"John  Q\tDoe <jd@example.com>", false, true,
       {{"John  Q\tDoe", "jd", "example.com", ""}}},
      {"John Doe   <jd@example.com>", false, true, {{"John Doe", "jd", "example.com", ""}}},
      {q + "Doe  " + q + " <jd@example.com>", false, true, {{"Doe", "jd", "example.com", ""}}},
      {q + "Doe\t" + q + " <jd@example.com>", false, true, {{"Doe\t", "jd", "example.com", ""}}},
      {q + "Doe, John" + q + " <jd@example.com>", true, true,
       {{"Doe, John", "jd", "example.com", ""}}},
      {q + "John" + q + " Doe <jd@example.com>", false, false, {}},
      {"John " + q + "Doe" + q + " <jd@example.com>", false, false, {}},
      {q + "j\\" + q + "d" + q + "@example.com", false, true, {{"", "j" + q + "d", "example.com", ""}}},
      {"jd@[192.168.0.1]", false, true, {{"", "jd", "192.168.0.1", ""}}},
      {"jd@example.com.", false, true, {{"", "jd", "example.com.", ""}}},
      {"a@b.c (x)", false, true, {{"", "a", "b.c", ""}}},
      {"(x) a@b.c", false, false, {}},
      {"J\xE9r\xF4me <j@x.org>", false, false, {}},
      {"=?utf-8?q?J=C3=A9r=C3=B4me?= <j@x.org>", false, true,
       {{"=?utf-8?q?J=C3=A9r=C3=B4me?=", "j", "x.org", ""}}},
      {"a@b.c , \td@e.f,g@h.i", false, true,
       {{"", "a", "b.c", ""}, {"", "d", "e.f", ""}, {"", "g", "h.i", ""}}},
      {"a@b.c; d@e.f", false, true, {{"", "a", "b.c", ""}}},
      {"a@b.c\r\n d@e.f", false, true, {{"", "a", "b.c", ""}}},
      {"a@b\rx", false, true, {{"", "a", "b", ""}}},
      {"one@x.org, Team: two@x.org;", true, true,
       {{"", "one", "x.org", ""}, {"", "", "", "Team"}, {"", "two", "x.org", ""}, {}}},
      {"Undisclosed recipients:;", true, true, {{"", "", "", "Undisclosed recipients"}, {}}},
      {"Team: a@x.org, b@x.org", true, false,
       {{"", "", "", "Team"}, {"", "a", "x.org", ""}, {"", "b", "x.org", ""}}},
      {"Doe, John <jd@example.com>", true, false, {{"", "", "", "Doe"}}},
      {"Doe, John <jd@example.com>", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    bool ok = false;
    EXPECT_EQ(c.records, Parse(c, &ok));
    EXPECT_EQ(c.ok, ok);
  }
}

// RFC 5322 Appendix A.1 (addressing examples), as they reach the grammar: folds and
// comments taken out beforehand.
TEST(AddressGrammar, AddressingExamples) {
  const std::string q = "\"";
  // A quoted name protects its semicolon, so "Giant; \"Big\" Box" is one name, and its escapes are
  // removed. "A Group" gives five records: its opening, three members and the empty end record.
  const std::vector<AddressCase> cases = {
      {"John Doe <jdoe@machine.example>", false, true,
       {{"John Doe", "jdoe", "machine.example", ""}}},
      {"Mary Smith <mary@example.net>", true, true, {{"Mary Smith", "mary", "example.net", ""}}},
      {q + "Joe Q. Public" + q + " <john.q.public@example.com>", false, true,
       {{"Joe Q. Public", "john.q.public", "example.com", ""}}},
      {"Mary Smith <mary@x.test>, jdoe@example.org, Who? <one@y.test>", true, true,
       {{"Mary Smith", "mary", "x.test", ""},
        {"", "jdoe", "example.org", ""},
        {"Who?", "one", "y.test", ""}}},
      {"<boss@nil.test>, " + q + "Giant; \\" + q + "Big\\" + q + " Box" + q +
           " <sysservices@example.net>",
       true, true,
       {{"", "boss", "nil.test", ""},
        {"Giant; " + q + "Big" + q + " Box", "sysservices", "example.net", ""}}},
      {"A Group:Ed Jones <c@a.test>,joe@where.test,John <jdoe@one.test>;", true, true,
       {{"", "", "", "A Group"},
        {"Ed Jones", "c", "a.test", ""},
        {"", "joe", "where.test", ""},
        {"John", "jdoe", "one.test", ""},
        {}}},
      {"Undisclosed recipients:;", true, true, {{"", "", "", "Undisclosed recipients"}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    bool ok = false;
    EXPECT_EQ(c.records, Parse(c, &ok));
    EXPECT_EQ(c.ok, ok);
  }
}

}  // namespace
