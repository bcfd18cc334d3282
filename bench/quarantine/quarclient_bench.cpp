// Quarantine of a 100 MB object: QuarantineFile and QuarantineBuffer against
// cp of the same file in the same run, with the peak resident memory of the
// client and of the engine for each (peaks reset between cases).
//
//   quarclient_bench [MB]
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine_run.h"
#include "quarantineclient/quarantiner.h"
#include "registry/registry.h"

namespace {

// VmHWM is the highest resident size since the process started or since the last reset. Returns -1
// if the process or the line is not there.
long PeakKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
// The current resident size, taken before a case as the base that its peak is compared with.
long RssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}
// Writing 5 to clear_refs sets the kernel's peak back to the current resident size. Without it a
// case would inherit the peak of the one before.
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // One MB here is 1 MiB, because the file is written in pieces of 1 << 20 bytes.
  const long mb = argc > 1 ? std::atol(argv[1]) : 100;
  testkit::TempRoot root;
  qrtest::EngineRun engine(root);
  if (!engine.Start()) {
    std::fprintf(stderr, "the engine did not start:\n%s\n", engine.Output().c_str());
    return 1;
  }
  const std::string file = root.path() + "/object.bin";
  {
    // The block closes the stream at its end, so the whole file is written out before cp and the
    // client read it.
    std::ofstream out(file, std::ios::binary);
    std::string piece(1 << 20, '\0');
    // Cuts the value to one byte, giving 7, 138, 13 and so on, a pattern that repeats every 256
    // bytes.
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
    for (long i = 0; i < mb; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  const pid_t self = ::getpid();
  const pid_t eng = engine.pid();
  QVN::CQuarantiner q;
  q.SetApplication(static_cast<VexlorScan_app_t_>(7));
  std::printf("object: %ld MB; engine at rest %ld kB, client at rest %ld kB\n", mb, RssKb(eng), RssKb(self));

  auto t0 = std::chrono::steady_clock::now();
  // sync -f makes the time include writing the copy to disk, not only to the page cache. The &&
  // lets a failed cp show up in the exit status.
  std::string cmd = "cp " + file + " " + root.path() + "/copy.bin && sync -f " + root.path() + "/copy.bin";
  if (std::system(cmd.c_str()) != 0) return 1;
  const double cp = Seconds(std::chrono::steady_clock::now() - t0);
  std::printf("%-22s %8.3f s\n", "cp (+ sync)", cp);

  // The peaks are reset before the base sizes are read, so peak minus base is the growth of this
  // case alone: a base of 20,000 kB and a peak of 23,000 kB give 3,000 kB.
  ResetPeak(eng);
  ResetPeak(self);
  long engine_before = RssKb(eng), client_before = RssKb(self);
  t0 = std::chrono::steady_clock::now();
  q.QuarantineFile(std::u16string(u"object.bin"), vxl::reg::FromUtf8(file), u"bench", "");
  double t = Seconds(std::chrono::steady_clock::now() - t0);
  std::printf("%-22s %8.3f s  x%.2f of cp; peak growth: engine %ld kB, client %ld kB\n", "QuarantineFile", t,
              t / cp, PeakKb(eng) - engine_before, PeakKb(self) - client_before);

  std::vector<char> bytes;
  {
    std::ifstream in(file, std::ios::binary);
    // The iterators do not tell the length in advance, so the vector grows by reallocation and can
    // raise the client's peak. The resets therefore follow the load, and the caller's own copy of
    // the object is already part of the base.
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ResetPeak(eng);
  ResetPeak(self);
  engine_before = RssKb(eng);
  client_before = RssKb(self);
  t0 = std::chrono::steady_clock::now();
  q.QuarantineBuffer(std::u16string(u"object.bin"), bytes.data(), bytes.size(), u"bench", "");
  t = Seconds(std::chrono::steady_clock::now() - t0);
  const long eg = PeakKb(eng) - engine_before, cg = PeakKb(self) - client_before;
  // Copies are kB / 1024 / mb: a growth of 204,800 kB for a 100 MB object is 2.0 copies.
  std::printf("%-22s %8.3f s  x%.2f of cp; peak growth: engine %ld kB (%.1f copies), client %ld kB (%.1f copies)\n",
              "QuarantineBuffer", t, t / cp, eg, eg / 1024.0 / mb, cg, cg / 1024.0 / mb);
  std::printf("copies: the peak growth in units of the object (a file streams through the engine in 1 MiB pieces)\n");
  // Empties the quarantine while the engine is still running.
  q.DeleteAll();
  engine.Stop();
  return 0;
}
