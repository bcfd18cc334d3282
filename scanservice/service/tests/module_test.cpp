// The scansvc program's shell: registration switches, the keys and the
// service they write, a second copy, and a start whose agent never joins a
// store.
#include <gtest/gtest.h>
#include <unistd.h>

#include "com/guid.h"
#include "registry/registry.h"
#include "service/service.h"
#include "service_world.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace scansvctest;
using vxl::reg::GetString;

namespace {

const std::u16string kAppIdKey = u"AppID\\{C5B513AE-369F-485C-9734-FF933F63CB18}";
const std::u16string kClsidKey = u"CLSID\\{4A26CCE9-C556-47CB-8CB6-393731BA622B}";

std::u16string Str(HKEY hive, const std::u16string& key, const std::u16string& name) {
  std::u16string v;
  return GetString(hive, key, name, &v) == ERROR_SUCCESS ? v : u"<none>";
}

// The class and AppID keys below the given hive and prefix (HKCR, or HKCU
// "Software\\Classes\\" for the current user only).
void ExpectRegistered(HKEY hive = HKEY_CLASSES_ROOT, const std::u16string& root = u"") {
  EXPECT_EQ(Str(hive, root + kAppIdKey, u""), u"VXLScanService");
  EXPECT_EQ(Str(hive, root + kAppIdKey, u"LocalService"), kScanService);
  std::vector<BYTE> sd;
  EXPECT_EQ(vxl::reg::GetBinary(hive, root + kAppIdKey, u"LaunchPermission", &sd), ERROR_SUCCESS);
  EXPECT_GT(sd.size(), 20u);
  EXPECT_EQ(Str(hive, root + u"AppID\\VXLScanService.EXE", u"AppID"),
            u"{C5B513AE-369F-485C-9734-FF933F63CB18}");
  EXPECT_EQ(Str(hive, root + kClsidKey, u""), u"VXLScanService Class");
  EXPECT_EQ(Str(hive, root + kClsidKey, u"AppID"), u"{C5B513AE-369F-485C-9734-FF933F63CB18}");
  EXPECT_EQ(Str(hive, root + kClsidKey + u"\\TypeLib", u""), u"{34ECD281-0B3F-4CC2-A17F-A095555A76C4}");
  EXPECT_EQ(Str(hive, root + kClsidKey + u"\\ProgID", u""), u"VXLScanService.VXLScanService.1");
  EXPECT_EQ(Str(hive, root + kClsidKey + u"\\LocalServer32", u""),
            vxl::FromUtf8(testkit::BuildFile("scansvc")));
  EXPECT_TRUE(vxl::reg::KeyExists(hive, root + kClsidKey + u"\\Programmable"));
  EXPECT_EQ(Str(hive, root + u"VXLScanService.VXLScanService\\CurVer", u""),
            u"VXLScanService.VXLScanService.1");
  EXPECT_EQ(Str(hive, root + u"VXLScanService.VXLScanService.1\\CLSID", u""),
            u"{4A26CCE9-C556-47CB-8CB6-393731BA622B}");
  // The service: automatic start, both dependencies, the description.
  const std::u16string svc = vxl::svc::ConfigKey(kScanService);
  DWORD start = 0;
  EXPECT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, svc, u"Start", &start), ERROR_SUCCESS);
  EXPECT_EQ(start, 2u);
  std::vector<std::u16string> deps;
  EXPECT_EQ(vxl::reg::GetMultiString(HKEY_LOCAL_MACHINE, svc, u"DependOnService", &deps), ERROR_SUCCESS);
  EXPECT_EQ(deps, (std::vector<std::u16string>{u"RPCSS", u"Vexlor KVD"}));
  EXPECT_EQ(Str(HKEY_LOCAL_MACHINE, svc, u"Description"), u"Vexlor Service for Kalemor");
}

TEST(ScanServiceModule, RegistrationSwitchesAndUnregistration) {
  testkit::TempRoot root;
  for (const char* sw : {"-RegServer", "/regserver", "-Service"}) {
    SCOPED_TRACE(sw);
    std::string out;
    ASSERT_EQ(RunScansvc({sw}, &out), 0) << out;
    ExpectRegistered();
  }
  ASSERT_EQ(RunScansvc({"-UnregServer"}), 0);
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, kAppIdKey));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"AppID\\VXLScanService.EXE"));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"VXLScanService.VXLScanService"));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(kScanService)));
}

// The per-user switches write the same keys below HKCU "Software\Classes" and
// leave HKCR alone; the service is registered as with RegServer.
TEST(ScanServiceModule, PerUserSwitchesWriteBelowTheCurrentUser) {
  testkit::TempRoot root;
  const std::u16string user = u"Software\\Classes\\";
  std::string out;
  ASSERT_EQ(RunScansvc({"-RegServerPerUser"}, &out), 0) << out;
  ExpectRegistered(HKEY_CURRENT_USER, user);
  for (const std::u16string& key : {kClsidKey, kAppIdKey, std::u16string(u"AppID\\VXLScanService.EXE"),
                                    std::u16string(u"VXLScanService.VXLScanService")})
    EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, key));
  // The machine's registration is another one: a per-user removal leaves it.
  ASSERT_EQ(RunScansvc({"-RegServer"}), 0);
  ASSERT_EQ(RunScansvc({"/unregserverperuser"}), 0);
  for (const std::u16string& key : {kClsidKey, kAppIdKey, std::u16string(u"AppID\\VXLScanService.EXE"),
                                    std::u16string(u"VXLScanService.VXLScanService")}) {
    EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CURRENT_USER, user + key));
    EXPECT_TRUE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, key));
  }
  ASSERT_EQ(RunScansvc({"-UnregServer"}), 0);
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
}

// A copy that runs (here one whose agent waits for a store that never
// answers) makes a second one end at once with 0, registering nothing; the
// first then ends with "Service aborted", never having started.
TEST(ScanServiceModule, SecondCopyDoesNothingAndAFailedStartAborts) {
  testkit::TempRoot root;
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(testkit::FreePort())).c_str(), 1);
  ::setenv("VXL_SCANSRV_CONNECT_ATTEMPTS", "4", 1);
  ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "1000", 1);
  testkit::Process first(testkit::BuildFile("scansvc"));
  const std::string lock = vxl::RootPath("var/run/com/Vexlor_for_QRS_Scanning_Service.lock");
  ASSERT_TRUE(testkit::WaitFor([&] { return ::access(lock.c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
  EXPECT_EQ(RunScansvc({"-RegServer"}), 0);
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, kClsidKey));
  EXPECT_NE(first.Wait(std::chrono::seconds(60)), 0);
  EXPECT_NE(first.Output().find("Service aborted"), std::string::npos) << first.Output();
  EXPECT_EQ(first.Output().find("Service started"), std::string::npos) << first.Output();

  // As a service: "Service aborted", never running, E_ABORT as its exit code.
  ::setenv("VXL_SCANSRV_CONNECT_ATTEMPTS", "2", 1);
  ASSERT_EQ(RunScansvc({"-RegServer"}), 0);
  ASSERT_TRUE(StartService(kScanService));
  bool ran = false;
  SERVICE_STATUS st{};
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        const DWORD s = ServiceState(kScanService, &st);
        ran = ran || s == SERVICE_RUNNING;
        return s == SERVICE_STOPPED && CountEvents("Service stopped") > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  EXPECT_FALSE(ran);
  EXPECT_EQ(CountEvents("Service aborted"), 2u) << EventLog();
  EXPECT_EQ(CountEvents("Service started"), 0u);
  EXPECT_EQ(st.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
  EXPECT_EQ(st.dwServiceSpecificExitCode, static_cast<DWORD>(E_ABORT));
  ::unsetenv("VXL_SCANSRV_CONNECT_ATTEMPTS");
  ::unsetenv("VXL_SCANSRV_CONNECT_DELAY_MS");
  ::unsetenv("KVD_LOCAL_ADDRESS");
}

}  // namespace
