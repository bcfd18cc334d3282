// The incidents and quarantine pages of "/admin" (see README.md):
//  - `pushes` (2,000) incidents written while the incidents page is open: incidents per
//    second until the last row is at the test client, against a store client's own
//    trace listener in the same run;
//  - `incidents` (100,000) incidents in the window: Refresh until the first rows are at
//    the test client, and the web console's peak RSS, at "RowMaxNumber" 1000 (the
//    default) and at `incidents`; against the same GetTrace through a bare
//    SyncTraceManager and raw SQLite selecting the same rows from the store's trace
//    database (oldest first, limited);
//  - `objects` (1,050) quarantined objects: Refresh until the table holds the first
//    1000, against quarclient's GetQuarantinedList alone.
//
//   incidents_bench [incidents] [pushes] [objects]
#include <sqlite3.h>
#include <sys/stat.h>

#include <mutex>

#include "../../components/quarantineclient/tests/engine_run.h"
#include "console_fixture.h"
#include "quarantineclient/quarantiner.h"
#include "support/mb_connector.h"
#include "support/singleton.h"

using namespace consolebench;
using wttest::Client;

namespace {

// The connector joins under this name, and both the trace filter and the SQL query select by it,
// so all three must use the same one.
const char kIncidents[] = "VexlorIncidentsRegistrator_1.0";
// Each write of this variable is followed by a start or restart of the console; a running one
// would keep the old limit.
const char kRowMax[] = "/AdminWebConsole_1.0/Application Localization/RowMaxNumber";

// Builds an incident record that differs only in its name. The characters are widened one by one,
// which is right for ASCII, so the name must be ASCII too.
std::u16string Incident(const std::string& name) {
  const std::string t = "<app>Mail</app><prf>Default</prf><nm>" + name +
                        "</nm><sc>a@example.org</sc><ds>b@example.org</ds><prt>SMTP</prt><thr>Eicar-Test-Signature"
                        "</thr><act>0</act><dt>now</dt>";
  return std::u16string(t.begin(), t.end());
}

// The store client's own listener: counts the incident records as they arrive.
class Counter : public QVN::MS::TraceEventsListener {
 public:
  // Counts the records whose name starts with "push", so other incidents do not disturb the total.
  // The mutex guards the counters, which main polls through Done while records arrive.
  void OnTraces(QVN::MS::TraceManager*, QVN::MS::TraceList* list) override {
    if (!list) return;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      QVN::MS::Trace* t = list->GetItem(i);
      if (!t) continue;
      const char* text = t->GetText();
      std::lock_guard<std::mutex> l(m_);
      // The count rises only when the text matches, because && stops before the increment
      // otherwise. The time is taken at the record that reaches want_.
      if (text && std::string(text).find("<nm>push") != std::string::npos && ++seen_ == want_) last_ = Clock::now();
      t->Release();
    }
  }
  // Has to run before the first incident is written; a record that arrives earlier would be wiped
  // from the count.
  void Expect(int count) {
    std::lock_guard<std::mutex> l(m_);
    want_ = count;
    seen_ = 0;
  }
  // Hands out the time noted at arrival, so the moment of the call does not affect the
  // measurement. The time is written only when the result is true.
  bool Done(Clock::time_point* at) {
    std::lock_guard<std::mutex> l(m_);
    if (seen_ < want_) return false;
    *at = last_;
    return true;
  }

 private:
  std::mutex m_;
  int want_ = 0, seen_ = 0;
  Clock::time_point last_;
};

std::string ItemView(Client& c) {
  // The page's table, not the console's tree (an item view too).
  for (auto& n : c.all("itemview"))
    if (c.visible(n.id) && n.props.value("cls", "").find("treeview") == std::string::npos) return n.id;
  return "";
}
// Reads the row count the page reports for its table; with no table visible it is 0, so callers
// can poll it while the page is still loading.
int RowCount(Client& c) {
  const std::string v = ItemView(c);
  return v.empty() ? 0 : c.node(v)->props.value("rc", 0);
}
// Logs in, picks an entry of the console and waits for its page. The text "Quarantine" serves as
// the sign that the entries are there, whichever one is asked for, and the Refresh button as the
// sign that the page is ready.
bool OpenEntry(Client& c, int port, const std::string& entry) {
  std::string err;
  if (!c.open(port, "/admin", &err) || !Login(c, "zero", "pw-zero") ||
      !c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 60s))
    return false;
  // The entry's text may be on the page more than once. Selected ones are passed over, and of the
  // rest the last match is clicked.
  std::string item;
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == entry && c.visible(n.id) && n.props.value("cls", "").find("selected") == std::string::npos)
      item = n.id;
  c.click(item);
  return c.waitFor([&] { return !Shown(c, "button", "Refresh").empty(); }, 60s);
}
// Refresh, then until the table shows `rows` rows (0: any) and Refresh is back; the time.
double RefreshUntil(Client& c, int rows) {
  const std::string refresh = Shown(c, "button", "Refresh");
  const auto t0 = Clock::now();
  c.click(refresh);
  // The button goes while the read runs; the first rows come with its end.
  c.waitFor([&] { return Shown(c, "button", "Refresh").empty(); }, 2s);
  // Rows alone would not do: the table may still hold those of an earlier read. The Refresh button
  // must be back as well, which marks the end of this one. After 600 s the result is -1.
  if (!c.waitFor([&] { return (rows ? RowCount(c) >= rows : RowCount(c) > 0) && !Shown(c, "button", "Refresh").empty(); },
                 600s))
    return -1;
  return Ms(Clock::now() - t0);
}

// Returns the first match below root without its line end, or an empty string when there is none,
// which the SQLite reading then reports as -1.
std::string FindFile(const std::string& root, const std::string& name) {
  std::string out;
  if (FILE* p = popen(("find '" + root + "' -name '" + name + "' -type f 2>/dev/null | head -1").c_str(), "r")) {
    char buf[4096];
    if (fgets(buf, sizeof buf, p)) out = buf;
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int incidents = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100000;
  const int pushes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  const int objects = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1050;
  // Line buffering makes each result appear as soon as it is printed, even when the output goes to
  // a file or a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  SeededStore seeded;
  if (!seeded.Start()) return 1;
  testkit::Store& store = *seeded.store;
  testkit::StoreConsole rc;
  if (!rc.Connect(store)) return 1;
  // Room for every pushed row (read when the console starts).
  rc.SetUInt32(kRowMax, static_cast<std::uint32_t>(std::max(pushes, 1000)));
  WebConsole wc;
  if (!wc.Install(seeded.root.path() + "/WebConsole", 30) || !wc.Start(store)) return 1;
  // Not const, because each restart of the console gives a new process and the memory figures must
  // be read from that one.
  pid_t pid = wc.proc.pid();
  store.Join();
  auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
  if (!connector.Connect(kIncidents, nullptr, u"")) {
    std::cerr << "registrator not joined\n";
    return 1;
  }

  // ---- pushes
  {
    Client c;
    if (!OpenEntry(c, wc.port, "Incidents")) return 1;
    auto* container = CreateContainer();
    QVN::IBase* p = nullptr;
    container->GetInterface(QVN::MS::IID_SyncClient, &p);
    auto* sync = static_cast<QVN::MS::SyncClient*>(p);
    container->GetInterface(QVN::MS::IID_SyncTraceManager, &p);
    auto* traces = static_cast<QVN::MS::SyncTraceManager*>(p);
    container->GetInterface(QVN::MS::IID_ConnectionPointContainer, &p);
    auto* points = static_cast<QVN::MS::ConnectionPointContainer*>(p);
    Counter counter;
    // The order matters: the connection comes first, then the counter is registered, then
    // notifications are switched on. Any failure stops the rest.
    if (!sync || !traces || !points || sync->Connect(store.Remote().c_str(), "zero", "pw-zero") != 0 ||
        points->Advise(QVN::MS::IID_TraceEventsListener, &counter) != 0 || traces->SetNotify() != 0) {
      std::cerr << "listener not set up\n";
      return 1;
    }
    // The table may already hold rows, so the wait below is for growth by the number of pushes,
    // not for a total.
    const int before = RowCount(c);
    counter.Expect(pushes);
    const auto t0 = Clock::now();
    for (int i = 0; i < pushes; ++i) connector.WriteIncident(Incident("push" + std::to_string(i)));
    const auto sent = Clock::now();
    const bool page = c.waitFor([&] { return RowCount(c) >= before + pushes; }, 300s);
    const auto pageAt = Clock::now();
    Clock::time_point bareAt;
    const bool direct = testkit::WaitFor([&] { return counter.Done(&bareAt); }, 120s);
    // The counter is a local of this block, so notifications end and it is unregistered before the
    // block is left.
    traces->RemoveNotify();
    points->Unadvise(QVN::MS::IID_TraceEventsListener, &counter);
    sync->Disconnect();
    points->Release();
    traces->Release();
    sync->Release();
    container->Release();
    if (!page || !direct) {
      std::cerr << "pushed records missing: page " << RowCount(c) - before << " of " << pushes << "\n";
      return 1;
    }
    std::printf("== %d pushed incidents (written in %.0f ms)\n", pushes, Ms(sent - t0));
    // The last figure is the listener's time over the page's, which equals the page's rate over
    // the listener's: 2 s against 4 s prints 0.50.
    std::printf("  at the page: %.0f/s (last after %.0f ms); at a store client's listener: %.0f/s (%.0f ms); %.2f\n",
                pushes / std::chrono::duration<double>(pageAt - t0).count(), Ms(pageAt - t0),
                pushes / std::chrono::duration<double>(bareAt - t0).count(), Ms(bareAt - t0),
                std::chrono::duration<double>(bareAt - t0).count() / std::chrono::duration<double>(pageAt - t0).count());
    c.close();
  }

  // ---- a read of the window
  {
    const auto w0 = Clock::now();
    // The pushed incidents are in the window already, so only the difference is written: 98,000
    // more for 100,000 incidents and 2,000 pushes, named inc2000 to inc99999.
    for (int i = pushes; i < incidents; ++i) connector.WriteIncident(Incident("inc" + std::to_string(i)));
    const int total = std::max(incidents, pushes);
    // Waits for the last incident to reach the store, so that the reads below do not run while the
    // window is still filling.
    if (!store.WaitTrace(kIncidents, "inc" + std::to_string(incidents - 1))) {
      std::cerr << "incidents not stored\n";
      return 1;
    }
    std::printf("\n== %d incidents in the window (written in %.1f s)\n", total,
                std::chrono::duration<double>(Clock::now() - w0).count());
    // The same query as the page's, through a bare client.
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    // The local midnight is converted with timegm, so the bounds are local wall-clock times
    // counted as if they were UTC. Adding 86,399 s gives 23:59:59 of the same day.
    const std::uint64_t from = static_cast<std::uint64_t>(timegm(&tm)), to = from + 86399;
    // Each call makes its own client and connection, and the clock starts after the connection is
    // up. The filter, the read and the walk over the texts are timed. A failed connection gives
    // -1.
    auto bare = [&](std::uint32_t limit) {
      auto* container = CreateContainer();
      QVN::IBase* p = nullptr;
      container->GetInterface(QVN::MS::IID_SyncClient, &p);
      auto* sync = static_cast<QVN::MS::SyncClient*>(p);
      container->GetInterface(QVN::MS::IID_SyncTraceManager, &p);
      auto* traces = static_cast<QVN::MS::SyncTraceManager*>(p);
      double ms = -1;
      if (sync->Connect(store.Remote().c_str(), "zero", "pw-zero") == 0) {
        const auto t0 = Clock::now();
        QVN::MS::TraceFilter* f = traces->CreateFilter();
        f->AddInstanceName(kIncidents);
        f->AddLogLevel(-2);
        f->SetTimeTo(to);
        f->SetTimeFrom(from);
        QVN::MS::TraceList* list = nullptr;
        std::size_t bytes = 0;
        if (traces->GetTrace(f, &list) == 0 && list) {
          // The limit is not part of the filter: GetTrace returns its whole list, and the limit
          // only bounds how many items are walked.
          for (std::uint32_t i = 0; i < std::min(list->GetCount(), limit); ++i)
            if (QVN::MS::Trace* t = list->GetItem(i)) {
              // Measuring each text makes the walk read all of it, as a client that shows the rows
              // would.
              bytes += std::strlen(t->GetText() ? t->GetText() : "");
              t->Release();
            }
          list->Release();
        }
        f->Release();
        ms = Ms(Clock::now() - t0);
        (void)bytes;
        sync->Disconnect();
      }
      traces->Release();
      sync->Release();
      container->Release();
      return ms;
    };
    const std::string db = FindFile(seeded.root.path(), "kvdtracedb");
    // Makes the same selection as the filter above, with the same instance name, level and time
    // bounds. Opening the database is outside the timed span; preparing, stepping and closing are
    // inside. A missing database or an empty result gives -1.
    auto raw = [&](std::uint32_t limit) {
      sqlite3* h = nullptr;
      if (db.empty() || sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1.0;
      const auto t0 = Clock::now();
      sqlite3_stmt* st = nullptr;
      sqlite3_prepare_v2(h,
                         "SELECT tracetime, tracevalue FROM tracetable WHERE instancename = ? AND traceloglevel = -2 "
                         "AND tracetime BETWEEN ? AND ? ORDER BY tracetime, traceid LIMIT ?",
                         -1, &st, nullptr);
      // SQLITE_STATIC tells SQLite not to copy the name; the constant outlives the statement, so
      // that holds.
      sqlite3_bind_text(st, 1, kIncidents, -1, SQLITE_STATIC);
      sqlite3_bind_int64(st, 2, static_cast<sqlite3_int64>(from));
      sqlite3_bind_int64(st, 3, static_cast<sqlite3_int64>(to));
      sqlite3_bind_int64(st, 4, limit);
      std::size_t rows = 0;
      while (sqlite3_step(st) == SQLITE_ROW) ++rows;
      sqlite3_finalize(st);
      sqlite3_close(h);
      return rows ? Ms(Clock::now() - t0) : -1.0;
    };
    for (std::uint32_t limit : {1000u, static_cast<std::uint32_t>(total)}) {
      // The console reads "RowMaxNumber" when it starts.
      rc.SetUInt32(kRowMax, limit);
      // The restart makes the console read the new limit, and it also gives each limit a fresh
      // process, so the peak of the first round cannot show up in the second.
      wc.proc.Stop();
      if (!wc.Start(store)) return 1;
      pid = wc.proc.pid();
      Client c;
      if (!OpenEntry(c, wc.port, "Incidents")) return 1;
      const long rssBefore = RssKb(pid);
      // Waits for the smaller of the limit and the total. With only 500 incidents and a limit of
      // 1000, a wait for 1000 rows would never end well.
      const double page = RefreshUntil(c, static_cast<int>(std::min<std::uint32_t>(limit, total)));
      const long peak = PeakRssKb(pid);
      const double client = bare(limit);
      const double sql = raw(limit);
      std::printf("  RowMaxNumber %u: Refresh until the rows are shown %.0f ms; bare GetTrace %.0f ms (%.1fx); "
                  "raw SQLite %.1f ms\n",
                  limit, page, client, client > 0 ? page / client : 0, sql);
      std::printf("    webconsole RSS %ld kB before, peak %ld kB\n", rssBefore, peak);
      c.close();
    }
  }
  connector.Disconnect();

  // ---- the quarantine
  {
    qrtest::EngineRun engine(seeded.root);
    if (!engine.Start()) {
      std::cerr << "engine: " << engine.Output();
      return 1;
    }
    QVN::CQuarantiner q;
    q.SetApplication(VexlorScan_app_console);
    const std::string body(68, 'x');
    std::string additional;
    // Each call adds one part to the same string, so the order of the parts is the order in the
    // finished data.
    for (const char* part : {"a@example.org", "b@example.org", "SMTP"}) QVN::CQuarantiner::PrepareAdditionalData(additional, part);
    for (int i = 0; i < objects; ++i)
      q.QuarantineBuffer("object" + std::to_string(i) + ".bin", body.data(), body.size(), "Eicar-Test-Signature",
                         additional);
    // The loop above left the limit at the total number of incidents, so it is put back to 1000
    // and the console restarted before the quarantine page is timed.
    rc.SetUInt32(kRowMax, 1000);
    wc.proc.Stop();
    if (!wc.Start(store)) return 1;
    Client c;
    if (!OpenEntry(c, wc.port, "Quarantine")) return 1;
    // With 1,050 objects the table stops at 1000, so that is the number to wait for; with fewer
    // objects it is all of them.
    const int shown = std::min(objects, 1000);
    std::vector<double> page, list;
    for (int round = 0; round < 3; ++round) {
      page.push_back(RefreshUntil(c, shown));
      const auto t0 = Clock::now();
      QVN::QuarantinedList l;
      q.GetQuarantinedList(l);
      list.push_back(Ms(Clock::now() - t0));
      // The direct list is not cut at 1000: it must hold every object that was put in, or the
      // comparison is given up.
      if (static_cast<int>(l.size()) != objects) {
        std::cerr << "quarantine holds " << l.size() << "\n";
        return 1;
      }
    }
    // Sorted so that index 0 is the shortest time. The two lists are sorted separately, so the
    // best page time and the best list time may come from different rounds.
    std::sort(page.begin(), page.end());
    std::sort(list.begin(), list.end());
    std::printf("\n== %d quarantined objects, %d shown\n", objects, shown);
    std::printf("  Refresh until the table holds them: %.0f ms (best of 3); GetQuarantinedList alone %.0f ms; %.1fx\n",
                page[0], list[0], list[0] > 0 ? page[0] / list[0] : 0);
    c.close();
  }
  return 0;
}
