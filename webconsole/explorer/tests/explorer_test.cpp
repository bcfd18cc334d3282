// The explorer against real stores: two confstore processes (offsets +3 and -5), the
// console's page driven through the protocol test client.
#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <ctime>
#include <memory>
#include <thread>

#include "explorer/explorer.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using wttest::Client;
using wttest::Json;

namespace {

const char kHosts[] = "/VexlorKVDWebConsole_1.0/Application Settings/Hosts/";
const char kUsers[] = "/KVD_1.0/Security/Users/";

class App : public Wt::WApplication {
 public:
  App(const Wt::WEnvironment& env, const QVN::WC::ExplorerSettings& s) : Wt::WApplication(env) {
    explorer = new QVN::WC::Explorer(this, root(), s);
  }
  ~App() override { delete explorer; }
  QVN::WC::Explorer* explorer;
};

struct ExplorerTest : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* a;
  static testkit::Store* b;
  std::unique_ptr<Wt::WServer> server;
  int port = 0;
  std::string certFile;
  QVN::WC::ExplorerSettings settings;

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    ::mkdir((root->path() + "/a").c_str(), 0700);
    ::mkdir((root->path() + "/b").c_str(), 0700);
    testkit::StoreOptions oa;
    oa.env["TZ"] = "Etc/GMT-3";  // the sign is inverted there: +3
    a = new testkit::Store(root->path() + "/a", oa);
    testkit::StoreOptions ob;
    ob.env["TZ"] = "Etc/GMT+5";
    b = new testkit::Store(root->path() + "/b", ob);
    ASSERT_TRUE(a->Start()) << a->Output();
    ASSERT_TRUE(b->Start()) << b->Output();
    testkit::StoreConsole root;
    ASSERT_TRUE(root.Connect(*a));
    // Users at levels 0, 1, 2 and one without a level; "guess" (level 0) is the one whose
    // password is guessed through the console.
    for (const char* u : {"zero", "one", "two", "nolevel", "guess"}) {
      ASSERT_EQ(root.sync()->CreateGroup((std::string(kUsers) + u + "/").c_str()), 0u) << u;
      ASSERT_TRUE(testkit::WaitFor([&] { return root.Value(std::string(kUsers) + u + "/UserLevel") != "-"; }, 30s));
      ASSERT_EQ(root.sync()->SetPasswordValue((std::string(kUsers) + u + "/Password").c_str(), ("pw-" + std::string(u)).c_str(), 0), 0u);
    }
    ASSERT_EQ(root.SetUInt32(std::string(kUsers) + "zero/UserLevel", 0), 0u);
    ASSERT_EQ(root.SetUInt32(std::string(kUsers) + "one/UserLevel", 1), 0u);
    ASSERT_EQ(root.SetUInt32(std::string(kUsers) + "two/UserLevel", 2), 0u);
    ASSERT_EQ(root.SetUInt32(std::string(kUsers) + "guess/UserLevel", 0), 0u);
    ASSERT_EQ(root.RemoveVariable(std::string(kUsers) + "nolevel/UserLevel"), 0u);
    ASSERT_EQ(root.SetUInt32("/Explorer/A/B/Count", 7), 0u);
    ASSERT_EQ(root.SetString("/Explorer/A/B/Name", "<b>bold</b>"), 0u);
    ASSERT_EQ(root.sync()->SetTimeValue("/Explorer/A/When", 0, 0), 0u);
    ASSERT_EQ(root.sync()->SetPasswordValue("/Explorer/A/Secret", "hidden-one", 0), 0u);
    ASSERT_EQ(root.sync()->SetBinaryValue("/Explorer/A/Blob", "\x0f\x0d\x9d", 3, 16), 0u);
    ASSERT_EQ(root.sync()->SetDoubleValue("/Explorer/A/Ratio", 0.25, 0), 0u);
    ASSERT_EQ(root.sync()->SetBooleanValue("/Explorer/A/Flag", 1, 0), 0u);
    ASSERT_EQ(root.sync()->SetInt64Value("/Explorer/A/B/C/Big", -9000000000LL, 0), 0u);
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    delete root;
  }

  void SetUp() override {
    settings.localAddress = a->Remote();
    settings.hostsPath = kHosts;
    // The values that some tests edit, as the others expect them (the store is the suite's).
    testkit::StoreConsole root;
    ASSERT_TRUE(root.Connect(*a));
    ASSERT_EQ(root.sync()->SetUInt32Value("/Explorer/A/B/Count", 7, 0), 0u);  // and Default again
    ASSERT_EQ(root.SetString("/Explorer/A/B/Name", "<b>bold</b>"), 0u);
    root.RemoveVariable("/Explorer/A/B/BrowserTime");  // made by the chromium case, if it ran
  }
  void Start() {
    const std::string dir = root->path() + "/web" + std::to_string(::getpid()) + "_" +
                            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ::mkdir(dir.c_str(), 0700);
    ::mkdir((dir + "/docroot").c_str(), 0700);
    const std::string cert = wttest::makeCertificate(dir);
    certFile = cert;
    testkit::WriteFile(dir + "/wt_config.xml", "<wt-config><threads>4</threads><update-lock-wait>2000</update-lock-wait></wt-config>");
    std::vector<std::string> args = {"", "--config", dir + "/wt_config.xml", "--docroot", dir + "/docroot",
                                     "--https-address", "127.0.0.1", "--https-port", "0",
                                     "--ssl-certificate", cert, "--ssl-private-key", cert};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    server.reset(new Wt::WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    const QVN::WC::ExplorerSettings s = settings;
    server->addEntryPoint(Wt::Application, [s](const Wt::WEnvironment& env) { return new App(env, s); }, "/root");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  void TearDown() override {
    if (server) server->stop();
  }

  // The widgets of a kind in the order they were made, which is their order in a dialog or
  // menu. The mirror is ordered by id text, and ids are "w" and a number counted for the
  // whole process: "w1000" comes before "w999" there.
  static std::vector<wttest::Node> Made(Client& c, const std::string& kind) {
    std::vector<wttest::Node> out = c.all(kind);
    auto num = [](const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); };
    std::sort(out.begin(), out.end(), [&](const wttest::Node& x, const wttest::Node& y) { return num(x.id) < num(y.id); });
    return out;
  }
  // A shown widget of that kind and text (a reloaded branch has new widgets).
  static std::string Shown(Client& c, const std::string& kind, const std::string& text) {
    for (auto& n : c.all(kind))
      if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
    return "";
  }
  // True when the node lies in the traces table (whose Host column repeats the
  // tree's host names).
  static bool InTraces(Client& c, const std::string& id) {
    for (auto n = c.node(id); n; n = n->parent.empty() ? std::nullopt : c.node(n->parent))
      if (n->kind == "container" && n->props.value("cls", "") == "wc-traces") return true;
    return false;
  }
  // The visible text of that label outside the traces table.
  static std::string TreeText(Client& c, const std::string& label) {
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == label && c.visible(n.id) && !InTraces(c, n.id)) return n.id;
    return "";
  }
  // The page as text, for failure messages.
  static std::string Dump(Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id) && n.kind != "container") out += n.kind + ":" + n.id + ":" + c.textOf(n.id) + "\n";
    return out;
  }
  // The visible line edits inside a dialog, in page order.
  static std::vector<std::string> EditsIn(Client& c, const std::string& dialog) {
    std::vector<std::string> out;
    for (auto& n : Made(c, "lineedit")) {
      if (!c.visible(n.id)) continue;
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == dialog) {
          out.push_back(n.id);
          break;
        }
    }
    return out;
  }
  // Logs in through the open login dialog.
  static void Login(Client& c, const std::string& user, const std::string& password) {
    std::string d;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Login to KVD...");
      return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 2;
    })) << Dump(c);
    auto edits = EditsIn(c, d);
    c.type(edits[0], user);
    c.type(edits[1], password);
    c.event(d, "enter");
  }
  // Answers a one-field dialog with Enter.
  static void Answer(Client& c, const std::string& title, const std::string& text) {
    std::string d;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", title);
      return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 1;
    })) << title << Dump(c);
    c.type(EditsIn(c, d)[0], text);
    c.event(d, "enter");
    ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", title).empty(); }));
  }
  // Opens or closes the item of that label (the toggle is the first text of its row).
  static void Toggle(Client& c, const std::string& label) {
    ASSERT_TRUE(c.waitFor([&] { return !TreeText(c, label).empty(); })) << label << Dump(c);
    auto n = c.node(TreeText(c, label));
    c.click(c.node(n->parent)->kids[0]);
  }
  static void Menu(Client& c, const std::string& label, const std::string& item) {
    ASSERT_TRUE(c.waitFor([&] { return !TreeText(c, label).empty(); })) << label << Dump(c);
    c.event(TreeText(c, label), "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", item).empty(); }, 20s)) << item << " refused " << c.refused() << " " << Dump(c);
    c.event(Shown(c, "menuitem", item), "select");
  }
  // Texts of the open error boxes, in page order.
  static std::vector<std::string> Errors(Client& c) {
    std::vector<std::string> out;
    for (auto& n : Made(c, "messagebox"))
      if (n.props.value("title", "") == "Error" && c.visible(n.id)) out.push_back(n.props.value("text", ""));
    return out;
  }
  // The error box shown last (the one on top).
  static std::string TopBox(Client& c) {
    std::string top;
    long best = -1;
    for (auto& n : c.all("messagebox")) {
      const long id = std::stol(n.id.substr(n.id.find_first_of("0123456789")));
      if (c.visible(n.id) && id > best) best = id, top = n.id;
    }
    return top;
  }
  // The variables table (the page's only item view).
  static std::string Table(Client& c) {
    auto views = c.all("itemview");
    return views.empty() ? std::string() : views[0].id;
  }
  // The text a cell's widget shows; an open editor as [text] or <current item>.
  static std::string CellText(Client& c, const std::string& id) {
    auto n = c.node(id);
    if (!n) return "";
    if (n->kind == "text") return c.textOf(id);
    if (n->kind == "lineedit") return "[" + n->props.value("v", std::string()) + "]";
    if (n->kind == "combobox") {
      const Json items = n->props.value("items", Json::array());
      const int k = n->props.value("v", -1);
      return "<" + (k >= 0 && k < static_cast<int>(items.size()) ? items[k].get<std::string>() : "") + ">";
    }
    for (auto& k : n->kids) {
      std::string t = CellText(c, k);
      if (!t.empty()) return t;
    }
    return "";
  }
  // The rows of the variables table as shown: name|type|value|attributes.
  static std::vector<std::string> Rows(Client& c) {
    std::vector<std::string> out;
    const std::string t = Table(c);
    if (t.empty() || !c.node(t)) return out;
    const Json p = c.node(t)->props;
    for (auto& r : p.value("rows", Json::array())) {
      std::string row;
      int k = 0;
      for (auto& id : r["c"]) row += (k++ ? "|" : "") + (id.is_string() ? CellText(c, id.get<std::string>()) : "");
      out.push_back(row);
    }
    return out;
  }
  // The shown row of a variable, or -1.
  static int RowOf(Client& c, const std::string& name) {
    const std::string t = Table(c);
    if (t.empty() || !c.node(t)) return -1;
    const Json p = c.node(t)->props;
    const Json rows = p.value("rows", Json::array());
    for (size_t k = 0; k < rows.size(); ++k)
      if (rows[k]["c"][0].is_string() && CellText(c, rows[k]["c"][0].get<std::string>()) == name)
        return p.value("first", 0) + static_cast<int>(k);
    return -1;
  }
  // A mouse event on the cell of a variable's row.
  static void CellEvent(Client& c, const std::string& name, int column, const std::string& signal, int button = 0,
                        int modifiers = 0) {
    int r = -1;
    ASSERT_TRUE(c.waitFor([&] { return (r = RowOf(c, name)) >= 0; })) << name << Dump(c);
    c.event(Table(c), signal, Json{{"r", r}, {"c", column}, {"x", 5}, {"y", 5}, {"b", button}, {"m", modifiers}});
  }
  // The open cell editor's input widget of that kind, or "".
  static std::string EditorIn(Client& c, const std::string& kind) {
    const std::string t = Table(c);
    for (auto& n : c.all(kind)) {
      if (!c.visible(n.id)) continue;
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == t) return n.id;
    }
    return "";
  }
  // Clicks a cell, types into its line edit and presses Enter (or Escape).
  static void EditCell(Client& c, const std::string& name, int column, const std::string& typed,
                       const std::string& key = "enter") {
    CellEvent(c, name, column, "iclick");
    std::string edit;
    ASSERT_TRUE(c.waitFor([&] { return !(edit = EditorIn(c, "lineedit")).empty(); })) << name << Dump(c);
    c.type(edit, typed);
    c.event(edit, key);
    ASSERT_TRUE(c.waitFor([&] { return !c.node(edit) || !c.visible(edit); }));
  }
  // Clicks a cell, chooses an item of its box and presses Enter.
  static void ChooseInCell(Client& c, const std::string& name, int column, int index) {
    CellEvent(c, name, column, "iclick");
    std::string box;
    ASSERT_TRUE(c.waitFor([&] { return !(box = EditorIn(c, "combobox")).empty(); })) << name << Dump(c);
    c.select(box, index);
    c.event(box, "change");
    c.event(box, "enter");
    ASSERT_TRUE(c.waitFor([&] { return !c.node(box) || !c.visible(box); }));
  }
  static void ClickText(Client& c, const std::string& text) {
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", text).empty(); })) << text << Dump(c);
    c.click(Shown(c, "text", text));
  }
};

testkit::TempRoot* ExplorerTest::root = nullptr;
testkit::Store* ExplorerTest::a = nullptr;
testkit::Store* ExplorerTest::b = nullptr;

TEST_F(ExplorerTest, LoginLevels) {
  Start();
  struct Case { const char* user; const char* password; bool admitted; int boxes; };
  for (const Case& k : {Case{"root", testkit::StoreOptions::kStorePassword, true, 0}, Case{"zero", "pw-zero", true, 0},
                        Case{"two", "pw-two", true, 0}, Case{"one", "pw-one", false, 1},
                        Case{"nolevel", "pw-nolevel", false, 1}, Case{"zero", "wrong", false, 2}}) {
    Client c;
    ASSERT_TRUE(c.open(port, "/root"));
    EXPECT_FALSE(c.find("text", "Hosts & Groups").empty());
    EXPECT_FALSE(c.find("text", "Variables").empty());
    SCOPED_TRACE(k.user);
    Login(c, k.user, k.password);
    if (k.admitted) {
      EXPECT_TRUE(c.waitFor([&] { return !c.find("text", a->Remote()).empty(); }, 20s)) << k.user;
      EXPECT_TRUE(c.waitFor([&] { return !c.find("text", "Explorer").empty(); })) << k.user;
      EXPECT_TRUE(Errors(c).empty());
    } else {
      ASSERT_TRUE(c.waitFor([&] { return static_cast<int>(Errors(c).size()) == k.boxes; }, 20s)) << k.user;
      const auto e = Errors(c);
      if (k.boxes == 2) {
        EXPECT_EQ(e[0], "Unable to connect to " + a->Remote() + " host!Access denied!");
      }
      EXPECT_EQ(e.back(), "User " + std::string(k.user) + " on host " + a->Remote() + " access denied!");
      EXPECT_TRUE(c.find("text", a->Remote()).empty());
      // Each Ok closes its own box, the top one first; then the log-in is asked for again
      // and a right one is taken.
      for (int i = 0; i < k.boxes; ++i) {
        const std::string stale = c.find("dialog", "Login to KVD...");
        EXPECT_TRUE(stale.empty() || !c.visible(stale)) << i;
        c.event(TopBox(c), "enter");
        EXPECT_TRUE(c.waitFor([&] { return static_cast<int>(Errors(c).size()) == k.boxes - i - 1; }));
      }
      Login(c, "two", "pw-two");
      EXPECT_TRUE(c.waitFor([&] { return !c.find("text", a->Remote()).empty(); }, 20s)) << k.user << Dump(c);
      EXPECT_TRUE(Errors(c).empty());
    }
    // No password reaches the page.
    for (auto& n : c.all()) EXPECT_EQ(n.props.dump().find("pw-"), std::string::npos);
  }
}

// A browser that guesses a password through the console is slowed down by the console: after
// its third failure even the right password is refused for it (answered as a refused
// log-in). The store never counts enough of the guesses to lock the console's account (the
// test's, root's) out: a local tool of that account logs in as that user meanwhile.
TEST_F(ExplorerTest, GuessesThroughTheConsoleAreSlowedThereAndNeverLockLocalTools) {
  Start();
  auto attempt = [&](const std::string& password) {
    Client c;
    EXPECT_TRUE(c.open(port, "/root"));
    Login(c, "guess", password);
    EXPECT_TRUE(c.waitFor([&] { return Errors(c).size() == 2u || !c.find("text", a->Remote()).empty(); }, 20s))
        << Dump(c);
    return Errors(c).size() == 2u ? std::string("refused") : std::string("in");
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(attempt("wrong-" + std::to_string(i)), "refused") << i;
  EXPECT_EQ(attempt("pw-guess"), "refused");
  int code = -1;
  const std::string out = testkit::StoreCtl({"login", a->Remote(), "guess", "pw-guess"}, &code);
  EXPECT_EQ(code, 0) << out;
}

TEST_F(ExplorerTest, GroupsAndVariables) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  Toggle(c, "Explorer");
  ClickText(c, "A");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 5; })) << Rows(c).size() << Dump(c);
  EXPECT_EQ(Rows(c), (std::vector<std::string>{"Blob|Binary|0f 0d 9d|Shared", "Flag|Boolean|True|Default",
                                               "Ratio|Double|0.25|Default", "Secret|Password|*********************|Default",
                                               "When|Time|Thu Jan 01 03:00:00 1970\n|Default"}));
  Toggle(c, "A");
  ClickText(c, "B");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 2; }));
  // Markup is shown as text.
  EXPECT_EQ(Rows(c), (std::vector<std::string>{"Count|UInt32|7|Default", "Name|String|<b>bold</b>|Default"}));
  // Editing a value cell: Enter stores the text read as the variable's type.
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  EditCell(c, "Count", 2, "12");
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value("/Explorer/A/B/Count") == "12"; }, 30s));
  EditCell(c, "Count", 2, "abc");  // no number: 0
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value("/Explorer/A/B/Count") == "0"; }, 30s));
  EditCell(c, "Name", 2, "plain");
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value("/Explorer/A/B/Name") == "plain"; }, 30s));
  Toggle(c, "B");
  ClickText(c, "C");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == std::vector<std::string>{"Big|Int64|-9000000000|Default"}; }));
  for (auto& n : c.all()) EXPECT_EQ(n.props.dump().find("hidden-one"), std::string::npos);

  // Binary text that does not decode writes nothing; time cells take no text.
  ClickText(c, "A");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 5; }));
  EditCell(c, "Blob", 2, "zz");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == 2; })) << Dump(c);
  EXPECT_EQ(Errors(c), (std::vector<std::string>{"Invalid data format! Example: \"0f 0d 9d 88 6a\"",
                                                 "Cannot change value!Invalid operation!"}));
  for (int i = 2; i > 0; --i) {
    c.event(TopBox(c), "enter");
    ASSERT_TRUE(c.waitFor([&] { return static_cast<int>(Errors(c).size()) == i - 1; }));
  }
  EXPECT_EQ(Rows(c)[0], "Blob|Binary|0f 0d 9d|Shared");
  CellEvent(c, "When", 2, "iclick");
  EXPECT_FALSE(c.waitFor([&] { return !EditorIn(c, "lineedit").empty(); }, 500ms));

  // A group made by another client appears when its parent is expanded again.
  testkit::StoreConsole other;
  ASSERT_TRUE(other.Connect(*a));
  ASSERT_EQ(other.CreateGroups("/Explorer/Fresh/"), 0u);
  ASSERT_TRUE(c.find("text", "Fresh").empty());
  Toggle(c, "Explorer");  // closed
  ASSERT_TRUE(c.waitFor([&] { return Shown(c, "text", "A").empty(); }));
  Toggle(c, "Explorer");  // open again: read anew
  ASSERT_TRUE(c.waitFor([&] { return !c.find("text", "Fresh").empty(); }));
}

TEST_F(ExplorerTest, GroupCommands) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  ASSERT_EQ(check.SetUInt32("/Ren/Src/Deep/V", 5), 0u);
  ASSERT_EQ(check.sync()->SetStringValue("/Ren/Src/S", "text", 16), 0u);
  ASSERT_EQ(check.CreateGroups("/Ren/Taken/"), 0u);
  // Refresh: the tree was read at login, before these groups.
  Menu(c, a->Remote(), "Create group");
  Answer(c, "Enter new group name...", "Made");
  EXPECT_TRUE(c.waitFor([&] { return !c.find("text", "Made").empty() && !c.find("text", "Ren").empty(); }));
  // The same name again: the store's answer.
  Menu(c, a->Remote(), "Create group");
  Answer(c, "Enter new group name...", "Made");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == 1; }));
  EXPECT_EQ(Errors(c)[0], "Unable to create group!Already exists!");
  c.event(c.find("messagebox", "Error"), "enter");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).empty(); }));

  // Rename a subtree: values and attributes move along.
  Toggle(c, "Ren");
  Menu(c, "Src", "Rename group");
  Answer(c, "Enter new group name...", "Dst");
  ASSERT_TRUE(c.waitFor([&] { return !c.find("text", "Dst").empty() && c.find("text", "Src").empty(); }));
  EXPECT_EQ(check.Value("/Ren/Dst/Deep/V"), "5");
  EXPECT_EQ(check.Value("/Ren/Dst/S"), "text");
  QVN::MS::Value* v = nullptr;
  ASSERT_EQ(check.sync()->GetValue("/Ren/Dst/S", &v), 0u);
  EXPECT_EQ(v->GetAttributes(), 16u);
  v->Release();
  EXPECT_EQ(check.Value("/Ren/Src/S"), "-");
  // Onto an existing sibling: nothing changes.
  Menu(c, "Dst", "Rename group");
  Answer(c, "Enter new group name...", "Taken");
  EXPECT_TRUE(c.waitFor([&] { return !c.find("text", "Dst").empty(); }));
  EXPECT_EQ(check.Value("/Ren/Dst/Deep/V"), "5");

  // Remove.
  Menu(c, "Made", "Remove group");
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Delete group...").empty(); }));
  c.event(c.find("dialog", "Delete group..."), "enter");
  EXPECT_TRUE(c.waitFor([&] { return c.find("text", "Made").empty(); }));
  std::uint32_t rc = 0;
  QVN::MS::StringList* list = nullptr;
  rc = check.sync()->GetGroupsList("/Made/", &list);
  EXPECT_NE(rc, 0u);
  if (list) list->Release();
}

TEST_F(ExplorerTest, AddedHostIsStoredAndReused) {
  Start();
  {
    Client c;
    ASSERT_TRUE(c.open(port, "/root"));
    Login(c, "root", testkit::StoreOptions::kStorePassword);
    ASSERT_TRUE(c.waitFor([&] { return !c.find("text", a->Remote()).empty(); }, 20s));
    Menu(c, a->Remote(), "Add host");
    Answer(c, "Add new host...", b->Remote());
    Login(c, "root", testkit::StoreOptions::kStorePassword);
    ASSERT_TRUE(c.waitFor([&] { return !c.find("text", b->Remote()).empty(); }, 20s));
  }
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  const std::string path = std::string(kHosts) + b->Remote() + "/";
  EXPECT_EQ(check.Value(path + "Address"), b->Remote());
  EXPECT_EQ(check.Value(path + "Login"), "root");
  // A new session with the stored host logs in to both without a dialog for B.
  settings.hosts.push_back({b->Remote(), "root", testkit::StoreOptions::kStorePassword});
  server->stop();
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  EXPECT_TRUE(c.waitFor([&] { return !c.find("text", a->Remote()).empty() && !c.find("text", b->Remote()).empty(); }, 20s));
  EXPECT_TRUE(c.find("dialog", "Login to KVD...").empty() || !c.visible(c.find("dialog", "Login to KVD...")));
  // Removing B deletes its settings group.
  Menu(c, b->Remote(), "Remove host");
  ASSERT_TRUE(c.waitFor([&] { return !c.find("messagebox", "Remove host").empty(); }));
  c.event(c.find("messagebox", "Remove host"), "enter");
  // (A's tree holds a hidden group of that name: the hosts group.)
  EXPECT_TRUE(c.waitFor([&] { return Shown(c, "text", b->Remote()).empty(); }));
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value(path + "Address") == "-"; }, 10s));
}

// A stored host's log-in (root's, here B's root) serves a user of level 0 only: a user of
// level 2 is asked for her own log-in of B, and what she adds is not stored.
TEST_F(ExplorerTest, StoredHostLogInsServeLevelZeroOnly) {
  settings.hosts.push_back({b->Remote(), "root", testkit::StoreOptions::kStorePassword});
  Start();
  {
    Client c;
    ASSERT_TRUE(c.open(port, "/root"));
    Login(c, "two", "pw-two");
    ASSERT_TRUE(c.waitFor([&] { return !TreeText(c, a->Remote()).empty(); }, 20s)) << Dump(c);
    // B's dialog: she logs in to it as herself, or B stays closed to her.
    std::string d;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Login to KVD...");
      return !d.empty() && c.visible(d);
    }, 20s)) << Dump(c);
    EXPECT_FALSE(c.waitFor([&] { return !TreeText(c, b->Remote()).empty(); }, 1s)) << Dump(c);
    Login(c, "two", "pw-two");  // B has no such user
    ASSERT_TRUE(c.waitFor([&] { return !Errors(c).empty(); }, 20s)) << Dump(c);
    EXPECT_EQ(Errors(c).back(), "User two on host " + b->Remote() + " access denied!");
    EXPECT_TRUE(TreeText(c, b->Remote()).empty());
  }
  {
    // Root's session logs in to B with the stored log-in, without a dialog.
    Client c;
    ASSERT_TRUE(c.open(port, "/root"));
    Login(c, "root", testkit::StoreOptions::kStorePassword);
    EXPECT_TRUE(c.waitFor([&] { return !TreeText(c, b->Remote()).empty(); }, 20s)) << Dump(c);
  }
  // A host a level-2 user adds is not kept with her log-in (root's session above kept B's).
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  const std::string kept = std::string(kHosts) + b->Remote() + "/";
  ASSERT_TRUE(testkit::WaitFor([&] { return check.Value(kept + "Login") == "root"; }, 10s));
  ASSERT_EQ(check.sync()->RemoveGroup(kept.c_str()), 0u);
  settings.hosts.clear();
  server->stop();
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "two", "pw-two");
  ASSERT_TRUE(c.waitFor([&] { return !TreeText(c, a->Remote()).empty(); }, 20s));
  Menu(c, a->Remote(), "Add host");
  Answer(c, "Add new host...", b->Remote());
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  ASSERT_TRUE(c.waitFor([&] { return !TreeText(c, b->Remote()).empty(); }, 20s)) << Dump(c);
  EXPECT_FALSE(testkit::WaitFor([&] { return check.Value(kept + "Login") != "-"; }, 1s));
}

// The page of a user whose password root changed writes nothing more.
TEST_F(ExplorerTest, APasswordChangeEndsTheUsersOpenPage) {
  testkit::StoreConsole root;
  ASSERT_TRUE(root.Connect(*a));
  const std::string user = std::string(kUsers) + "changing/";
  root.sync()->RemoveGroup(user.c_str());  // a repeated run
  ASSERT_EQ(root.sync()->CreateGroup(user.c_str()), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return root.Value(user + "UserLevel") != "-"; }, 30s));
  ASSERT_EQ(root.SetUInt32(user + "UserLevel", 2), 0u);
  ASSERT_EQ(root.sync()->SetPasswordValue((user + "Password").c_str(), "pw-changing", 0), 0u);
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "changing", "pw-changing");
  Toggle(c, "Explorer");
  Toggle(c, "A");
  ClickText(c, "B");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 2; })) << Dump(c);
  EditCell(c, "Count", 2, "8");
  ASSERT_TRUE(testkit::WaitFor([&] { return root.Value("/Explorer/A/B/Count") == "8"; }, 30s));
  ASSERT_EQ(root.sync()->SetPasswordValue((user + "Password").c_str(), "pw-new", 0), 0u);
  EditCell(c, "Count", 2, "9");
  EXPECT_TRUE(c.waitFor([&] { return !Errors(c).empty(); }, 20s)) << Dump(c);
  EXPECT_FALSE(testkit::WaitFor([&] { return root.Value("/Explorer/A/B/Count") == "9"; }, 2s));
  EXPECT_EQ(root.Value("/Explorer/A/B/Count"), "8");
  ASSERT_EQ(root.sync()->RemoveGroup(user.c_str()), 0u);
}

}  // namespace

namespace {

// Removing the primary host leaves no pointer to it: later host changes write nothing.
TEST_F(ExplorerTest, PrimaryHostRemovedWritesNothing) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  Menu(c, a->Remote(), "Add host");
  Answer(c, "Add new host...", b->Remote());
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", b->Remote()).empty(); }, 20s));
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  const std::string path = std::string(kHosts) + b->Remote() + "/";
  ASSERT_TRUE(testkit::WaitFor([&] { return check.Value(path + "Address") == b->Remote(); }, 10s));
  for (const std::string& host : {a->Remote(), b->Remote()}) {
    Menu(c, host, "Remove host");
    ASSERT_TRUE(c.waitFor([&] { return !c.find("messagebox", "Remove host").empty(); }));
    c.event(c.find("messagebox", "Remove host"), "enter");
    ASSERT_TRUE(c.waitFor([&] { return Shown(c, "text", host).empty(); })) << host << Dump(c);
  }
  // B's entry stays: without the primary host nothing is written.
  EXPECT_EQ(check.Value(path + "Address"), b->Remote());
  ASSERT_EQ(check.sync()->RemoveGroup(path.c_str()), 0u);
}

}  // namespace

namespace {

// Events naming widgets of another session change nothing there.
TEST_F(ExplorerTest, ForgedEventsOfOtherSessionsAreRefused) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Explorer").empty(); }, 20s));
  const std::string label = Shown(c, "text", "Explorer");
  const std::string host = Shown(c, "text", a->Remote());
  Client other;
  ASSERT_TRUE(other.open(port, "/root"));
  const int before = other.refused();
  other.event(label, "ctx", Json{{"x", 1}, {"y", 1}, {"b", 2}});
  other.event(host, "click");
  other.event(label, "click");
  EXPECT_TRUE(other.waitFor([&] { return other.refused() >= before + 3; }));
  // The first session saw nothing: no menu, no change of the table.
  EXPECT_FALSE(c.waitFor([&] { return !c.find("menuitem").empty() && c.visible(c.find("menuitem")); }, 500ms));
  EXPECT_TRUE(Rows(c).empty());
}

}  // namespace

namespace {
// The rows of the traces table, top first: the texts of each row's cells.
std::vector<std::vector<std::string>> TraceRows(Client& c) {
  std::vector<std::vector<std::string>> out;
  for (auto& body : c.all("container")) {
    if (body.props.value("cls", "") != "wc-traces-body") continue;
    for (const std::string& r : body.kids) {
      std::vector<std::string> cells;
      auto rn = c.node(r);
      if (!rn) continue;
      for (const std::string& cell : rn->kids) {
        auto n = c.node(cell);
        if (!n) continue;
        cells.push_back(n->kind == "container" && !n->kids.empty() ? c.textOf(n->kids[0]) : c.textOf(cell));
      }
      out.push_back(cells);
    }
  }
  return out;
}
}  // namespace

TEST_F(ExplorerTest, LiveTracesDebugTracesAndClear) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", a->Remote()).empty(); }, 20s)) << Dump(c);
  Menu(c, a->Remote(), "View traces");
  a->Join();
  // One record: every cell, the markup literal; the time is the host's (+3). The store's
  // own records come too.
  int code = -1;
  testkit::StoreCtl({"trace", "1", "first <b>one</b>"}, &code);
  ASSERT_EQ(code, 0);
  auto rowOf = [&](const std::string& text) {
    for (auto& r : TraceRows(c))
      if (r.size() == 6 && r[5] == text) return r;
    return std::vector<std::string>();
  };
  ASSERT_TRUE(c.waitFor([&] { return !rowOf("first <b>one</b>").empty(); }, 20s)) << Dump(c);
  auto row = rowOf("first <b>one</b>");
  EXPECT_EQ(row[2], a->Remote());
  EXPECT_EQ(row[3], "TestStoreCtl_1.0");
  EXPECT_EQ(row[4], "Warning");
  ASSERT_EQ(row[1].size(), 25u) << row[1];  // "Www Mmm dd hh:mm:ss yyyy\n", the day blank-padded
  EXPECT_EQ(row[1].back(), '\n');
  {
    std::time_t now = std::time(nullptr) + 3 * 3600;
    std::tm tm{};
    gmtime_r(&now, &tm);
    EXPECT_EQ(std::stoi(row[1].substr(11, 2)), tm.tm_hour) << row[1];
  }

  // A flood: the 100 newest rows, newest first.
  std::vector<std::string> args;
  for (int i = 0; i < 105; ++i) {
    args.push_back("trace");
    args.push_back("2");
    args.push_back("r" + std::to_string(i));
  }
  testkit::StoreCtl(args, &code);
  ASSERT_EQ(code, 0);
  // The newest row and the removal of the oldest can reach the page in separate updates, and
  // the store's own records (the instance's shutdown) follow: the rows as they were once the
  // flood was in.
  std::vector<std::vector<std::string>> rows;
  auto holds = [&](const std::string& text) {
    for (auto& r : rows)
      if (r.size() == 6 && r[5] == text) return true;
    return false;
  };
  ASSERT_TRUE(c.waitFor([&] {
    rows = TraceRows(c);
    return holds("r104") && rows.size() == 100u;
  }, 30s)) << rows.size();
  EXPECT_FALSE(holds("r0"));
  int last = 1000;
  for (auto& r : rows) {
    if (r[3] != "TestStoreCtl_1.0" || r[5].empty() || r[5][0] != 'r') continue;
    int n = std::stoi(r[5].substr(1));
    EXPECT_LT(n, last);
    last = n;
  }

  // The host menu reads every instance's LogLevel from the store, which asks the instance:
  // wait until the test's instance has gone.
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& r : TraceRows(c))
      if (r.size() == 6 && r[5].find("\"TestStoreCtl_1.0\": shutdown") != std::string::npos) return true;
    return false;
  }, 30s));

  // "Clear" from the table's menu empties it.
  std::string table;
  for (auto& n : c.all("container"))
    if (n.props.value("cls", "") == "wc-traces") table = n.id;
  c.event(table, "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", "Clear").empty(); })) << Dump(c);
  c.event(Shown(c, "menuitem", "Clear"), "select");
  ASSERT_TRUE(c.waitFor([&] { return TraceRows(c).empty(); }));

  // Switched off, records no longer arrive.
  Menu(c, a->Remote(), "View traces");
  ASSERT_TRUE(c.waitFor([&] { return Shown(c, "menuitem", "View traces").empty(); }));
  testkit::StoreCtl({"trace", "1", "after off"}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(a->WaitTrace("TestStoreCtl_1.0", "after off"));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(rowOf("after off").empty());

  // Debug traces: every instance's LogLevel, in its application's group ("KVD_1.0"), from 2
  // to 3 and back to 2. The store lists the program that traced "after off" until it has
  // gone (see above), which a loaded machine may take a while for: the list is read once
  // this test's own connection is the only one of that application.
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(*a));
  std::vector<std::string> groups;
  auto instances = [&] {
    groups.clear();
    QVN::MS::InstanceInfoList* list = nullptr;
    if (console.sync()->GetInstancesList(&list) != 0u || !list) return false;
    int ctl = 0;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      auto* info = list->GetItem(i);
      groups.push_back(info->GetApplicationName());
      if (groups.back() == "TestStoreCtl_1.0") ++ctl;
      info->Release();
    }
    list->Release();
    return ctl <= 1;
  };
  ASSERT_TRUE(testkit::WaitFor(instances, 60s, 100ms)) << ::testing::PrintToString(groups);
  ASSERT_FALSE(groups.empty());
  for (const std::string& g : groups) ASSERT_EQ(console.SetUInt32("/" + g + "/Settings/LogLevel", 2), 0u) << g;
  for (const char* want : {"3", "2"}) {
    // The menu's mark tells the stored state; choosing the item switches it.
    c.event(TreeText(c, a->Remote()), "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", "Debug traces").empty(); }, 20s)) << Dump(c);
    const std::string item = Shown(c, "menuitem", "Debug traces");
    EXPECT_EQ(c.node(item)->props.value("chk", false), std::string(want) == "2") << want;
    c.event(item, "select");
    for (const std::string& g : groups)
      EXPECT_TRUE(testkit::WaitFor([&] { return console.Value("/" + g + "/Settings/LogLevel") == want; }, 10s))
          << g << " " << want << " " << console.Value("/" + g + "/Settings/LogLevel");
    ASSERT_TRUE(c.waitFor([&] { return Shown(c, "menuitem", "Debug traces").empty(); }));
  }
}

namespace {
// The buttons of that text inside a dialog, in page order.
std::vector<std::string> ButtonsIn(Client& c, const std::string& dialog, const std::string& text) {
  std::vector<std::string> out;
  for (auto& n : ExplorerTest::Made(c, "button")) {
    if (c.textOf(n.id) != text || !c.visible(n.id)) continue;
    for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (p == dialog) {
        out.push_back(n.id);
        break;
      }
  }
  return out;
}
}  // namespace

TEST_F(ExplorerTest, StoredTracePageAndTheLiveFilterEditor) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", a->Remote()).empty(); }, 20s)) << Dump(c);
  a->Join();
  int code = -1;
  // An incident record as the registrator writes it, at its level.
  const std::string incident =
      "<app>VexlorScanSrv</app><prf>Default</prf><nm>stored&lt;1>.com</nm><sc>bob@example.com</sc>"
      "<ds>alice@example.com</ds><prt>SMTP</prt><thr>Eicar-Test-Signature</thr><act>0</act><dt>x</dt>";
  testkit::StoreCtl({"trace", "1", "stored <one> & more", "trace", "-2", incident, "trace", "2", "other record"}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(a->WaitTrace("TestStoreCtl_1.0", "other record"));

  // Load traces: contents "stored", Enter; the page opens in a new window.
  Menu(c, a->Remote(), "Load traces");
  std::string d;
  ASSERT_TRUE(c.waitFor([&] { return !(d = c.find("dialog", "Load trace filter")).empty() && c.visible(d); })) << Dump(c);
  auto edits = EditsIn(c, d);  // begin date, end date, contents, noncontents
  ASSERT_EQ(edits.size(), 4u) << Dump(c);
  c.type(edits[2], "stored");
  c.click(ButtonsIn(c, d, "Add").at(2));
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (n.props.value("items", Json::array()).size() == 1) return true;
    return false;
  }));
  c.event(d, "enter");
  std::string url;
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& s : c.scripts())
      if (s.compare(0, 12, "window.open(") == 0 && s.size() > 13) url = s.substr(13, s.find(s[12], 13) - 13);
    return !url.empty();
  }, 20s)) << Dump(c);
  ASSERT_EQ(url.compare(0, 9, "/_wt/res/"), 0) << url;
  auto page = wttest::httpsGet(port, url, c.cookie());
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<td>stored &lt;one&gt; &amp; more</td>"), std::string::npos) << page.body;
  // The incident reads as its fields, with none of its tags.
  EXPECT_NE(page.body.find("<td>Incident</td><td>Name: stored&lt;1&gt;.com; Source: bob@example.com; Destination: "
                           "alice@example.com; Protocol: SMTP; Threat: Eicar-Test-Signature; Action: Moved to "
                           "quarantine; Profile: Default</td>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("&lt;nm&gt;"), std::string::npos) << page.body;
  EXPECT_EQ(page.body.find("other record"), std::string::npos);
  EXPECT_NE(page.body.find("<td>" + a->Remote() + "</td><td>TestStoreCtl_1.0</td><td>Warning</td>"), std::string::npos);
  const std::string file = root->path() + "/page.html";
  testkit::WriteFile(file, page.body);
  EXPECT_EQ(std::system(("xmllint --html --noout '" + file + "' 2>/dev/null").c_str()), 0);
  // Another browser, or the URL without its key, gets nothing; the document root has no logs.
  Client other;
  ASSERT_TRUE(other.open(port, "/root"));
  EXPECT_EQ(wttest::httpsGet(port, url, other.cookie()).status, 404);
  EXPECT_EQ(wttest::httpsGet(port, url.substr(0, url.find('?')), c.cookie()).status, 404);

  // The filter editor pauses live traces while it is open and resumes them after.
  Menu(c, a->Remote(), "View traces");
  ASSERT_TRUE(c.waitFor([&] { return Shown(c, "menuitem", "View traces").empty(); }));
  Menu(c, a->Remote(), "Edit trace filter");
  ASSERT_TRUE(c.waitFor([&] { return !(d = c.find("dialog", "Edit trace filter")).empty() && c.visible(d); })) << Dump(c);
  testkit::StoreCtl({"trace", "1", "keepme while open"}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(a->WaitTrace("TestStoreCtl_1.0", "keepme while open"));
  edits = EditsIn(c, d);  // contents, noncontents
  ASSERT_EQ(edits.size(), 2u) << Dump(c);
  c.type(edits[0], "keepme");
  c.click(ButtonsIn(c, d, "Add").at(2));
  c.click(ButtonsIn(c, d, "Add").at(2));  // listed once
  ASSERT_TRUE(c.waitFor([&] {
    for (auto& n : c.all("selectionbox"))
      if (n.props.value("items", Json::array()) == Json::array({"keepme"})) return true;
    return false;
  }));
  c.click(ButtonsIn(c, d, "Ok").at(0));
  ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", "Edit trace filter").empty(); }));
  // What came before the editor goes; from now on only records with "keepme" show.
  std::string table;
  for (auto& n : c.all("container"))
    if (n.props.value("cls", "") == "wc-traces") table = n.id;
  c.event(table, "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", "Clear").empty(); })) << Dump(c);
  c.event(Shown(c, "menuitem", "Clear"), "select");
  ASSERT_TRUE(c.waitFor([&] { return TraceRows(c).empty(); }));
  testkit::StoreCtl({"trace", "1", "keepme after", "trace", "1", "dropped after"}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(c.waitFor([&] { return !TraceRows(c).empty(); }, 20s));
  ASSERT_TRUE(a->WaitTrace("TestStoreCtl_1.0", "dropped after"));
  std::this_thread::sleep_for(500ms);
  auto rows = TraceRows(c);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][5], "keepme after");
}

// Both trace filters offer the instances by the names their records carry ("TestStoreCtl_1.0",
// not the bare "TestStoreCtl"), so that choosing one shows that instance's records.
TEST_F(ExplorerTest, TraceFiltersOfferTheNamesTheRecordsCarry) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", a->Remote()).empty(); }, 20s)) << Dump(c);
  a->Join();
  int code = -1;
  testkit::StoreCtl({"trace", "1", "before the filter"}, &code);
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(a->WaitTrace("TestStoreCtl_1.0", "before the filter"));
  // The instance box of a filter dialog: the second combo box in it (after the levels').
  auto instanceBox = [&](const std::string& dialog) {
    std::vector<std::string> boxes;
    for (auto& n : Made(c, "combobox"))
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == dialog) {
          boxes.push_back(n.id);
          break;
        }
    return boxes.size() == 2 ? boxes[1] : std::string();
  };
  auto items = [&](const std::string& id) {
    std::vector<std::string> out;
    for (auto& i : c.node(id)->props.value("items", Json::array())) out.push_back(i.get<std::string>());
    return out;
  };
  for (const char* item : {"Load traces", "Edit trace filter"}) {
    SCOPED_TRACE(item);
    const std::string title = item == std::string("Load traces") ? "Load trace filter" : "Edit trace filter";
    if (title == "Edit trace filter") {
      Menu(c, a->Remote(), "View traces");
      ASSERT_TRUE(c.waitFor([&] { return Shown(c, "menuitem", "View traces").empty(); }));
    }
    Menu(c, a->Remote(), item);
    std::string d, box;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", title);
      return !d.empty() && c.visible(d) && !(box = instanceBox(d)).empty();
    })) << Dump(c);
    const std::vector<std::string> offered = items(box);
    const auto at = std::find(offered.begin(), offered.end(), "TestStoreCtl_1.0");
    ASSERT_NE(at, offered.end()) << ::testing::PrintToString(offered);
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "TestStoreCtl"), offered.end());
    EXPECT_NE(std::find(offered.begin(), offered.end(), "KVD_1.0"), offered.end()) << "the store's own instance";
    if (title == "Load trace filter") {
      c.click(ButtonsIn(c, d, "Cancel").at(0));
      ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", title).empty(); }));
      continue;
    }
    // The live filter with that instance alone: its new records show.
    c.select(box, static_cast<int>(at - offered.begin()));
    c.click(ButtonsIn(c, d, "Add").at(1));
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("selectionbox"))
        if (n.props.value("items", Json::array()) == Json::array({"TestStoreCtl_1.0"})) return true;
      return false;
    })) << Dump(c);
    c.click(ButtonsIn(c, d, "Ok").at(0));
    ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", title).empty(); }));
    testkit::StoreCtl({"trace", "1", "chosen instance"}, &code);
    ASSERT_EQ(code, 0);
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& r : TraceRows(c))
        if (r.size() == 6 && r[5] == "chosen instance") return r[3] == "TestStoreCtl_1.0";
      return false;
    }, 20s)) << Dump(c);
  }
}

TEST_F(ExplorerTest, StoreKilledMidSessionShowsTheClientsCodes) {
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "zero", "pw-zero");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", a->Remote()).empty(); }, 20s)) << Dump(c);
  Menu(c, a->Remote(), "View traces");
  Toggle(c, "Explorer");
  Toggle(c, "A");
  ClickText(c, "B");
  const std::vector<std::string> listed = {"Count|UInt32|7|Default", "Name|String|<b>bold</b>|Default"};
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == listed; })) << Dump(c);
  a->Kill();
  // A value and a name edited in the table: the client's code, the old text back.
  for (int column : {2, 0}) {
    EditCell(c, "Count", column, "99");
    ASSERT_TRUE(c.waitFor([&] { return !Errors(c).empty(); }, 60s)) << Dump(c);
    EXPECT_EQ(Errors(c).size(), 1u);
    EXPECT_EQ(Errors(c)[0].compare(0, 20, "Cannot change value!"), 0) << Errors(c)[0];
    EXPECT_GT(Errors(c)[0].size(), 20u);
    c.event(TopBox(c), "enter");
    ASSERT_TRUE(c.waitFor([&] { return Errors(c).empty(); }));
    EXPECT_TRUE(c.waitFor([&] { return Rows(c) == listed; })) << column << Dump(c);
  }
  // Each operation shows its message with the client's code; the page goes on.
  Menu(c, a->Remote(), "Create group");
  Answer(c, "Enter new group name...", "AfterKill");
  ASSERT_TRUE(c.waitFor([&] { return !Errors(c).empty(); }, 60s)) << Dump(c);
  EXPECT_EQ(Errors(c)[0].compare(0, 23, "Unable to create group!"), 0) << Errors(c)[0];
  EXPECT_GT(Errors(c)[0].size(), 23u);
  c.event(TopBox(c), "enter");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).empty(); }));
  Menu(c, a->Remote(), "Load traces");
  ASSERT_TRUE(c.waitFor([&] { return !Errors(c).empty(); }, 60s)) << Dump(c);
  const std::string names = "Unable to load instance names!";
  EXPECT_EQ(Errors(c)[0].compare(0, names.size(), names), 0) << Errors(c)[0];
  EXPECT_GT(Errors(c)[0].size(), names.size());
  c.event(TopBox(c), "enter");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).empty(); }));
  EXPECT_FALSE(c.closed());
  EXPECT_FALSE(c.gone());
  ASSERT_TRUE(a->Start()) << a->Output();  // for the suite's other tests in this process
}

TEST_F(ExplorerTest, CreateVariableDialog) {
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  ASSERT_EQ(check.CreateGroups("/NewVars/"), 0u);
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  const std::string title = "Add new variable...";
  // The dialog's widgets of one kind, in page order.
  auto in = [&](const std::string& kind) {
    std::vector<std::string> out;
    const std::string d = c.find("dialog", title);
    for (auto& n : Made(c, kind))
      for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
        if (p == d) {
          out.push_back(n.id);
          break;
        }
    return out;
  };
  auto open = [&] {
    Menu(c, "NewVars", "Create variable");
    ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", title).empty() && in("combobox").size() == 3; })) << Dump(c);
  };
  auto choose = [&](int box, int index) {
    const std::string id = in("combobox")[box];
    c.select(id, index);
    c.event(id, "change");
  };
  auto finish = [&] {
    c.event(c.find("dialog", title), "enter");
    ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", title).empty(); })) << Dump(c);
  };
  // Accepted at once: an Int32 "NewVariable" of 0, Default, listed after the reload.
  open();
  finish();
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == std::vector<std::string>{"NewVariable|Int32|0|Default"}; })) << Dump(c);
  // Shared String.
  open();
  c.type(in("lineedit")[0], "S");
  choose(0, 1);
  choose(1, 6);
  c.type(in("lineedit")[1], "typed <i>text</i>");
  finish();
  ASSERT_TRUE(c.waitFor([&] { return check.Value("/NewVars/S") == "typed <i>text</i>"; }));
  QVN::MS::Value* v = nullptr;
  ASSERT_EQ(check.sync()->GetValue("/NewVars/S", &v), 0u);
  EXPECT_EQ(v->GetAttributes(), 16u);
  v->Release();
  // Time: entered in the host's time (+3), stored in UTC.
  open();
  c.type(in("lineedit")[0], "T");
  choose(1, 8);
  ASSERT_TRUE(c.waitFor([&] { return in("spinbox").size() == 3; })) << Dump(c);
  auto spins = in("spinbox");
  c.type(spins[0], "10");
  c.type(spins[1], "20");
  c.type(spins[2], "30");
  c.type(in("lineedit").back(), "25.12.2026");
  finish();
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 3; })) << Dump(c);
  ASSERT_EQ(check.sync()->GetValue("/NewVars/T", &v), 0u);
  std::uint64_t t = 0;
  EXPECT_EQ(v->GetTime(&t), 0u);
  v->Release();
  // 2026-12-25 is day 20812 since 1970.
  EXPECT_EQ(t, 20812ull * 86400 + 10 * 3600 + 20 * 60 + 30 - 3 * 3600);
  // Binary: pairs decode; a malformed text shows the format and creates nothing.
  open();
  c.type(in("lineedit")[0], "Bin");
  choose(1, 9);
  c.type(in("lineedit")[1], "0a 0b");
  finish();
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 4; })) << Dump(c);
  ASSERT_EQ(check.sync()->GetValue("/NewVars/Bin", &v), 0u);
  const char* d = nullptr;
  std::uint32_t n = 0;
  ASSERT_EQ(v->GetBinary(&d, &n), 0u);
  EXPECT_EQ(std::string(d, n), "\x0a\x0b");
  v->Release();
  open();
  c.type(in("lineedit")[0], "Bad");
  choose(1, 9);
  c.type(in("lineedit")[1], "zz");
  finish();
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == 1; })) << Dump(c);
  EXPECT_EQ(Errors(c)[0], "Invalid data format! Example: \"0f 0d 9d 88 6a\"");
  c.event(TopBox(c), "enter");
  ASSERT_TRUE(c.waitFor([&] { return Errors(c).empty(); }));
  EXPECT_NE(check.sync()->GetValue("/NewVars/Bad", &v), 0u);
  // An empty name closes the dialog and creates nothing, without a message.
  open();
  c.type(in("lineedit")[0], "");
  finish();
  EXPECT_TRUE(Errors(c).empty());
  EXPECT_EQ(Rows(c).size(), 4u) << Dump(c);
}

TEST_F(ExplorerTest, TimeDialogStoresTheHostTimeLessItsOffset) {
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  ASSERT_EQ(check.sync()->SetTimeValue("/TimeVars/When", 0, 0), 0u);
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  ClickText(c, "TimeVars");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == 1; })) << Dump(c);
  CellEvent(c, "When", 2, "idbl");
  std::string d;
  ASSERT_TRUE(c.waitFor([&] { d = c.find("dialog", "Edit time value..."); return !d.empty(); })) << Dump(c);
  std::vector<std::string> spins;
  for (auto& n : Made(c, "spinbox")) spins.push_back(n.id);  // hours, minutes, seconds
  ASSERT_EQ(spins.size(), 3u);
  c.type(spins[0], "5");
  c.event(d, "enter");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == std::vector<std::string>{"When|Time|Thu Jan 01 05:00:00 1970\n|Default"}; })) << Dump(c);
  QVN::MS::Value* v = nullptr;
  ASSERT_EQ(check.sync()->GetValue("/TimeVars/When", &v), 0u);
  std::uint64_t t = 0;
  EXPECT_EQ(v->GetTime(&t), 0u);
  v->Release();
  EXPECT_EQ(t, 7200u);
}

namespace {
// The texts of the shown menu items.
std::vector<std::string> MenuItems(Client& c) {
  std::vector<std::string> out;
  for (auto& n : ExplorerTest::Made(c, "menuitem"))
    if (c.visible(n.id)) out.push_back(c.textOf(n.id));
  return out;
}
}  // namespace

TEST_F(ExplorerTest, VariablesTableCellsMenuAndPasswordDialog) {
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  QVN::MS::SyncClient* s = check.sync();
  ASSERT_EQ(s->SetInt32Value("/VT/a", 5, 16), 0u);
  ASSERT_EQ(s->SetTimeValue("/VT/t", 1234, 0), 0u);
  ASSERT_EQ(s->SetBooleanValue("/VT/f", 0, 0), 0u);
  ASSERT_EQ(s->SetBinaryValue("/VT/bin", "\x01", 1, 0), 0u);
  ASSERT_EQ(s->SetUInt32Value("/VT/stat", 9, 2), 0u);
  ASSERT_EQ(s->SetStringValue("/VT/sstat", "x", 2), 0u);
  ASSERT_EQ(s->SetUInt32Value("/VT/both", 1, 18), 0u);
  ASSERT_EQ(s->SetPasswordValue("/VT/pw", "old-secret", 0), 0u);
  ASSERT_EQ(s->SetStringValue("/VT/ro", "r", 1), 0u);
  auto value = [&](const std::string& path) {
    QVN::MS::Value* v = nullptr;
    EXPECT_EQ(s->GetValue(path.c_str(), &v), 0u) << path;
    return std::unique_ptr<QVN::MS::Value, void (*)(QVN::MS::Value*)>(v, [](QVN::MS::Value* x) { if (x) x->Release(); });
  };
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  ClickText(c, "VT");
  const std::vector<std::string> loaded = {
      "a|Int32|5|Shared",          "bin|Binary|01|Default",      "both|UInt32|1|",
      "f|Boolean|False|Default",   "pw|Password|*********************|Default",
      "ro|String|r|Readonly",      "sstat|String|x|Statistics", "stat|UInt32|9|Statistics",
      "t|Time|Thu Jan 01 03:20:34 1970\n|Default"};
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == loaded; })) << Dump(c);
  auto closeErrors = [&](const std::vector<std::string>& want) {
    ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == want.size(); })) << Dump(c);
    EXPECT_EQ(Errors(c), want);
    for (size_t i = want.size(); i > 0; --i) {
      c.event(TopBox(c), "enter");
      ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == i - 1; }));
    }
  };

  // Names: Escape and an empty name change nothing; a new name copies and removes.
  EditCell(c, "a", 0, "zzz", "escape");
  EditCell(c, "a", 0, "");
  ASSERT_TRUE(c.waitFor([&] { return Rows(c) == loaded; })) << Dump(c);
  EXPECT_EQ(check.Value("/VT/zzz"), "-");
  EditCell(c, "a", 0, "b");
  ASSERT_TRUE(c.waitFor([&] { return RowOf(c, "b") >= 0 && RowOf(c, "a") < 0; })) << Dump(c);
  EXPECT_EQ(check.Value("/VT/a"), "-");
  EXPECT_EQ(check.Value("/VT/b"), "5");
  EXPECT_EQ(value("/VT/b")->GetAttributes(), 16u);
  EditCell(c, "t", 0, "t2");
  ASSERT_TRUE(c.waitFor([&] { return RowOf(c, "t2") >= 0; })) << Dump(c);
  std::uint64_t secs = 0;
  EXPECT_EQ(value("/VT/t2")->GetTime(&secs), 0u);
  EXPECT_EQ(secs, 1234u);  // the stored seconds, not the shown ones

  // Values: read as the type, the cell keeps the typed text.
  EditCell(c, "b", 2, "12x");
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value("/VT/b") == "12"; }, 30s));
  EXPECT_EQ(Rows(c)[RowOf(c, "b")], "b|Int32|12x|Shared");
  CellEvent(c, "f", 2, "iclick");
  ASSERT_TRUE(c.waitFor([&] { return !EditorIn(c, "combobox").empty(); })) << Dump(c);
  EXPECT_EQ(CellText(c, EditorIn(c, "combobox")), "<False>");
  c.event(EditorIn(c, "combobox"), "escape");
  ASSERT_TRUE(c.waitFor([&] { return EditorIn(c, "combobox").empty(); }));
  ChooseInCell(c, "f", 2, 0);
  std::uint8_t flag = 0;
  EXPECT_TRUE(testkit::WaitFor([&] { return value("/VT/f")->GetBoolean(&flag) == 0 && flag == 1; }, 30s));
  // The binary editor marks what its pattern refuses (it stops nothing: the table decodes).
  CellEvent(c, "bin", 2, "iclick");
  std::string hex;
  ASSERT_TRUE(c.waitFor([&] { return !(hex = EditorIn(c, "lineedit")).empty(); })) << Dump(c);
  struct Mark { const char* text; bool invalid; };
  // (Each case flips the mark, so every answer is a new one.)
  for (const Mark& m : {Mark{"0f  0d", true}, Mark{"0f 0d", false}, Mark{"0f0", true}, Mark{"0f", false}}) {
    c.type(hex, m.text);
    c.event(hex, "change");
    EXPECT_TRUE(c.waitFor([&] { return c.node(hex)->props.value("inv", false) == m.invalid; })) << m.text;
  }
  // Leaving the field discards the typed text.
  c.type(hex, "ff");
  c.event(hex, "blur");
  ASSERT_TRUE(c.waitFor([&] { return EditorIn(c, "lineedit").empty(); }));
  EXPECT_EQ(Rows(c)[RowOf(c, "bin")], "bin|Binary|01|Default");
  EditCell(c, "bin", 2, "0f0d");
  const char* bytes = nullptr;
  std::uint32_t n = 0;
  auto bin = value("/VT/bin");
  ASSERT_EQ(bin->GetBinary(&bytes, &n), 0u);
  EXPECT_EQ(std::string(bytes, n), "\x0f\x0d");
  EditCell(c, "bin", 2, "");
  closeErrors({"Cannot change value!Invalid parameter!"});
  EXPECT_EQ(Rows(c)[RowOf(c, "bin")], "bin|Binary|0f 0d|Default");

  // Attributes: the box shows the current one; Default writes 0, Shared 16.
  CellEvent(c, "b", 3, "iclick");
  ASSERT_TRUE(c.waitFor([&] { return !EditorIn(c, "combobox").empty(); })) << Dump(c);
  EXPECT_EQ(CellText(c, EditorIn(c, "combobox")), "<Shared>");
  c.event(EditorIn(c, "combobox"), "escape");
  ASSERT_TRUE(c.waitFor([&] { return EditorIn(c, "combobox").empty(); }));
  ChooseInCell(c, "b", 3, 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return value("/VT/b")->GetAttributes() == 0; }, 30s));
  ChooseInCell(c, "b", 3, 1);
  EXPECT_TRUE(testkit::WaitFor([&] { return value("/VT/b")->GetAttributes() == 16; }, 30s));

  // Statistics, Readonly and combined attributes: no editor.
  for (const char* name : {"stat", "both", "ro", "pw"})
    for (int column : {0, 2, 3}) {
      if (std::string(name) == "pw" && column == 3) continue;
      CellEvent(c, name, column, "iclick");
      EXPECT_FALSE(c.waitFor([&] { return !EditorIn(c, "lineedit").empty() || !EditorIn(c, "combobox").empty(); }, 200ms))
          << name << " " << column;
    }

  // Sorted by the type (a header click): the rows move, the commands below still act on
  // the variable of the clicked row.
  c.event(Table(c), "hclick", Json{{"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
  ASSERT_TRUE(c.waitFor([&] { return !Rows(c).empty() && Rows(c)[0].compare(0, 4, "bin|") == 0; })) << Dump(c);
  EXPECT_EQ(Rows(c).back().compare(0, 5, "stat|"), 0) << Rows(c).back();
  // The menu: what it offers by the attributes; a right click leaves one row selected.
  CellEvent(c, "b", 1, "iclick");
  CellEvent(c, "f", 1, "iclick", 0, 2);  // Ctrl: two rows
  auto selected = [&] {
    int k = 0;
    for (auto& r : c.node(Table(c))->props.value("rows", Json::array())) k += r.value("sel", false) ? 1 : 0;
    return k;
  };
  ASSERT_TRUE(c.waitFor([&] { return selected() == 2; })) << c.node(Table(c))->props.dump();
  struct Offer { const char* name; std::vector<std::string> items; };
  for (const Offer& o : {Offer{"ro", {"Create variable"}}, Offer{"stat", {"Create variable", "Reset statistics variable"}},
                         Offer{"both", {"Create variable", "Reset statistics variable"}},
                         Offer{"b", {"Create variable", "Remove variable"}}}) {
    CellEvent(c, o.name, 1, "iup", 2);
    ASSERT_TRUE(c.waitFor([&] { return MenuItems(c) == o.items; })) << o.name << " " << Dump(c);
    EXPECT_EQ(selected(), 1);
    EXPECT_TRUE(c.node(Table(c))->props["rows"][RowOf(c, o.name) - c.node(Table(c))->props.value("first", 0)].value("sel", false));
    c.event(c.find("menu"), "dismiss");
    ASSERT_TRUE(c.waitFor([&] { return MenuItems(c).empty(); })) << Dump(c);
  }
  auto menu = [&](const std::string& name, const std::string& item) {
    CellEvent(c, name, 1, "iup", 2);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "menuitem", item).empty(); })) << item << Dump(c);
    c.event(Shown(c, "menuitem", item), "select");
  };
  menu("stat", "Reset statistics variable");
  EXPECT_TRUE(testkit::WaitFor([&] { return check.Value("/VT/stat") == "0"; }, 30s));
  ASSERT_TRUE(c.waitFor([&] { return Rows(c)[RowOf(c, "stat")] == "stat|UInt32|0|Statistics"; })) << Dump(c);
  menu("sstat", "Reset statistics variable");
  closeErrors({"Cannot reset statistics variable!Type mismath!"});
  menu("b", "Remove variable");
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Delete variable...").empty(); })) << Dump(c);
  c.event(c.find("dialog", "Delete variable..."), "enter");
  ASSERT_TRUE(c.waitFor([&] { return RowOf(c, "b") < 0; })) << Dump(c);
  EXPECT_EQ(check.Value("/VT/b"), "-");
  menu("f", "Create variable");
  ASSERT_TRUE(c.waitFor([&] { return !c.find("dialog", "Add new variable...").empty(); })) << Dump(c);
  c.click(ButtonsIn(c, c.find("dialog", "Add new variable..."), "Cancel").at(0));
  ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", "Add new variable...").empty(); }));

  // Passwords: both fields must agree; the dialog shows nothing of the stored one.
  auto password = [&](const std::string& p1, const std::string& p2) {
    CellEvent(c, "pw", 2, "idbl");
    std::string d;
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Change password variable value...");
      return !d.empty() && EditsIn(c, d).size() == 2;
    })) << Dump(c);
    auto edits = EditsIn(c, d);
    for (auto& e : edits) EXPECT_EQ(c.node(e)->props.value("v", std::string()), "");
    c.type(edits[0], p1);
    c.type(edits[1], p2);
    c.event(d, "enter");
    ASSERT_TRUE(c.waitFor([&] { return c.find("dialog", "Change password variable value...").empty(); }));
  };
  password("new-one", "new-two");
  closeErrors({"Password and confirmation mismatch!"});
  const char* stored = nullptr;
  auto pw = value("/VT/pw");
  ASSERT_EQ(pw->GetPassword(&stored), 0u);
  EXPECT_STREQ(stored, "old-secret");
  password("new-one", "new-one");
  ASSERT_TRUE(c.waitFor([&] { return RowOf(c, "pw") >= 0; }));
  auto pw2 = value("/VT/pw");
  ASSERT_EQ(pw2->GetPassword(&stored), 0u);
  EXPECT_STREQ(stored, "new-one");
  for (auto& node : c.all()) EXPECT_EQ(node.props.dump().find("old-secret"), std::string::npos);
}

namespace {
// A port that takes connections into its backlog and never answers, and one that refuses.
struct DeadPorts {
  int silent = -1;
  std::string silentAddress, closedAddress;
  DeadPorts() {
    auto bound = [](int* fd) {
      *fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof sa;
      if (*fd < 0 || ::bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
          ::getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0)
        return std::string();
      return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    };
    silentAddress = bound(&silent);
    if (silent >= 0) ::listen(silent, 16);
    int closed = -1;
    closedAddress = bound(&closed);
    if (closed >= 0) ::close(closed);
  }
  ~DeadPorts() {
    if (silent >= 0) ::close(silent);
  }
};
}  // namespace

TEST_F(ExplorerTest, AHostThatIsDownShowsItsMessageAndThePageGoesOn) {
  // The client's answer time-out, shortened for the test: 2 s.
  ::setenv("VXL_XFER_TICK_MS", "50", 1);
  ::setenv("VXL_XFER_TIMEOUT_TICKS", "40", 1);
  DeadPorts dead;
  ASSERT_FALSE(dead.silentAddress.empty());
  ASSERT_FALSE(dead.closedAddress.empty());
  // A stored host that is down is tried at the login like the others.
  settings.hosts.push_back({dead.closedAddress, "root", "whatever"});
  Start();
  Client c;
  ASSERT_TRUE(c.open(port, "/root"));
  auto expectDown = [&](const std::string& address) {
    ASSERT_TRUE(c.waitFor([&] { return Errors(c).size() == 2; }, 60s)) << address << Dump(c);
    const auto e = Errors(c);
    const std::string head = "Unable to connect to " + address + " host!";
    EXPECT_EQ(e[0].compare(0, head.size(), head), 0) << e[0];
    EXPECT_GT(e[0].size(), head.size()) << e[0];  // the client's code follows
    EXPECT_EQ(e[1], "User root on host " + address + " access denied!");
    for (int i = 2; i > 0; --i) {
      c.event(TopBox(c), "enter");
      ASSERT_TRUE(c.waitFor([&] { return static_cast<int>(Errors(c).size()) == i - 1; }));
    }
    EXPECT_TRUE(Shown(c, "text", address).empty());
  };
  Login(c, "root", testkit::StoreOptions::kStorePassword);
  expectDown(dead.closedAddress);
  for (const std::string& address : {dead.silentAddress, dead.closedAddress}) {
    SCOPED_TRACE(address);
    Menu(c, a->Remote(), "Add host");
    Answer(c, "Add new host...", address);
    const auto begin = std::chrono::steady_clock::now();
    Login(c, "root", testkit::StoreOptions::kStorePassword);
    expectDown(address);
    if (address == dead.silentAddress) {
      EXPECT_GE(std::chrono::steady_clock::now() - begin, 1s);
    }
  }
  // The page goes on with the host that is up.
  Toggle(c, "Explorer");
  ClickText(c, "A");
  EXPECT_TRUE(c.waitFor([&] { return Rows(c).size() == 5; })) << Dump(c);
  EXPECT_FALSE(c.closed());
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  // Hosts that never logged in are not kept.
  EXPECT_EQ(check.Value(std::string(kHosts) + dead.silentAddress + "/Address"), "-");
}

// The page in chromium (Playwright), when node and chromium are on this machine.
TEST_F(ExplorerTest, Chromium) {
  if (std::system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  Start();
  a->Join();
  // Records written while the page runs, for its live and stored traces.
  const std::string live = "from the browser test";
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      int code = -1;
      testkit::StoreCtl({"trace", "1", live}, &code);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(100ms);
    }
  });
  const std::string work = root->path() + "/browser";
  const std::string cmd = "node '" + std::string(VXL_EXPLORER_SOURCE_DIR) + "/tests/explorer_browser.mjs' " +
                          std::to_string(port) + " '" + certFile + "' '" + work + "' root '" +
                          testkit::StoreOptions::kStorePassword + "' '" + a->Remote() + "' '" + live + "' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  done = true;
  writer.join();
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  std::cout << out;
  // What the browser changed is in the store.
  testkit::StoreConsole check;
  ASSERT_TRUE(check.Connect(*a));
  EXPECT_EQ(check.Value("/Explorer/A/B/Count"), "8");
  QVN::MS::Value* v = nullptr;
  ASSERT_EQ(check.sync()->GetValue("/Explorer/A/B/Count", &v), 0u);
  EXPECT_EQ(v->GetAttributes(), 16u);
  v->Release();
  ASSERT_EQ(check.sync()->GetValue("/Explorer/A/B/BrowserTime", &v), 0u);
  std::uint64_t t = 0;
  EXPECT_EQ(v->GetTime(&t), 0u);
  v->Release();
  EXPECT_EQ((t + 3 * 3600) % 86400, 5u * 3600);  // 05:00 in the host's time (+3)
  QVN::MS::StringList* list = nullptr;
  EXPECT_EQ(check.sync()->GetGroupsList("/FromBrowser/", &list), 0u);
  if (list) list->Release();
}
