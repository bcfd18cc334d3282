// fwhost test fixture: a runtime root with fwhost installed, the administration
// class registered by `fwhost --register`, the test filter installed through it,
// a TCP upstream of the test, and blocking loopback clients.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <sstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "gtest/gtest.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/testkit.h"

namespace fwtest {

// {3C1D2A90-5B7E-4F11-9A63-0D4E8B2C7F15}: the test filter of libfwxtestfilter.so.
inline constexpr CLSID kTestFilter = {0x3C1D2A90, 0x5B7E, 0x4F11, {0x9A, 0x63, 0x0D, 0x4E, 0x8B, 0x2C, 0x7F, 0x15}};
// A protocol no filter is installed for.
inline constexpr GUID kPlainProtocol = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

inline sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A connected blocking socket, closed on destruction.
class Client {
 public:
  Client() = default;
  explicit Client(int fd) : fd_(fd) {}
  // The source gives up its descriptor, so only one of the two objects closes it.
  Client(Client&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Client& operator=(Client&& o) noexcept {
    // Swapping hands the old socket to the source, so it is closed when that object is destroyed,
    // not at the assignment.
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Client() { Close(); }
  static Client Connect(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = Loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return Client();
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Client(fd);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool Send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
      // write to a connection the peer has closed into an error instead of a SIGPIPE that would
      // end the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // How a read ended.
  enum End { kData, kFin, kReset, kTimeout };
  // Reads until `want` bytes came (or the connection ended / time ran out).
  End Read(std::string* out, size_t want, int timeout_ms = 10000) {
    // The deadline is fixed once, so data that trickles in does not extend it. want is compared
    // with the whole of out, including what it held before the call: with 3 bytes in it and want
    // 7, 4 more are enough. One recv may also bring more than want.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (out->size() < want) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return kTimeout;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return kFin;
      if (n < 0) return errno == ECONNRESET ? kReset : kTimeout;
      out->append(buf, static_cast<size_t>(n));
    }
    return kData;
  }
  // Reads everything until the connection ends.
  End ReadToEnd(std::string* out, int timeout_ms = 10000) { return Read(out, SIZE_MAX, timeout_ms); }
  std::string ReadLine(int timeout_ms = 10000) {
    // One byte is read at a time, so that nothing after the newline is taken from the socket and a
    // later Read still gets it. At the deadline or the end of the connection the line comes back
    // as far as it got, without its newline.
    std::string s;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (s.empty() || s.back() != '\n') {
      if (std::chrono::steady_clock::now() > deadline) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::recv(fd_, &c, 1, 0) != 1) break;
      s += c;
    }
    return s;
  }
  void Reset() {
    if (fd_ < 0) return;
    // Linger switched on with a time of 0 makes close drop unsent data and send RST instead of
    // FIN.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Keeps the destructor from closing the same number again, when it may already belong to
    // another socket.
    fd_ = -1;
  }
  // Only the sending half ends: the peer reads a FIN, and this side can still receive its answer.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }

 private:
  int fd_ = -1;
};

// The test's own TCP server: every accepted connection runs the handler on a
// thread of its own (echo by default).
class Upstream {
 public:
  using Handler = std::function<void(Client&)>;
  explicit Upstream(Handler h = Echo) : handler_(std::move(h)) {
    port_ = testkit::FreePort();
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Loopback(port_);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) ADD_FAILURE();
    thread_ = std::thread([this] { Loop(); });
  }
  ~Upstream() {
    // The accept thread is joined first, so no worker can be added while the workers are joined.
    // Every handler has to return before this ends.
    stop_ = true;
    thread_.join();
    ::close(fd_);
    std::lock_guard<std::mutex> lk(mu_);
    for (auto& t : workers_) t.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }
  static void Echo(Client& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      if (::send(c.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
    }
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The wait is cut to 50 ms so that the loop notices stop_ soon after the destructor sets it.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted_;
      std::lock_guard<std::mutex> lk(mu_);
      // The worker's Client owns the accepted socket and closes it when the handler returns, which
      // ends the connection for the peer.
      workers_.emplace_back([this, c] {
        Client cl(c);
        handler_(cl);
      });
    }
  }
  Handler handler_;
  int port_ = 0;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

struct RuleSpec {
  RuleSpec(std::string n, int l, int u, GUID p = FWX_PROTOCOL_POP3_OUTBOUND, std::string m = "outbound",
           std::string o = "")
      : name(std::move(n)), listen(l), upstream(u), protocol(p), mode(std::move(m)), options(std::move(o)) {}
  std::string name;
  int listen = 0;  // 0: a free port
  int upstream = 0;
  GUID protocol;
  std::string mode;
  std::string options;  // "recv=... user=..."
};

class FwhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    testkit::Process reg;
    ASSERT_TRUE(reg.Start(folder_ + "/fwhost", {{"--register"}, {}, folder_, root_ / "register.log"}));
    ASSERT_EQ(reg.Wait(), 0) << reg.Output();
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  }
  void TearDown() override {
    // The host is stopped first, so that its output is complete, with anything a sanitizer reports
    // at exit.
    StopHost();
    EXPECT_FALSE(testkit::HasSanitizerReport(Output())) << Output();
    CoUninitialize();
  }

  // Registers the test filter's class and installs it through the admin class.
  void InstallTestFilter(std::vector<GUID> protocols = {FWX_PROTOCOL_POP3_OUTBOUND, FWX_PROTOCOL_POP3_PUBLISHED}) {
    // Two registrations are needed: the COM entry tells which library holds the class, and
    // InstallFilter tells which protocols it is for. Call this before StartHost, as the host takes
    // up installed filters when it starts.
    vxl::com::ClassRegistration r;
    r.clsid = kTestFilter;
    r.description = u"Test filter";
    r.inproc_path = vxl::reg::FromUtf8(testkit::BuildFile("libfwxtestfilter.so"));
    ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
    vxl::com::ComPtr<IFWXFilterAdmin> admin;
    ASSERT_EQ(CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER,
                               vxl::com::IidOf<IFWXFilterAdmin>(), admin.PutVoid()),
              S_OK);
    ASSERT_EQ(admin->InstallFilter(kTestFilter, u"Test filter", u"Records its calls", u"Tests", u"1.0", 0,
                                   protocols.data(), static_cast<ULONG>(protocols.size())),
              S_OK);
  }

  std::string RuleLine(RuleSpec& r) {
    if (!r.listen) r.listen = testkit::FreePort();
    return r.name + " 127.0.0.1:" + std::to_string(r.listen) + " 127.0.0.1:" + std::to_string(r.upstream) + " " +
           vxl::com::GuidToString(r.protocol) + " " + r.mode + " " + r.options + "\n";
  }

  // Writes the rules and starts fwhost; waits until it runs (and, with a filter
  // installed, until the filter is ready unless told not to).
  void StartHost(std::vector<RuleSpec*> rules, std::map<std::string, std::string> env = {},
                 std::vector<std::string> args = {}, bool wait_ready = true) {
    std::string conf = "# rules of the test\n";
    for (RuleSpec* r : rules) conf += RuleLine(*r);
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", conf));
    env["FWX_TEST_FILTER_LOG"] = filter_log();
    args.insert(args.end(), {"--call-log", call_log(), "--linger-ms", "2000"});
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {args, env, folder_, root_ / "fwhost.log"}));
    // An early exit also ends the wait, so a host that fails to start is reported at once instead
    // of at the time limit. The whole log is searched, and text of an earlier run would match too,
    // so tests that start the host twice unlink it in between.
    ASSERT_TRUE(testkit::WaitFor([&] { return Output().find("running") != std::string::npos || !host_.Running(); }))
        << Output();
    ASSERT_TRUE(host_.Running()) << Output();
    if (wait_ready && Output().find("through filter") != std::string::npos) {
      ASSERT_TRUE(testkit::WaitFor([&] { return Output().find(" ready (events") != std::string::npos; })) << Output();
    }
  }
  int StopHost() {
    // Gives -1 when no host is running, so TearDown can call this after a test has already stopped
    // it.
    if (host_.pid() <= 0 || !host_.Running()) return -1;
    return host_.Stop(std::chrono::seconds(20));
  }

  std::string Output() { return testkit::ReadFile(root_ / "fwhost.log"); }
  std::string filter_log() { return root_ / "filter.log"; }
  std::string call_log() { return root_ / "calls.log"; }
  std::vector<std::string> FilterLines(const std::string& prefix = "") {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(filter_log()));
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }
  size_t CountLines(const std::string& prefix) { return FilterLines(prefix).size(); }
  bool WaitLines(const std::string& prefix, size_t n, int seconds = 10) {
    return testkit::WaitFor([&] { return CountLines(prefix) >= n; }, std::chrono::seconds(seconds));
  }
  // Index of the first filter-log line that contains all the parts, from `from` on; -1 when none.
  int Find(const std::vector<std::string>& parts, int from = 0) {
    // Positions are in the whole log, so results can be compared for order, and the number of
    // lines before a step can serve as from. Parts match anywhere in a line: tag=1 would also be
    // found in tag=12000000000, so a whole number needs its trailing space, as in "tag=0 ".
    auto lines = FilterLines();
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
      bool all = true;
      for (const auto& p : parts) all = all && lines[i].find(p) != std::string::npos;
      if (all) return static_cast<int>(i);
    }
    return -1;
  }

  // Declared first and so destroyed last, after the process that works in it.
  testkit::TempRoot root_;
  std::string folder_;
  testkit::Process host_;
};

}  // namespace fwtest
