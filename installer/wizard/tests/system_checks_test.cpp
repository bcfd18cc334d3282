#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "doubles.h"
#include "instwizard/system_checks.h"
#include "instutils/system.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

using namespace setup;

namespace {

OSVERSIONINFOEXW Version(DWORD major, DWORD minor, BYTE type, WORD sp) {
  OSVERSIONINFOEXW v{};
  v.dwOSVersionInfoSize = sizeof v;
  v.dwMajorVersion = major;
  v.dwMinorVersion = minor;
  v.wProductType = type;
  v.wServicePackMajor = sp;
  return v;
}

void PutVersion(const wstr& product, const wstr& version) {
  wstr key = u"SOFTWARE\\Vexlor\\Setup\\" + product + u"\\Settings";
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr,
                            &h, nullptr),
            0);
  std::vector<BYTE> b;
  for (char16_t c : version) b.push_back(BYTE(c)), b.push_back(BYTE(c >> 8));
  b.push_back(0), b.push_back(0);
  ASSERT_EQ(RegSetValueExW(h, u"distribVersion", 0, REG_SZ, b.data(), DWORD(b.size())), 0);
  RegCloseKey(h);
}

}  // namespace

TEST(SystemChecks, WindowsVersionsOnA64BitSystem) {
  if (GetSystemArchitecture() != u"x64") GTEST_SKIP() << "the table's x64 rows";
  struct Case {
    DWORD major, minor;
    BYTE type;
    WORD sp;
    bool supported;
  } cases[] = {
      {5, 0, VER_NT_WORKSTATION, 4, false}, {5, 1, VER_NT_WORKSTATION, 1, false}, {5, 1, VER_NT_WORKSTATION, 2, true},
      {5, 2, VER_NT_WORKSTATION, 2, false},  // XP x64, even with service pack 2
      {5, 2, VER_NT_SERVER, 2, false},      {6, 0, VER_NT_SERVER, 0, true},        {6, 1, VER_NT_WORKSTATION, 0, true},
      {10, 0, VER_NT_DOMAIN_CONTROLLER, 0, true},
  };
  for (const auto& c : cases) {
    auto v = Version(c.major, c.minor, c.type, c.sp);
    bool got = c.type == VER_NT_WORKSTATION ? IsWorkstationVersionSupported(v) : IsServerVersionSupported(v);
    EXPECT_EQ(got, c.supported) << c.major << "." << c.minor << " type " << int(c.type) << " sp " << c.sp;
  }
}

TEST(SystemChecks, OsRequirementsFromTheVersionRecord) {
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data(&settings);
  testdouble::RecordingGUI gui;
  OsRequirementsCheckFunction check(&data);
  EXPECT_EQ(check.Action(), Completed);  // the default record: a current server
  mkdir((root.path() + "/etc").c_str(), 0755);
  mkdir((root.path() + "/etc/vxl").c_str(), 0755);
  std::ofstream(root.path() + "/etc/vxl/osversion") << "major=5\nminor=0\nproduct_type=1\n";
  EXPECT_EQ(check.Action(), Failed);
  EXPECT_EQ(gui.pages, (std::vector<std::string>{"INCOMPATIBLE_OS_ERROR"}));
}

TEST(SystemChecks, AdminAndRunningCopies) {
  testkit::TempRoot root;
  InstallSettings settings;
  PluginData data(&settings);
  testdouble::RecordingGUI gui;
  AdminPrivilegesCheckFunction admin(&data);
  EXPECT_EQ(admin.Action(), geteuid() == 0 ? Completed : Failed);
  DisableRunningDistribCopiesFunction copies(&data);
  EXPECT_EQ(copies.Action(), Completed);  // this process is the first
}

TEST(SystemChecks, MaintenanceModeComparesVersionsAsText) {
  struct Case {
    const char* what;
    const char16_t* installed;  // null: not installed
    const char16_t* mode;
    const char16_t* kvd;
    bool remove_answer;
    int result;
    std::vector<std::string> pages;
    const char* mode_after;
  } cases[] = {
      {"not installed", nullptr, u"maintenance", u"no", false, Completed, {}, "maintenance"},
      {"equal (eleven characters, unchanged)", u"6.0.302.040", u"maintenance", u"no", false, Completed, {}, "maintenance"},
      {"ten characters get a 0 before the seventh", u"6.0.302.40", u"maintenance", u"no", false, CanceledBySetup,
       {"OLD_SETUP_VERSION_ERROR"}, "maintenance"},
      {"ten characters fixed to equal", u"1.2.3.4567", u"maintenance", u"no", false, Completed, {}, "maintenance"},
      {"newer installed", u"6.0.303.000", u"maintenance", u"no", false, CanceledBySetup, {"NEW_VERSION_FOUND_ERROR"},
       "maintenance"},
      {"older installed, user removes it", u"6.0.301.999", u"maintenance", u"no", true, CanceledByUser,
       {"OLD_SETUP_VERSION_ERROR"}, "maintenance"},
      {"store present: an installation", u"6.0.303.000", u"maintenance", u"yes", false, Completed, {}, "install"},
      {"store present in removal", u"6.0.302.040", u"remove", u"yes", false, Completed, {}, "remove"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::TempRoot root;
    InstallSettings settings;
    PluginData data(&settings);
    settings.Set(u"productName", u"Vexlor for ROR eda ZAR");
    settings.Set(u"distribVersion", c.installed && wstr(c.installed) == u"1.2.3.4567" ? u"1.2.3.04567" : u"6.0.302.040");
    settings.Set(u"productGUID", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}");
    settings.Set(u"distribpath", Utf8ToWide(root.path() + "/gwsetup"));
    settings.Set(u"instMode", c.mode);
    settings.Set(u"isInstallKVD", c.kvd);
    if (c.installed) PutVersion(u"Vexlor for ROR eda ZAR", c.installed);
    testdouble::RecordingGUI gui;
    gui.errorAnswer = c.remove_answer;
    MaintenanceModeCheckFunction check(&data);
    EXPECT_EQ(check.Action(), c.result);
    EXPECT_EQ(gui.pages, c.pages);
    EXPECT_EQ(WideToUtf8(settings[u"instMode"].AsString()), c.mode_after);
  }
}

TEST(SystemChecks, ProductNameTestsAndRegistration) {
  InstallSettings settings;
  PluginData data(&settings);
  settings.Set(u"productName", u"Vexlor for Microsoft Exchange");
  EXPECT_TRUE(IsExchangeProduct(&data));
  EXPECT_FALSE(IsSharepointProduct(&data));
  settings.Set(u"productName", u"vexlor for microsoft sharepoint");
  EXPECT_FALSE(IsSharepointProduct(&data));
  RegisterSystemChecks();
  for (const char16_t* n : {u"DisableRunningDistribCopiesFunction", u"AdminPrivilegesCheckFunction",
                            u"OsRequirementsCheckFunction", u"CheckWindowsBitnessFunction", u"FindBigProductFunction",
                            u"MaintenanceModeCheckFunction", u"PowerShellFailAttentionFunction"}) {
    auto f = ClassFactory::Instance().MakeFunction(n, &data);
    ASSERT_NE(f, nullptr) << WideToUtf8(n);
    EXPECT_EQ(f->ClassName(), u"class " + wstr(n));
  }
}
