// The console as the distribution ships it: the packed installer (gwsetup) played through
// its shipped install script into a runtime root of the suite's own, the web console, the
// store and the services running there as the installation started them, and every page
// looked at in Debian's chromium (pages_browser.mjs), with mails carrying the EICAR file
// sent through the firewall host's SMTP rule behind them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"
#include "testkit/fixed_ports.h"
#include "testkit/postfix.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "installed-console-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const std::string kStats = "/VexlorScanSrv_1.0/Application Statistics/Variables/";
const std::string kAntispam = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antispam/";
// Where the installation puts the store and the console, and their fixed ports.
const char kStoreAddress[] = "127.0.0.1:2056";

// Whether the service's status says it runs.
bool ServiceRunning(const std::u16string& name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  SC_HANDLE svc = OpenServiceW(scm, name.c_str(), SERVICE_QUERY_STATUS);
  SERVICE_STATUS st{};
  const bool running = svc && QueryServiceStatus(svc, &st) && st.dwCurrentState != SERVICE_STOPPED;
  if (svc) CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  return running;
}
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
  static testkit::SmtpSink* sink;
  static std::string dir;
  static int port;
  static int smtpPort;  // the firewall host's SMTP rule

  // Mails with the EICAR file through the SMTP rule, a second apart: each one an incident
  // and a quarantined object of its own second. Waits until the quarantine holds them.
  static void SendInfectedMails(int count) {
    // The quarantine may already hold objects of an earlier case's mails (the live check's):
    // these mails' objects come on top of them.
    const std::string folder = root->path() + "/var/lib/vexlor-engine/quarantine";
    auto stored = [&] {
      int code = 0;
      const std::string n = Capture("ls '" + folder + "' 2>/dev/null | grep -c '\\.meta$'", &code);
      return std::atoi(n.c_str());
    };
    const int before = stored();
    const std::string file = root->path() + "/eicar.com";
    ASSERT_TRUE(testkit::WriteFile(file, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n"));
    for (int i = 0; i < count; ++i) {
      const std::string log = root->path() + "/swaks-" + std::to_string(i) + ".log";
      std::string subject;
      auto send = [&](int attempt) {
        subject = "infected " + std::to_string(i) + (attempt ? " again " + std::to_string(attempt) : "");
        testkit::Process swaks("/usr/bin/swaks",
                               testkit::Process::Options{{"--server", "127.0.0.1:" + std::to_string(smtpPort), "--from",
                                                          "bob@example.com", "--to", "alice@example.com", "--header",
                                                          "Subject: " + subject, "--attach", "@" + file, "--timeout",
                                                          "120"},
                                                         {},
                                                         "",
                                                         log});
        return swaks.Wait(std::chrono::seconds(150));
      };
      // Whether the next hop got the mail with a notice in the attachment's place: the road
      // could not have that part checked (right after a restart of the store, as an earlier
      // case does), and no object was quarantined.
      auto unchecked = [&] {
        for (int n = 0; n < 50; ++n, std::this_thread::sleep_for(200ms))
          for (const std::string& m : sink->Messages())
            if (m.find("\r\nSubject: " + subject + "\r\n") != std::string::npos)
              return m.find("_unchecked.txt") != std::string::npos;
        return false;
      };
      // Right after the installation the road may not reach the scanning service yet (on a
      // loaded machine, also after the versions are published): it answers the message with
      // "451 4.3.0 The message could not be checked now", which a sender tries again later,
      // as here, until the road checks it. A mail delivered unchecked is sent again too.
      int attempt = 0;
      int code = send(attempt);
      const auto until = std::chrono::steady_clock::now() + 180s;
      while (std::chrono::steady_clock::now() < until &&
             (code != 0 ? testkit::ReadFile(log).find("<** 451 4.3.0 ") != std::string::npos : unchecked())) {
        std::this_thread::sleep_for(1s);
        code = send(++attempt);
      }
      ASSERT_EQ(code, 0) << testkit::ReadFile(log);
      if (attempt) std::cout << "mail " << i << " sent " << attempt + 1 << " times until the road checked it" << std::endl;
      // The message was scanned before its answer: the next one starts in a later second.
      const std::time_t sent = std::time(nullptr);
      while (std::time(nullptr) == sent) std::this_thread::sleep_for(50ms);
    }
    int now = before;
    EXPECT_TRUE(testkit::WaitFor([&] { return (now = stored()) == before + count; }, 60s))
        << "the quarantine holds " << now << " objects, not " << before << " and these " << count;
  }

  static void SetUpTestSuite() {
    ports = new FixedPortsLock();
    root = new testkit::TempRoot();
    dir = root->path() + "/opt/fwhost/Vexlor KVD for QRS";
    port = kConsolePort;
    // The firewall host's SMTP rule on free ports (the installer keeps a fwhost.conf it
    // finds), so that firewall hosts of tests running at the same time do not fight over its
    // ports; the mail it lets through goes to a sink.
    ASSERT_EQ(Sh("mkdir -p '" + dir + "' '" + root->path() + "/sink'"), 0);
    sink = new testkit::SmtpSink();
    std::string error;
    ASSERT_TRUE(sink->Start(root->path() + "/sink", true, &error)) << error;
    smtpPort = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(root->path() + "/opt/fwhost/fwhost.conf",
                                   "smtp 127.0.0.1:" + std::to_string(smtpPort) + " 127.0.0.1:" +
                                       std::to_string(sink->port()) +
                                       " {57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6} outbound\n"));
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
    delete sink;
    delete root;  // and what still runs there
    delete ports;
    sink = nullptr;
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
testkit::SmtpSink* InstalledConsole::sink = nullptr;
std::string InstalledConsole::dir;
int InstalledConsole::port = 0;
int InstalledConsole::smtpPort = 0;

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
  // Real traffic behind the pages: incidents, quarantined objects, their trace records
  // (before the counters below, which its scans would count in).
  SendInfectedMails(3);
  {
    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    // The scanning service takes a change of one of its counters in the store as a reset of
    // that counter (as the page's Clear does): it is stopped through its start/stop group
    // while the pages show the counters below, and started again after them.
    ASSERT_EQ(rc.SetBoolean("/VexlorScanSrv_1.0/SSM/Run", false), 0u);
    ASSERT_TRUE(testkit::WaitFor([] { return !ServiceRunning(u"Vexlor for QRS Scanning Service"); }, 120s))
        << "the scanning service did not stop";
    // Counters as the statistics manager publishes them, each period's other than Total's.
    auto stat = [&](const std::string& name, std::uint32_t v) {
      rc.CreateGroups(kStats);
      ASSERT_EQ(rc.sync()->SetUInt32Value((kStats + name).c_str(), v, 2), 0u) << name;
    };
    stat("ScannedObjects_Count", 111);
    stat("ScannedObjects_SumForMin", 7);
    stat("ScannedObjects_SumForHour", 70);
    stat("ScannedObjects_SumForDay", 100);
    // The black and white lists in use, so that two sessions can add to them; URL
    // filtering on, so that the Office control page can be edited.
    ASSERT_EQ(rc.SetBoolean(kAntispam + "AntispamBWLEnable", true), 0u);
    ASSERT_EQ(rc.SetBoolean("/VexlorScanSrv_1.0/Application Settings/UrlFilteringEnable", true), 0u);
  }
  const std::string before = Settings();
  ASSERT_NE(before.find("AntispamExactlyAction"), std::string::npos) << before;
  int code = 0;
  // VXL_CONSOLE_SHOTS names a folder that keeps the pages' screenshots after the run.
  const char* shots = std::getenv("VXL_CONSOLE_SHOTS");
  const std::string work = shots && *shots ? std::string(shots) : root->path() + "/browser";
  const std::string out = Capture("node '" VXL_ADMIN_SOURCE_DIR "/tests/pages_browser.mjs' " + std::to_string(port) + " '" +
                                  dir + "/.server.pem.crt' '" + work + "' two pw-two '" + dir + "' 2>&1",
                              &code);
  EXPECT_EQ(code, 0) << out;
  {
    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    EXPECT_EQ(rc.SetBoolean("/VexlorScanSrv_1.0/SSM/Run", true), 0u);
  }
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  // The black list holds what each of the two sessions added; nothing else changed.
  {
    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    const std::string bwl = rc.Value(kAntispam + "AntispamBWL");
    EXPECT_NE(bwl.find("-a-entry@example.com"), std::string::npos) << bwl;
    EXPECT_NE(bwl.find("-c-entry@example.com"), std::string::npos) << bwl;
  }
  // The dump's lines in order, without the lists' value (its lines, after the first, start
  // with no "/"): a store started again may list its groups in another order.
  auto withoutLists = [](const std::string& dump) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(dump);
    bool lists = false;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] == '/') lists = line.find("/Antispam/AntispamBWL type") != std::string::npos;
      if (!lists) lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  };
  const std::string after = Settings();
  EXPECT_EQ(withoutLists(after), withoutLists(before)) << "a Save with no change wrote something";
  std::cout << out;
}

// What the console shows stays true, in chromium with the scanning service running: a second
// administrator's tree follows the first one's profiles and groups, a reload says why it asks
// for the log-in, the banner stays above the scrolled page, a page opened while the store
// restarts says so and reads itself again, the Statistics page's Total counts the mails
// with the EICAR file that pass the firewall host's SMTP rule, and the Statistics page opened
// while the store is stopped reads its counters again once the store is started.
TEST_F(InstalledConsole, WhatTheConsoleShowsStaysTrue) {
  if (Sh("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  {
    testkit::StoreConsole rc;
    ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
    ASSERT_EQ(rc.SetBoolean("/VexlorScanSrv_1.0/SSM/Run", true), 0u);
  }
  ASSERT_TRUE(testkit::WaitFor([] { return ServiceRunning(u"Vexlor for QRS Scanning Service"); }, 120s));
  const std::string eicar = root->path() + "/counted-eicar.com";
  ASSERT_TRUE(testkit::WriteFile(eicar, "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n"));
  // The scanning service answers the road again (a check before may have stopped and started
  // it: the road answers 451 until it is back).
  const std::string log = root->path() + "/swaks-warm.log";
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        testkit::Process swaks("/usr/bin/swaks",
                               testkit::Process::Options{{"--server", "127.0.0.1:" + std::to_string(smtpPort), "--from",
                                                          "bob@example.com", "--to", "alice@example.com", "--timeout",
                                                          "120"},
                                                         {},
                                                         "",
                                                         log});
        return swaks.Wait(std::chrono::seconds(150)) == 0;
      },
      180s, 2s))
      << testkit::ReadFile(log);
  const char* shots = std::getenv("VXL_CONSOLE_SHOTS");
  const std::string work = (shots && *shots ? std::string(shots) : root->path() + "/browser") + "/live";
  int code = 0;
  const std::string out = Capture("node '" VXL_ADMIN_SOURCE_DIR "/tests/live_browser.mjs' " + std::to_string(port) + " '" +
                                      dir + "/.server.pem.crt' '" + work + "' two pw-two root '" + kRootPassword + "' '" +
                                      dir + "' " + std::to_string(smtpPort) + " '" + eicar + "' '" + root->path() +
                                      "/sink/mails' 2>&1",
                                  &code);
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  std::cout << out;
}
