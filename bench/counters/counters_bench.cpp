// Statistics throughput: writes from 8 threads into a variable with the store's
// five settings, and the per-second step over 1,000 such variables. Each is
// printed as a ratio to a baseline of the same shape measured in this run: a
// mutex-guarded add per setting (the least a setting write can cost) and a
// locked walk over as many plain records.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "manager.h"

namespace {

using namespace QVN::statman;

// The four numbers are handed to AddSetting in this order, so a row of the table below reads as
// function, interval, rate, window.
struct StoreSetting {
  const char* name;
  int function, interval, rate, window;
};
const StoreSetting kStoreSettings[] = {{"Counter", Counter, 60, 0, 0},
                                       {"Sum", Sum, 60, 60, 1},
                                       {"Avg", Average, 60, 1, 60},
                                       {"Max", Maximum, 60, 1, 60},
                                       {"Min", Minimum, 60, 1, 60}};

// A manager without a timer: only explicit steps run.
struct Fixture {
  // Reference counted: it is given back with Release in the destructor, not with delete.
  StatisticsManagerImpl* manager = new StatisticsManagerImpl("bench", nullptr);
  std::vector<StatisticsVariable*> vars;
  explicit Fixture(int count) {
    for (int i = 0; i < count; ++i) {
      StatisticsVariable* v = nullptr;
      manager->GetStatisticsVariable(("var" + std::to_string(i)).c_str(), QVN_DATA_TYPE_UINT64, &v);
      for (const auto& s : kStoreSettings) v->AddSetting(s.name, s.function, s.interval, s.rate, s.window);
      vars.push_back(v);
    }
  }
  // The references from GetStatisticsVariable are given back first, and the manager that handed
  // them out goes last.
  ~Fixture() {
    for (auto* v : vars) v->Release();
    manager->Release();
  }
};

// Shared by the eight writer threads. main builds it before the run, because the benchmark
// function itself is entered once on each thread.
Fixture* g_write = nullptr;

void BM_WriteStatistics(benchmark::State& state) {
  // All threads write the same variable, so contention is part of the figure; one item is one
  // write that feeds five settings.
  for (auto _ : state) g_write->vars[0]->WriteUInt64(3);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteStatistics)->Threads(8)->UseRealTime();

struct PlainSetting {
  std::mutex m;
  std::uint64_t sum = 0;
};
// One entry for each row of kStoreSettings. Both must change together, or the write ratio compares
// different amounts of work.
PlainSetting g_plain[5];

void BM_WriteBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (auto& p : g_plain) {
      std::lock_guard<std::mutex> l(p.m);
      p.sum += 3;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteBaseline)->Threads(8)->UseRealTime();

void BM_SecondStep(benchmark::State& state) {
  // Built before the timed loop, so creating 1000 variables with 5 settings each is not measured.
  Fixture f(1000);
  for (auto* v : f.vars) v->WriteUInt64(1);
  for (auto _ : state) f.manager->GetStatisticsThread()->Step();
}
BENCHMARK(BM_SecondStep)->Unit(benchmark::kMicrosecond);

struct PlainRecord {
  std::mutex m;
  std::uint64_t acc = 0, second = 0;
  StatisticsValueImpl value;
};

void BM_SecondStepBaseline(benchmark::State& state) {
  std::vector<std::unique_ptr<PlainRecord>> records;
  // 5000 is 1000 variables x 5 settings. A mutex cannot be moved, hence records held by pointer.
  for (int i = 0; i < 5000; ++i) records.emplace_back(new PlainRecord());
  std::mutex set;
  for (auto _ : state) {
    std::vector<StatisticsValueImpl> out;
    std::lock_guard<std::mutex> l(set);
    for (auto& r : records) {
      std::lock_guard<std::mutex> rl(r->m);
      r->acc += r->second;
      r->second = 0;
      r->value.Set(r->acc);
      out.push_back(r->value);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_SecondStepBaseline)->Unit(benchmark::kMicrosecond);

class Collector : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> time;
  void ReportRuns(const std::vector<Run>& runs) override {
    // Times are in each benchmark's own unit, so a ratio is valid only between two registered with
    // the same unit.
    for (const auto& r : runs) time[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collector c;
  g_write = new Fixture(1);
  benchmark::RunSpecifiedBenchmarks(&c);
  delete g_write;
  // Matches by prefix because the library appends parts such as the thread count to a name. Sorted
  // order matters: "BM_SecondStep" also begins "BM_SecondStepBaseline", but the shorter key comes
  // first.
  auto find = [&](const std::string& prefix) {
    for (auto& kv : c.time)
      if (kv.first.rfind(prefix, 0) == 0) return kv.second;
    return 0.0;
  };
  double w = find("BM_WriteStatistics"), wb = find("BM_WriteBaseline");
  double s = find("BM_SecondStep"), sb = find("BM_SecondStepBaseline");
  // A benchmark left out by a filter gives 0, and its ratio is not printed.
  if (w > 0 && wb > 0)
    std::printf("write, 8 threads, 5 settings: %.2fx the time of the locked-add baseline\n", w / wb);
  if (s > 0 && sb > 0)
    std::printf("per-second step, 1000 variables x 5 settings: %.2fx the time of the plain walk\n", s / sb);
  return 0;
}
