// fwhost's rules file.
#include <arpa/inet.h>

#include "gtest/gtest.h"
#include "rules.h"

namespace fwhost {
namespace {

const char kGuid[] = "{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}";

TEST(FwhostRules, ParsesRulesWithOptions) {
  std::string text = std::string("# comment\n\n") + "pop3 127.0.0.1:1110 127.0.0.1:110 " + kGuid +
                     " outbound recv=3 user=CORP\\alice tls=pass\r\n" + "\tpub  127.0.0.2:1111  10.1.2.3:110 " + kGuid +
                     " published\n";
  std::vector<Rule> rules;
  std::string error;
  ASSERT_TRUE(ParseRules(text, &rules, &error)) << error;
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].name, "pop3");
  EXPECT_EQ(AddressText(rules[0].listen), "127.0.0.1:1110");
  EXPECT_EQ(AddressText(rules[0].upstream), "127.0.0.1:110");
  EXPECT_EQ(vxl::com::GuidToString(rules[0].protocol), kGuid);
  EXPECT_EQ(rules[0].mode, Mode::kOutbound);
  EXPECT_EQ(rules[0].recv_size, 3u);
  EXPECT_EQ(rules[0].user, "CORP\\alice");
  EXPECT_EQ(rules[0].line, 3);
  EXPECT_TRUE(rules[0].pass_tls);
  EXPECT_FALSE(rules[1].pass_tls);
  EXPECT_EQ(rules[1].mode, Mode::kPublished);
  EXPECT_EQ(rules[1].recv_size, kDefaultRecvSize);
  EXPECT_EQ(rules[1].user, "");
  EXPECT_EQ(AddressText(rules[1].upstream), "10.1.2.3:110");
}

TEST(FwhostRules, BadLinesAreNamedByNumber) {
  const std::string g = kGuid;
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"r 127.0.0.1:1 127.0.0.1:2 " + g, "a rule needs"},
      {"r 0.0.0.0:1 127.0.0.1:2 " + g + " outbound", "not a loopback address"},
      {"r 127.0.0.1:0 127.0.0.1:2 " + g + " outbound", "bad listen address"},
      {"r 127.0.0.1:65536 127.0.0.1:2 " + g + " outbound", "bad listen address"},
      {"r 127.0.0.1:1 localhost:2 " + g + " outbound", "bad upstream"},
      {"r 127.0.0.1:1 127.0.0.1:2 0584FBE0-D4A5 outbound", "bad protocol GUID"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " inbound", "neither outbound nor published"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound recv=0", "receive size out of range"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound recv=1048577", "receive size out of range"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound recv=12x", "bad receive size"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound recv=1 recv=2", "unknown or repeated option"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound colour=red", "unknown or repeated option"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound user=", "bad user name"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound tls=yes", "tls option \"yes\" is neither pass nor check"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound tls=pass tls=check", "unknown or repeated option"},
      {"r/x 127.0.0.1:1 127.0.0.1:2 " + g + " outbound", "bad rule name"},
      {"r 127.0.0.1:1 127.0.0.1:2 " + g + " outbound\x01", "control character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Rule> rules;
    std::string error;
    int line = 0;
    EXPECT_FALSE(ParseRules("# first\nok 127.0.0.1:9 127.0.0.1:8 " + g + " outbound\n" + c.line + "\n", &rules, &error,
                            &line));
    EXPECT_EQ(line, 3);
    EXPECT_EQ(error.compare(0, 8, "line 3: "), 0) << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_TRUE(rules.empty()) << "nothing of a bad file is taken";
  }
}

TEST(FwhostRules, NamesAndListenAddressesAreUnique) {
  const std::string g = kGuid;
  std::vector<Rule> rules;
  std::string error;
  EXPECT_FALSE(ParseRules("a 127.0.0.1:1 127.0.0.1:2 " + g + " outbound\na 127.0.0.1:3 127.0.0.1:2 " + g +
                              " outbound\n",
                          &rules, &error));
  EXPECT_NE(error.find("line 2: rule name \"a\" used twice"), std::string::npos) << error;
  EXPECT_FALSE(ParseRules("a 127.0.0.1:1 127.0.0.1:2 " + g + " outbound\nb 127.0.0.1:1 127.0.0.1:2 " + g +
                              " published\n",
                          &rules, &error));
  EXPECT_NE(error.find("line 2: listen address \"127.0.0.1:1\" used twice"), std::string::npos) << error;
}

}  // namespace
}  // namespace fwhost
