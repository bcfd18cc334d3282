// LZMA file coding speed and peak memory on a generated file (100 MB unless a
// size in MB is given), against `xz --format=lzma` with the same coder settings
// on the same file in the same run. Every coder runs in a child process so that its peak resident size is
// its own.
//   lzma_bench [size-MB]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "file_coder.h"

namespace {

struct Measure {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs `child` in a forked process; its exit code 0 means success.
Measure InChild(const std::function<int()>& child) {
  Measure m;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

int Xz(const std::vector<std::string>& args, const std::string& in, const std::string& out) {
  int fi = ::open(in.c_str(), O_RDONLY);
  int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fi < 0 || fo < 0) return 1;
  ::dup2(fi, 0);
  ::dup2(fo, 1);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  return 127;
}

bool SameFiles(const std::string& a, const std::string& b) {
  std::FILE* fa = std::fopen(a.c_str(), "rb");
  std::FILE* fb = std::fopen(b.c_str(), "rb");
  bool same = fa && fb;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (same) {
    size_t na = std::fread(ba.data(), 1, ba.size(), fa);
    size_t nb = std::fread(bb.data(), 1, bb.size(), fb);
    if (na != nb || std::memcmp(ba.data(), bb.data(), na) != 0) same = false;
    if (na == 0) break;
  }
  if (fa) std::fclose(fa);
  if (fb) std::fclose(fb);
  return same;
}

long FileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Log-like text: words, numbers and repeats, about 4:1 for LZMA.
void Generate(const std::string& path, std::size_t size) {
  static const char* words[] = {"connection", "accepted", "from", "scan", "object", "clean",
                                "infected",   "mail",     "queue", "session", "closed", "bytes"};
  std::mt19937_64 rng(42);
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::string line;
  std::size_t written = 0;
  while (written < size) {
    line.clear();
    line += std::to_string(1700000000 + written / 97) + " ";
    int n = 3 + rng() % 8;
    for (int i = 0; i < n; ++i) {
      line += words[rng() % 12];
      line += ' ';
      if (rng() % 3 == 0) line += std::to_string(rng() % 100000) + ' ';
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), f);
    written += line.size();
  }
  std::fclose(f);
  ::truncate(path.c_str(), static_cast<off_t>(size));
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  char tmpl[] = "/tmp/lzma_bench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  const std::string src = dir + "/data", ours = dir + "/data.ours", xz = dir + "/data.xz";
  Generate(src, mb << 20);
  const double size_mb = static_cast<double>(mb << 20) / (1 << 20);

  using QVN::LZMA::detail::CompressFile;
  using QVN::LZMA::detail::DecompressFile;
  Measure c_ours = InChild([&] { return CompressFile(src.c_str(), ours.c_str()); });
  // xz with the settings our coder uses (its own -5 takes an 8 MiB dictionary).
  const std::string filter = "--lzma1=preset=5,dict=16MiB,lc=3,lp=0,pb=2,mode=normal,nice=32,mf=bt4,depth=32";
  Measure c_xz = InChild([&] { return Xz({"xz", "--format=lzma", filter, "-c"}, src, xz); });
  Measure d_ours = InChild([&] { return DecompressFile(ours.c_str(), (dir + "/out.ours").c_str()); });
  Measure d_xz = InChild([&] { return Xz({"xz", "--format=lzma", "-dc"}, xz, dir + "/out.xz"); });
  // Our coder also reads what xz wrote, and xz what we wrote.
  Measure d_cross = InChild([&] { return DecompressFile(xz.c_str(), (dir + "/out.cross").c_str()); });
  bool ok = c_ours.ok && c_xz.ok && d_ours.ok && d_xz.ok && d_cross.ok &&
            SameFiles(src, dir + "/out.ours") && SameFiles(src, dir + "/out.xz") &&
            SameFiles(src, dir + "/out.cross");

  std::printf("input: %.0f MB generated text; output: ours %ld bytes, xz %ld bytes\n", size_mb,
              FileSize(ours), FileSize(xz));
  auto row = [&](const char* what, const Measure& m, const Measure& base) {
    std::printf("%-11s %8.2f MB/s (xz %8.2f MB/s)  speed ratio %.2f   peak RSS %7ld KB (xz %7ld KB)  memory ratio %.2f\n",
                what, size_mb / m.seconds, size_mb / base.seconds, base.seconds / m.seconds, m.peak_kb,
                base.peak_kb, base.peak_kb ? static_cast<double>(m.peak_kb) / base.peak_kb : 0.0);
  };
  row("compress", c_ours, c_xz);
  row("decompress", d_ours, d_xz);
  std::printf("round trips: %s\n", ok ? "all identical" : "FAILED");
  std::string rm = "rm -rf '" + dir + "'";
  if (std::system(rm.c_str()) != 0) return 1;
  return ok ? 0 : 1;
}
