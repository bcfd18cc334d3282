// Quarantine of a 100 MB object end to end, as the scanning service does it:
// MoveToQuarantineAsync through comphost, the requests queue's call of the
// Sync method, quarstore's put into the engine's quarantine. As a storage file
// and as a buffer, against cp of the same file in the same run, with the peak
// resident memory of comphost, reqqueue and the engine (peaks reset per case).
//
//   quarstore_bench [MB]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "component_fixture.h"
#include "engine_run.h"
#include "filestorage/file_storage.h"
#include "quarantine/interfaces.h"
#include "quarantineclient/quarantiner.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// Used both to find the service's process ID and to stop it at the end, so it must match the name
// the service runs under.
const std::u16string kQueueService = u"Vexlor for QRS Requests Queue";

// The key has to include its colon, as in "VmRSS:", since the number is parsed right after the
// key. Returns -1 if the process or the line cannot be read.
long StatusKb(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}
// Lowers the recorded peak to the current resident size, so that the next VmHWM belongs to one
// case.
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }
// Takes the ID from the service's PID file, so it is useful only once the service has started;
// atoi gives 0 for an empty text.
pid_t ServicePid(const std::u16string& name) { return std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(name)).c_str()); }
double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Counts the entries of application 10, the code main writes to QuarantineAppCode. The two must
// agree, or the waits below would never see a new entry.
size_t Entries() {
  QVN::CQuarantiner c;
  c.SetApplication(static_cast<VexlorScan_app_t_>(10));
  QVN::QuarantinedList l;
  c.GetQuarantinedList(l);
  return l.size();
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 100;
  ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
  testkit::TempRoot root;
  hostingtest::StoreProgram store(root);
  if (!store.Start() || !hostingtest::SeedStore()) return std::fprintf(stderr, "store: %s\n", store.Output().c_str()), 1;
  testkit::StoreConsole console;
  // A result other than zero from SetInt32 is a failure. The setting is written before any
  // component is activated.
  if (!console.Connect(store) || console.SetInt32("/VexlorScanSrv_1.0/Application Settings/QuarantineAppCode", 10))
    return 1;
  RegisterServer("comphost");
  RegisterServer("reqqueue");
  RegisterModules({"libblobstore.so", "libquarstore.so"});
  qrtest::EngineRun engine(root);
  if (!engine.Start()) return std::fprintf(stderr, "engine: %s\n", engine.Output().c_str()), 1;
  ComThread com;
  auto host = CreateHost();
  ComPtr<IVXLQuarantine> q;
  ComPtr<IVXLFileStorage> fs;
  if (!host || Activate(host.Get(), CLSID_VXLQuarantine, &q) != S_OK ||
      Activate(host.Get(), CLSID_VXLFileStorage, &fs) != S_OK)
    return std::fprintf(stderr, "activation failed\n"), 1;

  std::string piece(1 << 20, '\0');
  // The same piece fills the plain file, the storage file and the buffer, so cp and both cases
  // move the same byte pattern.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
  const std::string plain = root.path() + "/object.bin";
  {
    std::ofstream out(plain, std::ios::binary);
    for (long i = 0; i < mb; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  auto t0 = std::chrono::steady_clock::now();
  if (std::system(("cp " + plain + " " + root.path() + "/copy.bin && sync -f " + root.path() + "/copy.bin").c_str()))
    return 1;
  const double cp = Seconds(std::chrono::steady_clock::now() - t0);
  std::printf("object %ld MB; cp (+ sync) %.3f s\n", mb, cp);

  CComBSTR file;
  fs->CreateNewFile(&file);
  CComBSTR chunk = Bytes(piece);
  // Piece i goes to offset i MiB, so i = 3 is written at 3,145,728. Filling the storage file
  // happens before the clock of its case starts and is not part of the result.
  for (long i = 0; i < mb; ++i) fs->WriteToFile(file, chunk, static_cast<ULONGLONG>(i) << 20);
  // A call of the COM layer carries at most 64 MiB, so a buffer travels in one
  // of 48 MB at most; a storage file of any size passes by its path.
  const long buffer_mb = std::min<long>(mb, 48);
  CComBSTR buffer;
  {
    std::string all;
    // Reserving the full size avoids regrowing the string, and the block frees it once the bytes
    // are in the BSTR, before any base size is read.
    all.reserve(static_cast<size_t>(buffer_mb) << 20);
    for (long i = 0; i < buffer_mb; ++i) all += piece;
    buffer = Bytes(all);
  }
  // A first small move starts the requests queue's service.
  {
    // The count is taken before the call, because the entry may arrive at any time after it. The
    // move also keeps the start of the service out of the first measured case.
    const size_t entries = Entries();
    if (q->MoveToQuarantineAsync(Bytes("VexlorScanSrv_1.0"), Wide(u"warm.bin"), Wide(u""), Wide(u""), Wide(u""),
                                 Wide(u"bench"), Bytes("w"), VARIANT_FALSE) != S_OK ||
        !testkit::WaitFor([&] { return Entries() > entries; }, std::chrono::seconds(60)))
      return std::fprintf(stderr, "the first move did not arrive\n"), 1;
  }
  // Read after the first move, when the queue's service is running and has a PID file. The same
  // three processes are then watched in both cases.
  const pid_t pids[3] = {ServicePid(kHostService), ServicePid(kQueueService), engine.pid()};
  const char* names[3] = {"comphost", "reqqueue", "engine"};

  // Each case has its own size, since the buffer may be smaller than the file: with 100 MB asked
  // for, the buffer carries 48.
  struct Case {
    const char* name;
    BSTR data;
    VARIANT_BOOL as_file;
    long mb;
  } cases[] = {{"storage file", file, VARIANT_TRUE, mb}, {"buffer", buffer, VARIANT_FALSE, buffer_mb}};
  for (auto& c : cases) {
    long before[3];
    for (int i = 0; i < 3; ++i) {
      // Reset first and read the base second, for each process, so that the later difference
      // covers only this case.
      ResetPeak(pids[i]);
      before[i] = StatusKb(pids[i], "VmRSS:");
    }
    const size_t entries = Entries();
    t0 = std::chrono::steady_clock::now();
    // S_OK means the request was accepted, not that the object is in quarantine. The time until
    // this return is reported apart as the queued time.
    HRESULT hr = q->MoveToQuarantineAsync(Bytes("VexlorScanSrv_1.0"), Wide(u"object.bin"), Wide(u"src"),
                                          Wide(u"dst"), Wide(u"HTTP"), Wide(u"bench"), c.data, c.as_file);
    const double queued = Seconds(std::chrono::steady_clock::now() - t0);
    // The wait is skipped when the call failed. Arrival is noticed by polling the list, so the
    // total time includes the polling delay and the cost of the listing.
    bool done = hr == S_OK && testkit::WaitFor([&] { return Entries() > entries; }, std::chrono::seconds(300),
                                               std::chrono::milliseconds(20));
    const double t = Seconds(std::chrono::steady_clock::now() - t0);
    if (!done) return std::fprintf(stderr, "%s: not quarantined (0x%08x)\n", c.name, static_cast<unsigned>(hr)), 1;
    // The two sizes can differ, so the ratio is scaled to one MB: 0.96 s for 48 MB against 0.5 s
    // of cp for 100 MB is 0.96 / 0.5 * 100 / 48 = 4.0.
    std::printf("%-13s %3ld MB %.3f s (queued after %.3f s), x%.2f of cp per MB; peak growth:", c.name, c.mb, t,
                queued, t / cp * static_cast<double>(mb) / static_cast<double>(c.mb));
    for (int i = 0; i < 3; ++i) {
      // Divided by the size of this case, not by the size asked for: 98,304 kB for the 48 MB
      // buffer is 2.0 copies.
      const long grown = StatusKb(pids[i], "VmHWM:") - before[i];
      std::printf(" %s %ld kB (%.1f copies)", names[i], grown, grown / 1024.0 / static_cast<double>(c.mb));
    }
    std::printf("\n");
  }
  std::printf("a storage file streams: only its path travels; a buffer is copied into each process on its way\n");
  // The interface pointers are let go before the host is stopped, so that no reference is released
  // into a process that has ended.
  q.Reset();
  fs.Reset();
  host.Reset();
  // The queue's service calls into the components host, so it is stopped first.
  vxl::svc::StopService(kQueueService, 20000);
  StopHost();
  return 0;
}
