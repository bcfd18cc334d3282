// Costs of the scan agent's request path, each beside a baseline of the same run:
//   ProceedData of a small clean object (content filter and anti-virus check
//     through the engine stand-in) at 1, 8 and 16 threads, against libclamav
//     called directly on the same bytes and signature database;
//   a setting read through the bus handle, against the bus's raw GetValue;
//   get_SettingsProfile from 16 threads while a profile comes and goes,
//     against no changes.
#include <clamav.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "request_fixture.h"
#include "vexlor-engine/clam_options.h"

using Clock = std::chrono::steady_clock;
using namespace scantest;
using namespace VXLCORE;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double Parallel(int n, int threads, F&& work) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      for (int i = next++; i < n; i = next++) work(i);
    });
  for (auto& t : ts) t.join();
  return Seconds(t0);
}

// A row; with a goal (a greatest ratio) also the goal and whether it is met.
void Report(const char* what, double ours, const char* baseName, double base, double goal = 0) {
  const double ratio = base > 0 ? ours / base : 0;
  std::printf("%-52s ours %9.4f s   %s %9.4f s   ratio %7.2f", what, ours, baseName, base, ratio);
  if (goal > 0) std::printf("   goal <= %.1fx: %s", goal, ratio <= goal ? "met" : "not met");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  // With an argument: only the one-thread ProceedData row, five times, for a profiler.
  const bool alone = argc > 1;
  RequestWorld world;
  if (!world.Start(false)) {
    std::fprintf(stderr, "start failed: %s\n", world.error().c_str());
    return 1;
  }
  world.components_.recording = false;
  world.store_.SetUInt32(kApp + "Settings/LogLevel", 0);

  cl_init(CL_INIT_DEFAULT);
  cl_engine* engine = cl_engine_new();
  unsigned int sigs = 0;
  cl_load(world.stand_.signatures().c_str(), engine, &sigs, CL_DB_STDOPT);
  // like the stand-in, without a cache of clean objects: each scan looks into the bytes
  cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_compile(engine);
  // the stand-in's options for a scan with the profile's defaults
  cl_scan_options opts = vexlor_engine::ClamDefaultScanOptions();

  std::string object;
  for (int k = 0; object.size() < 4096; ++k) object += "line " + std::to_string(k) + " of a small clean object\n";
  auto request = [&] {
    ScanDataInfo info;
    info.SetValue<sdpDataType>(dtvFile);
    info.SetValue<sdpDataSource>(u"carol");
    info.SetValue<sdpDataDestination>(u"carol");
    info.SetValue<sdpTransProtocolName>(u"HTTP");
    info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(10));
    DetailDataInfo details;
    details.SetValue<ddpFileName>(u"object.txt");
    DataObject data;
    data.Data = object.data();
    data.Size = object.size();
    std::uint32_t executed = 0;
    ProceedResultInfo results;
    UpdatedDataInfo updated;
    if (!world.agent().ProceedData(data, info, details, executed, results, updated) || executed != 8)
      std::fprintf(stderr, "request failed\n");
  };
  auto direct = [&] {
    cl_fmap_t* map = cl_fmap_open_memory(object.data(), object.size());
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
    cl_fmap_close(map);
  };
  request();  // the pool and the per-thread pointers exist from here on
  const int kRequests = 800;
  if (alone) {
    for (int round = 0; round < 5; ++round)
      Report("ProceedData, 800 x 4 KiB clean, 1 thread", Parallel(kRequests, 1, [&](int) { request(); }),
             "libclamav", Parallel(kRequests, 1, [&](int) { direct(); }), 1.5);
    cl_engine_free(engine);
    return 0;
  }
  for (int threads : {1, 8, 16}) {
    const double a = Parallel(kRequests, threads, [&](int) { request(); });
    const double b = Parallel(kRequests, threads, [&](int) { direct(); });
    char what[96];
    std::snprintf(what, sizeof what, "ProceedData, %d x 4 KiB clean, %d thread%s", kRequests, threads,
                  threads > 1 ? "s" : "");
    // Goals: 1.5x at one thread, 1.2x at 8.
    Report(what, a, "libclamav", b, threads == 1 ? 1.5 : threads == 8 ? 1.2 : 0);
  }

  // One setting read: the handle against the raw bus call it makes.
  CMBApplicationSettings& s = world.settings();
  const int kReads = 200000;
  const double handle = Parallel(kReads, 1, [&](int) { (void)s.UseMultipleProfiles.GetBoolean(); });
  const double raw = Parallel(kReads, 1, [&](int) {
    CKVDPtr<QVN::MB::Value> v;
    s.UseMultipleProfiles.m_variable->GetValue(v.Receive());
  });
  Report("setting read, 200000 reads", handle, "raw GetValue", raw);

  // Profile look-ups from 16 threads, with and without a profile coming and going.
  const int kLookups = 400000;
  const double still = Parallel(kLookups, 16, [&](int i) { (void)s.get_SettingsProfile(i % 2 ? "Mail" : "Web"); });
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done) {
      world.store_.CreateGroup(kProfiles + "Flux/");
      world.store_.RemoveGroup(kProfiles + "Flux/");
    }
  });
  const double moving = Parallel(kLookups, 16, [&](int i) { (void)s.get_SettingsProfile(i % 2 ? "Mail" : "Flux"); });
  done = true;
  churn.join();
  Report("get_SettingsProfile, 400000 from 16 threads", moving, "no changes", still);
  cl_engine_free(engine);
  return 0;
}
