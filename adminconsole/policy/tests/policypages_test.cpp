// The policy pages on a real store seeded with the shipped defaults, driven through the
// protocol client: their dialogs, what Save writes, and what they refuse.
#include <gtest/gtest.h>

#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <wttest/client.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "adminconsole/policy/filteringwidget.h"
#include "adminconsole/policy/consolehelpers.h"
#include "adminconsole/policy/filterset.h"
#include "adminconsole/policy/scanningwidget.h"
#include "adminconsole/policy/trustedemailswidget.h"
#include "adminconsole/policy/backgroundscanwidget.h"
#include "registry/registry.h"
#include "tasks/scheduler.h"
#include "win/runtime_root.h"
#include "confclient/confclient.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/utf8.h"

using namespace std::chrono_literals;
using namespace filtering;
using ADMIN_WC::FilteringWidget;

namespace {

const char kRootPassword[] = "filtering-page-root-pw";
const std::string kProfile = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default";
// kFiltering has no slash at its end while kFilters has one, so variable names are joined to the
// first with "/" and filter names are appended to the second directly.
const std::string kFiltering = kProfile + "/Filtering";
const std::string kFilters = kFiltering + "/FilteringFilters/";

std::string g_remote;
// These three settings travel from the test's thread to the Host that a server thread creates, as
// the entry point is passed nothing but the environment. Host reads them while it is built, so a
// case sets them before it opens a session; a later change does not reach an open page.
std::atomic<std::int32_t> g_level{0};
std::atomic<bool> g_readOnly{false};
// 5 opens the filtering page and 3 the scanning page; any other number opens the exclusions page.
std::atomic<int> g_kind{5};
// Guards g_app and g_page, which name the session that was opened last.
std::mutex g_lock;
Wt::WApplication* g_app = nullptr;
ADMIN_WC::ViewWidget* g_page = nullptr;

class Host : public Wt::WApplication {
 public:
  explicit Host(const Wt::WEnvironment& env) : Wt::WApplication(env) {
    messageResourceBundle().use(std::string(VXL_ADMIN_SOURCE_DIR) + "/resources/localizedtext");
    // The client that logged in lives with the session, as the host tree's does.
    if (client.Initialize(g_remote, "root", kRootPassword) != 0) {
      // Leaves g_app and g_page as they were, so the failure shows in Open, which waits in vain
      // for a Save button.
      new Wt::WText("no store", Wt::PlainText, root());
      return;
    }
    client.SetUserLevel(g_level);
    ADMIN_WC::NodeData node;
    node.type = g_kind;
    node.path = node.type == 5 ? "Profiles/Default/Filtering" : node.type == 3 ? "Profiles/Default/Scanning" : "host/AdditionalSettings";
    ADMIN_WC::ViewWidget* page = nullptr;
    if (node.type == 5)
      page = new FilteringWidget(node, client, g_readOnly);
    else if (node.type == 3)
      page = new ADMIN_WC::ScanningWidget(node, client, g_readOnly);
    else
      page = new ADMIN_WC::TrustedEmailsWidget(node, client, g_readOnly);
    root()->addWidget(page);
    // Registered last, when the page is complete and in the widget tree, so that OnPage cannot
    // reach a half-built one. A second session opened in the same case replaces the first here.
    std::lock_guard<std::mutex> g(g_lock);
    g_app = this;
    g_page = page;
  }
  ~Host() override {
    std::lock_guard<std::mutex> g(g_lock);
    // A newer session may have taken the place already; clearing it unchecked would cut OnPage off
    // from a page that is still open.
    if (g_app == this) g_app = nullptr, g_page = nullptr;
  }
  ADMIN_WC::MSSettingsClient client;
};

// An edition's setup key on the machine that runs the console, with its install folder.
void SetEdition(const std::string& k, bool on) {
  const std::u16string key(k.begin(), k.end());
  if (!on) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    return;
  }
  HKEY h = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // The registry takes the size in bytes, and sizeof covers the closing zero that a REG_SZ value
  // needs.
  const char16_t dir[] = u"C:\\Vexlor";
  ASSERT_EQ(RegSetValueExW(h, u"Installdir", 0, REG_SZ, reinterpret_cast<const BYTE*>(dir), sizeof(dir)),
            ERROR_SUCCESS);
  RegCloseKey(h);
}

// Runs f on the page under the session's lock.
template <class Page = FilteringWidget, class F>
void OnPage(F f) {
  // g_lock is held while f runs, so the session cannot be replaced or finish its destructor
  // meanwhile. It is no recursive mutex: f must not call OnPage again. A failed ASSERT in here or
  // in f ends only that function, and the test goes on after the call.
  std::lock_guard<std::mutex> g(g_lock);
  ASSERT_TRUE(g_app);
  Wt::WApplication::UpdateLock lock(g_app);
  ASSERT_TRUE(lock);
  // Null when g_kind opened a page of another class than the caller names.
  auto* page = dynamic_cast<Page*>(g_page);
  ASSERT_TRUE(page);
  f(*page);
}

// One store process serves the whole suite, while the settings, the web server and the test's own
// connection are new for each case. The fixtures derived from this one share its static members;
// each suite starts its own store in them and deletes it at its end.
struct FilteringPage : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  std::unique_ptr<Wt::WServer> server;
  // The test's own way to the store, apart from the client the page uses, so that the checks see
  // what was really written and not what the page believes.
  testkit::StoreConsole rc;
  int port = 0;

  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    g_remote = store->Remote();
  }
  static void TearDownTestSuite() {
    // The store goes before the root folder it was started in.
    delete store;
    delete root;
  }
  // The shipped defaults, loaded again before each case.
  void SetUp() override {
    ASSERT_TRUE(rc.Connect(*store));
    LoadDefaults();
    // The globals outlive a case, so one that made the page read-only would affect the next.
    // Derived fixtures call this first and then choose their own g_kind.
    g_level = 0;
    g_readOnly = false;
    g_kind = 5;
  }
  void LoadDefaults() {
    // The three groups are removed before the load, so that filters added by an earlier case, or a
    // variable it stored with a wrong type, do not stay beside the defaults.
    rc.sync()->RemoveGroup((kFiltering + "/").c_str());
    rc.sync()->RemoveGroup((kProfile + "/Scanner/").c_str());
    rc.sync()->RemoveGroup((kProfile + "/Antivirus/").c_str());
    testkit::Process::Options o;
    o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
    o.cwd = testkit::BuildBinDir();
    o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
             {"SETTINGSTOOL_PASSWORD", kRootPassword},
             {"SETTINGSTOOL_LOG_DIR", root->path()}};
    testkit::Process p(testkit::BuildFile("settingstool"), o);
    ASSERT_EQ(p.Wait(120s), 0);
  }
  void TearDown() override {
    if (server) server->stop();
  }
  void Start() {
    // A number per start gives each server its own folder, also when a case starts two of them or
    // a later case uses the same root.
    std::string dir = root->path() + "/web" + std::to_string(++serial);
    ::mkdir(dir.c_str(), 0700);
    std::string cert = wttest::makeCertificate(dir);
    std::string cfg = dir + "/wt_config.xml";
    testkit::WriteFile(cfg, "<wt-config><threads>2</threads><session-limit>16</session-limit></wt-config>");
    ::mkdir((dir + "/docroot").c_str(), 0700);
    // The first, empty string stands in the place of the program name. Port 0 lets the system pick
    // a free port, which is read back after the start, and one file serves as both certificate and
    // key.
    std::vector<std::string> args = {"", "--config", cfg, "--docroot", dir + "/docroot", "--https-address", "127.0.0.1",
                                     "--https-port", "0", "--ssl-certificate", cert, "--ssl-private-key", cert};
    // The pointers refer into the strings of args, so args must neither change nor go out of scope
    // before setServerConfiguration returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    server.reset(new Wt::WServer());
    server->setServerConfiguration(static_cast<int>(argv.size()), argv.data());
    server->addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new Host(env); }, "/page");
    ASSERT_TRUE(server->start());
    port = server->httpPort();
  }
  // Starts a new server on each call. A case that opens several clients on one server calls Start
  // itself, when there is none yet, and then the client's open.
  void Open(wttest::Client& c) {
    Start();
    ASSERT_TRUE(c.open(port, "/page"));
    // The Save button marks a page that has been built; before that the widgets the cases look for
    // may not exist.
    ASSERT_TRUE(c.waitFor([&] { return !c.find("button", "Save").empty(); }));
  }

  // A shown widget of a kind and text in the topmost dialog (or on the page when none).
  static std::string Top(wttest::Client& c, const std::string& kind, const std::string& text = "") {
    // With no dialog shown there is nothing to search and the result is empty, so this does not
    // find buttons of the page itself.
    const std::string top = TopDialog(c);
    for (const auto& id : top.empty() ? std::vector<std::string>() : ShownIn(c, top, kind))
      if (text.empty() || c.textOf(id) == text) return id;
    return std::string();
  }
  // An empty text matches any shown widget of the kind. ShownIn starts its climb at the widget
  // itself, so a message box is found inside itself and Shown(c, "messagebox", "") tells whether
  // one is on top.
  static bool Shown(wttest::Client& c, const std::string& kind, const std::string& text) {
    return !Top(c, kind, text).empty();
  }
  // Every shown text, for a look for unresolved keys.
  static std::string Dump(wttest::Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id)) out += n.props.dump() + "\n";
    return out;
  }
  static std::string LastVisibleOf(wttest::Client& c, const std::string& kind, int fromEnd = 0) {
    std::vector<std::string> ids;
    for (const auto& n : c.all(kind))
      if (c.visible(n.id)) ids.push_back(n.id);
    return static_cast<int>(ids.size()) > fromEnd ? ids[ids.size() - 1 - fromEnd] : std::string();
  }
  // select sets the value on the client's side; the change event is what makes the server run the
  // handler for it.
  void Choose(wttest::Client& c, const std::string& combo, int index) {
    c.select(combo, index);
    c.event(combo, "change");
  }
  // Adds one rule through the rule dialog of the filter dialog shown.
  void AddRule(wttest::Client& c, int macro, int comparison, const std::string& value) {
    // Expects the filter dialog to be the one dialog shown, as the rule dialog is then recognised
    // by the count of 2.
    c.click(Top(c, "button", "Add"));
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 2; }));
    // The rule dialog's two lists come first among its combo boxes.
    std::vector<std::string> combos = ShownIn(c, TopDialog(c), "combobox");
    ASSERT_GE(combos.size(), 2u);
    // A change of macro makes the server refill the comparisons and swap the value's field, so its
    // answer has to arrive before the next choice. The count is taken before the event, or a quick
    // answer would be missed.
    const int seen = c.messages();
    Choose(c, combos[0], macro);
    ASSERT_TRUE(c.waitFor([&] { return c.messages() > seen; }));
    // Looked up again because the macro decides which boxes are shown. The comparison needs no
    // change event: its value goes along with the click on Ok.
    combos = ShownIn(c, TopDialog(c), "combobox");
    c.select(combos[1], comparison);
    // An empty value is for macros whose value comes from a list. They show no line edit, and the
    // list then stays at its first choice.
    if (!value.empty()) {
      auto edits = ShownIn(c, TopDialog(c), "lineedit");
      ASSERT_EQ(edits.size(), 1u);
      c.type(edits[0], value);
    }
    // Returns without waiting, because the outcome is the caller's to check: one dialog left when
    // the rule was taken, a message box when it was refused.
    c.click(Top(c, "button", "Ok"));
  }
  static int CountShown(wttest::Client& c, const std::string& kind) {
    int n = 0;
    for (const auto& x : c.all(kind))
      if (c.visible(x.id)) ++n;
    return n;
  }
  // Dialogs are made in order, so the newest one shown lies on top.
  static std::string TopDialog(wttest::Client& c) {
    std::string hit;
    long best = -1;
    for (const auto& n : c.all())
      if ((n.kind == "dialog" || n.kind == "messagebox") && c.visible(n.id)) {
        // The number after the id's first letter is compared as a number. As text "9" would rank
        // above "10", and an older dialog would count as the top one.
        const long id = std::stol(n.id.substr(1));
        if (id > best) best = id, hit = n.id;
      }
    return hit;
  }
  static std::vector<std::string> ShownIn(wttest::Client& c, const std::string& dialog, const std::string& kind) {
    std::vector<std::string> out;
    for (const auto& n : c.all(kind)) {
      if (!c.visible(n.id)) continue;
      // Climbs from the widget through its parents until the dialog turns up or there is no parent
      // left. A shown widget of the page behind the dialog never meets it and is left out.
      for (auto p = c.node(n.id); p; p = c.node(p->parent))
        if (p->id == dialog) {
          out.push_back(n.id);
          break;
        }
    }
    return out;
  }
  // An unreadable tree becomes a text with the reason, so the comparison fails with it in the
  // output instead of an exception ending the case.
  std::string Tree(const std::string& path) {
    try {
      ADMIN_WC::CAppSettings s(rc.sync());
      return vxl::ToUtf8(OperandToString(*ADMIN_WC::ReadOperand(s, path)));
    } catch (const std::exception& e) {
      return std::string("error: ") + e.what();
    }
  }
  std::vector<std::string> StoredFilters() {
    ADMIN_WC::CAppSettings s(rc.sync());
    std::vector<ADMIN_WC::ContentFilter> read;
    ADMIN_WC::ReadFilters(s, kFiltering, &read);
    std::vector<std::string> out;
    // "+" after the name means enabled, "-" disabled. The list is sorted below, so the cases do
    // not depend on the order in which the store returns the groups.
    for (auto& f : read) out.push_back(f.name + (f.enabled ? "+ " : "- ") + vxl::ToUtf8(OperandToString(*f.tree)));
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every variable of the profile's filtering group with its value and type.
  std::vector<std::string> Snapshot() {
    // Type and value are kept together, so that a save which wrote the same text with another type
    // would be noticed.
    std::vector<std::string> out;
    for (const char* v : {"FilteringEnable", "FilteringEnableSource", "FilteringEnableDestination",
                          "FilteringFileNameSuffix", "FilteringNewFileBodyTmpl", "FilteringSubjectPrefix",
                          "FilteringMsgAction", "FilteringFileAction"})
      out.push_back(std::string(v) + "=" + rc.Value(kFiltering + "/" + v) + ":" + TypeOf(kFiltering + "/" + v));
    return out;
  }
  std::string TypeOf(const std::string& path) {
    QVN::MS::Value* v = nullptr;
    // "-" stands for a variable that is not there. GetValue hands over a reference, so the value
    // is released here, after its type has been read.
    if (rc.sync()->GetValue(path.c_str(), &v) != 0 || !v) return "-";
    std::uint32_t t = v->GetType();
    v->Release();
    return std::to_string(t);
  }
  // The page's continuations run as events of their own after a dialog closes.
  static bool FilterCountIs(std::size_t n) {
    return testkit::WaitFor([&] {
      std::size_t have = 0;
      OnPage([&](FilteringWidget& p) { have = p.FilterCount(); });
      return have == n;
    }, 10s);
  }
  // Static, as the fixture object is new in each case while the root folder stays.
  static int serial;
};

testkit::TempRoot* FilteringPage::root = nullptr;
testkit::Store* FilteringPage::store = nullptr;
int FilteringPage::serial = 0;

}  // namespace

TEST_F(FilteringPage, OpensTheDefaultsAndSavesThemUnchanged) {
  const auto before = Snapshot();
  wttest::Client c;
  Open(c);
  // Filtering is off by default: both group boxes are disabled as loaded.
  auto suffix = c.all("lineedit");
  bool sawSuffix = false;
  // The suffix is read from the field's value, which is no visible text of the page.
  for (auto& n : suffix) sawSuffix |= n.props.value("v", std::string()) == "_filtered.txt";
  EXPECT_TRUE(sawSuffix) << Dump(c);
  EXPECT_EQ(Dump(c).find("??"), std::string::npos) << Dump(c);
  OnPage([](FilteringWidget& p) {
    EXPECT_FALSE(p.LoadFailed());
    EXPECT_FALSE(p.IsChanged());
    EXPECT_EQ(p.FilterCount(), 0u);
  });
  // A change event of a field marks the page edited without changing a value.
  c.event(c.find("checkbox", "Enable filtering"), "change");
  // The edit has to reach the server before Save is clicked. Otherwise the wait below would see a
  // page that is not edited yet and take it for a saved one.
  ASSERT_TRUE(testkit::WaitFor([&] {
    bool edited = false;
    OnPage([&](FilteringWidget& p) { edited = p.IsChanged(); });
    return edited;
  }, 10s));
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(testkit::WaitFor([&] {
    bool done = false;
    OnPage([&](FilteringWidget& p) { done = !p.IsChanged(); });
    // A message ends the wait too, so a refused save fails at once with its text in the output
    // instead of after ten seconds.
    return done || !TopDialog(c).empty();
  }, 10s));
  EXPECT_EQ(Snapshot(), before);
  EXPECT_TRUE(TopDialog(c).empty()) << "no message after a save that wrote everything: " << (TopDialog(c).empty() ? "" : c.node(TopDialog(c))->props.dump());
}

TEST_F(FilteringPage, AddsAFilterThroughTheDialogsAndSavesIt) {
  wttest::Client c;
  Open(c);
  // Filtering on, so that the filters can be edited.
  std::string enable = c.find("checkbox", "Enable filtering");
  ASSERT_FALSE(enable.empty()) << Dump(c);
  c.setChecked(enable, true);
  c.event(enable, "change");
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  std::string dialog = TopDialog(c);
  auto names = ShownIn(c, dialog, "lineedit");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(c.node(names[0])->props.value("v", std::string()), "New rule");
  // The blanks around the name are trimmed when the dialog is accepted; the model and the store
  // below have "Exe files".
  c.type(names[0], "  Exe files  ");
  // "%FileName%" Matches *.exe, then "%FileSize%" > 10.
  AddRule(c, 5, 4, "*.exe");
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  AddRule(c, 6, 2, "10");
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  auto lists = ShownIn(c, TopDialog(c), "selectionbox");
  ASSERT_EQ(lists.size(), 1u);
  ASSERT_TRUE(c.waitFor([&] { return c.node(lists[0])->props["items"].size() == 2; })) << c.node(lists[0])->props.dump();
  // Enter accepts the dialog.
  c.event(TopDialog(c), "enter");
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 0; }));
  // The dialog is gone on the client before the page has necessarily added the filter, so the
  // count is awaited before the model is read.
  ASSERT_TRUE(FilterCountIs(1));
  OnPage([](FilteringWidget& p) {
    ASSERT_EQ(p.FilterCount(), 1u);
    // Column 0 of the model has the check mark for enabled, column 1 the name and column 2 the
    // rule as text.
    EXPECT_EQ(p.model()->item(0, 1)->text().toUTF8(), "Exe files");
    EXPECT_EQ(p.model()->item(0, 2)->text().toUTF8(),
              "( IS( ( %FileName% MATCH *.exe ) ) AND IS( ( %FileSize% > 10 ) ) )");
    EXPECT_TRUE(p.model()->item(0, 0)->isChecked());
    EXPECT_TRUE(p.IsChanged());
  });

  // The same name again, with blanks around it, is refused and the dialog comes back.
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.type(ShownIn(c, TopDialog(c), "lineedit")[0], " Exe files");
  AddRule(c, 8, 0, "");
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return Shown(c, "messagebox", ""); }));
  // The message quotes the trimmed name, so the comparison with the names in use is made after
  // trimming.
  EXPECT_NE(c.node(TopDialog(c))->props.dump().find("Filter Exe files already exists"), std::string::npos)
      << c.node(TopDialog(c))->props.dump();
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1 && CountShown(c, "messagebox") == 0; }));
  // A name that would nest groups is refused too.
  c.type(ShownIn(c, TopDialog(c), "lineedit")[0], "a/b");
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
  EXPECT_NE(c.node(TopDialog(c))->props.dump().find("a/b"), std::string::npos);
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1 && CountShown(c, "messagebox") == 0; }));
  c.click(Top(c, "button", "Cancel"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 0; }));
  // Neither the refused names nor the cancelled dialog left a filter behind.
  OnPage([](FilteringWidget& p) { EXPECT_EQ(p.FilterCount(), 1u); });

  c.click(c.find("button", "Save"));
  ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(kFiltering + "/FilteringEnable") == "true"; }, 10s));
  ASSERT_TRUE(testkit::WaitFor([&] {
    bool done = false;
    OnPage([&](FilteringWidget& p) { done = !p.IsChanged(); });
    return done;
  }, 10s));
  EXPECT_EQ(StoredFilters(), (std::vector<std::string>{
                                 "Exe files+ ( IS( ( %FileName% MATCH *.exe ) ) AND IS( ( %FileSize% > 10 ) ) )"}));
  // The combined condition is stored beside the single filters. With one enabled filter it is that
  // filter's own tree.
  EXPECT_EQ(Tree(kFiltering + "/FilteringCondition"),
            "( IS( ( %FileName% MATCH *.exe ) ) AND IS( ( %FileSize% > 10 ) ) )");
  // From the AND down its left operand to the first IS, and from there to the comparison, whose
  // value is "*.exe". Its type is compared with that of a known string variable, so no type number
  // has to be written here.
  EXPECT_EQ(TypeOf(kFilters + "Exe files/LeftOperand/LeftOperand/Value"), TypeOf(kFiltering + "/FilteringSubjectPrefix"));

  // A new page shows the saved filter; editing it without change and saving keeps it.
  wttest::Client d;
  // A second session on the same server. Its Host takes over g_app, so the OnPage below looks at
  // the new page, which has read the filter from the store.
  ASSERT_TRUE(d.open(port, "/page"));
  ASSERT_TRUE(d.waitFor([&] { return !d.find("button", "Save").empty(); }));
  OnPage([](FilteringWidget& p) {
    ASSERT_EQ(p.FilterCount(), 1u);
    EXPECT_EQ(p.model()->item(0, 1)->text().toUTF8(), "Exe files");
  });
}

TEST_F(FilteringPage, RuleValuesThatCannotBeUsedAreRefused) {
  struct Case {
    // macro and comparison are places in the rule dialog's two lists; says is a part of the
    // message expected. 4294967296 is 2 to the 32nd, one more than an unsigned 32-bit number can
    // hold.
    int macro, comparison;
    std::string value, says;
  };
  // A pattern the rules' engine rejects, a signed or oversized number, no number.
  const Case cases[] = {{5, 2, "{2}", "The pattern {2} cannot be used: Invalid preceding regular expression"},
                        {6, 0, "-5", "The value -5 is not a decimal number"},
                        {4, 0, "4294967296", "The value 4294967296 is not"},
                        {4, 0, "x1", "The value x1 is not"}};
  wttest::Client c;
  Open(c);
  std::string enable = c.find("checkbox", "Enable filtering");
  c.setChecked(enable, true);
  c.event(enable, "change");
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.value);
    AddRule(c, k.macro, k.comparison, k.value);
    // A refusal opens a message box over the rule dialog, so both dialogs stay in place beneath it
    // and the count of dialogs alone would not show the refusal.
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
    EXPECT_NE(c.node(TopDialog(c))->props.dump().find(k.says), std::string::npos) << c.node(TopDialog(c))->props.dump();
    c.click(Top(c, "button", "Ok"));
    // The rule dialog comes back with the value as typed; it is cancelled here.
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 2 && CountShown(c, "messagebox") == 0; }));
    c.click(Top(c, "button", "Cancel"));
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  }
  // " 12 items" reads as 12.
  AddRule(c, 4, 2, " 12 items");
  // Leading blanks are skipped and reading stops after the digits, so the rest of the text does no
  // harm. "x1" was refused above because no digit comes first. The single item counted below also
  // shows that none of the four refused rules got into the list.
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  auto lists = ShownIn(c, TopDialog(c), "selectionbox");
  ASSERT_TRUE(c.waitFor([&] { return c.node(lists[0])->props["items"].size() == 1; }));
  EXPECT_EQ(c.node(lists[0])->props["items"][0], "IS( ( %NumberOfRecipients% > 12 ) )");
}

TEST_F(FilteringPage, AnUnreadablePageKeepsSaveDisabled) {
  // A wrong-typed variable: the page says so and cannot write its first values.
  rc.RemoveVariable(kFiltering + "/FilteringMsgAction");
  // The text is a valid action number and only the type is wrong, so this shows that the page
  // checks the type and does not convert.
  ASSERT_EQ(rc.SetString(kFiltering + "/FilteringMsgAction", "4"), 0u);
  // Taken after the variable was spoilt: the page must leave the wrong-typed value as it is too.
  const auto before = Snapshot();
  wttest::Client c;
  Open(c);
  ASSERT_TRUE(c.waitFor([&] { return Dump(c).find("could not be read") != std::string::npos; }));
  EXPECT_NE(Dump(c).find(kFiltering + "/FilteringMsgAction"), std::string::npos);
  std::string save = c.find("button", "Save");
  EXPECT_TRUE(c.node(save)->props.value("dis", false));
  // The client counts events it will not send to a disabled widget. The click is therefore proved
  // to have been held back, and OnSave is called directly below to test the handler on its own.
  const int refused = c.refused();
  c.click(save);
  ASSERT_TRUE(c.waitFor([&] { return c.refused() > refused; }));
  OnPage([](FilteringWidget& p) {
    EXPECT_TRUE(p.LoadFailed());
    p.OnSave();  // even called directly it writes nothing
  });
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(FilteringPage, AWriteRefusedMidwayKeepsThePageEdited) {
  {
    ADMIN_WC::CAppSettings s(rc.sync());
    auto rule = [](const char16_t* v) {
      return MakeSimpleCondition(OT_IS, MakeRule<std::u16string>(RT_EQUAL, u"%FileName%", VT_STRING, v, u""));
    };
    // "A" is enabled and "B" is not, so the combined condition at the end can show that a disabled
    // filter is stored but not used.
    ADMIN_WC::WriteFilters(s, kFiltering, {{"A", true, rule(u"a")}, {"B", false, rule(u"b")}});
  }
  // The combined condition as it is before the page writes anything, to compare with after the
  // refused save.
  const std::string condition = Tree(kFiltering + "/FilteringCondition");
  wttest::Client c;
  Open(c);
  OnPage([](FilteringWidget& p) { ASSERT_EQ(p.FilterCount(), 2u); });
  // A Save that goes through first: the refused one below takes its "Saved" line's place.
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(c.waitFor([&] { return Dump(c).find("\"Saved\"") != std::string::npos; })) << Dump(c);
  std::string enable = c.find("checkbox", "Enable filtering");
  c.setChecked(enable, true);
  c.event(enable, "change");
  // A third filter, whose group's place then holds a variable.
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.type(ShownIn(c, TopDialog(c), "lineedit")[0], "C");
  // Macro 8 with "!=" and the first value, false. The dialog has no operator of its own for this
  // and stores NOT( == false ), as the last checks show.
  AddRule(c, 8, 1, "");
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 0; }));
  ASSERT_TRUE(FilterCountIs(3));
  // The filter "C" would become a group of this name. A variable put there behind the open page
  // makes the store refuse it in the middle of the save, after the earlier filters had their turn.
  ASSERT_EQ(rc.SetString(kFilters + "C", "in the way"), 0u);
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
  const std::string said = c.node(TopDialog(c))->props.dump();
  EXPECT_NE(said.find("could not be saved"), std::string::npos) << said;
  // The store's answer in words, never its bare code.
  EXPECT_EQ(said.find("RC = "), std::string::npos) << said;
  EXPECT_TRUE(said.find("such a setting is there already") != std::string::npos ||
              said.find("another type") != std::string::npos || said.find("refused the request") != std::string::npos)
      << said;
  // Still edited, so the same Save can be tried again without another change.
  OnPage([](FilteringWidget& p) { EXPECT_TRUE(p.IsChanged()); });
  // The combined condition is untouched although filtering was switched on and "C" added: a save
  // that stops at a filter does not reach it.
  EXPECT_EQ(Tree(kFiltering + "/FilteringCondition"), condition);
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 0; }));
  bool savedShown = false, errorShown = false;
  for (auto& n : c.all("text")) {
    if (!c.visible(n.id)) continue;
    // The status line may go on after the word, so only the beginning of the text is compared.
    const std::string t = c.textOf(n.id);
    savedShown = savedShown || t.rfind("Saved", 0) == 0;
    errorShown = errorShown || t.find("could not be saved") != std::string::npos;
  }
  EXPECT_FALSE(savedShown) << Dump(c);
  EXPECT_TRUE(errorShown) << Dump(c);

  // Out of the way, Save completes.
  ASSERT_EQ(rc.RemoveVariable(kFilters + "C"), 0u);
  // The retry runs on the same page with the edits it kept; nothing is entered again.
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(testkit::WaitFor([&] {
    bool done = false;
    OnPage([&](FilteringWidget& p) { done = !p.IsChanged(); });
    return done;
  }, 10s));
  // The retry has written all three filters, "B" still disabled. The combined condition joins the
  // enabled ones with OR and leaves "B" out.
  EXPECT_EQ(StoredFilters(), (std::vector<std::string>{"A+ IS( ( %FileName% == a ) )", "B- IS( ( %FileName% == b ) )",
                                                       "C+ NOT( ( %HasAttachment% == false ) )"}));
  EXPECT_EQ(Tree(kFiltering + "/FilteringCondition"),
            "( IS( ( %FileName% == a ) ) OR NOT( ( %HasAttachment% == false ) ) )");
}

// The attachment parameters say which of the two actions applies when.
TEST_F(FilteringPage, SaysWhichActionAppliesWhen) {
  wttest::Client c;
  Open(c);
  // The whole page is searched, so the two sentences may stand in any widget as long as they are
  // shown.
  const std::string shown = Dump(c);
  EXPECT_NE(shown.find("Message action: taken when a filter catches a message itself"), std::string::npos) << shown;
  EXPECT_NE(shown.find("File action: taken when a filter catches a file, such as an attachment"), std::string::npos)
      << shown;
}

TEST_F(FilteringPage, AReadOnlyPageWritesNothing) {
  // Set before Open, because Host takes the access level and the read-only flag when it is built.
  g_level = 1;
  g_readOnly = true;
  const auto before = Snapshot();
  wttest::Client c;
  Open(c);
  const int refused = c.refused();
  c.click(c.find("button", "Save"));
  c.click(c.find("button", "Add"));
  // Two clicks, two refusals: neither Save nor Add may reach the server from a disabled page.
  ASSERT_TRUE(c.waitFor([&] { return c.refused() >= refused + 2; }));
  OnPage([](FilteringWidget& p) {
    EXPECT_FALSE(p.isEnabled());
    // The handlers are called past the disabled buttons, so they have to check the access
    // themselves. An Add that did not would show a dialog below.
    p.OnAdd();
    p.OnSave();
  });
  EXPECT_EQ(CountShown(c, "dialog"), 0);
  EXPECT_EQ(Snapshot(), before);
}

namespace {

const std::string kScanner = kProfile + "/Scanner/";
const std::string kAntivirus = kProfile + "/Antivirus/";

struct ScanningPage : FilteringPage {
  void SetUp() override {
    // The base sets g_kind to 5, so it has to run before the 3 is stored.
    FilteringPage::SetUp();
    g_kind = 3;
  }
  void TearDown() override {
    // The registry key outlives the case; left in place it would give the next one an additional
    // choice in both lists.
    SetExchangeEdition(false);
    FilteringPage::TearDown();
  }
  static void SetExchangeEdition(bool on) { SetEdition(ADMIN_WC::kExchangeEditionKey, on); }
  // The page writes to two groups, Scanner and Antivirus. Values and types of both are gathered,
  // so one comparison covers what a save may touch.
  std::vector<std::string> Scanning() {
    std::vector<std::string> out;
    for (const char* v : {"ScannerUseHeuristic", "ScannerCheckArchives", "ScannerCheckContainers",
                          "ScannerTreatPswrdArchivesAsBad", "ScannerMaxTimeMills", "ScannerActionsRiskware",
                          "ScannerActionsDialer", "ScannerActionsHacktool", "ScannerActionsAdware", "ScannerActionsJoke"})
      out.push_back(std::string(v) + "=" + rc.Value(kScanner + v) + ":" + TypeOf(kScanner + v));
    for (const char* v : {"AntivirusFileNameSuffix", "AntivirusNewFileBodyTmpl", "AntivirusCurableAction",
                          "AntivirusIncurableAction", "AntivirusSuspiciousAction"})
      out.push_back(std::string(v) + "=" + rc.Value(kAntivirus + v) + ":" + TypeOf(kAntivirus + v));
    return out;
  }
  // Clicks Save and waits until the page counts as saved (or a message shows).
  void Save(wttest::Client& c) {
    // The edit has arrived first, so that an unedited page means a finished save.
    ASSERT_TRUE(testkit::WaitFor([&] {
      bool edited = false;
      OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) { edited = p.IsChanged(); });
      return edited;
    }, 10s));
    c.click(c.find("button", "Save"));
    ASSERT_TRUE(testkit::WaitFor([&] {
      bool done = false;
      OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) { done = !p.IsChanged(); });
      // A refused save leaves the page edited and shows a message box, so the wait ends on either
      // result and the caller checks which one it was.
      return done || CountShown(c, "messagebox") > 0;
    }, 10s));
  }
  void Edit(wttest::Client& c) {
    // Marks the page edited, as any change of a field does.
    std::string id;
    OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) { id = p.timeout()->id(); });
    // The event is sent without typing into the field, so the page counts as edited while the
    // values stay the same.
    c.event(id, "change");
  }
};

}  // namespace

TEST_F(ScanningPage, OpensTheDefaultsAndSavesThemUnchanged) {
  auto want = Scanning();
  wttest::Client c;
  Open(c);
  EXPECT_EQ(Dump(c).find("??"), std::string::npos) << Dump(c);
  OnPage<ADMIN_WC::ScanningWidget>([](ADMIN_WC::ScanningWidget& p) {
    EXPECT_FALSE(p.LoadFailed());
    EXPECT_FALSE(p.IsChanged());
    // The store has milliseconds and the page shows whole seconds: 10000 becomes "10".
    EXPECT_EQ(p.timeout()->text().toUTF8(), "10");
    // Without the mail-server edition: two choices for infected objects, three for suspicious ones.
    EXPECT_EQ(p.infected()->count(), 2);
    EXPECT_EQ(p.suspicious()->count(), 3);
    EXPECT_EQ(p.infected()->currentIndex(), 0);
    EXPECT_EQ(p.suspicious()->currentIndex(), 0);
  });
  Edit(c);
  Save(c);
  EXPECT_EQ(CountShown(c, "messagebox"), 0);
  // The infected objects' list stands for the incurable action; the curable objects' own
  // list shows the installation's "Cure", one of its choices.
  OnPage<ADMIN_WC::ScanningWidget>([](ADMIN_WC::ScanningWidget& p) {
    EXPECT_EQ(p.curable()->count(), 3);
    EXPECT_EQ(p.curable()->currentIndex(), 0);
    EXPECT_EQ(p.curable()->currentText().toUTF8(), "Cure");
  });
  EXPECT_EQ(Scanning(), want);
}

TEST_F(ScanningPage, StoredCodesShowAndSaveAsTheirItems) {
  struct Case {
    const char* what;
    // stored is put into the store before the page opens, infected and suspicious are the places
    // the two lists must show, and saved is what the store has after a save without a real change.
    // 1500 ms is no whole number of seconds, and yet it has to stay 1500.
    std::vector<std::pair<std::string, std::int32_t>> stored;
    // A code without a choice gets an item of its own behind the regular ones. Suspicious code 5
    // thus shows at place 3 after the places 0..2, and incurable code 9 at place 2 after 0 and 1.
    int infected, suspicious;
    std::vector<std::pair<std::string, std::string>> saved;
  };
  const Case cases[] = {
      // A save that changed nothing writes nothing: what the page cannot show stays.
      {"time-out kept", {{kScanner + "ScannerMaxTimeMills", 1500}}, 0, 0, {{kScanner + "ScannerMaxTimeMills", "1500"}}},
      {"curable delete", {{kAntivirus + "AntivirusCurableAction", 1}, {kAntivirus + "AntivirusIncurableAction", 0}}, 0, 0,
       {{kAntivirus + "AntivirusCurableAction", "1"}, {kAntivirus + "AntivirusIncurableAction", "0"}}},
      {"odd suspicious code", {{kAntivirus + "AntivirusSuspiciousAction", 5}}, 0, 3, {{kAntivirus + "AntivirusSuspiciousAction", "5"}}},
      {"class stored as 0", {{kScanner + "ScannerActionsDialer", 0}}, 0, 0, {{kScanner + "ScannerActionsDialer", "0"}}},
      // "Save in archive" where the edition does not offer it: the item is added and kept.
      {"archive kept", {{kAntivirus + "AntivirusCurableAction", 0}, {kAntivirus + "AntivirusIncurableAction", 9},
                        {kAntivirus + "AntivirusSuspiciousAction", 9}}, 2, 3,
       {{kAntivirus + "AntivirusCurableAction", "0"}, {kAntivirus + "AntivirusIncurableAction", "9"},
        {kAntivirus + "AntivirusSuspiciousAction", "9"}, {kScanner + "ScannerTreatPswrdArchivesAsBad", "true"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The shipped values of what the cases change, then the case's own.
    ASSERT_EQ(rc.SetBoolean(kScanner + "ScannerTreatPswrdArchivesAsBad", true), 0u);
    // The cases run against one store, so what an earlier one changed is put back first.
    for (auto& s : std::vector<std::pair<std::string, std::int32_t>>{
             {kScanner + "ScannerMaxTimeMills", 10000}, {kScanner + "ScannerActionsDialer", 8},
             {kAntivirus + "AntivirusCurableAction", 3}, {kAntivirus + "AntivirusIncurableAction", 0},
             {kAntivirus + "AntivirusSuspiciousAction", 0}})
      ASSERT_EQ(rc.SetInt32(s.first, s.second), 0u);
    for (auto& s : k.stored) ASSERT_EQ(rc.SetInt32(s.first, s.second), 0u);
    wttest::Client c;
    // One server serves the cases in turn; each case opens a new session, since a page reads the
    // store when it opens.
    if (!server) Start();
    ASSERT_TRUE(c.open(port, "/page"));
    ASSERT_TRUE(c.waitFor([&] { return !c.find("button", "Save").empty(); }));
    OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) {
      EXPECT_EQ(p.infected()->currentIndex(), k.infected);
      EXPECT_EQ(p.suspicious()->currentIndex(), k.suspicious);
    });
    Edit(c);
    Save(c);
    EXPECT_EQ(CountShown(c, "messagebox"), 0);
    // The archive case also expects ScannerTreatPswrdArchivesAsBad to stay true: showing code 9
    // and saving does not switch it off, whereas choosing that item does, as the mail-server case
    // shows.
    for (auto& s : k.saved) EXPECT_EQ(rc.Value(s.first), s.second) << s.first;
    c.close();
  }
}

// The curable objects have a list of their own, "Cure" among its choices: a change of
// either list can be taken back, and changing one leaves the other's action as stored.
TEST_F(ScanningPage, CurableAndInfectedActionsCanBeTakenBack) {
  ASSERT_EQ(rc.SetInt32(kAntivirus + "AntivirusCurableAction", 3), 0u);
  ASSERT_EQ(rc.SetInt32(kAntivirus + "AntivirusIncurableAction", 0), 0u);
  struct Case {
    const char* what;
    // The rows build on one another, as the store is not reset between them. The curable list has
    // Cure (3), quarantine (0) and delete (1) at places 0, 1 and 2; the infected list has 0 and 1.
    // "infected to delete" thus writes 1 for incurable and leaves the 3 for curable that the row
    // before stored.
    int curable, infected;  // the items chosen (-1: left)
    const char *curableStored, *incurableStored;
  } cases[] = {
      {"curable to quarantine", 1, -1, "0", "0"},
      {"curable back to cure", 0, -1, "3", "0"},
      {"infected to delete", -1, 1, "3", "1"},
      {"infected back, curable to delete", 2, 0, "1", "0"},
      {"cure again", 0, -1, "3", "0"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    wttest::Client c;
    if (!server) Start();
    ASSERT_TRUE(c.open(port, "/page"));
    ASSERT_TRUE(c.waitFor([&] { return !c.find("button", "Save").empty(); }));
    std::string curable, infected;
    OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) {
      ASSERT_EQ(p.curable()->count(), 3);
      EXPECT_EQ(p.curable()->itemText(0).toUTF8(), "Cure");
      curable = p.curable()->id();
      infected = p.infected()->id();
    });
    // At least one list is changed in each row, and that change marks the page edited, which Save
    // waits for first.
    if (k.curable >= 0) Choose(c, curable, k.curable);
    if (k.infected >= 0) Choose(c, infected, k.infected);
    Save(c);
    EXPECT_EQ(CountShown(c, "messagebox"), 0);
    EXPECT_EQ(rc.Value(kAntivirus + "AntivirusCurableAction"), k.curableStored);
    EXPECT_EQ(rc.Value(kAntivirus + "AntivirusIncurableAction"), k.incurableStored);
    c.close();
  }
  ASSERT_EQ(rc.SetInt32(kAntivirus + "AntivirusCurableAction", 3), 0u);
  ASSERT_EQ(rc.SetInt32(kAntivirus + "AntivirusIncurableAction", 0), 0u);
}

TEST_F(ScanningPage, TimeOutTexts) {
  struct Case {
    const char* text;
    // A leading blank is allowed, but any other character beside the digits is refused, unlike in
    // the rule dialog. The limit comes from the milliseconds in a signed 32-bit number: 2147483 *
    // 1000 is 2147483000 and fits, 2147484 * 1000 is 2147484000 and exceeds 2147483647.
    const char* stored;  // null: refused, nothing written
  };
  const Case cases[] = {{" 45", "45000"}, {"12s", nullptr},     {"-5", nullptr},
                        {"0", nullptr},     {"12.5", nullptr},    {"", nullptr},
                        {"abc", nullptr},   {"2147484", nullptr}, {"2147483", "2147483000"}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    // Set before the page reads them: a value changed behind an open page is not written over.
    ASSERT_EQ(rc.SetInt32(kScanner + "ScannerMaxTimeMills", 7000), 0u);
    // A value the page does not change in this test, to show below that a save leaves other fields
    // alone.
    ASSERT_EQ(rc.SetString(kAntivirus + "AntivirusFileNameSuffix", "before"), 0u);
    wttest::Client c;
    if (!server) Start();
    ASSERT_TRUE(c.open(port, "/page"));
    ASSERT_TRUE(c.waitFor([&] { return !c.find("button", "Save").empty(); }));
    std::string field;
    OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) { field = p.timeout()->id(); });
    c.type(field, k.text);
    c.event(field, "change");
    // The field is marked, and the note beside it says why, before any Save.
    if (!k.stored) {
      ASSERT_TRUE(c.waitFor([&] { return Dump(c).find("whole number of seconds from 1 to 2147483") != std::string::npos; }))
          << Dump(c);
      // The mark is not asked for when the field is empty; the note and the refusal at Save apply
      // to that case as well.
      if (*k.text) { EXPECT_TRUE(c.node(field)->props.value("inv", false)) << c.node(field)->props.dump(); }
    } else {
      EXPECT_FALSE(c.node(field)->props.value("inv", false)) << c.node(field)->props.dump();
    }
    Save(c);
    if (k.stored) {
      EXPECT_EQ(CountShown(c, "messagebox"), 0);
      EXPECT_EQ(rc.Value(kScanner + "ScannerMaxTimeMills"), k.stored);
      // Only the field the user changed is written.
      EXPECT_EQ(rc.Value(kAntivirus + "AntivirusFileNameSuffix"), "before");
    } else {
      ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
      EXPECT_NE(c.node(TopDialog(c))->props.dump().find("whole number of seconds"), std::string::npos);
      // 7000 was stored before the page opened, so finding it again proves that a refused text did
      // not write even a part of itself.
      EXPECT_EQ(rc.Value(kScanner + "ScannerMaxTimeMills"), "7000");
      EXPECT_EQ(rc.Value(kAntivirus + "AntivirusFileNameSuffix"), "before");
      OnPage<ADMIN_WC::ScanningWidget>([](ADMIN_WC::ScanningWidget& p) { EXPECT_TRUE(p.IsChanged()); });
      c.click(Top(c, "button", "Ok"));
      ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 0; }));
    }
    c.close();
  }
}

// A Save refused after one that went through: the status line says why, and no longer
// "Saved" above the error.
TEST_F(ScanningPage, ARefusedSaveReplacesTheSavedLine) {
  wttest::Client c;
  Open(c);
  std::string field;
  OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) { field = p.timeout()->id(); });
  c.type(field, "45");
  c.event(field, "change");
  Save(c);
  ASSERT_TRUE(c.waitFor([&] { return Dump(c).find("\"Saved\"") != std::string::npos; })) << Dump(c);
  // "12s" follows a save that went through, so the status line already says "Saved" when the
  // refusal comes.
  c.type(field, "12s");
  c.event(field, "change");
  Save(c);
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 0; }));
  bool savedShown = false, errorShown = false;
  for (auto& n : c.all("text")) {
    if (!c.visible(n.id)) continue;
    const std::string t = c.textOf(n.id);
    savedShown = savedShown || t.rfind("Saved", 0) == 0;
    errorShown = errorShown || t.find("whole number of seconds") != std::string::npos;
  }
  EXPECT_FALSE(savedShown) << Dump(c);
  EXPECT_TRUE(errorShown) << Dump(c);
  // The value of the first save; the refused one did not touch it.
  EXPECT_EQ(rc.Value(kScanner + "ScannerMaxTimeMills"), "45000");
}

TEST_F(ScanningPage, TheMailServerEditionOffersSaveInArchive) {
  // The key must exist before the page opens, as the page fills its lists then.
  SetExchangeEdition(true);
  ASSERT_EQ(rc.SetBoolean(kScanner + "ScannerTreatPswrdArchivesAsBad", true), 0u);
  wttest::Client c;
  Open(c);
  std::string suspicious;
  OnPage<ADMIN_WC::ScanningWidget>([&](ADMIN_WC::ScanningWidget& p) {
    // One more choice in each list than without the edition: 3 instead of 2 and 4 instead of 3.
    EXPECT_EQ(p.infected()->count(), 3);
    EXPECT_EQ(p.suspicious()->count(), 4);
    suspicious = p.suspicious()->id();
  });
  // Place 3 is the additional choice, stored as 9. Choosing it also sets
  // ScannerTreatPswrdArchivesAsBad to false, which is why that was set to true above.
  Choose(c, suspicious, 3);
  Save(c);
  EXPECT_EQ(rc.Value(kAntivirus + "AntivirusSuspiciousAction"), "9");
  EXPECT_EQ(rc.Value(kScanner + "ScannerTreatPswrdArchivesAsBad"), "false");
}

TEST_F(ScanningPage, AWrongTypedValueKeepsSaveDisabled) {
  rc.RemoveVariable(kScanner + "ScannerMaxTimeMills");
  // The same digits as the default but stored as a string, so only the type can be what the page
  // objects to.
  ASSERT_EQ(rc.SetString(kScanner + "ScannerMaxTimeMills", "10000"), 0u);
  const auto before = Scanning();
  wttest::Client c;
  Open(c);
  ASSERT_TRUE(c.waitFor([&] { return Dump(c).find("could not be read") != std::string::npos; }));
  EXPECT_TRUE(c.node(c.find("button", "Save"))->props.value("dis", false));
  OnPage<ADMIN_WC::ScanningWidget>([](ADMIN_WC::ScanningWidget& p) { p.OnSave(); });
  EXPECT_EQ(Scanning(), before);
}

TEST_F(FilteringPage, RuleDialogFollowsTheMacroAndTheEditions) {
  wttest::Client c;
  Open(c);
  auto text = [](const operand_ptr& r) { return r ? vxl::ToUtf8(OperandToString(*r)) : std::string("(none)"); };
  // The dialogs are widgets and need a session to belong to, so they are created under its lock,
  // although the page itself is not used.
  OnPage([&](FilteringWidget&) {
    // A new dialog accepted at once.
    ADMIN_WC::RuleDialog d;
    // The first macro takes its value from a list, so the choice is shown in place of the text
    // field, and the rule has the first choice's number, 1.
    EXPECT_TRUE(d.ChoiceShown());
    EXPECT_EQ(text(d.GetRule()), "IS( ( %DataType% == 1 ) )");
    // "%FileSize%" "<=" 1024; the typed text stays when the macro changes.
    d.macros()->setCurrentIndex(6);
    // Setting the index from code raises no change event, so the handler is called by hand each
    // time the macro is switched.
    d.OnMacrosChanged();
    ASSERT_EQ(d.comparisons()->count(), 6);
    EXPECT_EQ(d.comparisons()->itemText(3).toUTF8(), "<=");
    d.comparisons()->setCurrentIndex(3);
    d.valueField()->setText("1024");
    // There is no "<=" among the stored operators: it is written as NOT of ">". "!=" below is NOT
    // of "==" in the same way.
    EXPECT_EQ(text(d.GetRule()), "NOT( ( %FileSize% > 1024 ) )");
    d.macros()->setCurrentIndex(7);
    d.OnMacrosChanged();
    EXPECT_FALSE(d.ChoiceShown());
    EXPECT_EQ(d.valueField()->text().toUTF8(), "1024");
    EXPECT_EQ(d.comparisons()->count(), 6);
    // "%HasAttachment%" "!=" True.
    d.macros()->setCurrentIndex(8);
    d.OnMacrosChanged();
    d.comparisons()->setCurrentIndex(1);
    d.valueChoice()->setCurrentIndex(1);
    EXPECT_EQ(text(d.GetRule()), "NOT( ( %HasAttachment% == true ) )");
    // "*.exe" stays as typed for Matches.
    d.macros()->setCurrentIndex(5);
    d.OnMacrosChanged();
    d.comparisons()->setCurrentIndex(4);
    d.valueField()->setText("*.exe");
    operand_ptr match = d.GetRule();
    EXPECT_EQ(text(match), "IS( ( %FileName% MATCH *.exe ) )");
    // Shown again in a new dialog.
    ADMIN_WC::RuleDialog e;
    // SetRule has to find the macro, the comparison and the value from the tree alone: MATCH
    // selects "Matches", and the pattern appears as it was typed.
    e.SetRule(match);
    EXPECT_EQ(e.macros()->currentIndex(), 5);
    EXPECT_EQ(e.comparisons()->currentText().toUTF8(), "Matches");
    EXPECT_EQ(e.valueField()->text().toUTF8(), "*.exe");
  });

  // The protocols offered follow the editions installed here.
  struct Editions {
    bool sharepoint, firewall, exchange;
    // The protocols of the installed editions are merged and a shared one appears once. The third
    // and fourth rows show that Sharepoint brings HTTP; with Exchange's MAPI and SMTP that makes
    // three.
    std::vector<std::string> offered;
  };
  const Editions cases[] = {{false, false, false, {}},
                            {false, true, false, {"HTTP", "FTP", "POP3", "SMTP"}},
                            {false, false, true, {"MAPI", "SMTP"}},
                            {true, false, true, {"HTTP", "MAPI", "SMTP"}}};
  for (const Editions& k : cases) {
    SetEdition(ADMIN_WC::kSharepointEditionKey, k.sharepoint);
    SetEdition(ADMIN_WC::kFirewallEditionKey, k.firewall);
    SetEdition(ADMIN_WC::kExchangeEditionKey, k.exchange);
    // The keys are changed before the dialogs are made. The page stays open across the rows, so
    // the choices come from the registry at the time a dialog is used.
    OnPage([&](FilteringWidget&) {
      ADMIN_WC::RuleDialog d;
      d.macros()->setCurrentIndex(3);
      d.OnMacrosChanged();
      std::vector<std::string> offered;
      for (int i = 0; i < d.valueChoice()->count(); ++i) offered.push_back(d.valueChoice()->itemText(i).toUTF8());
      EXPECT_EQ(offered, k.offered);
      // With no edition installed the list is empty, and the rule is still built, with an empty
      // value.
      if (offered.empty()) { EXPECT_EQ(text(d.GetRule()), "IS( ( %TransProtocolName% ==  ) )"); }
      // A stored protocol this host does not offer leaves no protocol chosen.
      ADMIN_WC::RuleDialog e;
      // The stored "ICQ" is not carried on in secret: the choice is blank, and the rule read back
      // has an empty value while its NOT is kept.
      e.SetRule(MakeSimpleCondition(OT_NOT, MakeRule<std::u16string>(RT_EQUAL, u"%TransProtocolName%", VT_STRING,
                                                                     u"ICQ", u"")));
      EXPECT_EQ(e.valueChoice()->currentText().toUTF8(), "");
      EXPECT_EQ(text(e.GetRule()), "NOT( ( %TransProtocolName% ==  ) )");
    });
  }
  // The last row has already removed the firewall key, so the two others are left to clear.
  SetEdition(ADMIN_WC::kSharepointEditionKey, false);
  SetEdition(ADMIN_WC::kExchangeEditionKey, false);
}

TEST_F(FilteringPage, FilterDialogChainsAndLoadsRules) {
  wttest::Client c;
  Open(c);
  auto rule = [](const char16_t* v) {
    return MakeSimpleCondition(OT_IS, MakeRule<std::u16string>(RT_EQUAL, u"%FileName%", VT_STRING, v, u""));
  };
  OnPage([&](FilteringWidget&) {
    ADMIN_WC::FilterDialog d;
    EXPECT_EQ(d.GetName().toUTF8(), "New rule");
    EXPECT_TRUE(d.AllSelected());
    // Without rules there is no tree, and GetRule returns null.
    EXPECT_FALSE(d.GetRule());
    // ( ( r0 OR r1 ) OR r2 ) loads back into the same rules with "any".
    operand_ptr chain = MakeComplexCondition(MakeComplexCondition(rule(u"a"), OT_OR, rule(u"b")), OT_OR, rule(u"c"));
    d.SetRule(chain);
    // SetRule flattens the tree into rows, so the nesting is gone from the list. GetRule builds it
    // again from the left, and for a chain made the same way this gives the same text.
    EXPECT_EQ(d.RuleCount(), 3u);
    EXPECT_FALSE(d.AllSelected());
    EXPECT_EQ(vxl::ToUtf8(OperandToString(*d.GetRule())), vxl::ToUtf8(OperandToString(*chain)));
    // A single rule comes back as itself, and loads with "all".
    ADMIN_WC::FilterDialog one;
    one.SetRule(rule(u"x"));
    EXPECT_TRUE(one.AllSelected());
    EXPECT_EQ(vxl::ToUtf8(OperandToString(*one.GetRule())), "IS( ( %FileName% == x ) )");
    // An AND root over an OR subtree selects "all".
    ADMIN_WC::FilterDialog mixed;
    // Two operators in one tree, but the dialog has a single choice for the whole list; the
    // operator at the root decides it.
    mixed.SetRule(MakeComplexCondition(MakeComplexCondition(rule(u"a"), OT_OR, rule(u"b")), OT_AND, rule(u"c")));
    EXPECT_TRUE(mixed.AllSelected());
    // Delete without a selection does nothing.
    mixed.OnDelete();
    EXPECT_EQ(mixed.RuleCount(), 3u);
    // Rows 1 and 3 of five selected: rows 0, 2 and 4 remain, in that order.
    ADMIN_WC::FilterDialog five;
    operand_ptr t = rule(u"0");
    // Each step puts the tree so far on the left, which is the shape GetRule produces.
    for (const char16_t* v : {u"1", u"2", u"3", u"4"}) t = MakeComplexCondition(t, OT_AND, rule(v));
    five.SetRule(t);
    ASSERT_EQ(five.RuleCount(), 5u);
    five.ruleList()->setSelectedIndexes({1, 3});
    // Removing row 1 moves the later rows up by one. Rows 0, 2 and 4 being left shows that the
    // selection refers to the rows as they were before the deletion.
    five.OnDelete();
    ASSERT_EQ(five.RuleCount(), 3u);
    EXPECT_EQ(five.ruleList()->itemText(0).toUTF8(), "IS( ( %FileName% == 0 ) )");
    EXPECT_EQ(five.ruleList()->itemText(1).toUTF8(), "IS( ( %FileName% == 2 ) )");
    EXPECT_EQ(five.ruleList()->itemText(2).toUTF8(), "IS( ( %FileName% == 4 ) )");
    // A selection kept after the removal would point to other rules, and the next Delete would
    // take those.
    EXPECT_TRUE(five.ruleList()->selectedIndexes().empty());
    EXPECT_EQ(vxl::ToUtf8(OperandToString(*five.GetRule())),
              "( ( IS( ( %FileName% == 0 ) ) AND IS( ( %FileName% == 2 ) ) ) AND IS( ( %FileName% == 4 ) ) )");
  });
}

namespace {

using ADMIN_WC::TrustedEmailsWidget;
// The settings of the mail-server edition lie in two groups of the store. The e-mail lists and the
// archive settings are written to both, the domains only to the agent's.
const std::string kAgent = "/VexlorAgentStub_1.0/Application Settings/";
const std::string kModule = "/VexlorVSAPIModule_1.0/Application Settings/";
// The word has a letter outside ASCII. The searches below use its first four characters, so they
// do not depend on how that letter is escaped in a dump.
const char kSecret[] = "s3cr\xc3\xa9t-archive";

// The mail-server edition's two groups have no defaults here: each case seeds them.
struct ExclusionsPage : FilteringPage {
  void SetUp() override {
    FilteringPage::SetUp();
    // Any number but 5 and 3 opens this page, see Host.
    g_kind = 13;
    // Unsorted, with an empty part and a repeated "b", while "B" counts as another entry: the page
    // must show B, a, b.
    ASSERT_EQ(rc.SetString(kAgent + "TrustedEmails", "b;;B;a;b"), 0u);
    ASSERT_EQ(rc.SetString(kAgent + "TrustedDomains", "z.org;a.com"), 0u);
    ASSERT_EQ(rc.SetString(kAgent + "SpamTrustedEmails", ""), 0u);
    ASSERT_EQ(rc.SetUInt32(kAgent + "MaxArchFileSizeMB", 10), 0u);
    ASSERT_EQ(rc.SetString(kAgent + "ArchPassword", kSecret), 0u);
    // Differs from the agent's list, so it can be seen which group the page reads and that a save
    // brings both to the same text.
    ASSERT_EQ(rc.SetString(kModule + "TrustedEmails", "old"), 0u);
    ASSERT_EQ(rc.SetUInt32(kModule + "MaxArchFileSizeMB", 10), 0u);
    ASSERT_EQ(rc.SetString(kModule + "ArchPassword", kSecret), 0u);
  }
  std::vector<std::string> Stored() {
    std::vector<std::string> out;
    for (const std::string& g : {kAgent, kModule})
      for (const char* v : {"TrustedEmails", "TrustedDomains", "SpamTrustedEmails", "MaxArchFileSizeMB", "ArchPassword"})
        out.push_back(g + v + "=" + rc.Value(g + v));
    return out;
  }
  std::string IdOf(std::function<Wt::WWidget*(TrustedEmailsWidget&)> f) {
    std::string id;
    // The id is fetched under the session's lock and used by the client afterwards, outside of it.
    OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) { id = f(p)->id(); });
    return id;
  }
  bool SectionIs(int section, bool edited) {
    return testkit::WaitFor([&] {
      // Starts as the opposite of what is awaited, so a failed OnPage cannot pass for success.
      bool now = !edited;
      OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) { now = p.SectionEdited(section); });
      return now == edited;
    }, 10s);
  }
};

}  // namespace

TEST_F(ExclusionsPage, ShowsTheListsSortedAndNeverThePassword) {
  wttest::Client c;
  Open(c);
  EXPECT_EQ(Dump(c).find("??"), std::string::npos) << Dump(c);
  EXPECT_EQ(Dump(c).find("s3cr"), std::string::npos) << "the stored password reached the browser";
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) {
    EXPECT_FALSE(p.LoadFailed());
    ASSERT_EQ(p.list(0)->count(), 3);
    EXPECT_EQ(p.list(0)->itemText(0).toUTF8(), "B");
    EXPECT_EQ(p.list(0)->itemText(1).toUTF8(), "a");
    EXPECT_EQ(p.list(0)->itemText(2).toUTF8(), "b");
    EXPECT_EQ(p.list(1)->itemText(0).toUTF8(), "a.com");
    EXPECT_EQ(p.list(2)->count(), 0);
    EXPECT_EQ(p.sizeField()->text().toUTF8(), "10");
    // The field is empty although a password is stored; the page does not send the stored one to
    // the browser in any form.
    EXPECT_EQ(p.passwordField()->text().toUTF8(), "");
    EXPECT_FALSE(p.IsChanged());
  });
}

TEST_F(ExclusionsPage, AddRemoveAndSaveWriteTheChangedListsOnly) {
  wttest::Client c;
  Open(c);
  c.click(c.find("button", "Add"));  // the first list's
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  auto field = ShownIn(c, TopDialog(c), "lineedit");
  ASSERT_EQ(field.size(), 1u);
  // A text that is no address keeps the dialog open.
  c.type(field[0], "not an address;x");
  c.click(Top(c, "button", "Ok"));
  c.type(field[0], "x@mail.example.com");
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 0; }));
  // Section 0 stands for the three lists together and section 1 for the archive settings; each has
  // its own edited state and its own save.
  ASSERT_TRUE(SectionIs(0, true));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) {
    ASSERT_EQ(p.list(0)->count(), 4);
    EXPECT_EQ(p.list(0)->itemText(3).toUTF8(), "x@mail.example.com");
    EXPECT_FALSE(p.SectionEdited(1));
  });
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(SectionIs(0, false));
  // The save writes the list as shown, sorted and without the empty and repeated parts, to both
  // groups; the module's "old" is replaced. The domains below keep their unsorted text, which
  // shows that displaying them sorted does not count as a change.
  EXPECT_EQ(rc.Value(kModule + "TrustedEmails"), "B;a;b;x@mail.example.com");
  EXPECT_EQ(rc.Value(kAgent + "TrustedEmails"), "B;a;b;x@mail.example.com");
  EXPECT_EQ(rc.Value(kAgent + "TrustedDomains"), "z.org;a.com") << "an unchanged list is not written";

  // Remove asks first; Cancel keeps the items and clears the selection.
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.list(1)->setSelectedIndexes({0}); });
  // RemoveItems returns with its question still open. It has to, because the session's lock is
  // held during this call and the answer arrives through the client afterwards.
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.RemoveItems(1); });
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.click(Top(c, "button", "Cancel"));
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 0; }));
  ASSERT_TRUE(testkit::WaitFor([&] {
    bool cleared = false;
    OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) {
      // Both parts matter: the cleared selection shows that the answer was handled, the count that
      // nothing was removed.
      cleared = p.list(1)->selectedIndexes().empty() && p.list(1)->count() == 2;
    });
    return cleared;
  }, 10s));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.list(1)->setSelectedIndexes({0}); });
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.RemoveItems(1); });
  ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "dialog") == 1; }));
  c.click(Top(c, "button", "Ok"));
  ASSERT_TRUE(SectionIs(0, true));
  c.click(c.find("button", "Save"));
  ASSERT_TRUE(SectionIs(0, false));
  // Row 0 of the sorted list is "a.com", although "z.org" comes first in the store, so "z.org" is
  // what remains.
  EXPECT_EQ(rc.Value(kAgent + "TrustedDomains"), "z.org");
  EXPECT_EQ(rc.Value(kModule + "TrustedDomains"), "-") << "domains live in the agent's group only";
  // The page says the save went in.
  EXPECT_TRUE(c.waitFor([&] { return Dump(c).find("Saved") != std::string::npos; })) << Dump(c);
}

TEST_F(ExclusionsPage, ArchiveSettings) {
  wttest::Client c;
  Open(c);
  const std::string size = IdOf([](TrustedEmailsWidget& p) { return p.sizeField(); });
  const std::string password = IdOf([](TrustedEmailsWidget& p) { return p.passwordField(); });
  const auto before = Stored();
  // A size out of 1..32 writes nothing, the typed password neither.
  for (const char* bad : {"0", "33", "12a"}) {
    SCOPED_TRACE(bad);
    c.type(size, bad);
    // The password is typed anew in each round, so a save that wrote it before checking the size
    // would show in the comparison with before.
    c.type(password, "new-password");
    c.event(password, "change");
    ASSERT_TRUE(SectionIs(1, true));
    // The archive settings have a save of their own, called here directly; the page's Save button
    // is not involved.
    OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.OnArchiveSettingsSave(); });
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 1; }));
    EXPECT_NE(c.node(TopDialog(c))->props.dump().find("from 1 to 32"), std::string::npos);
    c.click(Top(c, "button", "Ok"));
    ASSERT_TRUE(c.waitFor([&] { return CountShown(c, "messagebox") == 0; }));
    EXPECT_EQ(Stored(), before);
  }
  c.type(size, "32");
  c.event(size, "change");
  // The section is still edited from the refused rounds, so its state cannot tell that "32" has
  // arrived. The text on the server's side is awaited instead.
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::string now;
    OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) { now = p.sizeField()->text().toUTF8(); });
    return now == "32";
  }, 10s));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.OnArchiveSettingsSave(); });
  ASSERT_TRUE(SectionIs(1, false));
  EXPECT_EQ(rc.Value(kAgent + "MaxArchFileSizeMB"), "32");
  EXPECT_EQ(rc.Value(kModule + "MaxArchFileSizeMB"), "32");
  // This is the password typed in the refused rounds. It stayed in its field and goes in with the
  // first size that is accepted.
  EXPECT_EQ(rc.Value(kAgent + "ArchPassword"), "new-password");
  EXPECT_EQ(rc.Value(kModule + "ArchPassword"), "new-password");
  // Without a typed password a save leaves the stored one alone.
  ASSERT_EQ(rc.SetString(kAgent + "ArchPassword", kSecret), 0u);
  c.type(size, "5");
  c.event(size, "change");
  ASSERT_TRUE(SectionIs(1, true));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { p.OnArchiveSettingsSave(); });
  ASSERT_TRUE(SectionIs(1, false));
  EXPECT_EQ(rc.Value(kAgent + "MaxArchFileSizeMB"), "5");
  // The stored password was changed behind the page after the last save. It is still there, so the
  // save wrote neither an empty password nor the one typed earlier.
  EXPECT_EQ(rc.Value(kAgent + "ArchPassword"), kSecret);
  EXPECT_EQ(Dump(c).find("s3cr"), std::string::npos);
}

TEST_F(ExclusionsPage, AReadOnlyPageWritesNothing) {
  g_level = 1;
  g_readOnly = true;
  const auto before = Stored();
  wttest::Client c;
  Open(c);
  const int refused = c.refused();
  c.click(c.find("button", "Add"));
  ASSERT_TRUE(c.waitFor([&] { return c.refused() > refused; }));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) {
    // Unlike the filtering page, this one stays enabled as a whole; its parts, such as the lists,
    // are disabled one by one.
    EXPECT_TRUE(p.isEnabled());
    EXPECT_FALSE(p.list(0)->isEnabled());
    p.AddItem(0);
    // Without a selection RemoveItems would have nothing to do, and the missing dialog would not
    // prove that access was checked.
    p.list(0)->setSelectedIndexes({0});
    p.RemoveItems(0);
    p.OnExceptionsSave();
    p.OnArchiveSettingsSave();
  });
  EXPECT_EQ(CountShown(c, "dialog"), 0);
  EXPECT_EQ(Stored(), before);
}

// The mail server's switches decide whether the page holds the schedule; the list shows
// the enabled triggers of the newer scheduler's task, and selecting them all changes
// nothing.
TEST_F(ExclusionsPage, BackgroundScanningPanel) {
  auto setSwitches = [](DWORD enabled, DWORD background) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ADMIN_WC::kBackgroundScanKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &h, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(h, u"Enabled", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&enabled), sizeof enabled);
    RegSetValueExW(h, u"BackgroundScanning", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&background),
                   sizeof background);
    RegCloseKey(h);
  };
  const std::string task = vxl::ToUtf8(ADMIN_WC::kBackgroundScanTaskName);
  // The panel reads the triggers from the scheduler's record of this task, so the test writes that
  // record itself, after making its folder.
  const std::string record = vxl::tasks::TaskTriggersPath(task);
  ASSERT_TRUE(vxl::MakeDirs(record.substr(0, record.rfind('/'))));
  ASSERT_TRUE(testkit::WriteFile(record,
                                 "scheduler 2\n"
                                 "trigger kind=2 start=2012-05-03T02:00:00 days=1 interval=PT1H duration=P1D\n"
                                 "trigger enabled=0 kind=6\n"
                                 "trigger kind=3 start=2013-01-07T23:30:00 weekdays=34 weeks=2\n"));
  // Background scanning is switched off while the record already exists, so the panel's absence
  // comes from the switch and not from an empty schedule.
  setSwitches(1, 0);
  {
    wttest::Client c;
    Open(c);
    OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) { EXPECT_EQ(p.backgroundScan(), nullptr); });
    EXPECT_EQ(Dump(c).find("Background scanning"), std::string::npos);
    // Open starts a new server, so the first one is stopped before the second part.
    server->stop();
  }
  setSwitches(1, 1);
  wttest::Client c;
  Open(c);
  EXPECT_NE(Dump(c).find("Background scanning"), std::string::npos);
  EXPECT_EQ(Dump(c).find("??"), std::string::npos) << Dump(c);
  std::string list;
  OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) {
    ASSERT_NE(p.backgroundScan(), nullptr);
    Wt::WSelectionBox* box = p.backgroundScan()->triggerList();
    list = box->id();
    EXPECT_EQ(box->selectionMode(), Wt::ExtendedSelection);
    // Three triggers are in the record, but the second has enabled=0 and is left out.
    ASSERT_EQ(box->count(), 2);
    EXPECT_EQ(box->itemText(0).toUTF8(),
              "At 02:00 every day, starting 05/03/2012 - After triggered, repeat every 1 hour for a duration of 1 day.");
    // weekdays=34 is 2 + 32, bits 1 and 5; counted from Sunday as bit 0 these are Monday and
    // Friday. In the first trigger PT1H and P1D are the durations of one hour and one day.
    EXPECT_EQ(box->itemText(1).toUTF8(), "At 23:30 every Monday, Friday every 2 weeks, starting 01/07/2013");
  });
  const auto before = Stored();
  c.selectRows(list, {0, 1});
  c.event(list, "change");
  ASSERT_TRUE(testkit::WaitFor([&] {
    std::size_t n = 0;
    OnPage<TrustedEmailsWidget>([&](TrustedEmailsWidget& p) { n = p.backgroundScan()->triggerList()->selectedIndexes().size(); });
    return n == 2;
  }, 10s));
  OnPage<TrustedEmailsWidget>([](TrustedEmailsWidget& p) {
    // Selecting triggers is no edit. If it were, the page would count as changed without anything
    // to save.
    EXPECT_FALSE(p.IsChanged());
    EXPECT_FALSE(p.SectionEdited(0) || p.SectionEdited(1));
  });
  EXPECT_EQ(Stored(), before);
  ::unlink(record.c_str());
  // Key and record lie outside the store and are not reset by SetUp, so the case takes them away
  // itself.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, ADMIN_WC::kBackgroundScanKey);
}
