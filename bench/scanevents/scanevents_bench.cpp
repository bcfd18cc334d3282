// Costs of the service's events, health and central link, each beside a
// baseline of the same run:
//   notifications from the post to the event-log line, against ReportEventW
//     called directly with the same lines;
//   the posting latency (p50, p99) into a pool whose sink is slow, against
//     posting into one whose sink is quick;
//   the memory of a full backlog (1024 notifications with their records);
//   the keep-alive answer (the test mail through the scan agent), against
//     a direct anti-virus scan of the same bytes in the engine;
//   one synchronisation cycle of 20 changes, against 20 SetInt32 calls of
//     the store client.
#include <stdlib.h>

#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "engine/antivirus.h"
#include "engine_fixture.h"
#include "eventlog/eventlog.h"
#include "events/central_link.h"
#include "events/events_services.h"
#include "events/keep_alive.h"
#include "events/notifier.h"
#include "events/settings_update.h"
#include "events/version_info.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "win/runtime_root.h"

using Clock = std::chrono::steady_clock;
using namespace scantest;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Prints one comparison row. The unit is only a label put after both figures, so the caller passes
// both already in that unit. A baseline of zero or less prints a ratio of 0 instead of dividing by
// it.
void Report(const char* what, double ours, const char* baseName, double base, const char* unit = "s") {
  std::printf("%-58s ours %10.4f %s   %s %10.4f %s   ratio %7.2f\n", what, ours, unit, baseName, base, unit,
              base > 0 ? ours / base : 0);
}

// Counts newline characters, so a last line still being written is left out until its newline
// arrives. A file that can't be opened reads as empty and gives 0, which lets a caller poll for a
// log that does not exist yet.
std::size_t Lines(const std::string& path) {
  std::ifstream in(path);
  return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

// Takes the current resident size, not the peak, from the VmRSS line of /proc, in the kB that the
// kernel prints there. atol skips the blanks before the number. Without such a line the result is
// 0.
long RssKb() {
  std::ifstream in("/proc/self/status");
  for (std::string l; std::getline(in, l);)
    if (l.compare(0, 6, "VmRSS:") == 0) return std::atol(l.c_str() + 6);
  return 0;
}

// A notificator that writes nothing and only sleeps, so the pause sets how fast a pool can drain.
// A pause of 0 makes it the quick baseline.
class Sink : public QVN::CCommonNotificator {
 public:
  explicit Sink(std::chrono::microseconds pause) : pause_(pause) {}
  void DoNotify(const std::string&, const std::u16string&) override { std::this_thread::sleep_for(pause_); }
  std::chrono::microseconds pause_;
};

struct Latency {
  double p50, p99, max, mean;
};

// Measures what a poster pays, not when the sink gets the notification: each sample is the time
// one Notify call takes to return, in microseconds. n must be at least 1, since the percentiles
// index into the samples and the mean divides by their count.
Latency PostLatency(std::chrono::microseconds pause, int n) {
  auto sink = boost::make_shared<Sink>(pause);
  std::map<std::string, boost::any> a;
  // The entry is registered under the same name that the posts below use, "E".
  sink->SetEventEntry("E", QVN::NotificationEntry(std::u16string(u"e"), a));
  std::vector<double> us;
  {
    // The pool lives in its own block and is destroyed before the samples are evaluated; the
    // samples are declared outside so that they outlast it.
    QVN::CNotificatorsPool pool;
    pool.AddNotificator(sink);
    for (int i = 0; i < n; ++i) {
      auto t0 = Clock::now();
      pool.Notify("E", u"details of one notification", false);
      // The clock is read before push_back runs, so growth of the vector does not enter a sample.
      us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
  }
  std::sort(us.begin(), us.end());
  double sum = 0;
  for (double u : us) sum += u;
  // Percentiles are picked by index from the sorted samples. With 3000 of them p50 is element 1500
  // and p99 is element 2970, which leaves 29 slower ones above it.
  return {us[us.size() / 2], us[us.size() * 99 / 100], us.back(), sum / us.size()};
}

}  // namespace

int main() {
  ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "50", 1);
  ::setenv("VXL_SCANSRV_TICK_MS", "60000", 1);  // no timer cycle interferes
  ::setenv("TZ", "UTC", 1);
  vxl::eventlog::SetSyslog(false);
  // Declared before the store, so it is destroyed after it and the store's directory outlasts the
  // store.
  testkit::TempRoot root;
  ScanStore store(root);
  if (!store.Start()) {
    std::fprintf(stderr, "store: %s\n", store.Output().c_str());
    return 1;
  }
  ::setenv("KVD_REMOTE_ADDRESS", store.Remote().c_str(), 1);
  store.SetUInt32(kApp + "Settings/LogLevel", 0);
  vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR));

  // ---- notifications to the event log ----
  {
    auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
    if (!connector.Connect("VexlorScanSrv_1.0", &tvk::singleton<CMBApplicationSettings>::instance(),
                           vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR))) {
      std::fprintf(stderr, "bus join failed\n");
      return 1;
    }
    const int n = 5000;
    const std::string log = vxl::eventlog::LogFilePath();
    double ours = 0;
    {
      notifications::CNotifier notifier;
      notifier.initialize();
      const auto t0 = Clock::now();
      // The clock covers the posts and the wait until the log holds n lines. The count takes in
      // the whole file, so the figure needs a log that starts without lines, and the loop ends
      // only when n lines are there. Each poll reads the file again and then sleeps 1 ms, which is
      // part of the measured time.
      for (int i = 0; i < n; ++i) notifier.notify_text(notifications::kKeepAliveSucceeded, kKeepAliveSucceededText);
      while (Lines(log) < static_cast<std::size_t>(n)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ours = Seconds(t0);
      // Shutdown comes after the time is taken, so stopping the notifier is not charged to the
      // notifications.
      notifier.shutdown();
    }
    HANDLE h = RegisterEventSourceW(nullptr, u"Vexlor for QRS");
    const std::u16string text = std::u16string(u"Keepalive succeeded. ") + kKeepAliveSucceededText;
    LPCWSTR strings[] = {text.c_str()};
    // The event source is opened before this clock starts and closed after it is read, so only the
    // ReportEventW calls are timed.
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) ReportEventW(h, 4, 5, 0x400003E8, nullptr, 1, 0, strings, nullptr);
    const double direct = Seconds(t1);
    DeregisterEventSource(h);
    Report("5000 notifications, post to event-log line", ours, "ReportEventW", direct);
    std::printf("%-58s ours %10.0f /s   direct %10.0f /s\n", "  rate", n / ours, n / direct);

    // ---- posting latency with a slow sink ----
    // 3000 posts: past 1024 pending a post waits for room (the queue is polled
    // every 100 ms), so a few posts wait long and the others not at all.
    const auto slow = PostLatency(std::chrono::microseconds(500), 3000);
    const auto quick = PostLatency(std::chrono::microseconds(0), 3000);
    Report("posting latency p50, sink 0.5 ms a notification", slow.p50, "quick sink", quick.p50, "us");
    Report("posting latency p99, sink 0.5 ms a notification", slow.p99, "quick sink", quick.p99, "us");
    Report("posting latency max, sink 0.5 ms a notification", slow.max, "quick sink", quick.max, "us");
    Report("posting latency mean, sink 0.5 ms a notification", slow.mean, "quick sink", quick.mean, "us");

    // ---- a full backlog ----
    {
      notifications::CNotifier idle;  // never started: everything stays queued
      VXLCORE::ScanDataInfo request;
      request.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
      request.SetValue<VXLCORE::sdpDataSource>(u"192.0.2.10");
      request.SetValue<VXLCORE::sdpDataDestination>(u"user@example.com");
      request.SetValue<VXLCORE::sdpTransProtocolName>(u"HTTP");
      VXLCORE::DetailDataInfo details;
      details.SetValue<VXLCORE::ddpFileName>(u"some/where/a-file-name-of-typical-length.zip");
      VXLCORE::ProceedResultInfo results;
      results.SetValue<VXLCORE::prpVirusResult>(QVN::Infected);
      // Read after the request, details and results are built, so the growth shows what the queued
      // notifications add and not these three records.
      const long before = RssKb();
      for (int i = 0; i < 1024; ++i)
        idle.notify_scan_text(notifications::kInfectionDetected, request, details, results, u"Eicar-Test-Signature");
      const long after = RssKb();
      // The divisor 1024 is the number of notifications, not a change of unit: growth of 2048 KiB
      // would print as 2.00 KiB each.
      std::printf("%-58s %ld KiB (%.2f KiB a notification)\n", "RSS growth at a full backlog of 1024", after - before,
                  (after - before) / 1024.0);
    }
    // Leaves the bus before the keep-alive part, where the agent is started under the same service
    // name.
    connector.Disconnect();
  }

  // ---- one synchronisation cycle of 20 changes ----
  {
    const std::string folder = root.path() + "/opt/vxlgate";
    vxl::MakeDirs(folder);
    testkit::CopyFile(testkit::BuildFile("libmgmtlink_standin_test.so"), folder + "/libmgmtlink.so", 0755);
    // Replaces the Installdir set at the start of main, after the library is in place and before
    // the link is initialised. It keeps this value for the rest of the run; the agent's Init below
    // is given the build directory explicitly.
    vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(folder));
    auto& link = tvk::singleton<QVN::CHQInfoSenderCNX9>::instance().impl();
    link.Initialize();
    link.m_connect(0);
    auto& sync = tvk::singleton<QVN::CKVDSettingsUpdate>::instance();
    if (!sync.start_update(kRootPassword)) {
      std::fprintf(stderr, "synchronisation start failed\n");
      return 1;
    }
    const int rounds = 20;
    double cycles = 0;
    for (int r = 0; r < rounds; ++r) {
      std::ostringstream state;
      state << "mode=1\nmask=0xFFFFF\n";
      // Values depend on the round, so every round after the first differs from the one before:
      // round 3 writes "t3" for a text setting and 1 for the others, round 4 writes "t4" and 0.
      for (std::size_t i = 0; i < QVN::kExchangeSettings; ++i)
        state << "value." << QVN::kExchangeTable[i].name << "="
              << (QVN::kExchangeTable[i].kind == QVN::ExchangeSetting::kText ? "t" + std::to_string(r)
                                                                              : std::to_string(r % 2))
              << "\n";
      vxl::MakeDirs(root.path() + "/var/mgmtlink-standin");
      testkit::WriteFile(root.path() + "/var/mgmtlink-standin/state", state.str());
      // The state file is complete before the clock starts, so only the copying of the changes is
      // summed up.
      const auto t0 = Clock::now();
      sync.CopyServerChanges();
      cycles += Seconds(t0);
    }
    sync.stop_update();
    const auto t1 = Clock::now();
    // The value written is the round number, so each round changes all 20 settings again. The 400
    // calls divided by 20 rounds give the time of 20 calls, to set against one cycle.
    for (int r = 0; r < rounds; ++r)
      for (std::size_t i = 0; i < 20; ++i)
        store.SetInt32(kProfiles + "Bench/Antivirus/Value" + std::to_string(i), r);
    const double direct = Seconds(t1);
    Report("one cycle of 20 changes (mean of 20)", cycles / rounds, "20 SetInt32", direct / rounds);
  }

  // ---- the keep-alive answer ----
  {
    ::setenv("VXL_SCANSRV_TICK_MS", "60000", 1);
    enginetest::Stand stand(root);
    if (!stand.Install(stand.DefaultOptions()) || !stand.StartService()) {
      std::fprintf(stderr, "engine: %s\n", stand.ServiceLog().c_str());
      return 1;
    }
    store.SetUInt32(kSettings + "WaitSETimeout", 6);
    store.SetUInt32(kSettings + "NumberOfSEProbes", 0);
    scanevents::InstallEventsServices();
    auto& agent = tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl();
    if (!agent.Init("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr, vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR))) {
      std::fprintf(stderr, "agent start failed\n");
      return 1;
    }
    // The collection would come a minute later at this tick: one by hand.
    tvk::singleton<CVersionInfo>::instance().CheckBaseUpdate();
    auto& handler = tvk::singleton<CSAKeepAliveHandler>::instance();
    const int n = 200;
    // One answer before the clock starts keeps the cost of a first call out of the mean.
    handler.IsAlive();
    const auto t0 = Clock::now();
    int alive = 0;
    // Each true answer adds 1. A false one still counts in the time, so the mean describes good
    // answers only when the sum reaches n; otherwise the line after the row tells how many were
    // true.
    for (int i = 0; i < n; ++i) alive += handler.IsAlive();
    const double ours = Seconds(t0);
    QVN::CAntiVirusManager av;
    EngineScanParams params = QVN::DefaultEngineScanParams();
    params.fields[0] = 12;
    av.SetScanOptions(params, true, true, true, true, true, true, true, true, true);
    const std::string mail = handler.TestMessage();
    const auto t1 = Clock::now();
    for (int i = 0; i < n; ++i) {
      QVN::CVirusScanResult res;
      // Declared before the buffer that receives its address, so it is destroyed after that
      // buffer. Result, vector and buffer are made anew for each scan, and their setup is part of
      // the baseline.
      std::vector<std::uint8_t> changed;
      QVN::CVirusScanBuffer buf(reinterpret_cast<const std::uint8_t*>(mail.data()), mail.size(), &changed);
      av.ScanBuffer(buf, res);
    }
    const double direct = Seconds(t1);
    Report("keep-alive answer (mean of 200)", ours / n, "engine scan of the mail", direct / n);
    if (alive != n) std::printf("  (%d of %d answers were true)\n", alive, n);
    // The agent is shut down first, while its services and the engine are still there; then the
    // services are cleared, and the engine stops last.
    agent.Shutdown();
    VXLCORE::SetAgentServices(nullptr);
    stand.StopService();
  }
  return 0;
}
