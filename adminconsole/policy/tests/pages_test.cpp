// The anti-spam, URL categories and notification templates pages as the web console
// serves them: a real store seeded with the installation's defaults, webconsole -d with
// the plug-in, the pages driven through the protocol test client.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "adminconsole/policy/filterset.h"
#include "registry/registry.h"
#include "tasks/scheduler.h"
#include "win/utf8.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using wttest::Client;
using wttest::Json;

namespace {

// Starts the store and is passed on to settingstool, which needs it to seed the defaults.
const char kRootPassword[] = "policy-pages-root-pw";
const char kUsers[] = "/KVD_1.0/Security/Users/";
// The path constants end in a slash, because Snapshot and the tests append the bare variable name.
const std::string kApp = "/VexlorScanSrv_1.0/Application Settings/";
const std::string kAntispam = kApp + "Profiles/Default/Antispam/";
const std::string kUrl = kApp + "Profiles/Default/UrlFilter/";
const std::string kNotif = kApp + "Notifications/";
// In bytes. It goes into wt_config.xml, bounds the large import below, and divided by 1024 gives
// the "at most 1024 KB" that the page reports.
const long long kUploadLimit = 1048576;


// Takes the first run of digits in a widget id, so "w12" gives 12. An id without a digit makes
// substr throw.
long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

// One seeded store and one webconsole process serve the suite, while each test opens its own rc
// session and its own clients. Store values outlive a test, so a test that changes them either
// puts them back or sets what it relies on before it opens the page.
struct PolicyPages : ::testing::Test {
  static testkit::TempRoot* root;
  static testkit::Store* store;
  static testkit::Process* console;
  static std::string dir, spool;
  static int port;
  testkit::StoreConsole rc;

  // The order matters: the store must run before it can be seeded, and the defaults and both users
  // must be in it before the console starts and a client logs in. A failed ASSERT leaves the rest
  // undone.
  static void SetUpTestSuite() {
    root = new testkit::TempRoot();
    testkit::StoreOptions so;
    so.password = kRootPassword;
    store = new testkit::Store(*root, so);
    ASSERT_TRUE(store->Start()) << store->Output();
    {
      testkit::Process::Options o;
      o.args = {"-l", "xml", testkit::BuildFile("default_settings.xml")};
      o.cwd = testkit::BuildBinDir();
      o.env = {{"KVD_REMOTE_ADDRESS", store->Remote()},
               {"SETTINGSTOOL_PASSWORD", kRootPassword},
               {"SETTINGSTOOL_LOG_DIR", root->path()}};
      testkit::Process p(testkit::BuildFile("settingstool"), o);
      // Waits for the tool to finish, since the pages are tested against the defaults it loads.
      ASSERT_EQ(p.Wait(120s), 0);
    }
    // A session of its own: the rc member belongs to a test object, and none exists during the
    // suite's set-up.
    testkit::StoreConsole rc;
    ASSERT_TRUE(rc.Connect(*store));
    // Level 1 sees the pages without being able to change them, level 2 can edit and save. The
    // tests choose by logging in as "one" or "two".
    for (auto [user, level] : std::vector<std::pair<std::string, std::uint32_t>>{{"one", 1}, {"two", 2}}) {
      ASSERT_EQ(rc.sync()->CreateGroup((kUsers + user + "/").c_str()), 0u);
      // The new group's UserLevel is not there at once, and "-" stands for a missing value.
      // Password and level are set only after it has appeared.
      ASSERT_TRUE(testkit::WaitFor([&] { return rc.Value(kUsers + user + "/UserLevel") != "-"; }, 30s));
      ASSERT_EQ(rc.sync()->SetPasswordValue((kUsers + user + "/Password").c_str(), ("pw-" + user).c_str(), 0), 0u);
      ASSERT_EQ(rc.SetUInt32(kUsers + user + "/UserLevel", level), 0u);
    }

    dir = root->path() + "/WebConsole";
    spool = root->path() + "/spool";
    ASSERT_EQ(::mkdir(spool.c_str(), 0700), 0);
    ASSERT_TRUE(testkit::InstallPrograms(dir, {"webconsole"}));
    // The tests find widgets by the text they show, so the console needs its text files beside the
    // program.
    for (const char* f : {"localizedtext.xml", "localizedtext_ru.xml", "localizedtext_fr.xml"})
      ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile(f), dir + "/" + f));
    ASSERT_EQ(system(("cp -r '" + std::string(VXL_WC_SOURCE_DIR) + "/root' '" + dir + "/root'").c_str()), 0);
    testkit::WriteFile(dir + "/wt_config.xml",
                       "<wt-config><threads>4</threads><disconnect-timeout>5</disconnect-timeout><max-upload-size>" +
                           std::to_string(kUploadLimit) + "</max-upload-size><spool-folder>" + spool +
                           "</spool-folder></wt-config>");
    // Writes into the console's directory. The browser tests hand the certificate found there to
    // their scripts.
    wttest::makeCertificate(dir);
    wttest::makeDhParams(dir, 512, "dh512.pem");
    port = testkit::FreePort();
    console = new testkit::Process();
    testkit::Process::Options o;
    o.args = {"-d", "-a", "127.0.0.1", "-p", std::to_string(port)};
    o.cwd = dir;
    o.env = {{"KVD_LOCAL_ADDRESS", store->Address()},
             {"KVD_REMOTE_ADDRESS", store->Remote()},
             {"KVD_WC_CONNECT_PAUSE_MS", "50"}};
    ASSERT_TRUE(console->Start(dir + "/webconsole", o));
    // Also stops waiting when the process has ended, so a console that fails at start is reported
    // at once with its output instead of after 30 seconds.
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port) || !console->Running(); }, 30s));
    ASSERT_TRUE(testkit::PortOpen(port)) << console->Output();
  }
  // The console goes first, as it is a client of the store, and the directory both work in goes
  // last.
  static void TearDownTestSuite() {
    delete console;
    delete store;
    delete root;
  }
  // A fatal failure in SetUp makes the framework skip the test body, so no test runs on an
  // unconnected session.
  void SetUp() override { ASSERT_TRUE(rc.Connect(*store)); }

  // One line for each visible widget except plain containers, with kind, id and text. Streamed
  // into an assertion it is built only when that assertion fails, so it costs nothing otherwise.
  static std::string Dump(Client& c) {
    std::string out;
    for (auto& n : c.all())
      if (c.visible(n.id) && n.kind != "container")
        out += n.kind + ":" + n.id + ":" + c.textOf(n.id) + (n.kind == "messagebox" ? " " + n.props.value("text", "") : "") + "\n";
    return out;
  }
  // The text must match in full and the widget must be visible. An empty result means there is
  // none, which the tests use both to wait for a widget and to check its absence.
  static std::string Shown(Client& c, const std::string& kind, const std::string& text) {
    for (auto& n : c.all(kind))
      if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
    return "";
  }
  // The shown widgets of a kind in the order they were made (and, with text, of that text).
  static std::vector<std::string> All(Client& c, const std::string& kind, const std::string& text = "") {
    std::vector<std::string> out;
    for (auto& n : c.all(kind))
      if (c.visible(n.id) && (text.empty() || c.textOf(n.id) == text)) out.push_back(n.id);
    // Compared as numbers, since as strings "w10" would come before "w9". The tests address
    // widgets by position, such as edits[0] for the prefix, and rely on this order.
    std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    return out;
  }
  // An id without a node gives the same empty list as a box without items, so an expected empty
  // list does not prove that the box exists.
  static std::vector<std::string> Items(Client& c, const std::string& id) {
    std::vector<std::string> out;
    auto n = c.node(id);
    if (n && n->props.contains("items"))
      for (auto& i : n->props["items"]) out.push_back(i.get<std::string>());
    return out;
  }
  // Climbs from the widget to the root, because "dis" on a container also turns off what lies
  // inside it while the widget's own flag stays unset.
  static bool Enabled(Client& c, const std::string& id) {
    for (std::string p = id; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (c.node(p) && c.node(p)->props.value("dis", false)) return false;
    return true;
  }
  static bool Checked(Client& c, const std::string& id) { return c.node(id) && c.node(id)->props.value("v", false); }
  static std::string Value(Client& c, const std::string& id) {
    auto n = c.node(id);
    return n ? n->props.value("v", std::string()) : "";
  }
  // Returns -2 if there is no node or no value, which can't be taken for a row.
  static int Index(Client& c, const std::string& id) {
    auto n = c.node(id);
    return n ? n->props.value("v", -2) : -2;
  }
  // An ASSERT in a helper ends only the helper. The failure is recorded, but the calling test goes
  // on to its next statement.
  static void Login(Client& c, const std::string& user) {
    std::string err;
    ASSERT_TRUE(c.open(port, "/admin", &err)) << err;
    std::string d;
    std::vector<std::string> edits;
    // Polls until the dialog is visible and holds exactly two fields. The list is emptied on each
    // round, or fields found earlier would be counted twice.
    ASSERT_TRUE(c.waitFor([&] {
      d = c.find("dialog", "Login");
      edits.clear();
      if (d.empty() || !c.visible(d)) return false;
      for (auto& n : c.all("lineedit"))
        if (c.visible(n.id))
          for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
            if (p == d) edits.push_back(n.id);
      return edits.size() == 2;
    }, 15s)) << Dump(c);
    // The user name's field was made before the password's, so the lower id number is the user's.
    std::sort(edits.begin(), edits.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
    c.type(edits[0], user);
    // The same rule by which SetUpTestSuite formed the passwords.
    c.type(edits[1], "pw-" + user);
    c.event(d, "enter");
  }
  // Logs in and opens a tree entry (the Default profile's, or the host's), waiting for a
  // widget of the page.
  static void OpenPage(Client& c, const std::string& user, const std::string& entry, const std::string& markerKind,
                       const std::string& marker) {
    Login(c, user);
    // The "Quarantine" entry shows that the login went through and the tree is there to be
    // searched.
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
    std::string item;
    // An entry already marked as selected is passed over. If several texts match, the last one
    // found is clicked.
    for (auto& n : c.all("text"))
      if (c.textOf(n.id) == entry && c.visible(n.id) && n.props.value("cls", "").find("selected") == std::string::npos)
        item = n.id;
    ASSERT_FALSE(item.empty()) << Dump(c);
    c.click(item);
    ASSERT_TRUE(c.waitFor([&] { return !Shown(c, markerKind, marker).empty(); }, 15s)) << Dump(c) << console->Output();
  }
  // The page's black list is the stored text's black entries.
  static void BWLListsShown(Client& c, const std::string& stored) {
    // Splits at CR LF only and keeps the entries marked "-", without the marker:
    // "-alpha\r\n+beta\r\n" gives just "alpha". The result must equal the first selection box,
    // order included.
    std::vector<std::string> black;
    for (std::size_t at = 0; at < stored.size();) {
      std::size_t end = stored.find("\r\n", at);
      if (end == std::string::npos) end = stored.size();
      if (stored[at] == '-') black.push_back(stored.substr(at + 1, end - at - 1));
      at = end + 2;
    }
    EXPECT_TRUE(c.waitFor([&] { return Items(c, All(c, "selectionbox")[0]) == black; })) << Dump(c);
  }
  // What the page's status line or an error box says.
  static std::string ErrorText(Client& c) {
    for (auto& n : c.all("messagebox"))
      if (c.visible(n.id)) return n.props.value("text", "");
    return "";
  }
  // Answers the message box that is up, waiting for one if needed.
  static void Answer(Client& c, const std::string& button) {
    std::string box;
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("messagebox"))
        if (c.visible(n.id)) box = n.id;
      return !box.empty();
    })) << Dump(c);
    std::string b;
    // Other parts of the page may show a button with the same text, so only one whose parents lead
    // to the box is taken.
    for (auto& n : c.all("button"))
      if (c.textOf(n.id) == button && c.visible(n.id))
        for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
          if (p == box) b = n.id;
    ASSERT_FALSE(b.empty()) << Dump(c);
    c.click(b);
    // Waits until the box is gone, so that a later ErrorText or Answer can't pick up the old one.
    ASSERT_TRUE(c.waitFor([&] { return !c.visible(box); })) << Dump(c);
  }
  // Waits until the store holds the value (the page's writes arrive in order).
  bool StoreHas(const std::string& path, const std::string& value) {
    // The writes are made by the console process after the click has returned, hence the polling.
    return testkit::WaitFor([&] { return rc.Value(path) == value; }, 30s);
  }
  // Names starting with a dot are left out, which covers "." and "..". A directory that can't be
  // opened gives an empty set.
  static std::set<std::string> SpoolFiles() {
    std::set<std::string> out;
    if (DIR* d = ::opendir(spool.c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') out.insert(e->d_name);
      ::closedir(d);
    }
    return out;
  }
  // Puts back the anti-spam values of a Snapshot of kAntispamVars (a test's edits would
  // otherwise change the page that later tests see).
  void RestoreAntispam(const std::map<std::string, std::string>& snap) {
    for (const auto& [name, value] : snap) {
      const std::string path = kAntispam + name;
      if (rc.Value(path) == value) continue;
      // Removed before it is written, because a test may have left a value of another type there
      // and the store refuses a write that changes the type.
      rc.RemoveVariable(path);
      // "-" in the snapshot means the variable did not exist, so it stays removed.
      if (value == "-") continue;
      // The snapshot holds text only, so the type to write is chosen by the name: the two switches
      // are booleans, names with "Action" are Int32, the rest are strings. A variable added to
      // kAntispamVars must fit one of these cases.
      if (name == "AntispamEnable" || name == "AntispamBWLEnable") {
        EXPECT_EQ(rc.SetBoolean(path, value == "true"), 0u) << name;
      } else if (name.find("Action") != std::string::npos) {
        EXPECT_EQ(rc.SetInt32(path, std::stoi(value)), 0u) << name;
      } else {
        EXPECT_EQ(rc.SetString(path, value), 0u) << name;
      }
      EXPECT_EQ(rc.Value(path), value) << name;
    }
  }
  // A missing variable is recorded as "-", so comparing two snapshots also shows variables that
  // were created or removed in between.
  std::map<std::string, std::string> Snapshot(const std::string& group, const std::vector<std::string>& names) {
    std::map<std::string, std::string> out;
    for (auto& n : names) out[n] = rc.Value(group + n);
    return out;
  }
};

testkit::TempRoot* PolicyPages::root = nullptr;
testkit::Store* PolicyPages::store = nullptr;
testkit::Process* PolicyPages::console = nullptr;
std::string PolicyPages::dir;
std::string PolicyPages::spool;
int PolicyPages::port = 0;

const std::vector<std::string> kAntispamVars = {"AntispamEnable", "AntispamSubjectPrefix", "AntispamRedirectAddress",
                                                "AntispamExactlyAction", "AntispamProbablyAction",
                                                "AntispamDefaultAction", "AntispamBWL", "AntispamBWLEnable"};

}  // namespace

// Walks through one editing session: load odd stored values, save unchanged, edit, get refused,
// then save. Each part builds on the page state that the one before it left.
TEST_F(PolicyPages, AntispamPageReadsSavesAndRefuses) {
  const auto kept = Snapshot(kAntispam, kAntispamVars);
  // The destructor restores the values even when an ASSERT leaves the test early. The rc session
  // it uses belongs to the fixture, which outlives the test body.
  struct PutBack {
    PolicyPages* t;
    std::map<std::string, std::string> snap;
    ~PutBack() { t->RestoreAntispam(snap); }
  } putBack{this, kept};
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamExactlyAction", 7), 0u);
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamProbablyAction", 3), 0u);
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamDefaultAction", 5), 0u);
  ASSERT_EQ(rc.SetString(kAntispam + "AntispamSubjectPrefix", "[Sp\xC3\xA4m]"), 0u);
  // The line ends are mixed: CR LF, bare LF and a lone CR. The text splits into "-gamma",
  // "-alpha", "+beta", an empty line, "+ALPHA", " x" and "+".
  ASSERT_EQ(rc.SetString(kAntispam + "AntispamBWL", "-gamma\r\n-alpha\r\n+beta\n\n+ALPHA\r x\r\n+"), 0u);
  ASSERT_EQ(rc.SetBoolean(kAntispam + "AntispamBWLEnable", true), 0u);
  Client c;
  OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
  auto edits = All(c, "lineedit");
  ASSERT_EQ(edits.size(), 3u) << Dump(c);  // prefix, redirect address, list entry
  auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 3u);
  auto lists = All(c, "selectionbox");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_TRUE(Checked(c, Shown(c, "checkbox", "Enable antispam")));
  EXPECT_EQ(Value(c, edits[0]), "[Sp\xC3\xA4m]");
  // 7 is "Redirect", 3 no code of the table (shown as stored, an item of its own), 5 "Block".
  EXPECT_EQ(Index(c, combos[0]), 3);
  // The table has six actions at rows 0 to 5, so the extra item made for the stored code 3 lands
  // at row 6.
  EXPECT_EQ(Index(c, combos[1]), 6);
  EXPECT_EQ(Index(c, combos[2]), 4);
  EXPECT_EQ(Items(c, combos[0]), (std::vector<std::string>{"Pass through", "Add prefix to subject", "Move to junk",
                                                           "Redirect", "Block", "Delete"}));
  EXPECT_EQ(Items(c, combos[1]).back(), "Cure (as stored: 3)");
  EXPECT_TRUE(Enabled(c, edits[1]));  // a class redirects
  // The stored order; "+ALPHA" is on the black list already, " x" has no marker, "+" is an empty entry.
  EXPECT_EQ(Items(c, lists[0]), (std::vector<std::string>{"gamma", "alpha"}));
  EXPECT_EQ(Items(c, lists[1]), (std::vector<std::string>{"beta", ""}));
  EXPECT_TRUE(Shown(c, "text", "could not be read").empty());

  // Unchanged: nothing is written, the code of no choice and the lists' stored text stay.
  {
    const auto stored = Snapshot(kAntispam, kAntispamVars);
    c.click(Shown(c, "button", "Save"));
    // That nothing is written can't be waited for, so the test gives a wrong write half a second
    // to show up before it compares.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Snapshot(kAntispam, kAntispamVars), stored);
    EXPECT_EQ(rc.Value(kAntispam + "AntispamProbablyAction"), "3");
  }

  // No class redirects: the address field goes off and keeps its text.
  c.type(edits[1], "spam@example.com");
  // The first class was the only one set to redirect. The other two hold 3 and 5, so moving it to
  // row 1 leaves no class that needs the address.
  c.select(combos[0], 1);
  c.event(combos[0], "change");
  ASSERT_TRUE(c.waitFor([&] { return !Enabled(c, edits[1]); })) << Dump(c);
  // An entry already on a list stays in the field; a new one is added, sorted, and clears it.
  auto adds = All(c, "button", "Add");
  ASSERT_EQ(adds.size(), 2u);
  // "beta" stands on the white list, yet it blocks "BETA" here on the black one: the check covers
  // both lists and ignores case. Only "Delta" gets in, which makes three rows.
  c.type(edits[2], "BETA");
  c.click(adds[0]);
  c.type(edits[2], "Delta");
  c.click(adds[0]);
  ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[0]).size() == 3; })) << Dump(c);
  // Capitals sort before small letters, so "Delta" comes ahead of "alpha". The stored order seen
  // at load is given up with the first addition.
  EXPECT_EQ(Items(c, lists[0]), (std::vector<std::string>{"Delta", "alpha", "gamma"}));
  EXPECT_EQ(Value(c, edits[2]), "");
  // Remove with nothing selected asks nothing; Cancel keeps; Ok removes both selected rows.
  auto removes = All(c, "button", "Remove");
  c.click(removes[1]);
  // Rows 0 and 2 are "Delta" and "gamma", so confirming the removal leaves "alpha" alone.
  c.selectRows(lists[0], {0, 2});
  c.click(removes[0]);
  Answer(c, "Cancel");
  EXPECT_EQ(Items(c, lists[0]).size(), 3u);
  c.selectRows(lists[0], {0, 2});
  c.click(removes[0]);
  Answer(c, "Ok");
  ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[0]) == std::vector<std::string>{"alpha"}; })) << Dump(c);

  // A prefix with a line break is refused before anything is written.
  c.type(edits[0], "a\nb");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(c.waitFor([&] { return ErrorText(c).find("line break") != std::string::npos; })) << Dump(c);
  Answer(c, "Ok");
  // The page already shows another action for this class. The 7 still in the store shows that the
  // refused Save stopped before its first write.
  EXPECT_EQ(rc.Value(kAntispam + "AntispamExactlyAction"), "7");
  c.type(edits[0], "[S]");
  c.click(Shown(c, "button", "Save"));
  // Black entries come first, then white. The last "+" is the empty white entry, while "+ALPHA"
  // and the line without a marker are gone now that the text is written anew. The stored text had
  // no line end after its last entry, and neither has the saved one.
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamBWL", "-alpha\r\n+beta\r\n+"));
  // Row 1, "Add prefix to subject", is stored as 4: the codes do not follow the order of the rows.
  EXPECT_EQ(rc.Value(kAntispam + "AntispamExactlyAction"), "4");
  EXPECT_EQ(rc.Value(kAntispam + "AntispamSubjectPrefix"), "[S]");
  // The address is saved although its field is disabled, so text typed before the redirect was
  // dropped is not lost.
  EXPECT_EQ(rc.Value(kAntispam + "AntispamRedirectAddress"), "spam@example.com");
}

// The first part loads the page with one variable missing and the second makes one write of a Save
// fail. They need separate clients, because the first page keeps its Save button off.
TEST_F(PolicyPages, AntispamPageAfterAFailedReadOrWrite) {
  // With this variable gone the page can't load completely, and the name must appear in its
  // message.
  ASSERT_EQ(rc.RemoveVariable(kAntispam + "AntispamDefaultAction"), 0u);
  const auto before = Snapshot(kAntispam, kAntispamVars);
  {
    Client c;
    OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
    ASSERT_TRUE(c.waitFor([&] {
      for (auto& n : c.all("text"))
        if (c.visible(n.id) && c.textOf(n.id).find("could not be read") != std::string::npos &&
            c.textOf(n.id).find("AntispamDefaultAction") != std::string::npos)
          return true;
      return false;
    })) << Dump(c);
    EXPECT_FALSE(Enabled(c, Shown(c, "button", "Save")));
    c.click(Shown(c, "button", "Save"));  // a forged click on the disabled button
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Snapshot(kAntispam, kAntispamVars), before);
  }
  // Puts the missing value back, so that the next client gets a page it can save.
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamDefaultAction", 2), 0u);
  // "Pass through" at the load, whatever ran before, so that choosing "Add prefix to
  // subject" below is a change the Save writes.
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamProbablyAction", 2), 0u);
  // A write the store refuses (a String planted after the load where the page writes an
  // Int32) is shown with its path and the store's answer in words and leaves the page edited.
  Client c;
  OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
  // Done after the page has loaded. The Int32 has to be removed first, as the store does not
  // accept a string over it.
  ASSERT_EQ(rc.RemoveVariable(kAntispam + "AntispamProbablyAction"), 0u);
  ASSERT_EQ(rc.SetString(kAntispam + "AntispamProbablyAction", "4"), 0u);
  const std::string prefix = All(c, "lineedit")[0];
  c.type(prefix, "[E]");
  c.event(prefix, "change");
  // Only changed values are written: the action box is changed so that its write is tried.
  const auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 3u);
  // Row 1 means 4 while the page loaded 2, so Save sees a change and tries the write that the
  // planted string blocks.
  c.select(combos[1], 1);
  c.event(combos[1], "change");
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(c.waitFor([&] {
    const std::string t = ErrorText(c);
    return t.find(kAntispam + "AntispamProbablyAction") != std::string::npos &&
           t.find("the setting holds a value of another type") != std::string::npos && t.find("code") == std::string::npos;
  })) << Dump(c);
  Answer(c, "Ok");
  // The writes before it stay.
  EXPECT_EQ(rc.Value(kAntispam + "AntispamSubjectPrefix"), "[E]");
  // Takes the string away and puts an Int32 in its place, so that the page's next write meets the
  // right type.
  ASSERT_EQ(rc.RemoveVariable(kAntispam + "AntispamProbablyAction"), 0u);
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamProbablyAction", 4), 0u);
  // Still edited: leaving asks first; Save again completes.
  c.click(Shown(c, "text", "Notifications"));
  std::string ask;
  ASSERT_TRUE(c.waitFor([&] { return !(ask = Shown(c, "dialog", "Warning")).empty(); })) << Dump(c);
  std::string cancel;
  // The question is a dialog and not a message box, so Answer does not find it. The last visible
  // Cancel button is taken instead.
  for (auto& n : c.all("button"))
    if (c.textOf(n.id) == "Cancel" && c.visible(n.id) && n.parent.size() && c.node(n.parent)) cancel = n.id;
  c.click(cancel);
  ASSERT_TRUE(c.waitFor([&] { return !c.visible(ask); })) << Dump(c);
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamProbablyAction", "4"));
  c.click(Shown(c, "text", "Notifications"));
  // The other page opens without a question, so after the second Save this one no longer counts as
  // edited.
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Notification type").empty(); })) << Dump(c);
}

// Every action a spam class may hold can be chosen again once changed: the installation's
// "Delete" of certain spam among them.
TEST_F(PolicyPages, SpamActionsCanBeTakenBack) {
  const auto kept = Snapshot(kAntispam, kAntispamVars);
  struct PutBack {
    PolicyPages* t;
    std::map<std::string, std::string> snap;
    ~PutBack() { t->RestoreAntispam(snap); }
  } putBack{this, kept};
  ASSERT_EQ(rc.SetBoolean(kAntispam + "AntispamEnable", true), 0u);
  // The starting point is "Delete", the action that the cases leave and come back to.
  ASSERT_EQ(rc.SetInt32(kAntispam + "AntispamExactlyAction", 1), 0u);
  struct Case {
    const char* choice;
    const char* stored;
  } cases[] = {{"Block", "5"}, {"Delete", "1"}, {"Move to junk", "8"}, {"Delete", "1"}};
  // Each case starts from the code that the previous one saved, so "Delete" is chosen once coming
  // from "Block" and once from "Move to junk". A new client is used each time, because the list of
  // choices is built when the page loads.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.choice);
    Client c;
    OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
    const auto combos = All(c, "combobox");
    ASSERT_EQ(combos.size(), 3u) << Dump(c);
    const auto items = Items(c, combos[0]);
    // Exactly one, whatever code is stored: the action must neither vanish once it has been
    // changed nor appear a second time as an extra item.
    ASSERT_EQ(std::count(items.begin(), items.end(), "Delete"), 1) << Dump(c);
    // Looks the row up by its text, so the test does not depend on the order of the table. A
    // missing choice gives the list's size, which the next check refuses.
    const int at = static_cast<int>(std::find(items.begin(), items.end(), k.choice) - items.begin());
    ASSERT_LT(at, static_cast<int>(items.size())) << Dump(c);
    c.select(combos[0], at);
    c.event(combos[0], "change");
    c.click(Shown(c, "button", "Save"));
    EXPECT_TRUE(StoreHas(kAntispam + "AntispamExactlyAction", k.stored)) << rc.Value(kAntispam + "AntispamExactlyAction");
  }
}

// Two sessions on one page: the second Save neither undoes the first nor stays silent. The
// lists get the second session's additions and removals on top of what the first saved;
// a value the first changed is not written over and the second page says so.
TEST_F(PolicyPages, TwoSessionsSaveTheSamePage) {
  const auto kept = Snapshot(kAntispam, kAntispamVars);
  struct PutBack {
    PolicyPages* t;
    std::map<std::string, std::string> snap;
    ~PutBack() { t->RestoreAntispam(snap); }
  } putBack{this, kept};
  struct Case {
    const char* name;
    const char* firstEntry;   // added and saved by the first session
    const char* firstPrefix;  // typed and saved by the first session ("" leaves it)
    const char* secondEntry;
    const char* secondPrefix;
    const char* storedList;    // the store's lists after both saves
    const char* storedPrefix;  // and its prefix
    bool warned;               // the second page names the prefix it did not write
  } cases[] = {
      {"each adds an entry", "first@example.com", "", "second@example.com", "", "-first@example.com\r\n-old@example.com\r\n-second@example.com\r\n",
       "[P]", false},
      {"both change the prefix", "", "[First]", "", "[Second]", "-old@example.com\r\n", "[First]", true},
      {"one changes the prefix, the other adds", "", "[First]", "second@example.com", "",
       "-old@example.com\r\n-second@example.com\r\n", "[First]", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Every case starts from the same list and prefix, since the sessions of the case before have
    // saved others.
    ASSERT_EQ(rc.SetString(kAntispam + "AntispamBWL", "-old@example.com\r\n"), 0u);
    ASSERT_EQ(rc.SetString(kAntispam + "AntispamSubjectPrefix", "[P]"), 0u);
    ASSERT_EQ(rc.SetBoolean(kAntispam + "AntispamEnable", true), 0u);
    ASSERT_EQ(rc.SetBoolean(kAntispam + "AntispamBWLEnable", true), 0u);
    Client a, b;
    // Both pages load before either saves, so the second one works from values that the first is
    // about to replace.
    OpenPage(a, "two", "Antispam", "checkbox", "Enable antispam");
    OpenPage(b, "two", "Antispam", "checkbox", "Enable antispam");
    // Makes the same kind of edit in either session and saves. An empty entry or prefix leaves
    // that part of the page untouched.
    auto edit = [&](Client& c, const char* entry, const char* prefix) {
      const auto edits = All(c, "lineedit");
      ASSERT_EQ(edits.size(), 3u) << Dump(c);
      if (*prefix) {
        c.type(edits[0], prefix);
        c.event(edits[0], "change");
      }
      if (*entry) {
        c.type(edits[2], entry);
        // The first Add button belongs to the black list. The wait that follows makes sure the
        // entry is on the page before Save is clicked.
        c.click(All(c, "button", "Add")[0]);
        ASSERT_TRUE(c.waitFor([&] {
          const auto items = Items(c, All(c, "selectionbox")[0]);
          return std::find(items.begin(), items.end(), entry) != items.end();
        })) << Dump(c);
      }
      c.click(Shown(c, "button", "Save"));
    };
    edit(a, k.firstEntry, k.firstPrefix);
    // The first session must have finished its Save before the second one starts, or there would
    // be no change for the second to find.
    ASSERT_TRUE(a.waitFor([&] { return !Shown(a, "text", "Saved").empty(); })) << Dump(a);
    edit(b, k.secondEntry, k.secondPrefix);
    if (k.warned) {
      ASSERT_TRUE(b.waitFor([&] {
        const std::string t = ErrorText(b);
        return t.find("another session changed") != std::string::npos &&
               t.find(kAntispam + "AntispamSubjectPrefix") != std::string::npos;
      })) << Dump(b);
      Answer(b, "Ok");
    } else {
      // Only the start of the status is compared, as the line may say more than "Saved".
      ASSERT_TRUE(b.waitFor([&] {
        for (auto& n : b.all("text"))
          if (b.visible(n.id) && b.textOf(n.id).rfind("Saved", 0) == 0) return true;
        return false;
      })) << Dump(b);
    }
    // In the first case the store holds "old" and "first" when the second session saves. Its own
    // addition is merged into that and sorted, giving first, old, second. In the second case
    // "[First]" stays, because the second session loaded "[P]" and the stored prefix has changed
    // since.
    EXPECT_TRUE(StoreHas(kAntispam + "AntispamBWL", k.storedList)) << rc.Value(kAntispam + "AntispamBWL");
    EXPECT_EQ(rc.Value(kAntispam + "AntispamSubjectPrefix"), k.storedPrefix);
    // The second page shows the lists as stored, the first session's entry included.
    BWLListsShown(b, k.storedList);
  }
}

// Export, import and Save of the lists over real HTTPS requests. The cases share one client, so
// each import adds to what the earlier ones left on the page.
TEST_F(PolicyPages, ListsFileOverHttp) {
  ASSERT_EQ(rc.SetString(kAntispam + "AntispamBWL", "-alpha\r\n+beta\r\n+gamma"), 0u);
  Client c;
  OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
  auto lists = All(c, "selectionbox");
  ASSERT_EQ(lists.size(), 2u);

  // Export: the page's lists to its own session only, every line ended by CR LF.
  const std::size_t before = c.scripts().size();
  c.click(Shown(c, "button", "Export"));
  ASSERT_TRUE(c.waitFor([&] { return c.scripts().size() > before; }));
  const std::string js = c.scripts().back();
  // The click makes the server run a script that opens the download. The address is cut from that
  // script, from its fixed beginning up to the closing quote.
  const std::size_t at = js.find("/_wt/res/");
  ASSERT_NE(at, std::string::npos) << js;
  const std::string url = js.substr(at, js.find('\'', at) - at);
  auto r = wttest::httpsGet(port, url, c.cookie());
  EXPECT_EQ(r.status, 200) << r.error;
  // The stored text does not end in a line break, but the exported file does.
  EXPECT_EQ(r.body, "-alpha\r\n+beta\r\n+gamma\r\n");
  EXPECT_EQ(r.headers["content-type"].rfind("text/plain", 0), 0u) << r.headers["content-type"];
  EXPECT_NE(r.headers["content-disposition"].find("attachment"), std::string::npos);
  EXPECT_NE(r.headers["content-disposition"].find("bwl.txt"), std::string::npos);
  Client other;
  OpenPage(other, "two", "Antispam", "checkbox", "Enable antispam");
  // The same address with the cookie of another logged-in session must not deliver the file.
  EXPECT_NE(wttest::httpsGet(port, url, other.cookie()).status, 200);

  // Imports: choosing a file sends it at once; the lists merge and are sorted.
  auto upload = [&](const std::string& name, const std::string& data) {
    std::string id;
    EXPECT_TRUE(c.waitFor([&] {
      auto ups = All(c, "fileupload");
      id = ups.empty() ? "" : ups.back();
      return !id.empty();
    }));
    // Reports the chosen file name. In answer the page gives the widget its upload address in
    // "up", and the request has to wait for that.
    c.event(id, "change", name);
    std::string to;
    EXPECT_TRUE(c.waitFor([&] {
      to = c.node(id) ? c.node(id)->props.value("up", "") : "";
      return !to.empty();
    }));
    const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name +
                             "\"\r\nContent-Type: text/plain\r\n\r\n" + data + "\r\n--B0und--\r\n";
    // The request needs both the session's cookie and its token, as a browser's upload would send
    // them.
    return wttest::httpsGet(port, to, c.cookie(), "POST", body,
                            {{"Content-Type", "multipart/form-data; boundary=B0und"}, {"X-Wt-Token", c.token()}});
  };
  auto statusIs = [&](const std::string& text) {
    return c.waitFor([&] { return !Shown(c, "text", text).empty(); });
  };
  // The expected lists are cumulative. In cr.txt the empty line at the end adds nothing. In
  // crlf.txt "nomark" and " +blank" do not begin with a marker, and "-ETA" is refused because
  // "eta" is on the white list. In bom.txt the mark before the first line is skipped, so "lambda"
  // counts, while the entry that is not UTF-8 is left out.
  struct Case {
    const char* name;
    std::string data;
    std::vector<std::string> black, white;
  } cases[] = {
      {"lf.txt", "-zeta\n+eta\n", {"alpha", "zeta"}, {"beta", "eta", "gamma"}},
      {"cr.txt", "-theta\r+iota\r\r", {"alpha", "theta", "zeta"}, {"beta", "eta", "gamma", "iota"}},
      {"crlf.txt", "\r\n-kappa\r\n\r\nnomark\r\n +blank\r\n-ETA\r\n", {"alpha", "kappa", "theta", "zeta"},
       {"beta", "eta", "gamma", "iota"}},
      {"bom.txt", "\xEF\xBB\xBF-lambda\n-mu\n-\xff\n", {"alpha", "kappa", "lambda", "mu", "theta", "zeta"},
       {"beta", "eta", "gamma", "iota"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto res = upload(k.name, k.data);
    EXPECT_EQ(res.status, 200) << res.error;
    ASSERT_TRUE(statusIs(std::string("File ") + k.name + " uploaded")) << Dump(c);
    ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[0]) == k.black; })) << Dump(c);
    EXPECT_EQ(Items(c, lists[1]), k.white);
  }
  // A request past the limit: kilobytes rounded down, nothing spooled.
  // (Files that sessions of earlier tests still hold until they end may lie in the spool:
  // only a file that was not there before counts.)
  const std::string head = "--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"big.txt\"\r\n\r\n";
  const std::string tail = "\r\n--B0und--\r\n";
  const auto spooled = SpoolFiles();
  // The request comes to about 3,000,000 bytes. Divided by 1024 that is 2929.7, which the message
  // rounds down to 2929 KB.
  auto big = upload("big.txt", std::string(3000000 - head.size() - tail.size(), '-'));
  EXPECT_TRUE(big.status == 413 || big.status == 0) << big.status;  // 0: closed while the body was still going
  ASSERT_TRUE(statusIs("File too large: 2929 KB, at most 1024 KB")) << Dump(c);
  for (const auto& f : SpoolFiles()) EXPECT_TRUE(spooled.count(f)) << f << " was spooled";
  // Save writes what the page shows; the export follows the page, unsaved changes included.
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(kAntispam + "AntispamBWL", "-alpha\r\n-kappa\r\n-lambda\r\n-mu\r\n-theta\r\n-zeta\r\n+beta\r\n+eta\r\n+gamma\r\n+iota"))
      << rc.Value(kAntispam + "AntispamBWL");
  // The address taken before the imports still works and now delivers the lists as they stand.
  EXPECT_EQ(wttest::httpsGet(port, url, c.cookie()).body,
            "-alpha\r\n-kappa\r\n-lambda\r\n-mu\r\n-theta\r\n-zeta\r\n+beta\r\n+eta\r\n+gamma\r\n+iota\r\n");
}

// A file of 100,000 lines just under the limit, then a binary file: the lists take the
// lines that are entries, and the session goes on answering.
TEST_F(PolicyPages, LargeAndBinaryImports) {
  // Starts from empty lists, so that the counts below are those of the imported file alone.
  ASSERT_EQ(rc.SetString(kAntispam + "AntispamBWL", ""), 0u);
  const auto stored = Snapshot(kAntispam, kAntispamVars);
  Client c;
  OpenPage(c, "two", "Antispam", "checkbox", "Enable antispam");
  auto lists = All(c, "selectionbox");
  ASSERT_EQ(lists.size(), 2u);
  auto upload = [&](const std::string& name, const std::string& data) {
    std::string id;
    EXPECT_TRUE(c.waitFor([&] {
      auto ups = All(c, "fileupload");
      id = ups.empty() ? "" : ups.back();
      return !id.empty();
    }));
    c.event(id, "change", name);
    std::string to;
    EXPECT_TRUE(c.waitFor([&] {
      to = c.node(id) ? c.node(id)->props.value("up", "") : "";
      return !to.empty();
    }));
    const std::string body = "--B0und\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name +
                             "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--B0und--\r\n";
    return wttest::httpsGet(port, to, c.cookie(), "POST", body,
                            {{"Content-Type", "multipart/form-data; boundary=B0und"}, {"X-Wt-Token", c.token()}});
  };
  std::string big;
  // Even numbers give black entries such as "-b0", odd ones white entries such as "+w1", so each
  // list gets 50,000. The whole file is 788,890 bytes.
  for (int i = 0; i < 100000; ++i) big += (i % 2 ? "+w" : "-b") + std::to_string(i) + "\n";
  // The limit applies to the whole request, so 1024 bytes are kept free for the multipart lines
  // around the file.
  ASSERT_LT(big.size(), static_cast<std::size_t>(kUploadLimit) - 1024);
  EXPECT_EQ(upload("big.txt", big).status, 200);
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "File big.txt uploaded").empty(); }, 60s)) << console->Output();
  ASSERT_TRUE(c.waitFor([&] { return Items(c, lists[0]).size() == 50000 && Items(c, lists[1]).size() == 50000; }, 60s));

  // Binary data: only lines that start with a marker and are UTF-8 enter.
  std::string binary;
  // The unsigned product wraps at 32 bits and the cast keeps its low byte, so the data looks
  // irregular but is the same in every run.
  for (int i = 0; i < 65536; ++i) binary += static_cast<char>((i * 2654435761u) >> 13);
  // The line break in front ends whatever line the binary data left open, so this entry stands on
  // a line of its own.
  binary += "\n-binary@example.com\n";
  EXPECT_EQ(upload("blob.bin", binary).status, 200);
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "File blob.bin uploaded").empty(); }, 30s));
  const auto black = Items(c, lists[0]);
  EXPECT_NE(std::find(black.begin(), black.end(), "binary@example.com"), black.end());
  for (const auto& e : black) EXPECT_EQ(e.find('\0'), std::string::npos);
  // The session still answers; leaving drops the unsaved import.
  c.click(Shown(c, "text", "Notifications"));
  std::string ask;
  ASSERT_TRUE(c.waitFor([&] { return !(ask = Shown(c, "dialog", "Warning")).empty(); })) << Dump(c);
  // The question is left unanswered. What counts is that neither import has reached the store.
  EXPECT_EQ(Snapshot(kAntispam, kAntispamVars), stored);
}

// The client sends events for controls that are disabled for level 1, which a browser would not
// do. The server has to refuse them itself.
TEST_F(PolicyPages, ReadOnlyLevelChangesNothing) {
  const auto antispam = Snapshot(kAntispam, kAntispamVars);
  Client c;
  OpenPage(c, "one", "Antispam", "checkbox", "Enable antispam");
  // Taken as a base, since only refusals after this point count. The two button clicks must add at
  // least two.
  const int refused = c.refused();
  c.type(All(c, "lineedit")[0], "forged");
  c.click(Shown(c, "button", "Save"));
  c.click(All(c, "button", "Add")[0]);
  EXPECT_TRUE(c.waitFor([&] { return c.refused() >= refused + 2; }));
  // Either there is no upload widget at all or it was given no address to send a file to.
  EXPECT_TRUE(All(c, "fileupload").empty() || c.node(All(c, "fileupload")[0])->props.value("up", "").empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Snapshot(kAntispam, kAntispamVars), antispam);
}

namespace {

// Names as they stand in the store. One that the store lacks reads as "-" in both snapshots, so a
// misspelled name would pass the comparison unnoticed.
const std::vector<std::string> kCategoryVars = {
    "UrlCatAdultContentEnable", "UrlCatViolenceEnable", "UrlCatWeaponsEnable", "UrlCatGamblingEnable",
    "UrlCatOnlineGamesEnable",  "UrlCatPiracyEnable",   "UrlCatDrugsEnable",   "UrlCatObscenceLangEnable",
    "UrlCatChatsEnable",        "UrlCatTerrorismEnable", "UrlCatE_MailEnable", "UrlCatSocialNetEnable",
    "UrlCatMalwareEnable",      "UrlCatScamAndFraudEnable"};

// Everything the Office control page may write: the mode, the categories, and the switches and
// texts of the three user lists. A Snapshot over it shows whether a Save touched anything.
std::vector<std::string> UrlVars() {
  std::vector<std::string> v = {"UrlFilteringMode"};
  v.insert(v.end(), kCategoryVars.begin(), kCategoryVars.end());
  for (const char* n : {"UrlCatUserBlackListEnable", "UrlCatUserWhiteListEnable", "UrlUserBlackList",
                        "UrlUserWhiteList", "UrlCatUserTrustListEnable", "UrlUserTrustList"})
    v.push_back(n);
  return v;
}

}  // namespace

// The Office control page opened while the store is stopped says so in words (it is not a
// blank page), and reads itself again once the store answers.
TEST_F(PolicyPages, OfficeControlOpenedWhileTheStoreIsAway) {
  Client c;
  // Logs in while the store is still running, so that only the opening of the page meets the lost
  // connection.
  Login(c, "two");
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 15s)) << Dump(c);
  std::string item;
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == "Office control" && c.visible(n.id)) item = n.id;
  ASSERT_FALSE(item.empty()) << Dump(c);
  store->Stop();
  c.click(item);
  const auto away = [&] {
    for (auto& n : c.all("text"))
      if (c.visible(n.id) && c.textOf(n.id).find("the settings store is not reachable") != std::string::npos) return true;
    return false;
  };
  // Only noted here and checked after the restart. If this were an ASSERT, a failure would leave
  // the store stopped for the tests that follow.
  const bool said = c.waitFor(away, 15s);
  ASSERT_TRUE(store->Start()) << store->Output();
  EXPECT_TRUE(said) << Dump(c);
  // Nothing is clicked after the restart, so the page has to notice by itself that the store is
  // back.
  EXPECT_TRUE(c.waitFor([&] { return !away() && !Shown(c, "checkbox", "Gambling").empty(); }, 60s)) << Dump(c);
}

TEST_F(PolicyPages, OfficeControlPage) {
  // The page offers modes for three checkboxes, and 3 belongs to none of them.
  ASSERT_EQ(rc.SetUInt32(kUrl + "UrlFilteringMode", 3), 0u);
  // Empty pieces between semicolons are dropped on reading, while the single space is kept as an
  // entry. Three rows appear.
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserTrustList", ";trusted.example; ;other.example;;"), 0u);
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserBlackList", "b.example"), 0u);
  const auto stored = Snapshot(kUrl, UrlVars());
  Client c;
  OpenPage(c, "two", "Office control", "checkbox", "Gambling");
  const std::string block = Shown(c, "checkbox", "Block the sites specified");
  const std::string allowOnly = Shown(c, "checkbox", "Allow access only to specified sites");
  // A mode out of the list checks none; the categories are off then.
  for (const char* m : {"Allow access to all sites", "Block the sites specified", "Allow access only to specified sites"})
    EXPECT_FALSE(Checked(c, Shown(c, "checkbox", m))) << m;
  EXPECT_FALSE(Enabled(c, Shown(c, "checkbox", "Gambling")));
  auto trust = All(c, "selectionbox");
  ASSERT_EQ(trust.size(), 1u);
  EXPECT_EQ(Items(c, trust[0]), (std::vector<std::string>{"trusted.example", " ", "other.example"}));

  // Saved unchanged: nothing is written, the mode of no button stays.
  c.click(Shown(c, "button", "Save"));
  std::this_thread::sleep_for(500ms);
  // The stored trust list still has its surplus semicolons, so an unchanged list is not rewritten
  // in a tidier form.
  EXPECT_EQ(Snapshot(kUrl, UrlVars()), stored);

  // The block mode enables the categories; the black list's dialog edits the black list.
  c.setChecked(block, true);
  c.event(block, "change");
  ASSERT_TRUE(c.waitFor([&] { return Enabled(c, Shown(c, "checkbox", "Gambling")); })) << Dump(c);
  c.setChecked(Shown(c, "checkbox", "Gambling"), true);
  c.event(Shown(c, "checkbox", "Gambling"), "change");
  const std::string blackButton = Shown(c, "button", "Black list");
  ASSERT_TRUE(c.waitFor([&] { return Enabled(c, blackButton); })) << Dump(c);  // its list is on in the defaults
  c.click(blackButton);
  std::string dialog;
  ASSERT_TRUE(c.waitFor([&] { return !(dialog = Shown(c, "dialog", "Black list")).empty(); })) << Dump(c);
  // The dialog's widgets were made after those of the page, so the last of each kind is the
  // dialog's.
  auto dialogEdit = All(c, "lineedit").back();
  auto dialogList = All(c, "selectionbox").back();
  EXPECT_EQ(Items(c, dialogList), (std::vector<std::string>{"b.example"}));
  // "  z.example " is trimmed, the blank line adds nothing and the second "a.example" is a
  // duplicate. "A.example" counts as an entry of its own, as case matters here. With "b.example"
  // that makes four.
  for (const char* typed : {"  z.example ", "a.example", "A.example", "   ", "a.example"}) {
    c.type(dialogEdit, typed);
    c.click(Shown(c, "button", "Add"));
  }
  ASSERT_TRUE(c.waitFor([&] { return Items(c, dialogList).size() == 4; })) << Dump(c);
  EXPECT_EQ(Items(c, dialogList), (std::vector<std::string>{"A.example", "a.example", "b.example", "z.example"}));
  // Rows 0 and 3 are "A.example" and "z.example", so "a.example" and "b.example" remain.
  c.selectRows(dialogList, {0, 3});
  c.click(Shown(c, "button", "Remove"));
  ASSERT_TRUE(c.waitFor([&] { return Items(c, dialogList).size() == 2; })) << Dump(c);
  c.click(Shown(c, "button", "Ok"));
  ASSERT_TRUE(c.waitFor([&] { return !c.visible(dialog); }));

  // The allow-only mode writes the white list's switch on, whatever its box shows.
  c.setChecked(allowOnly, true);
  c.event(allowOnly, "change");
  ASSERT_TRUE(c.waitFor([&] { return !Enabled(c, Shown(c, "checkbox", "Gambling")); })) << Dump(c);
  c.click(Shown(c, "button", "Save"));
  // The trust list was not edited, so its text must be the one planted at the start, with the
  // empty pieces still in it.
  ASSERT_TRUE(StoreHas(kUrl + "UrlUserTrustList", stored.at("UrlUserTrustList")));
  ASSERT_TRUE(StoreHas(kUrl + "UrlUserBlackList", "a.example;b.example"));
  EXPECT_EQ(rc.Value(kUrl + "UrlFilteringMode"), "2");
  // The category was ticked in block mode. Changing to allow-only turns its box off but keeps the
  // tick, and Save writes it.
  EXPECT_EQ(rc.Value(kUrl + "UrlCatGamblingEnable"), "true");
  EXPECT_EQ(rc.Value(kUrl + "UrlCatUserWhiteListEnable"), "true");
  // The page has changed values that later tests read, so the switches, lists and mode are set to
  // a plain state again.
  ASSERT_EQ(rc.SetBoolean(kUrl + "UrlCatGamblingEnable", false), 0u);
  ASSERT_EQ(rc.SetBoolean(kUrl + "UrlCatUserWhiteListEnable", false), 0u);
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserBlackList", ""), 0u);
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserTrustList", ""), 0u);
  ASSERT_EQ(rc.SetUInt32(kUrl + "UrlFilteringMode", 0), 0u);
}

TEST_F(PolicyPages, OfficeControlTrustedSites) {
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserTrustList", ""), 0u);
  Client c;
  OpenPage(c, "two", "Office control", "checkbox", "Gambling");
  // Cancel keeps the list; Ok replaces it and the box shows it.
  const std::string edit = Shown(c, "button", "Edit");
  ASSERT_TRUE(c.waitFor([&] { return Enabled(c, edit); })) << Dump(c);
  // Both rounds type the same entry. One row in the second round shows that the one typed before
  // Cancel was dropped and not kept for the next opening.
  for (const char* answer : {"Cancel", "Ok"}) {
    c.click(edit);
    std::string dialog;
    ASSERT_TRUE(c.waitFor([&] { return !(dialog = Shown(c, "dialog", "Edit")).empty(); })) << Dump(c);
    c.type(All(c, "lineedit").back(), "x.example;y.example");
    c.click(Shown(c, "button", "Add"));
    ASSERT_TRUE(c.waitFor([&] { return Items(c, All(c, "selectionbox").back()).size() == 1; })) << Dump(c);
    c.click(Shown(c, "button", answer));
    ASSERT_TRUE(c.waitFor([&] { return !c.visible(dialog); }));
  }
  auto boxes = All(c, "selectionbox");
  // The dialog took the text as one row. After Ok the page splits it at the semicolon, just as it
  // does with the stored list, and shows two.
  ASSERT_TRUE(c.waitFor([&] { return Items(c, boxes[0]) == std::vector<std::string>{"x.example", "y.example"}; }))
      << Dump(c);
  // The box takes no selection.
  const int refused = c.refused();
  c.select(boxes[0], 0);
  c.event(boxes[0], "change");
  EXPECT_TRUE(c.waitFor([&] { return c.refused() > refused; }));
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(StoreHas(kUrl + "UrlUserTrustList", "x.example;y.example"));
  ASSERT_EQ(rc.SetString(kUrl + "UrlUserTrustList", ""), 0u);
  // Saved, the page leaves without asking; the trusted switch marks it edited again.
  const std::string trustEnable = All(c, "checkbox", "Enable").back();
  c.setChecked(trustEnable, false);
  c.event(trustEnable, "change");
  // With the trusted list switched off there is nothing to edit, so its button goes off as well.
  ASSERT_TRUE(c.waitFor([&] { return !Enabled(c, edit); })) << Dump(c);
  c.click(Shown(c, "text", "Notifications"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "dialog", "Warning").empty(); })) << Dump(c);
  // The switch was changed on the page only. Without a Save the store keeps its old value.
  EXPECT_EQ(rc.Value(kUrl + "UrlCatUserTrustListEnable"), "true");
}

namespace {

// A switch and a template for each notification type. The Office control pair is included even
// where the page does not show that type, so that a stray write to it is seen.
const std::vector<std::string> kNotifVars = {"NotifFilterMsgEnabled", "NotifFilterMsgTmpl", "NotifFilterFileEnabled",
                                             "NotifFilterFileTmpl",  "NotifSpamEnabled",  "NotifSpamTmpl",
                                             "NotifInfectEnabled",   "NotifInfectTmpl",   "NotifUpdateEnabled",
                                             "NotifUpdateTmpl",      "NotifBadBasesEnabled", "NotifBadBasesTmpl",
                                             "NotifUrlChEnabled",    "NotifUrlChTmpl"};

}  // namespace

// Covers the loaded texts, an edit that is kept while another type is shown, and the question Save
// asks about macros that a type does not fill.
TEST_F(PolicyPages, NotificationTemplates) {
  ASSERT_EQ(rc.SetString(kNotif + "NotifInfectTmpl", "Infected: %Viruses%"), 0u);
  ASSERT_EQ(rc.SetBoolean(kNotif + "NotifInfectEnabled", true), 0u);
  ASSERT_EQ(rc.SetString(kNotif + "NotifSpamTmpl", "Spam %SpamScore%"), 0u);
  const auto stored = Snapshot(kNotif, kNotifVars);
  Client c;
  OpenPage(c, "two", "Notifications", "text", "Notification type");
  auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 2u);  // the types, the macros
  // Without the firewall edition's key: six types, "Spam" before "Infected".
  EXPECT_EQ(Items(c, combos[0]), (std::vector<std::string>{"Filtered messages", "Filtered files", "Spam", "Infected",
                                                           "Update", "Bad bases"}));
  // The macro list belongs to the chosen type: 8 entries here and 11 once "Infected" is chosen.
  EXPECT_EQ(Items(c, combos[1]).size(), 8u);  // the macros of "Filtered messages"
  const std::string area = All(c, "textarea")[0];
  // Saved unchanged: the stock texts name only macros their types fill, so Save asks
  // nothing and writes them as they were.
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(c.waitFor([&] { return !Shown(c, "text", "Saved").empty(); })) << Dump(c);
  EXPECT_TRUE(Shown(c, "dialog", "Warning").empty()) << Dump(c);
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(testkit::WaitFor([&] { return Snapshot(kNotif, kNotifVars) == stored; }, 30s));

  // An edit of one type survives a switch to another and back.
  c.select(combos[0], 3);
  c.event(combos[0], "change");
  ASSERT_TRUE(c.waitFor([&] { return Value(c, area) == "Infected: %Viruses%"; })) << Dump(c);
  EXPECT_EQ(Items(c, combos[1]).size(), 11u);  // the file name and the subject among them
  // %SpamScore% is not among the macros filled for "Infected", so Save has to ask about it. The
  // single percent sign at the end has no partner and must survive as plain text.
  c.type(area, "Found %Viruses% in %SpamScore% at 100%");
  c.event(area, "change");
  c.select(combos[0], 2);
  c.event(combos[0], "change");
  ASSERT_TRUE(c.waitFor([&] { return Value(c, area) == "Spam %SpamScore%"; })) << Dump(c);
  c.select(combos[0], 3);
  c.event(combos[0], "change");
  ASSERT_TRUE(c.waitFor([&] { return Value(c, area) == "Found %Viruses% in %SpamScore% at 100%"; })) << Dump(c);

  // Save names what the type does not fill; Cancel writes nothing, Ok writes as typed.
  c.click(Shown(c, "button", "Save"));
  ASSERT_TRUE(c.waitFor([&] {
    const std::string t = ErrorText(c);
    return t.find("Infected: %SpamScore%") != std::string::npos && t.find("% (") != std::string::npos;
  })) << Dump(c);
  Answer(c, "Cancel");
  std::this_thread::sleep_for(300ms);
  // Cancel must hold back the write altogether, not just the part with the unfilled macro.
  EXPECT_EQ(rc.Value(kNotif + "NotifInfectTmpl"), "Infected: %Viruses%");
  c.click(Shown(c, "button", "Save"));
  Answer(c, "Ok");
  ASSERT_TRUE(StoreHas(kNotif + "NotifInfectTmpl", "Found %Viruses% in %SpamScore% at 100%"));
  // This type is not offered without the firewall edition's key, so its template must be left as
  // it was.
  EXPECT_EQ(rc.Value(kNotif + "NotifUrlChTmpl"), stored.at("NotifUrlChTmpl"));
  ASSERT_EQ(rc.SetString(kNotif + "NotifInfectTmpl", "Infected: %Viruses%"), 0u);
}

// With the firewall edition's key: seven types, "Office control" last; Save checks (and
// writes) in its own order, "Infected" before "Spam".
TEST_F(PolicyPages, NotificationTemplatesOfTheFirewallEdition) {
  const std::u16string key = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
  // Set before the page is opened, since the page decides by this key whether to offer the seventh
  // type.
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, key, u"Installdir", u"/opt/fw"), ERROR_SUCCESS);
  // Deletes the key's parent and so everything below it, also when an ASSERT ends the test early.
  // If the key stayed, later tests would find seven types instead of six.
  struct KeyGone {
    ~KeyGone() { vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR"); }
  } gone;
  // Each of the three templates gets a macro that its type does not fill, so the question has
  // three lines whose order can be compared.
  ASSERT_EQ(rc.SetString(kNotif + "NotifSpamTmpl", "S %FileName%"), 0u);
  ASSERT_EQ(rc.SetString(kNotif + "NotifInfectTmpl", "I %SpamScore%"), 0u);
  ASSERT_EQ(rc.SetString(kNotif + "NotifUrlChTmpl", "U %UrlCategory% %FileName%"), 0u);
  ASSERT_EQ(rc.SetBoolean(kNotif + "NotifUrlChEnabled", true), 0u);
  const auto stored = Snapshot(kNotif, kNotifVars);
  Client c;
  OpenPage(c, "two", "Notifications", "text", "Notification type");
  auto combos = All(c, "combobox");
  ASSERT_EQ(combos.size(), 2u);
  EXPECT_EQ(Items(c, combos[0]), (std::vector<std::string>{"Filtered messages", "Filtered files", "Spam", "Infected",
                                                           "Update", "Bad bases", "Office control"}));
  c.select(combos[0], 6);
  c.event(combos[0], "change");
  const std::string area = All(c, "textarea")[0];
  ASSERT_TRUE(c.waitFor([&] { return Value(c, area) == "U %UrlCategory% %FileName%"; })) << Dump(c);
  EXPECT_EQ(Items(c, combos[1]).size(), 8u);  // the URL category, no file name, no scan result
  EXPECT_TRUE(Checked(c, Shown(c, "checkbox", "Enable")));

  c.click(Shown(c, "button", "Save"));
  std::string text;
  ASSERT_TRUE(c.waitFor([&] { return (text = ErrorText(c)).find("Office control: %FileName%") != std::string::npos; }))
      << Dump(c);
  // The positions in the message give the order of the checks. It differs from the list on the
  // page, where "Spam" stands before "Infected".
  const std::size_t infected = text.find("Infected: %SpamScore%"), spam = text.find("Spam: %FileName%");
  ASSERT_NE(infected, std::string::npos) << text;
  ASSERT_NE(spam, std::string::npos) << text;
  EXPECT_LT(infected, spam) << text;
  EXPECT_LT(spam, text.find("Office control:")) << text;
  // This type does fill %UrlCategory%, so only %FileName% may be reported for it.
  EXPECT_EQ(text.find("%UrlCategory%"), std::string::npos) << text;
  Answer(c, "Ok");
  // Written as they were, the seventh type's included.
  c.select(combos[0], 6);
  c.event(combos[0], "change");
  c.type(area, "U %UrlCategory%");
  c.event(area, "change");
  c.click(Shown(c, "button", "Save"));
  // The question comes again, because the "Infected" and "Spam" templates still hold their
  // unfilled macros.
  Answer(c, "Ok");
  ASSERT_TRUE(StoreHas(kNotif + "NotifUrlChTmpl", "U %UrlCategory%"));
  auto now = Snapshot(kNotif, kNotifVars);
  // Takes out the one expected change, so that the comparison covers all the other variables.
  now["NotifUrlChTmpl"] = stored.at("NotifUrlChTmpl");
  EXPECT_EQ(now, stored);
  ASSERT_EQ(rc.SetString(kNotif + "NotifInfectTmpl", "Infected: %Viruses%"), 0u);
  ASSERT_EQ(rc.SetString(kNotif + "NotifSpamTmpl", "Spam %SpamScore%"), 0u);
}

// Runs the pages in a real browser through a node script, then checks in the store what the script
// reports. Without node or chromium on the path the test is skipped.
TEST_F(PolicyPages, Chromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  const auto bwl = Snapshot(kAntispam, kAntispamVars);
  // The script gets the console's port, the certificate, a working directory and the login. Its
  // error output joins the normal one, so a failure shows both.
  const std::string cmd = "node '" + std::string(VXL_POLICY_SOURCE_DIR) + "/tests/policy_browser.mjs' " +
                          std::to_string(port) + " '" + dir + "/.server.pem.crt' '" + root->path() + "/browser" +
                          "' two pw-two 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // Reads up to the end of the output before pclose, or a script with much to say could block on
    // a full pipe.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  // Checked besides the exit status: a script that ends early with status 0 would not print this
  // line.
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  // The template Save wrote is the text the browser showed; the lists page was left unsaved.
  const std::string marker = "saved template: ";
  const std::size_t at = out.find(marker);
  ASSERT_NE(at, std::string::npos) << out;
  // The script prints the template as a JSON string on a single line. Parsing undoes the escapes,
  // so a text with line breaks can be compared exactly.
  const std::string typed = Json::parse(out.substr(at + marker.size(), out.find('\n', at) - at - marker.size())).get<std::string>();
  EXPECT_TRUE(StoreHas(kNotif + "NotifFilterMsgTmpl", typed)) << rc.Value(kNotif + "NotifFilterMsgTmpl");
  EXPECT_EQ(Snapshot(kAntispam, kAntispamVars), bwl);
  std::cout << out;
}

// The mail-server edition's exclusions page with background scanning switched on and no
// task of that name in either scheduler: the panel with an empty schedule, and one error
// record holding the code of the failed lookup.
TEST_F(PolicyPages, BackgroundScanningWithoutItsTask) {
  // Creates the key, or opens it if it exists, and sets one value. The size is in bytes, so sizeof
  // of a char16_t array also covers the terminating zero that REG_SZ data should have.
  auto key = [](const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(h);
  };
  const char16_t edition[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for Microsoft Exchange\\Settings";
  const char16_t scan[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
  const char16_t dir[] = u"C:\\Vexlor";
  const DWORD one = 1;
  // The three values together bring up the page with its background scanning panel: the edition's
  // key, then the two switches. They have to be there before the page is opened.
  key(edition, u"Installdir", REG_SZ, dir, sizeof dir);
  key(scan, u"Enabled", REG_DWORD, &one, sizeof one);
  key(scan, u"BackgroundScanning", REG_DWORD, &one, sizeof one);
  const std::string agent = "/VexlorAgentStub_1.0/Application Settings/";
  for (const char* list : {"TrustedEmails", "TrustedDomains", "SpamTrustedEmails", "ArchPassword"})
    ASSERT_EQ(rc.SetString(agent + list, ""), 0u);
  ASSERT_EQ(rc.SetUInt32(agent + "MaxArchFileSizeMB", 10), 0u);
  const std::string app = "AdminWebConsole_1.0";
  // Counted beforehand, because the store's trace may already hold such records. Only the increase
  // belongs to this test.
  const std::size_t before = store->CountTraces(app, "-2147024894");

  Client c;
  OpenPage(c, "two", "Additional settings", "groupbox", "Exclusion from check");
  EXPECT_FALSE(Shown(c, "groupbox", "Background scanning").empty()) << Dump(c);
  EXPECT_EQ(Dump(c).find("??"), std::string::npos) << Dump(c);
  std::vector<std::string> boxes = All(c, "selectionbox");
  ASSERT_EQ(boxes.size(), 4u) << Dump(c);
  EXPECT_TRUE(Items(c, boxes.back()).empty());
  EXPECT_TRUE(store->WaitTrace(app, "-2147024894", before + 1)) << console->Output();
  // The line above waits for the first new record. The exact count here shows that filling the
  // page did not add a second one.
  EXPECT_EQ(store->CountTraces(app, "-2147024894"), before + 1) << "one record for the fill";

  // Removes the keys again, so that pages opened later are not shown as those of the mail-server
  // edition.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, scan);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, edition);
}

// The filtering page and the exclusions page's schedule in chromium (see
// filtering_browser.mjs); afterwards the store holds the edited filter.
TEST_F(PolicyPages, FilteringAndScheduleInChromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  auto key = [](const char16_t* path, const char16_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY h = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &h, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(h, name, 0, type, static_cast<const BYTE*>(data), bytes), ERROR_SUCCESS);
    RegCloseKey(h);
  };
  const char16_t edition[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for Microsoft Exchange\\Settings";
  const char16_t scan[] = u"SYSTEM\\CurrentControlSet\\Services\\MSExchangeIS\\VirusScan";
  const char16_t folder[] = u"C:\\Vexlor";
  const DWORD one = 1;
  key(edition, u"Installdir", REG_SZ, folder, sizeof folder);
  key(scan, u"Enabled", REG_DWORD, &one, sizeof one);
  key(scan, u"BackgroundScanning", REG_DWORD, &one, sizeof one);
  const std::string agent = "/VexlorAgentStub_1.0/Application Settings/";
  for (const char* list : {"TrustedEmails", "TrustedDomains", "SpamTrustedEmails", "ArchPassword"})
    ASSERT_EQ(rc.SetString(agent + list, ""), 0u);
  ASSERT_EQ(rc.SetUInt32(agent + "MaxArchFileSizeMB", 10), 0u);
  // The file from which the schedule of the named task is read. Its directory may not exist yet,
  // hence the mkdir with -p.
  const std::string record = vxl::tasks::TaskTriggersPath("Vexlor For Exchange Start Background Scanning Task");
  ASSERT_EQ(system(("mkdir -p '" + record.substr(0, record.rfind('/')) + "'").c_str()), 0);
  // Each line is "text" followed by the description of one trigger. The same two descriptions are
  // passed to the script below as what the page must show, so both places have to be changed
  // together.
  ASSERT_TRUE(testkit::WriteFile(record, "text At 2:00 AM every day, starting 5/3/2012\n"
                                         "text At 3:00 AM every Sunday of every week, starting 5/6/2012\n"));
  const std::string filtering = kApp + "Profiles/Default/Filtering";

  const std::string cmd = "node '" + std::string(VXL_POLICY_SOURCE_DIR) + "/tests/filtering_browser.mjs' " +
                          std::to_string(port) + " '" + dir + "/.server.pem.crt' '" + root->path() + "/browser" +
                          "' two pw-two 'At 2:00 AM every day, starting 5/3/2012' " +
                          "'At 3:00 AM every Sunday of every week, starting 5/6/2012' 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  std::string stored;
  // Reads the whole filter list again on each try. A read that throws puts its message into
  // stored, so the wait goes on and a final failure says what went wrong.
  EXPECT_TRUE(testkit::WaitFor([&] {
    try {
      ADMIN_WC::CAppSettings settings(rc.sync());
      std::vector<ADMIN_WC::ContentFilter> filters;
      ADMIN_WC::ReadFilters(settings, filtering, &filters);
      stored.clear();
      // One filter becomes its name, "+" or "-" for on or off, its printed tree and a semicolon.
      // The expected text therefore also proves that exactly one filter is stored and that it is
      // switched on.
      for (auto& f : filters) stored += f.name + (f.enabled ? "+ " : "- ") + vxl::ToUtf8(OperandToString(*f.tree)) + ";";
    } catch (const std::exception& e) {
      stored = e.what();
    }
    return stored == "Big exe files+ ( IS( ( %FileName% MATCH *.exe ) ) AND IS( ( %FileSize% > 10 ) ) );";
  }, 10s)) << stored;
  EXPECT_EQ(rc.Value(filtering + "/FilteringEnable"), "true");
  std::cout << out;

  // Takes out the filter made in the browser and its switch, so that the profile filters nothing
  // in tests that run later.
  rc.sync()->RemoveGroup((filtering + "/FilteringFilters/").c_str());
  rc.sync()->RemoveGroup((filtering + "/FilteringCondition/").c_str());
  rc.SetBoolean(filtering + "/FilteringEnable", false);
  ::unlink(record.c_str());
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, scan);
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, edition);
}
