// The profiles, groups and group pages of the administration console as the web console
// serves them: a real store seeded with the installation's default settings, webconsole -d
// with the plug-in, the page driven through the protocol test client and the store read
// back through a second client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <iostream>
#include <thread>

#include "ldap_guid.h"
#include "service/service.h"
#include "testkit/slapd.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using wttest::Client;
using wttest::Json;

namespace {

const char kRootPassword[] = "groups-pages-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
const std::string kApp = "/VexlorScanSrv_1.0/Application Settings/";
const std::string kProfiles = kApp + "Profiles/";
const std::string kGroups = kApp + "Groups/";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {0};
  ::gethostname(name, sizeof name - 1);
  return name;
}

using Rows = std::vector<std::vector<std::string>>;

struct PagesTest : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static testkit::Process* console;
  static int port;
  static std::string dir;
  // Called once the store is seeded, before the web console starts.
  static std::function<void()> beforeConsole;

  static bool Run(const std::string& program, const std::vector<std::string>& args) {
    testkit::Process::Options o;
    o.args = args;
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root->path()}};
    testkit::Process p(testkit::BuildFile(program), o);
    return p.Wait(120s) == 0;
  }

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    ASSERT_TRUE(Run("settingstool", {"-l", "xml", testkit::BuildFile("default_settings.xml")}));
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    for (const char* u : {"zero", "one"}) {
      ASSERT_EQ(rc.sync()->CreateGroup((std::string(kUsers) + u + "/").c_str()), 0u) << u;
      ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(std::string(kUsers) + u + "/UserLevel") != "-"; }, 30s));
      ASSERT_EQ(rc.sync()->SetPasswordValue((std::string(kUsers) + u + "/Password").c_str(),
                                            ("pw-" + std::string(u)).c_str(), 0), 0u);
    }
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "zero/UserLevel", 0), 0u);
    ASSERT_EQ(rc.SetUInt32(std::string(kUsers) + "one/UserLevel", 1), 0u);

    if (beforeConsole) {
      beforeConsole();
      if (::testing::Test::HasFatalFailure()) return;
    }
    dir = root->path() + "/WebConsole";
    ASSERT_TRUE(testkit::InstallPrograms(dir, {"webconsole"}));
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile(f), dir + "/" + f));
    ASSERT_EQ(system(("cp -r '" + std::string(VXL_WC_SOURCE_DIR) + "/root' '" + dir + "/root'").c_str()), 0);
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>4</threads><disconnect-timeout>5</disconnect-timeout></wt-config>");
    wttest::makeCertificate(dir);
    wttest::makeDhParams(dir, 512, "dh512.pem");
    port = testkit::FreePort();
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", store->Address()}, {"KVD_REMOTE_ADDRESS", store->Remote()},
             {"KVD_WC_CONNECT_PAUSE_MS", "50"}};
    console = new testkit::Process();
    ASSERT_TRUE(console->Start(dir + "/webconsole", o));
    testkit::WaitFor([&] { return testkit::PortOpen(port) || !console->Running(); }, 30s);
    ASSERT_TRUE(testkit::PortOpen(port)) << console->Output();
  }
  static void TearDownTestSuite() {
    if (console) {
      console->Stop();
      // The web console ran these pages under the sanitizers: no report of theirs.
      const std::string out = console->Output();
      for (const char* report : {"ERROR: AddressSanitizer", "runtime error:", "ERROR: LeakSanitizer"})
        if (out.find(report) != std::string::npos) ADD_FAILURE() << "the web console reported: " << report << "\n" << out;
    }
    delete console;
    delete store;
    delete root;
  }

  void SetUp() override { ASSERT_TRUE(rc.Connect(*store)); }

  // ---------------------------------------------------------------- the page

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
  static long Num(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }
  static std::vector<std::string> In(Client& c, const std::string& kind, const std::string& ancestor) {
    std::vector<std::string> out;
    for (auto& n : c.all(kind)) {
      if (!c.visible(n.id)) continue;
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == ancestor) {
          out.push_back(n.id);
          break;
        }
    }
    std::sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) { return Num(x) < Num(y); });
    return out;
  }
  static std::string Dialog(Client& c, const std::string& title, std::chrono::milliseconds wait = 5s) {
    std::string d;
    c.waitFor([&] {
      d.clear();
      for (auto& n : c.all("dialog"))
        if (c.visible(n.id) && n.props.value("title", "") == title) d = n.id;
      return !d.empty();
    }, wait);
    return d;
  }
  // The text of the error box shown last, and its Ok pressed.
  static std::string TakeErrorBox(Client& c) {
    std::string text, id;
    c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id) && n.props.value("title", "") == "Error") {
          text = n.props.value("text", "");
          id = n.id;
        }
      return !id.empty();
    });
    if (!id.empty()) {
      for (auto& b : In(c, "button", id))
        if (c.textOf(b) == "Ok") c.click(b);
      c.waitFor([&] { return !c.visible(id); });
    }
    return text;
  }
  static int ErrorBoxes(Client& c) {
    int n = 0;
    for (auto& m : c.all("messagebox"))
      if (c.visible(m.id)) ++n;
    return n;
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
  static void Login(Client& c, const std::string& user) {
    std::string err;
    ASSERT_TRUE(c.open(port, "/admin", &err)) << err;
    std::string d;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Login");
      return !d.empty() && c.visible(d) && In(c, "lineedit", d).size() == 2;
    }, 15s)) << Dump(c);
    auto edits = In(c, "lineedit", d);
    c.type(edits[0], user);
    c.type(edits[1], "pw-" + user);
    c.event(d, "enter");
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
  }
  static void Open(Client& c, const std::string& node) {
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", node).empty(); })) << node << Dump(c);
    c.click(Shown(c, "text", node));
  }
  // A session handles its events one after another: once the page of a later click shows,
  // everything the earlier clicks wrote is in the store. A wait on one of an action's
  // writes may end before the others (a message came between them); the test removes
  // nothing an action may still write to.
  static void Settled(Client& c) {
    Open(c, "Statistics");
    ASSERT_TRUE(c.waitFor([&] {
      const std::string p = c.path();
      return p.size() > 11 && p.compare(p.size() - 11, 11, "/Statistics") == 0;
    }, 30s)) << c.path() << Dump(c);
  }
  static std::string Table(Client& c) {
    std::string t;
    c.waitFor([&] {
      for (auto& n : c.all("itemview"))
        if (c.visible(n.id) && n.props.value("cls", "").find("treeview") == std::string::npos) t = n.id;
      return !t.empty();
    });
    return t;
  }
  // The texts of the table's rows, shown columns only.
  static Rows RowsOf(Client& c, const std::string& table) {
    Rows rows;
    auto n = c.node(table);
    if (!n || !n->props.contains("rows")) return rows;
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
    for (auto& r : n->props["rows"]) {
      std::vector<std::string> row;
      for (auto& cell : r["c"])
        if (cell.is_string()) row.push_back(textIn(cell.get<std::string>()));
      rows.push_back(row);
    }
    return rows;
  }
  static std::vector<std::string> Column(const Rows& rows, size_t c) {
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r.size() > c ? r[c] : "");
    return out;
  }
  static void ClickRow(Client& c, const std::string& table, int row) {
    c.event(table, "iclick", {{"r", row}, {"c", 0}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
  }
  // Types the name into the open name dialog and presses Enter (or Escape).
  static void AnswerName(Client& c, const std::string& caption, const std::string& name, bool enter = true) {
    const std::string d = Dialog(c, caption);
    ASSERT_FALSE(d.empty()) << caption << Dump(c);
    auto edits = In(c, "lineedit", d);
    ASSERT_EQ(edits.size(), 1u) << Dump(c);
    c.type(edits[0], name);
    c.event(edits[0], enter ? "enter" : "escape");
    ASSERT_TRUE(c.waitFor([&] { return !c.visible(d) || !c.node(d); })) << Dump(c);
  }
  static void Confirm(Client& c, const std::string& caption, bool ok = true) {
    const std::string d = Dialog(c, caption);
    ASSERT_FALSE(d.empty()) << caption << Dump(c);
    for (auto& b : In(c, "button", d))
      if (c.textOf(b) == (ok ? "Ok" : "Cancel")) c.click(b);
    ASSERT_TRUE(c.waitFor([&] { return !c.node(d) || !c.visible(d); })) << Dump(c);
  }

  // ---------------------------------------------------------------- the store

  std::int32_t Priority(const std::string& profile) {
    const std::string v = rc.Value(kProfiles + profile + "/ProfilePriority");
    return v == "-" ? -1 : std::stoi(v);
  }
  // A profile with the two settings the profiles table shows.
  void MakeProfile(const std::string& name, std::int32_t priority) {
    ASSERT_EQ(rc.SetInt32(kProfiles + name + "/ProfilePriority", priority), 0u);
    ASSERT_EQ(rc.SetBoolean(kProfiles + name + "/Antispam/AntispamEnable", true), 0u);
    ASSERT_EQ(rc.SetBoolean(kProfiles + name + "/Filtering/FilteringEnable", false), 0u);
  }
  void RemoveProfilesBut() {
    for (const char* p : {"P1", "P2", "P3", "P1x", "Fresh", "Seeded", "Browser profile"})
      rc.sync()->RemoveGroup((kProfiles + p + "/").c_str());
    rc.SetInt32(kProfiles + "Default/ProfilePriority", 0);
  }

  testkit::StoreConsole rc;
};

testkit::TempRoot* PagesTest::root = nullptr;
testkit::Store* PagesTest::store = nullptr;
testkit::Process* PagesTest::console = nullptr;
int PagesTest::port = 0;
std::string PagesTest::dir;
std::function<void()> PagesTest::beforeConsole;

// The pages with a directory: slapd loaded with the directory tests' LDIF, the accessor's
// settings in the store, and the components host with the accessor registered, found by
// the web console through the environment it inherits.
struct DirectoryPagesTest : PagesTest {
  static testkit::Slapd* slapd;

  static bool Register(const std::vector<std::string>& args, const std::string& program) {
    testkit::Process::Options o;
    o.args = args;
    testkit::Process p(testkit::BuildFile(program), o);
    return p.Wait(60s) == 0;
  }
  static void SetUpTestSuite() {
    beforeConsole = [] {
      slapd = new testkit::Slapd();
      std::string error;
      ASSERT_TRUE(slapd->Start(root->path() + "/slapd", std::string(VXL_DIRECTORY_TESTS) + "/directory.ldif", &error))
          << error;
      ::setenv("VXL_GC_SERVER", "127.0.0.1", 1);
      ::setenv("VXL_GC_PORT", std::to_string(slapd->gcPort()).c_str(), 1);
      ::setenv("VXL_LDAP_PORT", std::to_string(slapd->ldapPort()).c_str(), 1);
      ::setenv("LDAPTLS_CACERT", slapd->caFile().c_str(), 1);
      ::setenv("VXL_LDAP_TIMEOUT_MS", "5000", 1);
      testkit::StoreConsole sc;
      ASSERT_TRUE(sc.Connect(*store));
      const std::string ad = "/VexlorADAccessor_1.0/Application Settings/";
      ASSERT_EQ(sc.SetString(ad + "ADAccUserName", "svcreader"), 0u);
      sc.CreateGroups(ad + "ADAccPassword");
      ASSERT_EQ(sc.sync()->SetPasswordValue((ad + "ADAccPassword").c_str(), "reader-secret", 0), 0u);
      ASSERT_EQ(sc.SetUInt32(ad + "ADCacheResetTimeout", 3600), 0u);
      ASSERT_EQ(sc.SetString(ad + "ADCacheLibPath", ""), 0u);
      ASSERT_EQ(sc.SetString(ad + "ADCacheDBPath", ""), 0u);
      ASSERT_TRUE(Register({"-RegServer"}, "comphost"));
      ASSERT_TRUE(Register({testkit::BuildFile("libdirlookup.so")}, "vxlregmodule"));
    };
    PagesTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    PagesTest::TearDownTestSuite();
    vxl::svc::StopService(u"Vexlor for QRS Components Host", 20000);
    delete slapd;
    slapd = nullptr;
    beforeConsole = nullptr;
  }

  static std::string DirectoryGuid(const std::string& cn) {
    return grouptest::DirectoryGuid(*slapd, "dc=test,dc=example", cn);
  }
};

testkit::Slapd* DirectoryPagesTest::slapd = nullptr;

}  // namespace

// Profiles from the page's buttons: create with priorities above the others, the table and
// the tree highest first, refused names with their boxes, the arrows, rename and removal.
TEST_F(PagesTest, ProfilesPage) {
  RemoveProfilesBut();
  ASSERT_EQ(rc.SetString(kGroups + "Mail/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetInt32(kGroups + "Mail/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Mail/ItemList", ""), 0u);
  Client c;
  Login(c, "zero");
  Open(c, "Profiles");
  std::string table = Table(c);
  ASSERT_FALSE(table.empty()) << Dump(c);
  EXPECT_TRUE(c.waitFor([&] { return Column(RowsOf(c, table), 0) == std::vector<std::string>{"Default"}; }))
      << Dump(c);
  for (const char* name : {"P1", "P2", "P3"}) {
    SCOPED_TRACE(name);
    c.click(Shown(c, "button", "Create profile"));
    AnswerName(c, "Create profile", name);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", name).empty(); })) << Dump(c);
  }
  EXPECT_EQ(Priority("P1"), 1);
  EXPECT_EQ(Priority("P2"), 2);
  EXPECT_EQ(Priority("P3"), 3);
  EXPECT_EQ(rc.Value(kApp + "UseMultipleProfiles"), "true");
  table = Table(c);
  EXPECT_TRUE(c.waitFor([&] {
    return Column(RowsOf(c, table), 0) == std::vector<std::string>{"P3", "P2", "P1", "Default"};
  })) << Dump(c);

  // Names refused with their boxes; nothing written.
  struct Refused {
    std::string name, box;
  };
  for (const Refused& k : {Refused{"Default", "Profile Default already exists"}, Refused{"P1", "Profile P1 already exists"},
                           Refused{"", "Unable to create the profile"}, Refused{"a/b", "Unable to create the profile"}}) {
    SCOPED_TRACE(k.name);
    c.click(Shown(c, "button", "Create profile"));
    AnswerName(c, "Create profile", k.name);
    EXPECT_EQ(TakeErrorBox(c), k.box) << Dump(c);
  }
  EXPECT_EQ(rc.Value(kProfiles + "a/ProfilePriority"), "-");
  // Escape cancels.
  c.click(Shown(c, "button", "Create profile"));
  AnswerName(c, "Create profile", "Escaped", false);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rc.Value(kProfiles + "Escaped/ProfilePriority"), "-");

  // With no row chosen, Rename and Remove say so.
  for (const char* button : {"Rename profile", "Remove profile"}) {
    c.click(Shown(c, "button", button));
    EXPECT_EQ(TakeErrorBox(c), "Select a profile in the list first.") << button;
  }

  // Down on P3 (row 0): P3 and P2 swap; up again puts them back; up on the top row and down
  // on priority 1 change nothing.
  ClickRow(c, table, 0);
  std::string up, down;
  for (auto& n : c.all("image"))
    if (c.visible(n.id)) {
      if (n.props.value("src", "") == "/icons/arrow_up.bmp") up = n.id;
      if (n.props.value("src", "") == "/icons/arrow_down.bmp") down = n.id;
    }
  ASSERT_FALSE(up.empty() || down.empty()) << Dump(c);
  c.click(down);
  EXPECT_TRUE(c.waitFor([&] { return Priority("P3") == 2 && Priority("P2") == 3; }));
  EXPECT_TRUE(c.waitFor([&] {
    return Column(RowsOf(c, table), 0) == std::vector<std::string>{"P2", "P3", "P1", "Default"};
  })) << Dump(c);
  c.click(up);
  EXPECT_TRUE(c.waitFor([&] { return Priority("P3") == 3 && Priority("P2") == 2; }));
  c.click(up);  // the top row: no partner
  ClickRow(c, table, 2);  // P1, priority 1
  c.click(down);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Priority("P1"), 1);
  EXPECT_EQ(Priority("Default"), 0);
  EXPECT_EQ(Priority("P3"), 3);

  // Rename P1 with a group on it: the group follows, the priority stays.
  ASSERT_EQ(rc.SetString(kGroups + "Mail/Profile", "P1"), 0u);
  ClickRow(c, table, 2);
  c.click(Shown(c, "button", "Rename profile"));
  AnswerName(c, "Rename profile", "P1x");
  EXPECT_TRUE(c.waitFor([&] { return Priority("P1x") == 1; }));
  // The group is bound again once the profile stands under its new name.
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "Mail/Profile") == "P1x"; })) << rc.Value(kGroups + "Mail/Profile");
  EXPECT_TRUE(c.waitFor([&] { auto names = Column(RowsOf(c, table), 0); return names.size() == 4 && names[2] == "P1x"; })) << Dump(c);
  EXPECT_FALSE(Shown(c, "text", "P1x").empty());

  // Remove P2 with a group on it: dense priorities, the group on "Default".
  ASSERT_EQ(rc.SetString(kGroups + "Mail/Profile", "P2"), 0u);
  ClickRow(c, table, 1);
  c.click(Shown(c, "button", "Remove profile"));
  {
    // The question names the profile it is about.
    const std::string d = Dialog(c, "Remove profile");
    bool named = false;
    for (auto& t : In(c, "text", d)) named = named || c.textOf(t) == "\"P2\"";
    EXPECT_TRUE(named) << Dump(c);
  }
  Confirm(c, "Remove profile");
  // The removal writes the profile's end, the priorities below it and the group's new
  // profile one after another: the test waits for all of them.
  EXPECT_TRUE(c.waitFor([&] {
    return Priority("P2") == -1 && Priority("P3") == 2 && rc.Value(kGroups + "Mail/Profile") == "Default";
  }));
  EXPECT_EQ(Priority("Default"), 0);
  EXPECT_EQ(Priority("P1x"), 1);
  EXPECT_EQ(Priority("P3"), 2);
  EXPECT_EQ(rc.Value(kGroups + "Mail/Profile"), "Default");
  EXPECT_TRUE(c.waitFor([&] {
    return Column(RowsOf(c, table), 0) == std::vector<std::string>{"P3", "P1x", "Default"};
  })) << Dump(c);
  // "Default" stays, with its box.
  ClickRow(c, table, 2);
  c.click(Shown(c, "button", "Remove profile"));
  Confirm(c, "Remove profile");
  EXPECT_EQ(TakeErrorBox(c), "Unable to remove the profile");
  // Its arrows say why it does not move.
  ClickRow(c, table, 2);
  c.click(up);
  EXPECT_EQ(TakeErrorBox(c), "The Default profile applies when no other profile does: it always has the lowest priority.");
  EXPECT_EQ(Priority("Default"), 0);
  // Down to "Default": the flag goes off.
  for (int i = 0; i < 2; ++i) {
    ClickRow(c, table, 0);
    c.click(Shown(c, "button", "Remove profile"));
    Confirm(c, "Remove profile");
    ASSERT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == static_cast<size_t>(2 - i); })) << Dump(c);
  }
  Settled(c);
  EXPECT_EQ(rc.Value(kApp + "UseMultipleProfiles"), "false");
  rc.sync()->RemoveGroup((kGroups + "Mail/").c_str());
}

// Groups from the groups page: a new group on top as a list group of "Default", the rename
// and the removal reach the first row of that name whatever its case, a stored kind outside
// the three warned about once and listed as a list group.
TEST_F(PagesTest, GroupsPage) {
  ASSERT_EQ(rc.SetInt32(kGroups + "Odd/Type", 7), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Odd/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetInt32(kGroups + "Ranges/Type", 1), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Ranges/Profile", "Default"), 0u);
  Client c;
  Login(c, "zero");
  Open(c, "Groups");
  EXPECT_EQ(TakeErrorBox(c), "Unexpected group type GroupsWidget::FillData");
  EXPECT_EQ(ErrorBoxes(c), 0) << Dump(c);
  std::string table = Table(c);
  ASSERT_FALSE(table.empty());
  ASSERT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == 2; })) << Dump(c);
  for (auto& r : RowsOf(c, table)) {
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1], r[0] == "Odd" ? "List group" : "IP list group") << r[0];
    EXPECT_EQ(r[2], "Default");
  }
  c.click(Shown(c, "button", "Create group"));
  AnswerName(c, "Create group", "New \xc3\xa9 one");
  ASSERT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == 3; })) << Dump(c);
  EXPECT_EQ(RowsOf(c, table)[0], (std::vector<std::string>{"New \xc3\xa9 one", "List group", "Default"}));
  EXPECT_EQ(rc.Value(kGroups + "New \xc3\xa9 one/Type"), "0");
  EXPECT_EQ(rc.Value(kGroups + "New \xc3\xa9 one/Profile"), "Default");
  EXPECT_EQ(rc.Value(kGroups + "New \xc3\xa9 one/ItemList"), "");
  EXPECT_FALSE(Shown(c, "text", "New \xc3\xa9 one").empty()) << Dump(c);
  // The name travels in the browser's path: a pasted path selects the group, back the folder.
  const std::string host = "/" + HostName();
  c.event(Shown(c, "text", "en"), "path", Json(host + "/Groups/New \xc3\xa9 one"));
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "New \xc3\xa9 one"; })) << Selected(c);
  EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Save").empty(); })) << Dump(c);
  c.event(Shown(c, "text", "en"), "path", Json(host + "/Groups"));
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Groups" && !Table(c).empty(); })) << Selected(c);
  TakeErrorBox(c);  // the folder's page warns about "Odd" again
  table = Table(c);
  ASSERT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == 3; })) << Dump(c);
  // Existing, empty and "a/b" names: their boxes, nothing written.
  for (const char* bad : {"Odd", "", "a/b"}) {
    c.click(Shown(c, "button", "Create group"));
    AnswerName(c, "Create group", bad);
    EXPECT_FALSE(TakeErrorBox(c).empty()) << bad;
  }
  EXPECT_EQ(rc.Value(kGroups + "a/b/Type"), "-");
  // Rename the new group from its row (after the reload the rows come in the store's order).
  {
    const auto names = Column(RowsOf(c, table), 0);
    const auto at = std::find(names.begin(), names.end(), "New \xc3\xa9 one");
    ASSERT_NE(at, names.end()) << Dump(c);
    ClickRow(c, table, static_cast<int>(at - names.begin()));
  }
  c.click(Shown(c, "button", "Rename group"));
  AnswerName(c, "Rename group", "Renamed");
  EXPECT_TRUE(c.waitFor([&] {
    const auto names = Column(RowsOf(c, table), 0);
    return std::find(names.begin(), names.end(), "Renamed") != names.end();
  })) << Dump(c);
  EXPECT_EQ(rc.Value(kGroups + "Renamed/Type"), "0");
  EXPECT_EQ(rc.Value(kGroups + "New \xc3\xa9 one/Type"), "-");
  // Nothing selected: rename and remove do nothing.
  Client fresh;
  Login(fresh, "zero");
  Open(fresh, "Groups");
  TakeErrorBox(fresh);
  fresh.click(Shown(fresh, "button", "Remove group"));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(Dialog(fresh, "Remove group", 300ms).empty());
  // Remove, confirmed.
  {
    const auto names = Column(RowsOf(c, table), 0);
    const auto at = std::find(names.begin(), names.end(), "Renamed");
    ASSERT_NE(at, names.end()) << Dump(c);
    ClickRow(c, table, static_cast<int>(at - names.begin()));
  }
  c.click(Shown(c, "button", "Remove group"));
  Confirm(c, "Remove group");
  EXPECT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == 2; })) << Dump(c);
  EXPECT_EQ(rc.Value(kGroups + "Renamed/Type"), "-");
  EXPECT_TRUE(Shown(c, "text", "Renamed").empty());
  rc.sync()->RemoveGroup((kGroups + "Odd/").c_str());
  rc.sync()->RemoveGroup((kGroups + "Ranges/").c_str());
}

// A list page whose settings cannot be read (a value of another type, as a store that
// restarts under the page answers nothing) says so with the path and offers nothing that
// writes; its table shows no rows rather than some or none as if that were what is stored.
TEST_F(PagesTest, PagesThatCannotReadSaySo) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* node;
    const char* path;  // named by the page
    std::vector<const char*> writers;
  } cases[] = {
      {"a group's profile of another type",
       [&] {
         ASSERT_EQ(rc.SetInt32(kGroups + "Broken/Type", 0), 0u);
         ASSERT_EQ(rc.SetInt32(kGroups + "Broken/Profile", 3), 0u);
         ASSERT_EQ(rc.SetString(kGroups + "Broken/ItemList", "a@example.com"), 0u);
       },
       "Groups", "Groups/Broken/Profile", {"Create group", "Rename group", "Remove group"}},
      {"the group's items of another type",
       [&] {
         ASSERT_EQ(rc.SetInt32(kGroups + "Broken/Type", 0), 0u);
         ASSERT_EQ(rc.SetString(kGroups + "Broken/Profile", "Default"), 0u);
         ASSERT_EQ(rc.SetInt32(kGroups + "Broken/ItemList", 1), 0u);
       },
       "Broken", "Groups/Broken/ItemList", {"Save", "Add", "Remove"}},
      {"a profile without its anti-spam switch",
       [&] {
         ASSERT_EQ(rc.SetInt32(kProfiles + "Half/ProfilePriority", 40), 0u);
         ASSERT_EQ(rc.SetBoolean(kProfiles + "Half/Filtering/FilteringEnable", false), 0u);
       },
       "Profiles", "Application Settings/Profiles/", {"Create profile", "Rename profile", "Remove profile"}},
  };
  auto enabled = [](Client& c, const std::string& id) {
    for (std::string p = id; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (c.node(p) && c.node(p)->props.value("dis", false)) return false;
    return true;
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    rc.sync()->RemoveGroup((kGroups + "Broken/").c_str());
    k.plant();
    Client c;
    Login(c, "zero");
    Open(c, k.node);
    std::string status;
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("text"))
        if (c.visible(n.id) && c.textOf(n.id).find("could not be read") != std::string::npos &&
            c.textOf(n.id).find(k.path) != std::string::npos)
          status = n.id;
      return !status.empty();
    })) << Dump(c);
    for (const char* w : k.writers) {
      const std::string b = Shown(c, "button", w);
      ASSERT_FALSE(b.empty()) << w << Dump(c);
      EXPECT_FALSE(enabled(c, b)) << w;
    }
    if (std::string(k.node) != "Broken") {
      const std::string table = Table(c);
      ASSERT_FALSE(table.empty());
      EXPECT_TRUE(RowsOf(c, table).empty()) << Dump(c);
    }
    rc.sync()->RemoveGroup((kGroups + "Broken/").c_str());
    rc.sync()->RemoveGroup((kProfiles + "Half/").c_str());
  }
  // No groups folder at all is no failure: an empty table, and Create group is offered.
  rc.sync()->RemoveGroup(kGroups.c_str());
  Client c;
  Login(c, "zero");
  Open(c, "Groups");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Create group").empty(); })) << Dump(c);
  EXPECT_TRUE(enabled(c, Shown(c, "button", "Create group"))) << Dump(c);
  EXPECT_EQ(Dump(c).find("could not be read"), std::string::npos) << Dump(c);
}

// The group editor: items loaded unique and in order, the dialog by item kind, the kind
// change asked and cleared, the filter, the profile box and Save.
TEST_F(PagesTest, GroupEditor) {
  RemoveProfilesBut();
  MakeProfile("P1", 1);
  ASSERT_EQ(rc.SetInt32(kGroups + "Edit/Type", 1), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Edit/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Edit/ItemList", "10.0.0.9;;10.0.0.1;10.0.0.9;"), 0u);
  Client c;
  Login(c, "zero");
  Open(c, "Edit");
  std::string items;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (c.visible(n.id)) items = n.id;
    return !items.empty();
  })) << Dump(c);
  auto itemsShown = [&] {
    auto n = c.node(items);
    std::vector<std::string> out;
    if (n && n->props.contains("items"))
      for (auto& i : n->props["items"]) out.push_back(i.is_string() ? i.get<std::string>() : i.dump());
    return out;
  };
  EXPECT_EQ(itemsShown(), (std::vector<std::string>{"10.0.0.1", "10.0.0.9"})) << c.node(items)->props.dump();
  std::vector<std::string> combos;
  for (auto& n : c.all("combobox"))
    if (c.visible(n.id)) combos.push_back(n.id);
  std::sort(combos.begin(), combos.end(), [](const std::string& x, const std::string& y) { return Num(x) < Num(y); });
  ASSERT_EQ(combos.size(), 3u) << Dump(c);
  const std::string typeBox = combos[0], kindBox = combos[1], profileBox = combos[2];
  EXPECT_EQ(c.node(typeBox)->props.value("v", -2), 2) << c.node(typeBox)->props.dump();

  // "IP range" chosen: the range dialog; the lower address goes first.
  c.select(kindBox, 1);
  c.event(kindBox, "change");
  c.click(Shown(c, "button", "Add"));
  std::string d = Dialog(c, "IP range");
  ASSERT_FALSE(d.empty()) << Dump(c);
  auto edits = In(c, "lineedit", d);
  ASSERT_EQ(edits.size(), 2u);
  c.type(edits[0], "10.0.1.5");
  c.type(edits[1], "10.0.0.200");
  c.event(d, "enter");
  ASSERT_TRUE(c.waitFor([&] { return itemsShown().size() == 3; })) << Dump(c);
  EXPECT_EQ(itemsShown().back(), "10.0.0.200-10.0.1.5");
  // "IP": a bad address keeps the dialog open; Cancel closes it.
  c.select(kindBox, 0);
  c.event(kindBox, "change");
  c.click(Shown(c, "button", "Add"));
  d = Dialog(c, "IP");
  ASSERT_FALSE(d.empty()) << Dump(c);
  edits = In(c, "lineedit", d);
  ASSERT_EQ(edits.size(), 1u);
  c.type(edits[0], "256.1.1.1");
  c.event(d, "enter");
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(c.visible(d));
  Confirm(c, "IP", false);
  EXPECT_EQ(itemsShown().size(), 3u);

  // The filter narrows the list; a filter that is no expression shows nothing.
  std::string filter;
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id)) filter = n.id;
  for (auto& [text, count] : std::vector<std::pair<std::string, size_t>>{{"0.0.9", 1}, {"(a", 0}, {"a\\", 0}, {"", 3}}) {
    c.type(filter, text);
    c.event(filter, "change");
    EXPECT_TRUE(c.waitFor([&, count = count] { return itemsShown().size() == count; })) << text << Dump(c);
  }

  // Another kind: asked; Cancel keeps everything.
  c.select(typeBox, 0);
  c.event(typeBox, "change");
  Confirm(c, "Warning", false);
  EXPECT_TRUE(c.waitFor([&] { return c.node(typeBox)->props.value("v", -2) == 2; }));
  EXPECT_EQ(itemsShown().size(), 3u);

  // Profile P1 and Save: the items in string order, the kind, the profile.
  int p1 = -1;
  {
    auto items = c.node(profileBox)->props["items"];
    for (size_t i = 0; i < items.size(); ++i)
      if (items[i] == "P1") p1 = static_cast<int>(i);
  }
  ASSERT_GE(p1, 0) << c.node(profileBox)->props.dump();
  c.select(profileBox, p1);
  c.event(profileBox, "change");
  c.click(Shown(c, "button", "Save"));
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "Edit/Profile") == "P1"; })) << Dump(c);
  EXPECT_EQ(rc.Value(kGroups + "Edit/ItemList"), "10.0.0.1;10.0.0.200-10.0.1.5;10.0.0.9");
  EXPECT_EQ(rc.Value(kGroups + "Edit/Type"), "1");
  // The page says the save went in.
  EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Saved").empty(); })) << Dump(c);

  // Another kind, confirmed: the list is empty and saved so under the new kind.
  c.select(typeBox, 0);
  c.event(typeBox, "change");
  Confirm(c, "Warning", true);
  EXPECT_TRUE(c.waitFor([&] { return itemsShown().empty(); }));
  // An e-mail item now.
  c.click(Shown(c, "button", "Add"));
  d = Dialog(c, "E-mail");
  ASSERT_FALSE(d.empty()) << Dump(c);
  edits = In(c, "lineedit", d);
  c.type(edits[0], "user@example.com");
  c.event(d, "enter");
  ASSERT_TRUE(c.waitFor([&] { return itemsShown().size() == 1; })) << Dump(c);
  // Unsaved edits: leaving asks; Cancel keeps the page.
  Open(c, "Statistics");
  Confirm(c, "Warning", false);
  EXPECT_EQ(itemsShown().size(), 1u);
  c.click(Shown(c, "button", "Save"));
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "Edit/Type") == "0"; }));
  EXPECT_EQ(rc.Value(kGroups + "Edit/ItemList"), "user@example.com");
  // Saved: leaving asks nothing.
  Open(c, "Statistics");
  EXPECT_TRUE(c.waitFor([&] { return !c.node(items) || !c.visible(items); })) << Dump(c);

  // Remove the item, confirmed.
  Open(c, "Edit");
  items.clear();
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (c.visible(n.id)) items = n.id;
    return !items.empty() && itemsShown().size() == 1;
  })) << Dump(c);
  c.click(Shown(c, "button", "Add"));
  d = Dialog(c, "E-mail");
  ASSERT_FALSE(d.empty()) << Dump(c);
  c.type(In(c, "lineedit", d)[0], "b@example.org");
  c.event(d, "enter");
  ASSERT_TRUE(c.waitFor([&] { return itemsShown().size() == 2; })) << Dump(c);
  // Nothing selected: "Remove" asks nothing.
  c.click(Shown(c, "button", "Remove"));
  EXPECT_TRUE(Dialog(c, "Remove", 300ms).empty());
  // Both selected: one question, both gone.
  const int refusedBefore = c.refused();
  c.selectRows(items, {0, 1});
  c.event(items, "change");
  c.click(Shown(c, "button", "Remove"));
  Confirm(c, "Remove", true);
  EXPECT_EQ(c.refused(), refusedBefore) << c.node(items)->props.dump();
  EXPECT_TRUE(c.waitFor([&] { return itemsShown().empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Save"));
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "Edit/ItemList") == ""; }));
  // The save writes the profile and the kind after the list: removed before them, the group
  // came back with those two alone, and the next cases' groups page stopped at it.
  Settled(c);
  EXPECT_EQ(rc.sync()->RemoveGroup((kGroups + "Edit/").c_str()), 0u);
  RemoveProfilesBut();
}

// A read-only user: the pages disabled but the group page's filter; forged events of
// every kind change nothing in the store.
TEST_F(PagesTest, ReadOnlyUser) {
  RemoveProfilesBut();
  MakeProfile("P1", 1);
  ASSERT_EQ(rc.SetInt32(kGroups + "Fixed/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Fixed/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Fixed/ItemList", "a@b.cc;x@y.zz"), 0u);
  Client c;
  Login(c, "one");
  Open(c, "Profiles");
  std::string table = Table(c);
  ASSERT_TRUE(c.waitFor([&] { return RowsOf(c, table).size() == 2; })) << Dump(c);
  const int before = c.refused();
  ClickRow(c, table, 0);
  c.click(Shown(c, "button", "Create profile"));
  for (auto& n : c.all("image"))
    if (c.visible(n.id) && n.props.value("src", "") == "/icons/arrow_down.bmp") c.click(n.id);
  EXPECT_TRUE(c.waitFor([&] { return c.refused() >= before + 3; })) << c.refused() - before;
  EXPECT_TRUE(Dialog(c, "Create profile", 300ms).empty());
  EXPECT_EQ(Priority("P1"), 1);

  Open(c, "Groups");
  table = Table(c);
  const int before2 = c.refused();
  c.click(Shown(c, "button", "Create group"));
  EXPECT_TRUE(c.waitFor([&] { return c.refused() > before2; }));

  Open(c, "Fixed");
  std::string items, filter;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (c.visible(n.id)) items = n.id;
    for (auto& n : c.all("lineedit"))
      if (c.visible(n.id)) filter = n.id;
    return !items.empty() && !filter.empty();
  })) << Dump(c);
  // The filter works.
  c.type(filter, "x@");
  c.event(filter, "change");
  EXPECT_TRUE(c.waitFor([&] {
    auto n = c.node(items);
    return n && n->props.contains("items") && n->props["items"].size() == 1;
  })) << c.node(items)->props.dump();
  // Save, Add and the kind are refused.
  const int before3 = c.refused();
  c.click(Shown(c, "button", "Save"));
  c.click(Shown(c, "button", "Add"));
  std::string typeBox;
  for (auto& n : c.all("combobox"))
    if (c.visible(n.id) && (typeBox.empty() || Num(n.id) < Num(typeBox))) typeBox = n.id;
  c.select(typeBox, 2);
  c.event(typeBox, "change");
  EXPECT_TRUE(c.waitFor([&] { return c.refused() >= before3 + 3; })) << c.refused() - before3;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rc.Value(kGroups + "Fixed/ItemList"), "a@b.cc;x@y.zz");
  EXPECT_EQ(rc.Value(kGroups + "Fixed/Type"), "0");
  rc.sync()->RemoveGroup((kGroups + "Fixed/").c_str());
  RemoveProfilesBut();
}

// The same pages in chromium (Playwright), when node and chromium are on this machine.
TEST_F(PagesTest, Chromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  RemoveProfilesBut();
  MakeProfile("Seeded", 1);
  const std::string work = root->path() + "/browser";
  const std::string cmd = "node '" + std::string(VXL_GROUPS_SOURCE_DIR) + "/tests/groups_browser.mjs' " +
                          std::to_string(port) + " '" + dir + "/.server.pem.crt' '" + work + "' zero pw-zero 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  EXPECT_EQ(rc.Value(kGroups + "Browser group/ItemList"), "10.0.0.1-10.1.0.9");
  EXPECT_EQ(rc.Value(kGroups + "Browser group/Type"), "1");
  EXPECT_EQ(Priority("Browser profile"), 2);
  std::cout << out;
  // What the browser made goes, so that the tests after this one see only their own.
  rc.sync()->RemoveGroup((kGroups + "Browser group/").c_str());
  RemoveProfilesBut();
}

// What a second client may have written: a list of 10,000 items, one of 1 MB, a kind stored
// as a String, a group without "Profile", and a name of 64 KiB typed into the dialog. The
// pages show what loaded and stay usable.
TEST_F(PagesTest, BadInput) {
  std::string many;
  for (int i = 0; i < 10000; ++i) many += (i ? ";" : "") + std::string("user") + std::to_string(i) + "@example.com";
  ASSERT_EQ(rc.SetInt32(kGroups + "Many/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Many/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Many/ItemList", many), 0u);
  ASSERT_EQ(rc.SetInt32(kGroups + "Huge/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Huge/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Huge/ItemList", std::string(1 << 20, 'x')), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Texty/Type", "0"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Texty/Profile", "Default"), 0u);
  Client c;
  Login(c, "zero");
  auto itemsOf = [&](size_t expected) {
    std::string box;
    return c.waitFor([&] {
      for (auto& n : c.all("selectionbox"))
        if (c.visible(n.id)) box = n.id;
      auto n = box.empty() ? std::nullopt : c.node(box);
      return n && n->props.contains("items") && n->props["items"].size() == expected;
    }, 15s);
  };
  Open(c, "Many");
  EXPECT_TRUE(itemsOf(10000)) << "10,000 items";
  Open(c, "Huge");
  EXPECT_TRUE(itemsOf(1)) << "one item of 1 MB";
  // A kind that does not read as a number: no items, the page stays.
  Open(c, "Texty");
  EXPECT_TRUE(itemsOf(0));
  EXPECT_FALSE(Shown(c, "button", "Save").empty());
  // The groups page lists up to the first group it cannot read.
  Open(c, "Groups");
  const std::string table = Table(c);
  ASSERT_FALSE(table.empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(RowsOf(c, table).size(), 3u);
  // A name of 64 KiB: an answer of the store, a box or a new profile, and the page goes on.
  Open(c, "Profiles");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "button", "Create profile").empty(); })) << Dump(c);
  c.click(Shown(c, "button", "Create profile"));
  AnswerName(c, "Create profile", std::string(64 * 1024, 'n'));
  c.waitFor([&] { return ErrorBoxes(c) > 0 || !Shown(c, "text", std::string(64 * 1024, 'n')).empty(); }, 15s);
  if (ErrorBoxes(c) > 0) TakeErrorBox(c);
  c.click(Shown(c, "button", "Create profile"));
  AnswerName(c, "Create profile", "After the long one");
  EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "text", "After the long one").empty(); })) << Dump(c);
  Settled(c);
  for (const char* g : {"Many", "Huge", "Texty"}) rc.sync()->RemoveGroup((kGroups + g + "/").c_str());
  rc.sync()->RemoveGroup((kProfiles + std::string(64 * 1024, 'n') + "/").c_str());
  rc.sync()->RemoveGroup((kProfiles + "After the long one/").c_str());
}

// The tree's right-click menus: a folder offers its create, a profile or group its rename
// and removal, other nodes none; after the operation the folder is selected and its page
// lists the change; a read-only user gets no menu.
TEST_F(PagesTest, TreeMenus) {
  RemoveProfilesBut();
  Client c;
  Login(c, "zero");
  auto menuItem = [&](const std::string& label) {
    std::string id;
    c.waitFor([&] {
      id = Shown(c, "menuitem", label);
      return !id.empty();
    }, 3s);
    return id;
  };
  // The tree's text of that label (pages may show the same text).
  auto treeText = [&](const std::string& label) {
    for (auto& n : c.all("text")) {
      if (c.textOf(n.id) != label || !c.visible(n.id)) continue;
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (c.node(p) && c.node(p)->props.value("cls", "").find("treeview") != std::string::npos) return n.id;
    }
    return std::string();
  };
  auto rightClick = [&](const std::string& node) {
    ASSERT_TRUE(c.waitFor([&] { return !treeText(node).empty(); })) << node << Dump(c);
    c.rightClick(treeText(node));
  };
  // On the groups folder, with the profiles page shown.
  Open(c, "Profiles");
  std::string table = Table(c);
  ASSERT_FALSE(table.empty());
  rightClick("Groups");
  std::string item = menuItem("Create group");
  ASSERT_FALSE(item.empty()) << Dump(c);
  EXPECT_TRUE(Shown(c, "menuitem", "Rename group").empty());
  c.event(item, "select");
  AnswerName(c, "Create group", "From the menu");
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "From the menu/Profile") == "Default"; }));
  EXPECT_TRUE(c.waitFor([&] { return !Shown(c, "text", "From the menu").empty(); })) << Dump(c);
  // The groups folder is selected now and its page lists the new group.
  table = Table(c);
  EXPECT_TRUE(c.waitFor([&] {
    auto names = Column(RowsOf(c, table), 0);
    return std::find(names.begin(), names.end(), "From the menu") != names.end();
  })) << Dump(c);
  // On a profile: the profile's menu; removing "Default" stops at its box.
  rightClick("Default");
  EXPECT_FALSE(menuItem("Rename profile").empty()) << Dump(c);
  EXPECT_FALSE(menuItem("Remove profile").empty());
  c.event(menuItem("Remove profile"), "select");
  Confirm(c, "Remove profile");
  EXPECT_EQ(TakeErrorBox(c), "Unable to remove the profile");
  // On the group: removal after the question.
  rightClick("From the menu");
  item = menuItem("Remove group");
  ASSERT_FALSE(item.empty()) << Dump(c);
  c.event(item, "select");
  Confirm(c, "Remove group");
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "From the menu/Profile") == "-"; }));
  EXPECT_TRUE(c.waitFor([&] { return Shown(c, "text", "From the menu").empty(); })) << Dump(c);
  // A settings item of a profile has no menu.
  rightClick("Scanning");
  EXPECT_TRUE(menuItem("Create profile").empty());
  EXPECT_TRUE(Shown(c, "menuitem", "Rename profile").empty());

  // A read-only user: no menu at all.
  Client ro;
  Login(ro, "one");
  ASSERT_TRUE(ro.waitFor([&] { return !Shown(ro, "text", "Groups").empty(); }));
  ro.rightClick(Shown(ro, "text", "Groups"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Shown(ro, "menuitem", "Create group").empty());
}

// The tree: expanding a profiles or groups folder lists it again from the store (what a
// second client wrote shows then, not before); expanding the host rebuilds nothing;
// collapsing selects the collapsed node; internal paths expand their way and skip what
// names no node; only the right button opens a menu.
TEST_F(PagesTest, TreeFolders) {
  RemoveProfilesBut();
  // A group from before the login: the folder has a child, so it can be opened and closed.
  ASSERT_EQ(rc.SetInt32(kGroups + "Before/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Before/Profile", "Default"), 0u);
  Client c;
  Login(c, "zero");
  const std::string host = HostName();
  std::string tree;
  for (auto& n : c.all("itemview"))
    if (n.props.value("cls", "").find("treeview") != std::string::npos) tree = n.id;
  ASSERT_FALSE(tree.empty()) << Dump(c);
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
  // The tree's rows as shown: each label with its depth.
  auto labels = [&] {
    std::vector<std::pair<std::string, int>> out;
    auto v = c.node(tree);
    if (!v || !v->props.contains("rows")) return out;
    for (auto& r : v->props["rows"])
      out.emplace_back(r.contains("c") && !r["c"].empty() && r["c"][0].is_string() ? textIn(r["c"][0].get<std::string>()) : "",
                       r.value("d", 0));
    return out;
  };
  auto rowOf = [&](const std::string& label) {
    auto rows = labels();
    auto v = c.node(tree);
    const int first = v ? v->props.value("first", 0) : 0;
    for (size_t k = 0; k < rows.size(); ++k)
      if (rows[k].first == label) return first + static_cast<int>(k);
    return -1;
  };
  auto shows = [&](const std::string& label) { return rowOf(label) >= 0; };
  auto list = [&] {
    std::string out;
    for (auto& l : labels()) out += std::string(l.second * 2, ' ') + l.first + "\n";
    return out;
  };

  // Written by another client after the login: not in the tree yet.
  MakeProfile("Fresh", 40);
  ASSERT_EQ(rc.SetInt32(kGroups + "Side/Type", 0), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Side/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Side/ItemList", ""), 0u);
  ASSERT_TRUE(c.waitFor([&] { return shows("Profiles") && shows("Default"); })) << list();
  EXPECT_FALSE(shows("Fresh"));
  EXPECT_FALSE(shows("Side"));

  // The host collapsed and expanded again: its folders keep what they held.
  c.event(tree, "col", Json{{"r", rowOf(host)}});
  EXPECT_TRUE(c.waitFor([&] { return !shows("Profiles"); })) << list();
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == host; })) << Selected(c);
  c.event(tree, "exp", Json{{"r", rowOf(host)}});
  ASSERT_TRUE(c.waitFor([&] { return shows("Profiles") && shows("Groups"); })) << list();
  EXPECT_FALSE(shows("Fresh")) << list();

  // The profiles folder: collapsing selects it, expanding lists the store again, highest
  // priority first, each profile open with its items.
  c.event(tree, "col", Json{{"r", rowOf("Profiles")}});
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Profiles"; })) << Selected(c);
  EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + host + "/Profiles"; })) << c.path();
  EXPECT_FALSE(shows("Default"));
  c.event(tree, "exp", Json{{"r", rowOf("Profiles")}});
  ASSERT_TRUE(c.waitFor([&] { return shows("Fresh"); })) << list();
  EXPECT_LT(rowOf("Fresh"), rowOf("Default")) << list();
  EXPECT_EQ(rowOf("Scanning"), rowOf("Fresh") + 1) << list();
  EXPECT_FALSE(shows("Side"));
  c.event(tree, "col", Json{{"r", rowOf("Groups")}});
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Groups"; })) << Selected(c);
  c.event(tree, "exp", Json{{"r", rowOf("Groups")}});
  EXPECT_TRUE(c.waitFor([&] { return shows("Side"); })) << list();

  // Internal paths: a segment that names no child is skipped; a path ending on one that
  // names nothing leaves the page; a host that is not registered changes nothing.
  c.event(Shown(c, "text", "en"), "path", Json("/" + host + "/Missing/Groups"));
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Groups"; })) << Selected(c);
  c.event(tree, "col", Json{{"r", rowOf("Profiles")}});
  EXPECT_TRUE(c.waitFor([&] { return !shows("Fresh"); })) << list();
  c.event(Shown(c, "text", "en"), "path", Json("/" + host + "/Profiles/Fresh/Antispam"));
  EXPECT_TRUE(c.waitFor([&] { return Selected(c) == "Antispam" && shows("Fresh"); })) << Selected(c) << list();
  EXPECT_LT(rowOf("Fresh"), rowOf("Antispam"));
  for (const std::string& p : std::vector<std::string>{"/" + host + "/Profiles/Nothing", "/elsewhere/Profiles", "/", ""}) {
    SCOPED_TRACE(p);
    c.event(Shown(c, "text", "en"), "path", Json(p));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Selected(c), "Antispam");
    EXPECT_TRUE(c.waitFor([&] { return c.path() == "/" + host + "/Profiles/Fresh/Antispam"; })) << c.path();
  }

  // Releasing the left or middle button over a folder opens no menu.
  for (int b : {0, 1}) {
    c.event(tree, "iup", Json{{"r", rowOf("Groups")}, {"c", 0}, {"x", 5}, {"y", 5}, {"b", b}, {"m", 0}});
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(Shown(c, "menuitem", "Create group").empty()) << b;
  }
  Settled(c);
  rc.sync()->RemoveGroup((kGroups + "Side/").c_str());
  rc.sync()->RemoveGroup((kGroups + "Before/").c_str());
  RemoveProfilesBut();
}

// The profiles folder's debug and error traces in the store's trace records: the highest
// priority after each listing and each renumbering, and the renumbering that finds no
// profile at all.
TEST_F(PagesTest, Traces) {
  RemoveProfilesBut();
  // Whatever profiles the tests before left: only "Default" stays.
  QVN::MS::StringList* names = nullptr;
  ASSERT_EQ(rc.sync()->GetGroupsList(kProfiles.c_str(), &names), 0u);
  for (std::uint32_t i = 0; names && i < names->GetCount(); ++i)
    if (std::string(names->GetItem(i)) != "Default") rc.sync()->RemoveGroup((kProfiles + names->GetItem(i) + "/").c_str());
  if (names) names->Release();
  const std::string app = "AdminWebConsole_1.0";
  const std::string level = "/" + app + "/Settings/LogLevel";
  ASSERT_EQ(rc.SetUInt32(level, 3), 0u);
  Client c;
  Login(c, "zero");
  Open(c, "Profiles");
  std::string table = Table(c);
  ASSERT_FALSE(table.empty()) << Dump(c);
  EXPECT_TRUE(store->WaitTrace(app, "MaxPriority = 0"));
  c.click(Shown(c, "button", "Create profile"));
  AnswerName(c, "Create profile", "P1");
  ASSERT_TRUE(c.waitFor([&] { return Priority("P1") == 1; })) << Dump(c);
  EXPECT_TRUE(store->WaitTrace(app, "MaxPriority = 1"));

  // With "Default" gone from the store, the last profile's removal renumbers none.
  ASSERT_EQ(rc.sync()->RemoveGroup((kProfiles + "Default/").c_str()), 0u);
  ASSERT_TRUE(c.waitFor([&] { return Priority("Default") == -1; }));
  ClickRow(c, table, 0);
  c.click(Shown(c, "button", "Remove profile"));
  Confirm(c, "Remove profile");
  ASSERT_TRUE(c.waitFor([&] { return Priority("P1") == -1; })) << Dump(c);
  EXPECT_TRUE(store->WaitTrace(app, "Something wrong with the List of Profiles!"));

  // The installation's defaults back, the level as it was.
  ASSERT_TRUE(Run("settingstool", {"-l", "xml", testkit::BuildFile("default_settings.xml")}));
  EXPECT_TRUE(c.waitFor([&] { return Priority("Default") == 0; }));
  EXPECT_EQ(rc.SetUInt32(level, 2), 0u);
}

// A directory group edited on its page: the group chosen in the directory-group dialog is
// stored as its objectGUID; with the directory stopped "Add" says so, and an item added
// before cannot be saved: nothing is written.
TEST_F(DirectoryPagesTest, DirectoryGroupDialog) {
  ASSERT_EQ(rc.SetInt32(kGroups + "Staff/Type", 2), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Staff/Profile", "Default"), 0u);
  ASSERT_EQ(rc.SetString(kGroups + "Staff/ItemList", ""), 0u);
  Client c;
  Login(c, "zero");
  Open(c, "Staff");
  std::string items;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (c.visible(n.id)) items = n.id;
    return !items.empty();
  })) << Dump(c);
  auto itemsShown = [&] {
    auto n = c.node(items);
    std::vector<std::string> out;
    if (n && n->props.contains("items"))
      for (auto& i : n->props["items"]) out.push_back(i.is_string() ? i.get<std::string>() : i.dump());
    return out;
  };
  // Chooses the directory group by name in the dialog and presses Ok.
  auto choose = [&](const std::string& name) {
    c.click(Shown(c, "button", "Add"));
    const std::string d = Dialog(c, "AD group", 30s);
    ASSERT_FALSE(d.empty()) << Dump(c);
    auto combos = In(c, "combobox", d);
    ASSERT_EQ(combos.size(), 1u) << Dump(c);
    int index = -1;
    ASSERT_TRUE(c.waitFor([&] {
      auto n = c.node(combos[0]);
      if (!n || !n->props.contains("items")) return false;
      auto list = n->props["items"];
      for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == name) index = static_cast<int>(i);
      return index >= 0;
    })) << c.node(combos[0])->props.dump();
    c.select(combos[0], index);
    c.event(combos[0], "change");
    for (auto& b : In(c, "button", d))
      if (c.textOf(b) == "Ok") c.click(b);
    ASSERT_TRUE(c.waitFor([&] { return !c.node(d) || !c.visible(d); })) << Dump(c);
  };
  choose("Top");
  ASSERT_TRUE(c.waitFor([&] { return itemsShown() == std::vector<std::string>{"Top"}; })) << Dump(c);
  c.click(Shown(c, "button", "Save"));
  const std::string top = DirectoryGuid("Top");
  EXPECT_EQ(top, "b717171717171717171717171717170f");
  EXPECT_TRUE(c.waitFor([&] { return rc.Value(kGroups + "Staff/ItemList") == top; }, 30s)) << Dump(c);
  EXPECT_EQ(rc.Value(kGroups + "Staff/Type"), "2");

  // Mid added while the directory answers, then the directory stopped.
  choose("Mid");
  ASSERT_TRUE(c.waitFor([&] { return itemsShown().size() == 2; })) << Dump(c);
  slapd->Stop();
  c.click(Shown(c, "button", "Add"));
  EXPECT_EQ(TakeErrorBox(c), "Cannot access Active Directory");
  EXPECT_TRUE(Dialog(c, "AD group", 300ms).empty());
  c.click(Shown(c, "button", "Save"));
  std::string text;
  EXPECT_TRUE(c.waitFor([&] {
    text = TakeErrorBox(c);
    return !text.empty();
  }, 30s)) << Dump(c);
  while (!text.empty() && text != "Unable complete operation") text = TakeErrorBox(c);
  EXPECT_EQ(text, "Unable complete operation");
  EXPECT_EQ(rc.Value(kGroups + "Staff/ItemList"), top);
  EXPECT_EQ(itemsShown().size(), 2u);
  rc.sync()->RemoveGroup((kGroups + "Staff/").c_str());
}
