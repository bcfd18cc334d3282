// The scan agent's profile resolution, content-filter check and statistics
// against the store program with the default settings; the filter and the
// resolver answer as each case sets.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <set>

#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "support/hrx.h"

using namespace scantest;
using namespace VXLCORE;

namespace {

std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

// Answers by profile or end point; records the questions.
struct ScriptedComponents : IFilter, IProfilesResolver {
  bool IsFiltered(const std::string& app, const std::string& profile, const ScanDataInfo&,
                  const DetailDataInfo&) override {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back("IsFiltered " + app + " " + profile);
    if (profile == throwFor) HRX hr = E_UNEXPECTED;
    return matches.count(profile) > 0;
  }
  bool ResolveProfile(const std::string& app, const std::u16string& endPoint, std::string& profile) override {
    std::lock_guard<std::mutex> lk(mu);
    std::string e(endPoint.begin(), endPoint.end());
    calls.push_back("ResolveProfile " + app + " " + e);
    auto it = resolved.find(e);
    if (it == resolved.end()) return false;
    profile = it->second;
    return true;
  }
  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::string> matches;
  std::map<std::string, std::string> resolved;
  std::string throwFor;
};

ScanDataInfo Request(std::int32_t type, const std::u16string& src, const std::u16string& dst) {
  ScanDataInfo d;
  d.SetValue<sdpDataType>(static_cast<DataTypeValue>(type));
  d.SetValue<sdpDataSource>(src);
  d.SetValue<sdpDataDestination>(dst);
  d.SetValue<sdpTransProtocolName>(u"SMTP");
  d.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(14));
  return d;
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_EQ(store_.SetUInt32(kApp + "Settings/LogLevel", 3), 0u);
    for (const char* p : {"Mail", "Web"})
      ASSERT_EQ(store_.SetBoolean(kProfiles + p + "/Filtering/FilteringEnable", true), 0u);
    for (const char* p : {"Mail", "Web"}) {
      ASSERT_EQ(store_.SetBoolean(kProfiles + p + "/Filtering/FilteringEnableSource", true), 0u);
      ASSERT_EQ(store_.SetBoolean(kProfiles + p + "/Filtering/FilteringEnableDestination", true), 0u);
    }
  }
  void TearDown() override { tvk::singleton<CMBConnectorImpl>::instance().Disconnect(); }
  void Join() {
    ASSERT_TRUE(tvk::singleton<CMBConnectorImpl>::instance().Connect("VexlorScanSrv_1.0", &settings(), BinFolder()));
  }
  static CMBApplicationSettings& settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }
  ProfilePair Pair(const std::string& src, const std::string& dst) {
    return {settings().get_SettingsProfile(src), settings().get_SettingsProfile(dst)};
  }

  testkit::TempRoot root_;
  ScanStore store_{root_};
  ScriptedComponents components_;
  CVXLScanAgentImpl agent_;
};

TEST_F(Agent, ProfilesResolvedBySourceAndDestination) {
  Join();
  agent_.SetComponents("VexlorScanSrv_1.0", &components_, nullptr, &components_, nullptr);
  components_.resolved = {{"alice", "Mail"}, {"bob", "Web"}, {"carol", "Gone"}};
  struct Case {
    std::u16string src, dst;
    bool ok;
    std::string first, second;
  } cases[] = {
      {u"alice", u"bob", true, "Mail", "Web"},
      {u"nobody", u"bob", false, "Default", "Web"},   // the source fails, the destination still resolved
      {u"alice", u"nobody", false, "Mail", "Default"},
      {u"carol", u"carol", true, "Default", "Default"},  // a name not loaded: the default profile
  };
  for (auto& c : cases) {
    ProfilePair p;
    EXPECT_EQ(agent_.ResolveApplicationProfiles(Request(2, c.src, c.dst), p), c.ok);
    EXPECT_EQ(p.first.first, c.first);
    EXPECT_EQ(p.second.first, c.second);
  }
  EXPECT_EQ(components_.calls.size(), 8u);
  EXPECT_EQ(components_.calls[0], "ResolveProfile VexlorScanSrv_1.0 alice");
  EXPECT_EQ(store_.WaitTraces("CVXLScanAgentImpl::ResolveApplicationProfiles: Profile by data source can not be resolved.").size(), 1u);
  EXPECT_EQ(store_.WaitTraces("CVXLScanAgentImpl::ResolveApplicationProfiles: Profile by data destination can not be resolved.").size(), 1u);
  EXPECT_GE(store_.WaitTraces("Profile by data source: Mail; Profile by data destination: Web").size(), 1u);

  // Switched off: the default profile twice and no resolver call.
  ASSERT_EQ(store_.SetBoolean(kSettings + "UseMultipleProfiles", false), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return !settings().UseMultipleProfiles.GetBoolean(); }));
  components_.calls.clear();
  ProfilePair p;
  EXPECT_TRUE(agent_.ResolveApplicationProfiles(Request(2, u"alice", u"bob"), p));
  EXPECT_EQ(p.first.first, "Default");
  EXPECT_EQ(p.second.first, "Default");
  EXPECT_TRUE(components_.calls.empty());
  EXPECT_GE(store_.WaitTraces("Profile by data source: Default; Profile by data destination: Default").size(), 1u);

  // No resolver while it is switched on: a warning and the default profiles.
  ASSERT_EQ(store_.SetBoolean(kSettings + "UseMultipleProfiles", true), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return settings().UseMultipleProfiles.GetBoolean(); }));
  agent_.SetComponents("VexlorScanSrv_1.0", &components_, nullptr, nullptr, nullptr);
  EXPECT_FALSE(agent_.ResolveApplicationProfiles(Request(2, u"alice", u"bob"), p));
  EXPECT_EQ(p.first.first, "Default");
  EXPECT_EQ(store_.WaitTraces("CVXLScanAgentImpl::ResolveApplicationProfiles: ProfilesResolver is not presented.").size(), 1u);
  // A request without its source fails through the guard with the record's text.
  ScanDataInfo bad;
  agent_.SetComponents("VexlorScanSrv_1.0", &components_, nullptr, &components_, nullptr);
  EXPECT_FALSE(agent_.ResolveApplicationProfiles(bad, p));
  EXPECT_GE(store_.WaitTraces("Data information property was not found.").size(), 1u);
}

TEST_F(Agent, ContentFilterBySourceThenDestination) {
  // Default has filtering off; Mail and Web on with both directions.
  ASSERT_EQ(store_.SetBoolean(kProfiles + "Web/Filtering/FilteringEnableSource", false), 0u);
  Join();
  agent_.SetComponents("VexlorScanSrv_1.0", &components_, nullptr, &components_, nullptr);
  struct Case {
    std::string src, dst;
    std::set<std::string> matches;
    std::int32_t code;
    std::uint32_t result;
    std::vector<std::string> asked;
  } cases[] = {
      {"Default", "Default", {"Default"}, kCheckSwitchedOff, 0, {}},
      {"Mail", "Default", {"Mail"}, kCheckRan, 1, {"Mail"}},
      {"Mail", "Mail", {"Mail"}, kCheckRan, 1, {"Mail"}},       // the destination is not asked
      {"Mail", "Web", {"Web"}, kCheckRan, 2, {"Mail", "Web"}},
      {"Web", "Mail", {"Web", "Mail"}, kCheckRan, 2, {"Mail"}},  // Web's source filtering is off
      {"Default", "Mail", {}, kCheckRan, 0, {"Mail"}},
  };
  for (auto& c : cases) {
    components_.calls.clear();
    components_.matches = c.matches;
    std::uint32_t result = 0;
    EXPECT_EQ(agent_.CheckForFlt(Request(2, u"s", u"d"), DetailDataInfo(), Pair(c.src, c.dst), result), c.code)
        << c.src << " " << c.dst;
    EXPECT_EQ(result, c.result) << c.src << " " << c.dst;
    std::vector<std::string> asked;
    for (auto& call : components_.calls) asked.push_back(call.substr(std::string("IsFiltered VexlorScanSrv_1.0 ").size()));
    EXPECT_EQ(asked, c.asked) << c.src << " " << c.dst;
  }
  EXPECT_GE(store_.WaitTraces("CVXLScanAgentImpl::CheckForFlt: Filtering is disabled by user.").size(), 1u);
  EXPECT_GE(store_.WaitTraces("CVXLScanAgentImpl::CheckForFlt: Filtering for data source is disabled by user.").size(), 1u);

  // A component dying mid-call (an HRXEx) fails the check with its code logged.
  components_.throwFor = "Mail";
  std::uint32_t result = 0;
  EXPECT_EQ(agent_.CheckForFlt(Request(2, u"s", u"d"), DetailDataInfo(), Pair("Mail", "Web"), result), kCheckFailed);
  EXPECT_GE(store_.WaitTraces(std::to_string(static_cast<long>(E_UNEXPECTED))).size(), 1u);
  // A profile entry without its profile fails the check, logged.
  ProfilePair empty{{"Ghost", nullptr}, settings().DefaultProfile()};
  EXPECT_EQ(agent_.CheckForFlt(Request(2, u"s", u"d"), DetailDataInfo(), empty, result), kCheckFailed);
  EXPECT_EQ(store_.WaitTraces("The security profile \"Ghost\" is not presented.").size(), 1u);
  // Without the filter component.
  agent_.SetComponents("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(agent_.CheckForFlt(Request(2, u"s", u"d"), DetailDataInfo(), Pair("Mail", "Mail"), result), kCheckMissing);
  EXPECT_EQ(store_.WaitTraces("CVXLScanAgentImpl::CheckForFlt: Filter is not presented.").size(), 1u);
}

TEST_F(Agent, ShowNameByDataType) {
  DetailDataInfo d;
  d.SetValue<ddpUrl>(u"http://x/");
  d.SetValue<ddpFileName>(u"a.exe");
  d.SetValue<ddpMessageSubject>(u"hi");
  EXPECT_EQ(CVXLScanAgentImpl::GetShowName(0, d), u"http://x/");
  EXPECT_EQ(CVXLScanAgentImpl::GetShowName(1, d), u"a.exe");
  EXPECT_EQ(CVXLScanAgentImpl::GetShowName(2, d), u"hi");
  EXPECT_EQ(CVXLScanAgentImpl::GetShowName(5, d), u"unknown data type");
  EXPECT_THROW(CVXLScanAgentImpl::GetShowName(1, DetailDataInfo()), std::runtime_error);
}

TEST_F(Agent, ObjectsAreCountedOnceByTheirFirstReason) {
  Join();
  auto result = [](std::initializer_list<std::pair<int, int>> props) {
    ProceedResultInfo r;
    for (auto& p : props) {
      switch (p.first) {
        case 0: r.SetValue<prpUrlResult>(static_cast<QVN::ScanResult>(p.second)); break;
        case 1: r.SetValue<prpUrlAction>(static_cast<QVN::ScanAction>(p.second)); break;
        case 2: r.SetValue<prpFilterResult>(static_cast<QVN::ScanResult>(p.second)); break;
        case 3: r.SetValue<prpFilterAction>(static_cast<QVN::ScanAction>(p.second)); break;
        case 4: r.SetValue<prpSpamResult>(static_cast<QVN::ScanResult>(p.second)); break;
        case 5: r.SetValue<prpSpamAction>(static_cast<QVN::ScanAction>(p.second)); break;
        case 6: r.SetValue<prpVirusResult>(static_cast<QVN::ScanResult>(p.second)); break;
        case 7: r.SetValue<prpVirusAction>(static_cast<QVN::ScanAction>(p.second)); break;
      }
    }
    return r;
  };
  agent_.UpdateScanStatistics(0, ProceedResultInfo(), -1, 0, false);                      // nothing
  agent_.UpdateScanStatistics(10, result({{2, 0}, {3, 2}, {6, 0}, {7, 2}}), -1, 0, false);  // clean file
  // A clean URL that goes on to its body scan is counted by that scan (a white-listed one
  // under its list too), not by its check.
  agent_.UpdateScanStatistics(1, result({{0, 0}, {1, 2}}), 3, 0, false);                    // clean URL of category 3
  agent_.UpdateScanStatistics(1, result({{0, 1}, {1, 5}}), 15, 0, false);                   // blocked URL
  agent_.UpdateScanStatistics(1, result({{0, 0}, {1, 2}}), 14, 0, false);                   // white-listed URL
  agent_.UpdateScanStatistics(1, result({{0, 0}, {1, 6}}), 16, 0, false);                   // trusted URL
  agent_.UpdateScanStatistics(2, result({{2, 7}, {3, 9}}), -1, 0, false);                   // filtered, action 9
  agent_.UpdateScanStatistics(8, result({{6, 1}, {7, 0}}), -1, 4, false);                   // infected adware
  agent_.UpdateScanStatistics(4, result({{4, 6}, {5, 4}}), -1, 0, false);                   // spam
  agent_.UpdateScanStatistics(32, result({{6, 0}}), -1, 0, false);  // a message's own verdict, clean
  agent_.UpdateScanStatistics(32, result({{6, 1}}), -1, 0, false);  // infected: its own request counts it
  // The same with its spam and filter checks clean: the request that finds it counts it.
  agent_.UpdateScanStatistics(38, result({{2, 0}, {3, 2}, {4, 0}, {5, 2}, {6, 1}}), -1, 0, false);
  const std::string v = kApp + "Application Statistics/Variables/";
  struct Case {
    const char* counter;
    std::int64_t count;
  } cases[] = {{"ScannedObjects", 7}, {"ClearObjects", 3},   {"SkippedObjects", 2},   {"UrlCatViolence", 0},
               {"UrlCatUserBlackList", 1}, {"BlockedObjects", 1}, {"FilteredObjects", 1}, {"MovedObjects", 1},
               {"InfectedObjects", 1}, {"Adware", 1},        {"SpamMessages", 1},     {"ChangedSubjMessages", 1},
               {"UrlCatUserWhiteList", 1}, {"UrlCatUserTrustList", 1}, {"TrustedObjects", 1},
               {"Hacktools", 0}};  // action 9 and virus type 4 count nothing else
  for (auto& c : cases) {
    const std::string path = v + c.counter + "_Count";
    EXPECT_TRUE(testkit::WaitFor([&] { return store_.Number(path) == c.count; }, std::chrono::seconds(20)))
        << path << " = " << store_.Number(path);
  }
}

}  // namespace

// ---- URL check -------------------------------------------------------------------------

#include "cnx_files.h"
#include "win/runtime_root.h"
#include "registry/registry.h"
#include "urlfilter/url_filter.h"

namespace {

TEST_F(Agent, UrlCheckOfTheDestinationProfile) {
  ASSERT_EQ(store_.SetUInt32(kProfiles + "Default/UrlFilter/UrlFilteringMode", 1), 0u);
  const std::string folder = root_ / "cnx";
  vxl::MakeDirs(folder);
  ASSERT_TRUE(cnxtest::MakeDatabase(folder + "/malware.cnx", "malware", {"bad.example"}));
  QVN::CUrlFilter& filter = tvk::singleton<QVN::CUrlFilter>::instance();
  filter.SetResolver(nullptr);
  filter.Init(std::u16string(folder.begin(), folder.end()), 0);
  Join();
  const ProfilePair pair = Pair("Default", "Default");

  auto check = [&](const std::string& url, bool wide, std::int32_t* verdict, std::int32_t* category) {
    DataObject d;
    std::u16string w(url.begin(), url.end());
    d.Data = wide ? static_cast<const void*>(w.c_str()) : static_cast<const void*>(url.c_str());
    d.Size = ~std::uint64_t(0);
    QVN::CUrlFilterResult r;
    const std::int32_t code = agent_.CheckURL(d, wide, pair, r);
    *verdict = r.GetVerdict();
    *category = r.GetCategory();
    return code;
  };
  std::int32_t verdict = 0, category = 0;
  // The component key missing: switched off.
  EXPECT_EQ(check("http://bad.example/", false, &verdict, &category), kCheckSwitchedOff);
  EXPECT_EQ(store_.WaitTraces("CVXLScanAgentImpl::CheckURL: UrlFiltering is disabled!").size(), 1u);
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, VXLCORE::kUrlFilteringKey, u"Installdir", u"/opt/cnx"),
            ERROR_SUCCESS);
  // An 8-bit and a UTF-16 URL of the same text get the same verdict.
  for (bool wide : {false, true}) {
    EXPECT_EQ(check("http://bad.example/", wide, &verdict, &category), kCheckRan) << wide;
    EXPECT_NE(verdict, 0) << wide;
    EXPECT_EQ(category, 0) << wide;
    EXPECT_EQ(check("http://good.example/", wide, &verdict, &category), kCheckRan) << wide;
    EXPECT_EQ(verdict, 0) << wide;
    EXPECT_EQ(category, -1) << wide;
  }
  // A destination entry without its profile fails the check, logged.
  DataObject d;
  d.Data = "http://bad.example/";
  QVN::CUrlFilterResult r;
  EXPECT_EQ(agent_.CheckURL(d, false, {settings().DefaultProfile(), {"Ghost", nullptr}}, r), kCheckFailed);
  EXPECT_EQ(store_.WaitTraces("The security profile \"Ghost\" is not presented.").size(), 1u);
  // Switched off by the setting.
  ASSERT_EQ(store_.SetBoolean(kSettings + "UrlFilteringEnable", false), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return !settings().UrlFilteringEnable.GetBoolean(); }));
  EXPECT_EQ(check("http://bad.example/", false, &verdict, &category), kCheckSwitchedOff);
  filter.Terminate();
}

}  // namespace

namespace {

// A counter that the store resets (as the console's Clear and the run command do) starts
// again from zero in the service: the next object counts as the first. So also when the reset
// comes before the service reported the objects it counted, while the store still reads the
// count before them (zero, so that the reset changes no value there).
TEST_F(Agent, ACounterResetThroughTheStoreStartsAgain) {
  Join();
  ProceedResultInfo clean;
  clean.SetValue<prpVirusResult>(QVN::Clean);
  clean.SetValue<prpVirusAction>(QVN::Skip);
  const std::string path = kApp + "Application Statistics/Variables/ScannedObjects_Count";
  // The service reports its count every second, zero at first.
  ASSERT_TRUE(testkit::WaitFor([&] { return store_.Number(path) == 0; }, std::chrono::seconds(20))) << store_.Number(path);
  for (bool reported : {true, false}) {
    SCOPED_TRACE(reported ? "reset after the report" : "reset before the report");
    for (int i = 0; i < 2; ++i) agent_.UpdateScanStatistics(8, clean, -1, 0, false);
    if (reported) {
      ASSERT_TRUE(testkit::WaitFor([&] { return store_.Number(path) == 2; }, std::chrono::seconds(20)))
          << store_.Number(path);
    }
    ASSERT_EQ(store_.console()->ResetStatisticsVariable(path.c_str()), 0u);
    // The service hears of the reset a moment later: until then it would report 2 again, each
    // second. Once it has reported 0 for longer than that, it has reset its setting.
    ASSERT_TRUE(testkit::WaitFor([&] { return store_.Number(path) == 0; }, std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(store_.Number(path), 0);
  }
  agent_.UpdateScanStatistics(8, clean, -1, 0, false);
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Number(path) == 1; }, std::chrono::seconds(20))) << store_.Number(path);
}

}  // namespace
