// The console as the distribution ships it: the packed installer (gwsetup) played through
// its shipped install script into a runtime root of the suite's own, the web console, the
// store and the services running there as the installation started them, and every page
// looked at in Debian's chromium (pages_browser.mjs).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"
#include "testkit/fixed_ports.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "installed-console-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const std::string kStats = "/VexlorScanSrv_1.0/Application Statistics/Variables/";
// Where the installation puts the store and the console, and their fixed ports.
const char kStoreAddress[] = "127.0.0.1:2056";
const int kConsolePort = 2080;

int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

std::string Capture(const std::string& cmd, int* code) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    *code = pclose(p);
  }
  return out;
}

using testkit::FixedPortsLock;

// The services the installation registers and starts, and the firewall stand-in it starts.
const char16_t* const kServices[] = {u"Vexlor SSM",
                                     u"Vexlor for QRS Requests Queue",
                                     u"Vexlor for QRS Scanning Service",
                                     u"Vexlor for QRS Components Host",
                                     u"Vexlor KVD Web Console",
                                     u"Vexlor KVD",
                                     u"fwsrv"};

// One installation for every check of the suite.
struct InstalledConsole : ::testing::Test {
  static FixedPortsLock* ports;
  static testkit::TempRoot* root;
  static std::string dir;
  static int port;

  static void SetUpTestSuite() {
    ports = new FixedPortsLock();
    root = new testkit::TempRoot();
    dir = root->path() + "/opt/fwhost/Vexlor KVD for QRS";
    port = kConsolePort;
    // The firewall host's rule on free ports (the installer keeps a fwhost.conf it finds),
    // so that firewall hosts of tests running at the same time do not fight over its ports.
    ASSERT_EQ(Sh("mkdir -p '" + dir + "'"), 0);
    ASSERT_TRUE(testkit::WriteFile(root->path() + "/opt/fwhost/fwhost.conf",
                                   "relay 127.0.0.1:" + std::to_string(testkit::FreePort()) + " 127.0.0.1:" +
                                       std::to_string(testkit::FreePort()) +
                                       " {00000000-0000-0000-0000-000000000001} outbound\n"));
    // The console's certificate, made before the installation starts the console (as the
    // run command does); the browser trusts its public half.
    wttest::makeCertificate(dir);
    const std::string script = root->path() + "/install.script";
    ASSERT_EQ(Sh("cp '" VXL_TEST_SCRIPTS "/install.script' '" + script + "' && chmod 644 '" + script + "'"), 0);
    {
      testkit::Process setup;
      testkit::ProcessOptions o;
      o.env = {{"VXL_SETUP_SCRIPT", script},
               {"VXL_SETUP_TIME_SCALE", "0.05"},
               {"VXL_SETUP_STORE_PASSWORD", kRootPassword}};
      o.cwd = root->path();
      o.output = root->path() + "/install.out";
      ASSERT_TRUE(setup.Start(VXL_TEST_DIST, o));
      ASSERT_EQ(setup.Wait(600s), 0) << setup.Output();
    }
    ASSERT_TRUE(testkit::WaitFor([] { return testkit::PortOpen(kConsolePort); }, 60s))
        << testkit::ReadFile(vxl::svc::LogFilePath(u"Vexlor KVD Web Console"));

    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    // The Version page is offered once the scanning service has published the versions it
    // learnt from the engine.
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          const std::string v = rc.Value(kStats + "FullVersionInfo");
          return v != "-" && !v.empty();
        },
        300s, 1s));
    std::cout << "installed, the versions published after "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count()
              << " s" << std::endl;
    ASSERT_EQ(rc.sync()->CreateGroup((std::string(kUsers) + "two/").c_str()), 0u);
    ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(std::string(kUsers) + "two/UserLevel") != "-"; }, 30s));
    ASSERT_EQ(rc.sync()->SetPasswordValue((std::string(kUsers) + "two/Password").c_str(), "pw-two", 0), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "two/UserLevel", 2), 0u);
  }
  static void TearDownTestSuite() {
    for (const char16_t* name : kServices)
      if (vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, vxl::svc::ConfigKey(name))) vxl::svc::StopService(name, 10000);
    delete root;  // and what still runs there
    delete ports;
    root = nullptr;
    ports = nullptr;
  }

  // Every value below a group with its type and attributes, one line each.
  static void Dump(testkit::StoreConsole& rc, const std::string& group, std::string* out) {
    QVN::MS::StringList* vars = nullptr;
    if (rc.sync()->GetVariablesList(group.c_str(), &vars) == 0 && vars) {
      for (std::uint32_t i = 0; i < vars->GetCount(); ++i) {
        const std::string path = group + vars->GetItem(i);
        QVN::MS::Value* v = nullptr;
        if (rc.sync()->GetValue(path.c_str(), &v) == 0 && v) {
          *out += path + " type " + std::to_string(v->GetType()) + " attributes " + std::to_string(v->GetAttributes()) +
                  " = " + rc.Value(path) + "\n";
          v->Release();
        }
      }
      vars->Release();
    }
    QVN::MS::StringList* groups = nullptr;
    if (rc.sync()->GetGroupsList(group.c_str(), &groups) == 0 && groups) {
      for (std::uint32_t i = 0; i < groups->GetCount(); ++i) Dump(rc, group + groups->GetItem(i) + "/", out);
      groups->Release();
    }
  }
  static std::string Settings() {
    testkit::StoreConsole rc;
    EXPECT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    std::string out;
    Dump(rc, "/VexlorScanSrv_1.0/Application Settings/", &out);
    return out;
  }
};

FixedPortsLock* InstalledConsole::ports = nullptr;
testkit::TempRoot* InstalledConsole::root = nullptr;
std::string InstalledConsole::dir;
int InstalledConsole::port = 0;

}  // namespace

// What the console needs lies in the installed folder, and no test plug-in does.
TEST_F(InstalledConsole, ShipsItsStaticFilesAndNoTestPlugins) {
  for (const char* f : {"wt_config.xml", "root/styles.css", "root/polished/wt.css", "root/about.xml",
                        "root/help/admin_en.html", "root/icons/host.png", "root/icons/arrow_up.bmp",
                        "root/icons/arrow_down.bmp", "root/icons/folder.gif", "root/icons/llerr.png",
                        "root/icons/shield.ico", "root/icons/header_en.png", "libvxlwcappadminpanel.so"})
    EXPECT_EQ(::access((dir + "/" + f).c_str(), R_OK), 0) << f;
  int code = 0;
  const std::string test = Capture("cd '" + dir + "' && ls | grep -i test; ls | grep -i noicon", &code);
  EXPECT_EQ(test, "") << "test targets stay out of the distribution";
  // Files of the document root answer as what they are, below an entry point too.
  EXPECT_EQ(wttest::httpsGet(port, "/icons/folder.gif").status, 200);
  EXPECT_EQ(wttest::httpsGet(port, "/styles.css").status, 200);
}

// Every page in chromium: nothing answered with an error or with HTML for an image or a
// stylesheet, no console error, every control of a usable size, inside its frame and
// over no other; a Save of each page with no change writes nothing; the period
// statistics are not the Total ones.
TEST_F(InstalledConsole, EveryPageInChromium) {
  if (Sh("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  {
    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    // Counters as the statistics manager publishes them, each period's other than Total's.
    auto stat = [&](const std::string& name, std::uint32_t v) {
      rc.CreateGroups(kStats);
      ASSERT_EQ(rc.sync()->SetUInt32Value((kStats + name).c_str(), v, 2), 0u) << name;
    };
    stat("ScannedObjects_Count", 111);
    stat("ScannedObjects_SumForMin", 7);
    stat("ScannedObjects_SumForHour", 70);
    stat("ScannedObjects_SumForDay", 100);
  }
  const std::string before = Settings();
  ASSERT_NE(before.find("AntispamExactlyAction"), std::string::npos) << before;
  int code = 0;
  // VXL_CONSOLE_SHOTS names a folder that keeps the pages' screenshots after the run.
  const char* shots = std::getenv("VXL_CONSOLE_SHOTS");
  const std::string work = shots && *shots ? std::string(shots) : root->path() + "/browser";
  const std::string out = Capture("node '" VXL_ADMIN_SOURCE_DIR "/tests/pages_browser.mjs' " + std::to_string(port) + " '" +
                                  dir + "/.server.pem.crt' '" + work + "' two pw-two 2>&1",
                              &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  const std::string after = Settings();
  EXPECT_EQ(after, before) << "a Save with no change wrote something";
  std::cout << out;
}
