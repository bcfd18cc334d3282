// The content-filtering page with 100 filters of 10 rules each on a real store: building
// the page in a browser session (the store's reads and the first page the browser gets)
// and its Save, against the same reads and writes through a store client in the same run.
// Also the session's resident memory with the page shown.
#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <sys/stat.h>
#include <wttest/client.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "adminconsole/policy/filteringwidget.h"
#include "adminconsole/policy/filterset.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
using namespace filtering;

namespace {

using Clock = std::chrono::steady_clock;
const char kPassword[] = "filtering-bench-pw";
const std::string kFiltering = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Filtering";

// main sets this before the server starts; each Host connects with it.
std::string g_remote;
// Guards g_app and g_page, which the sessions set and clear while main reads them through OnPage.
std::mutex g_lock;
Wt::WApplication* g_app = nullptr;
ADMIN_WC::FilteringWidget* g_page = nullptr;

class Host : public Wt::WApplication {
 public:
  explicit Host(const Wt::WEnvironment& env) : Wt::WApplication(env) {
    // On a failed login the session stays without a page and g_app is not set; main then finds no
    // Save button and reports it.
    if (client.Initialize(g_remote, "root", kPassword) != 0) return;
    client.SetUserLevel(0);
    ADMIN_WC::NodeData node;
    node.type = 5;
    node.path = "Profiles/Default/Filtering";
    auto* page = new ADMIN_WC::FilteringWidget(node, client, false);
    root()->addWidget(page);
    // Published last, so OnPage cannot see a page that is not yet in the widget tree.
    std::lock_guard<std::mutex> g(g_lock);
    g_app = this;
    g_page = page;
  }
  ~Host() override {
    std::lock_guard<std::mutex> g(g_lock);
    // Another session may have taken the globals over, so only their current owner clears them.
    if (g_app == this) g_app = nullptr, g_page = nullptr;
  }
  ADMIN_WC::MSSettingsClient client;
};

// Runs f on the live page under the session's update lock, which widget access from outside that
// session needs. It also returns false when there is no page, so the wait for Save to finish does
// not take a vanished session for success.
template <class F>
bool OnPage(F f) {
  std::lock_guard<std::mutex> g(g_lock);
  if (!g_app) return false;
  Wt::WApplication::UpdateLock lock(g_app);
  if (!lock) return false;
  return f(*g_page);
}

// Without the console's bundle the captions are their keys.
std::string Find(wttest::Client& c, const std::string& kind, const std::string& key) {
  for (const auto& n : c.all(kind))
    if (c.textOf(n.id).find(key) != std::string::npos) return n.id;
  return std::string();
}

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

long RssKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The figure is for the whole process, in kB: the label's six characters are skipped and stol
  // stops at the unit.
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Ten rules over the nine macros, joined by AND.
operand_ptr TenRules(int n) {
  operand_ptr tree;
  // File name, file size and attachment rules take turns, and the odd ones are negated. For n = 4,
  // rule 1 reads: not (file size greater than 41).
  for (int r = 0; r < 10; ++r) {
    operand_ptr leaf;
    if (r % 3 == 0)
      leaf = MakeRule<std::u16string>(RT_MATCH, u"%FileName%", VT_STRING, u"*." + std::u16string(1, u'a' + r), u"");
    else if (r % 3 == 1)
      leaf = MakeRule<std::uint64_t>(RT_GREATER, u"%FileSize%", VT_UINT64, std::uint64_t(n * 10 + r), u"");
    else
      leaf = MakeRule<bool>(RT_EQUAL, u"%HasAttachment%", VT_BOOL, r % 2 == 0, u"");
    operand_ptr rule = MakeSimpleCondition(r % 2 ? OT_NOT : OT_IS, leaf);
    // The tree grows to the left, ((r0 AND r1) AND r2) and so on, so ten rules make nine AND
    // nodes.
    tree = tree ? MakeComplexCondition(tree, OT_AND, rule) : rule;
  }
  return tree;
}

}  // namespace

int main() {
  testkit::TempRoot root;
  testkit::StoreOptions so;
  so.password = kPassword;
  testkit::Store store(root, so);
  if (!store.Start()) {
    std::fprintf(stderr, "store: %s\n", store.Output().c_str());
    return 1;
  }
  g_remote = store.Remote();
  testkit::StoreConsole rc;
  if (!rc.Connect(store)) return 1;
  for (const char* v : {"FilteringEnable", "FilteringEnableSource", "FilteringEnableDestination"})
    rc.SetBoolean(kFiltering + "/" + v, true);
  for (const char* v : {"FilteringFileNameSuffix", "FilteringNewFileBodyTmpl", "FilteringSubjectPrefix"})
    rc.SetString(kFiltering + "/" + v, "x");
  rc.SetInt32(kFiltering + "/FilteringMsgAction", 1);
  rc.SetInt32(kFiltering + "/FilteringFileAction", 1);

  std::vector<ADMIN_WC::ContentFilter> filters;
  // The flag is false for filters 0, 4, 8 and so on, 25 of the 100; the index also makes the size
  // limits differ between filters.
  for (int i = 0; i < 100; ++i) filters.push_back({"Filter " + std::to_string(i), i % 4 != 0, TenRules(i)});
  ADMIN_WC::CAppSettings direct(rc.sync());
  auto t0 = Clock::now();
  // The save goes first: both the timed read and the page need the filters in the store.
  ADMIN_WC::WriteFilters(direct, kFiltering, filters);
  const double clientSave = Ms(t0);
  t0 = Clock::now();
  std::vector<ADMIN_WC::ContentFilter> read;
  ADMIN_WC::ReadFilters(direct, kFiltering, &read);
  const double clientRead = Ms(t0);

  const std::string dir = root.path() + "/web";
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/docroot").c_str(), 0700);
  const std::string cert = wttest::makeCertificate(dir);
  testkit::WriteFile(dir + "/wt_config.xml", "<wt-config><threads>2</threads></wt-config>");
  // The empty first argument stands where a program name would be, port 0 lets the system choose a
  // free one, and one file serves as both certificate and key.
  std::vector<std::string> args = {"", "--config", dir + "/wt_config.xml", "--docroot", dir + "/docroot",
                                   "--https-address", "127.0.0.1", "--https-port", "0", "--ssl-certificate", cert,
                                   "--ssl-private-key", cert};
  // argv points into the strings of args, so args must stay unchanged while argv is in use.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  Wt::WServer server;
  server.setServerConfiguration(static_cast<int>(argv.size()), argv.data());
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new Host(env); }, "/page");
  server.start();

  // Taken after the start, so the difference leaves out the server's own start-up.
  const long rssBefore = RssKb();
  wttest::Client c;
  t0 = Clock::now();
  if (!c.open(server.httpPort(), "/page")) return 1;
  c.waitFor([&] { return !Find(c, "button", "Save").empty(); }, 60s);
  const double pageOpen = Ms(t0);
  // The wait may also have ended by its time limit, so the button is looked up again.
  if (Find(c, "button", "Save").empty()) {
    std::fprintf(stderr, "no page: %zu widgets, gone %d, closed %d\n", c.all().size(), c.gone(), c.closed());
    return 1;
  }
  std::size_t shown = 0;
  OnPage([&](ADMIN_WC::FilteringWidget& p) { shown = p.FilterCount(); return true; });
  const long rssPage = RssKb();

  // A change event marks the page edited; Save then writes everything again.
  c.event(Find(c, "checkbox", "Enable source"), "change");
  // The edit must have reached the page before the clock starts; otherwise the wait after Save
  // could find IsChanged still false and end at once.
  testkit::WaitFor([&] { return OnPage([](ADMIN_WC::FilteringWidget& p) { return p.IsChanged(); }); }, 60s);
  t0 = Clock::now();
  c.click(Find(c, "button", "Save"));
  // The cleared edit mark is the sign that Save is done; polling every 1 ms keeps the wait's own
  // error small.
  testkit::WaitFor([&] { return OnPage([](ADMIN_WC::FilteringWidget& p) { return !p.IsChanged(); }); }, 120s, 1ms);
  const double pageSave = Ms(t0);

  std::printf("filters shown %zu of %zu (10 rules each)\n", shown, filters.size());
  std::printf("store client: read %.1f ms, save %.1f ms\n", clientRead, clientSave);
  std::printf("page: open %.1f ms (%.2fx the read), save %.1f ms (%.2fx the client's save)\n", pageOpen,
              pageOpen / clientRead, pageSave, pageSave / clientSave);
  std::printf("session with the page: %ld KiB more resident memory\n", rssPage - rssBefore);
  server.stop();
  return 0;
}
