// incidentlog against the store program: the tagged text, the life cycle in
// process, and queued incidents through the components host and the requests
// queue, in order, also across a store restart.
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "incidents/interfaces.h"
#include "incidents_impl.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// Must equal vxlincidents::kApplicationCode, since the records are selected by this instance name.
const std::string kApp = "VexlorIncidentsRegistrator_1.0";
// The name under which TearDown stops the queue service.
const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

struct Row {
  int level;
  std::string text;
};

// The records of the component, oldest first, with their levels.
std::vector<Row> Rows(const testkit::Store& store) {
  // Each call opens its own read-only connection and reads the whole list again. A database that
  // can't be opened or queried yet gives an empty list, which lets WaitRows poll while the store
  // is still starting.
  std::vector<Row> out;
  sqlite3* db = nullptr;
  const std::string path = store.dir() + "/kvdtracedb";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    // The store program may be writing to the same file, so a locked database is waited for up to
    // 2 s.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* st = nullptr;
    // The pattern leaves out other trace records of the component, such as the message about an
    // incident that was not written. Sorting by traceid makes the list usable for checks of the
    // order.
    if (sqlite3_prepare_v2(db,
                           "SELECT traceloglevel, tracevalue FROM tracetable WHERE instancename = ?1 "
                           "AND tracevalue LIKE '<app>%' ORDER BY traceid",
                           -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, kApp.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW) {
        // A NULL column comes back as a null pointer, which must not reach the std::string.
        const unsigned char* t = sqlite3_column_text(st, 1);
        out.push_back({sqlite3_column_int(st, 0), t ? reinterpret_cast<const char*>(t) : ""});
      }
    }
    // Harmless when the prepare failed, because finalizing a null statement does nothing.
    sqlite3_finalize(st);
  }
  // Also needed after a failed open, since SQLite usually hands out a handle then too.
  sqlite3_close(db);
  return out;
}

// Waits until there are at least n records. On a timeout it returns what was last read instead of
// failing, so callers check the size themselves; asking for exactly n there also catches a surplus
// record already present.
std::vector<Row> WaitRows(const testkit::Store& store, size_t n, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  std::vector<Row> rows;
  testkit::WaitFor([&] { return (rows = Rows(store)).size() >= n; }, timeout, std::chrono::milliseconds(100));
  return rows;
}

TEST(IncidentText, Table) {
  using vxlincidents::IncidentText;
  // The second case shows that a value made of tags can't add an element: "<nm>x</nm>" keeps its
  // ">" but loses each "<". The third has non-ASCII text and the largest 32-bit action.
  struct Case {
    std::u16string app, prf, nm, sc, ds, prt, thr, act, dt, text;
  } cases[] = {
      {u"VexlorScanSrv_1.0", u"", u"a.exe", u"1.2.3.4", u"me@x", u"POP3", u"EICAR", u"3", u"30.12.2026 10:00:00",
       u"<app>VexlorScanSrv_1.0</app><prf></prf><nm>a.exe</nm><sc>1.2.3.4</sc><ds>me@x</ds><prt>POP3</prt>"
       u"<thr>EICAR</thr><act>3</act><dt>30.12.2026 10:00:00</dt>"},
      {u"a", u"p", u"<nm>x</nm>", u"a&b", u"", u"", u"", u"0", u"",
       u"<app>a</app><prf>p</prf><nm>&lt;nm>x&lt;/nm></nm><sc>a&amp;b</sc><ds></ds><prt></prt><thr></thr>"
       u"<act>0</act><dt></dt>"},
      {u"", u"\u00c4rger \u4e2d", u"", u"", u"", u"", u"", u"4294967295", u"",
       u"<app></app><prf>\u00c4rger \u4e2d</prf><nm></nm><sc></sc><ds></ds><prt></prt><thr></thr>"
       u"<act>4294967295</act><dt></dt>"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.text, IncidentText(c.app, c.prf, c.nm, c.sc, c.ds, c.prt, c.thr, c.act, c.dt));
  }
}

// Runs a store program in its own temporary root and registers the hosts and the module, so both
// an in-process object and a hosted one can be activated.
class Incidents : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    // The setup asserts in steps, so a store that doesn't start ends it here, with the program's
    // output in the message.
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(hostingtest::SeedStore());
    RegisterServer("comphost");
    RegisterServer("reqqueue");
    RegisterModules({"libincidentlog.so"});
    if (std::getenv("VXL_KEEP_ROOT")) std::fprintf(stderr, "root %s\n", root_.path().c_str());
  }
  void TearDown() override {
    // The queue service and the host are stopped while the store and the root still exist, because
    // the members are destroyed only after TearDown.
    vxl::svc::StopService(kQueueService, 20000);
    StopHost();
    ::unsetenv("VXL_REQQUEUE_CONNECT_DELAY_MS");
  }

  // Gives an empty pointer when the host or the object can't be created. EXPECT is used because
  // ASSERT returns without a value and so can't stand in a function that returns one; callers
  // assert the pointer.
  ComPtr<IVXLIncidentsRegistrator> Hosted() {
    HRESULT hr = S_OK;
    auto host = CreateHost(&hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IVXLIncidentsRegistrator> r;
    if (host) {
      EXPECT_EQ(Activate(host.Get(), CLSID_VXLIncidentsRegistrator, &r), S_OK);
    }
    return r;
  }
  // The application and the profile go as byte strings and the rest as wide ones, as the interface
  // asks. The fixed values must match those in Expected.
  HRESULT Async(IVXLIncidentsRegistrator* r, const std::string& profile, const std::u16string& name,
                ULONG action = 1) {
    return r->RegisterIncidentAsync(Bytes("VexlorScanSrv_1.0"), Bytes(profile), Wide(name), Wide(u"src"),
                                    Wide(u"dst"), Wide(u"SMTP"), Wide(u"EICAR"), action, Wide(u"dt"));
  }
  // The narrow text that the record of a matching Async call should hold; the names used contain
  // nothing to escape.
  static std::string Expected(const std::string& profile, const std::string& name, ULONG action = 1) {
    return "<app>VexlorScanSrv_1.0</app><prf>" + profile + "</prf><nm>" + name +
           "</nm><sc>src</sc><ds>dst</ds><prt>SMTP</prt><thr>EICAR</thr><act>" + std::to_string(action) +
           "</act><dt>dt</dt>";
  }

  // The order of the members matters: store_ is built on root_, and destruction runs backwards, so
  // the root outlasts the store.
  testkit::TempRoot root_;
  hostingtest::StoreProgram store_{root_};
  ComThread com_;
};

// Walks one object through its states: not started, running, store gone, shut down. Incidents sent
// in the first and last state must leave no record.
TEST_F(Incidents, LifeCycleInProcess) {
  ComPtr<IVXLComponent> c;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLIncidentsRegistrator, nullptr, CLSCTX_INPROC_SERVER,
                             vxl::com::IidOf<IVXLComponent>(), c.PutVoid()),
            S_OK);
  ComPtr<IVXLIncidentsRegistrator> r;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLIncidentsRegistrator>(), r.PutVoid()), S_OK);
  ComPtr<IDispatch> d;
  ASSERT_EQ(c->QueryInterface(IID_IDispatch, d.PutVoid()), S_OK);
  // The object answers IDispatch with its incidents interface, so late-bound callers reach the
  // same methods.
  EXPECT_EQ(static_cast<void*>(d.Get()), static_cast<void*>(r.Get())) << "IDispatch is the own interface";

  // Widening char by char is enough for the ASCII names used here.
  auto sync = [&](const std::string& name) {
    return r->RegisterIncidentSync(Bytes("VexlorScanSrv_1.0"), Bytes("p"), Wide(std::u16string(name.begin(), name.end())),
                                   Wide(u"src"), Wide(u"dst"), Wide(u"SMTP"), Wide(u"EICAR"), 1, Wide(u"dt"));
  };
  EXPECT_EQ(sync("before"), S_OK) << "not running: 87 passes as S_OK";
  EXPECT_EQ(c->Initialize(), S_OK);
  // A second Initialize while running is accepted and changes nothing for the incidents that
  // follow.
  EXPECT_EQ(c->Initialize(), S_OK);
  EXPECT_EQ(sync("running"), S_OK);
  // The application name sent as wide text arrives cut to its first character.
  EXPECT_EQ(r->RegisterIncidentSync(Wide(u"VexlorScanSrv_1.0"), Bytes("\xc3\x84rger"), Wide(u"w"), Wide(u""),
                                    Wide(u""), Wide(u""), Wide(u""), 3, Wide(u"")),
            S_OK);
  // Null texts are empty values.
  EXPECT_EQ(r->RegisterIncidentSync(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr), S_OK);
  // Three of the four calls so far count: "running", the one with the wide name and the one with
  // null texts. "before" was sent too early to be written, so "running" is the first row.
  auto rows = WaitRows(store_, 3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].text, "<app></app><prf></prf><nm></nm><sc></sc><ds></ds><prt></prt><thr></thr><act>0</act><dt></dt>");
  EXPECT_EQ(rows[0].level, -2);
  EXPECT_EQ(rows[0].text, Expected("p", "running"));
  EXPECT_EQ(rows[1].text,
            "<app>V</app><prf>\xc3\x84rger</prf><nm>w</nm><sc></sc><ds></ds><prt></prt><thr></thr><act>3</act><dt></dt>");
  // A store that does not take the incident within the retry window: a failure, not S_OK.
  {
    // With quick failures the one-second pauses make the call last about 2 s; the bound of 1400 ms
    // below only proves that it did not give up at once.
    testkit::ScopedEnv retry("VXL_INCIDENT_RETRY_MS", "1500");
    ASSERT_EQ(store_.Stop(), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sync("store gone"), E_FAIL);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  }
  // The store runs again before the shutdown checks, so an incident wrongly written after ShutDown
  // could reach it and be counted.
  ASSERT_TRUE(store_.Start()) << store_.Output();
  EXPECT_EQ(c->ShutDown(), S_OK);
  EXPECT_EQ(c->ShutDown(), S_OK);
  // Shutting down is final for this object: a repeated ShutDown is fine, but it can't be started
  // again.
  EXPECT_EQ(c->Initialize(), E_ABORT);
  EXPECT_EQ(sync("after"), S_OK);
  // A missing record can't be waited for, so a stray write gets half a second to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Still the same three: "before", "store gone" and "after" left nothing behind.
  EXPECT_EQ(Rows(store_).size(), 3u) << "nothing written outside the running state";
}

TEST_F(Incidents, QueuedInOrderAcrossAStoreRestart) {
  // Far longer than the outage of about 1.5 s below, so no queued incident should run out of
  // tries. It is set before Hosted so that processes started from here can inherit it.
  testkit::ScopedEnv retry("VXL_INCIDENT_RETRY_MS", "30000");
  auto r = Hosted();
  ASSERT_TRUE(r);
  // The first incident is awaited alone, which shows that the whole route works before the store
  // is stopped.
  ASSERT_EQ(Async(r.Get(), "\xc3\x84rger \xe4\xb8\xad", u"first"), S_OK);
  auto rows = WaitRows(store_, 1);
  ASSERT_EQ(rows.size(), 1u) << store_.Output();
  EXPECT_EQ(rows[0].level, -2);
  EXPECT_EQ(rows[0].text, Expected("\xc3\x84rger \xe4\xb8\xad", "first")) << "a non-ASCII profile survives";

  // Two digits keep the names the same length: i = 37 gives "n37". These calls only queue, so the
  // loop can finish well before the records are written.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(Async(r.Get(), "p", u"n" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10)), S_OK);
  // The store goes away and comes back while the ordered thread writes.
  ASSERT_EQ(store_.Stop(), 0);
  // Longer than the one-second pause between tries, so a writer that fails early in the outage
  // gets to retry while the store is still away.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(store_.Start()) << store_.Output();
  for (int i = 50; i < 100; ++i) ASSERT_EQ(Async(r.Get(), "p", u"n" + std::u16string(1, u'0' + i / 10) + std::u16string(1, u'0' + i % 10)), S_OK);
  // 101 is the first incident plus the 50 queued before the outage and the 50 after it. The longer
  // timeout leaves room for the restart and the retries.
  rows = WaitRows(store_, 101, std::chrono::seconds(120));
  ASSERT_EQ(rows.size(), 101u) << store_.Output();
  for (int i = 0; i < 100; ++i) {
    std::string n = "n" + std::string(1, '0' + i / 10) + std::string(1, '0' + i % 10);
    // Row 0 is "first", so incident i stands at 1 + i: "n37" is rows[38]. A lost, doubled or
    // overtaken incident would shift the rows and fail here or at the size check.
    EXPECT_EQ(rows[1 + i].text, Expected("p", n)) << i;
    EXPECT_EQ(rows[1 + i].level, -2);
  }
}

}  // namespace
