// The administration console as the web console serves it: a real store seeded with the
// installation's default settings, webconsole -d with the plug-in in its folder, the page
// driven through the protocol test client.
#include <gtest/gtest.h>

#include <functional>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <climits>
#include <map>
#include <iostream>
#include <thread>

#include "registry/registry.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using wttest::Client;
using wttest::Json;

namespace {

const char kRootPassword[] = "admin-test-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const char kLocalization[] = "/AdminWebConsole_1.0/Application Localization/";
const char kTestValue[] = "/AdminWebConsole_1.0/Test Page/Value";
const char kVersion[] = "/VexlorScanSrv_1.0/Application Statistics/Variables/FullVersionInfo";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  ::gethostname(name, sizeof name - 1);
  return name;
}


// Threads of a process.
int ThreadCount(pid_t pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// Established TCP connections of a process to a local port.
int ConnectionsTo(pid_t pid, int port) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(fds.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {0};
      const ssize_t n = ::readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      const std::string t(target, n > 0 ? static_cast<std::size_t>(n) : 0);
      if (t.compare(0, 8, "socket:[") == 0) inodes.insert(t.substr(8, t.size() - 9));
    }
    ::closedir(d);
  }
  int count = 0;
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  char hex[8];
  std::snprintf(hex, sizeof hex, ":%04X", port);
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    in >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    if (state == "01" && remote.size() > 5 && remote.substr(remote.size() - 5) == hex && inodes.count(inode)) ++count;
  }
  return count;
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

struct WebConsole {
  std::string dir;
  int port = 0;
  testkit::Process proc;

  // The program folder as the run command lays it out.
  // testBuild: the plug-in's test build (with its test pages) in place of the plug-in.
  bool Install(const std::string& at, bool testBuild = false) {
    dir = at;
    if (!testkit::InstallPrograms(dir, {"webconsole"})) return false;
    struct stat st;
    if (::stat((dir + "/libvxlwcappadminpanel.so").c_str(), &st) != 0) return false;
    if (testBuild) {
      ::unlink((dir + "/libvxlwcappadminpanel.so").c_str());
      if (!testkit::CopyFile(std::string(VXL_ADMIN_TESTBUILD_DIR) + "/libvxlwcappadminpanel.so",
                             dir + "/libvxlwcappadminpanel.so"))
        return false;
    }
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      if (!testkit::CopyFile(testkit::BuildFile(f), dir + "/" + f)) return false;
    const std::string src = VXL_WC_SOURCE_DIR;
    if (system(("cp -r '" + src + "/root' '" + dir + "/root'").c_str()) != 0) return false;
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>4</threads><disconnect-timeout>5</disconnect-timeout><max-upload-size>65536</max-upload-size></wt-config>");
    wttest::makeCertificate(dir);
    wttest::makeDhParams(dir, 512, "dh512.pem");
    port = testkit::FreePort();
    return true;
  }
  bool Start(const std::string& local, const std::string& remote,
             const std::map<std::string, std::string>& extra = {}) {
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", local}, {"KVD_REMOTE_ADDRESS", remote}, {"KVD_WC_CONNECT_PAUSE_MS", "50"}};
    for (auto& kv : extra) o.env[kv.first] = kv.second;
    if (!proc.Start(dir + "/webconsole", o)) return false;
    testkit::WaitFor([&] { return testkit::PortOpen(port) || !proc.Running(); }, 30s);
    return testkit::PortOpen(port);
  }
};

struct AdminTest : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static WebConsole* console;

  static bool LoadDefaults() {
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root->path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    return p.Wait(120s) == 0;
  }

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    ASSERT_TRUE(LoadDefaults());
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    // Users at levels 0, 1, 2 and 7, and one without a level.
    for (const char* u : {"zero", "one", "two", "seven", "nolevel"}) {
      ASSERT_EQ(rc.sync()->CreateGroup((std::string(kUsers) + u + "/").c_str()), 0u) << u;
      ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(std::string(kUsers) + u + "/UserLevel") != "-"; }, 30s));
      ASSERT_EQ(rc.sync()->SetPasswordValue((std::string(kUsers) + u + "/Password").c_str(), ("pw-" + std::string(u)).c_str(), 0), 0u);
    }
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "zero/UserLevel", 0), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "one/UserLevel", 1), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "two/UserLevel", 2), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "seven/UserLevel", 7), 0u);
    ASSERT_EQ(rc.RemoveVariable(std::string(kUsers) + "nolevel/UserLevel"), 0u);
    console = new WebConsole();
    ASSERT_TRUE(console->Install(root->path() + "/WebConsole", true));
    ASSERT_TRUE(console->Start(store->Address(), store->Remote())) << console->proc.Output();
  }
  static void TearDownTestSuite() {
    delete console;
    delete store;
    delete root;
  }

  static std::string Dump(Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id) && n.kind != "container")
        out += n.kind + ":" + n.id + ":" + c.textOf(n.id) + (n.kind == "messagebox" ? " " + n.props.value("text", "") : "") + "\n";
    return out;
  }
  static std::string Shown(Client& c, const std::string& kind, const std::string& text) {
    for (auto& n : c.all(kind))
      if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
    return "";
  }
  static std::vector<std::string> EditsIn(Client& c, const std::string& dialog) {
    std::vector<std::string> out;
    for (auto& n : c.all("lineedit")) {
      if (!c.visible(n.id)) continue;
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == dialog) {
          out.push_back(n.id);
          break;
        }
    }
    // In the order they were made: ids are increasing numbers after a letter.
    auto num = [](const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); };
    std::sort(out.begin(), out.end(), [&](const std::string& x, const std::string& y) { return num(x) < num(y); });
    return out;
  }
  static std::string LoginDialog(Client& c) {
    std::string d;
    c.waitFor([&] {
      d = c.find("dialog", "Login");
      return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 2;
    }, 15s);
    return d;
  }
  static void Login(Client& c, const std::string& user, const std::string& password) {
    const std::string d = LoginDialog(c);
    ASSERT_FALSE(d.empty()) << Dump(c);
    auto edits = EditsIn(c, d);
    c.type(edits[0], user);
    c.type(edits[1], password);
    c.event(d, "enter");
  }
  static std::string ErrorBox(Client& c) {
    std::string text;
    c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id) && n.props.value("title", "") == "Error") {
          text = n.props.value("text", "");
          return true;
        }
      return false;
    }, 15s);
    return text;
  }
  // The text of the selected tree node.
  static std::string Selected(Client& c) {
    std::function<std::string(const std::string&)> textIn = [&](const std::string& w) -> std::string {
      auto k = c.node(w);
      if (!k) return "";
      if (k->kind == "text") return c.textOf(w);
      for (auto& kid : k->kids) {
        std::string t = textIn(kid);
        if (!t.empty()) return t;
      }
      return "";
    };
    for (auto& v : c.all("itemview")) {
      if (v.props.value("cls", "").find("treeview") == std::string::npos || !v.props.contains("rows")) continue;
      for (auto& r : v.props["rows"])
        if (r.value("sel", false) && r.contains("c") && !r["c"].empty() && r["c"][0].is_string())
          return textIn(r["c"][0].get<std::string>());
    }
    return "";
  }
  static void Open(Client& c, const std::string& path = "/admin") {
    std::string err;
    ASSERT_TRUE(c.open(console->port, path, &err)) << err;
  }
  // One web console runs at a time: the suite's is stopped while a test runs its own.
  struct OwnConsole {
    OwnConsole() { console->proc.Stop(); }
    ~OwnConsole() { EXPECT_TRUE(console->Start(store->Address(), store->Remote())) << console->proc.Output(); }
  };
  static bool Ended(Client& c) {
    return c.waitFor([&] { return c.gone() || c.closed(); }, 10s);
  }
};

testkit::TempRoot* AdminTest::root = nullptr;
testkit::Store* AdminTest::store = nullptr;
WebConsole* AdminTest::console = nullptr;

}  // namespace

TEST_F(AdminTest, LoginOverTheUsers) {
  struct Case {
    const char* user;
    const char* password;
    bool admitted;
    const char* error = "Access denied";
  };
  // Names from outside: a path, control characters, 64 KiB.
  static const std::string huge(64 * 1024, 'u');
  const Case cases[] = {
      {"zero", "pw-zero", true},     {"one", "pw-one", true},      {"two", "pw-two", true},
      {"seven", "pw-seven", true},   {"nolevel", "pw-nolevel", false},  // no level: nobody
      {"two", "wrong", false},       {"nobody", "pw-nobody", false},
      {"nolevel/../zero", "pw-nolevel", false}, {"zero\n\x01", "pw-zero", false},
      {huge.c_str(), "pw-huge", false, "Unable connect host"},  // the store drops such a log-in
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.user).substr(0, 40) + "/" + k.password);
    Client c;
    Open(c);
    EXPECT_EQ(c.title(), "Vexlor Admin Web Console");
    Login(c, k.user, k.password);
    if (!k.admitted) {
      EXPECT_EQ(ErrorBox(c).substr(0, std::string(k.error).size()), k.error) << Dump(c);
      // The password never reaches the page.
      for (auto& n : c.all()) EXPECT_EQ(n.props.dump().find(k.password), std::string::npos) << n.id;
      // Ok removes the only host: the session ends.
      c.click(Shown(c, "button", "Ok"));
      EXPECT_TRUE(Ended(c));
      continue;
    }
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c) << console->proc.Output();
    EXPECT_FALSE(Shown(c, "text", HostName()).empty());
    for (const char* node : {"Notifications", "Statistics", "Incidents"}) EXPECT_FALSE(Shown(c, "text", node).empty()) << node;
    EXPECT_TRUE(Shown(c, "text", "Version").empty());  // no FullVersionInfo in the store
    EXPECT_FALSE(Shown(c, "text", std::string("Logout (") + k.user + ")").empty()) << Dump(c);
    EXPECT_EQ(c.path(), "/" + HostName());
    for (auto& n : c.all()) EXPECT_EQ(n.props.dump().find(k.password), std::string::npos) << n.id;
  }
}

TEST_F(AdminTest, CancelOfTheOnlyHostEndsTheSession) {
  Client c;
  Open(c);
  const std::string d = LoginDialog(c);
  ASSERT_FALSE(d.empty()) << Dump(c);
  c.click(Shown(c, "button", "Cancel"));
  EXPECT_TRUE(Ended(c));
  // A new session asks again.
  Client again;
  Open(again);
  EXPECT_FALSE(LoginDialog(again).empty());
}

TEST_F(AdminTest, LogoutAsksFirst) {
  Client c;
  Open(c);
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Logout (zero)").empty(); }, 15s)) << Dump(c);
  c.click(Shown(c, "text", "Logout (zero)"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Cancel").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Cancel"));
  ASSERT_TRUE(c.waitFor([&] { return Shown(c, "button", "Cancel").empty(); }));
  EXPECT_FALSE(c.gone());
  c.click(Shown(c, "text", "Logout (zero)"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Ok").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  EXPECT_TRUE(Ended(c));
}

TEST_F(AdminTest, PathsAndLanguages) {
  Client c;
  Open(c);
  Login(c, "two", "pw-two");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Statistics").empty(); }, 15s)) << Dump(c);
  c.click(Shown(c, "text", "Statistics"));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + HostName() + "/Statistics"; })) << c.path();
  // The language links: "fr" translates the tree and becomes the current one.
  const std::string fr = Shown(c, "text", "fr");
  ASSERT_FALSE(fr.empty()) << Dump(c);
  c.click(fr);
  EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Statistiques").empty(); })) << Dump(c);
  EXPECT_EQ(c.node(fr)->props.value("cls", ""), "langcurrent");
  EXPECT_EQ(c.node(Shown(c, "text", "en"))->props.value("cls", ""), "lang");
}

TEST_F(AdminTest, ProfilesAndGroupsFolders) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  const std::string app = "/VexlorScanSrv_1.0/Application Settings/";
  const std::string odd = "P <b>1<i> & \xc3\xa9";
  ASSERT_EQ(rc.SetInt32(app + "Profiles/" + odd + "/ProfilePriority", 1), 0u);
  ASSERT_EQ(rc.SetInt32(app + "Groups/Mail users/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(app + "Groups/Mail users/Profile", odd), 0u);
  Client c;
  Open(c);
  Login(c, "one", "pw-one");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
  for (const std::string& node : {std::string("Profiles"), std::string("Groups"), std::string("Default"), odd,
                                  std::string("Mail users")})
    EXPECT_FALSE(Shown(c, "text", node).empty()) << node << Dump(c);
  // Every profile has its settings items; "UrlFilteringEnable" is on in the defaults.
  for (const char* item : {"Scanning", "Antispam", "Office control", "Filtering"}) {
    int count = 0;
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == item && c.visible(n.id)) ++count;
    EXPECT_EQ(count, 2) << item;
  }
  // Highest priority first: the odd profile comes before "Default" (in the order the
  // widgets were made; the mirror is ordered by id text, where "w1000" comes before
  // "w999" once the session's widget numbers pass a power of ten).
  std::vector<std::pair<long, std::string>> made;
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == odd || c.textOf(n.id) == "Default")
      made.emplace_back(std::stol(n.id.substr(n.id.find_first_of("0123456789"))), c.textOf(n.id));
  std::sort(made.begin(), made.end());
  std::vector<std::string> order;
  for (auto& m : made) order.push_back(m.second);
  EXPECT_EQ(order, (std::vector<std::string>{odd, "Default"}));
  c.click(Shown(c, "text", "Mail users"));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + HostName() + "/Groups/Mail users"; })) << c.path();
  ASSERT_EQ(rc.sync()->RemoveGroup((app + "Groups/Mail users/").c_str()), 0u);
  ASSERT_EQ(rc.sync()->RemoveGroup((app + "Profiles/" + odd + "/").c_str()), 0u);
}

TEST_F(AdminTest, VersionNodeFollowsTheStatistic) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  for (const char* value : {"", "6.0.2.4"}) {
    SCOPED_TRACE(value);
    ASSERT_EQ(rc.SetString(kVersion, value), 0u);
    Client c;
    Open(c);
    Login(c, "two", "pw-two");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
    EXPECT_EQ(Shown(c, "text", "Version").empty(), std::string(value).empty());
  }
  ASSERT_EQ(rc.RemoveVariable(kVersion), 0u);
}

// The stored locale is read once per process: one console run per stored value.
TEST_F(AdminTest, StoredLocale) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  struct Case {
    const char* stored;
    const char* current;
    const char* loginCaption;
  };
  const Case cases[] = {{"rus", "ru", "Вход"}, {"fr", "fr", "Connexion"}, {"RUS", "en", "Login"}, {"eng", "en", "Login"}};
  int n = 0;
  OwnConsole own;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    ASSERT_EQ(rc.SetString(std::string(kLocalization) + "CurrentLocale", k.stored), 0u);
    WebConsole wc;
    ASSERT_TRUE(wc.Install(root->path() + "/locale" + std::to_string(n++)));
    ASSERT_TRUE(wc.Start(store->Address(), store->Remote())) << wc.proc.Output();
    Client c;
    std::string err;
    ASSERT_TRUE(c.open(wc.port, "/admin", &err)) << err;
    std::string d;
    EXPECT_TRUE(c.waitFor([&] { return !(d = c.find("dialog", k.loginCaption)).empty(); }, 15s)) << Dump(c);
    const std::string link = Shown(c, "text", k.current);
    ASSERT_FALSE(link.empty());
    EXPECT_EQ(c.node(link)->props.value("cls", ""), "langcurrent");
    wc.proc.Stop();
  }
  ASSERT_EQ(rc.SetString(std::string(kLocalization) + "CurrentLocale", ""), 0u);
}

// A first host whose port is closed: "Unable connect host" with its address.
TEST_F(AdminTest, ClosedPort) {
  const int closed = testkit::FreePort();
  OwnConsole own;
  WebConsole wc;
  ASSERT_TRUE(wc.Install(root->path() + "/closed"));
  const std::string address = "127.0.0.1:" + std::to_string(closed);
  ASSERT_TRUE(wc.Start(store->Address(), address)) << wc.proc.Output();
  Client c;
  std::string err;
  ASSERT_TRUE(c.open(wc.port, "/admin", &err)) << err;
  Login(c, "two", "pw-two");
  EXPECT_EQ(ErrorBox(c), "Unable connect host " + address) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  EXPECT_TRUE(Ended(c));
}

// The test build's settings page (type 9, "Notifications"): editable at levels 0 and 2,
// read-only at 1 and 7, where a forged Save is refused by the page and by the client.
TEST_F(AdminTest, TestPageLevelsAndForgedSave) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  ASSERT_EQ(rc.SetString(kTestValue, "stored"), 0u);
  struct Case {
    const char* user;
    bool editable;
  };
  for (const Case& k : {Case{"zero", true}, Case{"one", false}, Case{"two", true}, Case{"seven", false}}) {
    SCOPED_TRACE(k.user);
    Client c;
    Open(c);
    Login(c, k.user, std::string("pw-") + k.user);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notifications").empty(); }, 15s)) << Dump(c);
    c.click(Shown(c, "text", "Notifications"));
    std::string edit;
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("lineedit"))
        if (c.visible(n.id) && n.props.value("v", "") == "stored") edit = n.id;
      return !edit.empty();
    })) << Dump(c) << console->proc.Output();
    const std::string save = Shown(c, "button", "Save");
    ASSERT_FALSE(save.empty());
    const std::string value = std::string("by ") + k.user;
    const int refusedBefore = c.refused();
    c.type(edit, value);
    c.event(edit, "change");
    c.click(save);
    if (k.editable) {
      EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Save result 0").empty(); })) << Dump(c);
      EXPECT_EQ(rc.Value(kTestValue), value);
      ASSERT_EQ(rc.SetString(kTestValue, "stored"), 0u);
    } else {
      EXPECT_TRUE(c.waitFor([&] { return c.refused() > refusedBefore; })) << Dump(c);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(Shown(c, "text", "Save result 0").empty());
      EXPECT_EQ(rc.Value(kTestValue), "stored");
    }
  }
}

// An edited page asks before it is thrown away; Cancel keeps it and the browser's path.
TEST_F(AdminTest, GuardOfAnEditedPage) {
  Client c;
  Open(c);
  Login(c, "two", "pw-two");
  const std::string host = "/" + HostName();
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notifications").empty(); }, 15s)) << Dump(c);
  c.click(Shown(c, "text", "Notifications"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Save").empty(); })) << Dump(c);
  EXPECT_EQ(c.path(), host + "/Notifications");
  std::string edit;
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id)) edit = n.id;
  ASSERT_FALSE(edit.empty());
  c.type(edit, "edited");
  c.event(edit, "change");
  // Another node: the question; Cancel keeps the page and its edit.
  c.click(Shown(c, "text", "Statistics"));
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Warning").empty(); })) << Dump(c);
  EXPECT_FALSE(Shown(c, "text", "Changes will not be saved").empty());
  c.click(Shown(c, "button", "Cancel"));
  ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", "Warning").empty(); }));
  EXPECT_FALSE(Shown(c, "button", "Save").empty());
  EXPECT_TRUE(c.node(edit));
  EXPECT_EQ(c.path(), host + "/Notifications");
  // Back in the browser asks too; Cancel puts the path back.
  c.event(edit, "path", Json(host));
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Warning").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Cancel"));
  ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", "Warning").empty(); }));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Notifications"; })) << c.path();
  EXPECT_EQ(Selected(c), "Notifications");
  // Ok drops the edit and shows the new page.
  c.click(Shown(c, "text", "Statistics"));
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Warning").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Statistics" && Shown(c, "button", "Save").empty(); }))
      << c.path() << Dump(c);
  // A page without edits goes without a question.
  c.click(Shown(c, "text", "Incidents"));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Incidents"; }));
  EXPECT_TRUE(c.find("dialog", "Warning").empty());
}

// The host's start page lists its nodes; a click selects the node; back and forward too.
TEST_F(AdminTest, RootLinkListAndHistory) {
  Client c;
  Open(c);
  Login(c, "one", "pw-one");  // a read-only user may still follow the links
  const std::string host = "/" + HostName();
  std::vector<std::string> items;
  ASSERT_TRUE(c.waitFor([&] {
    items.clear();
    for (auto& n : c.all("container"))
      if (n.props.value("cls", "") == "linkitem" && c.visible(n.id)) items.push_back(n.id);
    return items.size() == 6;
  }, 15s)) << Dump(c);
  // The items by their texts (widget ids do not follow the page's order).
  std::string statistics;
  for (auto& i : items)
    if (c.textOf(c.node(i)->kids[1]) == "Statistics") statistics = i;
  ASSERT_FALSE(statistics.empty()) << Dump(c);
  c.click(statistics);
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Statistics"; })) << c.path();
  // A link naming a child of the host selects that child: the profiles folder.
  c.event(Shown(c, "text", "en"), "path", Json(host));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Profiles").empty(); })) << Dump(c);
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == HostName(); })) << Selected(c);
  std::string profilesLink;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("container"))
      if (n.props.value("cls", "") == "linkitem" && c.visible(n.id) && c.textOf(n.kids[1]) == "Profiles")
        profilesLink = n.id;
    return !profilesLink.empty();
  }, 15s)) << Dump(c);
  c.click(profilesLink);
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Profiles"; })) << Selected(c);
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Profiles"; })) << c.path();
  // Forward to a node by its path; a path of no node leaves the page as it is.
  c.event(Shown(c, "text", "en"), "path", Json(host + "/Quarantine"));
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Quarantine"; })) << Selected(c);
  c.event(Shown(c, "text", "en"), "path", Json(host + "/Nothing"));
  EXPECT_TRUE(c.waitFor([&] { return c.path() == host + "/Quarantine"; })) << c.path();
}

// The edition keys of this computer decide the host's additional-settings node and link, and
// the profile page's "Office control" link.
TEST_F(AdminTest, EditionEntries) {
  const std::u16string exchange = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for Microsoft Exchange\\Settings";
  const std::u16string firewall = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  auto links = [](Client& c, std::size_t count) {
    std::vector<std::string> texts;
    c.waitFor([&] {
      texts.clear();
      for (auto& n : c.all("container"))
        if (n.props.value("cls", "") == "linkitem" && c.visible(n.id)) texts.push_back(c.textOf(n.kids[1]));
      return texts.size() == count;
    }, 15s);
    std::sort(texts.begin(), texts.end());
    return texts;
  };
  for (bool installed : {false, true}) {
    SCOPED_TRACE(installed);
    if (installed) {
      ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, exchange, u"Installdir", u"C:\\Vexlor"), ERROR_SUCCESS);
      ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, firewall, u"Installdir", u"C:\\Vexlor"), ERROR_SUCCESS);
    }
    Client c;
    Open(c);
    Login(c, "one", "pw-one");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
    std::vector<std::string> root = {"Groups", "Incidents", "Notifications", "Profiles", "Quarantine", "Statistics"};
    if (installed) root.insert(root.begin(), "Additional settings");
    EXPECT_EQ(links(c, root.size()), root) << Dump(c);
    EXPECT_EQ(Shown(c, "text", "Additional settings").empty(), !installed) << Dump(c);
    c.click(Shown(c, "text", "Default"));
    std::vector<std::string> profile = {"Antispam", "Filtering", "Scanning"};
    if (installed) profile.insert(profile.begin() + 2, "Office control");
    EXPECT_EQ(links(c, profile.size()), profile) << Dump(c);
    EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + HostName() + "/Profiles/Default"; })) << c.path();
    if (installed) {
      for (auto& n : c.all("text"))
        if (c.visible(n.id) && c.textOf(n.id) == "Additional settings") c.click(n.id);
      EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + HostName() + "/AdditionalSettings"; })) << c.path();
    }
  }
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup");
}

// The host node's menu (for the writing levels only): "Add host" asks for an address, marks
// what is no address, and makes a host that logs in on its own; "Remove host" asks first and
// ends the session with the last host.
TEST_F(AdminTest, HostMenuAddAndRemove) {
  auto hostItems = [](Client& c) {
    int n = 0;
    for (auto& t : c.all("text"))
      if (c.visible(t.id) && c.textOf(t.id) == HostName()) ++n;
    return n;
  };
  auto firstHost = [](Client& c) { return Shown(c, "text", HostName()); };
  {
    Client ro;
    Open(ro);
    Login(ro, "one", "pw-one");
    ASSERT_TRUE(ro.waitFor([&] { return !Shown(ro, "text", "Quarantine").empty(); }, 15s)) << Dump(ro);
    ro.rightClick(firstHost(ro));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Shown(ro, "menuitem", "Add host").empty()) << Dump(ro);
  }
  Client c;
  Open(c);
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
  auto menu = [&](const char* item) {
    c.rightClick(firstHost(c));
    EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", item).empty(); })) << Dump(c);
    c.event(Shown(c, "menuitem", item), "select");
  };
  auto addDialog = [&](std::string* edit) {
    std::string d;
    EXPECT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Add host");
      return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 1;
    })) << Dump(c);
    if (!d.empty() && EditsIn(c, d).size() == 1) *edit = EditsIn(c, d)[0];
    return d;
  };
  menu("Add host");
  std::string edit;
  std::string d = addDialog(&edit);
  ASSERT_FALSE(edit.empty());
  struct Case {
    const char* address;
    bool valid;
  };
  for (const Case& k : {Case{"192.168.0.10:2056", true}, Case{"server_1.local:2056", true}, Case{"300.1.1.1:80", true},
                        Case{"my-host:2056", false}, Case{"host:1", false}, Case{"host:123456", false},
                        Case{"host", false}, Case{"", false}}) {
    SCOPED_TRACE(k.address);
    c.type(edit, k.address);
    c.event(edit, "change");
    EXPECT_TRUE(c.waitFor([&] {
      auto n = c.node(edit);
      return n && n->props.value("inv", false) == !k.valid;
    })) << c.node(edit)->props.dump();
  }
  c.click(Shown(c, "button", "Cancel"));
  EXPECT_TRUE(c.waitFor([&] { return !c.visible(d) || !c.node(d); })) << Dump(c);
  EXPECT_EQ(hostItems(c), 1);

  // Enter adds the host: its own item and its own log-in; Cancel there removes only it.
  menu("Add host");
  d = addDialog(&edit);
  ASSERT_FALSE(edit.empty());
  c.type(edit, store->Remote());
  c.event(d, "enter");
  EXPECT_TRUE(c.waitFor([&] { return hostItems(c) == 2; })) << Dump(c);
  const std::string login = LoginDialog(c);
  ASSERT_FALSE(login.empty()) << Dump(c);
  c.click(Shown(c, "button", "Cancel"));
  EXPECT_TRUE(c.waitFor([&] { return hostItems(c) == 1; })) << Dump(c);
  EXPECT_FALSE(c.gone());

  // Remove host: Cancel keeps it, Ok removes the last host and ends the session.
  auto question = [&] {
    std::string box;
    c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id) && n.props.value("title", "") == "Remove host") box = n.id;
      return !box.empty();
    });
    return box;
  };
  menu("Remove host");
  ASSERT_FALSE(question().empty()) << Dump(c);
  c.click(Shown(c, "button", "Cancel"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(hostItems(c), 1);
  menu("Remove host");
  ASSERT_FALSE(question().empty()) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  EXPECT_TRUE(Ended(c));
}

// A store that goes away and comes back: writes fail meanwhile and the page shows the
// store's answer, the session goes on, and once the client has logged in again the same
// page writes again.
TEST_F(AdminTest, StoreRestartedMidSession) {
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  ASSERT_EQ(rc.SetString(kTestValue, "stored"), 0u);
  rc.Disconnect();
  OwnConsole own;
  WebConsole wc;
  ASSERT_TRUE(wc.Install(root->path() + "/restart", true));
  ASSERT_TRUE(wc.Start(store->Address(), store->Remote(), {{"VXL_XFER_RECONNECT_MS", "200"}})) << wc.proc.Output();
  Client c;
  std::string err;
  ASSERT_TRUE(c.open(wc.port, "/admin", &err)) << err;
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notifications").empty(); }, 15s)) << Dump(c);
  c.click(Shown(c, "text", "Notifications"));
  std::string edit;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("lineedit"))
      if (c.visible(n.id) && n.props.value("v", "") == "stored") edit = n.id;
    return !edit.empty();
  })) << Dump(c);
  auto result = [&] {
    for (auto& n : c.all("text"))
      if (c.visible(n.id) && c.textOf(n.id).compare(0, 12, "Save result ") == 0) return c.textOf(n.id).substr(12);
    return std::string();
  };
  store->Stop();
  c.type(edit, "while away");
  c.event(edit, "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(c.waitFor([&] { return !result().empty(); }, 30s)) << Dump(c);
  EXPECT_NE(result(), "0");
  EXPECT_FALSE(c.gone());
  ASSERT_TRUE(store->Start()) << store->Output();
  // Save again until the client is back (it logs in again after its pause).
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (result() != "0" && std::chrono::steady_clock::now() < until) {
    c.click(Shown(c, "button", "Save"));
    c.waitFor([&] { return result() == "0"; }, 1s);
  }
  EXPECT_EQ(result(), "0") << Dump(c) << wc.proc.Output();
  EXPECT_FALSE(c.gone());
  ASSERT_TRUE(rc.Connect(*store));
  EXPECT_EQ(rc.Value(kTestValue), "while away");
  ASSERT_EQ(rc.SetString(kTestValue, "stored"), 0u);
}

// A session whose browser went away ends after the disconnect time-out: its store
// connection and its threads go with it, session after session.
TEST_F(AdminTest, IdleSessionsLetGo) {
  OwnConsole own;
  WebConsole wc;
  ASSERT_TRUE(wc.Install(root->path() + "/idle"));
  testkit::WriteFile(wc.dir + "/wt_config.xml",
                     "<wt-config><threads>4</threads><disconnect-timeout>1</disconnect-timeout></wt-config>");
  ASSERT_TRUE(wc.Start(store->Address(), store->Remote())) << wc.proc.Output();
  const pid_t pid = wc.proc.pid();
  const int port = PortOf(store->Remote());
  int threadsBefore = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    {
      Client c;
      std::string err;
      ASSERT_TRUE(c.open(wc.port, "/admin", &err)) << err;
      if (round == 0) {
        // The first session joins the bus once for the process; count from its log-in dialog on.
        ASSERT_FALSE(LoginDialog(c).empty()) << Dump(c);
        threadsBefore = ThreadCount(pid);
      }
      const int connectionsBefore = ConnectionsTo(pid, port);
      Login(c, "zero", "pw-zero");
      ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
      EXPECT_GT(ConnectionsTo(pid, port), connectionsBefore);
      c.close();
      EXPECT_TRUE(testkit::WaitFor([&] { return ConnectionsTo(pid, port) <= connectionsBefore; }, 20s))
          << ConnectionsTo(pid, port) << " " << connectionsBefore;
    }
    EXPECT_TRUE(testkit::WaitFor([&] { return ThreadCount(pid) <= threadsBefore; }, 20s))
        << ThreadCount(pid) << " " << threadsBefore;
  }
}

// A logout lets the session's store connection and threads go as the time-out does; a
// console stopped under a logged-in session (its settings client already closed when the
// session goes) exits cleanly.
TEST_F(AdminTest, LogoutAndStopLetGo) {
  OwnConsole own;
  WebConsole wc;
  ASSERT_TRUE(wc.Install(root->path() + "/logout"));
  ASSERT_TRUE(wc.Start(store->Address(), store->Remote())) << wc.proc.Output();
  const pid_t pid = wc.proc.pid();
  const int port = PortOf(store->Remote());
  int threadsBefore = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Client c;
    std::string err;
    ASSERT_TRUE(c.open(wc.port, "/admin", &err)) << err;
    ASSERT_FALSE(LoginDialog(c).empty()) << Dump(c);
    if (round == 0) threadsBefore = ThreadCount(pid);
    const int connectionsBefore = ConnectionsTo(pid, port);
    Login(c, "zero", "pw-zero");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Logout (zero)").empty(); }, 15s)) << Dump(c);
    EXPECT_GT(ConnectionsTo(pid, port), connectionsBefore);
    c.click(Shown(c, "text", "Logout (zero)"));
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Ok").empty(); })) << Dump(c);
    c.click(Shown(c, "button", "Ok"));
    EXPECT_TRUE(Ended(c));
    EXPECT_TRUE(testkit::WaitFor([&] { return ConnectionsTo(pid, port) <= connectionsBefore; }, 20s))
        << ConnectionsTo(pid, port) << " " << connectionsBefore;
    EXPECT_TRUE(testkit::WaitFor([&] { return ThreadCount(pid) <= threadsBefore; }, 20s))
        << ThreadCount(pid) << " " << threadsBefore;
  }
  // Stopped with a session logged in and one at its log-in dialog.
  Client in, waiting;
  std::string err;
  ASSERT_TRUE(in.open(wc.port, "/admin", &err)) << err;
  Login(in, "two", "pw-two");
  ASSERT_TRUE(in.waitFor([&] { return !Shown(in, "text", "Logout (two)").empty(); }, 15s)) << Dump(in);
  ASSERT_TRUE(waiting.open(wc.port, "/admin", &err)) << err;
  ASSERT_FALSE(LoginDialog(waiting).empty()) << Dump(waiting);
  EXPECT_EQ(wc.proc.Stop(30s), 0) << wc.proc.Output();
  const std::string out = wc.proc.Output();
  EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out;
  EXPECT_EQ(out.find("runtime error"), std::string::npos) << out;
  // The store serves on.
  testkit::StoreConsole rc;
  ASSERT_TRUE(rc.Connect(*store));
  EXPECT_NE(rc.Value(std::string(kUsers) + "two/UserLevel"), "-");
}

// The test page's table: widths by weight at each size report, the column chooser behind a
// right click on a header (untitled columns never offered), Ok applying at once.
TEST_F(AdminTest, TableColumnsChooser) {
  Client c;
  Open(c);
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notifications").empty(); }, 15s)) << Dump(c);
  c.click(Shown(c, "text", "Notifications"));
  std::string view;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("itemview"))
      if (c.visible(n.id) && n.props.value("cls", "").find("treeview") == std::string::npos) view = n.id;
    return !view.empty();
  })) << Dump(c);
  auto widths = [&] {
    std::string out;
    const auto node = c.node(view);
    if (!node) return out;
    const Json cols = node->props.value("cols", Json::array());
    for (auto& col : cols)
      out += (col.value("hid", false) ? std::string("-") : col.value("w", std::string("?"))) + " ";
    return out;
  };
  c.event(view, "size", Json{{"w", 620}, {"h", 300}});
  EXPECT_TRUE(c.waitFor([&] { return widths() == "68px 143px 293px 68px "; })) << widths();
  auto header = [&](int col) {
    const auto node = c.node(view);
    return node ? node->props.value("hdr", Json::array()).at(col).get<std::string>() : std::string();
  };
  auto menuItem = [&] { return Shown(c, "menuitem", "Select Columns..."); };
  // A left release does nothing; a right one offers the chooser.
  c.event(header(1), "mup", Json{{"b", 0}});
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(menuItem().empty());
  c.event(header(1), "mup", Json{{"b", 2}, {"x", 10}, {"y", 10}});
  ASSERT_TRUE(c.waitFor([&] { return !menuItem().empty(); })) << Dump(c);
  c.event(menuItem(), "select");
  auto dialogShown = [&] {
    const std::string d = c.find("dialog", "Select Columns");
    return !d.empty() && c.visible(d);
  };
  ASSERT_TRUE(c.waitFor(dialogShown)) << Dump(c);
  std::map<std::string, std::string> boxes;
  for (auto& n : c.all("checkbox"))
    if (c.visible(n.id)) boxes[c.textOf(n.id)] = n.id;
  ASSERT_EQ(boxes.size(), 3u) << Dump(c);  // the untitled column is not offered
  for (auto& b : boxes) EXPECT_TRUE(c.node(b.second)->props.value("v", false)) << b.first << c.node(b.second)->props.dump();
  c.setChecked(boxes["Name"], false);
  c.click(Shown(c, "button", "Ok"));
  // 3 visible columns and weights 2 and 4: 600 / 7 = 85 each unit, at once.
  EXPECT_TRUE(c.waitFor([&] { return widths() == "- 163px 333px 78px "; })) << widths();
  // Cancel changes nothing; the hidden column is still offered, unchecked.
  c.event(header(2), "mup", Json{{"b", 2}});
  ASSERT_TRUE(c.waitFor([&] { return !menuItem().empty(); })) << Dump(c);
  c.event(menuItem(), "select");
  ASSERT_TRUE(c.waitFor(dialogShown)) << Dump(c);
  boxes.clear();
  for (auto& n : c.all("checkbox"))
    if (c.visible(n.id)) boxes[c.textOf(n.id)] = n.id;
  ASSERT_EQ(boxes.size(), 3u) << Dump(c);
  EXPECT_FALSE(c.node(boxes["Name"])->props.value("v", true));
  c.setChecked(boxes["Kind"], false);
  c.click(Shown(c, "button", "Cancel"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(widths(), "- 163px 333px 78px ");
}

// The test page's upload button: a file arrives and the button takes the next one; a file
// over the server's limit is reported with its size; a read-only page has no upload control.
// Each wait is for the server's answer (30 s: the answers come late on a loaded machine).
TEST_F(AdminTest, UploadButton) {
  auto page = [&](Client& c, const char* user) {
    Open(c);
    Login(c, user, std::string("pw-") + user);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notifications").empty(); }, 15s)) << Dump(c);
    c.click(Shown(c, "text", "Notifications"));
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Import").empty(); }, 30s)) << Dump(c);
  };
  auto body = [](const std::string& name, const std::string& data) {
    return "--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name +
           "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--B0und--\r\n";
  };
  Client c;
  page(c, "zero");
  auto send = [&](const std::string& name, const std::string& data) {
    std::string id;
    for (auto& n : c.all("fileupload"))
      if (c.visible(n.id)) id = n.id;
    EXPECT_FALSE(id.empty()) << Dump(c);
    c.event(id, "change", Json(name));
    std::string url;
    c.waitFor(
        [&] {
          url = c.node(id)->props.value("up", "");
          return !url.empty();
        },
        30s);
    EXPECT_FALSE(url.empty()) << Dump(c);
    return wttest::httpsGet(console->port, url, c.cookie(), "POST", body(name, data),
                            {{"Content-Type", "multipart/form-data; boundary=B0und"}, {"X-Wt-Token", c.token()}})
        .status;
  };
  auto shown = [&](const std::string& prefix) {
    return c.waitFor(
        [&] {
          for (auto& n : c.all("text"))
            if (c.visible(n.id) && c.textOf(n.id).compare(0, prefix.size(), prefix) == 0) return true;
          return false;
        },
        30s);
  };
  EXPECT_EQ(send("list.txt", "first"), 200);
  EXPECT_TRUE(shown("uploaded list.txt first")) << Dump(c);
  const std::string big(70000, 'x');
  EXPECT_EQ(send("big.txt", big), 413);
  EXPECT_TRUE(shown("too large ")) << Dump(c);
  EXPECT_EQ(send("again.txt", "second"), 200);
  EXPECT_TRUE(shown("uploaded again.txt second")) << Dump(c);
  EXPECT_TRUE(c.node(Shown(c, "button", "Import"))->props.value("dis", false) == false);

  Client ro;
  page(ro, "one");
  for (auto& n : ro.all("fileupload")) EXPECT_FALSE(ro.visible(n.id)) << n.id;
}

// The same console in chromium (Playwright), when node and chromium are on this machine.
TEST_F(AdminTest, Chromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  const std::string work = root->path() + "/browser";
  const std::string cmd = "node '" + std::string(VXL_ADMIN_SOURCE_DIR) + "/tests/admin_browser.mjs' " +
                          std::to_string(console->port) + " '" + console->dir + "/.server.pem.crt' '" + work +
                          "' two pw-two 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  std::cout << out;
}

// A first host that takes the connection and never answers: only the session that logs in
// waits, then gets "Unable connect host"; another session is served meanwhile.
TEST_F(AdminTest, SilentHost) {
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  OwnConsole own;
  WebConsole wc;
  ASSERT_TRUE(wc.Install(root->path() + "/silent"));
  ASSERT_TRUE(wc.Start(store->Address(), address, {{"VXL_XFER_TICK_MS", "100"}, {"VXL_XFER_TIMEOUT_TICKS", "30"}}))
      << wc.proc.Output();
  Client a;
  std::string err;
  ASSERT_TRUE(a.open(wc.port, "/admin", &err)) << err;
  Login(a, "two", "pw-two");
  // While the first one waits, a second session is served.
  Client b;
  ASSERT_TRUE(b.open(wc.port, "/admin", &err)) << err;
  EXPECT_FALSE(LoginDialog(b).empty()) << Dump(b);
  EXPECT_EQ(ErrorBox(a), "Unable connect host " + address) << Dump(a);
  ::close(silent);
}
