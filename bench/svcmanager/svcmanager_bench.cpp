// The start/stop manager's reaction times and costs, each with a baseline measured
// in the same run (ticks are the system tests' 50 ms, so the settings' periods pass
// twenty times faster than on an installed system):
//   1. SIGKILL of the supervised requests queue until the store shows it active
//      again, against starting it directly through the service layer until active;
//   2. SIGKILL of the store until its port answers again, against the manager's
//      RestartKVDPause plus the store's own cold start through the service layer;
//   3. a SetValue below the root through a management session, with svcmanager
//      watching the root (its veto round on every change) and without it;
//   4. the same during a burst of 1000 changes below the root from other threads,
//      and whether svcmanager still answered the store's keep-alive in time.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "ssm_system.h"

using namespace ssmtest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  double p50 = 0, p99 = 0;
};

Figures Percentiles(std::vector<double> v) {
  Figures f;
  if (v.empty()) return f;
  std::sort(v.begin(), v.end());
  f.p50 = v[v.size() / 2];
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return f;
}

bool Active(System& sys, const std::string& app) { return sys.Status(app, "Active") == "true"; }

bool WaitActive(System& sys, const std::string& app, bool on, std::chrono::milliseconds limit = 120s) {
  return testkit::WaitFor([&] { return Active(sys, app) == on; }, limit, 5ms);
}

// SetValue round trips through a management session, in milliseconds.
std::vector<double> Sets(testkit::StoreConsole& console, const std::string& base, int n) {
  std::vector<double> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (console.SetUInt32(base + "/V" + std::to_string(i % 16), static_cast<std::uint32_t>(i)) != 0) return {};
    v.push_back(Ms(t0));
  }
  return v;
}

void Row(const char* what, double ours, double base, const char* baseline) {
  std::printf("%-58s %9.2f ms   baseline %9.2f ms (%s)   ratio %.2f\n", what, ours, base, baseline,
              base > 0 ? ours / base : 0.0);
}

}  // namespace

int main() {
  System sys;
  if (!sys.Install() || !sys.StartStore() || !sys.ImportDefaults()) {
    std::fprintf(stderr, "the system did not come up\n");
    return 1;
  }
  SSMGroup queue;
  queue.app = kQueueApp;
  queue.service_name = "Vexlor for QRS Requests Queue";
  SSMGroup host;
  host.app = kHostApp;
  host.enabled = false;
  host.run = false;
  if (!sys.Import(SettingsXml({queue, host}))) return 1;

  testkit::StoreConsole console;
  if (!console.Connect(sys.store())) {
    std::fprintf(stderr, "no management session\n");
    return 1;
  }
  const int kSets = 300;
  // 3 without the manager.
  const Figures plain = Percentiles(Sets(console, "/BenchApp_1.0/Values", kSets));

  // 1, baseline: the queue started directly.
  std::vector<double> direct;
  for (int i = 0; i < 3; ++i) {
    auto t0 = Clock::now();
    if (!sys.StartService(kQueueService) || !WaitActive(sys, kQueueApp, true)) return 1;
    direct.push_back(Ms(t0));
    sys.Kill(kQueueService);
    if (!WaitActive(sys, kQueueApp, false)) return 1;
  }

  if (!sys.StartManager() || !WaitActive(sys, kQueueApp, true)) {
    std::fprintf(stderr, "svcmanager did not take the queue\n");
    return 1;
  }
  // 1: killed under supervision.
  std::vector<double> restart;
  for (int i = 0; i < 3; ++i) {
    const pid_t pid = sys.Pid(kQueueService);
    auto t0 = Clock::now();
    ::kill(pid, SIGKILL);
    if (!testkit::WaitFor([&] { return sys.Pid(kQueueService) != pid && sys.Pid(kQueueService) > 0 && Active(sys, kQueueApp); },
                          120s, 5ms))
      return 1;
    restart.push_back(Ms(t0));
  }

  // 3 with the manager watching the root.
  const Figures watched = Percentiles(Sets(console, "/BenchApp_1.0/Values", kSets));

  // 4: the same during a burst of 1000 changes from four other sessions.
  std::atomic<bool> burst_ok{true};
  std::vector<std::thread> burst;
  for (int t = 0; t < 4; ++t)
    burst.emplace_back([&, t] {
      testkit::StoreConsole c;
      if (!c.Connect(sys.store())) {
        burst_ok = false;
        return;
      }
      for (int i = 0; i < 250; ++i)
        if (c.SetUInt32("/BurstApp_1.0/T" + std::to_string(t) + "/V" + std::to_string(i % 32), i) != 0) burst_ok = false;
    });
  const Figures during = Percentiles(Sets(console, "/BenchApp_1.0/Values", 100));
  for (auto& b : burst) b.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(60 * kTickMs));  // one keep-alive period of the store
  const std::string crash = sys.Status(kManagerApp, "LogicCrash");

  // 2: the store killed; the manager starts it again after RestartKVDPause.
  const std::string pause_text = sys.Get("/" + kManagerApp + "/Settings/RestartKVDPause");
  const double pause_ms = std::atof(pause_text.c_str()) * kTickMs;
  console.Disconnect();
  const pid_t store = sys.Pid(kStoreService);
  auto t0 = Clock::now();
  ::kill(store, SIGKILL);
  if (!testkit::WaitFor([&] { return sys.Pid(kStoreService) > 0 && sys.Pid(kStoreService) != store &&
                                     testkit::PortOpen(sys.store().port()); },
                        120s, 5ms))
    return 1;
  const double store_restart = Ms(t0);
  // Its cold start alone: stopped, then started through the service layer.
  if (!sys.StopService(kManagerService)) return 1;
  sys.Kill(kStoreService);
  if (!testkit::WaitFor([&] { return !sys.Running(kStoreService) && !testkit::PortOpen(sys.store().port()); }, 60s, 5ms))
    return 1;
  t0 = Clock::now();
  if (!sys.StartStore()) return 1;
  const double cold = Ms(t0);

  std::printf("svcmanager (ticks of %d ms)\n", kTickMs);
  Row("1. killed queue to active again (median of 3)", Percentiles(restart).p50, Percentiles(direct).p50,
      "direct start to active");
  Row("2. killed store to its port open again", store_restart, pause_ms + cold,
      ("RestartKVDPause " + pause_text + " ticks + cold start").c_str());
  Row("3. SetValue p50 with svcmanager on the root", watched.p50, plain.p50, "without svcmanager");
  Row("3. SetValue p99 with svcmanager on the root", watched.p99, plain.p99, "without svcmanager");
  Row("4. SetValue p50 during a burst of 1000 changes", during.p50, watched.p50, "without the burst");
  Row("4. SetValue p99 during a burst of 1000 changes", during.p99, watched.p99, "without the burst");
  std::printf("4. burst %s; svcmanager's LogicCrash after it: %s (false: its keep-alive answers came in time)\n",
              burst_ok ? "taken" : "FAILED", crash.c_str());
  return 0;
}
