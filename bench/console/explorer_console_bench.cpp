// The store explorer at /root as the web console serves it, against two real stores:
//  - what an open explorer costs the web console (two hosts, live traces on for both,
//    100 rows shown), against idle sessions of a bare layer application in the same run;
//  - live trace records per second reaching the page, against the store client's own
//    OnTraces rate for the same flood, both listening at once;
//  - a 10,000-group branch loaded into the tree, and the rename of a 1,000-variable
//    subtree, against the same store calls made directly through a SyncClient.
//
//   explorer_console_bench [sessions] [records] [groups/100] [parts]
//       (20, 2,000, 100 and "slt": s sessions, l live records, t tree, unless given)
#include <atomic>
#include <memory>
#include <mutex>

#include "console_fixture.h"

using namespace consolebench;
using wttest::Client;
using wttest::Json;

namespace {

// Both the stored host's group and its settings are built by appending to this path, so the
// trailing slash is part of it.
const char kHosts[] = "/Vexlor KVD Web Console_1.0/Application Settings/Hosts/";

// Climbs the parent links from the node towards the root and stops with true at the first traces
// container. An empty parent ends the climb, and so does a node that is no longer there, since
// both give nullopt.
bool InTraces(Client& c, const std::string& id) {
  for (auto n = c.node(id); n; n = n->parent.empty() ? std::nullopt : c.node(n->parent))
    if (n->kind == "container" && n->props.value("cls", "") == "wc-traces") return true;
  return false;
}

// The visible tree label of that text (the traces table repeats host names).
std::string TreeText(Client& c, const std::string& label) {
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == label && c.visible(n.id) && !InTraces(c, n.id)) return n.id;
  // An empty id means the label is not visible yet. The callers poll for a non-empty result before
  // they send an event to it.
  return "";
}

// Waits up to 15 s for the dialog to be visible with exactly two edits, then fills in the user
// first and the password second. True means only that the form was sent; whether the log-in worked
// shows later, when the caller waits for the host labels in the tree.
bool ExplorerLogin(Client& c, const std::string& user, const std::string& password) {
  std::string d;
  if (!c.waitFor([&] {
        // The id is stored in d on each poll, so after a successful wait d names the dialog that
        // met the condition.
        d = c.find("dialog", "Login to KVD...");
        return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 2;
      }, 15s))
    return false;
  auto edits = EditsIn(c, d);
  c.type(edits[0], user);
  c.type(edits[1], password);
  c.event(d, "enter");
  return true;
}

// Opens the context menu of a tree label and selects an item in it. It returns true once the item
// is no longer shown, which tells that the menu closed and not that the action has finished;
// callers wait for the effect themselves.
bool Menu(Client& c, const std::string& label, const std::string& item) {
  if (!c.waitFor([&] { return !TreeText(c, label).empty(); }, 30s)) return false;
  c.event(TreeText(c, label), "ctx", Json{{"x", 5}, {"y", 5}, {"b", 2}});
  if (!c.waitFor([&] { return !Shown(c, "menuitem", item).empty(); }, 20s)) return false;
  c.event(Shown(c, "menuitem", item), "select");
  return c.waitFor([&] { return Shown(c, "menuitem", item).empty(); }, 20s);
}

// Clicks the first child of the label's parent node. The click flips the state, so the same call
// opens a closed branch and closes an open one, and the caller must know which of the two it is
// in.
bool Toggle(Client& c, const std::string& label) {
  if (!c.waitFor([&] { return !TreeText(c, label).empty(); }, 30s)) return false;
  auto n = c.node(TreeText(c, label));
  c.click(c.node(n->parent)->kids[0]);
  return true;
}

// The texts of the live traces table's rows (its last column).
std::vector<std::string> TraceTexts(Client& c) {
  std::vector<std::string> out;
  for (auto& body : c.all("container")) {
    // Every traces body on the page is read, and the rows of all of them go into one list.
    if (body.props.value("cls", "") != "wc-traces-body") continue;
    for (const std::string& r : body.kids) {
      auto rn = c.node(r);
      // The page can change between these lookups, so a row that has gone or has no cells yet is
      // skipped rather than read.
      if (!rn || rn->kids.empty()) continue;
      auto n = c.node(rn->kids.back());
      if (!n) continue;
      // The last cell is either the text itself or a container around it; in the second case the
      // text is its first child.
      out.push_back(n->kind == "container" && !n->kids.empty() ? c.textOf(n->kids[0]) : c.textOf(n->id));
    }
  }
  return out;
}

// Compares whole texts, so "row10" is not found in a table that holds only "row104". The waits for
// the last record of a flood depend on this.
bool HasTrace(Client& c, const std::string& text) {
  for (auto& t : TraceTexts(c))
    if (t == text) return true;
  return false;
}

// Sends the records through the bus helper (an application of its own).
bool Flood(const std::string& prefix, int count) {
  // Each record takes three arguments, and all records go in a single helper run: a count of 2
  // with the prefix "row" gives trace 2 row0 trace 2 row1.
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back("trace");
    args.push_back("2");
    args.push_back(prefix + std::to_string(i));
  }
  // Starting at -1 makes a run that never sets the code count as a failure.
  int code = -1;
  testkit::StoreCtl(args, &code);
  return code == 0;
}

// The store client's own listener: counts the records of a prefix as they arrive.
class Counter : public QVN::MS::TraceEventsListener {
 public:
  // Counts the records that start with the expected prefix and notes the time of the last one
  // wanted. The counters are shared with the waiting code in main, so every method takes m_ before
  // it touches them.
  void OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList* list) override {
    if (!list) return;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      QVN::MS::Trace* t = list->GetItem(i);
      if (!t) continue;
      const char* text = t->GetText();
      std::lock_guard<std::mutex> l(m_);
      // An empty prefix would match every record, so it is refused here; nothing is counted until
      // Expect has named one.
      if (text && !prefix_.empty() && std::string(text).compare(0, prefix_.size(), prefix_) == 0) {
        // The time is taken once, when the count reaches want_. With 2,000 expected, the 2,000th
        // match sets it and further matches leave it alone.
        if (++seen_ == want_) last_ = Clock::now();
      }
      // The text is read through t, so the item is released only after the comparison.
      t->Release();
    }
  }
  // Must be called before the records are sent, or early ones are missed. Prefix, target and count
  // change under one lock, so no record is measured against a mixture of old and new values.
  void Expect(const std::string& prefix, int count) {
    std::lock_guard<std::mutex> l(m_);
    prefix_ = prefix;
    want_ = count;
    seen_ = 0;
  }
  // Writes the arrival time only when it returns true. The time is the one noted in OnTraces, so
  // polling late does not make the listener look slower.
  bool Done(Clock::time_point* at) {
    std::lock_guard<std::mutex> l(m_);
    if (seen_ < want_) return false;
    *at = last_;
    return true;
  }
  int seen() {
    std::lock_guard<std::mutex> l(m_);
    return seen_;
  }

 private:
  std::mutex m_;
  std::string prefix_;
  int want_ = 0, seen_ = 0;
  Clock::time_point last_;
};

// The explorer's group reads, made directly: the same GetGroupsList calls.
std::size_t ReadBranch(QVN::MS::SyncClient* s, const std::string& path) {
  // Counts all groups below the path but not the path's own group: 100 groups of 100 give 100 +
  // 100 * 100 = 10,100. The path must end with a slash because names are appended to it directly.
  // A failed read counts as 0.
  QVN::MS::StringList* list = nullptr;
  if (s->GetGroupsList(path.c_str(), &list) != 0 || !list) return 0;
  // The names are copied and the list released before the recursion, so only one list is held at a
  // time however deep the branch is.
  std::vector<std::string> names;
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) names.push_back(list->GetItem(i) ? list->GetItem(i) : "");
  list->Release();
  std::size_t n = names.size();
  for (auto& g : names) n += ReadBranch(s, path + g + "/");
  return n;
}

// The explorer's rename, made directly: the same reads, copies and removal.
std::uint32_t Move(QVN::MS::SyncClient* s, const std::string& from, const std::string& to) {
  // Works depth first: the target group is created, the subgroups are moved, the variables are
  // copied, and the source group is removed last. Both paths must end with a slash. A non-zero
  // code from any call is passed up and leaves the source group in place.
  QVN::MS::StringList* list = nullptr;
  std::uint32_t rc = s->GetGroupsList(from.c_str(), &list);
  if (rc) return rc;
  std::vector<std::string> groups;
  for (std::uint32_t i = 0; list && i < list->GetCount(); ++i) groups.push_back(list->GetItem(i));
  if (list) list->Release();
  if ((rc = s->CreateGroup(to.c_str())) != 0) return rc;
  for (auto& g : groups)
    if ((rc = Move(s, from + g + "/", to + g + "/")) != 0) return rc;
  QVN::MS::StringList* vars = nullptr;
  if ((rc = s->GetVariablesList(from.c_str(), &vars)) != 0) return rc;
  for (std::uint32_t i = 0; vars && i < vars->GetCount() && !rc; ++i) {
    const std::string v = vars->GetItem(i);
    QVN::MS::Value* val = nullptr;
    if ((rc = s->GetValue((from + v).c_str(), &val)) != 0 || !val) break;
    // The attributes are read along with the value and written with it, so the copy keeps them.
    const std::uint32_t a = val->GetAttributes();
    if (val->GetType() == 2) {
      std::uint32_t x = 0;
      // rc takes the result of the read and then of the write; the loop condition tests it, so the
      // first failure ends the copying.
      if (!(rc = val->GetUInt32(&x))) rc = s->SetUInt32Value((to + v).c_str(), x, a);
    } else if (val->GetType() == 6) {
      const char* x = nullptr;
      // The string is used before val is released below, and a null one is written as an empty
      // string.
      if (!(rc = val->GetString(&x))) rc = s->SetStringValue((to + v).c_str(), x ? x : "", a);
    }
    val->Release();
  }
  if (vars) vars->Release();
  return rc ? rc : s->RemoveGroup(from.c_str());
}

// Takes a copy, so sorting does not disturb the caller's order. Three values give the middle one
// (index 1); an even count gives the upper of the two middle ones.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // This has to be tested before the counts are read: atoi turns "--bare" into 0, and the program
  // would run as a bench with one session.
  if (argc == 4 && std::string(argv[1]) == "--bare") return ServeBare(argv[2], argv[3]);
  // Anything atoi cannot read gives 0 and is raised to 1. The count is a divisor further down, so
  // it must not be 0.
  const int sessions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int records = argc > 2 ? std::max(100, std::atoi(argv[2])) : 2000;
  const int width = argc > 3 ? std::max(1, std::atoi(argv[3])) : 100;
  // Each part runs if its letter occurs anywhere in the string, so "tl" runs two parts, still in
  // the order of the code.
  const std::string parts = argc > 4 ? argv[4] : "slt";

  SeededStore seeded;
  if (!seeded.Start()) return 1;
  testkit::Store& a = *seeded.store;
  ::mkdir((seeded.root.path() + "/b").c_str(), 0700);
  testkit::Store b(seeded.root.path() + "/b");
  if (!b.Start()) {
    std::cerr << b.Output();
    return 1;
  }
  testkit::StoreConsole ra;
  if (!ra.Connect(a)) return 1;
  // The second host as a stored host of the console: its sessions log in to it at once.
  const std::string host = std::string(kHosts) + b.Remote() + "/";
  if (ra.SetString(host + "Address", b.Remote()) != 0 || ra.SetString(host + "Login", "root") != 0 ||
      ra.sync()->SetPasswordValue((host + "Password").c_str(), b.password().c_str(), 0) != 0) {
    std::cerr << "stored host not written\n";
    return 1;
  }
  a.Join();

  WebConsole wc;
  if (!wc.Install(seeded.root.path() + "/WebConsole", 30) || !wc.Start(a)) return 1;
  const pid_t pid = wc.proc.pid();
  BareServer bare;
  if (!bare.Start(Self(), seeded.root.path() + "/bare")) return 1;

  // An explorer counts as open when both hosts' labels are visible in its tree. The wait given
  // applies to that last step alone; the large-tree part raises it to 600 s.
  auto open = [&](Client& c, std::chrono::milliseconds wait = 30s) {
    std::string err;
    if (!c.open(wc.port, "/root", &err)) {
      std::cerr << "open: " << err << "\n";
      return false;
    }
    return ExplorerLogin(c, "zero", "pw-zero") &&
           c.waitFor([&] { return !TreeText(c, a.Remote()).empty() && !TreeText(c, b.Remote()).empty(); }, wait);
  };
  {
    // One explorer and one bare session are opened before any sample is taken, so what a server
    // sets up for its first session is not charged to the measured ones.
    Client c;
    if (!open(c)) {
      std::cerr << "first explorer not logged in\n" << wc.proc.Output();
      for (auto& n : c.all())
        if (c.visible(n.id) && n.kind != "container") std::cerr << n.kind << ":" << c.textOf(n.id) << "\n";
      return 1;
    }
    Client bc;
    if (!bc.open(bare.port, "/bare")) return 1;
  }
  std::this_thread::sleep_for(2s);

  if (parts.find('s') != std::string::npos) {
    std::printf("== %d open explorers (two hosts, live traces on, 100 rows) against %d idle bare sessions\n",
                sessions, sessions);
    const Sample before = Take(pid, &a);
    // The clients are kept in a vector so that all the sessions are still open when the second
    // sample is taken.
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < sessions; ++i) {
      clients.emplace_back(new Client());
      Client& c = *clients.back();
      if (!open(c) || !Menu(c, a.Remote(), "View traces") || !Menu(c, b.Remote(), "View traces")) {
        std::cerr << "explorer " << i << " not ready\n";
        return 1;
      }
    }
    // Sends row0 to row104, five more than the 100 rows wanted. Waiting for row104 as well as for
    // the row count shows that the page has caught up with the end of the flood.
    if (!Flood("row", 105)) return 1;
    for (auto& c : clients)
      if (!c->waitFor([&] { return TraceTexts(*c).size() >= 100 && HasTrace(*c, "row104"); }, 60s)) {
        std::cerr << "rows did not arrive: " << TraceTexts(*c).size() << "\n";
        return 1;
      }
    std::this_thread::sleep_for(2s);
    const Sample after = Take(pid, &a);
    const Sample bareBefore = Take(bare.pid, nullptr);
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < sessions; ++i) {
      idle.emplace_back(new Client());
      if (!idle.back()->open(bare.port, "/bare")) return 1;
    }
    std::this_thread::sleep_for(2s);
    const Sample bareAfter = Take(bare.pid, nullptr);
    // The growth is divided by the session count: 40,000 kB more over 20 explorers is 2,000 kB
    // each. What the process held before the sessions opened drops out.
    const double rss = double(after.rssKb - before.rssKb) / sessions;
    const double bareRss = double(bareAfter.rssKb - bareBefore.rssKb) / sessions;
    std::printf("webconsole before: %s\nwebconsole after:  %s (and %d connections to the second store)\n",
                Show(before).c_str(), Show(after).c_str(), ConnectionsTo(pid, b.remotePort()));
    std::printf("per explorer: %.0f kB RSS, %.2f threads; per bare session: %.0f kB, %.2f threads\n", rss,
                double(after.threads - before.threads) / sessions, bareRss,
                double(bareAfter.threads - bareBefore.threads) / sessions);
    std::printf("RSS ratio: %.1fx the bare session\n", bareRss > 0 ? rss / bareRss : 0.0);
    for (auto& c : clients) c->close();
    for (auto& c : idle) c->close();
    // Gives the console up to 60 s to drop the threads of the closed explorers, so they do not
    // weigh on the next part. The result is not tested; the bench goes on either way.
    testkit::WaitFor([&] { return Take(pid, &a).threads <= before.threads; }, 60s, 200ms);
  }

  if (parts.find('l') != std::string::npos) {
    std::printf("\n== %d live records: the page against the store client's own listener\n", records);
    Client c;
    if (!open(c) || !Menu(c, a.Remote(), "View traces")) return 1;
    auto* container = CreateContainer();
    QVN::IBase* p = nullptr;
    container->GetInterface(QVN::MS::IID_SyncClient, &p);
    auto* sync = static_cast<QVN::MS::SyncClient*>(p);
    container->GetInterface(QVN::MS::IID_SyncTraceManager, &p);
    auto* traces = static_cast<QVN::MS::SyncTraceManager*>(p);
    container->GetInterface(QVN::MS::IID_ConnectionPointContainer, &p);
    auto* points = static_cast<QVN::MS::ConnectionPointContainer*>(p);
    Counter counter;
    // The conditions run from left to right: connect, register the counter, then ask for
    // notifications. The first failure stops the rest.
    if (!sync || !traces || !points || sync->Connect(a.Remote().c_str(), "zero", "pw-zero") != 0 ||
        points->Advise(QVN::MS::IID_TraceEventsListener, &counter) != 0 || traces->SetNotify() != 0) {
      std::cerr << "listener not set up\n";
      return 1;
    }
    // Set before the clock starts and before the first record is sent, so none can arrive
    // uncounted.
    counter.Expect("live", records);
    const std::string last = "live" + std::to_string(records - 1);
    const auto t0 = Clock::now();
    if (!Flood("live", records)) return 1;
    const auto sent = Clock::now();
    // The page is waited for first. That costs the listener nothing in the figures, because its
    // time was noted when its last record arrived.
    const bool page = c.waitFor([&] { return HasTrace(c, last); }, 120s);
    const auto pageAt = Clock::now();
    Clock::time_point bareAt;
    const bool direct = testkit::WaitFor([&] { return counter.Done(&bareAt); }, 60s);
    // The counter lives on this stack frame, so notifications are stopped and it is unregistered
    // before the frame ends and before the interfaces are released.
    traces->RemoveNotify();
    points->Unadvise(QVN::MS::IID_TraceEventsListener, &counter);
    sync->Disconnect();
    points->Release();
    traces->Release();
    sync->Release();
    container->Release();
    if (!page || !direct) {
      std::cerr << "records missing: page " << page << ", listener " << counter.seen() << "\n";
      return 1;
    }
    // Both rates run from t0 and so include the sending: 2,000 records whose last one arrives
    // after 4 s make 500 per second.
    const double pageRate = records / std::chrono::duration<double>(pageAt - t0).count();
    const double bareRate = records / std::chrono::duration<double>(bareAt - t0).count();
    std::printf("sent in %.0f ms; last at the page after %.0f ms, at the listener after %.0f ms\n", Ms(sent - t0),
                Ms(pageAt - t0), Ms(bareAt - t0));
    std::printf("page %.0f records/s, listener %.0f records/s: ratio %.2f\n", pageRate, bareRate, pageRate / bareRate);
  }

  if (parts.find('t') != std::string::npos) {
    std::printf("\n== a %d-group branch and a 1,000-variable rename against direct store calls\n", width * 101);
    // /Big/ holds `width` groups of 100; /Ren/Src/ holds 10 groups of 100 variables.
    const auto made = Clock::now();
    for (int i = 0; i < width; ++i) {
      char g[32];
      std::snprintf(g, sizeof g, "/Big/g%03d/", i);
      ra.CreateGroups(g);
      for (int j = 0; j < 100; ++j) {
        char s[48];
        // The name carries both indexes, so it is unique in the whole branch and can be looked up
        // by its text alone, such as g099_099.
        std::snprintf(s, sizeof s, "%sg%03d_%03d/", g, i, j);
        if (ra.sync()->CreateGroup(s) != 0) {
          std::cerr << "group not made\n";
          return 1;
        }
      }
    }
    for (int i = 0; i < 10; ++i)
      for (int j = 0; j < 100; ++j) {
        const std::string v = "/Ren/Src/G" + std::to_string(i) + "/V" + std::to_string(j);
        // Odd numbers become strings and even ones integers: V98 holds 98 and V99 holds "text 99".
        // The rename therefore goes through both copy paths of Move.
        if ((j % 2 ? ra.SetString(v, "text " + std::to_string(j)) : ra.SetUInt32(v, j)) != 0) {
          std::cerr << "variable not made\n";
          return 1;
        }
      }
    std::printf("made the groups and variables in %.0f s\n", std::chrono::duration<double>(Clock::now() - made).count());
    std::fflush(stdout);
    Client c;
    const auto l0 = Clock::now();
    if (!open(c, 600s)) {
      std::cerr << "not logged in with the large tree\n";
      return 1;
    }
    const double loginMs = Ms(Clock::now() - l0);
    std::printf("log-in with the whole tree read: %.0f ms\n", loginMs);
    std::fflush(stdout);
    char lastName[32];
    // The last group made, g099_099 for a width of 100; its appearance is taken as the sign that
    // the branch is loaded.
    std::snprintf(lastName, sizeof lastName, "g%03d_099", width - 1);
    std::vector<double> page, direct, bytes;
    for (int k = 0; k < 3; ++k) {
      // A node with this text may be left from an earlier round, so its id is remembered and the
      // wait below asks for a different one.
      const std::string before = c.find("text", lastName);
      const std::uint64_t bytes0 = c.bytesReceived();
      const auto t0 = Clock::now();
      if (!Toggle(c, "Big")) return 1;
      // A lost page ends the wait as well, instead of letting it run for 600 s; the check after it
      // tells the two outcomes apart.
      if (!c.waitFor([&] {
            const std::string now = c.find("text", lastName);
            return (!now.empty() && now != before) || c.closed() || c.gone();
          }, 600s)) {
        std::cerr << "branch not loaded: refused " << c.refused() << ", closed " << c.closed() << ", gone " << c.gone()
                  << ", messages " << c.messages() << ", " << Ms(Clock::now() - t0) << " ms\n";
        return 1;
      }
      if (c.closed() || c.gone()) {
        std::cerr << "the page went away: closed " << c.closed() << ", gone " << c.gone() << ", messages "
                  << c.messages() << ", " << c.bytesReceived() << " bytes\n"
                  << wc.proc.Output().substr(0, 4000);
        return 1;
      }
      page.push_back(Ms(Clock::now() - t0));
      bytes.push_back(double(c.bytesReceived() - bytes0));
      // The branch is closed again and seen to be gone, so that the next round's first click opens
      // it.
      if (!Toggle(c, "Big") || !c.waitFor([&] { return TreeText(c, "g000").empty(); }, 30s)) return 1;
      const auto d0 = Clock::now();
      const std::size_t n = ReadBranch(ra.sync(), "/Big/");
      direct.push_back(Ms(Clock::now() - d0));
      // A different count is reported but does not stop the run. For a width of 100 the expected
      // number is 10,100.
      if (n != static_cast<std::size_t>(width * 101)) std::fprintf(stderr, "read %zu groups\n", n);
    }
    std::printf("the page's update for the branch: %.0f bytes\n", Median(bytes));
    std::printf("branch of %d groups: page %.0f ms, direct GetGroupsList %.0f ms (median of 3): %.1fx\n",
                width * 101, Median(page), Median(direct), Median(page) / Median(direct));

    // Rename through the page: Src to Dst; then the same calls directly: Dst back to Src.
    if (!Toggle(c, "Ren") || !Menu(c, "Src", "Rename group")) return 1;
    std::string d;
    if (!c.waitFor([&] {
          d = c.find("dialog", "Enter new group name...");
          return !d.empty() && c.visible(d) && EditsIn(c, d).size() == 1;
        }, 15s))
      return 1;
    c.type(EditsIn(c, d)[0], "Dst");
    // The clock starts after the name has been typed, so only the rename and the page's update are
    // timed.
    const auto r0 = Clock::now();
    c.event(d, "enter");
    // The new label must be visible and the old text gone; either one alone could be true halfway
    // through the update.
    if (!c.waitFor([&] { return !TreeText(c, "Dst").empty() && c.find("text", "Src").empty(); }, 300s)) {
      std::cerr << "rename not done\n";
      return 1;
    }
    const double renamePage = Ms(Clock::now() - r0);
    // Read before the direct rename moves the group back. V99 was written as "text 99", so the
    // printed value shows whether the page's rename carried it over.
    const std::string moved = ra.Value("/Ren/Dst/G9/V99");
    const auto m0 = Clock::now();
    // Going back from Dst to Src moves the same variables that the page has just moved, so the two
    // times are for equal work.
    const std::uint32_t rc = Move(ra.sync(), "/Ren/Dst/", "/Ren/Src/");
    ReadBranch(ra.sync(), "/Ren/");  // the page reads the parent's branch again
    const double renameDirect = Ms(Clock::now() - m0);
    std::printf("rename of 1,000 variables in 10 groups: page %.0f ms, direct %.0f ms: %.1fx (moved value \"%s\", rc %u)\n",
                renamePage, renameDirect, renameDirect > 0 ? renamePage / renameDirect : 0.0, moved.c_str(), rc);
  }
  return 0;
}
