// ftpgate through fwhost with the real scanning service (the world of scansvc's own
// tests: the engine stand-in with libclamav), beside baselines of the same run:
// fwhost as a plain relay (the same rule with a protocol no filter serves) and
// vsftpd direct.
//
// One download of 10 MB and one of SIZE-MB with curl (passive mode) in post- and
// pre-scanning: MB/s, the time to the last byte, and the peak RSS of fwhost, comphost
// and scansvc during it, and fwhost's peak for SIZE-MB against its peak for 10 MB (the
// goal: at most 2x, memory bounded whatever the size; each in a fresh fwhost after one
// download of 1 MB); then PARALLEL sessions at once
// downloading a 1 MB file: the time, fwhost's RSS and threads.
//
//   ftpgate_bench [SIZE-MB] [PARALLEL]    (defaults 4096 and 100)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "service_world.h"
#include "testkit/vsftpd.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kFtpOutbound = "{F2E5EE50-030C-11D3-ACD4-00A0C9D7559D}";
const std::string kPlain = "{11111111-2222-3333-4444-555555555555}";

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double Status(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
  return 0;
}
double PeakMB(pid_t pid) { return Status(pid, "VmHWM:") / 1024.0; }
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// The process of this run whose command name is `name`: one with a file open below
// `root` (the machine may run other worlds' processes of the same name).
pid_t FindProcess(const std::string& name, const std::string& root) {
  pid_t found = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0 || found) continue;
      std::string comm = testkit::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm != name) continue;
      const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
      if (DIR* f = ::opendir(fds.c_str())) {
        while (dirent* x = ::readdir(f)) {
          char target[4096];
          const ssize_t n = ::readlink((fds + "/" + x->d_name).c_str(), target, sizeof target - 1);
          if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(root + "/", 0) == 0) {
            found = pid;
            break;
          }
        }
        ::closedir(f);
      }
    }
    ::closedir(d);
  }
  return found;
}

// Whether two files hold the same bytes.
bool SameBytes(const std::string& a, const std::string& b) {
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), p.size());
    y.read(q.data(), q.size());
    if (x.gcount() != y.gcount() || std::memcmp(p.data(), q.data(), static_cast<size_t>(x.gcount())) != 0) return false;
  }
  return !x && !y;
}

// curl of one file to `out` (/dev/null by default); seconds, or -1 on failure.
double Download(int port, const std::string& name, const std::string& out = "/dev/null") {
  const auto t0 = Clock::now();
  testkit::Process p("/usr/bin/curl", {{"-sS", "--disable-epsv", "--max-time", "3600", "-o", out,
                                        "ftp://127.0.0.1:" + std::to_string(port) + "/" + name},
                                       {},
                                       "",
                                       ""});
  if (p.Wait(std::chrono::hours(1)) == 0) return Seconds(t0);
  std::fprintf(stderr, "download of %s failed after %.1f s: %s\n", name.c_str(), Seconds(t0), p.Output().c_str());
  return -1;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 4096;
  const std::uint64_t kSmallMB = 10;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 100;
  scansvctest::ServiceWorld world;
  if (!world.Prepare()) return Fail(world.error());
  if (!scansvctest::StartService(scansvctest::kScanService) ||
      !testkit::WaitFor([] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
                        std::chrono::seconds(90)))
    return Fail("scansvc did not start");
  if (std::getenv("FTPGATE_BENCH_KEEP")) world.store_.SetUInt32("/VexlorScanSrv_1.0/Settings/LogLevel", 4);
  const std::string root = world.root_.path(), folder = root + "/opt/firewall";
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    return p.Wait(std::chrono::seconds(60)) == 0;
  };
  if (!run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")}) ||
      !testkit::InstallPrograms(folder, {"fwhost"}) || !run(folder + "/fwhost", {"--register"}) ||
      !run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libftpgate.so")}))
    return Fail("registration failed");
  testkit::Vsftpd ftp;
  std::string error;
  if (!ftp.Start(root + "/vsftpd", &error)) return Fail(error);
  ::chmod(ftp.files().c_str(), 0755);
  {
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 17);
    auto write = [&](const std::string& name, std::uint64_t mb) {
      std::ofstream f(ftp.files() + "/" + name, std::ios::binary);
      for (std::uint64_t i = 0; i < mb; ++i) {
        for (auto& v : block) v = rng();
        f.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
      }
      return static_cast<bool>(f.flush());
    };
    if (!write("big.bin", megabytes) || !write("ten.bin", kSmallMB) || !write("small.bin", 1))
      return Fail("cannot write the files (disk full?)");
  }
  ::chmod(ftp.files().c_str(), 0555);
  const int filtered = testkit::FreePort(), relay = testkit::FreePort();
  auto rule = [&](const char* name, int listen, const std::string& protocol) {
    return std::string(name) + " 127.0.0.1:" + std::to_string(listen) + " 127.0.0.1:" + std::to_string(ftp.port()) +
           " " + protocol + " outbound\n";
  };
  testkit::WriteFile(folder + "/fwhost.conf", rule("ftp", filtered, kFtpOutbound) + rule("ftprelay", relay, kPlain));
  testkit::Process host;
  int starts = 0;
  // fwhost (again): each download through ftpgate is measured in a fresh fwhost, so that
  // its peak is that download's and not what an earlier, larger one left.
  auto startHost = [&]() -> bool {
    if (host.pid() > 0 && host.Running()) host.Stop(std::chrono::seconds(30));
    const std::string log = root + "/fwhost" + std::to_string(++starts) + ".log";
    if (!host.Start(folder + "/fwhost", {{"--max-connections", "100000"}, {}, folder, log}) ||
        !testkit::WaitFor([&] { return testkit::ReadFile(log).find(" ready (") != std::string::npos; },
                          std::chrono::seconds(30))) {
      std::fprintf(stderr, "fwhost did not come up: %s\n", testkit::ReadFile(log).c_str());
      return false;
    }
    return testkit::WaitFor([&] { return Download(filtered, "small.bin") >= 0; }, std::chrono::seconds(120),
                            std::chrono::milliseconds(500));
  };
  if (!startHost()) return Fail("no download through ftpgate");

  const pid_t comphost = FindProcess("comphost", root), scansvc = FindProcess("scansvc", root);
  if (!comphost || !scansvc) std::printf("(comphost or scansvc of this run not found: its column shows 0)\n");
  std::printf("one download each of %llu MB and %llu MB (curl, passive)\n", static_cast<unsigned long long>(kSmallMB),
              static_cast<unsigned long long>(megabytes));
  std::printf("%-26s %8s %10s %10s %14s %14s %14s\n", "case", "MB", "seconds", "MB/s", "fwhost MB", "comphost MB",
              "scansvc MB");
  // Downloads through ftpgate land in a file that is compared with the server's. The
  // peak of fwhost during the download.
  auto row = [&](const char* name, int port, const std::string& file, std::uint64_t mb, bool compare = false) {
    for (pid_t p : {host.pid(), comphost, scansvc})
      if (p > 0) ResetPeak(p);
    const std::string got = root + "/got.bin";
    const double s = Download(port, file, compare ? got : "/dev/null");
    const char* whole = !compare ? "" : s > 0 && SameBytes(got, ftp.files() + "/" + file) ? "  byte for byte" : "  NOT WHOLE";
    if (compare) ::unlink(got.c_str());
    const double peak = PeakMB(host.pid());
    std::printf("%-26s %8llu %10.2f %10.1f %14.1f %14.1f %14.1f%s\n", name, static_cast<unsigned long long>(mb), s,
                s > 0 ? mb / s : 0.0, peak, comphost > 0 ? PeakMB(comphost) : 0.0, scansvc > 0 ? PeakMB(scansvc) : 0.0,
                whole);
    return peak;
  };
  for (const auto& [file, mb] : {std::make_pair("ten.bin", kSmallMB), std::make_pair("big.bin", megabytes)}) {
    row("vsftpd direct", ftp.port(), file, mb);
    row("fwhost plain relay", relay, file, mb);
  }
  double ratios[2] = {0, 0};
  for (int type : {1, 0}) {
    world.store_.SetUInt32("/ftpgate_1.0/Application Settings/ScanningType", static_cast<std::uint32_t>(type));
    const char* name = type ? "ftpgate post-scanning" : "ftpgate pre-scanning";
    if (!startHost()) return Fail("fwhost did not come up again");
    const double small = row(name, filtered, "ten.bin", kSmallMB, true);
    if (!startHost()) return Fail("fwhost did not come up again");
    const double big = row(name, filtered, "big.bin", megabytes, true);
    ratios[type] = small > 0 ? big / small : 0;
  }
  world.store_.SetUInt32("/ftpgate_1.0/Application Settings/ScanningType", 1);
  const bool met = ratios[0] > 0 && ratios[1] > 0 && ratios[0] <= 2 && ratios[1] <= 2;
  std::printf("fwhost peak, %llu MB against %llu MB: post-scanning %.2fx, pre-scanning %.2fx (goal <= 2x: %s)\n",
              static_cast<unsigned long long>(megabytes), static_cast<unsigned long long>(kSmallMB), ratios[1],
              ratios[0], met ? "met" : "not met");

  std::printf("\n%d parallel sessions, 1 MB each\n", parallel);
  auto many = [&](const char* name, int port) {
    ResetPeak(host.pid());
    const double rss0 = Status(host.pid(), "VmRSS:") / 1024.0;
    const auto t0 = Clock::now();
    std::vector<testkit::Process> ps;
    for (int i = 0; i < parallel; ++i)
      ps.emplace_back("/usr/bin/curl",
                      testkit::Process::Options{{"-s", "--disable-epsv", "--max-time", "600", "-o", "/dev/null",
                                                 "ftp://127.0.0.1:" + std::to_string(port) + "/small.bin"},
                                                {},
                                                "",
                                                ""});
    double threads = 0;
    for (int k = 0; k < 20; ++k) {
      threads = std::max(threads, Status(host.pid(), "Threads:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    int failed = 0;
    for (auto& p : ps) failed += p.Wait(std::chrono::minutes(10)) != 0;
    const double s = Seconds(t0);
    const double peak = PeakMB(host.pid());
    std::printf("%-26s %8.2f s, %d failed, fwhost peak %.1f MB (%.2f MB a session), up to %.0f threads\n", name, s,
                failed, peak, (peak - rss0) / parallel, threads);
  };
  many("fwhost plain relay", relay);
  many("ftpgate post-scanning", filtered);
  host.Stop();
  if (std::getenv("FTPGATE_BENCH_KEEP")) {
    std::printf("traces:\n");
    for (const char* app : {"ftpgate_1.0", "VexlorScanSrv_1.0"})
      for (auto& l : world.store_.program().Traces(app)) std::printf("%s | %s\n", app, l.c_str());
  }
  return 0;
}
