// What both bus-connector benchmarks share: latency figures, their table line
// and the application settings object they bind.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "support/mb_connector.h"
#include "support/mb_settings.h"

namespace supportbench {

using Clock = std::chrono::steady_clock;

struct Figures {
  double p50 = 0, p99 = 0;  // microseconds
};

// Times each call separately and sorts the results, so n must be at least 1. For n = 2000, p50 is
// element 1000 and p99 element 1980. Space is reserved up front to keep the vector from growing
// between calls.
inline Figures Measure(int n, const std::function<void()>& call) {
  std::vector<double> v;
  v.reserve(n);
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    call();
    v.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

// The factors are ours divided by base, percentile by percentile: x2.00 means twice as slow as the
// baseline.
inline void Print(const char* what, const Figures& ours, const Figures& base) {
  std::printf("%-40s p50 %8.2f us (x%.2f)  p99 %8.2f us (x%.2f)\n", what, ours.p50, ours.p50 / base.p50, ours.p99,
              ours.p99 / base.p99);
}

inline double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Keeps the bound group in app for the benchmarks to read settings from, until Unbind clears it.
// The cast is unchecked, so g must really be a Group.
class Settings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* g) override {
    app.Assign(static_cast<QVN::MB::Group*>(g));
    return true;
  }
  void Unbind() override { app.Reset(); }
  CKVDPtr<QVN::MB::Group> app;
};

}  // namespace supportbench
