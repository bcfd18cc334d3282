// Unpack throughput and peak memory of the payload reader against unzip on the same
// archive, interleaved; and every payload file installed against cp -a of the staged tree.
// Usage: payload_bench [megabytes of payload, default 64] [rounds, default 3]
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "instengine/payload_unpacker.h"

namespace {

int Sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

struct Run {
  double seconds = 0;
  long rss_kb = 0;
};

// Runs the work in a forked child, so that wait4 reports the peak memory of that run alone. The
// time covers fork, work and exit.
template <typename F>
Run InChild(F&& work) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the stdio flush, so table text still buffered in the parent is not printed a
  // second time by the child.
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.rss_kb = ru.ru_maxrss;
  // A failed run is only reported here; its figures are still returned and printed.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "a run failed\n");
  return r;
}

Run Shell(const std::string& cmd) {
  // execl returns only on failure, so the false after the comma is reached only then and makes the
  // child exit with 1.
  return InChild([&] { return ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr), false; });
}

}  // namespace

int main(int argc, char** argv) {
  // The payload grows in steps of 4 MiB: 64 gives 16 passes, each adding one random and one
  // repetitive file of 2 MiB. Below 4 only the small files are made.
  int mb = argc > 1 ? std::atoi(argv[1]) : 64;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/vxl-payload-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("VXL_ROOT", dir.c_str(), 1);  // the installer log goes below it
  std::string stage = dir + "/stage";
  Sh("mkdir -p " + stage + "/top");
  // a mix of large (compressible and not) and many small files
  for (int i = 0; i < mb / 4; ++i)
    Sh("mkdir -p " + stage + "/top/d" + std::to_string(i % 8) + " && head -c 2097152 /dev/urandom > " + stage +
       "/top/d" + std::to_string(i % 8) + "/r" + std::to_string(i) + " && yes payload | head -c 2097152 > " +
       stage + "/top/d" + std::to_string(i % 8) + "/t" + std::to_string(i));
  for (int i = 0; i < 500; ++i) Sh("echo small " + std::to_string(i) + " > " + stage + "/top/s" + std::to_string(i));
  std::string zip = dir + "/p.zip";
  Sh("cd " + stage + " && zip -q -r " + zip + " top");
  struct stat st;
  ::stat(zip.c_str(), &st);
  std::string plain = dir + "/plain", inst = dir + "/gwsetup";
  {
    // The streams live in their own block so that the file is flushed and closed before openssl
    // reads it.
    std::ifstream elf("/bin/true", std::ios::binary), z(zip, std::ios::binary);
    std::ofstream out(plain, std::ios::binary);
    out << elf.rdbuf();
    // Between the ELF image and the archive go the byte 4 and the archive size, lowest byte first:
    // 0x00012345 is written as 45 23 01 00.
    out.put(4);
    for (int i = 0; i < 4; ++i) out.put(char((static_cast<uint64_t>(st.st_size) >> (8 * i)) & 0xFF));
    out << z.rdbuf();
  }
  std::string sf = VXL_BENCH_SIGNING_FOLDER;
  // The signature is detached and covers the whole plain file: image, header and archive.
  Sh("openssl cms -sign -binary -md sha256 -in " + plain + " -signer " + sf + "/signer.crt -inkey " + sf +
     "/signer.key -outform DER -out " + dir + "/sig.der");
  {
    std::ifstream p(plain, std::ios::binary), s(dir + "/sig.der", std::ios::binary);
    std::string sig((std::istreambuf_iterator<char>(s)), std::istreambuf_iterator<char>());
    std::ofstream out(inst, std::ios::binary);
    // After the signed bytes come the signature, its length in four bytes, lowest first, and an
    // eight-character marker, so the signature can be found from the end of the file.
    out << p.rdbuf() << sig;
    for (int i = 0; i < 4; ++i) out.put(char((sig.size() >> (8 * i)) & 0xFF));
    out << "VXLSIGN1";
  }
  double zip_mb = static_cast<double>(st.st_size) / (1 << 20);
  std::printf("archive %.1f MiB, %d rounds\n", zip_mb, rounds);
  std::printf("%-28s %10s %10s %10s\n", "run", "seconds", "MiB/s", "peak KiB");
  for (int r = 0; r < rounds; ++r) {
    // Each round needs absent targets: with c present, cp -a would copy into c/top instead of
    // making c.
    Sh("rm -rf " + dir + "/a " + dir + "/b " + dir + "/c");
    Run ours = InChild([&] {
      return Unpacker::OverlayUnpackFolder(setup::Utf8ToWide(inst), setup::Utf8ToWide(dir + "/a"), u"top", nullptr,
                                           nullptr);
    });
    Run unzip = Shell("unzip -q " + zip + " -d " + dir + "/b");
    Run copy = Shell("cp -a " + stage + "/top " + dir + "/c");
    // The rate is based on the size of the archive, not of the unpacked files: 40 MiB in 0.5 s
    // prints 80.0.
    std::printf("%-28s %10.3f %10.1f %10ld\n", "OverlayUnpackFolder", ours.seconds, zip_mb / ours.seconds, ours.rss_kb);
    std::printf("%-28s %10.3f %10.1f %10ld\n", "unzip -q -d", unzip.seconds, zip_mb / unzip.seconds, unzip.rss_kb);
    std::printf("%-28s %10.3f %10s %10ld\n", "cp -a of the staged tree", copy.seconds, "-", copy.rss_kb);
  }
  Sh("rm -rf " + dir);
  return 0;
}
