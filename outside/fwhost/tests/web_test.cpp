// fwhost's web proxy with the web filter (libwebgate.so) registered through its own
// exports: nginx behind it, curl in front, the real store; without a scanning service the
// filter's checks fail, so what it must pass unscanned and what it must block stand apart.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "com/activation.h"
#include "fixture.h"
#include "firewall/fwxwebadmin.h"
#include "testkit/store.h"

namespace {

const char16_t kSetupKey[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings";
const std::string kApp = "/webgate_1.0/Application Settings/";
const char kCouldNotCheck[] = "Vexlor could not check this website due to a firewall internal error.";

class WebProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    testkit::Process reg;
    ASSERT_TRUE(reg.Start(folder_ + "/fwhost", {{"--register"}, {}, folder_, root_ / "register.log"}));
    ASSERT_EQ(reg.Wait(), 0) << reg.Output();
    // The filter below the folder that holds the install folders; its install folder
    // (where the bus library lies) is the build's.
    const std::string filters = root_ / "opt/Vexlor for ROR eda ZAR";
    ASSERT_EQ(0, std::system(("mkdir -p '" + filters + "'").c_str()));
    const std::string lib = testkit::BuildFile("libwebgate.so");
    ASSERT_EQ(::symlink(lib.c_str(), (filters + "/libwebgate.so").c_str()), 0);
    const std::string bin = lib.substr(0, lib.rfind('/'));
    ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(bin)),
              ERROR_SUCCESS);
    StartNginx();
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    EXPECT_FALSE(testkit::HasSanitizerReport(Output())) << Output();
  }

  // Registers the filter through its own DllRegisterServer (as the installer does).
  HRESULT CallExport(const char* name) {
    void* m = ::dlopen(testkit::BuildFile("libwebgate.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m) return E_FAIL;
    auto f = reinterpret_cast<HRESULT (*)()>(::dlsym(m, name));
    return f ? f() : E_FAIL;
  }

  void StartNginx() {
    www_ = root_ / "www";
    const std::string d = root_ / "nginx";
    ASSERT_EQ(0, std::system(("mkdir -p '" + www_ + "' '" + d + "'").c_str()));
    for (int i = 0; i < 20000; ++i) text_ += "line " + std::to_string(i) + " of a text that compresses\n";
    testkit::WriteFile(www_ + "/text.txt", text_);
    small_ = text_.substr(0, 100000);
    testkit::WriteFile(www_ + "/small.txt", small_);
    nginx_port_ = testkit::FreePort();
    nginx_rule_port_ = testkit::FreePort();
    const std::string conf =
        "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
        "error_log " + d + "/error.log;\n"
        "events { worker_connections 64; }\n"
        "http {\n  access_log off;\n"
        "  client_body_temp_path " + d + "/cb; proxy_temp_path " + d + "/px; fastcgi_temp_path " + d +
        "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d + "/sc;\n"
        "  types { text/plain txt; }\n"
        "  server { listen 127.0.0.1:" + std::to_string(nginx_port_) + "; listen 127.0.0.1:" +
        std::to_string(nginx_rule_port_) + "; root " + www_ +
        "; gzip on; gzip_types text/plain; gzip_min_length 1; }\n}\n";
    testkit::WriteFile(d + "/nginx.conf", conf);
    testkit::Process::Options o;
    o.args = {"-p", d, "-c", d + "/nginx.conf"};
    ASSERT_TRUE(nginx_.Start("/usr/sbin/nginx", o));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(nginx_port_); })) << nginx_.Output();
  }

  void StartHost(std::vector<std::string> extra = {}, const std::string& rules = "# no application-filter rules\n") {
    proxy_port_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", rules));
    std::vector<std::string> args = {"--web-proxy", "127.0.0.1:" + std::to_string(proxy_port_)};
    args.insert(args.end(), extra.begin(), extra.end());
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {args, {}, folder_, root_ / "fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(proxy_port_) || !host_.Running(); })) << Output();
    ASSERT_TRUE(host_.Running()) << Output();
  }

  // curl through the proxy (or straight to nginx when proxy is false): the body, and the
  // head lines in *head.
  std::string Curl(const std::string& path, std::vector<std::string> extra = {}, std::string* head = nullptr,
                   bool proxy = true) {
    testkit::Process curl;
    std::vector<std::string> args = {"-s", "--max-time", "20", "-D", root_ / "head.txt", "-o", root_ / "body.bin"};
    if (proxy) args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_port_)});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("http://127.0.0.1:" + std::to_string(nginx_port_) + path);
    std::remove((root_ / "head.txt").c_str());
    std::remove((root_ / "body.bin").c_str());
    EXPECT_TRUE(curl.Start("/usr/bin/curl", {args, {{"no_proxy", ""}, {"NO_PROXY", ""}}, "", root_ / "curl.log"}));
    curl.Wait(std::chrono::seconds(30));
    if (head) *head = testkit::ReadFile(root_ / "head.txt");
    return testkit::ReadFile(root_ / "body.bin");
  }

  std::string Output() { return testkit::ReadFile(root_ / "fwhost.log"); }

  testkit::TempRoot root_;
  std::string folder_, www_, text_, small_;
  testkit::Process host_, nginx_;
  // nginx_rule_port_: the same server as a rule's upstream (a port the proxy does not reach).
  int nginx_port_ = 0, nginx_rule_port_ = 0, proxy_port_ = 0;
};

TEST_F(WebProxyTest, RegistrationTwiceAndUnregistration) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  EXPECT_EQ(CallExport("DllRegisterServer"), S_OK);
  EXPECT_EQ(CallExport("DllRegisterServer"), S_OK);
  std::vector<std::u16string> ids;
  ASSERT_EQ(vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, vxl::fwx::kWebFiltersKey, &ids), ERROR_SUCCESS);
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0], u"{F1E41D90-1D0A-4190-85AE-7A74FC662DBE}");
  const std::u16string key = std::u16string(vxl::fwx::kWebFiltersKey) + u"\\" + ids[0];
  std::u16string v;
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"RelativePath", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"/Vexlor for ROR eda ZAR/libwebgate.so");
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Vendor", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, u"Vexlor, Ltd");
  DWORD enabled = 0;
  EXPECT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Enabled", &enabled), ERROR_SUCCESS);
  EXPECT_EQ(enabled, 1u);
  EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_EQ(CallExport("DllUnregisterServer"), S_OK);  // not listed: success
  CoUninitialize();
}

// A registered web filter whose library cannot be loaded (here a file that is no library, as
// a library built against a newer layer than the host's would fail): the proxy passes
// nothing unfiltered, every request gets 503 and the log says why.
TEST_F(WebProxyTest, RegisteredFilterThatCannotBeLoadedLetsNothingPass) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  CoUninitialize();
  const std::string placed = root_ / "opt/Vexlor for ROR eda ZAR/libwebgate.so";
  ASSERT_EQ(::unlink(placed.c_str()), 0);
  ASSERT_TRUE(testkit::WriteFile(placed, "not a library\n"));
  StartHost();
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"-d", "hello"}}) {
    std::string head;
    const std::string body = Curl("/small.txt", extra, &head);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 503"), 0) << head << Output();
    EXPECT_NE(body.find("not loaded"), std::string::npos) << body;
    EXPECT_EQ(body.find("line 0 of"), std::string::npos);
  }
  EXPECT_NE(Output().find("not loaded"), std::string::npos) << Output();
}

TEST_F(WebProxyTest, PlainProxyWithoutFilters) {
  StartHost({"--no-filters"});
  std::string head;
  std::string body = Curl("/text.txt", {}, &head);
  EXPECT_TRUE(body == text_) << body.size() << "\n" << head << Output();
  const std::string gz_direct = Curl("/text.txt", {"-H", "Accept-Encoding: gzip"}, nullptr, false);
  body = Curl("/text.txt", {"-H", "Accept-Encoding: gzip"}, &head);
  EXPECT_TRUE(body == gz_direct) << body.size() << " " << gz_direct.size();
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
  // A request body by its length or by chunks reaches nginx, which answers once it has read
  // it (static files take no POST: 405), as straight to nginx.
  for (const std::vector<std::string>& body_args :
       {std::vector<std::string>{"-d", "hello"}, std::vector<std::string>{"-X", "PUT", "-d", "x"},
        std::vector<std::string>{"-H", "Transfer-Encoding: chunked", "-d", "chunky"}}) {
    SCOPED_TRACE(body_args.back());
    Curl("/text.txt", body_args, &head);
    EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 405"), 0) << head;
  }
}

// A connection's thread serves the client's next connection: one client after another
// needs no new thread each, and the threads of a busy spell end once it is over.
TEST_F(WebProxyTest, AConnectionsThreadServesTheNextConnection) {
  StartHost({"--no-filters"});
  auto ids = [&] {
    std::set<std::string> tids;
    if (DIR* d = ::opendir(("/proc/" + std::to_string(host_.pid()) + "/task").c_str())) {
      while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') tids.insert(e->d_name);
      ::closedir(d);
    }
    return tids;
  };
  auto threads = [&] { return ids().size(); };
  auto added = [&](const std::set<std::string>& base) {
    std::set<std::string> more;
    for (const auto& t : ids())
      if (!base.count(t)) more.insert(t);
    return more;
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return threads() > 0; }));
  const std::set<std::string> base = ids();
  const std::size_t before = base.size();
  // The first connection's thread waits for the next one, and serves the nineteen after it.
  ASSERT_EQ(Curl("/small.txt"), small_);
  const std::set<std::string> waiting = added(base);
  EXPECT_EQ(1u, waiting.size());
  std::set<std::string> seen = waiting;
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(Curl("/small.txt?" + std::to_string(i)), small_) << i;
    const auto now = added(base);
    seen.insert(now.begin(), now.end());
  }
  // (a pause of the machine longer than a thread waits lets it end, and another one take over)
  EXPECT_LE(seen.size(), 3u);
  // Eight clients at once, each on a thread; afterwards the spare ones end.
  std::vector<std::thread> clients;
  std::atomic<int> whole{0};
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&, i] {
      testkit::Process curl;
      const std::string out = root_ / ("parallel-" + std::to_string(i));
      curl.Start("/usr/bin/curl", {{"-s", "--max-time", "20", "-o", out, "-x",
                                    "http://127.0.0.1:" + std::to_string(proxy_port_),
                                    "http://127.0.0.1:" + std::to_string(nginx_port_) + "/text.txt?p" + std::to_string(i)},
                                   {{"no_proxy", ""}, {"NO_PROXY", ""}}, "", out + ".log"});
      curl.Wait(std::chrono::seconds(30));
      if (testkit::ReadFile(out) == text_) ++whole;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(8, whole.load());
  EXPECT_TRUE(testkit::WaitFor([&] { return threads() <= before; }, std::chrono::seconds(15))) << threads() << " " << before;
  EXPECT_EQ(Curl("/small.txt?after"), small_);
}

// A tunnel is not scanned: it reaches only the TLS ports, and not this host, unless the
// settings allow a loopback origin (as a test origin needs); fwhost's own listeners, its
// rules' upstreams and the system's ports stay refused even then.
TEST_F(WebProxyTest, ConnectGoesOnlyToTlsPortsAndNotToThisHost) {
  const int rule_port = testkit::FreePort(), upstream_port = testkit::FreePort();
  const std::string rules = "relay 127.0.0.1:" + std::to_string(rule_port) + " 127.0.0.1:" +
                            std::to_string(upstream_port) + " {11111111-2222-3333-4444-555555555555} outbound\n";
  auto connect = [&](const std::string& target) {
    fwtest::Client c = fwtest::Client::Connect(proxy_port_);
    EXPECT_TRUE(c.ok());
    c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string line = c.ReadLine();
    return line.substr(0, line.find("\r"));
  };
  const std::string nginx = std::to_string(nginx_port_);
  StartHost({"--no-filters", "--connect-ports", "443," + nginx}, rules);
  for (const std::string& t : std::vector<std::string>{"127.0.0.1:" + nginx, "localhost:" + nginx, "127.0.0.2:" + nginx, "[::1]:" + nginx,
                              "0.0.0.0:" + nginx, "127.0.0.1:443", "127.0.0.1:2055"})
    EXPECT_EQ(connect(t), "HTTP/1.1 403 Forbidden") << t;
  for (const std::string& t : std::vector<std::string>{"example.invalid:25", "127.0.0.1:2056", "127.0.0.1:" + std::to_string(rule_port)})
    EXPECT_EQ(connect(t), "HTTP/1.1 403 Forbidden") << t;
  host_.Stop(std::chrono::seconds(20));

  // A loopback origin allowed: the tunnel works, the host's own ports do not.
  const std::string own = std::to_string(rule_port) + "," + std::to_string(upstream_port) + ",2055,2056,2080";
  StartHost({"--no-filters", "--connect-loopback", "--connect-ports", "443," + nginx + "," + own}, rules);
  EXPECT_EQ(connect("127.0.0.1:" + nginx), "HTTP/1.1 200 Connection established");
  for (const std::string& t : std::vector<std::string>{"127.0.0.1:" + std::to_string(rule_port), "127.0.0.1:" + std::to_string(upstream_port),
                              "127.0.0.1:2055", "127.0.0.1:2056", "localhost:2080"})
    EXPECT_EQ(connect(t), "HTTP/1.1 403 Forbidden") << t;
  const std::string body = Curl("/text.txt", {"-p"});  // curl's own tunnel
  EXPECT_TRUE(body == text_) << body.size();
  EXPECT_NE(Output().find("refused"), std::string::npos);
}

// A plain request does not reach the system's own services on this host either: the
// store's, the console's, the mail server's and spamd's ports, fwhost's listeners and its
// rules' upstreams, and the applications' callback servers (on their own end of a
// connection to one of those); with or without the setting that lets tunnels reach a
// loopback origin.
TEST_F(WebProxyTest, PlainRequestsDoNotReachThisHostsOwnServices) {
  const int rule_port = testkit::FreePort();
  const std::string rules = "relay 127.0.0.1:" + std::to_string(rule_port) + " 127.0.0.1:" +
                            std::to_string(nginx_rule_port_) + " {11111111-2222-3333-4444-555555555555} outbound\n";
  const int callback_port_number = testkit::FreePort();
  const std::string callback_port = std::to_string(callback_port_number);
  int to_rule = -1, callback = -1;
  // A callback server as the applications have one: it listens on its own end of its
  // connection to one of the system's ports (here the rule's, which is one of fwhost's).
  auto open_callback = [&] {
    const int one = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(callback_port_number));
    to_rule = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(to_rule, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(to_rule, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in r = a;
    r.sin_port = htons(static_cast<uint16_t>(rule_port));
    ASSERT_EQ(::connect(to_rule, reinterpret_cast<sockaddr*>(&r), sizeof r), 0);
    callback = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::setsockopt(callback, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(::bind(callback, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(callback, 8), 0);
  };
  auto get = [&](const std::string& authority) {
    fwtest::Client c = fwtest::Client::Connect(proxy_port_);
    EXPECT_TRUE(c.ok());
    c.Send("GET http://" + authority + "/ HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
    std::string line = c.ReadLine();
    return line.substr(0, line.find("\r"));
  };
  for (bool loopback : {false, true}) {
    std::vector<std::string> args = {"--no-filters"};
    if (loopback) args.push_back("--connect-loopback");
    StartHost(args, rules);
    open_callback();
    for (const std::string& t : std::vector<std::string>{
             "127.0.0.1:2056", "127.0.0.1:2055", "localhost:2080", "127.0.0.1:25", "127.0.0.1:783",
             "127.0.0.2:783", "[::1]:2056", "127.0.0.1:" + std::to_string(rule_port),
             "127.0.0.1:" + std::to_string(nginx_rule_port_), "127.0.0.1:" + std::to_string(proxy_port_),
             "127.0.0.1:" + callback_port})
      EXPECT_EQ(get(t), "HTTP/1.1 403 Forbidden") << t << " " << loopback;
    EXPECT_EQ(Curl("/small.txt"), small_) << loopback;  // an origin on another port of this host
    EXPECT_NE(Output().find("refused (a port of this host's own services)"), std::string::npos);
    ::close(callback);
    ::close(to_rule);
    host_.Stop(std::chrono::seconds(20));
  }
}

// A request head that trickles in (one byte at a time) or a kept connection that stays
// idle is closed after its time-out; a flood of idle connections fills only the proxy's
// share, so another rule's client is served at once, and the proxy's own clients again
// once the flood's heads are late.
TEST_F(WebProxyTest, SlowHeadsIdleConnectionsAndFloodsAreBounded) {
  const int rule_port = testkit::FreePort();
  const std::string rules = "relay 127.0.0.1:" + std::to_string(rule_port) + " 127.0.0.1:" +
                            std::to_string(nginx_rule_port_) + " {11111111-2222-3333-4444-555555555555} outbound\n";
  StartHost({"--no-filters", "--header-timeout-ms", "1500", "--keepalive-timeout-ms", "1000", "--max-connections",
             "60", "--max-connections-per-rule", "30"},
            rules);
  const std::string get = "GET http://127.0.0.1:" + std::to_string(nginx_port_) + "/small.txt HTTP/1.1\r\nHost: x\r\n";

  // Slow head: a byte every 200 ms is never a whole head; the proxy ends it with 408.
  {
    fwtest::Client slow = fwtest::Client::Connect(proxy_port_);
    ASSERT_TRUE(slow.ok());
    std::string got;
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {  // at most 20 s of bytes
      if (!slow.Send(std::string(1, get[i % get.size()] == '\n' ? 'x' : get[i % get.size()]))) break;
      closed = slow.Read(&got, 1, 200) != fwtest::Client::kTimeout;
    }
    EXPECT_TRUE(closed);
    slow.ReadToEnd(&got, 5000);
    EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 408"), 0) << got;
  }
  // Idle keep-alive: one request answered, then the connection is closed.
  {
    fwtest::Client kept = fwtest::Client::Connect(proxy_port_);
    ASSERT_TRUE(kept.Send(get + "\r\n"));
    std::string got;
    EXPECT_NE(kept.ReadToEnd(&got, 20000), fwtest::Client::kTimeout);
    EXPECT_NE(got.find(small_), std::string::npos) << got.size();
  }
  // Flood: more idle connections than the proxy's share, kept open by the client.
  std::vector<fwtest::Client> flood;
  for (int i = 0; i < 50; ++i) flood.push_back(fwtest::Client::Connect(proxy_port_));
  // Another rule is served meanwhile.
  {
    fwtest::Client other = fwtest::Client::Connect(rule_port);
    ASSERT_TRUE(other.Send("GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    std::string got;
    other.ReadToEnd(&got, 20000);
    EXPECT_NE(got.find(small_), std::string::npos) << got.size();
  }
  int ended = 0;  // past the share of 30 the flood's clients were reset at once
  for (auto& c : flood) {
    std::string got;
    if (c.Read(&got, 1, 20) != fwtest::Client::kTimeout) ++ended;
  }
  EXPECT_GE(ended, 20);
  // The proxy's clients again, once the flood's heads are late.
  std::string body;
  EXPECT_TRUE(testkit::WaitFor([&] { return (body = Curl("/small.txt")) == small_; }, std::chrono::seconds(30)))
      << body.size() << Output();
  EXPECT_TRUE(host_.Running());
}

// One local account (nobody) floods the proxy and a rule with idle connections held open:
// it gets its share of each, and another account's clients are served at once on the
// proxy, on the flooded rule and on another rule.
TEST_F(WebProxyTest, OneAccountsFloodLeavesOtherAccountsAndListenersServed) {
  const int rule_a = testkit::FreePort(), rule_b = testkit::FreePort();
  const std::string up = " 127.0.0.1:" + std::to_string(nginx_rule_port_) + " {11111111-2222-3333-4444-555555555555} outbound\n";
  StartHost({"--no-filters", "--max-connections", "80", "--max-connections-per-rule", "40"},
            "a 127.0.0.1:" + std::to_string(rule_a) + up + "b 127.0.0.1:" + std::to_string(rule_b) + up);
  // Plain sockets held by a shell of nobody's, more than the account's share of each listener.
  testkit::Process flood;
  const std::string script = "for p in " + std::to_string(proxy_port_) + " " + std::to_string(rule_a) +
                             "; do for i in $(seq 60); do exec {fd}<>/dev/tcp/127.0.0.1/$p || true; done; done; "
                             "echo held; exec sleep 600";
  ASSERT_TRUE(flood.Start("/usr/bin/setpriv", {{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "/bin/bash",
                                                "-c", script},
                                               {},
                                               "",
                                               root_ / "flood.log"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return flood.Output().find("held") != std::string::npos || !flood.Running(); },
                               std::chrono::seconds(60)))
      << flood.Output();
  ASSERT_TRUE(testkit::WaitFor([&] {
    const std::string out = Output();
    return out.find("rule a: the client's account has its share of connections open; client reset") !=
               std::string::npos &&
           out.find("the client's account has its share of connections open; 40 per rule, 20 per account") !=
               std::string::npos;
  })) << Output();
  // Root's clients meanwhile.
  EXPECT_EQ(Curl("/small.txt"), small_) << Output();
  for (int port : {rule_a, rule_b}) {
    fwtest::Client other = fwtest::Client::Connect(port);
    ASSERT_TRUE(other.Send("GET /small.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << port;
    std::string got;
    other.ReadToEnd(&got, 20000);
    EXPECT_NE(got.find(small_), std::string::npos) << port << " " << got.size() << Output();
  }
  flood.Stop();
  EXPECT_TRUE(host_.Running());
}

TEST_F(WebProxyTest, StoreDownCouldNotCheckThenCouldNotCheckWithoutScanningService) {
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
  ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
  CoUninitialize();
  testkit::Store store(root_);
  store.Join();  // fwhost gets the store's address; the store is not started yet
  StartHost();
  ASSERT_TRUE(testkit::WaitFor([&] { return Output().find("libwebgate.so loaded") != std::string::npos; }))
      << Output();
  // Store down: nothing can be checked, and "PassUnchecked" was never read: a download gets
  // the "could not check" page, never the file unscanned (also one second after an attempt).
  std::string head;
  for (const char* path : {"/text.txt", "/text.txt?again"}) {
    const std::string body = Curl(path, {}, &head);
    EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << head << Output();
    EXPECT_NE(body.find(kCouldNotCheck), std::string::npos) << body.substr(0, 300);
  }
  std::string body;
  ASSERT_TRUE(store.Start()) << store.Output();
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store));
  ASSERT_EQ(console.SetBoolean(kApp + "PassCached", false), 0u);
  ASSERT_EQ(console.SetBoolean(kApp + "PassUnchecked", false), 0u);
  ASSERT_EQ(console.SetBoolean(kApp + "EnforceModeOn", false), 0u);
  ASSERT_EQ(console.SetUInt32(kApp + "ResetCachePeriodInSec", 600), 0u);
  // Once the store is up an event connects; without a scanning service a download gets
  // the "could not check" page (the engine's block reply), and fwhost keeps running.
  std::string tries;
  ASSERT_TRUE(testkit::WaitFor([&] {
    const auto t0 = std::chrono::steady_clock::now();
    body = Curl("/small.txt", {}, &head);
    tries += std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()) +
             " ms: " + head.substr(0, head.find('\r')) + " " + std::to_string(body.size()) + "\n";
    return body.find(kCouldNotCheck) != std::string::npos;
  }, std::chrono::seconds(30)))
      << tries << Output();
  EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << head;
  EXPECT_TRUE(host_.Running());
}

// Request framing that a server behind could read otherwise than the proxy is answered 400
// and never forwarded: nothing of it, and no request smuggled in its body, reaches nginx.
TEST_F(WebProxyTest, RequestFramingReadTwoWaysIsRefused) {
  StartHost({"--no-filters"});
  const std::string target = "http://127.0.0.1:" + std::to_string(nginx_port_);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ln = std::to_string(smuggled.size());
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"length and chunked", "POST " + target + "/a1 HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                 std::to_string(5 + smuggled.size()) + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                                 smuggled},
      {"two lengths", "POST " + target + "/a2 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nContent-Length: " + ln +
                          "\r\n\r\n" + smuggled},
      {"xchunked", "POST " + target + "/a3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n" +
                       smuggled},
      {"bare CR in a value", "POST " + target + "/a4 HTTP/1.1\r\nHost: x\r\nX-A: a\rContent-Length: " + ln +
                                 "\r\n\r\n" + smuggled},
      {"white space before the colon", "POST " + target + "/a5 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n"
                                           "Content-Length: " + ln + "\r\n\r\n" + smuggled},
      {"chunked in HTTP/1.0", "POST " + target + "/a6 HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
                                  smuggled},
  };
  const std::string bad = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  for (const auto& c : cases) {
    fwtest::Client client = fwtest::Client::Connect(proxy_port_);
    ASSERT_TRUE(client.ok()) << c.name;
    ASSERT_TRUE(client.Send(c.request)) << c.name;
    std::string got;
    EXPECT_EQ(client.ReadToEnd(&got, 10000), fwtest::Client::kFin) << c.name;
    EXPECT_EQ(got, bad) << c.name;
  }
  // A sound request on the same proxy goes through; nginx logs the files it does not have, a
  // request that reached it among them.
  const std::string error_log = root_ / "nginx/error.log";
  EXPECT_TRUE(Curl("/small.txt") == small_);
  Curl("/missing-control");
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(error_log).find("missing-control") != std::string::npos; }));
  const std::string log = testkit::ReadFile(error_log);
  EXPECT_EQ(log.find("smuggled"), std::string::npos) << log;
  EXPECT_EQ(log.find("www/a"), std::string::npos) << log;
  EXPECT_TRUE(host_.Running());
}

// A request head of 64 KiB passes (nginx answers it itself: its own limits are smaller);
// one byte more gets the proxy's 414 (the request line does not end within the limit) or
// 431 (the rest), also a head that never ends, answered once the limit is passed. An
// answer's head over the limit, or one cut by the server's close, gets the client a 502
// and none of its bytes.
TEST_F(WebProxyTest, HeadsOverTheLimitAreAnswered) {
  const std::size_t max = 64 * 1024;
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Long: ";
  fwtest::Upstream origin([&](fwtest::Client& c) {
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos)
      if (c.Read(&req, req.size() + 1, 10000) != fwtest::Client::kData) return;
    const std::string path = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
    if (path == "/at-limit") {
      c.Send(head + std::string(max - head.size() - 4, 'h') + "\r\n\r\nok");
    } else if (path == "/over") {
      c.Send(head + std::string(max - head.size() - 3, 'h') + "\r\n\r\nok");
    } else if (path == "/endless") {
      c.Send(head);
      const std::string chunk(65536, 'h');
      for (int i = 0; i < 1024 && c.Send(chunk); ++i) {
      }
    } else {  // cut within the head
      c.Send(head + "abc");
    }
  });
  StartHost({"--no-filters"});
  const std::string target = "http://127.0.0.1:" + std::to_string(nginx_port_) + "/";
  const std::string start = "GET " + target;
  const std::string tail = " HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string fields = "GET " + target + "small.txt HTTP/1.1\r\nHost: x\r\nX-Long: ";
  auto origin_path = [&](const std::string& path) {
    return "GET http://127.0.0.1:" + std::to_string(origin.port()) + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  };
  const std::string uri = "HTTP/1.1 414 URI Too Long\r\n", large = "HTTP/1.1 431 Request Header Fields Too Large\r\n",
                    bad = "HTTP/1.1 502 Bad Gateway\r\n";
  struct Case {
    const char* name;
    std::string request;
    std::string endless;  // sent after the request, in 64 KiB pieces, until the answer comes
    std::string status;   // the start of the answer; empty: not the proxy's own
    std::string body;     // a part of the answer
  };
  const std::vector<Case> cases = {
      {"a request line at the limit", start + std::string(max - start.size() - tail.size(), 'a') + tail, "", "",
       "nginx"},
      {"a request line one byte over the limit by itself",
       start + std::string(max + 1 - start.size() - std::strlen(" HTTP/1.1\r\n"), 'a') + tail, "", uri,
       "The request line is too long."},
      {"a long request line in a head one byte over", start + std::string(max - start.size() - tail.size() + 1, 'a') + tail,
       "", large, "too large"},
      {"a request line that never ends", start, "a", uri, "The request line is too long."},
      {"a header line at the limit", fields + std::string(max - fields.size() - 4, 'v') + "\r\n\r\n", "", "",
       "nginx"},
      {"a header line one byte over", fields + std::string(max - fields.size() - 3, 'v') + "\r\n\r\n", "", large,
       "too large"},
      {"many header lines over the limit", fields + "v\r\n" + [&] {
         std::string many;
         while (many.size() < max) many += "X-Many: 0123456789\r\n";
         return many + "\r\n";
       }(), "", large, "too large"},
      {"a header line that never ends", fields, "v", large, "too large"},
      {"an answer head at the limit", origin_path("/at-limit"), "", "HTTP/1.1 200 OK\r\n", "\r\n\r\nok"},
      {"an answer head one byte over", origin_path("/over"), "", bad, "a header too large"},
      {"an answer head that never ends", origin_path("/endless"), "", bad, "a header too large"},
      {"an answer cut within its head", origin_path("/cut"), "", bad, "ended within its header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::Client client = fwtest::Client::Connect(proxy_port_);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send(c.request));
    if (!c.endless.empty()) {
      const std::string chunk(65536, c.endless[0]);
      for (int i = 0; i < 1024; ++i) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        if (::send(client.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
      }
    }
    std::string got;
    client.ReadToEnd(&got, 20000);
    if (c.status.empty()) {
      EXPECT_EQ(got.compare(0, 9, "HTTP/1.1 "), 0) << got.substr(0, 300);
      EXPECT_EQ(got.find("too l"), std::string::npos) << got.substr(0, 300);
    } else {
      EXPECT_EQ(got.compare(0, c.status.size(), c.status), 0) << got.substr(0, 300);
    }
    if (!c.status.empty() && c.status != "HTTP/1.1 200 OK\r\n") {
      EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got.substr(0, 300);
      EXPECT_EQ(got.find("hhhh"), std::string::npos);  // nothing of the server's head
    }
    EXPECT_NE(got.find(c.body), std::string::npos) << got.substr(0, 300);
  }
  EXPECT_TRUE(host_.Running());
}

}  // namespace
