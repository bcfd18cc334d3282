// The settings model's pure helpers: character codes, the splitter and the
// central link's result names.
#include <gtest/gtest.h>

#include <stdexcept>

#include "scanservice/app_settings.h"

namespace {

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

TEST(SplitTokens, DropsEmptyPiecesAndCountsTheRest) {
  std::vector<std::u16string> pieces{u"old"};
  EXPECT_EQ(SplitTokens(u";a;;b c;", u"; ", pieces), 3u);
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"a", u"b", u"c"}));
  EXPECT_EQ(SplitTokens(u";;", u";", pieces), 0u);
  EXPECT_TRUE(pieces.empty());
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
  for (int i = 0; i <= 8; ++i) EXPECT_STREQ(HQSenderResultName(i), names[i]);
  for (int code : {9, 42, -1}) EXPECT_STREQ(HQSenderResultName(code), "HQINFO_SENDER_API_UNEXPECTED_ERROR");
  EXPECT_NO_THROW(CheckHQSenderResult(0));
  for (auto c : {std::make_pair(4, "HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT"),
                 std::make_pair(7, "HQINFO_SENDER_API_CLIENT_RECONNECTED"),
                 std::make_pair(42, "HQINFO_SENDER_API_UNEXPECTED_ERROR")}) {
    try {
      CheckHQSenderResult(c.first);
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
