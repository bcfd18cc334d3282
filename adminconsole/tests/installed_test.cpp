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
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "installed_roads.h"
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

namespace {

// A value of the store as the console's Save writes it.
struct Setting {
  std::string path;  // below the Default profile unless it starts with "/"
  char type;         // 'i' int32, 'u' uint32, 'b' boolean, 's' string
  std::string value;
};
Setting I32(const std::string& p, std::int32_t v) { return {p, 'i', std::to_string(v)}; }
Setting U32(const std::string& p, std::uint32_t v) { return {p, 'u', std::to_string(v)}; }
Setting Bool(const std::string& p, bool v) { return {p, 'b', v ? "true" : "false"}; }
Setting Str(const std::string& p, const std::string& v) { return {p, 's', v}; }

enum class Road { Web, Ftp, Smtp, Pop3 };
const char* RoadName(Road r) {
  return r == Road::Web ? "web" : r == Road::Ftp ? "FTP" : r == Road::Smtp ? "SMTP" : "POP3";
}
// What the client gets: the object as sent, blocked (the web's block page, FTP's 550, a mail's
// part replaced by its notice), cured, or refused as an object that could not be checked; for
// a spam mail: refused, passed marked as spam, passed marked clean, passed with no spam state,
// its subject prefixed, marked for the junk folder, redirected (SMTP: the redirect address
// alone gets it).
// A content filter's findings: a file taken out (the web's block page, FTP's 550, a mail's part
// replaced by the filter's notice), a message refused for a rule, its subject prefixed.
enum class Want {
  Passes, Blocked, Cured, Unchecked, Refused, Spam, Ham, NoState, Prefixed, Junk, Redirected,
  Filtered, RuleRefused, FilterPrefixed, TextBlocked
};

struct Send {
  Road road;
  std::string object;  // a file ("eicar", "curable", ...) or a mail's spam marker ("certain", ...)
  Want want;
  std::string from = "bob@example.com";  // the envelope sender and the From field
  std::string to = "alice@example.com";
  std::string fromField = "";  // another From field than the envelope sender
  std::string host = "127.0.0.1";  // the web server's name in the URL
  std::string toField = "";        // another To field than the envelope recipient
  std::string ext = ".bin";        // the file's extension (".zip" for "encrypted")
  std::string nameCoding = "";     // how a mail writes the attachment's name ("2047", "2231")
  std::string subjectTail = "";    // after the mail's subject, its id
  // A line the event log gets for this object: a regular expression in which "{name}" is the
  // file's name and "{subject}" the mail's subject; one that starts with "!" is a line the
  // event log never gets (checked once the row's last object's line is there).
  std::string event = "";
  // What the text that replaces the object in the mail (its notice part) says, CRLF and all
  // ("{name}" as above).
  std::string notice = "";
};
Send Named(Send s, const std::string& ext, const std::string& event = "") {
  s.ext = ext;
  s.event = event;
  return s;
}
Send Coded(Road road, const std::string& coding) {
  Send s{road, "clean", Want::Filtered};
  s.ext = ".exe";
  s.nameCoding = coding;
  return s;
}
Send Titled(Send s, const std::string& tail, const std::string& event = "") {
  s.subjectTail = tail;
  s.event = event;
  return s;
}

struct Row {
  std::string name;
  std::vector<Setting> settings;  // written through the store
  std::string browser;            // steps done in chromium on the pages (settings_browser.mjs)
  std::vector<Send> sends;
  std::vector<std::string> counters;  // statistics that each grow by one at least
  int held = 0;                       // 1: the quarantine holds more objects after, -1: no more
  std::vector<std::string> incidents = {};  // texts of incident records that come with the row
};

const std::string kProfile = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/";
const std::string kNotifications = "/VexlorScanSrv_1.0/Application Settings/Notifications/";

// A row's pattern with the object's file name and mail subject in their places.
std::string Expand(std::string text, const std::string& name, const std::string& subject) {
  for (const auto& [key, value] : {std::pair<std::string, std::string>{"{name}", name}, {"{subject}", subject}})
    for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// The text of a mail's part named NAME as its reader sees it: the part's body decoded from its
// transfer coding (base64 or quoted-printable), without a byte order mark, UTF-16 taken to
// UTF-8; empty when the mail has no such part.
std::string PartText(const std::string& mail, const std::string& name) {
  std::size_t at = mail.find("filename=\"" + name + "\"");
  if (at == std::string::npos) at = mail.find("name=\"" + name + "\"");
  if (at == std::string::npos) return "";
  const std::size_t start = mail.rfind("\r\n--", at);
  const std::size_t body = mail.find("\r\n\r\n", at);
  if (start == std::string::npos || body == std::string::npos) return "";
  std::string head = mail.substr(start, body - start);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t end = mail.find("\r\n--", body + 4);
  const std::string raw = mail.substr(body + 4, end == std::string::npos ? std::string::npos : end - body - 4);
  std::string bytes;
  if (head.find("content-transfer-encoding: base64") != std::string::npos) {
    static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned v = 0;
    int bits = 0;
    for (char c : raw) {
      const std::size_t d = k.find(c);
      if (c == '=' || d == std::string::npos) continue;
      v = (v << 6) | static_cast<unsigned>(d);
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes.push_back(static_cast<char>((v >> bits) & 0xFF));
      }
    }
  } else if (head.find("content-transfer-encoding: quoted-printable") != std::string::npos) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '=') {
        bytes.push_back(raw[i]);
      } else if (i + 2 < raw.size() && raw[i + 1] == '\r' && raw[i + 2] == '\n') {
        i += 2;
      } else if (i + 2 < raw.size()) {
        bytes.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      }
    }
  } else {
    bytes = raw;
  }
  if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) return bytes.substr(3);
  if (bytes.rfind("\xFF\xFE", 0) == 0) {
    std::string out;  // the notices' texts are of the first 128 characters
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      out.push_back(bytes[i + 1] == 0 ? bytes[i] : '?');
    return out;
  }
  return bytes;
}

}  // namespace

// One table of the console's settings and what each road does after a change, against the
// installed system with all four roads (the web proxy as the run command registers it): each
// row changes settings as the console's Save writes them (some rows on the pages themselves,
// in chromium), then sends small objects and mails on the roads the setting concerns and
// checks what the client keeps, what the recipient gets and the counters. A setting takes
// effect a moment after it is stored: each client tries again until the road does what the
// row says, for 30 s at most. What the rows changed is put back after.
TEST_F(InstalledConsole, EverySettingDoesOnTheRoadsWhatTheConsoleSays) {
  if (Sh("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  if (!testkit::Vsftpd::Available() || !testkit::Dovecot::Available() || Sh("command -v spamd >/dev/null") != 0)
    GTEST_SKIP() << "no vsftpd, dovecot or spamd";
  // The installed engine asks the spamd of 127.0.0.1:783, which the test starts with its rules.
  if (testkit::PortOpen(783)) GTEST_SKIP() << "another spamd holds 127.0.0.1:783 in this network namespace";
  testkit::StoreConsole rc;
  ASSERT_EQ(rc.Connect(kStoreAddress, "root", kRootPassword), 0u);
  ASSERT_EQ(rc.SetBoolean("/VexlorScanSrv_1.0/SSM/Run", true), 0u);
  ASSERT_TRUE(testkit::WaitFor([] { return ServiceRunning(u"Vexlor for QRS Scanning Service"); }, 120s));

  // The servers behind the roads, and the firewall host registered again with the web proxy
  // (as the run command does) and started with the rules of every road.
  const std::string fw = root->path() + "/opt/fwhost";
  roads::Roads roads;
  {
    std::string error;
    ASSERT_TRUE(roads.Start(root->path() + "/roads", testkit::ReadFile(fw + "/fwhost.conf"), &error)) << error;
  }
  ASSERT_TRUE(vxl::svc::StopService(u"fwsrv", 20000));
  ASSERT_TRUE(testkit::WriteFile(fw + "/fwhost.conf", roads.conf()));
  ASSERT_EQ(Sh("cd '" + fw + "' && ./fwhost --uninstall-service >/dev/null 2>&1 && ./fwhost --install-service --web-proxy " +
               roads.ProxyAddress() + " --web-filters-root '" + fw + "' >/dev/null 2>&1"),
            0);
  {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE svc = scm ? OpenServiceW(scm, u"fwsrv", SERVICE_ALL_ACCESS) : nullptr;
    ASSERT_TRUE(svc && StartServiceW(svc, 0, nullptr));
    CloseServiceHandle(svc);
    CloseServiceHandle(scm);
  }
  for (int p : {roads.proxyPort(), roads.ftpRule(), roads.pop3Rule(), smtpPort})
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(p); }, 60s))
        << p << testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv"));

  // The objects and mails.
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*\n";
  const std::string curableMarker = "VXL-CURABLE-TEST-MARKER-7c1d";
  ASSERT_TRUE(testkit::WriteFile(root->path() + "/roads/eicar.com", eicar));
  ASSERT_EQ(Sh("cd '" + root->path() + "/roads' && 7zz a -tzip -psecret -mem=ZipCrypto secret.zip eicar.com >/dev/null"), 0);
  // A clean file in zips four deep.
  ASSERT_EQ(Sh("cd '" + root->path() + "/roads' && echo clean > nested0 && for i in 1 2 3 4; do zip -q nested$i.zip "
               "nested$((i - 1))*; done"),
            0);
  const std::map<std::string, std::string> files = {
      {"eicar", eicar},
      {"curable", "head " + curableMarker + " tail\n"},
      {"heuristic", "x VXL-HEURISTIC-TEST-MARKER-5e2a y\n"},
      {"riskware", "r VXL-RISKWARE-TEST-MARKER-63a1 r\n"},
      {"adware", "a VXL-ADWARE-TEST-MARKER-11b0 a\n"},
      {"dialer", "d VXL-DIALER-TEST-MARKER-42d7 d\n"},
      {"joke", "j VXL-JOKE-TEST-MARKER-08ee j\n"},
      {"hacktool", "h VXL-HACKTOOL-TEST-MARKER-d95f h\n"},
      {"encrypted", testkit::ReadFile(root->path() + "/roads/secret.zip")},
      {"nested", testkit::ReadFile(root->path() + "/roads/nested4.zip")},
      {"clean", "Hello, this file is clean.\n"},
      {"big", [] {
         std::string b;
         while (b.size() < 2000) b += "Hello, this file is clean.\n";
         return b;
       }()},
  };
  const std::string cured = "head " + std::string(curableMarker.size(), ' ') + " tail\n";
  const std::map<std::string, std::string> spamMarks = {{"certain", roads::Roads::kCertain},
                                                        {"probable", roads::Roads::kProbable},
                                                        {"unlikely", roads::Roads::kUnlikely},
                                                        {"clean", "Hello Alice, see you at noon."},
                                                        {"eicartext", eicar.substr(0, eicar.size() - 1)}};
  int serial = 0;
  // An attachment's base64 in lines of 76 characters, as mail programs write it (poplib, for
  // one, takes no line over 2048 bytes).
  auto lines = [](const std::string& b64) {
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 76) out += (i ? "\r\n" : "") + b64.substr(i, 76);
    return out;
  };
  // The attachment's name as mail programs write it: quoted, as an encoded word (RFC 2047,
  // "2047"), or as a parameter value with its charset and its dot percent-coded (RFC 2231,
  // "2231").
  auto nameParameter = [](const std::string& key, const std::string& name, const std::string& coding) {
    if (coding == "2047") return key + "=\"=?UTF-8?B?" + roads::Base64(name) + "?=\"";
    if (coding == "2231") {
      std::string coded = name;
      for (std::size_t at; (at = coded.find('.')) != std::string::npos;) coded.replace(at, 1, "%2E");
      return key + "*=UTF-8''" + coded;
    }
    return key + "=\"" + name + "\"";
  };
  auto mail = [&lines, &nameParameter](const std::string& from, const std::string& to, const std::string& subject,
                                       const std::string& body, const std::string& name, const std::string& bytes,
                                       const std::string& coding = "") {
    std::string m = "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
                    "\r\nDate: Sat, 02 Jan 2027 10:00:00 +0000\r\nMessage-ID: <" + subject +
                    "@example.com>\r\nMIME-Version: 1.0\r\n";
    if (name.empty()) return m + "Content-Type: text/plain\r\n\r\n" + body + "\r\n";
    return m + "Content-Type: multipart/mixed; boundary=\"B0\"\r\n\r\n--B0\r\nContent-Type: text/plain\r\n\r\n" + body +
           "\r\n--B0\r\nContent-Type: application/octet-stream; " + nameParameter("name", name, coding) +
           "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; " +
           nameParameter("filename", name, coding) + "\r\n\r\n" + lines(roads::Base64(bytes)) + "\r\n--B0--\r\n";
  };
  std::string prefixNow = "***SPAM***";
  // The file name and the mail subject of the last object sent.
  std::pair<std::string, std::string> last;

  // Sends one object or mail and says whether the client got what the row wants; *seen
  // tells what it got.
  auto attempt = [&](const Row& row, const Send& s, std::string* seen) {
    const std::string id = "r" + std::to_string(++serial);
    const bool isFile = files.count(s.object) != 0;
    const std::string bytes = isFile ? files.at(s.object) : "";
    const std::string name = id + (s.object == "encrypted" ? ".zip" : s.ext);
    const std::string subject = id + s.subjectTail;
    last = {name, subject};
    roads::Outcome o;
    if (s.road == Road::Web) o = roads.Web(name, bytes, s.host);
    if (s.road == Road::Ftp) o = roads.Ftp(name, bytes);
    if (s.road == Road::Smtp || s.road == Road::Pop3) {
      const std::string from = s.fromField.empty() ? s.from : s.fromField;
      const std::string to = s.toField.empty() ? s.to : s.toField;
      const std::string text =
          isFile ? mail(from, to, subject, "see the attachment", name, bytes, s.nameCoding)
                 : mail(from, to, subject, "Hello,\r\n" + spamMarks.at(s.object) + "\r\nregards", "", "");
      o = s.road == Road::Smtp ? roads.Smtp(smtpPort, *sink, s.from, s.to, subject, text) : roads.Pop3(text);
    }
    *seen = std::string(RoadName(s.road)) + " " + s.object + " (" + row.name + "): code " + std::to_string(o.code) +
            "\n" + o.body.substr(0, 3000) + "\n" + o.talk.substr(o.talk.size() > 3000 ? o.talk.size() - 3000 : 0);
    const bool mailRoad = s.road == Road::Smtp || s.road == Road::Pop3;
    const bool arrived = mailRoad ? (s.road == Road::Smtp ? o.code == 0 && !o.body.empty()
                                                          : o.code == 0 && o.body.rfind("-ERR", 0) != 0)
                                  : false;
    const auto has = [&](const std::string& t) { return o.body.find(t) != std::string::npos; };
    const std::string original = lines(roads::Base64(bytes));
    auto wanted = [&] {
    switch (s.want) {
      case Want::Passes:
        if (s.road == Road::Web) return o.code == 200 && o.body == bytes;
        if (s.road == Road::Ftp) return o.code == 0 && o.body == bytes;
        return arrived && has(original) && !has("_infected.txt") && !has("_unchecked.txt");
      case Want::Blocked:
        if (s.road == Road::Web) return o.code == 403 && !has(bytes) && has("URL is blocked by Vexlor");
        if (s.road == Road::Ftp)
          return o.code != 0 && o.body.empty() && o.talk.find("550 Access is denied. Blocked by Vexlor.") != std::string::npos;
        return arrived && !has(original) && has(name + "_infected.txt");
      case Want::Cured:
        if (s.road == Road::Ftp) return o.code == 0 && o.body == cured;
        return arrived && !has(original) && has(roads::Base64(cured)) && !has("_infected.txt");
      case Want::Unchecked:
        if (s.road == Road::Web) return o.code == 403 && !has(bytes) && has("could not check this object");
        if (s.road == Road::Ftp)
          return o.code != 0 && o.body.empty() && o.talk.find("550 The file could not be checked") != std::string::npos;
        return arrived && !has(original) && has(name + "_unchecked.txt");
      case Want::Refused:
        if (s.road == Road::Smtp)
          return o.code != 0 && o.talk.find("550 5.7.1 The message is refused: Vexlor took it for spam.") != std::string::npos;
        return o.body.rfind("-ERR The message is refused: Vexlor took it for spam.", 0) == 0;
      case Want::Spam:
        return arrived && has("X-Vexlor-SpamState: Yes\r\n") && has("\r\nSubject: " + id + "\r\n") &&
               !has("X-Vexlor-Junk");
      case Want::Ham:
        return arrived && has("X-Vexlor-SpamState: No\r\n") && has("\r\nSubject: " + id + "\r\n");
      case Want::NoState:
        return arrived && !has("X-Vexlor-SpamState") && has("\r\nSubject: " + id + "\r\n");
      case Want::Prefixed:
        return arrived && has("X-Vexlor-SpamState: Yes\r\n") && has("\r\nSubject: " + prefixNow + " " + id + "\r\n");
      case Want::Junk:
        return arrived && has("X-Vexlor-Junk: Yes\r\n") && has("\r\nSubject: " + id + "\r\n") &&
               (s.road == Road::Pop3 || has("X-Rcpt-Args: <" + s.to + ">"));
      case Want::Redirected:
        return arrived && has("X-Rcpt-Args: <trap@example.org>") && !has("X-Rcpt-Args: <" + s.to + ">");
      case Want::Filtered:
        if (s.road == Road::Web) return o.code == 403 && !has(bytes) && has("URL is blocked by Vexlor");
        if (s.road == Road::Ftp)
          return o.code != 0 && o.body.empty() && o.talk.find("550 Access is denied. Blocked by Vexlor.") != std::string::npos;
        return arrived && !has(original) && has(name + "_filtered.txt") && !has("_infected.txt");
      case Want::RuleRefused:
        if (s.road == Road::Smtp)
          return o.code != 0 &&
                 o.talk.find("550 5.7.1 The message is refused: it matched a content-filtering rule of Vexlor.") !=
                     std::string::npos;
        return o.body.rfind("-ERR The message is refused: it matched a content-filtering rule of Vexlor.", 0) == 0;
      case Want::FilterPrefixed:
        return arrived && has("\r\nSubject: ***FILTERED*** " + subject + "\r\n") && (!isFile || has(original));
      case Want::TextBlocked:  // the mail's text, as its part ".TEXT", replaced by the notice
        return arrived && !has(spamMarks.at(s.object)) && has(".TEXT_infected.txt");
    }
    return false;
    };
    if (!wanted()) return false;
    if (s.notice.empty()) return true;
    const std::string suffix = s.want == Want::Filtered ? "_filtered.txt" : "_infected.txt";
    const std::string notice = PartText(o.body, name + suffix);
    *seen += "\nthe notice: " + notice;
    return notice == Expand(s.notice, name, subject);
  };

  // What the rows changed, as it was before the first change, put back at the end.
  std::vector<std::pair<Setting, std::string>> kept;
  auto write = [&](const Setting& st) {
    const std::string path = st.path[0] == '/' ? st.path : kProfile + st.path;
    bool known = false;
    for (const auto& [k, was] : kept) known = known || k.path == path;
    if (!known) kept.push_back({{path, st.type, st.value}, rc.Value(path)});
    if (path == kProfile + "Antispam/AntispamSubjectPrefix") prefixNow = st.value;
    if (st.type == 'i') return rc.SetInt32(path, std::stoi(st.value));
    if (st.type == 'u') return rc.SetUInt32(path, static_cast<std::uint32_t>(std::stoul(st.value)));
    if (st.type == 'b') return rc.SetBoolean(path, st.value == "true");
    return rc.SetString(path, st.value);
  };
  auto counter = [&](const std::string& name) {
    const std::string v = rc.Value(kStats + name + "_Count");
    return v == "-" ? 0L : std::atol(v.c_str());
  };
  const std::string quarantine = root->path() + "/var/lib/vexlor-engine/quarantine";
  auto quarantined = [&] {
    int code = 0;
    return std::atoi(Capture("ls '" + quarantine + "' 2>/dev/null | grep -c '\\.meta$'", &code).c_str());
  };
  const std::string work = root->path() + "/browser/settings";
  // The event log's lines that match a pattern, and its last lines.
  const std::string eventLog = root->path() + "/var/log/eventlog/Application.log";
  auto eventLines = [&](const std::regex& pattern) {
    std::istringstream in(testkit::ReadFile(eventLog));
    int n = 0;
    for (std::string l; std::getline(in, l);) n += std::regex_search(l, pattern) ? 1 : 0;
    return n;
  };
  auto eventTail = [&] {
    const std::string all = testkit::ReadFile(eventLog);
    return all.substr(all.size() > 4000 ? all.size() - 4000 : 0);
  };
  auto browser = [&](const std::string& steps) {
    int code = 0;
    const std::string out = Capture("node '" VXL_ADMIN_SOURCE_DIR "/tests/settings_browser.mjs' " + std::to_string(port) +
                                        " '" + dir + "/.server.pem.crt' '" + work + "' root '" + kRootPassword + "' '" +
                                        steps + "' 2>&1",
                                    &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  };

  auto everyRoad = [&](const std::string& object, Want mail, Want web, Want ftp) {
    return std::vector<Send>{{Road::Web, object, web}, {Road::Ftp, object, ftp}, {Road::Smtp, object, mail},
                             {Road::Pop3, object, mail}};
  };
  auto mailRoads = [](const std::string& object, Want want) {
    return std::vector<Send>{{Road::Smtp, object, want}, {Road::Pop3, object, want}};
  };
  auto join = [](std::vector<Send> a, const std::vector<Send>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Want B = Want::Blocked, P = Want::Passes;
  // The objects' event lines, each road's own: FILL gives the line for a road's protocol name.
  auto noticed = [](std::vector<Send> sends, const std::function<std::string(const std::string&)>& fill,
                    const std::string& notice = "") {
    for (Send& s : sends) {
      s.event = fill(s.road == Road::Web ? "HTTP" : s.road == Road::Ftp ? "FTP" : s.road == Road::Smtp ? "SMTP" : "POP3");
      if (s.road == Road::Smtp || s.road == Road::Pop3) s.notice = notice;
    }
    return sends;
  };
  auto everyRoadNamed = [&](const std::string& object, Want want, const std::string& ext) {
    std::vector<Send> sends = everyRoad(object, want, want, want);
    for (Send& s : sends) s.ext = ext;
    return sends;
  };
  const std::vector<Row> table = {
      // The antivirus actions.
      {"infected objects moved to quarantine (as installed)", {}, "", everyRoad("eicar", B, B, B),
       {"InfectedObjects", "MovedObjects", "KnownViruses"}, 1},
      {"infected objects deleted, on the Scanning page", {}, R"([{"page":"Scanning","selects":{"0":"Delete"}}])",
       everyRoad("eicar", B, B, B), {"DeletedObjects"}, -1},
      {"curable objects cured (as installed): the web blocks, the others deliver it cured", {}, "",
       everyRoad("curable", Want::Cured, B, Want::Cured), {"CuredObjects"}},
      {"curable objects deleted", {I32("Antivirus/AntivirusCurableAction", 1)}, "", everyRoad("curable", B, B, B),
       {"DeletedObjects"}, -1},
      {"suspicious objects moved to quarantine (as installed)", {}, "", everyRoad("heuristic", B, B, B),
       {"SuspiciousObjects"}, 1},
      {"suspicious objects skipped", {I32("Antivirus/AntivirusSuspiciousAction", 2)}, "", everyRoad("heuristic", P, P, P),
       {"SkippedObjects"}},
      // An object that cannot be checked, and the switch that takes it for a bad one.
      {"encrypted archives are clean (as installed)", {}, "", everyRoad("encrypted", P, P, P), {}},
      {"encrypted archives treated as bad", {Bool("Scanner/ScannerTreatPswrdArchivesAsBad", true)}, "",
       everyRoad("encrypted", Want::Unchecked, Want::Unchecked, Want::Unchecked), {"BadObjects"}},
      // Archives nested past the profile's level: could not be checked, deleted with their
      // reason; treated as bad, they get the infected objects' action (here: quarantine).
      {"archives nested too deep could not be checked", {I32("Scanner/ScannerMaxArchLevel", 2)}, "",
       everyRoad("nested", Want::Unchecked, Want::Unchecked, Want::Unchecked), {}, -1},
      {"archives nested too deep treated as bad",
       {Bool("Scanner/ScannerTreatDeepArchivesAsBad", true), I32("Antivirus/AntivirusIncurableAction", 0)}, "",
       everyRoad("nested", Want::Unchecked, Want::Unchecked, Want::Unchecked), {}, 1},
      // The malware classes: one that is off is not looked for.
      {"malware classes not looked for (as installed)", {}, "",
       join(everyRoad("riskware", P, P, P),
            {{Road::Web, "adware", P}, {Road::Web, "dialer", P}, {Road::Web, "joke", P}, {Road::Web, "hacktool", P}}),
       {}},
      {"malware classes looked for, on the Scanning page", {},
       R"([{"page":"Scanning","boxes":{"Riskware":true,"Dialers":true,"Hacktools":true,"Adware":true,"Jokes":true}}])",
       join(everyRoad("riskware", B, B, B),
            {{Road::Web, "adware", B}, {Road::Web, "dialer", B}, {Road::Web, "joke", B}, {Road::Web, "hacktool", B}}),
       {"Riskware", "Adware", "Dialers", "Jokes", "Hacktools"}},
      // The Notifications page: a type's text with the macros its Insert list offers, each
      // filled with what was done (%NewLine% is CRLF; the event log's line shows blanks for
      // it); Save's warning names only what the notifier leaves unfilled. The mail's notice
      // part is the Scanning page's attachment text, as installed.
      {"the Infected notice typed on the Notifications page, filled on every road",
       {},
       R"([{"page":"Notifications","type":"Infected","enable":true,"text":"INF é <%FileName%> <%MessageSubject%> <%ScanAction%> <%ScanResult%> <%DataType%> <%TransProtocolName%> <%SpamScore%>%NewLine%by %ApplicationName%: ","insert":"Viruses","warns":["%SpamScore%"]}])",
       noticed(everyRoad("eicar", B, B, B),
               [](const std::string& protocol) {
                 return "Infection detected\\. INF é <{name}> <> <moved to quarantine> <incurable> <File> <" + protocol +
                        "> <>  by Vexlor for QRS: Eicar-Test-Signature$";
               },
               "File {name} was infected with a virus and has been moved to quarantine by Vexlor for "
               "QRS.\r\n\r\nViruses:\r\nEicar-Test-Signature"),
       {"InfectedObjects"}, 1},
      {"the Spam notice: the subject, the action done, the score",
       {Str(kNotifications + "NotifSpamTmpl", "SPAM <%MessageSubject%> <%ScanAction%> <%SpamScore%> <%TransProtocolName%> <%DataSource%> <%DataDestination%>")},
       "",
       {Titled({Road::Smtp, "certain", Want::Refused}, "",
               "Spam detected\\. SPAM <{subject}> <deleted> <[0-9][0-9.]*> <SMTP> <[^>]*bob@example\\.com> <[^>]*alice@example\\.com>$"),
        Titled({Road::Pop3, "certain", Want::Refused}, "",
               "Spam detected\\. SPAM <{subject}> <deleted> <[0-9][0-9.]*> <POP3> <[^>]*> <[^>]*>$"),
        Titled({Road::Smtp, "probable", Want::Prefixed}, "",
               "Spam detected\\. SPAM <{subject}> <changed subject> <[0-9][0-9.]*> <SMTP> <[^>]*> <[^>]*>$")},
       {"SpamMessages"}},
      // The Filtering page's filters: a rule on the file name takes out what it names on every
      // road and leaves the rest; its incident names the filter.
      {"a filter of the Filtering page deletes the files it names, on every road",
       {},
       R"([{"page":"Notifications","type":"Filtered files","enable":true,"text":"FLT <%FileName%> <%ScanAction%> <%DataType%> <%TransProtocolName%> <%Viruses%>","warns":["%Viruses%"]},{"page":"Filtering","filter":{"name":"No exe","rules":[[5,4,"*.exe"]]}}])",
       join(noticed(everyRoadNamed("clean", Want::Filtered, ".exe"),
                    [](const std::string& protocol) {
                      return "Filtered object detected\\. FLT <{name}> <deleted> <File> <" + protocol + "> <>$";
                    },
                    "File {name} was filtered and now is deleted."),
            // A name is a name in any case of its letters and in any of the codings of a mail.
            join({Named({Road::Web, "clean", Want::Filtered}, ".EXE"), Named({Road::Ftp, "clean", Want::Filtered}, ".Exe"),
                  Named({Road::Smtp, "clean", Want::Filtered}, ".eXe"), Coded(Road::Smtp, "2047"), Coded(Road::Smtp, "2231"),
                  Coded(Road::Pop3, "2047"), Coded(Road::Pop3, "2231")},
                 everyRoad("clean", P, P, P))),
       {"FilteredObjects", "DeletedObjects"}, -1, {"<thr>Filtered Object : No exe</thr>"}},
      // "To any of conditions" on the subject, the message action adding the prefix.
      {"a filter of any of its conditions prefixes the subject of the mails it names",
       {},
       R"([{"page":"Notifications","type":"Filtered messages","enable":true,"text":"FLTMSG <%MessageSubject%> <%ScanAction%> <%DataType%> <%TransProtocolName%> <%FileName%>","warns":["%FileName%"]},{"page":"Filtering","filter":{"name":"Secret mail","any":true,"rules":[[7,2,"secret"],[7,2,"confidential"]]},"selects":{"0":"Add prefix to subject"}}])",
       {Titled({Road::Smtp, "certain", Want::FilterPrefixed}, "-secret-plan",
               "Filtered object detected\\. FLTMSG <{subject}> <changed subject> <Message> <SMTP> <>$"),
        Titled({Road::Pop3, "clean", Want::FilterPrefixed}, "-confidential",
               "Filtered object detected\\. FLTMSG <{subject}> <changed subject> <Message> <POP3> <>$"),
        {Road::Smtp, "clean", P}, {Road::Pop3, "clean", P},
        // The mail's text is still checked for viruses: the EICAR file as its text.
        {Road::Smtp, "eicartext", Want::TextBlocked}, Titled({Road::Smtp, "eicartext", Want::TextBlocked}, "-secret"),
        Titled({Road::Pop3, "eicartext", Want::TextBlocked}, "-confidential")},
       {"ChangedSubjMessages"}, 0, {"<thr>Filtered Object : Secret mail</thr>"}},
      // "To all conditions": the name and the size; the file action moving to quarantine.
      {"a filter of all its conditions quarantines the big files of its name",
       {},
       R"([{"page":"Filtering","filter":{"name":"Big data","rules":[[5,4,"*.dat"],[6,2,"1000"]]},"selects":{"1":"Move to quarantine"}}])",
       join(noticed(everyRoadNamed("big", Want::Filtered, ".dat"),
                    [](const std::string& protocol) {
                      return "Filtered object detected\\. FLT <{name}> <moved to quarantine> <File> <" + protocol + "> <>$";
                    },
                    "File {name} was filtered and now is moved to quarantine."),
            join(everyRoadNamed("clean", P, ".dat"), everyRoad("big", P, P, P))),
       {"FilteredObjects", "MovedObjects"}, 1, {"<thr>Filtered Object : Big data</thr>"}},
      // The message action that deletes: the mail is refused with the reason.
      {"a mail a filter names is refused where the message action deletes it", {I32("Filtering/FilteringMsgAction", 1)}, "",
       {Titled({Road::Smtp, "clean", Want::RuleRefused}, "-secret"),
        Titled({Road::Pop3, "certain", Want::RuleRefused}, "-confidential"), {Road::Smtp, "clean", P}},
       {}},
      // A type switched off sends nothing: the infected object's line is not there once the
      // filtered object sent after it has its line.
      {"a notice switched off is not sent",
       {Bool(kNotifications + "NotifInfectEnabled", false)},
       "",
       {Named({Road::Web, "eicar", B}, ".bin", "!INF <{name}>"),
        Named({Road::Web, "clean", Want::Filtered}, ".exe", "FLT <{name}> <moved to quarantine>")},
       {}},
      // The Office control page's "Block the sites specified" with a site on its black list,
      // and the list's category switched off.
      {"a site on the user black list is blocked",
       {U32("UrlFilter/UrlFilteringMode", 1), Str("UrlFilter/UrlUserBlackList", "localhost"),
        Bool("UrlFilter/UrlCatUserBlackListEnable", true),
        Str(kNotifications + "NotifUrlChTmpl", "URL <%UrlCategory%> <%ScanAction%> <%DataType%> <%TransProtocolName%>")},
       "",
       {Named({Road::Web, "clean", Want::Blocked, "", "", "", "localhost"}, ".bin",
              "URL category detected\\. URL <[^>]*> <blocked> <[^>]*> <HTTP>$"),
        {Road::Web, "clean", Want::Passes}},
       {"UrlCatUserBlackList"}},
      {"the user black list switched off", {Bool("UrlFilter/UrlCatUserBlackListEnable", false)}, "",
       {{Road::Web, "clean", Want::Passes, "", "", "", "localhost"}}, {}},
      // The spam categories, each by a score in its range, as installed and changed.
      // Unlikely spam passed through is delivered as a clean mail is (its range holds every
      // score from 1, clean mails' too).
      {"spam as installed: certainly deleted, probably prefixed, unlikely passed", {}, "",
       join(join(mailRoads("certain", Want::Refused), mailRoads("probable", Want::Prefixed)),
            join(mailRoads("unlikely", Want::Ham), mailRoads("clean", Want::Ham))),
       {"SpamMessages", "ChangedSubjMessages"}},
      {"certainly spam passed, on the Antispam page", {}, R"([{"page":"Antispam","selects":{"0":"Pass through"}}])",
       mailRoads("certain", Want::Spam), {}},
      {"probably spam moved to junk, a prefix of its own for unlikely spam",
       {I32("Antispam/AntispamProbablyAction", 8), I32("Antispam/AntispamDefaultAction", 4),
        Str("Antispam/AntispamSubjectPrefix", "[maybe spam]")},
       "", join(mailRoads("probable", Want::Junk), mailRoads("unlikely", Want::Prefixed)), {"JunkMessages"}},
      {"certainly spam redirected: SMTP to the redirect address alone, POP3 marked as junk",
       {Str("Antispam/AntispamRedirectAddress", "trap@example.org"), I32("Antispam/AntispamExactlyAction", 7)}, "",
       {{Road::Smtp, "certain", Want::Redirected}, {Road::Pop3, "certain", Want::Junk}},
       {"RedirectedMessages", "JunkMessages"}},
      {"certainly spam blocked", {I32("Antispam/AntispamExactlyAction", 5)}, "", mailRoads("certain", Want::Refused),
       {"BlockedObjects"}},
      // The white and black lists: the envelope sender on SMTP, the From field on POP3.
      {"white and black lists",
       {Bool("Antispam/AntispamBWLEnable", true), Str("Antispam/AntispamBWL", "+boss@example.com\r\n-spammer@example.net")},
       "",
       {{Road::Smtp, "certain", Want::Ham, "boss@example.com"},
        {Road::Pop3, "certain", Want::Ham, "boss@example.com"},
        {Road::Smtp, "certain", Want::Refused, "bob@example.com", "alice@example.com", "boss@example.com"},
        {Road::Smtp, "clean", Want::Refused, "spammer@example.net"},
        {Road::Pop3, "clean", Want::Refused, "spammer@example.net"},
        // An address is an address in any case of its letters, and with a display name.
        {Road::Smtp, "clean", Want::Refused, "Spammer@Example.NET"},
        {Road::Pop3, "clean", Want::Refused, "bob@example.com", "alice@example.com", "Spam Sender <SPAMMER@example.net>"},
        {Road::Pop3, "certain", Want::Ham, "bob@example.com", "alice@example.com", "\"The Boss\" <Boss@Example.com>"}},
       {}},
      // The profile chosen by the envelope recipient (SMTP; a To field picks none there):
      // a profile made on the Profiles page, which passes certain spam, for a group of one
      // address.
      {"the profile of the recipient's group", {}, R"([{"profile":"Mail"}])", {}, {}},
      {"",
       {I32("/VexlorScanSrv_1.0/Application Settings/Profiles/Mail/Antispam/AntispamExactlyAction", 2),
        I32("/VexlorScanSrv_1.0/Application Settings/Groups/VIP/Type", 0),
        Str("/VexlorScanSrv_1.0/Application Settings/Groups/VIP/Profile", "Mail"),
        Str("/VexlorScanSrv_1.0/Application Settings/Groups/VIP/ItemList", "vip@example.com")},
       "",
       {{Road::Smtp, "certain", Want::Spam, "bob@example.com", "vip@example.com"},
        {Road::Smtp, "eicar", Want::Blocked, "bob@example.com", "vip@example.com"},
        {Road::Smtp, "certain", Want::Refused, "bob@example.com", "alice@example.com"},
        {Road::Smtp, "certain", Want::Refused, "bob@example.com", "alice@example.com", "", "", "vip@example.com"},
        // POP3 has no envelope: the To field decides.
        {Road::Pop3, "certain", Want::Spam, "bob@example.com", "vip@example.com"},
        {Road::Pop3, "certain", Want::Refused, "bob@example.com", "alice@example.com"}},
       {}},
      // Anti-spam off: no spam state at all.
      {"anti-spam off", {Bool("Antispam/AntispamEnable", false)}, "", mailRoads("certain", Want::NoState), {}},
  };

  // The values the pages change are kept as installed, to be put back.
  for (const Setting& st : {I32("Antivirus/AntivirusIncurableAction", 0), I32("Scanner/ScannerActionsRiskware", 0),
                            I32("Scanner/ScannerActionsDialer", 0), I32("Scanner/ScannerActionsHacktool", 0),
                            I32("Scanner/ScannerActionsAdware", 0), I32("Scanner/ScannerActionsJoke", 0),
                            I32("Antispam/AntispamExactlyAction", 0)})
    kept.push_back({{kProfile + st.path, st.type, st.value}, rc.Value(kProfile + st.path)});
  // The Notifications page writes every type's switch and text, the Filtering page its
  // switches, actions and texts (its filters' groups are taken out after).
  for (const char* type : {"FilterMsg", "FilterFile", "Spam", "Infect", "Update", "BadBases", "UrlCh"})
    for (const Setting& st : {Bool(kNotifications + "Notif" + type + "Enabled", true),
                              Str(kNotifications + "Notif" + type + "Tmpl", "")})
      kept.push_back({st, rc.Value(st.path)});
  for (const Setting& st : {Bool("Filtering/FilteringEnable", false), Bool("Filtering/FilteringEnableSource", true),
                            Bool("Filtering/FilteringEnableDestination", true),
                            Str("Filtering/FilteringFileNameSuffix", ""), Str("Filtering/FilteringNewFileBodyTmpl", ""),
                            Str("Filtering/FilteringSubjectPrefix", ""), I32("Filtering/FilteringMsgAction", 1),
                            I32("Filtering/FilteringFileAction", 1)})
    kept.push_back({{kProfile + st.path, st.type, st.value}, rc.Value(kProfile + st.path)});
  // The Profiles page sets whether more than one profile is in use when it makes one.
  {
    const Setting multiple = Bool("/VexlorScanSrv_1.0/Application Settings/UseMultipleProfiles", true);
    kept.push_back({multiple, rc.Value(multiple.path)});
  }
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    std::map<std::string, long> before;
    for (const std::string& c : row.counters) before[c] = counter(c);
    const int heldBefore = quarantined();
    for (const Setting& st : row.settings) ASSERT_EQ(write(st), 0u) << st.path;
    if (!row.browser.empty()) browser(row.browser);
    // The scanning service and the roads take a change up within a few seconds (a changed
    // profile or group after its reload); a row that changes nothing the client would see
    // (the action of a blocked object) is checked after that.
    if (!row.settings.empty() || !row.browser.empty()) std::this_thread::sleep_for(3s);
    std::vector<std::string> never;  // event lines the row's objects must not bring
    for (const Send& s : row.sends) {
      std::string seen;
      const bool done = testkit::WaitFor([&] { return attempt(row, s, &seen); }, 30s, 500ms);
      EXPECT_TRUE(done) << seen;
      if (!done) std::cout << seen << std::endl;
      if (s.event.empty()) continue;
      const std::string pattern = Expand(s.event, last.first, last.second);
      if (pattern[0] == '!') {
        never.push_back(pattern.substr(1));
        continue;
      }
      // The notifier writes the event a moment after the object's answer.
      const std::regex line(pattern);
      EXPECT_TRUE(testkit::WaitFor([&] { return eventLines(line) > 0; }, 20s))
          << RoadName(s.road) << " " << s.object << ": no event line " << pattern << " in\n" << eventTail();
    }
    // The notifier writes in the order the objects came: the lines of those before the last
    // one that had its line are there if they ever come.
    for (const std::string& pattern : never)
      EXPECT_EQ(eventLines(std::regex(pattern)), 0) << pattern << " in\n" << eventTail();
    for (const std::string& text : row.incidents)
      EXPECT_FALSE(rc.WaitTraces("VexlorIncidentsRegistrator_1.0", text, 1, 30s).empty()) << text;
    for (const std::string& c : row.counters)
      EXPECT_TRUE(testkit::WaitFor([&] { return counter(c) > before[c]; }, 30s)) << c << " stays " << before[c];
    // Only the quarantining rows put objects into the quarantine.
    if (row.held < 0) {
      EXPECT_EQ(quarantined(), heldBefore);
    } else if (row.held > 0) {
      EXPECT_GT(quarantined(), heldBefore);
    }
  }
  // The incidents name the threat, the action and the profile that acted.
  EXPECT_FALSE(rc.Traces("VexlorIncidentsRegistrator_1.0", "<thr>Riskware.Vexlor.Test</thr>").empty());
  {
    // (The store saves its trace records in batches: a record may come a while after.)
    EXPECT_FALSE(rc.WaitTraces("VexlorIncidentsRegistrator_1.0", "<prf>Mail</prf>", 1, 30s).empty());
    std::string all;
    for (const auto& r : rc.Traces("VexlorIncidentsRegistrator_1.0", "<prf>")) all += r.text + "\n";
    if (all.find("<prf>Mail</prf>") == std::string::npos) std::cout << all.substr(all.size() > 6000 ? all.size() - 6000 : 0);
  }

  // Everything as it was: the values the rows wrote, the profile and group they made.
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    const auto& [st, was] = *it;
    if (st.path.find("/Profiles/Mail/") != std::string::npos || st.path.find("/Groups/VIP/") != std::string::npos) continue;
    std::uint32_t put = 0;
    if (was == "-") {
      put = rc.RemoveVariable(st.path);
    } else if (st.type == 'i') {
      put = rc.SetInt32(st.path, std::stoi(was));
    } else if (st.type == 'u') {
      put = rc.SetUInt32(st.path, static_cast<std::uint32_t>(std::stoul(was)));
    } else if (st.type == 'b') {
      put = rc.SetBoolean(st.path, was == "true");
    } else {
      put = rc.SetString(st.path, was);
    }
    EXPECT_EQ(put, 0u) << st.path << " not put back";
  }
  // A group's path ends with its "/" (the store finds no group by its path without it). A
  // profile left behind would come first in the tree, above the Default one, for the cases
  // after this one.
  auto removeGroup = [&](const std::string& group) {
    rc.sync()->RemoveGroup(group.c_str());
    const std::string parent = group.substr(0, group.rfind('/', group.size() - 2) + 1);
    const std::string name = group.substr(parent.size(), group.size() - parent.size() - 1);
    bool there = false;
    QVN::MS::StringList* names = nullptr;
    if (rc.sync()->GetGroupsList(parent.c_str(), &names) == 0 && names) {
      for (std::uint32_t i = 0; i < names->GetCount(); ++i) there = there || name == names->GetItem(i);
      names->Release();
    }
    EXPECT_FALSE(there) << group << " stays";
  };
  removeGroup("/VexlorScanSrv_1.0/Application Settings/Groups/VIP/");
  removeGroup(kProfile + "Filtering/FilteringFilters/");
  removeGroup(kProfile + "Filtering/FilteringCondition/");
  removeGroup("/VexlorScanSrv_1.0/Application Settings/Profiles/Mail/");
}
