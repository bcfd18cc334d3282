// Directory groups through the components host and the directory accessor on a
// slapd directory: names shown for stored GUIDs, GUIDs stored for chosen
// names, a deleted entry and a stopped directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "ldap_guid.h"
#include "adminconsole/groups/groupmodel.h"
#include "adminconsole/groups/profilestore.h"
#include "directory_fixture.h"
#include "profiles/profile_resolver.h"

using namespace ADMIN_WC;

namespace {

// The test directory's objectGUID n: a0+n, n fourteen times, 0f.
std::string Guid(int n) {
  char b[3];
  std::snprintf(b, sizeof b, "%02x", 0xa0 + n);
  std::string s = b;
  std::snprintf(b, sizeof b, "%02x", n);
  for (int i = 0; i < 14; ++i) s += b;
  return s + "0f";
}

class DirectoryGroups : public dirtest::DirectoryFixture {
 protected:
  void SetUp() override {
    DirectoryFixture::SetUp();
    if (HasFatalFailure()) return;
    componenttest::RegisterServer("comphost");
  }
  void TearDown() override { componenttest::StopHost(); }

  void Store(const std::string& items) {
    ASSERT_EQ(console_.SetInt32(GroupPath("ad") + "Type", 2), 0u);
    ASSERT_EQ(console_.SetString(GroupPath("ad") + "Profile", "Default"), 0u);
    ASSERT_EQ(console_.SetString(GroupPath("ad") + "ItemList", items), 0u);
  }
  std::string Items() { return console_.Value(GroupPath("ad") + "ItemList"); }

  std::string DirectoryGuid(const std::string& cn) { return grouptest::DirectoryGuid(slapd_, dirtest::kSuffix, cn); }
};

TEST_F(DirectoryGroups, NamesShownGuidsStored) {
  SettingsAccess access(console_.sync(), 0);
  ComponentDirectory directory;
  ASSERT_TRUE(directory.IsGCAccessible());
  Store(Guid(21) + ";" + Guid(20) + ";" + Guid(9));
  GroupWidgetModel model(access, &directory);
  model.ChangeCurrentGroupName("ad");
  model.InitGroupBoxData();
  EXPECT_EQ(model.Items(), (std::vector<std::string>{"Erin Eve", "Low", "Sales"}));
  EXPECT_TRUE(model.AddGroup("Mid"));
  ASSERT_TRUE(model.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Items(), Guid(9) + ";" + Guid(21) + ";" + Guid(22) + ";" + Guid(20));

  // A deleted entry shows its GUID and keeps it through a profile-only save.
  std::string out;
  ASSERT_TRUE(slapd_.Modify("dn: cn=Erin Eve,cn=Users," + dirtest::kSuffix + "\nchangetype: delete\n", &out)) << out;
  GroupWidgetModel again(access, &directory);
  again.ChangeCurrentGroupName("ad");
  again.InitGroupBoxData();
  EXPECT_EQ(again.Items(), (std::vector<std::string>{"Low", "Mid", "Sales", Guid(9)}));
  ASSERT_TRUE(again.OnSave(kADListGroup, "P1"));
  EXPECT_EQ(Items(), Guid(21) + ";" + Guid(22) + ";" + Guid(20) + ";" + Guid(9));
  EXPECT_EQ(console_.Value(GroupPath("ad") + "Profile"), "P1");

  // The directory's groups, as the directory-group dialog lists them.
  std::vector<std::string> groups;
  ASSERT_EQ(directory.GroupList(&groups), 0);
  for (const char* g : {"Sales", "Low", "Mid"})
    EXPECT_NE(std::find(groups.begin(), groups.end(), g), groups.end()) << g;
  EXPECT_EQ(std::count(groups.begin(), groups.end(), std::string()), 0);

  // With the directory stopped: loaded items still save; an added one writes nothing.
  slapd_.Stop();
  EXPECT_FALSE(directory.IsGCAccessible());
  groups.clear();
  const long listed = directory.GroupList(&groups);
  EXPECT_TRUE(listed != 0 || groups.empty()) << listed;
  ASSERT_TRUE(again.OnSave(kADListGroup, "Default"));
  EXPECT_EQ(Items(), Guid(21) + ";" + Guid(22) + ";" + Guid(20) + ";" + Guid(9));
  EXPECT_TRUE(again.AddGroup("Top"));
  EXPECT_FALSE(again.OnSave(kADListGroup, "P2"));
  EXPECT_EQ(console_.Value(GroupPath("ad") + "Profile"), "Default");
  EXPECT_EQ(Items(), Guid(21) + ";" + Guid(22) + ";" + Guid(20) + ";" + Guid(9));
}

// A directory group chosen by name is stored as the entry's objectGUID, and the scanning
// service's profile resolver, with the directory accessor, binds a user two groups below it
// to the group's profile.
TEST_F(DirectoryGroups, ChosenGroupResolvesNestedMembers) {
  const std::string settings = kScanApp + "/Application Settings/";
  ASSERT_EQ(console_.SetString(settings + "DefaultProfileName", "Default"), 0u);
  ASSERT_EQ(console_.SetUInt32(settings + "ProfilesCacheDeep", 5), 0u);
  ASSERT_EQ(console_.SetUInt32(settings + "ProfilesCacheCleanupPeriodInSec", 60), 0u);
  ASSERT_EQ(console_.SetInt32(PriorityPath("Default"), 0), 0u);
  SettingsAccess access(console_.sync(), 0);
  ASSERT_TRUE(ProfileOps(access).CreateProfile("P1").ok);
  EXPECT_EQ(console_.Value(kUseMultipleProfilesPath), "true");
  ASSERT_TRUE(GroupOps(access).CreateGroup("ad").ok);

  ComponentDirectory directory;
  GroupWidgetModel model(access, &directory);
  model.ChangeCurrentGroupName("ad");
  model.InitProfileBoxData();
  model.InitGroupBoxData();
  model.ChangeMIType(kADListGroup);
  ASSERT_TRUE(model.AddGroup("Top"));
  ASSERT_TRUE(model.OnSave(kADListGroup, model.ProfileForSave("P1")));
  EXPECT_EQ(console_.Value(GroupPath("ad") + "Type"), "2");
  EXPECT_EQ(console_.Value(GroupPath("ad") + "Profile"), "P1");
  EXPECT_EQ(Items(), DirectoryGuid("Top"));
  EXPECT_EQ(Items(), Guid(23));

  componenttest::RegisterModules({"libprofilemap.so"});
  HRESULT hr = S_OK;
  auto host = componenttest::CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  vxl::com::ComPtr<IVXLProfileResolver> r;
  ASSERT_EQ(componenttest::Activate(host.Get(), CLSID_VXLProfileResolver, &r), S_OK);
  auto resolve = [&](const std::u16string& who) {
    BSTR out = nullptr;
    if (FAILED(r->ResolveProfile(componenttest::Bytes("VexlorScanSrv_1.0"), componenttest::Wide(who), &out)))
      return std::string("<failed>");
    std::string p(reinterpret_cast<const char*>(out), SysStringByteLen(out));
    SysFreeString(out);
    return p;
  };
  // Carol is in Low, Low in Mid, Mid in Top.
  EXPECT_EQ(resolve(u"carol"), "P1");
  EXPECT_EQ(resolve(u"dave"), "Default");
}

}  // namespace
