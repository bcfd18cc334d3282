// Lines per second of the setup log (1 and 4 threads) against a plain fwrite of the
// same bytes and an open-append-close per line; the log should stay within 1.3 times
// the time of the latter.
//   instutils_log_bench [lines]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instutils/log.h"

namespace {

// Deals the indexes out in strides, each to exactly one thread: with 10 lines and 4 threads,
// thread 0 runs 0, 4 and 8 and thread 3 runs 3 and 7. The callback is called concurrently and must
// do its own locking. Starting and joining the threads is part of the time.
double Time(int threads, int lines, const std::function<void(int)>& one) {
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t)
    ts.emplace_back([&, t] {
      for (int i = t; i < lines; i += threads) one(i);
    });
  for (auto& t : ts) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int lines = argc > 1 ? std::atoi(argv[1]) : 50000;
  char tmpl[] = "/tmp/vxl-logbench.XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = tmpl;
  ::setenv("VXL_ROOT", root.c_str(), 1);
  const std::u16string scope = u"UTILS";
  // One composed line's bytes, for the baselines.
  std::u16string sample = u"[1234|5678] [INFO] 12:00:00 - {UTILS}: Service exist. line 000000\r\n";
  // The baselines write this fixed UTF-16 text, two bytes per unit, so they pay nothing for
  // composing a line.
  std::string bytes(reinterpret_cast<const char*>(sample.data()), sample.size() * 2);
  for (int threads : {1, 4}) {
    double log = Time(threads, lines, [&](int i) {
      setup::Log(scope, setup::LOG_INFO, u"Service exist. line " + setup::IntToString(i));
    });
    // The thread count in the name gives each round a new file.
    std::string plain = root + "/plain" + std::to_string(threads);
    FILE* f = std::fopen(plain.c_str(), "ab");
    std::mutex m;
    // fwrite mostly fills the stdio buffer, so few calls reach the kernel. What is still buffered
    // at the end is written by fclose, after the clock has stopped.
    double fw = Time(threads, lines, [&](int) {
      std::lock_guard<std::mutex> l(m);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
    });
    std::fclose(f);
    std::string oac = root + "/oac" + std::to_string(threads);
    // Three system calls per line, all under the mutex, so four threads still write one at a time.
    double per_line = Time(threads, lines, [&](int) {
      std::lock_guard<std::mutex> l(m);
      int fd = ::open(oac.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
      ssize_t n = ::write(fd, bytes.data(), bytes.size());
      (void)n;
      ::close(fd);
    });
    // The last figure divides times, not rates, so lower is better for the log: 2.6 s against 2.0
    // s prints 1.30.
    std::printf("%d thread(s): log %.0f lines/s  fwrite %.0f lines/s  open-append-close %.0f lines/s  "
                "log/open-append-close time %.2f\n",
                threads, lines / log, lines / fw, lines / per_line, log / per_line);
  }
  std::system(("rm -rf '" + root + "'").c_str());
  return 0;
}
