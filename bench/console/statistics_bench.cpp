// The administration console's counter page against a real store:
//  - a full refresh (period "Day" with the URL-category panel: every counter the page
//    shows) from the Refresh click until the page shows the new value, against the same
//    reads through a bare SyncClient in the same run;
//  - every aggregate of the page's counters (about 1,000 variables) changing each second
//    while the page refreshes once a second: the web console's and the store's CPU seconds
//    per second and the bytes per second to the browser, against a bare SyncClient reading
//    the page's variables each second under the same changes.
//
//   statistics_bench [refreshes] [seconds]      (50 and 10 unless given)
#include <atomic>
#include <set>

#include "adminconsole/monitoring/statpaths.h"
#include "console_fixture.h"
#include "registry/registry.h"

using namespace consolebench;
using wttest::Client;

namespace {

long IdNumber(const std::string& id) { return std::stol(id.substr(id.find_first_of("0123456789"))); }

std::vector<std::string> Combos(Client& c) {
  std::vector<std::string> out;
  for (auto& n : c.all("combobox")) out.push_back(n.id);
  std::sort(out.begin(), out.end(), [](auto& x, auto& y) { return IdNumber(x) < IdNumber(y); });
  return out;  // type, period, then the three aggregate selectors
}

bool ShowsValue(Client& c, const std::string& text) {
  for (auto& n : c.all("text"))
    if (n.props.value("cls", "") == "stat-value" && c.textOf(n.id) == text) return true;
  return false;
}

// A counter as the statistics manager publishes it.
std::uint32_t SetStat(QVN::MS::SyncClient* s, const std::string& path, std::uint64_t v, bool wide) {
  return wide ? s->SetUInt64Value(path.c_str(), v, 2) : s->SetUInt32Value(path.c_str(), static_cast<std::uint32_t>(v), 2);
}

double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

// Every aggregate of every counter the page shows: "Count" and, for each period but
// "Total", each type and each of the load panel's aggregates, under the row's application.
std::vector<std::pair<std::string, bool>> AllAggregates() {
  std::vector<std::string> suffixes = {"Count"};
  for (int p = 1; p < 4; ++p) {
    const auto period = static_cast<ADMIN_WC::StatPeriod>(p);
    const std::string key = ADMIN_WC::StatPeriodKeys()[p];
    for (auto& t : ADMIN_WC::StatTypeKeys(period)) suffixes.push_back(ADMIN_WC::StatVariableSuffix(t, key));
    for (auto& a : ADMIN_WC::StatAggregateKeys()) suffixes.push_back(a + key);
  }
  std::set<std::string> seen;
  std::vector<std::pair<std::string, bool>> out;
  ADMIN_WC::StatSelection s;
  s.period = ADMIN_WC::StatPeriod::Day;
  s.urlCategories = true;
  for (auto& v : ADMIN_WC::StatVariablesFor(s)) {
    const std::string base = ADMIN_WC::StatPanelRows(v.panel)[v.row].base;
    const std::size_t at = v.path.rfind(base);
    if (at == std::string::npos) continue;
    const std::string prefix = v.path.substr(0, at) + base;
    for (auto& x : suffixes)
      if (seen.insert(prefix + x).second) out.emplace_back(prefix + x, v.uint64);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int refreshes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;

  SeededStore seeded;
  if (!seeded.Start()) return 1;
  testkit::Store& store = *seeded.store;
  // The edition with the URL categories, in the registry of this runtime root.
  if (vxl::reg::SetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings",
                          u"Installdir", u"C:\\Vexlor") != ERROR_SUCCESS) {
    std::cerr << "edition key not written\n";
    return 1;
  }
  testkit::StoreConsole rc;
  if (!rc.Connect(store)) return 1;
  const auto all = AllAggregates();
  for (auto& v : all) {
    rc.CreateGroups(v.first.substr(0, v.first.rfind('/') + 1));
    if (SetStat(rc.sync(), v.first, 1, v.second) != 0) {
      std::cerr << "counter not written: " << v.first << "\n";
      return 1;
    }
  }
  ADMIN_WC::StatSelection day;
  day.period = ADMIN_WC::StatPeriod::Day;
  day.urlCategories = true;
  const auto vars = ADMIN_WC::StatVariablesFor(day);

  WebConsole wc;
  if (!wc.Install(seeded.root.path() + "/WebConsole") || !wc.Start(store)) return 1;
  const pid_t pid = wc.proc.pid();
  const pid_t storePid = store.process().pid();

  Client c;
  std::string err;
  if (!c.open(wc.port, "/admin", &err) || !Login(c, "zero", "pw-zero") ||
      !c.waitFor([&] { return !Shown(c, "text", "Quarantine").empty(); }, 30s)) {
    std::cerr << "not logged in " << err << "\n";
    return 1;
  }
  std::string item;
  for (auto& n : c.all("text"))
    if (c.textOf(n.id) == "Statistics" && c.visible(n.id) && n.props.value("cls", "").empty()) item = n.id;
  c.click(item);
  if (!c.waitFor([&] { return !Shown(c, "text", "Infected objects").empty(); }, 30s)) {
    std::cerr << "no counter page\n";
    return 1;
  }
  auto combos = Combos(c);
  if (combos.size() < 2) return 1;
  SetStat(rc.sync(), vars.back().path, 2, vars.back().uint64);
  c.select(combos[1], 1);
  c.event(combos[1], "change");
  if (!c.waitFor([&] { return ShowsValue(c, "2"); }, 30s)) {
    std::cerr << "period not switched\n";
    return 1;
  }

  std::printf("== full refresh: %zu reads (Day, with URL categories), %d times\n", vars.size(), refreshes);
  std::vector<double> page, direct;
  for (int i = 0; i < refreshes; ++i) {
    const std::uint64_t mark = 1000000 + i;
    SetStat(rc.sync(), vars.back().path, mark, vars.back().uint64);
    const auto t0 = Clock::now();
    c.click(Shown(c, "button", "Refresh"));
    if (!c.waitFor([&] { return ShowsValue(c, std::to_string(mark)); }, 30s)) {
      std::cerr << "refresh " << i << " not shown\n";
      return 1;
    }
    page.push_back(Ms(Clock::now() - t0));
  }
  testkit::StoreConsole bare;
  if (bare.Connect(store.Remote(), "zero", "pw-zero") != 0) return 1;
  auto readAll = [&](QVN::MS::SyncClient* s) {
    for (auto& v : vars) {
      QVN::MS::Value* val = nullptr;
      if (s->GetValue(v.path.c_str(), &val) != 0 || !val) return false;
      std::uint64_t x = 0;
      std::uint32_t y = 0;
      if (v.uint64) val->GetUInt64(&x); else val->GetUInt32(&y);
      val->Release();
    }
    return true;
  };
  for (int i = 0; i < refreshes; ++i) {
    const auto t0 = Clock::now();
    if (!readAll(bare.sync())) {
      std::cerr << "direct read failed\n";
      return 1;
    }
    direct.push_back(Ms(Clock::now() - t0));
  }
  std::printf("page: p50 %.2f ms, p99 %.2f ms; direct: p50 %.2f ms, p99 %.2f ms; ratio %.2f (p50)\n", Pct(page, 0.5),
              Pct(page, 0.99), Pct(direct, 0.5), Pct(direct, 0.99), Pct(page, 0.5) / Pct(direct, 0.5));

  std::printf("\n== %zu counters changing each second, %d s: the page refreshing once a second against a bare reader\n",
              all.size(), seconds);
  // The writer: every counter once a second, through a client of its own.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  testkit::StoreConsole writerClient;
  if (!writerClient.Connect(store)) return 1;
  std::thread writer([&] {
    std::uint64_t n = 10;
    while (!stop) {
      const auto start = Clock::now();
      ++n;
      for (auto& v : all) SetStat(writerClient.sync(), v.first, n, v.second);
      ++rounds;
      std::this_thread::sleep_until(start + 1s);
    }
  });
  struct Window {
    double consoleCpu, storeCpu, bytes, seconds;
  };
  auto measure = [&](const std::function<void()>& each) {
    const double c0 = CpuSeconds(pid), s0 = CpuSeconds(storePid);
    const std::uint64_t b0 = c.bytesReceived();
    const auto t0 = Clock::now();
    for (int i = 0; i < seconds; ++i) {
      const auto start = Clock::now();
      each();
      std::this_thread::sleep_until(start + 1s);
    }
    const double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    return Window{(CpuSeconds(pid) - c0) / dt, (CpuSeconds(storePid) - s0) / dt,
                  double(c.bytesReceived() - b0) / dt, dt};
  };
  int refreshed = 0;
  const Window withPage = measure([&] {
    const int before = c.messages();
    c.click(Shown(c, "button", "Refresh"));
    if (c.waitFor([&] { return c.messages() > before; }, 900ms)) ++refreshed;
  });
  const Window withBare = measure([&] { readAll(bare.sync()); });
  const Window idle = measure([] {});
  stop = true;
  writer.join();
  std::printf("writer: %d rounds of %zu sets\n", rounds.load(), all.size());
  std::printf("page refreshing (%d updates): webconsole %.3f CPU s/s, store %.3f CPU s/s, %.0f bytes/s to the browser\n",
              refreshed, withPage.consoleCpu, withPage.storeCpu, withPage.bytes);
  std::printf("bare reader:      webconsole %.3f CPU s/s, store %.3f CPU s/s\n", withBare.consoleCpu,
              withBare.storeCpu);
  std::printf("neither (changes only): webconsole %.3f CPU s/s, store %.3f CPU s/s\n", idle.consoleCpu, idle.storeCpu);
  std::printf("over the changes alone: the page's refreshes webconsole %+.3f, store %+.3f CPU s/s; "
              "the bare reader store %+.3f CPU s/s\n",
              withPage.consoleCpu - idle.consoleCpu, withPage.storeCpu - idle.storeCpu, withBare.storeCpu - idle.storeCpu);
  return 0;
}
