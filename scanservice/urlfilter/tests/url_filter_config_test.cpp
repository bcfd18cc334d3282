// The filter's view of a profile against the store program loaded with
// default_settings.xml: the group as the file wrote it, changes made through
// the management address, a missing variable, and checks over the demo set.
#include <gtest/gtest.h>


#include "cnx_files.h"
#include "scan_store.h"
#include "urlfilter/url_filter.h"
#include "urlfilter/url_filter_config.h"

using namespace scantest;

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// The value text of a variable of the Default profile's "UrlFilter" group in the file.
std::string FileValue(const std::string& xml, const std::string& name) {
  // Searches the text without parsing the XML. The group is looked for from the Default profile
  // onwards, and its block ends at the first closing group tag, which holds as long as the group
  // has no nested group. A failed search gives a marker string, so the comparison reports it.
  std::size_t profile = xml.find("<vxl:kvd_group kvd_name=\"Default\">");
  std::size_t group = xml.find("<vxl:kvd_group kvd_name=\"UrlFilter\">", profile);
  std::size_t end = xml.find("</vxl:kvd_group>", group);
  if (profile == std::string::npos || group == std::string::npos) return "<no group>";
  std::string block = xml.substr(group, end - group);
  // Both quotes belong to the search text, so a name that is only the start or end of another does
  // not match.
  std::size_t at = block.find("kvd_name=\"" + name + "\"");
  if (at == std::string::npos) return "<missing>";
  std::size_t value = block.find("<vxl:kvd_value", at);
  std::size_t open = block.find('>', value);
  std::size_t close = block.find('<', open);
  if (value == std::string::npos || open == std::string::npos || close == std::string::npos) return "<missing>";
  return block.substr(open + 1, close - open - 1);
}

std::string Joined(const std::vector<std::u16string>& list) {
  std::string out;
  for (const auto& item : list) out += (out.empty() ? "" : ";") + std::string(item.begin(), item.end());
  return out;
}

// Each test runs its own store program in a private root. root_ is declared before store_, which
// is built from it, and so outlives it. The connector is one instance for the whole process, so it
// has to be disconnected before the next test connects to its own store.
class UrlFilterConfigStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(connector().Connect("VexlorScanSrv_1.0", &settings_, BinFolder())) << store_.Output();
    profile_ = settings_.DefaultProfile().second;
    ASSERT_NE(profile_, nullptr);
  }
  void TearDown() override { connector().Disconnect(); }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
  static std::u16string BinFolder() {
    const std::string s = VXL_BUILD_BIN_DIR;
    return W(s);
  }
  const std::string group_ = kProfiles + "Default/UrlFilter/";
  testkit::TempRoot root_;
  ScanStore store_{root_};
  CMBApplicationSettings settings_;
  CMBApplicationSettings::ProfilePtr profile_;
};

}  // namespace

TEST_F(UrlFilterConfigStore, ReadsTheGroupAsTheDefaultsFileWroteIt) {
  const std::string xml = testkit::ReadFile(testkit::BuildFile("default_settings.xml"));
  CUrlFilterConfig config(profile_);
  EXPECT_EQ(std::to_string(config.GetMode()), FileValue(xml, "UrlFilteringMode"));
  // Compares all 17 switches, codes 0 to 16, as text. Codes outside that range, tried below, read
  // as off instead of failing.
  for (std::int32_t code = 0; code <= 16; ++code)
    EXPECT_EQ(config.IsEnabled(code) ? "true" : "false", FileValue(xml, CUrlFilterConfig::SwitchName(code)))
        << CUrlFilterConfig::SwitchName(code);
  EXPECT_FALSE(config.IsEnabled(17));
  EXPECT_FALSE(config.IsEnabled(-1));
  std::vector<std::u16string> list;
  config.GetWhiteList(list);
  // This equality needs file values without empty items or outer semicolons, since the list reader
  // drops empty items.
  EXPECT_EQ(Joined(list), FileValue(xml, "UrlUserWhiteList"));
  list.clear();
  config.GetBlackList(list);
  EXPECT_EQ(Joined(list), FileValue(xml, "UrlUserBlackList"));
  list.clear();
  config.GetTrustList(list);
  EXPECT_EQ(Joined(list), FileValue(xml, "UrlUserTrustList"));
}

TEST_F(UrlFilterConfigStore, ReadsEachValueAnewAndSplitsTheLists) {
  CUrlFilterConfig config(profile_);
  ASSERT_EQ(store_.SetUInt32(group_ + "UrlFilteringMode", 2), 0u);
  ASSERT_EQ(store_.SetBoolean(group_ + "UrlCatGamblingEnable", true), 0u);
  // The five semicolons cut this into six pieces, of which the three empty ones are dropped.
  // Spaces are kept, so the last item is " c".
  ASSERT_EQ(store_.SetString(group_ + "UrlUserBlackList", ";a.example;;b.example/p; c;"), 0u);
  ASSERT_EQ(store_.SetString(group_ + "UrlUserTrustList", ";;"), 0u);
  // The config object was made before these writes, so seeing mode 2 proves that it does not hold
  // on to old values. A change may take time to arrive, hence the polling.
  EXPECT_TRUE(testkit::WaitFor([&] { return config.GetMode() == 2; }));
  EXPECT_TRUE(config.IsEnabled(5));
  std::vector<std::u16string> list;
  config.GetBlackList(list);
  EXPECT_EQ(list, (std::vector<std::u16string>{u"a.example", u"b.example/p", u" c"}));
  list.clear();
  config.GetTrustList(list);
  EXPECT_TRUE(list.empty());
}

TEST_F(UrlFilterConfigStore, AMissingVariableEndsTheCheckWithTheReadersError) {
  QVN::CUrlFilter filter;
  filter.SetResolver(nullptr);
  ASSERT_EQ(store_.SetUInt32(group_ + "UrlFilteringMode", 1), 0u);
  ASSERT_EQ(store_.SetString(group_ + "UrlUserBlackList", "blocked.example"), 0u);
  ASSERT_EQ(store_.SetBoolean(group_ + "UrlCatUserBlackListEnable", true), 0u);
  auto config = boost::shared_ptr<CUrlFilterConfig>(new CUrlFilterConfig(profile_));
  QVN::CUrlFilterResult result;
  // Without Init there are no databases, so the block comes from the user black list, category 15.
  // Waiting for it first shows that the variable was present and in use before its removal.
  EXPECT_TRUE(testkit::WaitFor([&] {
    filter.Check(config, std::string("http://blocked.example/"), {}, result);
    return result.GetCategory() == 15;
  }));
  ASSERT_EQ(store_.RemoveVariable(group_ + "UrlUserBlackList"), 0u);
  std::string error;
  EXPECT_TRUE(testkit::WaitFor([&] {
    // Until the removal arrives, the check still succeeds and the lambda returns false. Only the
    // reader's error ends the wait early, with its text kept for the comparison.
    try {
      filter.Check(config, std::string("http://blocked.example/"), {}, result);
    } catch (const std::runtime_error& e) {
      error = e.what();
      return true;
    }
    return false;
  }));
  EXPECT_NE(error.find("Single setting value is not presented"), std::string::npos) << error;
  // result still held category 15 from the checks before, so these values show that the failed
  // check cleared it.
  EXPECT_EQ(result.GetVerdict(), 0);
  EXPECT_EQ(result.GetCategory(), -1);
}

TEST_F(UrlFilterConfigStore, TheDemoSetBlocksItsHostsByCategory) {
  if (!cnxtest::BuiltInKeyIsTestKey()) GTEST_SKIP() << "the build verifies with another key";
  QVN::CUrlFilter filter;
  filter.SetResolver(nullptr);
  filter.Init(W(testkit::BuildBinDir() + "/cnx"), 0);
  EXPECT_EQ(filter.DatabaseCount(), 3u);
  ASSERT_EQ(store_.SetUInt32(group_ + "UrlFilteringMode", 1), 0u);
  for (const char* name : {"UrlCatMalwareEnable", "UrlCatGamblingEnable"})
    ASSERT_EQ(store_.SetBoolean(group_ + name, true), 0u);
  auto config = boost::shared_ptr<CUrlFilterConfig>(new CUrlFilterConfig(profile_));
  auto category = [&](const char* url) {
    QVN::CUrlFilterResult result;
    filter.Check(config, std::string(url), {}, result);
    return result.GetCategory();
  };
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://www.casino-demo.example/") == 5; }));
  // The pairs below turn on one detail each: a subdomain, a path or a query argument decides
  // between hit and miss. The last URL hits through a word in its path.
  EXPECT_EQ(category("http://malware-demo.example/x"), 0);
  EXPECT_EQ(category("http://safe.malware-demo.example/x"), -1);
  EXPECT_EQ(category("http://download.bad-demo.example/payload.exe"), 0);
  EXPECT_EQ(category("http://download.bad-demo.example/other"), -1);
  EXPECT_EQ(category("http://bet.gamble-demo.example/odds?x=1&game=poker"), 5);
  EXPECT_EQ(category("http://bet.gamble-demo.example/odds?game=chess"), -1);
  EXPECT_EQ(category("http://x.example/INFECTED.zip"), 0);
  ASSERT_EQ(store_.SetBoolean(group_ + "UrlCatGamblingEnable", false), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://www.casino-demo.example/") == -1; }));
}
