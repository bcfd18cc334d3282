// ftpgate through fwhost with the real scanning service (the world of scansvc's own
// tests: the engine stand-in with libclamav), beside baselines of the same run:
// fwhost as a plain relay (the same rule with a protocol no filter serves) and
// vsftpd direct.
//
// One download of SIZE-MB with curl (passive mode) in post- and pre-scanning: MB/s,
// the time to the last byte, and the peak RSS of fwhost, comphost and scansvc during
// it; then PARALLEL sessions at once downloading a 1 MB file: the time, fwhost's
// RSS and threads.
//
//   ftpgate_bench [SIZE-MB] [PARALLEL]    (defaults 1024 and 100)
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

// The first process whose command name is `name`.
pid_t FindProcess(const std::string& name) {
  pid_t found = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::string comm = testkit::ReadFile("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == name) {
        found = pid;
        break;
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
  const std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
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
    std::ofstream big(ftp.files() + "/big.bin", std::ios::binary);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t i = 0; i < megabytes; ++i) {
      for (auto& v : block) v = rng();
      big.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    std::ofstream small(ftp.files() + "/small.bin", std::ios::binary);
    small.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
  }
  ::chmod(ftp.files().c_str(), 0555);
  const int filtered = testkit::FreePort(), relay = testkit::FreePort();
  auto rule = [&](const char* name, int listen, const std::string& protocol) {
    return std::string(name) + " 127.0.0.1:" + std::to_string(listen) + " 127.0.0.1:" + std::to_string(ftp.port()) +
           " " + protocol + " outbound\n";
  };
  testkit::WriteFile(folder + "/fwhost.conf", rule("ftp", filtered, kFtpOutbound) + rule("ftprelay", relay, kPlain));
  testkit::Process host(folder + "/fwhost", {{"--max-connections", "100000"}, {}, folder, root + "/fwhost.log"});
  if (!testkit::WaitFor([&] { return testkit::ReadFile(root + "/fwhost.log").find(" ready (") != std::string::npos; },
                        std::chrono::seconds(30)))
    return Fail("fwhost did not come up: " + testkit::ReadFile(root + "/fwhost.log"));
  if (!testkit::WaitFor([&] { return Download(filtered, "small.bin") >= 0; }, std::chrono::seconds(120),
                        std::chrono::milliseconds(500)))
    return Fail("no download through ftpgate");

  const pid_t comphost = FindProcess("comphost"), scansvc = FindProcess("scansvc");
  std::printf("one download of %llu MB (curl, passive)\n", static_cast<unsigned long long>(megabytes));
  std::printf("%-26s %10s %10s %14s %14s %14s\n", "case", "seconds", "MB/s", "fwhost MB", "comphost MB",
              "scansvc MB");
  // Downloads through ftpgate land in a file that is compared with the server's.
  auto row = [&](const char* name, int port, bool compare = false) {
    for (pid_t p : {host.pid(), comphost, scansvc})
      if (p > 0) ResetPeak(p);
    const std::string got = root + "/got.bin";
    const double s = Download(port, "big.bin", compare ? got : "/dev/null");
    const char* whole = !compare ? "" : s > 0 && SameBytes(got, ftp.files() + "/big.bin") ? "  byte for byte" : "  NOT WHOLE";
    if (compare) ::unlink(got.c_str());
    std::printf("%-26s %10.2f %10.1f %14.1f %14.1f %14.1f%s\n", name, s, s > 0 ? megabytes / s : 0.0,
                PeakMB(host.pid()), comphost > 0 ? PeakMB(comphost) : 0.0, scansvc > 0 ? PeakMB(scansvc) : 0.0,
                whole);
  };
  row("vsftpd direct", ftp.port());
  row("fwhost plain relay", relay);
  world.store_.SetUInt32("/ftpgate_1.0/Application Settings/ScanningType", 1);
  row("ftpgate post-scanning", filtered, true);
  world.store_.SetUInt32("/ftpgate_1.0/Application Settings/ScanningType", 0);
  row("ftpgate pre-scanning", filtered, true);
  world.store_.SetUInt32("/ftpgate_1.0/Application Settings/ScanningType", 1);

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
