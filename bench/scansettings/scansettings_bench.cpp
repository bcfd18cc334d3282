// The settings model against the store program (confstore in a temporary
// root with default_settings.xml loaded), each figure with its ratio to a
// baseline measured in this run:
//   - get_SettingsProfile from 16 threads while a profile group is added and
//     removed over and over; baseline: the same look-ups with no changes;
//   - one profile setting read (a bus GetValue and typed get behind it);
//     baseline: the bus's GetValue and typed get of the same variable.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "scan_store.h"
#include "scanservice/app_settings.h"

using namespace scantest;
using Clock = std::chrono::steady_clock;

namespace {

// Look-ups per second over all threads for the given time.
double Lookups(CMBApplicationSettings& s, int threads, std::chrono::milliseconds span) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> n{0};
  std::vector<std::thread> t;
  for (int i = 0; i < threads; ++i)
    t.emplace_back([&, i] {
      std::uint64_t local = 0;
      while (!stop) {
        auto e = s.get_SettingsProfile(i % 2 ? "Churn" : "Default");
        local += e.second ? 1 : 0;
      }
      n += local;
    });
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& x : t) x.join();
  return n / std::chrono::duration<double>(Clock::now() - t0).count();
}

double MicrosPerCall(int n, const std::function<void()>& f) {
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
}

}  // namespace

int main() {
  testkit::TempRoot root;
  ScanStore store(root);
  if (!store.Start()) {
    std::fprintf(stderr, "the store did not start\n");
    return 1;
  }
  CMBApplicationSettings settings;
  const std::string bin = VXL_BUILD_BIN_DIR;
  if (!tvk::singleton<CMBConnectorImpl>::instance().Connect("VexlorScanSrv_1.0", &settings,
                                                            std::u16string(bin.begin(), bin.end()))) {
    std::fprintf(stderr, "the join failed\n");
    return 1;
  }
  settings.add_profiles_group_listener();

  const double still = Lookups(settings, 16, std::chrono::milliseconds(2000));
  std::atomic<bool> churn{true};
  std::atomic<int> rounds{0};
  std::thread changer([&] {
    while (churn) {
      store.SetBoolean(kProfiles + "Churn/Antispam/AntispamEnable", true);
      store.RemoveGroup(kProfiles + "Churn/");
      ++rounds;
    }
  });
  const double moving = Lookups(settings, 16, std::chrono::milliseconds(2000));
  churn = false;
  changer.join();
  std::printf("%-52s %12.0f /s (x%.2f of %0.f /s without changes; %d add+remove rounds)\n",
              "get_SettingsProfile, 16 threads, profiles changing", moving, moving / still, still, rounds.load());

  auto profile = settings.DefaultProfile().second;
  QVN::MB::Variable* var = profile->AntispamEnable.m_variable.Get();
  const int n = 20000;
  auto rawRead = [&] {
    CKVDPtr<QVN::MB::Value> v;
    bool b = false;
    if (var->GetValue(v.Receive()) == 0 && v) v->GetBoolean(&b);
  };
  MicrosPerCall(n, rawRead);  // warm-up of both paths
  MicrosPerCall(n, [&] { (void)profile->AntispamEnable.GetBoolean(); });
  const double raw = MicrosPerCall(n, rawRead);
  const double read = MicrosPerCall(n, [&] { (void)profile->AntispamEnable.GetBoolean(); });
  std::printf("%-52s %12.2f us (x%.2f of the bus's GetValue, %.2f us)\n", "profile setting read", read, read / raw,
              raw);
  tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
  return 0;
}
