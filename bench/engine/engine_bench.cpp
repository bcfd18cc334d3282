// Costs of the engine path, each as a ratio to libclamav called directly on the
// same signature database in the same run:
//   ScanFile through a pool of 16 clients and the stand-in, small files and a
//     100 MB file, with 1 and 16 threads (baseline: cl_scanfile);
//   ScanBuffer of 1 MiB (baseline: cl_scanmap of the same bytes);
//   the stand-in's resident memory before and at its peak over the 100 MB scan.
#include <clamav.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../scanservice/engine/tests/engine_fixture.h"
#include "engine/antivirus.h"
#include "engine/engine_manager.h"
#include "engine/text.h"
#include "service/service.h"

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

void Report(const char* what, double ours, double base) {
  std::printf("%-46s ours %9.3f s   libclamav %9.3f s   ratio %7.2f\n", what, ours, base, base > 0 ? ours / base : 0);
}

long StatusKb(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + std::strlen(field) + 1);
  return -1;
}

}  // namespace

int main() {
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
  cl_engine_compile(engine);
  cl_scan_options opts{};
  opts.general = CL_SCAN_GENERAL_ALLMATCHES | CL_SCAN_GENERAL_HEURISTICS;
  opts.parse = CL_SCAN_PARSE_ARCHIVE | CL_SCAN_PARSE_ELF | CL_SCAN_PARSE_PE | CL_SCAN_PARSE_MAIL |
               CL_SCAN_PARSE_OLE2 | CL_SCAN_PARSE_PDF | CL_SCAN_PARSE_HTML;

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
  auto direct = [&](const std::string& path) {
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scanfile(path.c_str(), &name, &scanned, engine, &opts);
  };
  for (int threads : {1, 16}) {
    double a = Parallel(kSmall, threads, [&](int i) { ours(small[i]); });
    double b = Parallel(kSmall, threads, [&](int i) { direct(small[i]); });
    char what[96];
    std::snprintf(what, sizeof what, "ScanFile, %d small files, %d thread%s", kSmall, threads, threads > 1 ? "s" : "");
    Report(what, a, b);
  }

  std::string mib(1 << 20, 'q');
  for (size_t i = 0; i < mib.size(); i += 97) mib[i] = static_cast<char>('a' + i % 26);
  for (int threads : {1, 16}) {
    const int n = 64;
    double a = Parallel(n, threads, [&](int) {
      CAntiVirusManager m;
      m.SetScanOptions(params, true, true, true, true, true, true, true, true, true);
      CVirusScanResult r;
      std::vector<uint8_t> changed;
      CVirusScanBuffer buf(reinterpret_cast<const uint8_t*>(mib.data()), mib.size(), &changed);
      m.ScanBuffer(buf, r);
    });
    double b = Parallel(n, threads, [&](int) {
      cl_fmap_t* map = cl_fmap_open_memory(mib.data(), mib.size());
      const char* name = nullptr;
      unsigned long scanned = 0;
      cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
      cl_fmap_close(map);
    });
    char what[96];
    std::snprintf(what, sizeof what, "ScanBuffer, 64 x 1 MiB, %d thread%s", threads, threads > 1 ? "s" : "");
    Report(what, a, b);
  }

  int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  long rss_before = StatusKb(pid, "VmRSS:");
  for (int threads : {1, 16}) {
    const int n = threads;  // one 100 MB file per thread
    double a = Parallel(n, threads, [&](int) { ours(big); });
    double b = Parallel(n, threads, [&](int) { direct(big); });
    char what[96];
    std::snprintf(what, sizeof what, "ScanFile, 100 MB file, %d thread%s", threads, threads > 1 ? "s" : "");
    Report(what, a, b);
  }
  long rss_peak = StatusKb(pid, "VmHWM:");
  std::printf("%-46s before %7ld kB   peak %7ld kB   ratio %7.2f\n", "stand-in resident memory, 100 MB scans",
              rss_before, rss_peak, rss_before > 0 ? double(rss_peak) / rss_before : 0.0);
  cl_engine_free(engine);
  stand.StopService();
  return 0;
}
