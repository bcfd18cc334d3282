// verify_file_signature against `openssl dgst -sha256` over the same files: a signed
// copy of the build's programs and libraries, and one file of 256 MiB (another size in
// MiB as the argument). Each side runs in a child process so that its peak resident size
// is its own. Prints the times, their ratio and both peaks.
//   instutils_signature_bench [size-MiB]
#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "instutils/signature.h"

namespace {

struct Measure {
  double seconds = 0;
  long peak_kb = 0;
  bool ok = false;
};

// Runs the callback in a forked child and takes an exit status of 0 as success. If fork or wait
// fails, the default Measure comes back, with ok false.
Measure InChild(const std::function<int()>& child) {
  Measure m;
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the exit handlers and stdio buffers inherited from the parent, so pending output
  // is not printed twice.
  if (pid == 0) ::_exit(child());
  int status = 0;
  struct rusage ru;
  std::memset(&ru, 0, sizeof ru);
  // wait4 reports the usage of this child alone, where getrusage would mix in the children that
  // ran earlier.
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_kb = ru.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return m;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Writes out as the original bytes, then a detached DER signature, its length in four bytes and an
// eight-byte marker. With the fixed-size fields last, the signature can be found from the end of
// the file.
bool Sign(const std::string& in, const std::string& out) {
  std::string f = VXL_BENCH_SIGNING_FOLDER;
  std::string der = out + ".der";
  if (std::system(("openssl cms -sign -binary -md sha256 -in " + Q(in) + " -signer " + Q(f + "/signer.crt") +
                   " -inkey " + Q(f + "/signer.key") + " -outform DER -out " + Q(der) + " 2>/dev/null")
                      .c_str()) != 0)
    return false;
  std::ifstream d(der, std::ios::binary);
  std::string sig((std::istreambuf_iterator<char>(d)), std::istreambuf_iterator<char>());
  std::string cmd = "cp " + Q(in) + " " + Q(out);
  if (std::system(cmd.c_str()) != 0) return false;
  std::ofstream o(out, std::ios::binary | std::ios::app);
  uint32_t n = static_cast<uint32_t>(sig.size());
  // Least significant byte first: a length of 1500 (0x5DC) is stored as DC 05 00 00.
  char len[4] = {char(n), char(n >> 8), char(n >> 16), char(n >> 24)};
  o << sig;
  o.write(len, 4);
  o << "VXLSIGN1";
  ::unlink(der.c_str());
  return static_cast<bool>(o);
}

// Times both sides over the same list. The first file that does not pass ends our child with
// status 1, which prints as FAILED.
void Report(const char* what, const std::vector<std::string>& files) {
  Measure ours = InChild([&] {
    for (const std::string& f : files)
      if (!setup::verify_file_signature(f)) return 1;
    return 0;
  });
  // All files go on one command line, so the start of openssl and its shell is paid once for the
  // whole set.
  std::string cmd = "openssl dgst -sha256";
  for (const std::string& f : files) cmd += " " + Q(f);
  cmd += " > /dev/null";
  Measure theirs = InChild([&] { return std::system(cmd.c_str()) == 0 ? 0 : 1; });
  std::printf("%-28s files %4zu  check %.3f s (peak %ld KiB, %s)  openssl dgst %.3f s  ratio %.2f\n", what,
              files.size(), ours.seconds, ours.peak_kb, ours.ok ? "all pass" : "FAILED", theirs.seconds,
              theirs.seconds > 0 ? ours.seconds / theirs.seconds : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  char tmpl[] = "/tmp/vxl-sigbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;

  // The build's programs and libraries, each signed.
  std::vector<std::string> tree;
  std::string bin = VXL_BUILD_BIN_DIR;
  if (DIR* d = ::opendir(bin.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name, p = bin + "/" + n;
      struct stat st;
      if (n[0] == '.' || ::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Test and benchmark binaries are left out by name.
      if (n.find("test") != std::string::npos || n.find("bench") != std::string::npos) continue;
      std::string out = dir + "/" + n;
      // A file that could not be signed is left out, so both sides see the same signed copies.
      if (Sign(p, out)) tree.push_back(out);
    }
    ::closedir(d);
  }
  Report("signed install tree", tree);

  std::string big = dir + "/big", big_signed = dir + "/big.signed";
  {
    // The inner scope closes the stream, and so flushes it, before Sign reads the file.
    std::ofstream o(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    // The pattern starts 7, 138, 13 (269 modulo 256) and repeats every 256 bytes, so each run has
    // the same content.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < mib; ++i) o.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  if (!Sign(big, big_signed)) return 1;
  ::unlink(big.c_str());
  // The temporary string lives until the call returns, so its c_str() stays valid inside Report.
  Report((std::to_string(mib) + " MiB file").c_str(), {big_signed});
  std::system(("rm -rf " + Q(dir)).c_str());
  return 0;
}
