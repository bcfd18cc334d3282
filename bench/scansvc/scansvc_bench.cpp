// Costs of the scanning service over COM, each beside a baseline of the same
// run: ProceedDataInBuff through the components host for a small clean object
// and for a 10 MB object against libclamav called directly on the same bytes
// and signature database; requests per second from 16 client threads against
// 16 threads calling libclamav; CheckURL against an empty COM call
// (IVXLComponent::Initialize on the same object), once with category
// databases of names only (no name look-up) and once with an address on the
// profile's black list (the host's look-up, kept for a minute); peak RSS of
// scansvc and of this client with 10 MB objects, as multiples of the object
// size. Beside libclamav, clamd (Debian's clamav-daemon, when installed) on the same
// signatures with the same limits and options, scanning the same bytes sent with
// INSTREAM: the daemon users run instead, a connection a scan.
#include <clamav.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "../peers/clamd_peer.h"
#include "service_world.h"
#include "vexlor-engine/clam_options.h"

using Clock = std::chrono::steady_clock;
using namespace scansvctest;
using namespace VXLCORE;
using vxl::com::ComPtr;

namespace {

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

template <class F>
double Parallel(int n, int threads, F&& work) {
  std::atomic<int> next{0};
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&] {
      componenttest::ComThread com;
      for (int i = next++; i < n; i = next++) work(i);
    });
  for (auto& t : ts) t.join();
  return Seconds(t0);
}

// A row; with a goal (a greatest ratio) also the goal and whether it is met.
void Report(const char* what, double ours, const char* baseName, double base, double goal = 0) {
  const double ratio = base > 0 ? ours / base : 0;
  std::printf("%-56s ours %9.4f s   %s %9.4f s   ratio %7.2f", what, ours, baseName, base, ratio);
  if (goal > 0) std::printf("   goal <= %.1fx: %s", goal, ratio <= goal ? "met" : "not met");
  std::printf("\n");
}

// VmHWM of a process in bytes.
double PeakRss(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) * 1024.0;
  return 0;
}

// The clamd row under a row: its time and ours as a ratio to it.
void ReportClamd(const benchpeers::ClamdPeer& clamd, double ours, double peer) {
  if (clamd.pid() <= 0) return;
  std::printf("%-56s clamd INSTREAM %9.4f s   ours / clamd %6.2f\n", "", peer, peer > 0 ? ours / peer : 0);
}

}  // namespace

int main(int argc, char** argv) {
  // With an argument: only the one-thread ProceedDataInBuff rows, five times, for a profiler;
  // with "4k": only the 4 KiB requests, 20 rounds of 400 (the bytes a profile of one request's
  // fixed cost wants); with "x16": only the 16-thread 4 KiB row, ten times.
  const bool alone = argc > 1;
  const bool smallOnly = alone && std::string(argv[1]) == "4k";
  const bool manyOnly = alone && std::string(argv[1]) == "x16";
  ServiceWorld world;
  // VXL_BENCH_ENGINE_CLIENTS=N: the scanning service's engine clients ("RpcSEClients", as
  // the store holds it when the service starts; unset, the service's default).
  const char* clients = std::getenv("VXL_BENCH_ENGINE_CLIENTS");
  const bool prepared = world.Prepare();
  if (prepared && clients && *clients)
    world.store_.SetUInt32(kSettings + "RpcSEClients", static_cast<std::uint32_t>(std::atoi(clients)));
  if (!prepared || !world.StartScanService()) {
    std::fprintf(stderr, "start failed: %s\n", world.error().c_str());
    return 1;
  }
  world.store_.SetUInt32(kApp + "Settings/LogLevel", 0);
  // The test components' resolver answers the requests' end point with the default
  // profile, as a directory's resolver would: the rows measure the ordinary request,
  // not one whose two resolutions fail (each failure writes an error line to the
  // store's trace). VXL_BENCH_UNRESOLVED=1 leaves it without an answer.
  const char* unresolved = std::getenv("VXL_BENCH_UNRESOLVED");
  if (!unresolved || std::string(unresolved) != "1")
    testkit::WriteFile(vxl::RootPath("var/scancomponents.answers"), "resolve carol Default\n");
  componenttest::ComThread com;
  ComPtr<IVXLComponentsHost> host = componenttest::CreateHost();
  ComPtr<IVXLScanService> svc;
  if (!host || componenttest::Activate(host.Get(), CLSID_VXLScanService, &svc) != S_OK) return 1;

  cl_init(CL_INIT_DEFAULT);
  cl_engine* engine = cl_engine_new();
  unsigned int sigs = 0;
  cl_load(world.stand_.signatures().c_str(), engine, &sigs, CL_DB_STDOPT);
  // like the stand-in, without a cache of clean objects: each scan looks into the bytes
  cl_engine_set_num(engine, CL_ENGINE_DISABLE_CACHE, 1);
  cl_engine_compile(engine);
  // the stand-in's options for a scan with the profile's defaults
  cl_scan_options opts = vexlor_engine::ClamDefaultScanOptions();

  ScanDataInfo info;
  info.SetValue<sdpDataType>(dtvFile);
  info.SetValue<sdpDataSource>(std::u16string(u"carol"));
  info.SetValue<sdpDataDestination>(std::u16string(u"carol"));
  info.SetValue<sdpTransProtocolName>(std::u16string(u"HTTP"));
  info.SetValue<sdpDataScanningType>(static_cast<DataScanningTypeValue>(8));
  DetailDataInfo details;
  details.SetValue<ddpFileName>(std::u16string(u"object.txt"));
  CComBSTR infoB = componenttest::RecordBytes(info);
  CComBSTR detailB = componenttest::RecordBytes(details);

  std::string small;
  for (int k = 0; small.size() < 4096; ++k) small += "line " + std::to_string(k) + " of a small clean object\n";
  std::string big;
  while (big.size() < 10u * 1024 * 1024) big += small;
  big.resize(10u * 1024 * 1024);

  auto request = [&](IVXLScanService* s, const std::string& bytes) {
    CComBSTR data = componenttest::Bytes(bytes);
    BSTR changed = nullptr, result = nullptr, updated = nullptr;
    UINT executed = 0;
    if (s->ProceedDataInBuff(data, &changed, infoB, detailB, &executed, &result, &updated) != S_OK)
      std::fprintf(stderr, "request failed\n");
    SysFreeString(changed);
    SysFreeString(result);
    SysFreeString(updated);
  };
  benchpeers::ClamdPeer clamd;
  if (!alone && !clamd.Start(world.stand_.signatures()))
    std::printf("clamd INSTREAM rows: skipped (%s)\n", clamd.why().c_str());
  auto peer = [&](const std::string& bytes) {
    if (!clamd.Scan(bytes)) std::fprintf(stderr, "clamd scan failed\n");
  };
  auto direct = [&](const std::string& bytes) {
    cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
    const char* name = nullptr;
    unsigned long scanned = 0;
    cl_scanmap_callback(map, nullptr, &name, &scanned, engine, &opts, nullptr);
    cl_fmap_close(map);
  };
  request(svc.Get(), small);

  const int kSmall = 400;
  const int kBig = 10;
  if (smallOnly) {
    for (int round = 0; round < 20; ++round)
      Report("ProceedDataInBuff, 400 x 4 KiB clean, 1 thread",
             Parallel(kSmall, 1, [&](int) { request(svc.Get(), small); }), "libclamav",
             Parallel(kSmall, 1, [&](int) { direct(small); }), 1.5);
    cl_engine_free(engine);
    return 0;
  }
  if (manyOnly) {
    // the 16-thread row ten times, the two sides taking turns (its single run is a fifth of
    // a second: a busy neighbour moves it by half)
    for (int round = 0; round < 10; ++round) {
      const int n = 1600;
      const double a = Parallel(n, 16, [&](int) { request(svc.Get(), small); });
      const double b = Parallel(n, 16, [&](int) { direct(small); });
      std::printf("%-56s ours %9.0f req/s   libclamav %9.0f req/s   ratio %5.2f\n", "4 KiB requests from 16 threads",
                  n / a, n / b, b / a);
    }
    cl_engine_free(engine);
    return 0;
  }
  if (clamd.pid() > 0) peer(small);
  for (int round = 0; round < (alone ? 5 : 1); ++round) {
    double ours = Parallel(kSmall, 1, [&](int) { request(svc.Get(), small); });
    Report("ProceedDataInBuff, 400 x 4 KiB clean, 1 thread", ours, "libclamav",
           Parallel(kSmall, 1, [&](int) { direct(small); }), 1.5);
    if (clamd.pid() > 0) ReportClamd(clamd, ours, Parallel(kSmall, 1, [&](int) { peer(small); }));
    ours = Parallel(kBig, 1, [&](int) { request(svc.Get(), big); });
    Report("ProceedDataInBuff, 10 x 10 MB clean, 1 thread", ours, "libclamav",
           Parallel(kBig, 1, [&](int) { direct(big); }), 1.5);
    if (clamd.pid() > 0) ReportClamd(clamd, ours, Parallel(kBig, 1, [&](int) { peer(big); }));
  }
  if (alone) {
    cl_engine_free(engine);
    return 0;
  }
  {
    const int n = 800;
    const double ours = Parallel(n, 8, [&](int) { request(svc.Get(), small); });
    Report("ProceedDataInBuff, 800 x 4 KiB clean, 8 threads", ours, "libclamav",
           Parallel(n, 8, [&](int) { direct(small); }), 1.2);
    if (clamd.pid() > 0) ReportClamd(clamd, ours, Parallel(n, 8, [&](int) { peer(small); }));
  }
  const int kMany = 1600;
  const double a = Parallel(kMany, 16, [&](int) { request(svc.Get(), small); });
  const double b = Parallel(kMany, 16, [&](int) { direct(small); });
  std::printf("%-56s ours %9.0f req/s   libclamav %9.0f req/s\n", "4 KiB requests from 16 threads", kMany / a,
              kMany / b);
  if (clamd.pid() > 0) {
    const double c = Parallel(kMany, 16, [&](int) { peer(small); });
    std::printf("%-56s clamd INSTREAM %9.0f req/s   ours / clamd %6.2f\n", "", kMany / c, c / a);
  }

  ComPtr<IVXLComponent> component;
  svc->QueryInterface(vxl::com::IidOf<IVXLComponent>(), component.PutVoid());
  CComBSTR url = componenttest::Bytes("http://good.example/");
  const int kUrls = 100;
  auto checkUrls = [&](const char* what) {
    UINT action = 0;
    svc->CheckURL(url, 0, nullptr, nullptr, nullptr, &action);
    const double ours = Parallel(kUrls, 1, [&](int) {
      action = 0;
      svc->CheckURL(url, 0, nullptr, nullptr, nullptr, &action);
    });
    Report(what, ours, "empty COM call", Parallel(kUrls, 1, [&](int) { component->Initialize(); }));
    const double perCall = ours / kUrls * 1e3;
    std::printf("%-56s %.3f ms a call; goal at most 1 ms a call: %s\n", "", perCall,
                perCall <= 1.0 ? "met" : "not met");
  };
  checkUrls("CheckURL, 100 calls, databases of names");
  const std::string lists = kProfiles + "Default/UrlFilter/";
  world.store_.SetBoolean(lists + "UrlCatUserBlackListEnable", true);
  world.store_.SetString(lists + "UrlUserBlackList", "192.0.2.1");
  checkUrls("CheckURL, 100 calls, an address on the black list");

  const std::string pid = testkit::ReadFile(vxl::svc::PidFilePath(kScanService));
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  const double size = static_cast<double>(big.size());
  std::printf("peak RSS with 10 MB objects: scansvc %.1f x, client %.1f x the object size\n",
              PeakRss(std::to_string(std::atoi(pid.c_str()))) / size, self.ru_maxrss * 1024.0 / size);
  cl_engine_free(engine);
  return 0;
}
