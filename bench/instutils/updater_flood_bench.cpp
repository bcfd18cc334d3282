// The updater's output through the updater runner: updsvc writes UPDSVC_FLOOD bytes of
// counter lines, the runner reads them from its pipe and hands every block to the
// progress parser. Baseline: the same program and output into `cat >/dev/null`.
// Prints the throughput of both and the longest single write the program was blocked
// in (what a slow reader costs the updater).
//   instutils_updater_flood_bench [bytes]   (default 4 MiB)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "instutils/updater.h"

namespace {

// "flood_bytes=N;longest_write_us=M" out of the end of the output.
bool Figures(const std::string& text, unsigned long long* bytes, long long* longest) {
  size_t at = text.rfind("flood_bytes=");
  return at != std::string::npos &&
         std::sscanf(text.c_str() + at, "flood_bytes=%llu;longest_write_us=%lld", bytes, longest) == 2;
}

struct Quiet : setup::SetupUtils::IUpdaterCallback {
  void OnProgress(uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool, int) override {}
  std::shared_ptr<IUpdaterCallback> CreateSubCallback(float, float) override { return nullptr; }
};

}  // namespace

int main(int argc, char** argv) {
  unsigned long long bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4ull << 20;
  char tmpl[] = "/tmp/vxl-floodbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  ::setenv("VXL_ROOT", root.c_str(), 1);
  std::string repo = root + "/var/lib/Vexlor/Updater/repo";
  if (std::system(("mkdir -p '" + repo + "/90'").c_str()) != 0) return 1;
  std::ofstream(repo + "/90/products.xml") << "<products/>\n";
  ::setenv("UPDSVC_FLOOD", std::to_string(bytes).c_str(), 1);
  const std::string updsvc = VXL_BENCH_UPDSVC;

  // through the runner, keeping only the end of the text it hands over
  std::string tail;
  setup::SetUpdaterProgressParser([&](const std::u16string& block, setup::UpdaterProgress*) {
    std::string s(block.begin(), block.end());
    tail = (tail + s).substr(tail.size() + s.size() > 256 ? tail.size() + s.size() - 256 : 0);
    return true;
  });
  Quiet cb;
  auto t0 = std::chrono::steady_clock::now();
  int code = setup::ExecuteUpdater(setup::Utf8ToWide(updsvc),
                                   u"-r \"" + setup::Utf8ToWide(repo) + u"\" -c postupdate -l", &cb);
  double runner_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  unsigned long long runner_bytes = 0;
  long long runner_longest = 0;
  bool ok = Figures(tail, &runner_bytes, &runner_longest);
  // the runner takes the updater mutex back after its run: let it go for the baseline
  setup::SetupUtils::UpdaterMutexHandler::Instance()->StopCaptureAndRelease();

  // baseline: the same output into cat
  std::string out = root + "/cat.err";
  t0 = std::chrono::steady_clock::now();
  int rc = std::system(("'" + updsvc + "' -r '" + repo + "' -c postupdate -l 2>'" + out + "' | cat >/dev/null").c_str());
  double cat_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::ifstream in(out);
  std::string cat_tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned long long cat_bytes = 0;
  long long cat_longest = 0;
  ok = Figures(cat_tail, &cat_bytes, &cat_longest) && ok;
  std::system(("rm -rf '" + root + "'").c_str());
  if (!ok || code != 0 || rc != 0) {
    std::fprintf(stderr, "flood bench: a run failed (runner %d, cat %d)\n", code, rc);
    return 1;
  }
  double runner_mbs = runner_bytes / runner_s / (1 << 20), cat_mbs = cat_bytes / cat_s / (1 << 20);
  std::printf("updater output, %llu bytes\n", bytes);
  std::printf("  runner:   %8.2f MiB/s, longest blocked write %8.1f ms\n", runner_mbs, runner_longest / 1000.0);
  std::printf("  cat:      %8.2f MiB/s, longest blocked write %8.1f ms\n", cat_mbs, cat_longest / 1000.0);
  std::printf("  ratio (runner / cat throughput): %.3f\n", runner_mbs / cat_mbs);
  return 0;
}
