// Costs of the engine path, each as a ratio to libclamav called directly on the
// same signature database in the same run:
//   ScanFile through a pool of 16 clients and the stand-in, small files and a
//     100 MB file, with 1 and 16 threads (baseline: cl_scanfile);
//   ScanBuffer of 4 KiB, 1 MiB and 10 MB (baseline: cl_scanmap of the same bytes;
//     above 1 MiB a buffer goes to the engine as a temporary file);
//   the stand-in's peak resident memory with 16 scans of 100 MB in flight,
//     against its idle memory and what libclamav alone holds for those scans.
// Beside the buffer rows, clamd (Debian's clamav-daemon, when installed) on the same
// signatures with the same limits and options, the same bytes sent with INSTREAM, one
// connection a scan: the daemon users run instead.
// With an argument: only the buffer rows, five times, for a profiler.
#include <clamav.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../scanservice/engine/tests/engine_fixture.h"
#include "../peers/clamd_peer.h"
#include "engine/antivirus.h"
#include "engine/engine_manager.h"
#include "engine/text.h"
#include "service/service.h"
#include "vexlor-engine/clam_options.h"

using Clock = std::chrono::steady_clock;
using namespace QVN;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs work(i) for i in [0, n) on `threads` threads; wall seconds.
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
void Report(const char* what, double ours, double base, double goal = 0) {
  const double ratio = base > 0 ? ours / base : 0;
  std::printf("%-46s ours %9.3f s   libclamav %9.3f s   ratio %7.2f", what, ours, base, ratio);
  if (goal > 0) std::printf("   goal <= %.1fx: %s", goal, ratio <= goal ? "met" : "not met");
  std::printf("\n");
}

long StatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

// Starts a process's peak resident memory (VmHWM) again from its present size.
void ResetPeak(int pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "30000", 1);
  testkit::TempRoot root;
  enginetest::Stand stand(root);
  if (!stand.Install(stand.DefaultOptions()) || !stand.StartService()) {
    std::fprintf(stderr, "the engine stand-in did not start\n");
    return 1;
  }
  {
    CScanEngineManager first(16);  // the pool holds 16
    if (!first.WaitForSE(30)) {
      std::fprintf(stderr, "the engine is not ready\n");
      return 1;
    }
  }
  // The same database, libclamav called directly.
  cl_init(CL_INIT_DEFAULT);
  cl_engine* engine = cl_engine_new();
  unsigned int sigs = 0;
  cl_load(stand.signatures().c_str(), engine, &sigs, CL_DB_STDOPT);
  cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, (4ll << 30) - 1);
  cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, (4ll << 30) - 1);
  // like the stand-in, without a cache of clean objects: each scan looks into the bytes
  cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_compile(engine);
  // the stand-in's options for a scan with the profile's defaults
  cl_scan_options opts = vexlor_engine::ClamDefaultScanOptions();

  const int kSmall = 400;
  std::vector<std::string> small;
  for (int i = 0; i < kSmall; ++i) {
    std::string p = root.path() + "/small" + std::to_string(i) + ".txt";
    std::string text;
    for (int k = 0; text.size() < 8192; ++k) text += "line " + std::to_string(i * 1000 + k) + " of a small file\n";
    testkit::WriteFile(p, text);
    small.push_back(p);
  }
  const std::string big = root.path() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string block(1 << 20, '\0');
    uint32_t x = 12345;
    for (int m = 0; m < 100; ++m) {
      for (auto& c : block) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
      }
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  EngineScanParams params = DefaultEngineScanParams();
  params.fields[0] = 12;
  params.fields[6] = 0;
  auto ours = [&](const std::string& path) {
    CAntiVirusManager m;
    m.SetScanOptions(params, true, true, true, true, true, true, true, true, true);
    CVirusScanResult r;
    if (!m.ScanFile(vexlor::PathFromNarrow(path), r)) std::fprintf(stderr, "scan failed: %s\n", path.c_str());
  };
  // libclamav's own engine again, with the stand-in's file inspection callback.
  cl_engine* inspecting = cl_engine_new();
  cl_load(stand.signatures().c_str(), inspecting, &sigs, CL_DB_STDOPT);
  cl_engine_set_num(inspecting, CL_ENGINE_MAX_FILESIZE, (4ll << 30) - 1);
  cl_engine_set_num(inspecting, CL_ENGINE_MAX_SCANSIZE, (4ll << 30) - 1);
  cl_engine_set_clcb_file_inspection(inspecting, [](int, const char*, const char**, size_t, const char*, size_t,
                                                    const char*, uint32_t, uint32_t, void*) { return CL_CLEAN; });
  // like the stand-in, without a cache of clean objects: each scan looks into the bytes
  cl_engine_set_num(inspecting, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_compile(inspecting);
  auto inspected = [&](const std::string& path) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scanfile(path.c_str(), &name, &scanned, inspecting, &opts);
  };
  auto direct = [&](const std::string& path) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scanfile(path.c_str(), &name, &scanned, engine, &opts);
  };
  for (int threads : {1, 16}) {
    if (argc > 1) break;  // the buffer rows alone, below
    double a = Parallel(kSmall, threads, [&](int i) { ours(small[i]); });
    double b = Parallel(kSmall, threads, [&](int i) { direct(small[i]); });
    char what[96];
    std::snprintf(what, sizeof what, "ScanFile, %d small files, %d thread%s", kSmall, threads, threads > 1 ? "s" : "");
    Report(what, a, b);
  }

  benchpeers::ClamdPeer clamd;
  if (!clamd.Start(stand.signatures())) std::printf("clamd INSTREAM rows: skipped (%s)\n", clamd.why().c_str());
  auto buffers = [&](const std::string& bytes, int n, const char* label, double goal) {
    for (int threads : {1, 16}) {
      double a = Parallel(n, threads, [&](int) {
        CAntiVirusManager m;
        m.SetScanOptions(params, true, true, true, true, true, true, true, true, true);
        CVirusScanResult r;
        std::vector<uint8_t> changed;
        CVirusScanBuffer buf(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &changed);
        if (!m.ScanBuffer(buf, r)) std::fprintf(stderr, "buffer scan failed\n");
      });
      double b = Parallel(n, threads, [&](int) {
        cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
        const char* name = nullptr;
        unsigned long scanned = 0;
        cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
        cl_fmap_close(map);
      });
      char what[96];
      std::snprintf(what, sizeof what, "ScanBuffer, %d x %s, %d thread%s", n, label, threads, threads > 1 ? "s" : "");
      Report(what, a, b, goal);
      if (clamd.pid() > 0) {
        const double c = Parallel(n, threads, [&](int) {
          if (!clamd.Scan(bytes)) std::fprintf(stderr, "clamd scan failed\n");
        });
        std::printf("%-46s clamd INSTREAM %9.3f s   ours / clamd %6.2f\n", "", c, c > 0 ? a / c : 0.0);
      }
      if (threads == 1) {
        // Of the difference, what libclamav itself spends on the file inspection
        // callback the stand-in sets (it reports inner objects' names from it).
        double c = Parallel(n, threads, [&](int) {
          cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
          const char* name = nullptr;
          unsigned long scanned = 0;
          cl_scanmap_callback(map, nullptr, &name, &scanned, inspecting, &opts, nullptr);
          cl_fmap_close(map);
        });
        std::printf("%-46s libclamav with the stand-in's inspection callback %9.3f s (%.2f x without it)\n", "", c,
                    b > 0 ? c / b : 0.0);
      }
    }
  };
  std::string kib(4096, 'q');
  for (size_t i = 0; i < kib.size(); i += 97) kib[i] = static_cast<char>('a' + i % 26);
  std::string mib(1 << 20, 'q');
  for (size_t i = 0; i < mib.size(); i += 97) mib[i] = static_cast<char>('a' + i % 26);
  std::string ten;
  while (ten.size() < 10u * 1000 * 1000) ten += mib;
  ten.resize(10u * 1000 * 1000);
  if (argc > 1) {
    // With an argument: only the buffer rows, five times, for a profiler.
    for (int round = 0; round < 5; ++round) {
      buffers(kib, 800, "4 KiB", 0);
      buffers(mib, 64, "1 MiB", 1.5);
      buffers(ten, 10, "10 MB", 1.5);
    }
    cl_engine_free(inspecting);
    cl_engine_free(engine);
    stand.StopService();
    return 0;
  }
  buffers(kib, 800, "4 KiB", 0);
  buffers(mib, 64, "1 MiB", 1.5);
  buffers(ten, 10, "10 MB", 1.5);

  // Memory with 16 scans of 100 MB in flight: the stand-in's peak against its
  // idle memory, and what libclamav alone holds for the same 16 scans (this
  // process's peak over its resident memory before them). Peaks are reset
  // before each measured run.
  const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  long idle = 0, peak = 0, held = 0, plain = 0;
  for (int threads : {1, 16}) {
    const int n = threads;  // one 100 MB file per thread
    if (threads == 16) {
      ResetPeak(pid);
      idle = StatusKb(pid, "VmRSS:");
    }
    double a = Parallel(n, threads, [&](int) { ours(big); });
    if (threads == 16) peak = StatusKb(pid, "VmHWM:");
    if (threads == 16) ResetPeak(::getpid());
    long self_before = StatusKb(::getpid(), "VmRSS:");
    double b = Parallel(n, threads, [&](int) { direct(big); });
    if (threads == 16) {
      plain = StatusKb(::getpid(), "VmHWM:") - self_before;
      // The same scans with the file inspection callback the stand-in sets (it
      // reports the names of inner objects from it), with which libclamav holds
      // each object's whole content while it hands it to the callback.
      ResetPeak(::getpid());
      self_before = StatusKb(::getpid(), "VmRSS:");
      Parallel(n, threads, [&](int) { inspected(big); });
      held = StatusKb(::getpid(), "VmHWM:") - self_before;
    }
    char what[96];
    std::snprintf(what, sizeof what, "ScanFile, 100 MB file, %d thread%s", threads, threads > 1 ? "s" : "");
    Report(what, a, b);
  }
  const long allowed = 2 * idle + held;
  std::printf("%-46s idle %7ld kB   peak %7ld kB   libclamav alone holds %7ld kB (%ld kB without the callback)\n",
              "stand-in memory, 16 scans of 100 MB", idle, peak, held, plain);
  std::printf("%-46s peak %.2f x (2 x idle + libclamav's); goal at most 1: %s\n", "",
              allowed > 0 ? double(peak) / allowed : 0.0, peak <= allowed ? "met" : "not met");
  cl_engine_free(inspecting);
  cl_engine_free(engine);
  stand.StopService();
  return 0;
}
