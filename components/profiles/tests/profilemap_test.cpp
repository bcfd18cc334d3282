// profilemap in the components host against the store program: a test
// client stands in for the scanning service, calls as "VexlorScanSrv_1.0"
// and writes groups and profiles through the store client; directory groups
// are answered by the directory accessor over a slapd directory.
#include <fstream>
#include <thread>

#include "component_fixture.h"
#include "profiles/ad_accessor.h"
#include "profiles/profile_resolver.h"
#include "testkit/slapd.h"
#include "testkit/store.h"
#include "win/runtime_root.h"

using namespace componenttest;
using vxl::com::ComPtr;
using namespace std::chrono_literals;

namespace {

const std::string kApp = "VexlorScanSrv_1.0";
const std::string kResolverApp = "VexlorProfileResolver_1.0";
const std::string kSettings = "/" + kApp + "/Application Settings/";

class Profilemap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    ASSERT_EQ(console_.SetUInt32("/" + kResolverApp + "/Settings/LogLevel", 3), 0u);
    Settings(true, "Default", 5, 60);
    Profile("Default", 6);
    console_.CreateGroups(kSettings + "Groups/x");
    RegisterServer("comphost");
    RegisterModules({"libprofilemap.so"});
  }
  void TearDown() override { StopHost(); }

  void Settings(bool multiple, const std::string& def, std::uint32_t deep, std::uint32_t period) {
    ASSERT_EQ(console_.SetBoolean(kSettings + "UseMultipleProfiles", multiple), 0u);
    ASSERT_EQ(console_.SetString(kSettings + "DefaultProfileName", def), 0u);
    ASSERT_EQ(console_.SetUInt32(kSettings + "ProfilesCacheDeep", deep), 0u);
    ASSERT_EQ(console_.SetUInt32(kSettings + "ProfilesCacheCleanupPeriodInSec", period), 0u);
  }
  void Profile(const std::string& name, std::int32_t priority) {
    ASSERT_EQ(console_.SetInt32(kSettings + "Profiles/" + name + "/ProfilePriority", priority), 0u);
  }
  void Group(const std::string& name, std::int32_t type, const std::string& profile, const std::string& items) {
    const std::string g = kSettings + "Groups/" + name + "/";
    ASSERT_EQ(console_.SetInt32(g + "Type", type), 0u);
    ASSERT_EQ(console_.SetString(g + "Profile", profile), 0u);
    ASSERT_EQ(console_.SetString(g + "ItemList", items), 0u);
  }
  ComPtr<IVXLProfileResolver> Resolver() {
    HRESULT hr = S_OK;
    auto host = CreateHost(&hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IVXLProfileResolver> r;
    if (host) {
      EXPECT_EQ(Activate(host.Get(), CLSID_VXLProfileResolver, &r), S_OK);
    }
    return r;
  }
  HRESULT Resolve(IVXLProfileResolver* r, const std::u16string& endpoint, std::string* profile,
                  const std::string& app = kApp) {
    BSTR out = reinterpret_cast<BSTR>(0x1);
    const HRESULT hr = r->ResolveProfile(Bytes(app), Wide(endpoint), &out);
    if (FAILED(hr)) return hr;
    *profile = std::string(reinterpret_cast<const char*>(out), SysStringByteLen(out));
    SysFreeString(out);
    return hr;
  }
  std::string Profile(IVXLProfileResolver* r, const std::u16string& endpoint) {
    std::string p;
    EXPECT_EQ(Resolve(r, endpoint, &p), S_OK) << std::string(endpoint.begin(), endpoint.end());
    return p;
  }
  std::size_t Count(const std::string& text) { return console_.Traces(kResolverApp, text).size(); }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  ComThread com_;
};

TEST_F(Profilemap, ListAndRangeGroupsByPriority) {
  Profile("Mail", 5);
  Profile("Office", 7);
  Profile("Equal", 5);
  Profile("Unranked", 0);
  Group("G1", 0, "Mail", "*@example.org;boss@*");
  Group("G2", 1, "Office", "10.0.0.1-10.0.0.50;192.168.1.7");
  Group("G3", 0, "Equal", "*@example.org");        // ties with Mail: Mail is first
  Group("G4", 7, "Office", "*");                    // no checker for type 7: ignored
  Group("G5", 0, "NoPriority", "lonely@host");      // a profile without ProfilePriority: -1
  Group("G6", 1, "Everything", "0.0.0.0-255.255.255.255");
  Profile("Everything", 1);
  auto r = Resolver();
  ASSERT_TRUE(r);
  struct Case {
    std::u16string endpoint;
    std::string expected;
  } cases[] = {
      {u"anna@example.org", "Mail"},
      {u"anna@example.org;10.0.0.9", "Office"},
      {u"10.0.0.50", "Office"},
      {u"10.0.0.51", "Everything"},
      {u"010.0.0.5", "Everything"},  // octal: 8.0.0.5
      {u"012.0.0.5", "Office"},      // octal: 10.0.0.5
      {u"255.255.255.255", "Everything"},
      {u"BOSS@other.net", "Mail"},
      {u"lonely@host", "NoPriority"},
      {u"nobody@nowhere", "Default"},
      {u"1.2.3.4:21", "Default"},
      {u"::1", "Default"},
      {u" 10.0.0.9", "Default"},
      {u"", "Default"},
      {u";;", "Default"},
      {u"   ", "Default"},
      {u"\u00E9l\u00E8ve@\u00E9cole", "Default"},
  };
  for (auto& c : cases) EXPECT_EQ(Profile(r.Get(), c.endpoint), c.expected) << std::string(c.endpoint.begin(), c.endpoint.end());
  // Null BSTRs count as empty: no application, an empty end point.
  BSTR out = nullptr;
  EXPECT_EQ(r->ResolveProfile(Bytes(kApp), nullptr, &out), S_OK);
  EXPECT_EQ(vxl::com::BstrBytes(out), "Default");
  SysFreeString(out);
  out = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(r->ResolveProfile(nullptr, Wide(u"a"), &out), E_FAIL);
  // A megabyte of items ends in bounded time.
  std::u16string big;
  while (big.size() < (1u << 20)) big += u"x@y;";
  std::string p;
  EXPECT_EQ(Resolve(r.Get(), big, &p), S_OK);
}

TEST_F(Profilemap, ResolvedThenFoundInCache) {
  Profile("Mail", 5);
  Group("G1", 0, "Mail", "*@example.org");
  auto r = Resolver();
  ASSERT_TRUE(r);
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Mail");
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Mail");
  auto resolved = console_.WaitTraces(kResolverApp, "Profile \"Mail\" for \"a@example.org\" has been resolved.", 1);
  EXPECT_EQ(resolved.size(), 1u);
  auto cached = console_.WaitTraces(kResolverApp, "Profile \"Mail\" for \"a@example.org\" has been found in cache.", 1);
  EXPECT_EQ(cached.size(), 1u);
  if (!cached.empty()) {
    EXPECT_EQ(cached[0].level, 3);
  }
}

TEST_F(Profilemap, SingleProfileModeUsesTheDefault) {
  Settings(false, "Default", 5, 60);
  Profile("Mail", 5);
  Group("G1", 0, "Mail", "*");
  auto r = Resolver();
  ASSERT_TRUE(r);
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Default");
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Default");
  EXPECT_EQ(console_
                .WaitTraces(kResolverApp, "Application does not use multiple profiles. Selected profile is default.", 2)
                .size(),
            2u);
  EXPECT_EQ(Count("has been resolved."), 0u);
  // A missing UseMultipleProfiles: E_FAIL with the setting's text.
  ASSERT_EQ(console_.RemoveVariable(kSettings + "UseMultipleProfiles"), 0u);
  std::string p;
  EXPECT_TRUE(testkit::WaitFor([&] { return Resolve(r.Get(), u"a@example.org", &p) == E_FAIL; }, 20s, 100ms));
  EXPECT_FALSE(console_.WaitTraces(kResolverApp, "Single setting value", 1).empty());
}

TEST_F(Profilemap, CacheAgesWithItsDepth) {
  // Cleanup every 3 s (a period of 1 counts as 3); depth 0: every entry goes
  // at the next pass.
  Settings(true, "Default", 0, 1);
  Profile("Mail", 5);
  Group("G1", 0, "Mail", "*@example.org");
  auto r = Resolver();
  ASSERT_TRUE(r);
  // Waits for the next `records` records of cleanup passes. A pass's record reaches
  // the store a little after the pass, so one may be on its way when the count is
  // read: n + 1 records are at least n passes after the call, one record at most one.
  const std::string pass = "Exiting CProfilesCache::CleanupCache";
  auto passRecords = [&](std::size_t records) {
    const std::size_t seen = Count(pass);
    return console_.WaitTraces(kResolverApp, pass, seen + records).size() >= seen + records;
  };
  const std::string resolvedA = "for \"a@example.org\" has been resolved.";
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Mail");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Mail");
  ASSERT_TRUE(passRecords(2));  // one pass at least
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Mail");
  EXPECT_EQ(console_.WaitTraces(kResolverApp, resolvedA, 2).size(), 2u);

  // Depth 2 with five hits: survives two passes, gone at the third. A change
  // of the settings reloads (and empties) the cache first.
  const std::string reload = "Exiting CMBAppSettingsStorage::OnReload";
  const std::size_t reloads = Count(reload);
  ASSERT_EQ(console_.SetUInt32(kSettings + "ProfilesCacheDeep", 2), 0u);
  Group("G2", 0, "Mail", "*@example.net");
  ASSERT_GE(console_.WaitTraces(kResolverApp, reload, reloads + 1).size(), reloads + 1);
  const std::string resolvedB = "for \"b@example.net\" has been resolved.";
  EXPECT_EQ(Profile(r.Get(), u"b@example.net"), "Mail");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Profile(r.Get(), u"b@example.net"), "Mail");
  ASSERT_TRUE(passRecords(1));  // at most one pass, or two when a record came late
  EXPECT_EQ(Profile(r.Get(), u"b@example.net"), "Mail");
  EXPECT_EQ(console_.WaitTraces(kResolverApp, resolvedB, 1).size(), 1u);
  ASSERT_TRUE(passRecords(4));  // three passes more at least
  EXPECT_EQ(Profile(r.Get(), u"b@example.net"), "Mail");
  EXPECT_EQ(console_.WaitTraces(kResolverApp, resolvedB, 2).size(), 2u);
}

TEST_F(Profilemap, ChangesReloadTheGroupsAndTheDefault) {
  Profile("Mail", 5);
  auto r = Resolver();
  ASSERT_TRUE(r);
  EXPECT_EQ(Profile(r.Get(), u"a@example.org"), "Default");
  // Three changes within a second: one reload 2 to 3 s after the first.
  const auto t0 = std::chrono::steady_clock::now();
  Group("G1", 0, "Mail", "*@example.org");
  ASSERT_TRUE(testkit::WaitFor([&] { return Profile(r.Get(), u"a@example.org") == "Mail"; }, 20s, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 1800ms);
  EXPECT_EQ(console_.WaitTraces(kResolverApp, "Exiting CMBAppSettingsStorage::OnReload", 1).size(), 1u);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(Count("Exiting CMBAppSettingsStorage::OnReload"), 1u);
  // A new default profile: resolutions that miss the cache take it at once;
  // the reload it schedules empties the cache, so cached items follow too.
  Profile("Other", 9);
  ASSERT_EQ(console_.SetString(kSettings + "DefaultProfileName", "Other"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return Profile(r.Get(), u"new@nowhere") == "Other"; }, 20s, 100ms));
  EXPECT_EQ(console_.WaitTraces(kResolverApp, "Exiting CMBAppSettingsStorage::OnReload", 2).size(), 2u);
}

// Directory groups answered by the real directory accessor in the same
// components host, over a slapd directory (components/directory/tests).
TEST_F(Profilemap, DirectoryGroupsThroughTheDirectoryAccessor) {
  const std::string accessor = "VexlorADAccessor_1.0";
  const std::string ad = "/" + accessor + "/Application Settings/";
  ASSERT_EQ(console_.SetUInt32("/" + accessor + "/Settings/LogLevel", 3), 0u);
  ASSERT_EQ(console_.SetString(ad + "ADAccUserName", "svcreader"), 0u);
  console_.CreateGroups(ad + "ADAccPassword");
  ASSERT_EQ(console_.sync()->SetPasswordValue((ad + "ADAccPassword").c_str(), "reader-secret", 0), 0u);
  ASSERT_EQ(console_.SetUInt32(ad + "ADCacheResetTimeout", 3600), 0u);
  ASSERT_EQ(console_.SetString(ad + "ADCacheLibPath", ""), 0u);
  ASSERT_EQ(console_.SetString(ad + "ADCacheDBPath", ""), 0u);
  testkit::Slapd slapd;
  std::string error;
  ASSERT_TRUE(slapd.Start(root_ / "slapd", VXL_DIRECTORY_LDIF, &error)) << error;
  ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
  ::setenv("VXL_GC_PORT", std::to_string(slapd.gcPort()).c_str(), 1);
  ::setenv("VXL_LDAP_PORT", std::to_string(slapd.ldapPort()).c_str(), 1);
  ::setenv("LDAPTLS_CACERT", slapd.caFile().c_str(), 1);
  RegisterModules({"libdirlookup.so"});
  // objectGUIDs of the test directory: Alice a101..010f, Mid b616..160f, Sales b414..140f.
  const std::string alice = "a101010101010101010101010101010f";
  const std::string sales = "b414141414141414141414141414140f";
  const std::string unknown = "{ffffffff-0000-0000-0000-000000000001}";
  Profile("Own", 9);
  Profile("Sales", 5);
  Profile("Staff", 4);
  Group("A0", 2, "Own", alice);
  Group("A1", 2, "Sales", unknown + ";" + sales);
  Group("A2", 2, "Staff", "{b616161616161616161616161616160f}");
  auto r = Resolver();
  ASSERT_TRUE(r);
  // Alice's own GUID admits her without a group query.
  EXPECT_EQ(Profile(r.Get(), u"alice"), "Own");
  EXPECT_EQ(slapd.CountLog("filter=\"(objectGUID=\\A1\\01"), 0u);
  // An unknown GUID admits nothing; Sales still admits Bob, a direct member.
  EXPECT_EQ(Profile(r.Get(), u"bob@test.example"), "Sales");
  EXPECT_GT(slapd.CountLog("filter=\"(objectGUID=\\B4\\14"), 0u);
  // Carol is two levels below Mid.
  EXPECT_EQ(Profile(r.Get(), u"carol"), "Staff");
  // Dave is in none: the default.
  EXPECT_EQ(Profile(r.Get(), u"dave"), "Default");
  // A key of no object: E_ABORT recorded for each item's own test, the
  // group queries still decide.
  EXPECT_EQ(Profile(r.Get(), u"ghost"), "Default");
  EXPECT_GE(console_.WaitTraces(kResolverApp, "-2147467260", 1).size(), 1u);
}

TEST_F(Profilemap, BeforeInitializeAndAfterShutDownInProcess) {
  ComPtr<IVXLComponent> c;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLProfileResolver, nullptr, CLSCTX_INPROC_SERVER,
                             vxl::com::IidOf<IVXLComponent>(), c.PutVoid()),
            S_OK);
  ComPtr<IVXLProfileResolver> r;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLProfileResolver>(), r.PutVoid()), S_OK);
  std::string p = "x";
  EXPECT_EQ(Resolve(r.Get(), u"a", &p), S_OK);
  EXPECT_EQ(p, "");
  EXPECT_EQ(c->Initialize(), S_OK);
  EXPECT_EQ(Profile(r.Get(), u"a"), "Default");
  EXPECT_EQ(c->ShutDown(), S_OK);
  p = "x";
  EXPECT_EQ(Resolve(r.Get(), u"a", &p), S_OK);
  EXPECT_EQ(p, "");
  EXPECT_EQ(c->Initialize(), E_ABORT);
}

}  // namespace
