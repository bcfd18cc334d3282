// The console as the distribution ships it: the product component installed into a
// temporary folder the way the packer stages it (cmake --install of the component), the
// web console run from there with the files it found there (document root, server
// settings, plug-ins, texts) against a real store seeded with the installation's
// defaults, and every page looked at in Debian's chromium (pages_browser.mjs).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "registry/registry.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "installed-console-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const std::string kStats = "/VexlorScanSrv_1.0/Application Statistics/Variables/";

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

// One installation for every check of the suite.
struct InstalledConsole : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static testkit::Process* console;
  static std::string dir;
  static int port;

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    dir = root->path() + "/Vexlor KVD for QRS";
    ASSERT_EQ(Sh("'" VXL_CMAKE_COMMAND "' --install '" VXL_BUILD_DIR "' --component VexlorKVDforQRS --prefix '" + dir +
                 "' >'" + root->path() + "/install.out' 2>&1"),
              0)
        << testkit::ReadFile(root->path() + "/install.out");
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    {
      testkit::Process::Options o;
      o.args = {"-l", "xml", dir + "/default_settings.xml"};
      o.cwd = dir;
      o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
               {"SETTINGSTOOL_PASSWORD", kRootPassword},
               {"SETTINGSTOOL_LOG_DIR", root->path()}};
      testkit::Process p(dir + "/settingstool", o);
      ASSERT_EQ(p.Wait(120s), 0);
    }
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    ASSERT_EQ(rc.sync()->CreateGroup((std::string(kUsers) + "two/").c_str()), 0u);
    ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(std::string(kUsers) + "two/UserLevel") != "-"; }, 30s));
    ASSERT_EQ(rc.sync()->SetPasswordValue((std::string(kUsers) + "two/Password").c_str(), "pw-two", 0), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "two/UserLevel", 2), 0u);

    // What the installation leaves for the console: its edition's key and the scanning
    // service's version record (the Version page shows it).
    ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings",
                                  u"installdir", u"/opt/fwhost/Vexlor for ROR eda ZAR"),
              ERROR_SUCCESS);
    ASSERT_EQ(rc.SetString("/VexlorScanSrv_1.0/Application Statistics/Variables/FullVersionInfo",
                           "Build: 6.0.2.4;\n[Quarantine]\n1.2\n[Updater]\n3.4\nScanClient: 5.6; ScanEngine: 7.8;\n"),
              0u);
    wttest::makeCertificate(dir);
    port = testkit::FreePort();
    console = new testkit::Process();
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", store->Address()}, {"KVD_REMOTE_ADDRESS", store->Remote()}};
    ASSERT_TRUE(console->Start(dir + "/webconsole", o));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !console->Running(); }, 30s));
    ASSERT_TRUE(testkit::PortOpen(port)) << console->Output();
  }
  static void TearDownTestSuite() {
    delete console;
    delete store;
    delete root;
    console = nullptr;
    store = nullptr;
    root = nullptr;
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
    EXPECT_TRUE(rc.Connect(*store));
    std::string out;
    Dump(rc, "/VexlorScanSrv_1.0/Application Settings/", &out);
    return out;
  }
};

testkit::TempRoot* InstalledConsole::root = nullptr;
testkit::Store* InstalledConsole::store = nullptr;
testkit::Process* InstalledConsole::console = nullptr;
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
    ASSERT_TRUE(rc.Connect(*store));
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
