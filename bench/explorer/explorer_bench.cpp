// The store explorer of the web console against the same work done without it (see
// README.md): memory per open page, live trace records per second, reading a large group
// tree, renaming a large subtree, the stored-trace page.
#include <Wt/WApplication.h>
#include <Wt/WServer.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "explorer/explorer.h"
#include "qvn/refcounter.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "wttest/client.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using wttest::Client;
using wttest::Json;

namespace {

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// The second number in statm is the resident page count, so with 4096-byte pages a reading of 2560
// gives 10240 KiB. If the file cannot be read, both counts stay 0 and so does the result.
long RssKiB() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// A session page that also publishes itself: the newest instance is kept in last, guarded by
// mutex, so that main, which runs outside the session, can reach its widgets.
class ExplorerApp : public Wt::WApplication {
 public:
  ExplorerApp(const Wt::WEnvironment& env, const QVN::WC::ExplorerSettings& s) : Wt::WApplication(env) {
    // The explorer is built before last is set, so whoever finds the application through last also
    // finds explorer filled in.
    explorer = new QVN::WC::Explorer(this, root(), s);
    std::lock_guard<std::mutex> g(mutex);
    last = this;
  }
  ~ExplorerApp() override {
    {
      std::lock_guard<std::mutex> g(mutex);
      // Sessions may end in any order. An older one that ends after a newer one started must leave
      // the newer pointer in place.
      if (last == this) last = nullptr;
    }
    // Deleted in the destructor's body, thus while the base application and its root container
    // still exist.
    delete explorer;
  }
  QVN::WC::Explorer* explorer;
  static std::mutex mutex;
  static ExplorerApp* last;
};
std::mutex ExplorerApp::mutex;
ExplorerApp* ExplorerApp::last = nullptr;

// The page an idle session gets, for the memory baseline.
class IdleApp : public Wt::WApplication {
 public:
  explicit IdleApp(const Wt::WEnvironment& env) : Wt::WApplication(env) { new Wt::WText("idle", Wt::PlainText, root()); }
};

// Gives the id of the first visible widget of that kind whose text matches exactly, or an empty
// string, which callers take as "not there (yet)" and poll on.
std::string Shown(Client& c, const std::string& kind, const std::string& text) {
  for (auto& n : c.all(kind))
    if (c.textOf(n.id) == text && c.visible(n.id)) return n.id;
  return "";
}

// Returns true once the dialog has been filled in and sent, not once the store has accepted the
// log-in. Callers therefore wait for a label of the tree afterwards.
bool Login(Client& c) {
  std::string d;
  if (!c.waitFor([&] { return !(d = c.find("dialog", "Login to KVD...")).empty(); }, 20s)) return false;
  std::vector<std::string> edits;
  // Climbs from each line edit through its parents and keeps the edit if the dialog is among them,
  // so edits elsewhere on the page are passed over. A parent the client doesn't know ends the
  // climb.
  for (auto& n : c.all("lineedit"))
    for (std::string p = n.parent; !p.empty(); p = c.node(p) ? c.node(p)->parent : "")
      if (p == d) {
        edits.push_back(n.id);
        break;
      }
  // The two edits are told apart by their order alone: user name first, password second. Any other
  // number means the dialog isn't the expected one.
  if (edits.size() != 2) return false;
  c.type(edits[0], "root");
  c.type(edits[1], testkit::StoreOptions::kStorePassword);
  c.event(d, "enter");
  return true;
}

// A label of the tree (the traces table repeats host names).
std::string TreeLabel(Client& c, const std::string& text) {
  // A node without a cls property is read as having an empty one and so never matches. The class
  // is searched for as a substring because the property may list several.
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == text && c.visible(n.id) && n.props.value("cls", "").find("wc-label") != std::string::npos)
      return n.id;
  return "";
}

// Opens the context menu on a tree label and picks an item by its text. It ends only when the item
// is gone, so that a following call can't pick from the menu of this one. True means the menu has
// closed; the effect of the item may still be under way.
bool Menu(Client& c, const std::string& label, const std::string& item) {
  std::string id;
  if (!c.waitFor([&] { return !(id = TreeLabel(c, label)).empty(); }, 60s)) return false;
  c.event(id, "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
  if (!c.waitFor([&] { return !Shown(c, "menuitem", item).empty(); }, 20s)) return false;
  c.event(Shown(c, "menuitem", item), "select");
  return c.waitFor([&] { return Shown(c, "menuitem", item).empty(); }, 20s);
}

// Records of the traces table that the client shows.
bool ShowsTrace(Client& c, const std::string& text) {
  // No test for visibility here, unlike Shown: a row counts as soon as the client holds its text.
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == text) return true;
  return false;
}

// A listener of our own on the store client: the rate the client itself delivers.
class DirectTraces : public QVN::MS::TraceEventsListener {
 public:
  // Collects the client, the trace manager and the connection points from one container, taking
  // any nonzero return as failure. The listener is advised before SetNotify, so it is already in
  // place when notification is switched on. Pointers gathered before a failure stay in the fields,
  // where Stop finds them.
  bool Start(const std::string& address) {
    container_ = CreateContainer();
    QVN::IBase* p = nullptr;
    if (!container_ || container_->GetInterface(QVN::MS::IID_SyncClient, &p) || !p) return false;
    sync_ = static_cast<QVN::MS::SyncClient*>(p);
    if (sync_->Connect(address.c_str(), "root", testkit::StoreOptions::kStorePassword)) return false;
    if (container_->GetInterface(QVN::MS::IID_SyncTraceManager, &p) || !p) return false;
    manager_ = static_cast<QVN::MS::SyncTraceManager*>(p);
    if (container_->GetInterface(QVN::MS::IID_ConnectionPointContainer, &p) || !p) return false;
    points_ = static_cast<QVN::MS::ConnectionPointContainer*>(p);
    if (points_->Advise(QVN::MS::IID_TraceEventsListener, static_cast<QVN::MS::TraceEventsListener*>(this))) return false;
    return manager_->SetNotify() == 0;
  }
  // Undoes Start in reverse: no more callbacks first, then the notification, the interfaces, the
  // connection and last the container they came from. Each step tests its pointer and all are
  // nulled at the end, so it copes with a partial Start and with a second call.
  void Stop() {
    if (points_) points_->Unadvise(QVN::MS::IID_TraceEventsListener, static_cast<QVN::MS::TraceEventsListener*>(this));
    if (manager_) manager_->RemoveNotify();
    for (QVN::IBase* b : std::initializer_list<QVN::IBase*>{points_, manager_}) if (b) b->Release();
    if (sync_) {
      sync_->Disconnect();
      sync_->Release();
    }
    if (container_) container_->Release();
    points_ = nullptr;
    manager_ = nullptr;
    sync_ = nullptr;
    container_ = nullptr;
  }
  // Call this before the records are sent. It clears the count and the seen flag, so a record that
  // arrived earlier would be forgotten and the wait for it would run out.
  void Expect(const std::string& last) {
    std::lock_guard<std::mutex> g(m_);
    last_ = last;
    seen_ = false;
    count_ = 0;
  }
  // The time is meaningful only when the result is true, since Expect doesn't reset at_. The count
  // is valid either way and covers every record since Expect, not just the awaited text.
  bool Seen(Clock::time_point* at, long* count) {
    std::lock_guard<std::mutex> g(m_);
    *at = at_;
    *count = count_;
    return seen_;
  }
  // Runs when the client delivers records, while main polls Seen, hence the lock. Each item
  // fetched from the list carries a reference that is released here.
  void OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList* list) override {
    std::lock_guard<std::mutex> g(m_);
    for (std::uint32_t i = 0; list && i < list->GetCount(); ++i) {
      QVN::MS::Trace* t = list->GetItem(i);
      if (!t) continue;
      ++count_;
      // Only the first match is stamped, but counting goes on after it. The test for a null text
      // comes first because a std::string must not be compared with a null pointer.
      if (!seen_ && t->GetText() && last_ == t->GetText()) {
        seen_ = true;
        at_ = Clock::now();
      }
      t->Release();
    }
  }

 private:
  QVN::MS::Container* container_ = nullptr;
  QVN::MS::SyncClient* sync_ = nullptr;
  QVN::MS::SyncTraceManager* manager_ = nullptr;
  QVN::MS::ConnectionPointContainer* points_ = nullptr;
  std::mutex m_;
  std::string last_;
  bool seen_ = false;
  long count_ = 0;
  Clock::time_point at_;
};

// Records made in memory for the stored-trace page.
class MemTrace : public QVN::MS::Trace, public QVN::CRefCounter {
 public:
  MemTrace(std::uint64_t time, std::int32_t level, std::string instance, std::string text)
      : time_(time), level_(level), instance_(std::move(instance)), text_(std::move(text)) {}
  // Both bases take part in counting: the interface declares the two methods and CRefCounter does
  // the work, so the overrides just pass the call on.
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::uint64_t GetTime() override { return time_; }
  std::int32_t GetLogLevel() override { return level_; }
  const char* GetInstanceName() override { return instance_.c_str(); }
  const char* GetText() override { return text_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint64_t time_;
  std::int32_t level_;
  std::string instance_, text_;
};

class MemTraceList : public QVN::MS::TraceList, public QVN::CRefCounter {
 public:
  // Takes over the one reference that the maker of each record holds, without adding its own. The
  // destructor gives these references back, so the maker must not release the records itself.
  explicit MemTraceList(std::vector<MemTrace*> items) : items_(std::move(items)) {}
  ~MemTraceList() override {
    for (MemTrace* t : items_) t->Release();
  }
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  QVN::MS::Trace* GetItem(std::uint32_t i) override {
    if (i >= items_.size()) return nullptr;
    // The caller gets a reference of its own and has to release it; the list keeps the one it had.
    // An index past the end gives null.
    items_[i]->AddRef();
    return items_[i];
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<MemTrace*> items_;
};

// Runs f in a child process: its time and the growth of its peak resident set.
struct ChildRun {
  // The value -1 in both fields means that no result came back.
  double seconds = -1;
  long peakKiB = -1;
};
// A child of its own keeps the peak of one task apart from what this process used before and from
// the other task's peak. The result returns through the pipe as raw bytes, which works because
// both ends run the same program image.
ChildRun InChild(const std::function<void()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  // Only the calling thread exists in the child, and a lock held by another thread at this moment
  // would stay locked there. main gets here after server.stop(), and calls should stay behind that
  // point.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const long before = RssKiB();
    const auto t0 = Clock::now();
    // Whatever f opens must be closed when it returns, so that writing out the buffers falls
    // within the measured time.
    f();
    ChildRun r;
    r.seconds = Seconds(t0, Clock::now());
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in KiB, the same unit as RssKiB. With 50000 before and a peak of 58000
    // the growth reported is 8000.
    r.peakKiB = ru.ru_maxrss - before;
    if (::write(fds[1], &r, sizeof r) != sizeof r) _exit(1);
    // Leaves without running destructors or exit handlers: the child has copies of the parent's
    // objects, among them the temporary folder and unflushed output, and the parent still needs
    // what they stand for.
    _exit(0);
  }
  ::close(fds[1]);
  ChildRun r;
  // A child that died before writing gives a short read, and the caller then gets the -1 values.
  if (::read(fds[0], &r, sizeof r) != sizeof r) r = ChildRun{};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return r;
}

// The store calls of a subtree move, made directly (the explorer's rename does the same).
std::uint32_t DirectMove(QVN::MS::SyncClient* s, const std::string& from, const std::string& to) {
  QVN::MS::StringList* list = nullptr;
  // Depth first: the names are copied and the list released before the recursion, the target is
  // created, the subgroups are moved, then the variables, and the emptied source goes last. Paths
  // end in a slash, so group X under /Ren/Dst/ becomes /Ren/Dst/X/.
  std::uint32_t rc = s->GetGroupsList(from.c_str(), &list);
  if (rc) return rc;
  std::vector<std::string> groups;
  for (std::uint32_t i = 0; list && i < list->GetCount(); ++i) groups.push_back(list->GetItem(i));
  if (list) list->Release();
  if ((rc = s->CreateGroup(to.c_str()))) return rc;
  for (auto& g : groups)
    if ((rc = DirectMove(s, from + g + "/", to + g + "/"))) return rc;
  QVN::MS::StringList* vars = nullptr;
  if ((rc = s->GetVariablesList(from.c_str(), &vars))) return rc;
  for (std::uint32_t i = 0; vars && i < vars->GetCount() && !rc; ++i) {
    const std::string v = vars->GetItem(i);
    QVN::MS::Value* value = nullptr;
    if ((rc = s->GetValue((from + v).c_str(), &value)) || !value) break;
    // Values travel as 32-bit numbers together with their attributes, which fits the subtree main
    // builds: it holds nothing but values written with SetUInt32Value.
    std::uint32_t x = 0;
    value->GetUInt32(&x);
    rc = s->SetUInt32Value((to + v).c_str(), x, value->GetAttributes());
    value->Release();
  }
  if (vars) vars->Release();
  // The first nonzero code is handed up through the recursion, and the source group is then left
  // standing.
  return rc ? rc : s->RemoveGroup(from.c_str());
}

// Every group below a path, read directly (the explorer's branch read makes the same calls).
std::size_t DirectBranch(QVN::MS::SyncClient* s, const std::string& path) {
  QVN::MS::StringList* list = nullptr;
  if (s->GetGroupsList(path.c_str(), &list) || !list) return 0;
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) names.push_back(list->GetItem(i));
  list->Release();
  // The group at path itself isn't counted, only those below. For 10000 childless groups in /Big/
  // this makes 10001 list calls, one for /Big/ and one for each group, and returns 10000.
  std::size_t n = names.size();
  for (auto& g : names) n += DirectBranch(s, path + g + "/");
  return n;
}

// The tree item of a path below the host's item.
QVN::WC::TreeItem* FindItem(QVN::WC::TreeItem* top, const std::string& path) {
  // Walks the items with a stack of its own rather than by recursion and compares full paths, so
  // the argument needs its leading and trailing slash. Null if no item has that path.
  std::vector<QVN::WC::TreeItem*> stack{top};
  while (!stack.empty()) {
    QVN::WC::TreeItem* t = stack.back();
    stack.pop_back();
    if (t->path() == path) return t;
    for (QVN::WC::TreeItem* c : t->children()) stack.push_back(c);
  }
  return nullptr;
}

}  // namespace

// The order of the parts matters: memory is taken while the store is still small, the tree and
// live records need the running server, and the forked measurements come after it has stopped.
int main(int argc, char** argv) {
  const int groups = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int variables = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int sessions = argc > 3 ? std::atoi(argv[3]) : 10;
  const int records = argc > 4 ? std::atoi(argv[4]) : 100000;
  testkit::TempRoot root;
  ::mkdir((root.path() + "/a").c_str(), 0700);
  ::mkdir((root.path() + "/b").c_str(), 0700);
  testkit::Store a(root.path() + "/a"), b(root.path() + "/b");
  if (!a.Start() || !b.Start()) {
    std::cerr << "stores did not start\n" << a.Output() << b.Output();
    return 1;
  }
  a.Join();
  testkit::StoreConsole direct;
  if (!direct.Connect(a)) return 1;
  QVN::MS::SyncClient* s = direct.sync();
  std::cout << "explorer_bench: " << groups << " groups, " << variables << " variables, " << sessions
            << " sessions, " << records << " stored records\n";

  // The console's server in this process.
  const std::string dir = root.path() + "/web";
  ::mkdir(dir.c_str(), 0700);
  ::mkdir((dir + "/docroot").c_str(), 0700);
  const std::string cert = wttest::makeCertificate(dir);
  // All clients come from one address. The memory part holds twice the session count open, 20 by
  // default, and a count near 500 would reach these limits.
  testkit::WriteFile(dir + "/wt_config.xml",
                     "<wt-config><threads>4</threads><session-limit>1000</session-limit>"
                     "<prelogin-sessions-per-address>1000</prelogin-sessions-per-address></wt-config>");
  // The empty first entry takes the place of the program name. Port 0 lets the system choose a
  // free port, which httpPort() tells after the start.
  std::vector<std::string> args = {"", "--config", dir + "/wt_config.xml", "--docroot", dir + "/docroot",
                                   "--https-address", "127.0.0.1", "--https-port", "0",
                                   "--ssl-certificate", cert, "--ssl-private-key", cert};
  std::vector<char*> argvs;
  // These pointers lead into the strings of args, so args must neither change nor go away before
  // setServerConfiguration has read them.
  for (auto& x : args) argvs.push_back(const_cast<char*>(x.c_str()));
  QVN::WC::ExplorerSettings settings;
  settings.localAddress = a.Remote();
  settings.hosts.push_back({b.Remote(), "root", testkit::StoreOptions::kStorePassword});
  Wt::WServer server;
  server.setServerConfiguration(static_cast<int>(argvs.size()), argvs.data());
  server.addEntryPoint(Wt::Application, [settings](const Wt::WEnvironment& env) { return new ExplorerApp(env, settings); },
                       "/root");
  server.addEntryPoint(Wt::Application, [](const Wt::WEnvironment& env) { return new IdleApp(env); }, "/idle");
  if (!server.start()) return 1;
  const int port = server.httpPort();

  // Memory: sessions with the explorer (two hosts, traces on, 100 rows) against idle ones, while
  // the store holds only its own groups (each group of the tree is a few widgets more).
  {
    // Server and clients share this process, so the figures include what the clients hold. The
    // idle sessions stay open while the explorer ones are added, and the differences r1 - r0 and
    // r2 - r1 thus keep the two kinds apart. A growth of 10000 KiB over 10 sessions gives 1000 KiB
    // each.
    std::vector<std::unique_ptr<Client>> idle, open;
    const long r0 = RssKiB();
    for (int i = 0; i < sessions; ++i) {
      idle.emplace_back(new Client());
      if (!idle.back()->open(port, "/idle")) return 1;
    }
    std::this_thread::sleep_for(500ms);
    const long r1 = RssKiB();
    for (int i = 0; i < sessions; ++i) {
      open.emplace_back(new Client());
      Client& c = *open.back();
      if (!c.open(port, "/root") || !Login(c)) return 1;
      if (!c.waitFor([&] { return !TreeLabel(c, b.Remote()).empty(); }, 60s)) return 1;
    }
    std::this_thread::sleep_for(500ms);
    const long rLogin = RssKiB();
    for (auto& c : open)
      if (!Menu(*c, a.Remote(), "View traces") || !Menu(*c, b.Remote(), "View traces")) return 1;
    // One call of the tool sends all 100 records, three arguments for each. The wait below looks
    // for "row 99" because it is sent last.
    std::vector<std::string> ctl;
    for (int i = 0; i < 100; ++i) {
      ctl.push_back("trace");
      ctl.push_back("1");
      ctl.push_back("row " + std::to_string(i));
    }
    int code = -1;
    testkit::StoreCtl(ctl, &code);
    for (auto& c : open) c->waitFor([&] { return ShowsTrace(*c, "row 99"); }, 60s);
    std::this_thread::sleep_for(500ms);
    const long r2 = RssKiB();
    const double perIdle = double(r1 - r0) / sessions, perOpen = double(r2 - r1) / sessions;
    std::printf("memory per session: explorer %.0f KiB (%.0f KiB after the log-ins, before traces), idle %.0f KiB; "
                "ratio %.1f\n",
                perOpen, double(rLogin - r1) / sessions, perIdle, perIdle > 0 ? perOpen / perIdle : 0.0);
  }
  // A large tree and a large group for the page.
  for (int i = 0; i < groups; ++i) s->CreateGroup(("/Big/G" + std::to_string(i) + "/").c_str());
  for (int i = 0; i < variables; ++i) s->SetUInt32Value(("/Ren/Src/V" + std::to_string(i)).c_str(), i, 0);
  s->CreateGroup("/Ren/Dir/");
  // One page: the tree read, the subtree renamed, live records.
  {
    Client c;
    if (!c.open(port, "/root") || !Login(c)) return 1;
    // Waits for both a group of the first store and the label of the second host, so the log-in's
    // own loading has got that far before anything is timed.
    if (!c.waitFor([&] { return !TreeLabel(c, "Big").empty() && !TreeLabel(c, b.Remote()).empty(); }, 300s))
      return 1;
    ExplorerApp* app = nullptr;
    {
      std::lock_guard<std::mutex> g(ExplorerApp::mutex);
      // No session is opened after this client's, so last is the application behind c. It stays
      // alive as long as c keeps its page open, and the calls below depend on that.
      app = ExplorerApp::last;
    }
    // Lets main work on the session's widgets: the update lock keeps the session's own event
    // handling out meanwhile. It finds the top item that belongs to the first store's host,
    // passing over widgets of other types, runs f and then pushes the changes to the page. False
    // means that f did not run.
    auto underLock = [&](const std::function<void(QVN::WC::HostTree*, QVN::WC::TreeItem*)>& f) {
      Wt::WApplication::UpdateLock lock(app);
      if (!lock) return false;
      QVN::WC::HostTree* host = app->explorer->hosts().at(a.Remote());
      QVN::WC::GroupsView* view = app->explorer->groupsView();
      QVN::WC::TreeItem* top = nullptr;
      for (int i = 0; i < view->count() && !top; ++i) {
        auto* t = dynamic_cast<QVN::WC::TreeItem*>(view->widget(i));
        if (t && t->host() == host) top = t;
      }
      if (!top) return false;
      f(host, top);
      app->triggerUpdate();
      return true;
    };
    // The best of three rounds counts, which drops rounds slowed by other load: 0.30, 0.25 and
    // 0.27 s give 0.25. The start value 1e9 loses to any real time.
    const int rounds = 3;
    double page = 1e9, bare = 1e9;
    std::size_t listed = 0;
    for (int r = 0; r < rounds; ++r) {
      underLock([&](QVN::WC::HostTree* host, QVN::WC::TreeItem* top) {
        QVN::WC::TreeItem* big = FindItem(top, "/Big/");
        // The clock starts with the lock held and the item found, so neither waiting for the lock
        // nor the search is charged to the explorer. Sending the update to the client is left out
        // too.
        const auto t0 = Clock::now();
        host->LoadGroups(big, "/Big/");
        page = std::min(page, Seconds(t0, Clock::now()));
        listed = big->children().size();
      });
      const auto t0 = Clock::now();
      const std::size_t n = DirectBranch(s, "/Big/");
      bare = std::min(bare, Seconds(t0, Clock::now()));
      // The ratio makes sense only if both sides read the same groups, so a difference is printed.
      if (n != listed) std::cout << "  (listed " << listed << ", read directly " << n << ")\n";
    }
    std::printf("LoadGroups of %zu groups: %.3f s; the same reads through a SyncClient: %.3f s; ratio %.2f\n", listed,
                page, bare, page / bare);

    page = bare = 1e9;
    for (int r = 0; r < rounds; ++r) {
      underLock([&](QVN::WC::HostTree* host, QVN::WC::TreeItem* top) {
        // The tree as the store has it now (the direct move went back).
        if (QVN::WC::TreeItem* ren = FindItem(top, "/Ren/")) host->LoadGroups(ren, "/Ren/");
        // Looked up again each round, after the reload, since the direct move changed the store
        // behind the page's back. Without the item the round adds no page time.
        QVN::WC::TreeItem* src = FindItem(top, "/Ren/Src/");
        if (!src) return;
        const auto t0 = Clock::now();
        host->RenameGroup(src, "/Ren/Src/", "Dst");
        page = std::min(page, Seconds(t0, Clock::now()));
      });
      const auto t0 = Clock::now();
      // Moves the group back from Dst to Src, which is both the comparison and the reset: the next
      // round's rename needs its source at /Ren/Src/ again.
      const std::uint32_t rc = DirectMove(s, "/Ren/Dst/", "/Ren/Src/");
      bare = std::min(bare, Seconds(t0, Clock::now()));
      if (rc) std::cout << "  (direct move: " << rc << ")\n";
    }
    std::printf("rename of a %d-variable group: %.3f s; the same calls through a SyncClient: %.3f s; ratio %.2f\n",
                variables, page, bare, page / bare);

    // Live records: the page's table against a listener of our own on the store client.
    DirectTraces own;
    if (!own.Start(a.Remote())) return 1;
    if (!Menu(c, a.Remote(), "View traces")) return 1;
    const int flood = 2000;
    std::vector<std::string> ctl;
    for (int i = 0; i < flood; ++i) {
      ctl.push_back("trace");
      ctl.push_back("1");
      ctl.push_back("flood " + std::to_string(i));
    }
    const std::string last = "flood " + std::to_string(flood - 1);
    // Set before the tool runs, so that even a fast delivery finds the text to look for, here
    // "flood 1999".
    own.Expect(last);
    // Both times start here and so both include the tool's own run. The page's ends when the poll
    // sees the last record, the listener's at the callback itself.
    const auto t0 = Clock::now();
    int code = -1;
    testkit::StoreCtl(ctl, &code);
    const bool shown = c.waitFor([&] { return ShowsTrace(c, last); }, 120s);
    const auto tPage = Clock::now();
    Clock::time_point tOwn;
    long got = 0;
    testkit::WaitFor([&] { return own.Seen(&tOwn, &got); }, 60s);
    // Unregisters the listener while own still exists; the client holds a plain pointer to it.
    own.Stop();
    // The ratio divides the listener's time by the page's: with 0.5 s and 1.0 s the rates are
    // 4000/s and 2000/s and the ratio is 0.50.
    if (shown && got > 0)
      std::printf("live records: %.0f/s reach the page's client; the store client delivers %.0f/s; ratio %.2f\n",
                  flood / Seconds(t0, tPage), flood / Seconds(t0, tOwn), Seconds(t0, tOwn) / Seconds(t0, tPage));
    else
      std::printf("live records: not all arrived (page %d, own %ld)\n", shown ? 1 : 0, got);
    if (!Menu(c, a.Remote(), "View traces")) return 1;
  }

  server.stop();

  // The stored-trace page for many records against writing the same bytes directly.
  {
    std::vector<MemTrace*> items;
    items.reserve(records);
    // Levels and instance names repeat in cycles of 4 and 7, so record 9 has level 1 and
    // Instance_2_1.0. The text holds characters that HTML gives a meaning, so the page can't be a
    // mere copy of it.
    for (int i = 0; i < records; ++i)
      items.push_back(new MemTrace(1700000000ull + i, i % 4, "Instance_" + std::to_string(i % 7) + "_1.0",
                                   "record " + std::to_string(i) + " with <markup> & text"));
    auto* list = new MemTraceList(std::move(items));
    const std::string pageFile = root.path() + "/page.html", copyFile = root.path() + "/copy.html";
    // The child writes to a file, which outlives it; its changes to the list stay in its own copy
    // of the memory. The parent therefore still owns the list and releases it below.
    const ChildRun ours = InChild([&] {
      std::ofstream out(pageFile, std::ios::binary);
      QVN::WC::WriteTraceHtml(out, list, a.Remote(), 3);
    });
    struct stat st{};
    ::stat(pageFile.c_str(), &st);
    // Has to follow the page's run, because it copies the file made there.
    const ChildRun plain = InChild([&] {
      std::ifstream in(pageFile, std::ios::binary);
      std::ofstream out(copyFile, std::ios::binary);
      // The last read usually falls short and fails, but gcount still tells how much came. A file
      // of 150000 bytes is copied in pieces of 65536, 65536 and 18928.
      std::vector<char> buf(1 << 16);
      while (in.read(buf.data(), buf.size()) || in.gcount() > 0) out.write(buf.data(), in.gcount());
    });
    list->Release();
    std::printf("stored-trace page of %d records (%.1f MiB): %.3f s, peak +%ld KiB; the same bytes copied: %.3f s, "
                "peak +%ld KiB; time ratio %.1f\n",
                records, st.st_size / 1048576.0, ours.seconds, ours.peakKiB, plain.seconds, plain.peakKiB,
                plain.seconds > 0 ? ours.seconds / plain.seconds : 0.0);
  }
  return 0;
}
