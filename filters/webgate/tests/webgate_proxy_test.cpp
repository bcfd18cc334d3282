// webgate through fwhost's web proxy in front of a scripted origin (a server of this test on
// loopback that sends what a real server would not: bad chunks, a status line that is not
// HTTP, "Proxy-Authenticate:"), with the real store, the components host, blobstore and the
// scripted scanning service (for the failures the real one cannot be made to produce).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_kit.h"
#include "gtest/gtest.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

namespace {

const char16_t kSetupKey[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
const std::string kApp = "/webgate_1.0/Application Settings/";
const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kThreat[] = "Vexlor detected a threat.";
const char kPolicy[] = "Vexlor is set to block access to resources in accordance with a firewall security policy";
const char kCouldNotCheck[] = "Vexlor could not check this website due to a firewall internal error.";
const char kUnchecked[] = "Vexlor is set to block access to resources that cannot be checked.";

std::string Ok(const std::string& body, const std::string& status = "200 OK", const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The origin: reads each connection's first request (its head, then its body by its length
// or chunks), answers with the bytes scripted for its path (404 for others) in one write,
// then closes; keeps the request heads and bodies it got.
class ScriptedOrigin {
 public:
  ~ScriptedOrigin() { Stop(); }
  bool Start() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return false;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
    return true;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Serve(const std::string& path, const std::string& bytes) {
    std::lock_guard<std::mutex> lk(mu_);
    answers_[path] = bytes;
  }
  // Answers for the path's next requests, one each, in order (then Serve's answer).
  void ServeInTurn(const std::string& path, std::vector<std::string> answers) {
    std::lock_guard<std::mutex> lk(mu_);
    turns_[path] = std::move(answers);
  }
  // Request lines received, in order.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> lk(mu_);
    return requests_;
  }
  // The request heads received, in order.
  std::vector<std::string> Heads() {
    std::lock_guard<std::mutex> lk(mu_);
    return heads_;
  }
  // The request bodies received (as they came: chunks with their framing), in order.
  std::vector<std::string> Bodies() {
    std::lock_guard<std::mutex> lk(mu_);
    return bodies_;
  }
  int port() const { return port_; }

 private:
  static std::string Lower(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return s;
  }
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 &&
             std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        head.append(buf, static_cast<std::size_t>(r));
      }
      // The request body, by its length or its chunks, as a server reads it before it answers.
      std::string rest = head.find("\r\n\r\n") == std::string::npos ? "" : head.substr(head.find("\r\n\r\n") + 4);
      head = head.substr(0, head.size() - rest.size());
      const std::string lower = Lower(head);
      const std::size_t cl = lower.find("\r\ncontent-length:");
      const bool chunked = lower.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      const std::size_t want = cl == std::string::npos ? 0 : std::strtoul(head.c_str() + cl + 17, nullptr, 10);
      auto body_done = [&] { return chunked ? rest.find("0\r\n\r\n") != std::string::npos : rest.size() >= want; };
      while (!body_done() && rest.size() < (1u << 20) && std::chrono::steady_clock::now() < until) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 100) <= 0) continue;
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r <= 0) break;
        rest.append(buf, static_cast<std::size_t>(r));
      }
      const std::string line = head.substr(0, head.find("\r\n"));
      const std::size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
      const std::string path = s1 == std::string::npos ? "" : line.substr(s1 + 1, s2 - s1 - 1);
      std::string answer = Ok("not here", "404 Not Found");
      {
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(line);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
        bodies_.push_back(rest);
        auto it = answers_.find(path);
        if (it != answers_.end()) answer = it->second;
        auto turn = turns_.find(path);
        if (turn != turns_.end() && !turn->second.empty()) {
          answer = turn->second.front();
          turn->second.erase(turn->second.begin());
        }
      }
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Drain what the proxy still sends (a request body), then close.
      for (int i = 0; i < 20; ++i) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 50) <= 0) continue;
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(c);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::map<std::string, std::vector<std::string>> turns_;
  std::vector<std::string> requests_;
  std::vector<std::string> heads_;
  std::vector<std::string> bodies_;
};

// What a client got: the bytes, and whether the connection was reset.
struct Got {
  std::string bytes;
  bool reset = false;
  bool connected = false;
};

class WebgateProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StoreOptions so;
    so.tickMs = 50;
    store_ = std::make_unique<testkit::Store>(root_, so);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    ASSERT_TRUE(console_.Connect(*store_)) << store_->Output();
    Set(false, false, 600);
    Run(testkit::BuildFile("comphost"), {"-RegServer"});
    Run(testkit::BuildFile("vxltestscansvc"), {"-RegServer"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    const std::string filters = root_ / "opt/Vexlor for ROR eda ZAR";
    vxl::MakeDirs(filters);
    const std::string lib = testkit::BuildFile("libwebgate.so");
    ASSERT_EQ(::symlink(lib.c_str(), (filters + "/libwebgate.so").c_str()), 0);
    ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir",
                                  vxl::reg::FromUtf8(lib.substr(0, lib.rfind('/')))),
              ERROR_SUCCESS);
    Run(testkit::BuildFile("vxlregmodule"), {filters + "/libwebgate.so"});
    Script("");
    ASSERT_TRUE(origin_.Start());
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    EXPECT_FALSE(testkit::HasSanitizerReport(HostLog())) << HostLog();
    origin_.Stop();
    vxl::svc::StopService(u"Vexlor for QRS Components Host", 10000);
    vxl::svc::StopService(u"Vexlor Test Scanning Service", 10000);
  }

  void Run(const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << program << ": " << p.Output();
  }
  void Set(bool passUnchecked, bool enforce, std::uint32_t period) {
    ASSERT_EQ(console_.SetBoolean(kApp + "PassCached", false), 0u);
    ASSERT_EQ(console_.SetBoolean(kApp + "PassUnchecked", passUnchecked), 0u);
    ASSERT_EQ(console_.SetBoolean(kApp + "EnforceModeOn", enforce), 0u);
    ASSERT_EQ(console_.SetUInt32(kApp + "ResetCachePeriodInSec", period), 0u);
  }
  void Script(const std::string& text) { ASSERT_TRUE(testkit::WriteFile(root_ / "var/testscansvc.script", text)); }
  // The scanning service's log lines of one kind ("url", "buff", "file").
  std::vector<std::string> Calls(const std::string& kind) {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(root_ / "var/testscansvc.log"));
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, kind.size() + 1, kind + " ") == 0) out.push_back(l);
    return out;
  }
  std::size_t Scans() { return Calls("buff").size() + Calls("file").size(); }
  std::string HostLog() { return testkit::ReadFile(root_ / "fwhost.log"); }

  // fwhost with web proxies on free ports (each with its options, "" for none); waits until
  // the filter has joined the store (a request is checked).
  void StartHost(const std::vector<std::string>& proxies = {""}) {
    std::vector<std::string> args;
    for (const std::string& options : proxies) {
      ports_.push_back(testkit::FreePort());
      args.push_back("--web-proxy");
      args.push_back("127.0.0.1:" + std::to_string(ports_.back()) + (options.empty() ? "" : "," + options));
    }
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", "# the web proxy only\n"));
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {args, {}, folder_, root_ / "fwhost.log"}));
    for (int port : ports_) ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); })) << HostLog();
    origin_.Serve("/ready", Ok("ready"));
    ASSERT_TRUE(testkit::WaitFor([&] {
      Fetch("GET", "/ready");
      return !Calls("url").empty();
    }, std::chrono::seconds(30), std::chrono::milliseconds(200)))
        << HostLog();
  }

  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(origin_.port()) + path; }

  // One request through the proxy (from the given local address), read to its close.
  Got Fetch(const std::string& method, const std::string& path, const std::string& from = "127.0.0.1",
            int proxy = 0, const std::string& body = "", const std::string& fields = "") {
    Got g;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(proxy ? proxy : ports_.at(0)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) ::close(fd);
      return g;
    }
    g.connected = true;
    std::string req = method + " " + Url(path) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(origin_.port()) +
                      "\r\nConnection: close\r\n" + fields;
    if (!body.empty()) req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[65536];
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == ECONNRESET) g.reset = true;
      if (r <= 0) break;
      g.bytes.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    return g;
  }
  // curl through the proxy: what it saved (-o), its exit code into *code.
  std::string Curl(std::vector<std::string> args, int* code = nullptr) {
    const std::string file = root_ / ("curl" + std::to_string(++curls_));
    std::vector<std::string> all = {"-s", "--max-time", "30", "-o", file, "-x",
                                    "http://127.0.0.1:" + std::to_string(ports_.at(0))};
    all.insert(all.end(), args.begin(), args.end());
    testkit::Process p("/usr/bin/curl", {all, {{"no_proxy", ""}, {"NO_PROXY", ""}}, "", file + ".err"});
    const int rc = p.Wait(std::chrono::seconds(60));
    if (code) *code = rc;
    return testkit::ReadFile(file);
  }
  // Repeats a request until its outcome fits (a changed setting reaches the filter through
  // the bus a moment later); the last outcome.
  template <typename Fits>
  Got FetchUntil(Fits fits, const std::string& method, const std::string& path, const std::string& body = "") {
    Got g;
    testkit::WaitFor([&] {
      g = Fetch(method, path, "127.0.0.1", 0, body);
      return fits(g);
    }, std::chrono::seconds(15), std::chrono::milliseconds(200));
    return g;
  }

  testkit::TempRoot root_;
  std::unique_ptr<testkit::Store> store_;
  testkit::StoreConsole console_;
  testkit::Process host_;
  ScriptedOrigin origin_;
  std::string folder_;
  std::vector<int> ports_;
  std::atomic<int> curls_{0};  // clients in threads of their own each get files of their own
};

bool IsBlockPage(const Got& g, const char* reason) {
  return g.bytes.compare(0, 22, "HTTP/1.1 403 Forbidden") == 0 && g.bytes.find(reason) != std::string::npos;
}

TEST_F(WebgateProxy, DecisionTableAgainstAScriptedOrigin) {
  Script("url match=/trusted action=6\n"
         "url match=/blocked action=5\n"
         "url match=/abort-url hr=0x80004004\n"
         "part match=ABORT-BODY hr=0x80004004\n"
         "part match=FAIL-BODY hr=0x80004005\n"
         "part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string clean(3000, 'c');
  const std::string badChunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz-not-a-size\r\nabc\r\n";
  const std::string notHttp = "SSH-2.0-OpenSSH_9.2\r\n\r\nnot a status line at all\r\n";
  const std::string auth407 =
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
      "Transfer-Encoding: chunked\r\n\r\nzz\r\n";
  const std::string auth200 = "HTTP/1.1 200 OK\r\nProxy-Authenticate: Basic realm=\"x\"\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n";
  enum Outcome { kSame, kBlocked, kReset };
  struct Row {
    const char* name;
    bool passUnchecked;
    std::string path, response;
    Outcome outcome;
    const char* reason;  // the block page's reason
    bool scanned;        // the body went to the scanning service
    bool reachesOrigin;
  } rows[] = {
      {"clean passes byte for byte", false, "/clean", Ok(clean), kSame, nullptr, true, true},
      {"infected: threat page", false, "/eicar", Ok(kEicar + "\n" + clean), kBlocked, kThreat, true, true},
      {"URL trusted: passes unscanned", false, "/trusted/a", Ok(kEicar), kSame, nullptr, false, true},
      {"URL blocked: policy page before any upstream connection", false, "/blocked/a", Ok(clean), kBlocked, kPolicy,
       false, false},
      {"URL check aborted: no verdict, the body is scanned", false, "/abort-url", Ok(clean), kSame, nullptr, true,
       true},
      {"body scan aborted: could not check", false, "/abort-body", Ok("ABORT-BODY " + clean), kBlocked,
       kCouldNotCheck, true, true},
      {"body scan failed: could not check", false, "/fail-body", Ok("FAIL-BODY " + clean), kBlocked, kCouldNotCheck,
       true, true},
      // The filter took the request's Range out: a 206 that still arrives is a slice of a
      // file the client joins it to, which cannot be checked.
      {"206 that still arrives: could not check", false, "/range",
       Ok(kEicar, "206 Partial Content", "Content-Range: bytes 0-67/1000\r\n"), kBlocked, kUnchecked, false, true},
      {"clean 206: could not check", false, "/range-clean",
       Ok(clean, "206 Partial Content", "Content-Range: bytes 0-2999/9000\r\n"), kBlocked, kUnchecked, false, true},
      {"bad chunks, PassUnchecked false: reset", false, "/badchunks", badChunks, kReset, nullptr, false, true},
      {"bad chunks, PassUnchecked true: passes once", true, "/badchunks2", badChunks, kSame, nullptr, false, true},
      {"not HTTP, PassUnchecked true: passes once", true, "/nothttp", notHttp, kSame, nullptr, false, true},
      {"206, PassUnchecked true: scanned, threat page", true, "/range2",
       Ok(kEicar, "206 Partial Content", "Content-Range: bytes 0-67/1000\r\n"), kBlocked, kThreat, true, true},
      {"clean 206, PassUnchecked true: scanned, passes", true, "/range-clean2",
       Ok(clean, "206 Partial Content", "Content-Range: bytes 0-2999/9000\r\n"), kSame, nullptr, true, true},
      {"not HTTP, PassUnchecked false: reset", false, "/nothttp2", notHttp, kReset, nullptr, false, true},
      {"407 with Proxy-Authenticate passes unchanged", false, "/auth407", auth407, kSame, nullptr, false, true},
      {"Proxy-Authenticate in a failing 200: reset", false, "/auth200", auth200, kReset, nullptr, false, true},
  };
  bool passUnchecked = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.passUnchecked != passUnchecked) Set(row.passUnchecked, false, 600);
    const bool changed = row.passUnchecked != passUnchecked;
    passUnchecked = row.passUnchecked;
    origin_.Serve(row.path, row.response);
    const std::size_t scansBefore = Scans(), originBefore = origin_.Requests().size();
    auto fits = [&](const Got& g) {
      switch (row.outcome) {
        case kSame: return g.bytes == row.response;
        case kBlocked: return IsBlockPage(g, row.reason);
        case kReset: return g.bytes.empty();
      }
      return false;
    };
    // A changed setting reaches the filter a moment later: those rows may be tried again.
    const Got g = changed ? FetchUntil(fits, "GET", row.path) : Fetch("GET", row.path);
    EXPECT_TRUE(g.connected);
    EXPECT_TRUE(fits(g)) << g.bytes.substr(0, 400) << " reset=" << g.reset;
    if (row.reason == kThreat) {
      EXPECT_NE(g.bytes.find("Content-Length: 681\r\n"), std::string::npos) << g.bytes.substr(0, 300);
    }
    if (!changed) { EXPECT_EQ(Scans() > scansBefore, row.scanned); }
    EXPECT_EQ(origin_.Requests().size() > originBefore, row.reachesOrigin);
  }

  // The cache keeps findings only. A URL that passed clean is checked and scanned again, so
  // its next answer, now carrying a threat, is blocked; the infected one gets the page with
  // the reason in the status text at once; another client is checked.
  Set(false, false, 600);
  ASSERT_TRUE(FetchUntil([](const Got& g) { return g.bytes.empty(); }, "GET", "/nothttp2").bytes.empty());
  std::size_t urls = Calls("url").size(), scans = Scans();
  EXPECT_EQ(Fetch("GET", "/clean").bytes, Ok(clean));
  EXPECT_EQ(Calls("url").size(), urls + 1);
  EXPECT_GT(Scans(), scans);
  origin_.Serve("/clean", Ok(clean + "\n" + kEicar));
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/clean"), kThreat));
  urls = Calls("url").size();
  const Got again = Fetch("GET", "/eicar");
  EXPECT_EQ(again.bytes.compare(0, 23 + sizeof kThreat - 1, std::string("HTTP/1.1 403 Forbidden.") + kThreat), 0)
      << again.bytes.substr(0, 200);
  EXPECT_EQ(Calls("url").size(), urls);
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/eicar", "127.0.0.2"), kThreat));
  EXPECT_EQ(Calls("url").size(), urls + 1);
  EXPECT_NE(Calls("url").back().find("client=127.0.0.2"), std::string::npos) << Calls("url").back();
  // An answer cut short of its length, then the client's retry for the rest: the retry is
  // checked again and reaches the origin without its Range.
  origin_.Serve("/cut", "HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + clean);
  Fetch("GET", "/cut");
  origin_.Serve("/cut", Ok(std::string(3000, 'x') + kEicar));
  urls = Calls("url").size();
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/cut", "127.0.0.1", 0, "", "Range: bytes=3000-\r\n"), kThreat));
  EXPECT_EQ(Calls("url").size(), urls + 1);
  EXPECT_EQ(origin_.Heads().back().find("Range:"), std::string::npos) << origin_.Heads().back();
  for (const char* path : {"/abort-body", "/range-clean"}) {
    SCOPED_TRACE(path);
    urls = Calls("url").size();
    Fetch("GET", path);
    EXPECT_EQ(Calls("url").size(), urls + 1);
  }
  EXPECT_TRUE(host_.Running());
}

// A request whose response is going to be scanned reaches the origin without Range and
// If-Range: the client gets the whole entity, scanned. One that is not scanned (a trusted
// URL) keeps them.
TEST_F(WebgateProxy, RangeOfAScannedRequestIsTakenOut) {
  Script("url match=/trusted action=6\n"
         "part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string ranges = "Range: bytes=4096-4163\r\nIf-Range: \"v1\"\r\n";
  origin_.Serve("/whole", Ok(std::string(4096, 'i') + kEicar + std::string(100, 'j')));
  origin_.Serve("/trusted/whole", Ok(std::string(3000, 't')));
  const Got g = Fetch("GET", "/whole", "127.0.0.1", 0, "", ranges);
  EXPECT_TRUE(IsBlockPage(g, kThreat)) << g.bytes.substr(0, 300);
  ASSERT_FALSE(origin_.Heads().empty());
  const std::string head = origin_.Heads().back();
  EXPECT_EQ(head.compare(0, 11, "GET /whole "), 0) << head;
  EXPECT_EQ(head.find("Range:"), std::string::npos) << head;
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
  EXPECT_EQ(Fetch("GET", "/trusted/whole", "127.0.0.1", 0, "", ranges).bytes, Ok(std::string(3000, 't')));
  EXPECT_NE(origin_.Heads().back().find(ranges), std::string::npos) << origin_.Heads().back();
}

TEST_F(WebgateProxy, ScanRecordsAndUrlBytes) {
  StartHost();
  const std::string path = "/r\xC3\xA9sum\xE9.bin?a=%41";
  origin_.Serve(path, Ok(std::string(100, 'z')));
  EXPECT_EQ(Fetch("GET", path).bytes, Ok(std::string(100, 'z')));
  const std::vector<std::string> urls = Calls("url");
  ASSERT_FALSE(urls.empty());
  const std::string port = std::to_string(origin_.port());
  EXPECT_NE(urls.back().find("url=http://127.0.0.1:" + port + "/r%C3%A9sum%E9.bin?a=%2541 unicode=0 client=127.0.0.1"),
            std::string::npos)
      << urls.back();
  const std::vector<std::string> scans = Calls("buff");
  ASSERT_FALSE(scans.empty());
  EXPECT_NE(scans.back().find("type=1 source=127.0.0.1"), std::string::npos) << scans.back();
  EXPECT_NE(scans.back().find("destination=127.0.0.1"), std::string::npos) << scans.back();
  EXPECT_NE(scans.back().find("protocol=HTTP checks=26"), std::string::npos) << scans.back();
  EXPECT_NE(scans.back().find("filesize=100 size=100"), std::string::npos) << scans.back();
  // The anonymous request's user names are there, empty: no failed server
  // variable (0x80070585) is traced for it.
  EXPECT_FALSE(store_->WaitTrace("webgate_1.0", "-2147023483", 1, std::chrono::seconds(5)));
}

TEST_F(WebgateProxy, EnforceModeAndIntraArrayTraffic) {
  Script("url match=/blocked action=5\n");
  StartHost({"", "intra=1"});
  origin_.Serve("/blocked/form", Ok("posted"));
  origin_.Serve("/blocked/page", Ok("page"));
  // Enforce mode off: a POST to a blocked URL goes through unchecked.
  EXPECT_EQ(Fetch("POST", "/blocked/form", "127.0.0.1", 0, "a=b").bytes, Ok("posted"));
  // On: it is cut, without a page, and never reaches the origin.
  Set(false, true, 600);
  const std::size_t before = origin_.Requests().size();
  Got g = FetchUntil([](const Got& x) { return x.bytes.empty(); }, "POST", "/blocked/form", "a=b");
  EXPECT_TRUE(g.bytes.empty()) << g.bytes.substr(0, 200);
  // (the tries before the setting arrived may have reached it)
  const std::size_t after = origin_.Requests().size();
  EXPECT_TRUE(Fetch("POST", "/blocked/form", "127.0.0.1", 0, "a=b").bytes.empty());
  EXPECT_EQ(origin_.Requests().size(), after);
  EXPECT_GE(after, before);
  // A GET of the array's own traffic goes down the same path: cut without a page. On the
  // plain proxy the same GET gets the policy page.
  g = Fetch("GET", "/blocked/page", "127.0.0.1", ports_.at(1));
  EXPECT_TRUE(g.connected);
  EXPECT_TRUE(g.bytes.empty()) << g.bytes.substr(0, 200);
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/blocked/page"), kPolicy));
  EXPECT_EQ(origin_.Requests().size(), after);
}

TEST_F(WebgateProxy, ScanningServiceKilledWhileBrowsing) {
  Script("part match=SLOW-SCAN sleep=20000\n");
  StartHost();
  const std::string body(20000, 'k'), slow = "SLOW-SCAN " + body;
  origin_.Serve("/k1", Ok(body));
  origin_.Serve("/k2", Ok(slow));
  origin_.Serve("/k3", Ok(body));
  EXPECT_EQ(Fetch("GET", "/k1").bytes, Ok(body));
  // A download whose scan is running when the service is killed gets the "could not check"
  // page.
  const std::size_t scans = Scans();
  Got during;
  std::thread download([&] { during = Fetch("GET", "/k2"); });
  ASSERT_TRUE(testkit::WaitFor([&] { return Scans() > scans; }));
  const pid_t pid = static_cast<pid_t>(
      std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"Vexlor Test Scanning Service")).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  download.join();
  EXPECT_TRUE(IsBlockPage(during, kCouldNotCheck)) << during.bytes.substr(0, 300);
  // The next activation starts it again: downloads pass, fwhost has run all along.
  EXPECT_TRUE(testkit::WaitFor([&] { return Fetch("GET", "/k3").bytes == Ok(body); }, std::chrono::seconds(30),
                               std::chrono::milliseconds(300)))
      << HostLog();
  EXPECT_NE(std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"Vexlor Test Scanning Service")).c_str()), pid);
  EXPECT_TRUE(host_.Running());
}

}  // namespace

namespace {

bool Threat(const std::string& saved) {
  return saved.find(kThreat) != std::string::npos && saved.find("EICAR-STANDARD") == std::string::npos;
}

// curl with every method: the answer to each is scanned (an infected one gets the threat
// page), a request body of any method reaches the origin (by its length or its chunks),
// and bytes a server sends after a head that carries no body (HEAD, 204, 304) are dropped.
TEST_F(WebgateProxy, EveryMethodIsCheckedAndEveryRequestBodyForwarded) {
  Script("part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string infected = Ok(kEicar);
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string path, response;
    bool threat;
    const char* body;  // what the origin must get in the request's body
  } rows[] = {
      {"OPTIONS", {"-X", "OPTIONS"}, "/m/options", infected, true, ""},
      {"DELETE", {"-X", "DELETE"}, "/m/delete", infected, true, ""},
      {"PROPFIND", {"-X", "PROPFIND"}, "/m/propfind", Ok(kEicar, "207 Multi-Status"), true, ""},
      {"POST without a body", {"-X", "POST"}, "/m/post", infected, true, ""},
      {"POST with a body", {"-d", "hello"}, "/m/post-body", infected, true, "hello"},
      {"PUT with a body", {"-X", "PUT", "-d", "x"}, "/m/put", Ok(kEicar, "201 Created"), true, "x"},
      {"PATCH with a body", {"-X", "PATCH", "-d", "x"}, "/m/patch", infected, true, "x"},
      {"POST in chunks", {"-H", "Transfer-Encoding: chunked", "-d", "chunky"}, "/m/chunked", infected, true, "chunky"},
      {"clean POST answer passes", {"-d", "a=b"}, "/m/clean", Ok("posted fine"), false, "a=b"},
      {"HEAD: bytes after the head dropped", {"-I"}, "/m/head",
       "HTTP/1.1 200 OK\r\nContent-Length: 68\r\n\r\n" + kEicar, false, ""},
      {"204: bytes after the head dropped", {}, "/m/204", "HTTP/1.1 204 No Content\r\n\r\n" + kEicar, false, ""},
      {"304: bytes after the head dropped", {"-H", "If-None-Match: \"v1\""}, "/m/304",
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n\r\n" + kEicar, false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    origin_.Serve(row.path, row.response);
    const std::size_t before = origin_.Bodies().size();
    std::vector<std::string> args = row.args;
    args.push_back(Url(row.path));
    int code = -1;
    const std::string saved = Curl(args, &code);
    EXPECT_EQ(code, 0) << "curl failed or timed out";
    if (row.threat) {
      EXPECT_TRUE(Threat(saved)) << saved.substr(0, 300);
    } else {
      EXPECT_EQ(saved.find("EICAR-STANDARD"), std::string::npos) << saved;
    }
    if (std::string(row.path) == "/m/clean") { EXPECT_EQ(saved, "posted fine"); }
    const std::vector<std::string> bodies = origin_.Bodies();
    ASSERT_GT(bodies.size(), before);
    EXPECT_NE(bodies.back().find(row.body), std::string::npos) << bodies.back();
  }
  EXPECT_TRUE(host_.Running());
}

// A 101 switches the connection only for the upgrade the request asked for and the answer
// names; any other 101 is dropped and the answer after it is scanned. The upgrade asked
// for is the other protocol's data, which cannot be checked: blocked unless "PassUnchecked"
// lets what cannot be checked pass. An upgrade to h2c never reaches the origin.
TEST_F(WebgateProxy, SwitchingProtocolsOnlyForTheUpgradeAsked) {
  Script("part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string switching = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
  const std::string h2c = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n\r\n";
  origin_.Serve("/unasked", switching + Ok(kEicar));
  origin_.Serve("/other", h2c + Ok(kEicar));
  origin_.Serve("/h2c", h2c + std::string("\0\0\x44\0\x01\0\0\0\x01", 9) + kEicar);
  origin_.Serve("/ws", switching + "\x81\x44" + kEicar);
  EXPECT_TRUE(Threat(Curl({Url("/unasked")})));
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/unasked"), kThreat));
  const std::string upgrade = "Upgrade: websocket\r\nConnection: Upgrade\r\n";
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/other", "127.0.0.1", 0, "", upgrade), kThreat));
  // curl's HTTP/2 over http: the origin gets neither Upgrade: h2c nor HTTP2-Settings, and
  // a 101 to h2c (which an origin has no call to send now) is not passed.
  const std::string h2c_asked = Curl({"--http2", Url("/h2c")});
  EXPECT_EQ(std::string::npos, h2c_asked.find("EICAR")) << h2c_asked;
  const std::string asked = origin_.Heads().back();
  EXPECT_NE(std::string::npos, asked.find("GET /h2c ")) << asked;
  EXPECT_EQ(std::string::npos, asked.find("Upgrade:")) << asked;
  EXPECT_EQ(std::string::npos, asked.find("HTTP2-Settings:")) << asked;
  // The upgrade asked for: the frames cannot be checked.
  const Got ws = Fetch("GET", "/ws", "127.0.0.1", 0, "", upgrade);
  EXPECT_TRUE(IsBlockPage(ws, kUnchecked)) << ws.bytes;
  EXPECT_EQ(std::string::npos, ws.bytes.find("EICAR"));
  // "PassUnchecked": the connection is the other protocol's, unscanned (as TLS is).
  Set(true, false, 600);
  std::string passed;
  EXPECT_TRUE(testkit::WaitFor([&] {
    passed = Fetch("GET", "/ws", "127.0.0.1", 0, "", upgrade).bytes;
    return passed == switching + "\x81\x44" + kEicar;
  })) << passed;
  Set(false, false, 600);
  EXPECT_TRUE(host_.Running());
}

// Content codings framed every way the clients decode them reach the scan decoded; a
// coding the filter cannot decode leaves the answer unchecked; the origin is offered only
// the codings the filter decodes.
TEST_F(WebgateProxy, ContentCodingsAsTheClientsDecodeThem) {
  Script("part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string body = std::string(5000, 'a') + "\n" + kEicar + "\n";
  std::string bad_adler = webtest::Zlib(body, false);
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 0x5A);
  const struct {
    const char* coding;
    std::string encoded;
  } rows[] = {
      {"br", webtest::Brotli(body)},
      {"zstd", webtest::Zstd(body)},
      {"gzip", webtest::Gzip(body.substr(0, 3000)) + webtest::Gzip(body.substr(3000))},
      {"deflate", webtest::Zlib(body, true) + "trailing"},
      {"gzip", webtest::Zlib(body, false)},
      {"deflate", bad_adler},
  };
  int n = 0;
  for (const auto& row : rows) {
    const std::string path = "/coded" + std::to_string(++n);
    SCOPED_TRACE(path + " " + row.coding);
    origin_.Serve(path, Ok(row.encoded, "200 OK", std::string("Content-Encoding: ") + row.coding + "\r\n"));
    EXPECT_TRUE(Threat(Curl({"--compressed", Url(path)}))) << row.coding;
  }
  origin_.Serve("/snappy", Ok(std::string(3000, 's'), "200 OK", "Content-Encoding: snappy\r\n"));
  EXPECT_NE(Curl({Url("/snappy")}).find("The data might be corrupted."), std::string::npos);
  // The offer: only the codings the filter decodes, their weights kept.
  origin_.Serve("/offer", Ok("plain"));
  EXPECT_EQ(Curl({"-H", "Accept-Encoding: gzip, sdch, xz;q=0.5, br;q=0.8, zstd", Url("/offer")}), "plain");
  EXPECT_NE(origin_.Heads().back().find("\r\nAccept-Encoding: gzip, br;q=0.8, zstd\r\n"), std::string::npos)
      << origin_.Heads().back();
  EXPECT_EQ(Curl({"-H", "Accept-Encoding: sdch, *", Url("/offer")}), "plain");
  EXPECT_NE(origin_.Heads().back().find("\r\nAccept-Encoding: identity\r\n"), std::string::npos)
      << origin_.Heads().back();
  EXPECT_TRUE(host_.Running());
}

// Bytes the temporary files hold: the filter's folder (TMPDIR when it names one, else the
// runtime root's tmp), the disk its files take.
std::uint64_t HeldOnDisk(const std::string& root) {
  std::string folder;
  if (const char* t = std::getenv("TMPDIR")) folder = t;
  struct stat st {};
  if (folder.empty() || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) folder = root + "/tmp";
  std::uint64_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat f {};
    if (::stat(it->path().c_str(), &f) == 0 && S_ISREG(f.st_mode)) n += static_cast<std::uint64_t>(f.st_blocks) * 512;
  }
  return n;
}

// The most the temporary files held while `run` ran (sampled every few milliseconds).
template <typename F>
std::uint64_t PeakHeld(const std::string& root, F run) {
  std::atomic<bool> done{false};
  std::atomic<std::uint64_t> peak{0};
  std::thread sampler([&] {
    while (!done) {
      const std::uint64_t now = HeldOnDisk(root);
      if (now > peak) peak = now;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  run();
  done = true;
  sampler.join();
  return peak;
}

// A message's decoded bytes are bounded together (every part and level, against a total
// and a ratio to the bytes received), and what the temporary files hold is bounded per
// account: past a bound the answer is refused before the bytes are written, and says which
// bound it met; the disk held, sampled while the requests run, stays within it.
TEST_F(WebgateProxy, DecodedAndHeldBytesAreBoundedPerMessageAndAccount) {
  StartHost();
  const std::string root = root_ / "";
  // Four brotli parts of 8 MiB of one byte each: some hundred bytes received in all.
  const std::string part = "Content-Type: application/octet-stream\r\nContent-Encoding: br\r\n\r\n" +
                           webtest::Brotli(std::string(8u << 20, 'a'));
  std::string body;
  for (int i = 0; i < 4; ++i) body += "--XyZ\r\n" + part + "\r\n";
  body += "--XyZ--\r\n";
  origin_.Serve("/parts", Ok(body, "200 OK", "Content-Type: multipart/mixed; boundary=XyZ\r\n"));
  Got g;
  std::uint64_t peak = PeakHeld(root, [&] { g = Fetch("GET", "/parts"); });
  EXPECT_TRUE(IsBlockPage(g, "The data might be corrupted.")) << g.bytes.substr(0, 300);
  EXPECT_NE(g.bytes.find("\r\nX-Vexlor-Limit: HttpMaxDecodedRatio\r\n"), std::string::npos) << g.bytes.substr(0, 300);
  EXPECT_LT(peak, 8u << 20) << "bytes received: " << body.size();
  // The total on its own: the ratio off, 16 MB for the message.
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxDecodedRatio", 0), 0u);
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxDecodedTotalMB", 16), 0u);
  g = FetchUntil([](const Got& x) { return x.bytes.find("HttpMaxDecodedTotalMB") != std::string::npos; }, "GET",
                 "/parts");
  EXPECT_TRUE(IsBlockPage(g, "The data might be corrupted.")) << g.bytes.substr(0, 300);
  EXPECT_NE(g.bytes.find("\r\nX-Vexlor-Limit: HttpMaxDecodedTotalMB\r\n"), std::string::npos);
  peak = PeakHeld(root, [&] { g = Fetch("GET", "/parts"); });
  EXPECT_LT(peak, 24u << 20);

  // A gzip body of 40 MB decoded, beyond an account's share of 24 MB: the try-again answer
  // naming the share, nothing of the body held beyond it; with a share of 128 MB it passes.
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxDecodedTotalMB", 1024), 0u);
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxHeldPerAccountMB", 24), 0u);
  std::string text;
  for (int i = 0; text.size() < (40u << 20); ++i) text += "line " + std::to_string(i) + " of a large page\n";
  const std::string gz = webtest::Gzip(text);
  origin_.Serve("/big", Ok(gz, "200 OK", "Content-Encoding: gzip\r\n"));
  g = FetchUntil([](const Got& x) { return x.bytes.find("HttpMaxHeldPerAccountMB") != std::string::npos; }, "GET",
                 "/big");
  EXPECT_EQ(g.bytes.compare(0, 32, "HTTP/1.1 503 Service Unavailable"), 0) << g.bytes.substr(0, 300);
  EXPECT_NE(g.bytes.find("\r\nX-Vexlor-Limit: HttpMaxHeldPerAccountMB\r\n"), std::string::npos);
  EXPECT_NE(g.bytes.find("Retry-After: 10"), std::string::npos);
  peak = PeakHeld(root, [&] { g = Fetch("GET", "/big"); });
  EXPECT_LE(peak, (24u << 20) + (1u << 20));
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxHeldPerAccountMB", 128), 0u);
  g = FetchUntil([&](const Got& x) { return x.bytes.size() > gz.size(); }, "GET", "/big");
  EXPECT_EQ(g.bytes.compare(0, 15, "HTTP/1.1 200 OK"), 0) << g.bytes.substr(0, 300);
  EXPECT_EQ(g.bytes.substr(g.bytes.size() - gz.size()), gz);
  // Every file given back: nothing held once the answers are done.
  EXPECT_TRUE(testkit::WaitFor([&] { return HeldOnDisk(root) == 0; }));
  EXPECT_TRUE(host_.Running());
}

// Downloads past the account's share of the held bytes get the road's answer, never a
// reset: a client whose download meets the share before anything of it went out gets the
// 503 naming it; one whose head and a checked part went out already (a slow origin: after
// a second the engine sends what it found clean) sees the connection end cleanly short of
// the object's length (curl: a partial file), for a length-framed and for a chunked answer.
// Several clients at once each get the whole object or one of those.
TEST_F(WebgateProxy, DownloadsPastTheHeldShareGetTheAnswerNeverAReset) {
  StartHost();
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxHeldPerAccountMB", 8), 0u);
  // The origin: /fast/<MB> at once, /slow/<MB> and /chunked/<MB> in 64 KiB pieces, 2 MB a
  // second; the bytes are i % 251.
  const char kOrigin[] =
      "import http.server, socketserver, sys, time\n"
      "PATTERN = bytes(i % 251 for i in range(251)) * 4200\n"
      "def body(mb):\n"
      "    n = mb << 20\n"
      "    return (PATTERN * (n // len(PATTERN) + 1))[:n]\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    protocol_version = 'HTTP/1.1'\n"
      "    def log_message(self, *a): pass\n"
      "    def do_GET(self):\n"
      "        kind, mb = self.path.split('?')[0].split('/')[1:3]\n"
      "        b = body(int(mb))\n"
      "        self.send_response(200)\n"
      "        if kind == 'chunked': self.send_header('Transfer-Encoding', 'chunked')\n"
      "        else: self.send_header('Content-Length', str(len(b)))\n"
      "        self.send_header('Connection', 'close')\n"
      "        self.end_headers()\n"
      "        step = len(b) if kind == 'fast' else 65536\n"
      "        try:\n"
      "            for i in range(0, len(b), step):\n"
      "                p = b[i:i + step]\n"
      "                self.wfile.write(b'%x\\r\\n%s\\r\\n' % (len(p), p) if kind == 'chunked' else p)\n"
      "                if kind != 'fast': time.sleep(0.03)\n"
      "            if kind == 'chunked': self.wfile.write(b'0\\r\\n\\r\\n')\n"
      "        except OSError: pass\n"
      "class S(socketserver.ThreadingMixIn, http.server.HTTPServer):\n"
      "    daemon_threads = True\n"
      "S(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
  const int port = testkit::FreePort();
  testkit::Process origin("/usr/bin/python3", {{"-c", kOrigin, std::to_string(port)}, {}, "", root_ / "origin.log"});
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); })) << origin.Output();
  auto pattern = [](std::size_t mb) {
    std::string b(mb << 20, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>(i % 251);
    return b;
  };
  struct Outcome {
    int code = -1;
    std::string head, body;
  };
  auto get = [&](const std::string& path) {
    Outcome o;
    const std::string heads = root_ / ("heads" + std::to_string(++curls_));
    o.body = Curl({"-D", heads, "http://127.0.0.1:" + std::to_string(port) + path}, &o.code);
    o.head = testkit::ReadFile(heads);
    return o;
  };
  auto refused = [](const Outcome& o) {
    return o.code == 0 && o.head.compare(0, 12, "HTTP/1.1 503") == 0 &&
           o.head.find("\r\nX-Vexlor-Limit: HttpMaxHeldPerAccountMB\r\n") != std::string::npos;
  };
  // 18: curl's partial file, the connection closed before the object's end
  auto cut = [](const Outcome& o, const std::string& whole) {
    return o.code == 18 && o.head.compare(0, 12, "HTTP/1.1 200") == 0 && o.body.size() < whole.size() &&
           whole.compare(0, o.body.size(), o.body) == 0;
  };
  const std::string twelve = pattern(12), three = pattern(3);
  // The setting reaches the filter through the bus a moment later.
  Outcome o;
  ASSERT_TRUE(testkit::WaitFor([&] { return refused(o = get("/fast/12")); }, std::chrono::seconds(15),
                               std::chrono::milliseconds(200)))
      << o.code << " " << o.head;
  for (const char* path : {"/slow/12", "/chunked/12"}) {
    o = get(path);
    EXPECT_TRUE(cut(o, twelve)) << path << ": " << o.code << " " << o.head << " " << o.body.size();
  }
  // Six at once of 3 MB, sent in 1.5 s: 18 MB asked of a share of 8.
  std::vector<Outcome> many(6);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < many.size(); ++i)
    clients.emplace_back([&, i] { many[i] = get((i % 2 ? "/chunked/3?" : "/slow/3?") + std::to_string(i)); });
  for (auto& t : clients) t.join();
  int whole = 0, answered = 0;
  for (const Outcome& m : many) {
    const bool ok = m.code == 0 && m.head.compare(0, 12, "HTTP/1.1 200") == 0 && m.body == three;
    whole += ok;
    answered += refused(m) || cut(m, three);
    EXPECT_TRUE(ok || refused(m) || cut(m, three)) << m.code << " " << m.head << " " << m.body.size();
  }
  EXPECT_GE(whole, 1);
  EXPECT_GE(answered, 1);
  // Every file given back: the share is whole again for the next download.
  ASSERT_EQ(console_.SetUInt32(kApp + "HttpMaxHeldPerAccountMB", 16), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return (o = get("/slow/12")).code == 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)))
      << o.code << " " << o.head;
  EXPECT_TRUE(o.body == twelve) << o.body.size();
  EXPECT_TRUE(host_.Running());
  origin.Stop(std::chrono::seconds(5));
}

// wget's retry of an answer cut short: the retry is checked again and goes without its
// Range; the rest that a hostile origin sends as a 206 anyway is scanned, and its threat
// never reaches the file.
TEST_F(WebgateProxy, RetryOfACutAnswerIsChecked) {
  Script("part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string rest = std::string(2000, 'r') + kEicar + std::string(6000 - 2000 - kEicar.size(), 's');
  origin_.ServeInTurn("/dl.bin", {"HTTP/1.1 200 OK\r\nContent-Length: 9000\r\n\r\n" + std::string(3000, 'f'),
                                  Ok(rest, "206 Partial Content", "Content-Range: bytes 3000-8999/9000\r\n")});
  const std::size_t heads = origin_.Heads().size(), urls = Calls("url").size();
  const std::string file = root_ / "dl.bin";
  testkit::Process wget("/usr/bin/wget",
                        {{"-q", "--tries=3", "--waitretry=0", "-O", file, "-e", "use_proxy=on", "-e",
                          "http_proxy=http://127.0.0.1:" + std::to_string(ports_.at(0)), Url("/dl.bin")},
                         {{"no_proxy", ""}, {"NO_PROXY", ""}},
                         "",
                         root_ / "wget.log"});
  wget.Wait(std::chrono::seconds(60));
  EXPECT_EQ(testkit::ReadFile(file).find("EICAR-STANDARD"), std::string::npos);
  const std::vector<std::string> got = origin_.Heads();
  ASSERT_GE(got.size(), heads + 2) << testkit::ReadFile(root_ / "wget.log");
  EXPECT_EQ(got[heads + 1].find("Range:"), std::string::npos) << got[heads + 1];
  EXPECT_GE(Calls("url").size(), urls + 2);
  EXPECT_TRUE(host_.Running());
}

// A policy change reaches a URL the verdict cache holds as blocked by policy at once: such
// a block from the cache checks the URL again (the service records the block as it did the
// first time), so the URL passes as soon as the service trusts it (the administrator
// white-lists it), long before the periodic reset.
TEST_F(WebgateProxy, PolicyChangeReachesAUrlTheCacheHoldsAsBlocked) {
  const std::string lists = "/VexlorScanSrv_1.0/Application Settings/Profiles/Default/UrlFilter/";
  ASSERT_EQ(console_.CreateGroups(lists.substr(0, lists.size() - 1)), 0u);
  Script("url match=/listed action=5\n");
  StartHost();
  origin_.Serve("/listed/page", Ok("page"));
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/listed/page"), kPolicy));
  std::size_t urls = Calls("url").size();
  EXPECT_TRUE(IsBlockPage(Fetch("GET", "/listed/page"), kPolicy));
  EXPECT_EQ(Calls("url").size(), urls + 1);
  // The service trusts it now.
  Script("url match=/listed action=6\n");
  ASSERT_EQ(console_.SetString(lists + "UrlUserWhiteList", "127.0.0.1"), 0u);
  EXPECT_EQ(FetchUntil([](const Got& g) { return g.bytes == Ok("page"); }, "GET", "/listed/page").bytes, Ok("page"));
  EXPECT_TRUE(host_.Running());
}

#ifdef VXL_NODE
// Debian's chromium through the proxy in front of the scripted origin (browser_hostile.mjs):
// an answer after a 101 nobody asked for, br and zstd codings, and a page's fetch with the
// DELETE method get the threat page, never the test file.
TEST_F(WebgateProxy, ChromiumAgainstAHostileOrigin) {
  Script("part match=EICAR-STANDARD virus=1,0\n");
  StartHost();
  const std::string close = "Connection: close\r\nContent-Type: text/html\r\n";
  const std::string page = "<html><head><title>page</title></head><body>page</body></html>";
  const std::string eicar = "<html><body>" + kEicar + "</body></html>";
  origin_.Serve("/page", Ok(page, "200 OK", close));
  origin_.Serve("/switch",
                "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                    Ok(eicar, "200 OK", close));
  origin_.Serve("/br", Ok(webtest::Brotli(eicar), "200 OK", close + "Content-Encoding: br\r\n"));
  origin_.Serve("/zstd", Ok(webtest::Zstd(eicar), "200 OK", close + "Content-Encoding: zstd\r\n"));
  origin_.Serve("/delete", Ok(kEicar, "200 OK", close));
  testkit::Process node(VXL_NODE, {{VXL_HOSTILE_SCRIPT, std::to_string(ports_.at(0)), Url("")}, {}, "", ""});
  const int rc = node.Wait(std::chrono::seconds(150));
  EXPECT_EQ(rc, 0) << node.Output() << HostLog();
  EXPECT_NE(node.Output().find("ok   DELETE fetch"), std::string::npos) << node.Output();
  EXPECT_TRUE(host_.Running());
}
#endif

}  // namespace
