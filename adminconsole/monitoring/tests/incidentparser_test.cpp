/*
 * Pins down how IncidentsMessageParser picks fields out of a tagged incident message and what it
 * shows when a field is absent or damaged. Message builds a complete record from UTF-8 pieces, and
 * U and N convert between UTF-8 and the parser's UTF-16. The tests go from plain fields to action
 * codes, then to escapes, misplaced tags and unusual sizes and bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "adminconsole/monitoring/incidentparser.h"
#include "win/utf8.h"

using namespace ADMIN_WC;

namespace {

std::u16string U(const std::string& s) { return vxl::FromUtf8(s); }
std::string N(const std::u16string& s) { return vxl::ToUtf8(s); }

// Values go in unescaped, so that a test can plant tags, entities or broken text inside a field.
std::u16string Message(const std::string& nm, const std::string& sc, const std::string& ds,
                       const std::string& prt, const std::string& thr, const std::string& act,
                       const std::string& prf = "p") {
  return U("<app>A</app><prf>" + prf + "</prf><nm>" + nm + "</nm><sc>" + sc + "</sc><ds>" + ds +
           "</ds><prt>" + prt + "</prt><thr>" + thr + "</thr><act>" + act +
           "</act><dt>2026-01-01 10:00:00</dt>");
}

}  // namespace

// An empty profile counts as a missing one and gets the "Unresolved" text.
TEST(IncidentsMessageParser, AllFieldsAndEmptyProfile) {
  IncidentsMessageParser p(Message("n", "s", "d", "r", "t", "3", ""));
  EXPECT_EQ(N(p.GetName()), "n");
  EXPECT_EQ(N(p.GetSource()), "s");
  EXPECT_EQ(N(p.GetDestination()), "d");
  EXPECT_EQ(N(p.GetProtocol()), "r");
  EXPECT_EQ(N(p.GetThreat()), "t");
  EXPECT_EQ(N(p.GetProfile()), "Unresolved profile");
  EXPECT_EQ(N(p.GetAction()), "Cured");
}

// The code is read like a C integer: leading white space and a sign are accepted and reading stops
// at the first other character, so "5x" is 5. Text without digits counts as 0, which is "Moved to
// quarantine", and numbers outside 0 to 9, even those too long for an integer, are unknown.
TEST(IncidentsMessageParser, ActionTexts) {
  struct Case { const char* act; const char* text; } cases[] = {
      {"0", "Moved to quarantine"}, {"1", "Deleted"}, {"2", "Skipped"}, {"3", "Cured"},
      {"4", "Subject modified"}, {"5", "Blocked"}, {"6", "Skipped without checking"},
      {"7", "Redirected"}, {"8", "Moved to junk"}, {"9", "Archived"},
      {"12", "Unknown action"}, {"-1", "Unknown action"}, {" 5", "Blocked"}, {"5x", "Blocked"},
      {"+5", "Blocked"}, {"", "Moved to quarantine"}, {"x", "Moved to quarantine"},
      {"99999999999999999999999", "Unknown action"}, {"-99999999999999999999999", "Unknown action"},
      {"\t\n 8", "Moved to junk"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(N(IncidentsMessageParser(Message("n", "s", "d", "r", "t", c.act)).GetAction()), c.text)
        << "action \"" << c.act << "\"";
}

// A field runs from the first opening tag to the closing tag, wherever the opening tag stands. The
// "<sc>" inside the name is therefore taken as the start of the source, which then swallows the
// end of the name.
TEST(IncidentsMessageParser, UnescapedTagInNameMovesTheSource) {
  IncidentsMessageParser p(Message("a<sc>b", "src", "d", "r", "t", "0"));
  EXPECT_EQ(N(p.GetSource()), "b</nm><sc>src");
  EXPECT_EQ(N(p.GetName()), "a<sc>b");
}

// Only "&lt;" and "&amp;" are decoded, in a single pass: "&amp;lt;" gives "&lt;" and not "<".
// "&gt;" and incomplete entities stay as they are.
TEST(IncidentsMessageParser, EscapedValuesAreDecodedOnce) {
  struct Case { const char* stored; const char* shown; } cases[] = {
      {"&lt;sc>b", "<sc>b"}, {"&amp;lt;", "&lt;"}, {"a&amp;b", "a&b"}, {"&lt;b>&amp;x.com", "<b>&x.com"},
      {"&gt;", "&gt;"}, {"&", "&"}, {"&l", "&l"}, {"&lt", "&lt"}, {"&amp;amp;", "&amp;"},
  };
  for (const auto& c : cases) {
    IncidentsMessageParser p(Message("n", c.stored, "d", "r", c.stored, "0"));
    EXPECT_EQ(N(p.GetSource()), c.shown) << c.stored;
    EXPECT_EQ(N(p.GetThreat()), c.shown) << c.stored;
  }
  // A name holding an escaped tag no longer moves the source.
  IncidentsMessageParser p(Message("a&lt;sc>b", "src", "d", "r", "t", "0"));
  EXPECT_EQ(N(p.GetName()), "a<sc>b");
  EXPECT_EQ(N(p.GetSource()), "src");
}

// The name alone is tested for percent escapes, which are also decoded once: "%2541" gives "%41",
// not "A". A percent sign without two hex digits behind it is kept.
TEST(IncidentsMessageParser, NamePercentEscapesAfterTheEntities) {
  struct Case { const char* stored; const char* shown; } cases[] = {
      {"a%20b", "a b"}, {"%3Csc%3E", "<sc>"}, {"x%", "x%"}, {"x%2", "x%2"}, {"%zz", "%zz"},
      {"&amp;25", "&25"}, {"%2541", "%41"}, {"%", "%"}, {"&lt;b>%26x.com", "<b>&x.com"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(N(IncidentsMessageParser(Message(c.stored, "s", "d", "r", "t", "0")).GetName()),
              std::string(c.shown))
        << c.stored;
  // The entity pass comes first: an escape that gives "&amp;" stays so.
  EXPECT_EQ(N(IncidentsMessageParser(Message("%26amp;", "s", "d", "r", "t", "0")).GetName()),
            "&amp;");
  // An escape giving an invalid UTF-8 byte is replaced, never passed through.
  EXPECT_EQ(IncidentsMessageParser(Message("%FF", "s", "d", "r", "t", "0")).GetName(),
            std::u16string(1, u'\xFFFD'));
}

// The cases cover a missing tag, tags in the wrong order, tags that overlap and an empty value;
// each must give the fallback text instead of a partial one. The action falls back to "Moved to
// quarantine" because an empty code reads as 0.
TEST(IncidentsMessageParser, MissingOrMisplacedTagsGiveTheUnresolvedText) {
  struct Case { const char* message; } cases[] = {
      {""}, {"no tags at all"}, {"<nm>x"}, {"x</nm>"}, {"</nm><nm>x"}, {"<nm</nm>>"},
      {"<nm>"}, {"</nm>"}, {"<nm></nm>"}, {"<n</nm>m>"}, {"<nm>&lt;"},
  };
  for (const auto& c : cases) {
    IncidentsMessageParser p(U(c.message));
    EXPECT_EQ(N(p.GetName()), "Unresolved name") << c.message;
    EXPECT_EQ(N(p.GetSource()), "Unresolved source") << c.message;
    EXPECT_EQ(N(p.GetDestination()), "Unresolved destination") << c.message;
    EXPECT_EQ(N(p.GetThreat()), "Unresolved threat") << c.message;
    EXPECT_EQ(N(p.GetProtocol()), "Unresolved protocol") << c.message;
    EXPECT_EQ(N(p.GetProfile()), "Unresolved profile") << c.message;
    EXPECT_EQ(N(p.GetAction()), "Moved to quarantine") << c.message;
  }
  // The closing tag overlapping the opening tag's end.
  EXPECT_EQ(N(IncidentsMessageParser(U("<thr</thr>>")).GetThreat()), "Unresolved threat");
}

TEST(IncidentsMessageParser, ApplicationAndDateAreNotShown) {
  // Action 1 gives "Deleted", which has no capital A. A code such as 9, "Archived", would break
  // the search for the application's "A" below.
  IncidentsMessageParser p(Message("n", "s", "d", "r", "t", "1"));
  for (const auto& v : {p.GetName(), p.GetSource(), p.GetDestination(), p.GetThreat(),
                        p.GetProtocol(), p.GetProfile(), p.GetAction()}) {
    EXPECT_EQ(N(v).find("A"), std::string::npos);
    EXPECT_EQ(N(v).find("2026"), std::string::npos);
  }
}

TEST(IncidentsMessageParser, LargeTextsAndControlRuns) {
  std::string big(1 << 20, 'x');
  std::string ctl(1000, '\x01');
  IncidentsMessageParser p(Message(big, ctl, "d", "r", "t", "0"));
  // The name is plain ASCII, so its UTF-16 length equals the byte count, 1048576.
  EXPECT_EQ(p.GetName().size(), big.size());
  EXPECT_EQ(N(p.GetSource()), ctl);
  // Invalid UTF-8 in the stored record is replaced when it is converted.
  IncidentsMessageParser q(U("<nm>a\xC3</nm>"));
  // Only the stray byte is replaced. Had the "<" behind it been consumed as well, the closing tag
  // would be lost and the name would come out as unresolved.
  EXPECT_EQ(q.GetName(), (std::u16string{u'a', u'\xFFFD'}));
}
