// Encode and decode rate of the store's most frequent packets and of a
// 101-record trace response, with heap allocations per packet, each against a
// plain memcpy of the same bytes measured in the same run. Prints the ratios
// at the end.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "kvd/packets.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// Counts every call of the replaced operator new in the process, whoever makes it, so a reading
// means something only as the difference between two loads. Relaxed order is enough because no
// other data is published through the counter.
static std::atomic<unsigned long long> g_allocations{0};

// Replaces the global operator new. The standard operator new[] forwards to it, so arrays and
// container storage count as well, while direct malloc calls do not.
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero size asks
  // for one byte.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Both forms must hand the block to free, since operator new above takes it from malloc. The sized
// form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace QVN::KVD;

// The name is also a key: main builds the benchmark names from it and PrintRatios looks the
// results up by the same text, so it must be unique among the cases.
struct BenchCase {
  const char* name;
  std::function<Packet*()> make;  // builds and fills the packet
};

// The list is built on the first call and lives until the program ends. main hands out pointers to
// its elements, which stay valid because the vector is const and never grows.
const std::vector<BenchCase>& Cases() {
  static const std::vector<BenchCase> cases = {
      {"GetValueRequest", [] { return new GetValueRequestPacket("/VexlorScanSrv_1.0/Settings/Scanning/MaxFileSize"); }},
      {"GetValueResponse",
       [] {
         auto* p = new GetValueResponsePacket(nullptr, RESULT_OK, ATTR_DEFAULT);
         p->SetString("C:/Program Files/Gate/Quarantine/");
         return p;
       }},
      {"SetValueRequest",
       [] {
         auto* p = new SetValueRequestPacket(nullptr, "/VexlorScanSrv_1.0/Statistics/ScannedObjects", ATTR_STATISTICS);
         p->SetUInt64(123456789);
         return p;
       }},
      {"SetValueResponse", [] { return new SetValueResponsePacket(RESULT_OK); }},
      {"TraceResponse101",
       [] {
         auto* p = new GetTraceResponsePacket(false);
         // The bound of 101 is what the case name states, so the two change together.
         for (int i = 0; i < 101; ++i)
           p->AddTrace(1767052800ull + i, i % 4, "VexlorScanSrv_1.0",
                       "  4711 | scan_agent.cpp       |  812 | object scanned, verdict clean");
         return p;
       }},
  };
  return cases;
}

// Serialises one fresh packet. Write has to come before GetBuffer, and the bytes go into a string
// of their own before Release, so the result does not depend on the packet.
std::string WireOf(const BenchCase& c) {
  Packet* p = c.make();
  p->Write();
  std::string wire = p->GetBuffer();
  p->Release();
  return wire;
}

// Must run after the timed loop, with a reading taken just before it. For example, 3,000
// allocations over 1,000 iterations give 3.0 per packet.
void SetAllocationCounter(benchmark::State& state, unsigned long long before) {
  state.counters["allocs/packet"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_Memcpy(benchmark::State& state, const BenchCase* c) {
  const std::string wire = WireOf(*c);
  std::vector<char> out(wire.size());
  for (auto _ : state) {
    std::memcpy(out.data(), wire.data(), wire.size());
    // Together with ClobberMemory this makes the compiler assume the copied bytes are read;
    // without them it could drop the memcpy as dead code.
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

void BM_Encode(benchmark::State& state, const BenchCase* c) {
  // The size comes from an extra packet, built before the counter is read so that its allocations
  // stay out of the result.
  const size_t size = WireOf(*c).size();
  const unsigned long long before = g_allocations.load();
  for (auto _ : state) {
    // The packet is built inside the loop, so the time and the allocations cover construction,
    // filling, Write and Release, not serialising alone.
    Packet* p = c->make();
    p->Write();
    benchmark::DoNotOptimize(p->GetBuffer().data());
    p->Release();
  }
  SetAllocationCounter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Decode(benchmark::State& state, const BenchCase* c) {
  const std::string wire = WireOf(*c);
  const unsigned long long before = g_allocations.load();
  for (auto _ : state) {
    Packet* p = CreatePacket(wire, nullptr);
    // A run marked with an error is skipped by RatioReporter, so its decode column shows 0.0. The
    // break is needed because SkipWithError does not leave the loop by itself.
    if (!p) {
      state.SkipWithError("packet did not decode");
      break;
    }
    benchmark::DoNotOptimize(p);
    p->Release();
  }
  SetAllocationCounter(state, before);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wire.size()));
}

// Prints each encode and decode time as a multiple of the memcpy of the
// same bytes.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Called by the library as results arrive. The base class prints its usual table first, then the
  // figures are kept for PrintRatios.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the library also reports aggregates such as mean and median; only real
      // runs are stored, and a later repetition overwrites an earlier one.
      if (r.error_occurred || r.run_type != Run::RT_Iteration) continue;
      times_[r.benchmark_name()] = r.GetAdjustedRealTime();
      auto it = r.counters.find("allocs/packet");
      // BM_Memcpy sets no such counter, so allocs_ holds encode and decode entries only.
      if (it != r.counters.end()) allocs_[r.benchmark_name()] = it->second.value;
    }
  }

  void PrintRatios() const {
    std::printf("\n%-20s %10s %12s %12s %12s\n", "packet", "bytes", "encode/copy", "decode/copy", "allocs e/d");
    for (const BenchCase& c : Cases()) {
      const std::string n = c.name;
      auto base = times_.find("memcpy/" + n);
      auto enc = times_.find("encode/" + n);
      auto dec = times_.find("decode/" + n);
      // Without a memcpy time, for instance when a filter left that benchmark out, there is
      // nothing to divide by and the row is dropped. With 20 ns for memcpy and 300 ns for encode
      // the column shows 15.0.
      if (base == times_.end() || base->second <= 0) continue;
      std::printf("%-20s %10zu %12.1f %12.1f %6.1f/%-5.1f\n", c.name, WireOf(c).size(),
                  enc == times_.end() ? 0.0 : enc->second / base->second,
                  dec == times_.end() ? 0.0 : dec->second / base->second, Get(allocs_, "encode/" + n),
                  Get(allocs_, "decode/" + n));
    }
  }

 private:
  // A missing name reads as 0.0, the same as a measured zero.
  static double Get(const std::map<std::string, double>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0.0 : it->second;
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> allocs_;
};

}  // namespace

int main(int argc, char** argv) {
  for (const BenchCase& c : Cases()) {
    const std::string n = c.name;
    // The prefixes memcpy/, encode/ and decode/ are the ones PrintRatios searches for.
    benchmark::RegisterBenchmark(("memcpy/" + n).c_str(), BM_Memcpy, &c);
    benchmark::RegisterBenchmark(("encode/" + n).c_str(), BM_Encode, &c);
    benchmark::RegisterBenchmark(("decode/" + n).c_str(), BM_Decode, &c);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // Only now are the maps filled, since ReportRuns is called while the benchmarks run.
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
