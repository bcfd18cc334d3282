// Groups saved by the console's code resolved in another process: the store program, the
// components host with profilemap, and a client asking as the scanning service. An IP-range
// group bound to P1 and an e-mail-pattern group bound to P2 decide the profiles of their
// senders; a later save is seen after the resolver's reload.
#include <thread>

#include "adminconsole/groups/groupmodel.h"
#include "adminconsole/groups/profilestore.h"
#include "component_fixture.h"
#include "profiles/profile_resolver.h"
#include "testkit/store.h"

using namespace componenttest;
using namespace ADMIN_WC;
using vxl::com::ComPtr;
using namespace std::chrono_literals;

namespace {

class ConsoleGroupsResolved : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    store_.Join();
    ASSERT_TRUE(console_.Connect(store_)) << store_.Output();
    const std::string settings = kScanApp + "/Application Settings/";
    ASSERT_EQ(console_.SetBoolean(settings + "UseMultipleProfiles", false), 0u);
    ASSERT_EQ(console_.SetString(settings + "DefaultProfileName", "Default"), 0u);
    ASSERT_EQ(console_.SetUInt32(settings + "ProfilesCacheDeep", 5), 0u);
    ASSERT_EQ(console_.SetUInt32(settings + "ProfilesCacheCleanupPeriodInSec", 60), 0u);
    ASSERT_EQ(console_.SetInt32(PriorityPath("Default"), 0), 0u);
    ASSERT_EQ(console_.CreateGroups(kGroupsPath + "x"), 0u);
    console_.sync()->RemoveGroup((kGroupsPath + "x/").c_str());
    RegisterServer("comphost");
    RegisterModules({"libprofilemap.so"});
  }
  void TearDown() override { StopHost(); }

  ComPtr<IVXLProfileResolver> Resolver() {
    HRESULT hr = S_OK;
    auto host = CreateHost(&hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IVXLProfileResolver> r;
    if (host) { EXPECT_EQ(Activate(host.Get(), CLSID_VXLProfileResolver, &r), S_OK); }
    return r;
  }
  std::string Resolve(IVXLProfileResolver* r, const std::u16string& endpoint) {
    BSTR out = nullptr;
    if (FAILED(r->ResolveProfile(Bytes("VexlorScanSrv_1.0"), Wide(endpoint), &out))) return "<failed>";
    std::string p(reinterpret_cast<const char*>(out), SysStringByteLen(out));
    SysFreeString(out);
    return p;
  }
  // The group saved as the group page saves it.
  void Save(const std::string& group, std::int32_t kind, const std::vector<std::string>& items,
            const std::string& profile) {
    SettingsAccess access(console_.sync(), 0);
    GroupWidgetModel model(access, nullptr);
    model.ChangeCurrentGroupName(group);
    model.InitProfileBoxData();
    model.InitGroupBoxData();
    model.ChangeMIType(kind);
    model.ClearGroupList();
    for (auto& i : items) EXPECT_TRUE(model.AddGroup(i)) << i;
    ASSERT_TRUE(model.OnSave(kind, model.ProfileForSave(profile)));
  }

  testkit::TempRoot root_;
  testkit::Store store_{root_};
  testkit::StoreConsole console_;
  ComThread com_;
};

TEST_F(ConsoleGroupsResolved, RangeAndPatternGroups) {
  SettingsAccess access(console_.sync(), 0);
  ProfileOps profiles(access);
  ASSERT_TRUE(profiles.CreateProfile("P1").ok);
  ASSERT_TRUE(profiles.CreateProfile("P2").ok);
  EXPECT_EQ(console_.Value(kUseMultipleProfilesPath), "true");
  GroupOps groups(access);
  ASSERT_TRUE(groups.CreateGroup("Office range").ok);
  ASSERT_TRUE(groups.CreateGroup("Partners").ok);
  Save("Office range", kIPListGroup, {"10.0.0.1-10.0.0.50"}, "P1");
  Save("Partners", kListGroup, {"*@partner.example"}, "P2");
  EXPECT_EQ(console_.Value(GroupPath("Office range") + "Type"), "1");
  EXPECT_EQ(console_.Value(GroupPath("Partners") + "Type"), "0");

  auto r = Resolver();
  ASSERT_TRUE(r);
  EXPECT_EQ(Resolve(r.Get(), u"10.0.0.7"), "P1");
  EXPECT_EQ(Resolve(r.Get(), u"anna@partner.example"), "P2");
  EXPECT_EQ(Resolve(r.Get(), u"10.0.0.51"), "Default");
  EXPECT_EQ(Resolve(r.Get(), u"anna@elsewhere.example"), "Default");

  // The range group bound to P2 now: the resolver reads the change.
  Save("Office range", kIPListGroup, {"10.0.0.1-10.0.0.50"}, "P2");
  EXPECT_TRUE(testkit::WaitFor([&] { return Resolve(r.Get(), u"10.0.0.8") == "P2"; }, 30s));
}

}  // namespace
