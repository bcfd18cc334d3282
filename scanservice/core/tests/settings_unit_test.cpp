// The settings model's pure helpers: character codes, the splitter and the
// central link's result names.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "scanservice/app_settings.h"

namespace {

// Each non-empty piece gives exactly one UTF-16 unit, even when nothing in it parses. Those
// results are built with the (1, u'\0') constructor because a plain literal holding only a null
// would turn into an empty string and hide the difference from "no pieces".
TEST(DecodeCharCodes, PiecesBetweenBackslashesBecomeCharacters) {
  struct Case {
    std::u16string in;
    std::u16string out;
  } cases[] = {
      {u"\\0x0A\\0x0D", std::u16string(u"\x000A\x000D")},
      {u"\\0xFEFF", std::u16string(1, u'\xFEFF')},
      {u"\\\\0x0A\\\\\\0x0D\\", std::u16string(u"\x000A\x000D")},  // doubled backslashes change nothing
      {u"\\zz", std::u16string(1, u'\0')},                           // no hexadecimal digit
      {u"\\0x", std::u16string(1, u'\0')},
      {u"\\0X41\\42", u"AB"},                                         // "0X" and no prefix
      {u"\\1F600", std::u16string(1, u'\xF600')},                     // low 16 bits
      {u"\\FFFFFFFFFFFF41", std::u16string(1, u'\xFF41')},            // longer than any integer
      {u"", u""},
      {u"\\\\\\", u""},
  };
  for (const auto& c : cases) EXPECT_EQ(CMBApplicationSettings::DecodeCharCodes(c.in), c.out);
}

// The second argument is a set of single separators, not one separator string: with "; " the text
// ";a;;b c;" is cut at the semicolons and also at the space, leaving a, b and c.
TEST(SplitTokens, DropsEmptyPiecesAndCountsTheRest) {
  // Starts with a stale element so that the comparison below shows the output is replaced, not
  // appended to.
  std::vector<std::u16string> pieces{u"old"};
  EXPECT_EQ(SplitTokens(u";a;;b c;", u"; ", pieces), 3u);
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_EQ(SplitTokens(u";;", u";", pieces), 0u);
  EXPECT_TRUE(pieces.empty());
  // With no separators nothing can be cut, so the whole text is one piece.
  EXPECT_EQ(SplitTokens(u"whole", u"", pieces), 1u);
}

TEST(HQSenderResult, NamesAndChecks) {
  const char* names[] = {"HQINFO_SENDER_API_OK",
                         "HQINFO_SENDER_API_UNKNOWN_ERROR",
                         "HQINFO_SENDER_API_RUNTIME_EXCEPTION",
                         "HQINFO_SENDER_API_PROTOCOL_EXCEPTION",
                         "HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT",
                         "HQINFO_SENDER_API_CLIENT_NOT_CONNECTED",
                         "HQINFO_SENDER_API_CLIENT_DISCONNECTED",
                         "HQINFO_SENDER_API_CLIENT_RECONNECTED",
                         "HQINFO_SENDER_API_PROP_NOT_IMPL"};
  // The position in the array is the code, so a new name must go in at its own number and the
  // bound 8 must grow with it.
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(HQSenderResultName(i), names[i]);
  for (int code : {9, 42, -1}) EXPECT_STREQ(HQSenderResultName(code), "HQINFO_SENDER_API_UNEXPECTED_ERROR");
  EXPECT_NO_THROW(CheckHQSenderResult(0));
  // make_pair turns each literal into a const char*, so texts of different lengths still give one
  // pair type, which the braced list needs.
  for (auto c : {std::make_pair(4, "HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT"),
                 std::make_pair(7, "HQINFO_SENDER_API_CLIENT_RECONNECTED"),
                 std::make_pair(42, "HQINFO_SENDER_API_UNEXPECTED_ERROR")}) {
    try {
      CheckHQSenderResult(c.first);
      // Reached only when no exception came; the failure is not fatal, so the remaining codes are
      // still tried.
      ADD_FAILURE() << c.first;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), c.second);
    }
  }
}

TEST(ProfileEntry, EmptyBeforeTheJoin) {
  CMBApplicationSettings s;
  auto e = s.get_SettingsProfile("Default");
  EXPECT_TRUE(e.first.empty());
  EXPECT_EQ(e.second, nullptr);
  EXPECT_NE(s.add_profiles_group_listener(), 0u);
  s.stop_update();
  s.stop_update();  // nothing held: nothing to do
  s.Flush();        // no queue thread: returns
}

}  // namespace

// ---- spam categorizer and scan options -------------------------------------------------

#include "scanservice/scan_options.h"

namespace {

QVN::ScanAction A(int a) { return static_cast<QVN::ScanAction>(a); }

// Builds a new categorizer for each call. The first range is also made the default, so a score
// outside all ranges gives the first range's action; the default goes by position here, not by the
// range's last field.
int Categorize(std::initializer_list<SpamCat::CSpamCategory<QVN::ScanAction>> ranges, std::int32_t score) {
  SpamCat::CSpamCategorizerImpl<QVN::ScanAction> c;
  bool first = true;
  for (const auto& r : ranges) {
    c.AddCategory(r);
    if (first) c.SetDefaultCategory(r);
    first = false;
  }
  return static_cast<int>(c.Categorize(score));
}

TEST(SpamCategorizer, FirstRangeHoldingTheScoreAnswers) {
  // Both bounds are inclusive: 30 still gives 2 and 31 already gives 4. Scores 101 and -5 lie in
  // no range and fall back to the first action, 2.
  const std::initializer_list<SpamCat::CSpamCategory<QVN::ScanAction>> r = {
      {A(2), 0, 30, 1}, {A(4), 31, 70, 0}, {A(8), 71, 100, 0}};
  struct Case {
    std::int32_t score;
    int action;
  } cases[] = {{30, 2}, {31, 4}, {100, 8}, {101, 2}, {-5, 2}, {0, 2}, {71, 8}};
  for (auto& c : cases) EXPECT_EQ(Categorize(r, c.score), c.action) << c.score;
  // Overlaps: the first range in order wins.
  EXPECT_EQ(Categorize({{A(2), 0, 50, 1}, {A(4), 40, 60, 0}}, 45), 2);
  // -1: the default category's action.
  EXPECT_EQ(Categorize({{A(2), 0, 9, 1}, {A(-1), 10, 20, 0}}, 15), 2);
  // Here the default's own action is -1, so the lookup ends there and -1 comes out unchanged.
  EXPECT_EQ(Categorize({{A(-1), 0, 9, 1}}, 5), -1);
  // An empty range matches nothing.
  EXPECT_EQ(Categorize({{A(2), 0, 9, 1}, {A(4), 20, 10, 0}}, 15), 2);
  // The profile's ranges as the categorizer gets them: Exactly, Probably, then Default, so
  // that the overlapping ranges as stored give the most specific one.
  const std::int32_t top = std::numeric_limits<std::int32_t>::max();
  // Order decides here: 200 lies in the second and third ranges and gives 4 because the second is
  // asked first, while 199 lies only in the last and gives 2. The last range covers 1 to top, so
  // no score in the table depends on the default.
  const std::initializer_list<SpamCat::CSpamCategory<QVN::ScanAction>> stored = {
      {A(5), 5000, top, 0}, {A(4), 200, 4999, 0}, {A(2), 1, top, 1}};
  struct Stored {
    std::int32_t score;
    int action;
  } overlapping[] = {{1, 2}, {199, 2}, {200, 4}, {4999, 4}, {5000, 5}, {10000, 5}, {top, 5}};
  for (auto& c : overlapping) EXPECT_EQ(Categorize(stored, c.score), c.action) << c.score;
  // The Int32 limits belong to the ranges that name them.
  const std::int32_t lo = std::numeric_limits<std::int32_t>::min(), hi = std::numeric_limits<std::int32_t>::max();
  // The default action is 2, so a comparison that left out the upper limit would give 2 instead of
  // 1.
  EXPECT_EQ(Categorize({{A(2), 1, 199, 1}, {A(4), 200, 4999, 0}, {A(1), 5000, hi, 0}}, hi), 1);
  EXPECT_EQ(Categorize({{A(2), 1, 199, 1}, {A(7), lo, 0, 0}}, lo), 7);
}

TEST(ScanOptions, StartValuesAreTheRecordByteForByte) {
  CScanOptions o;
  // The filler makes any byte that InitScanOptions leaves unwritten show up as a mismatch.
  o.bytes.fill(0xAB);  // whatever was there before
  // All switches start false, so finding them true at the end proves that the call set them.
  ScannerSwitches sw{};
  InitScanOptions(o, sw);
  // Comparing single bytes pins the order, width and byte order of the fields, not just their
  // values. If kSize grows, the entries not listed here are expected to be 0.
  const std::uint8_t expected[CScanOptions::kSize] = {
      12, 0, 0, 0,  0, 0, 0, 0,  0xE8, 3, 0, 0,  16, 0, 0, 0,  0, 0, 0, 0,  0xE8, 3, 0, 0,
      0, 0, 8, 0,   0, 4, 0, 0,  0x1F, 8, 0, 0,  2, 0, 0, 0,   0, 0, 0, 0,  0, 0, 0, 0,
      0, 0, 0, 0,   0, 0, 0, 0,  0, 0, 0, 0,     0, 0, 0, 0,   0, 0, 0, 0};
  for (std::size_t i = 0; i < CScanOptions::kSize; ++i) EXPECT_EQ(o.bytes[i], expected[i]) << i;
  for (bool b : sw) EXPECT_TRUE(b);
}

TEST(ScanOptions, WithoutAProfileTheReadersFail) {
  CScanOptions o;
  ScannerSwitches sw{};
  // The options are valid before the readers run, which leaves the null profile as the reason for
  // the exception.
  InitScanOptions(o, sw);
  EXPECT_THROW(ReadScannerSettings(nullptr, o, sw), std::runtime_error);
  EXPECT_THROW(GetSpamAction(nullptr, 1), std::runtime_error);
}

}  // namespace
