// fwhost over loopback: bulk throughput, connections per second and the latency
// of small exchanges, through fwhost as a plain relay and with a pass-through
// filter (the test filter, which sends each received buffer on), each as a ratio
// to a direct connection and to socat measured in the same run.
//
//   fwhost_bench [MEGABYTES] [CONNECTIONS] [EXCHANGES]    (defaults 256 2000 5000)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "registry/registry.h"
#include "testkit/testkit.h"

using Clock = std::chrono::steady_clock;

namespace {

// Class under which main registers libfwxtestfilter.so, and the one it then passes to
// InstallFilter. Both calls must use the same value, or the installed filter would name a class
// with no entry.
const CLSID kTestFilter = {0x3C1D2A90, 0x5B7E, 0x4F11, {0x9A, 0x63, 0x0D, 0x4E, 0x8B, 0x2C, 0x7F, 0x15}};
// Protocol GUID for the plain relay line of the configuration. main installs no filter under it,
// which is what separates that path from the filtered one.
const GUID kPlain = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

// Returns a connected loopback socket that the caller must close, or -1 with nothing left open.
// Nagle's algorithm is turned off, so the small writes in Latency and ConnectionsPerSecond are not
// held back waiting for an acknowledgement.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops because send may take only part of the buffer. MSG_NOSIGNAL makes a closed peer show up as
// a false return; without it SIGPIPE would end the whole benchmark.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// True only when all n bytes arrived. An end of stream part way through counts as failure, and p
// may then be partly filled.
bool ReadAll(int fd, char* p, size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The far end: the first byte of a connection chooses what it does. 'E' echoes,
// 'S' takes a counted bulk transfer.
class Server {
 public:
  Server() {
    port_ = testkit::FreePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4096);
    // Started last, once the socket is set up, because Loop reads fd_ from its first pass.
    thread_ = std::thread([this] { Loop(); });
  }
  ~Server() {
    // The order matters: Loop polls fd_ until it sees stop_, so the descriptor may be closed only
    // after the join. The 50 ms poll timeout bounds how long an idle loop takes to notice.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout and a poll error both go back to the test of stop_.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Each connection gets its own detached thread, which nobody joins. It captures just the
      // descriptor, by value, and must not touch members, since it can outlive the Server.
      std::thread([c] {
        std::vector<char> buf(1 << 16);
        char mode = 0;
        // Takes exactly one byte, so whatever the client sent along with it stays queued for the
        // branch below.
        if (::recv(c, &mode, 1, 0) == 1) {
          if (mode == 'E') {
            for (;;) {
              ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
              if (n <= 0 || !WriteAll(c, buf.data(), static_cast<size_t>(n))) break;
            }
          } else {
            // 'S' and an 8-byte count: reads that many bytes, then answers "k".
            uint64_t left = 0;
            // The count travels as raw uint64_t memory. Bulk, the sender, runs in this same
            // process, so the byte order agrees.
            if (ReadAll(c, reinterpret_cast<char*>(&left), sizeof left)) {
              while (left) {
                // Capped at what is left, so the loop stops exactly at the announced count.
                ssize_t n = ::recv(c, buf.data(), std::min<uint64_t>(left, buf.size()), 0);
                if (n <= 0) break;
                left -= static_cast<uint64_t>(n);
              }
              // A stream that ends early leaves a remainder and gets no answer, which Bulk reports
              // as 0.
              if (!left) WriteAll(c, "k", 1);
            }
          }
        }
        ::close(c);
      }).detach();
    }
  }
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Returns megabytes per second, or 0 on failure. The clock stops only when the far end's "k" comes
// back, so the figure covers delivery through the whole path and not just filling the local socket
// buffers.
double Bulk(int port, size_t megabytes) {
  int fd = Dial(port);
  if (fd < 0) return 0;
  std::vector<char> block(1 << 16, 'b');
  // Sixteen 64 KiB blocks make one megabyte: 256 gives 4096 blocks, or 268435456 bytes. The send
  // loop must write exactly this many, since the server waits for the full count.
  const uint64_t total = static_cast<uint64_t>(megabytes) * 16 * block.size();
  auto t0 = Clock::now();
  if (!WriteAll(fd, "S", 1) || !WriteAll(fd, reinterpret_cast<const char*>(&total), sizeof total)) return 0;
  for (size_t i = 0; i < megabytes * 16; ++i)
    if (!WriteAll(fd, block.data(), block.size())) break;
  char k = 0;
  ReadAll(fd, &k, 1);
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return k == 'k' ? megabytes / s : 0;
}

// Opens connections one after another. Failed ones add to the elapsed time but not to the count.
double ConnectionsPerSecond(int port, int n) {
  auto t0 = Clock::now();
  int ok = 0;
  for (int i = 0; i < n; ++i) {
    int fd = Dial(port);
    if (fd < 0) continue;
    // The server consumes 'E' as the mode and echoes only 'x'. Waiting for that byte shows that
    // the connection reached the far end, not merely that a relay accepted it.
    char m[2] = {'E', 'x'}, r = 0;
    if (WriteAll(fd, m, 2) && ReadAll(fd, &r, 1) && r == 'x') ++ok;
    ::close(fd);
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return ok / s;
}

// p50 and p99 of 64-byte round trips, in microseconds.
std::pair<double, double> Latency(int port, int n) {
  int fd = Dial(port);
  if (fd < 0) return {0, 0};
  char e = 'E';
  WriteAll(fd, &e, 1);
  std::string msg(64, 'l');
  std::vector<double> us;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    // The echo overwrites msg with the same bytes, so one buffer serves every round. A failure
    // ends the run, and the percentiles then cover the samples taken so far.
    if (!WriteAll(fd, msg.data(), msg.size()) || !ReadAll(fd, &msg[0], msg.size())) break;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  if (us.empty()) return {0, 0};
  std::sort(us.begin(), us.end());
  // With 5000 samples these are the sorted entries 2500 and 4950.
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]};
}

bool WaitPort(int port) {
  return testkit::WaitFor([&] { return testkit::PortOpen(port); }, std::chrono::seconds(10));
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int connections = argc > 2 ? std::atoi(argv[2]) : 2000;
  int exchanges = argc > 3 ? std::atoi(argv[3]) : 5000;

  testkit::TempRoot root;
  const std::string folder = root / "opt/firewall";
  if (!testkit::InstallPrograms(folder, {"fwhost"})) {
    std::fprintf(stderr, "fwhost is not built\n");
    return 1;
  }
  testkit::Process reg(folder + "/fwhost", {{"--register"}, {}, folder, root / "register.log"});
  if (reg.Wait() != 0) return 1;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  {
    // The inner scope releases the admin pointer before CoUninitialize runs.
    vxl::com::ClassRegistration r;
    r.clsid = kTestFilter;
    r.description = u"Pass-through filter";
    r.inproc_path = vxl::reg::FromUtf8(testkit::BuildFile("libfwxtestfilter.so"));
    vxl::com::RegisterClassEntry(r);
    vxl::com::ComPtr<IFWXFilterAdmin> admin;
    if (FAILED(CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER,
                                vxl::com::IidOf<IFWXFilterAdmin>(), admin.PutVoid())))
      return 1;
    // Installed for the same protocol GUID that the "filtered" line of fwhost.conf carries.
    admin->InstallFilter(kTestFilter, u"Pass-through", u"", u"", u"1", 0, &FWX_PROTOCOL_POP3_OUTBOUND, 1);
  }
  CoUninitialize();

  Server server;
  const int relay = testkit::FreePort(), filtered = testkit::FreePort(), socat_port = testkit::FreePort();
  const std::string up = "127.0.0.1:" + std::to_string(server.port());
  // Two listeners with the same upstream, differing in name, port and protocol GUID, so the gap
  // between their results is the cost of the filter path.
  testkit::WriteFile(folder + "/fwhost.conf",
                     "relay 127.0.0.1:" + std::to_string(relay) + " " + up + " " + vxl::com::GuidToString(kPlain) +
                         " outbound\nfiltered 127.0.0.1:" + std::to_string(filtered) + " " + up + " " +
                         vxl::com::GuidToString(FWX_PROTOCOL_POP3_OUTBOUND) + " outbound\n");
  testkit::Process host(folder + "/fwhost", {{"--max-connections", "100000"}, {}, folder, root / "fwhost.log"});
  // With fork, socat serves each connection in a child process of its own, which weighs on its
  // connection rate.
  testkit::Process socat("/usr/bin/socat", {{"TCP-LISTEN:" + std::to_string(socat_port) +
                                                 ",bind=127.0.0.1,reuseaddr,fork,backlog=4096",
                                             "TCP:" + up + ",nodelay"},
                                            {},
                                            "",
                                            root / "socat.log"});
  if (!WaitPort(relay) || !WaitPort(filtered) ||
      !testkit::WaitFor([&] { return testkit::ReadFile(root / "fwhost.log").find(" ready (") != std::string::npos; })) {
    std::fprintf(stderr, "fwhost did not come up:\n%s\n", testkit::ReadFile(root / "fwhost.log").c_str());
    return 1;
  }
  // A missing socat is no error: after the wait its row is left out and its ratios print as 0.00.
  const bool have_socat = WaitPort(socat_port);

  struct Path {
    const char* name;
    int port;
  };
  // The order is relied on below: results[0] must be the direct path and results[1] socat when it
  // is present.
  std::vector<Path> paths = {{"direct", server.port()}};
  if (have_socat) paths.push_back({"socat", socat_port});
  paths.push_back({"fwhost relay", relay});
  paths.push_back({"fwhost filter", filtered});

  struct Result {
    double mbps, cps, p50, p99;
  };
  std::vector<Result> results;
  // One path at a time, so the measurements do not compete with each other. results keeps the same
  // indexes as paths.
  for (const Path& p : paths) {
    Result r{};
    r.mbps = Bulk(p.port, megabytes);
    r.cps = ConnectionsPerSecond(p.port, connections);
    auto l = Latency(p.port, exchanges);
    r.p50 = l.first;
    r.p99 = l.second;
    results.push_back(r);
  }
  std::printf("%-14s %10s %8s %8s %10s %8s %8s %9s %9s\n", "path", "MB/s", "/direct", "/socat", "conn/s", "/direct",
              "/socat", "p50 us", "p99 us");
  const Result& d = results[0];
  const Result* s = have_socat ? &results[1] : nullptr;
  for (size_t i = 0; i < paths.size(); ++i) {
    const Result& r = results[i];
    std::printf("%-14s %10.1f %8.2f %8.2f %10.0f %8.2f %8.2f %9.1f %9.1f\n", paths[i].name, r.mbps, r.mbps / d.mbps,
                s ? r.mbps / s->mbps : 0.0, r.cps, r.cps / d.cps, s ? r.cps / s->cps : 0.0, r.p50, r.p99);
  }
  std::printf("(ratios of throughput and rate: higher is better; p99 of %d round trips of 64 bytes)\n", exchanges);
  socat.Stop();
  host.Stop();
  return 0;
}
