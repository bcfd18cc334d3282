// Parse plus serialize of a filled settings list, and of ten of them in one
// multi list, against a memcpy of the same bytes: the floor for any coding.
#include <benchmark/benchmark.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstring>
#include <string>
#include <vector>

#include "cnx9-settings.pb.h"
#include "mgmtproto_filler.h"

namespace gp = google::protobuf;

namespace {


std::string FilledList() {
  cnx9_settings::settings_list l;
  mgmtproto_testing::Fill(&l);
  return l.SerializePartialAsString();
}

std::string TenLists() {
  cnx9_settings::multi_settings_list m;
  // Each entry is parsed from the bytes of a filled list, so the result holds ten equal lists.
  // This is setup: the callers build the string before the timed loop starts.
  for (int i = 0; i < 10; ++i) m.add_value()->ParsePartialFromString(FilledList());
  return m.SerializePartialAsString();
}

template <class M>
void ParseSerialize(benchmark::State& state, const std::string& bytes) {
  std::string out;
  // The message is new in each pass, so parsing pays for its allocations every time. The output
  // string is only cleared, which normally keeps its capacity, so later passes seldom allocate for
  // it.
  for (auto _ : state) {
    M m;
    m.ParsePartialFromString(bytes);
    out.clear();
    m.SerializePartialToString(&out);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the input once per pass although it is both parsed and written. Memcpy counts in the
  // same way, so the two rates can be compared directly.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void Memcpy(benchmark::State& state, const std::string& bytes) {
  // The buffer is allocated and touched once, outside the loop, so only the copy is timed.
  std::vector<char> out(bytes.size());
  for (auto _ : state) {
    std::memcpy(out.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}

void BM_SettingsList(benchmark::State& s) { ParseSerialize<cnx9_settings::settings_list>(s, FilledList()); }
void BM_SettingsListMemcpy(benchmark::State& s) { Memcpy(s, FilledList()); }
void BM_MultiList10(benchmark::State& s) { ParseSerialize<cnx9_settings::multi_settings_list>(s, TenLists()); }
void BM_MultiList10Memcpy(benchmark::State& s) { Memcpy(s, TenLists()); }

BENCHMARK(BM_SettingsList);
BENCHMARK(BM_SettingsListMemcpy);
BENCHMARK(BM_MultiList10);
BENCHMARK(BM_MultiList10Memcpy);

}  // namespace

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
