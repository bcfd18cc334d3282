// libclamav alone on the objects of the web filter's benchmark: what a download through the
// web filter cannot be faster than. The engine stand-in's set-up (its limits, its file
// inspection and finding callbacks, no cache of clean objects) and the options of the default
// profile (archives, containers, heuristics); each thread scans a buffer of its own, from
// memory, the way the stand-in scans a file it has read whole.
//
//   webgate_floor_bench SIGNATURES [BYTES] [THREADS] [SCANS]
//       (1000000 bytes, 16 threads, 400 scans unless given)
//
// Prints one JSON line: mb_s (bytes scanned over the wall time), ms_per_scan (a scan's
// wall time on its thread), single_ms (one scan alone, before the parallel run), threads,
// scans. bench/webgate/run.sh runs it beside the 1 MB downloads.
#include <clamav.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>
#include "vexlor-engine/clam_options.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

struct Counts {
  unsigned objects = 0;
  unsigned findings = 0;
};

cl_error_t OnFile(int, const char*, const char**, size_t, const char*, size_t, const char*, uint32_t, uint32_t,
                  void* context) {
  if (context) static_cast<Counts*>(context)->objects++;
  return CL_CLEAN;
}

void OnVirus(int, const char*, void* context) {
  if (context) static_cast<Counts*>(context)->findings++;
}

void Quiet(enum cl_msg, const char*, const char*, void*) {}

long Arg(int argc, char** argv, int i, long fallback) {
  if (argc <= i) return fallback;
  char* end = nullptr;
  const long v = std::strtol(argv[i], &end, 10);
  return (end != argv[i] && *end == 0 && v > 0) ? v : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: webgate_floor_bench SIGNATURES [BYTES] [THREADS] [SCANS]\n");
    return 2;
  }
  const std::size_t size = static_cast<std::size_t>(Arg(argc, argv, 2, 1000000));
  const int threads = static_cast<int>(Arg(argc, argv, 3, 16));
  const int scans = static_cast<int>(Arg(argc, argv, 4, 400));

  cl_set_clcb_msg(Quiet);
  if (cl_init(CL_INIT_DEFAULT) != CL_SUCCESS) return 1;
  cl_engine* engine = cl_engine_new();
  if (!engine) return 1;
  // As the stand-in builds its engine for objects up to 4 MiB.
  cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, 16);
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, (4ll << 30) - 1);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, (4ll << 30) - 1);
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANTIME, 120000);
  cl_engine_set_clcb_file_inspection(engine, OnFile);
  cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_set_clcb_virus_found(engine, OnVirus);
  unsigned int sigs = 0;
  if (cl_load(argv[1], engine, &sigs, CL_DB_STDOPT) != CL_SUCCESS || cl_engine_compile(engine) != CL_SUCCESS) {
    std::fprintf(stderr, "the signatures in %s did not load\n", argv[1]);
    return 1;
  }
  cl_scan_options options = vexlor_engine::ClamDefaultScanOptions();

  // Random bytes, as the benchmark's files: a buffer for each thread.
  std::vector<std::vector<char>> buffers(static_cast<std::size_t>(threads), std::vector<char>(size));
  std::uint32_t x = 12345;
  for (auto& b : buffers)
    for (auto& c : b) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
  std::atomic<unsigned> failed{0};
  auto scan = [&](const std::vector<char>& bytes) {
    Counts counts;
    cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
    if (!map) {
      failed++;
      return;
    }
    const char* name = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc = cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &options, &counts);
    cl_fmap_close(map);
    if (rc != CL_CLEAN) failed++;
  };

  scan(buffers[0]);  // warm
  const auto t1 = Clock::now();
  scan(buffers[0]);
  const double single = Seconds(t1);

  std::atomic<int> next{0};
  const auto t0 = Clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = next++; i < scans; i = next++) scan(buffers[static_cast<std::size_t>(t)]);
    });
  for (auto& t : pool) t.join();
  const double wall = Seconds(t0);
  cl_engine_free(engine);

  std::printf("{\"mb_s\": %.2f, \"ms_per_scan\": %.2f, \"single_ms\": %.2f, \"threads\": %d, \"scans\": %d, "
              "\"not_clean\": %u}\n",
              static_cast<double>(size) * scans / wall / 1e6, 1000.0 * wall * threads / scans, 1000.0 * single,
              threads, scans, failed.load());
  return 0;
}
