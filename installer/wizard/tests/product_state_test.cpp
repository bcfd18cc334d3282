/*
 * Checks how setup learns the state of a machine: the store's folder and version, old settings on
 * disk, repository timestamps and the kind of old agent present. Each check function reads its
 * input from the settings, registry or file system and writes its result back as settings, mostly
 * "yes" or "no" strings, which the tests then compare. Registry keys, services and files are
 * created after a TempRoot exists.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "instengine/plugin_data.h"
#include "instutils/registry.h"
#include "instwizard/product_state.h"
#include "service/service.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

const wstr kStore = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";

struct ProductState : ::testing::Test {
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data{&settings};
  // Reads a setting as UTF-8. One that was never set is expected to read as an empty string.
  std::string S(const char16_t* key) { return WideToUtf8(settings[key].AsString()); }
};

}  // namespace

TEST_F(ProductState, StoreFolderAndVersion) {
  struct Case {
    // Without a store key the folder is placed beside the plugin's: /opt/vexlor/isa becomes
    // /opt/vexlor/KVD, with trailing slashes ignored. On removal installdir is used unchanged, and
    // a folder recorded in the registry is preferred.
    const char* what;
    const char16_t* installdir;
    const char16_t* mode;
    const char16_t* store_dir;  // null: no store key
    // Null leaves the value out; a store without a version counts as installed but not as needing
    // an update.
    const char16_t* store_version;
    const char* dir, *installed, *update;
  } cases[] = {
      {"no store", u"/opt/vexlor/isa", u"install", nullptr, nullptr, "/opt/vexlor/KVD", "no", "no"},
      {"trailing separators", u"/opt/vexlor/isa//", u"install", nullptr, nullptr, "/opt/vexlor/KVD", "no", "no"},
      {"removal keeps installdir", u"/opt/vexlor/isa", u"remove", nullptr, nullptr, "/opt/vexlor/isa", "no", "no"},
      {"same version", u"/opt/vexlor/isa", u"install", u"/srv/KVD", u"6.0.302.040", "/srv/KVD", "yes", "no"},
      {"older store", u"/opt/vexlor/isa", u"install", u"/srv/KVD", u"6.0.301.999", "/srv/KVD", "yes", "yes"},
      {"store without version", u"/opt/vexlor/isa", u"install", u"/srv/KVD", nullptr, "/srv/KVD", "yes", "no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Separate root and settings for each row: a store key left by one case would make the later
    // ones look installed.
    testkit::TempRoot r;
    InstallSettings s;
    PluginData d(&s);
    s.Set(u"installdir", c.installdir);
    s.Set(u"kvdInstallDirFolderName", u"KVD");
    s.Set(u"distribVersion", u"6.0.302.040");
    s.Set(u"instMode", c.mode);
    if (c.store_dir) {
      ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kStore, u"Installdir", c.store_dir, false, false), 0);
    }
    if (c.store_version) {
      ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kStore, u"DistribVersion", c.store_version, false, false), 0);
    }
    CheckKVDQRSFunction check(&d);
    EXPECT_EQ(check.Action(), Completed);
    EXPECT_EQ(WideToUtf8(s[u"installdirKVD"].AsString()), c.dir);
    EXPECT_EQ(WideToUtf8(s[u"isInstallKVD"].AsString()), c.installed);
    EXPECT_EQ(WideToUtf8(s[u"needUpdateKVD"].AsString()), c.update);
    // The version of the distribution in every case, even when an older store was found.
    EXPECT_EQ(WideToUtf8(s[u"KVDVersion"].AsString()), "6.0.302.040");
  }
}

TEST_F(ProductState, OldSettingsPreferTheStoresFolder) {
  std::string store = root.path() + "/KVD", plugin = root.path() + "/isa";
  mkdir(store.c_str(), 0755);
  mkdir(plugin.c_str(), 0755);
  settings.Set(u"installdirKVD", Utf8ToWide(store));
  settings.Set(u"installdir", Utf8ToWide(plugin));
  CheckOldSettingsFunction check(&data);
  EXPECT_EQ(check.Action(), Completed);
  EXPECT_EQ(S(u"isOldSettingsExist"), "");
  // The temporary stream is closed at the end of the statement, so the file is complete when the
  // check runs.
  std::ofstream(plugin + "/kvddb") << "db";
  EXPECT_EQ(check.Action(), Completed);
  EXPECT_EQ(S(u"pathToOldSettings"), plugin);
  // A folder of this name counts just as the file did above. The plugin's copy is still there, so
  // the changed result shows that the store's folder takes precedence.
  mkdir((store + "/kvddb").c_str(), 0755);
  EXPECT_EQ(check.Action(), Completed);
  EXPECT_EQ(S(u"isOldSettingsExist"), "yes");
  EXPECT_EQ(S(u"pathToOldSettings"), store);
}

TEST_F(ProductState, RepositoryTimestamps) {
  std::string f = root.path() + "/versions.xml";
  // Opening the stream again further down truncates the file, so each version replaces the one
  // before.
  std::ofstream(f) << "<versions><version><timestamp value=\"20240101\"/></version></versions>";
  EXPECT_EQ(ReadRepoTimestamp(Utf8ToWide(f)), u"20240101");
  std::ofstream(f) << "<versions><version/></versions>";
  // No timestamp element, broken XML and a missing file all give an empty string, not an error.
  EXPECT_EQ(ReadRepoTimestamp(Utf8ToWide(f)), u"");
  std::ofstream(f) << "<versions><version><timestamp value=";
  EXPECT_EQ(ReadRepoTimestamp(Utf8ToWide(f)), u"");
  EXPECT_EQ(ReadRepoTimestamp(Utf8ToWide(root.path() + "/none.xml")), u"");
  // The second argument is the one judged: 20240101 is older than 20240102. Equal timestamps are
  // not older.
  EXPECT_TRUE(IsTimestampOlder(u"20240102", u"20240101"));
  EXPECT_FALSE(IsTimestampOlder(u"20240101", u"20240101"));
  EXPECT_FALSE(IsTimestampOlder(u"20240101", u"20240102"));
  CompareRepoTimestampFunction check(&data);
  // With other plugins present the repository is marked for rewriting without any timestamps being
  // set up.
  settings.Set(u"isAnotherPlugins", u"yes");
  EXPECT_EQ(check.Action(), Completed);
  EXPECT_EQ(S(u"needRewriteRepo"), "yes");
  settings.Set(u"isAnotherPlugins", u"no");
  settings.Set(u"isInstallPlugin", u"yes");  // no installed repository: nothing read
  EXPECT_EQ(check.Action(), Completed);
  EXPECT_EQ(S(u"needRewriteRepo"), "yes");
}

// The results are the codes DetectOldAgent interprets: 0 none, 1 and 2 agent_hq_old, 3
// agent_tqs_old. Evidence is added step by step and never removed, so each new result also shows
// what takes precedence.
TEST_F(ProductState, OldAgentKinds) {
  EXPECT_EQ(OldAgentSearch(), 0);
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE s = CreateServiceW(scm, u"vxlagntd", u"Agent", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"/bin/true", nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // Closing the handle does not delete the service; it remains registered for the search that
  // follows.
  CloseServiceHandle(s);
  CloseServiceHandle(scm);
  EXPECT_EQ(OldAgentSearch(), 1);
  const wstr key = u"SOFTWARE\\Norvik\\Fleetcenter";
  // Four zero bytes are the DWORD 0. The service still exists, so 3 shows that the registry key
  // outranks it.
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, key, u"Flavour", REG_DWORD, std::vector<BYTE>{0, 0, 0, 0}, true), 0);
  EXPECT_EQ(OldAgentSearch(), 3);  // the 32-bit view only, flavour 0
  // Flavour 1 in the 64-bit view, while the 32-bit value 0 stays in place: the result changes from
  // 3 to 2.
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, key, u"Flavour", REG_DWORD, std::vector<BYTE>{1, 0, 0, 0}, false), 0);
  EXPECT_EQ(OldAgentSearch(), 2);
}
