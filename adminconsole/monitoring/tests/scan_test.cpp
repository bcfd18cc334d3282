// The incidents and quarantine pages on what a real scan left: the scanning service's
// own test world (the store, the engine stand-in with libclamav, comphost with the real
// incidents registrator and quarantine, reqqueue, scansvc), webconsole -d with the
// plug-in on the same store, the pages driven through the protocol test client. The
// file is scanned through ProceedDataInFile, as a filter hands one over.
#include <gtest/gtest.h>
#include <dirent.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <functional>
#include <iostream>
#include <thread>

#include "quarantineclient/quarantiner.h"
#include "records/data_info.h"
#include "service_world.h"
#include "world_console.h"

using namespace std::chrono_literals;
using namespace scansvctest;
using namespace VXLCORE;
using worldconsole::Console;
using wttest::Client;

namespace {

const std::string kName = "<b>&x.com";

std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.push_back(e->d_name);
    ::closedir(d);
  }
  return out;
}

// The window's begin a few days back.
void WidenWindow(Client& c) {
  std::vector<std::string> edits;
  for (auto& n : c.all("lineedit"))
    if (c.visible(n.id) && n.props.value("v", "").size() == 10) edits.push_back(n.id);  // dd.MM.yyyy
  std::sort(edits.begin(), edits.end(),
            [](auto& x, auto& y) { return worldconsole::IdNumber(x) < worldconsole::IdNumber(y); });
  ASSERT_EQ(edits.size(), 2u);
  const std::time_t t = std::time(nullptr) - 3 * 86400;
  std::tm tm{};
  localtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%d.%m.%Y", &tm);
  c.type(edits[0], day);
}

QVN::QuarantinedList Quarantined() {
  QVN::CQuarantiner q;
  q.SetApplication(VexlorScan_app_console);
  QVN::QuarantinedList list;
  q.GetQuarantinedList(list);
  return list;
}

class IncidentsFromAScan : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world_ = new ServiceWorld();
    // The engine looks at its signature folder every second (a minute by default).
    world_->checkBasesSeconds_ = 1;
    console_ = new Console();
    // The real registrator and quarantine take the class ids of the scan tests' module.
    if (!world_->Prepare()) {
      error_ = world_->error();
      return;
    }
    componenttest::RegisterModules({"libincidentlog.so", "libquarstore.so"});
    world_->store_.SetInt32(kProfiles + "Default/Antivirus/AntivirusIncurableAction", 0);
    // The version report collected again soon after each one.
    world_->store_.SetUInt32(kSettings + "UpdatePeriodInSec", 5);
    if (!world_->StartScanService())
      error_ = world_->error();
    else if (!console_->Start(*world_))
      error_ = console_->error();
    else
      started_ = true;
  }
  static void TearDownTestSuite() {
    delete console_;
    console_ = nullptr;
    delete world_;
    world_ = nullptr;
  }
  // Each case starts from an empty quarantine, whatever an earlier one left there (one that
  // failed half-way leaves its object, and the next case would count it as its own).
  void SetUp() override {
    ASSERT_TRUE(started_) << error_;
    EmptyQuarantine();
  }
  static void EmptyQuarantine() {
    if (Quarantined().empty()) return;
    QVN::CQuarantiner q;
    q.SetApplication(VexlorScan_app_console);
    q.DeleteAll();
    ASSERT_TRUE(testkit::WaitFor([] { return Quarantined().empty(); }, 30s));
  }

  // EICAR in a file of that name, scanned as a filter hands it over; the virus verdict.
  int ScanEicarFile() {
    componenttest::ComThread com;
    auto host = componenttest::CreateHost();
    vxl::com::ComPtr<IVXLScanService> svc;
    if (!host || componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc) != S_OK) return -1;
    const std::string folder = world_->root_ / "in";
    vxl::MakeDirs(folder);
    const std::string file = folder + "/" + kName;
    testkit::WriteFile(file, enginetest::Eicar());
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(std::u16string(u"a@example.org"));
    info.SetValue<sdpDataDestination>(std::u16string(u"b@example.org"));
    info.SetValue<sdpTransProtocolName>(std::u16string(u"SMTP"));
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
    DetailDataInfo details;
    details.SetValue<ddpFileName>(vxl::FromUtf8(kName));
    details.SetValue<ddpUrlIsUnicode>(false);
    CComBSTR path(vxl::FromUtf8(file));
    CComBSTR infoBytes = componenttest::RecordBytes(info);
    CComBSTR detailBytes = componenttest::RecordBytes(details);
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    int virus = -1;
    if (svc->ProceedDataInFile(path, &changed, infoBytes, detailBytes, &executed, &result, &updated) == S_OK) {
      ProceedResultInfo r;
      LoadDataInfoFromBSTR(result, r);
      virus = r.GetValue<prpVirusResult>();
    }
    if (virus == 1) {
      ++incidents_;
      ++infectedCounted_;
    }
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
    return virus;
  }

  static ServiceWorld* world_;
  static Console* console_;
  static std::string error_;
  static bool started_;
  // The incidents the suite's scans have logged so far (each EICAR verdict logs one).
  static std::size_t incidents_;
  // The infected objects the scanning service has counted since the Statistics page's last Clear.
  static std::size_t infectedCounted_;
};
ServiceWorld* IncidentsFromAScan::world_ = nullptr;
Console* IncidentsFromAScan::console_ = nullptr;
std::string IncidentsFromAScan::error_;
bool IncidentsFromAScan::started_ = false;
std::size_t IncidentsFromAScan::incidents_ = 0;
std::size_t IncidentsFromAScan::infectedCounted_ = 0;

const auto Dump = Console::Dump;
const auto Shown = Console::Shown;
const auto Rows = Console::Rows;

// Refreshes the page until a read shows what `shown` asks for, within a minute: what a scan
// leaves (an incident, a statistic) reaches the store a little after its verdict, so a read
// may come before it. A click's read is looked at once the page answered the click (until
// then the page still shows the read before, with the button reading "Refresh") and the
// button reads "Refresh" again; the next click waits for that too.
bool RefreshUntil(Client& c, const std::function<bool()>& shown) {
  return testkit::WaitFor(
      [&] {
        const std::string refresh = Shown(c, "button", "Refresh");
        if (refresh.empty()) {
          c.waitFor([&] { return !Shown(c, "button", "Refresh").empty(); }, 2s);
          return false;
        }
        const int before = c.messages();
        c.click(refresh);
        return c.waitFor([&] { return c.messages() > before && !Shown(c, "button", "Refresh").empty() && shown(); },
                         2s);
      },
      60s);
}

// Waits until the store lists the incidents of every earlier scan of the suite: each reaches
// it a little after its verdict. A page opened then lists them all in its first read, and
// no read of the page is still running when the next scan's row is pushed (a read that
// ends after the push puts the table of its own time in place of the pushed row).
::testing::AssertionResult IncidentsStored(ServiceWorld& world, std::size_t count) {
  testkit::StoreConsole rc;
  if (!rc.Connect(world.store_.program())) return ::testing::AssertionFailure() << "no store console";
  std::size_t found = 0;
  const bool all = testkit::WaitFor(
      [&] {
        found = 0;
        for (const auto& r : rc.Traces("VexlorIncidentsRegistrator_1.0", ""))
          if (r.level == -2) ++found;
        return found >= count;
      },
      60s, 200ms);
  if (!all || found != count)
    return ::testing::AssertionFailure() << "the store lists " << found << " incidents, the suite logged " << count;
  return ::testing::AssertionSuccess();
}

// The page's values in widget order: four load rows, then the scan results, the first of
// which is "Scanned objects" and the fifth "Infected objects".
const std::size_t kScannedRow = 4, kInfectedRow = 8;

// The number a row of the open Statistics page shows, -1 when it shows none.
long ShownCount(Client& c, std::size_t row) {
  std::vector<std::pair<long, std::string>> found;
  for (auto& n : c.all("text"))
    if (n.props.value("cls", "") == "stat-value") found.emplace_back(worldconsole::IdNumber(n.id), c.textOf(n.id));
  if (found.size() <= row) return -1;
  std::sort(found.begin(), found.end());
  try {
    return std::stol(found[row].second);
  } catch (...) {
    return -1;
  }
}

}  // namespace

TEST_F(IncidentsFromAScan, PushedRowQuarantinedObjectRestoredAndDeleted) {
  // The page opens once the store lists the incidents of the suite's earlier scans: its
  // first read (ended when the page opens) lists them all, and no read runs when the row
  // is pushed.
  const std::size_t before = incidents_;
  ASSERT_TRUE(IncidentsStored(*world_, before));
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Incidents", "text", "Begin date:"));
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == before; }, 15s)) << before << Dump(c);

  ASSERT_EQ(ScanEicarFile(), 1);
  // The open page gets the row pushed, the name as the filter gave it.
  auto expectRow = [&](const std::vector<std::string>& row) {
    EXPECT_EQ(row[1], kName);
    EXPECT_EQ(row[4], "Eicar-Test-Signature");
    EXPECT_EQ(row[5], "Moved to quarantine");
    EXPECT_EQ(row[6], "SMTP");
    EXPECT_EQ(row[7], "Default");
  };
  ASSERT_TRUE(c.waitFor([&] { return Rows(c).size() == before + 1; }, 60s)) << Dump(c) << console_->Output();
  expectRow(Rows(c).front());  // the newest first
  // The row is pushed as the registrator sends it; the store's list has it once written,
  // which may come later: a read without it is made again.
  ASSERT_TRUE(RefreshUntil(c, [&] { return Rows(c).size() == before + 1; })) << Dump(c);
  expectRow(Rows(c).front());  // the newest first

  // The quarantine page lists the object the scan moved there.
  ASSERT_TRUE(testkit::WaitFor([] { return Quarantined().size() == 1; }, 30s));
  Client q;
  ASSERT_TRUE(console_->OpenPage(q, "Quarantine", "text", "Begin date:"));
  WidenWindow(q);
  q.click(Shown(q, "button", "Refresh"));
  ASSERT_TRUE(q.waitFor([&] { return Rows(q).size() == 1 && !Shown(q, "button", "Refresh").empty(); }, 60s))
      << Dump(q);
  // The quarantine keeps the name after the last character a file name cannot hold.
  auto row = Rows(q)[0];
  EXPECT_EQ(row[1], "&x.com");
  EXPECT_EQ(row[2], "a@example.org");
  EXPECT_EQ(row[3], "b@example.org");
  EXPECT_EQ(row[4], "Eicar-Test-Signature");
  EXPECT_EQ(row[5], std::to_string(enginetest::Eicar().size()));
  EXPECT_EQ(row[6], "SMTP");

  // Restore, twice in a row, each confirmed: exactly the scanned bytes, sent once, nothing left behind.
  const std::string view = Console::ItemView(q);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    q.event(view, "iclick", {{"r", 0}, {"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
    q.event(view, "iup", {{"r", 0}, {"c", 1}, {"x", 40}, {"y", 40}, {"b", 2}, {"m", 0}});
    std::string restore;
    ASSERT_TRUE(q.waitFor([&] { return !(restore = Shown(q, "menuitem", "Restore")).empty(); })) << Dump(q);
    const std::size_t scripts = q.scripts().size();
    q.event(restore, "select");
    // Restore asks first; the copy is sent on its Ok.
    std::string confirm;
    ASSERT_TRUE(q.waitFor([&] { return !(confirm = Shown(q, "button", "Ok")).empty(); })) << Dump(q);
    q.click(confirm);
    ASSERT_TRUE(q.waitFor([&] { return q.scripts().size() > scripts && !Console::ResourceUrl(q).empty(); }, 30s))
        << Dump(q);
    const std::string url = Console::ResourceUrl(q);
    EXPECT_NE(wttest::httpsGet(console_->port(), url).status, 200);  // not without the session's cookie
    auto got = wttest::httpsGet(console_->port(), url, q.cookie());
    EXPECT_EQ(got.status, 200) << got.error;
    EXPECT_EQ(got.body, enginetest::Eicar());
    EXPECT_EQ(got.headers["content-type"], "application/octet-stream");
    EXPECT_NE(got.headers["content-disposition"].find("attachment"), std::string::npos);
    EXPECT_NE(got.headers["content-disposition"].find("x.com"), std::string::npos) << got.headers["content-disposition"];
    EXPECT_EQ(wttest::httpsGet(console_->port(), url, q.cookie()).status, 404);
    EXPECT_TRUE(FilesIn(console_->dir() + "/restore").empty());
    for (const std::string& f : FilesIn(console_->dir() + "/root"))
      EXPECT_EQ(f.find("quarantine"), std::string::npos) << f;  // nothing under the document root
    ASSERT_TRUE(q.waitFor([&] { return !Shown(q, "button", "Refresh").empty(); }, 15s));
  }
  EXPECT_EQ(Quarantined().size(), 1u);

  // Delete, confirmed: gone from the engine's quarantine and from the table.
  q.event(view, "iclick", {{"r", 0}, {"c", 1}, {"x", 1}, {"y", 1}, {"b", 0}, {"m", 0}});
  q.event(view, "iup", {{"r", 0}, {"c", 1}, {"x", 40}, {"y", 40}, {"b", 2}, {"m", 0}});
  std::string del;
  ASSERT_TRUE(q.waitFor([&] { return !(del = Shown(q, "menuitem", "Delete")).empty(); })) << Dump(q);
  q.event(del, "select");
  std::string ok;
  ASSERT_TRUE(q.waitFor([&] { return !(ok = Shown(q, "button", "Ok")).empty(); })) << Dump(q);
  q.click(ok);
  ASSERT_TRUE(testkit::WaitFor([] { return Quarantined().empty(); }, 30s));
  EXPECT_TRUE(Rows(q).empty() || q.waitFor([&] { return Rows(q).empty(); }, 15s)) << Dump(q);
}

// The same in chromium (Playwright), when node and chromium are on this machine: the script
// asks for the scan through a file of its work folder once the incidents page is shown.
TEST_F(IncidentsFromAScan, Chromium) {
  if (system("command -v node >/dev/null && (command -v chromium || command -v chromium-browser) >/dev/null") != 0)
    GTEST_SKIP() << "no node or chromium";
  const std::string work = world_->root_ / "browser";
  vxl::MakeDirs(work);
  const std::string bytes = world_->root_ / "eicar.bytes";
  testkit::WriteFile(bytes, enginetest::Eicar());
  // The script opens the incidents page once the store lists the earlier scans' incidents.
  ASSERT_TRUE(IncidentsStored(*world_, incidents_));
  std::atomic<bool> done{false};
  std::atomic<int> verdict{-2};
  std::thread scan([&] {
    while (!done && ::access((work + "/incidents-open").c_str(), F_OK) != 0) std::this_thread::sleep_for(50ms);
    if (done) return;
    verdict = ScanEicarFile();
    testkit::WriteFile(work + "/scanned.tmp", "");
    ::rename((work + "/scanned.tmp").c_str(), (work + "/scanned").c_str());
  });
  const std::string cmd = "node '" + std::string(VXL_MONITORING_SOURCE_DIR) + "/tests/scan_browser.mjs' " +
                          std::to_string(console_->port()) + " '" + console_->dir() + "/.server.pem.crt' '" + work +
                          "' two pw-two '" + kName + "' '&x.com' '" + bytes + "' " + std::to_string(incidents_) +
                          " 2>&1";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << out;
  }
  done = true;
  scan.join();
  EXPECT_EQ(verdict, 1);
  EXPECT_NE(out.find("passed: 0 failures"), std::string::npos) << out;
  // The copies went with their downloads; the object with Delete.
  EXPECT_TRUE(FilesIn(console_->dir() + "/restore").empty());
  EXPECT_TRUE(testkit::WaitFor([] { return Quarantined().empty(); }, 30s));
  std::cout << out;
  // A script that stopped half-way leaves the scanned object behind.
  EmptyQuarantine();
}

// The versions page's records: a signature file added to the engine's folder (as the update
// task's post-update does) is compiled by the engine, and after the scanning service's next
// version report the page shows more records.
TEST_F(IncidentsFromAScan, VersionRecordsGrowWithTheBases) {
  auto records = [&]() -> long {
    Client c;
    if (!console_->OpenPage(c, "Version", "text", "Product build")) return -1;
    std::vector<std::pair<long, std::string>> values;
    c.waitFor([&] {
      values.clear();
      for (auto& n : c.all("text"))
        if (n.props.value("cls", "") == "version-value") values.emplace_back(worldconsole::IdNumber(n.id), c.textOf(n.id));
      return values.size() == 8 && !values[6].second.empty();
    });
    if (values.size() != 8) return -1;
    std::sort(values.begin(), values.end());
    try {
      return std::stol(values[6].second);
    } catch (...) {
      return -1;
    }
  };
  // The page shows a count once the scanning service's first version report is in.
  long before = -1;
  ASSERT_TRUE(testkit::WaitFor([&] { return (before = records()) > 0; }, 60s, 1s)) << before;
  ASSERT_TRUE(testkit::WriteFile(world_->stand_.signatures() + "/added.hdb",
                                 "0123456789abcdef0123456789abcdef:10:Vexlor.Test.Added.1\n"
                                 "fedcba9876543210fedcba9876543210:11:Vexlor.Test.Added.2\n"));
  long after = before;
  EXPECT_TRUE(testkit::WaitFor([&] { return (after = records()) > before; }, 60s, 1s))
      << before << " -> " << after;
  EXPECT_EQ(after, before + 2);
  // The signature folder as the other cases found it. The engine notices new and changed
  // files, not removed ones: it keeps the two records until its next load, and no other
  // case counts them.
  EXPECT_EQ(::unlink((world_->stand_.signatures() + "/added.hdb").c_str()), 0);
}

// The statistics page on a real scan: the scanning service counts the EICAR verdict, and
// a Refresh of the open page shows "Infected objects" one higher.
TEST_F(IncidentsFromAScan, InfectedObjectsCounterGrowsWithAScan) {
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Statistics", "text", "Infected objects"));
  // The page's values in widget order: four load rows, then the scan results, the fifth
  // of which is "Infected objects".
  auto infected = [&] { return ShownCount(c, kInfectedRow); };
  // The counter starts from the suite's earlier scans, all counted: a verdict's statistic
  // reaches the store a little after the verdict, so the last case's may still be on its way.
  long before = -1;
  ASSERT_TRUE(RefreshUntil(c, [&] { return (before = infected()) == static_cast<long>(infectedCounted_); }))
      << before << " shown, " << infectedCounted_ << " scanned" << Dump(c);

  ASSERT_EQ(ScanEicarFile(), 1);
  long after = before;
  EXPECT_TRUE(RefreshUntil(c, [&] { return (after = infected()) == before + 1; }))
      << before << " -> " << after << Dump(c);
  // Nothing else came in: the counter stays at one more.
  EXPECT_EQ(infected(), before + 1);
  // The scan's object is moved to the quarantine after the verdict too: the quarantine is
  // emptied once it is there, or the next case would find it.
  EXPECT_TRUE(testkit::WaitFor([] { return !Quarantined().empty(); }, 60s));
  EmptyQuarantine();
}

// A scan is in every period of its counters within seconds of each other: the total (the
// per-second count), the minute's, the hour's and the day's sums of "Infected objects" read
// from the store, and the page shows it in each period it offers.
TEST_F(IncidentsFromAScan, EveryPeriodCountsAScanWithinSeconds) {
  const std::string vars = kApp + "Application Statistics/Variables/InfectedObjects_";
  const std::vector<std::string> periods{"Count", "SumForDay", "SumForHour", "SumForMin"};
  auto read = [&] {
    std::vector<std::uint64_t> v;
    for (const auto& p : periods) v.push_back(world_->store_.Number(vars + p));
    return v;
  };
  // What the earlier cases scanned has reached the store: the values stand still.
  std::vector<std::uint64_t> before = read();
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        std::this_thread::sleep_for(1500ms);
        // (The minute's sum also moves when a scan leaves its window.)
        const auto now = read();
        const bool still = std::equal(now.begin(), now.begin() + 3, before.begin());
        before = now;
        return still;
      },
      60s));
  ASSERT_EQ(ScanEicarFile(), 1);
  ASSERT_TRUE(testkit::WaitFor([&] { return read()[0] == before[0] + 1; }, 30s)) << read()[0];
  const auto counted = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> now;
  // The hour's and the day's sums move by the same one; the minute's holds at least this scan.
  const bool together = testkit::WaitFor(
      [&] {
        now = read();
        return now[1] == before[1] + 1 && now[2] == before[2] + 1 && now[3] >= 1;
      },
      30s, 50ms);
  const auto apart = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - counted);
  ASSERT_TRUE(together) << "day " << before[1] << "->" << now[1] << ", hour " << before[2] << "->" << now[2]
                        << ", minute " << now[3];
  EXPECT_LE(apart.count(), 3000) << "the periods moved " << apart.count() << " ms after the total";

  // The page: each period shows the store's value in the "Infected objects" row.
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Statistics", "text", "Infected objects"));
  std::vector<std::string> combos;  // type, period, then the three aggregate selectors
  for (auto& n : c.all("combobox")) combos.push_back(n.id);
  std::sort(combos.begin(), combos.end(),
            [](auto& x, auto& y) { return worldconsole::IdNumber(x) < worldconsole::IdNumber(y); });
  ASSERT_EQ(combos.size(), 5u) << Dump(c);
  for (int index = 0; index < 4; ++index) {
    SCOPED_TRACE(periods[index]);
    c.select(combos[1], index);
    c.event(combos[1], "change");
    const long want = static_cast<long>(world_->store_.Number(vars + periods[index]));
    EXPECT_TRUE(RefreshUntil(c, [&] {
      const long shown = ShownCount(c, kInfectedRow);
      return index < 3 ? shown == want : shown >= 1;
    })) << want << " in the store, " << ShownCount(c, kInfectedRow) << " shown" << Dump(c);
  }
  EXPECT_TRUE(testkit::WaitFor([] { return !Quarantined().empty(); }, 60s));
  EmptyQuarantine();
}

// The Statistics page's Clear holds in the running scanning service: what it cleared stays 0
// while nothing is scanned, also when the Clear comes right after a scan, before the service
// reported that scan's count (the store still reads the 0 of the Clear before).
TEST_F(IncidentsFromAScan, StatisticsClearHoldsWhileNothingIsScanned) {
  Client c;
  ASSERT_TRUE(console_->OpenPage(c, "Statistics", "text", "Infected objects"));
  const std::string vars = kApp + "Application Statistics/Variables/";
  auto clear = [&] {
    const std::string button = Shown(c, "button", "Clear");
    if (button.empty()) return false;
    c.click(button);
    return Console::AnswerIfAsked(c, "Ok");
  };
  auto zero = [&] {
    return world_->store_.Number(vars + "ScannedObjects_Count") == 0 &&
           world_->store_.Number(vars + "InfectedObjects_Count") == 0;
  };
  ASSERT_TRUE(clear()) << Dump(c);
  infectedCounted_ = 0;
  ASSERT_TRUE(testkit::WaitFor(zero, 30s)) << world_->store_.Number(vars + "ScannedObjects_Count");
  ASSERT_EQ(ScanEicarFile(), 1);
  ASSERT_TRUE(clear()) << Dump(c);
  infectedCounted_ = 0;
  // The service reports its totals every second: a count it kept would be back within a few.
  ASSERT_TRUE(testkit::WaitFor(zero, 30s)) << world_->store_.Number(vars + "ScannedObjects_Count");
  const auto until = std::chrono::steady_clock::now() + 3s;
  bool held = true;
  while (held && std::chrono::steady_clock::now() < until) {
    held = zero();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(held) << world_->store_.Number(vars + "ScannedObjects_Count") << " scanned, "
                    << world_->store_.Number(vars + "InfectedObjects_Count") << " infected after the Clear";
  // and the page shows the cleared counters after a Refresh
  EXPECT_TRUE(RefreshUntil(c, [&] { return ShownCount(c, kScannedRow) == 0 && ShownCount(c, kInfectedRow) == 0; }))
      << Dump(c);
  // the scan's object is moved to the quarantine after the verdict: emptied for the next case
  EXPECT_TRUE(testkit::WaitFor([] { return !Quarantined().empty(); }, 60s));
  EmptyQuarantine();
}
