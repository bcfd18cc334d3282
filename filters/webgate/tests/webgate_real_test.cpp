// webgate end to end with the real scanning service: scansvc in the world of its own tests
// (the store with the default settings, the engine stand-in over libclamav and the
// project's test signatures, comphost, reqqueue, the demo URL category database) and the
// real blobstore; fwhost's web proxy with webgate in front of nginx, read with curl.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "adminconsole/policy/filterset.h"

#include "busy_service.h"
#include "service_world.h"
#include "testkit/archives.h"

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const char kThreat[] = "Vexlor detected a threat.";
const char kPolicy[] = "Vexlor is set to block access to resources in accordance with a firewall security policy";

class WebgateRealService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Prepare()) << world_.error();
    // The real filter rules and incidents registrator in place of the scan tests' ones.
    for (const char* module : real_components_) Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile(module)});
    ASSERT_TRUE(scansvctest::StartService(scansvctest::kScanService));
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
        std::chrono::seconds(90)));
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = world_.root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    const std::string filters = world_.root_ / "opt/Vexlor for ROR eda ZAR";
    vxl::MakeDirs(filters);
    const std::string lib = testkit::BuildFile("libwebgate.so");
    ASSERT_EQ(::symlink(lib.c_str(), (filters + "/libwebgate.so").c_str()), 0);
    Run(testkit::BuildFile("vxlregmodule"), {filters + "/libwebgate.so"});
    StartNginx();
    proxy_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", "# the web proxy only\n"));
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--web-proxy", "127.0.0.1:" + std::to_string(proxy_)},
                                                  {},
                                                  folder_,
                                                  world_.root_ / "fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(proxy_); })) << Log();
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
  }
  void Run(const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << program << ": " << p.Output();
  }
  void StartNginx() {
    const std::string www = world_.root_ / "www", d = world_.root_ / "nginx";
    vxl::MakeDirs(www);
    vxl::MakeDirs(d);
    for (int i = 0; i < 2000; ++i) clean_ += "line " + std::to_string(i) + " of a clean page\n";
    testkit::WriteFile(www + "/clean.txt", clean_);
    testkit::WriteFile(www + "/eicar.txt", kEicar + "\n" + clean_);
    testkit::WriteFile(www + "/eicar-only.txt", kEicar);
    testkit::WriteFile(www + "/setup.exe", "MZ a program\n" + clean_);
    testkit::WriteFile(www + "/saver.scr", "MZ a screen saver\n" + clean_);
    testkit::WriteFile(www + "/notes.txt", "notes\n" + clean_);
    testkit::WriteFile(www + "/inside.bin", std::string(4096, 'i') + kEicar + std::string(4000, 'j'));
    nginx_ = testkit::FreePort();
    testkit::WriteFile(d + "/nginx.conf",
                       "daemon off; master_process off; worker_processes 1; pid " + d + "/nginx.pid;\n"
                       "error_log " + d + "/error.log;\nevents { worker_connections 64; }\n"
                       "http {\n  access_log off;\n  client_body_temp_path " + d + "/cb; proxy_temp_path " + d +
                       "/px; fastcgi_temp_path " + d + "/fc; uwsgi_temp_path " + d + "/uw; scgi_temp_path " + d +
                       "/sc;\n  types { text/plain txt; }\n  server { listen 127.0.0.1:" + std::to_string(nginx_) +
                       "; root " + www + "; gzip on; gzip_types text/plain; gzip_min_length 1;\n"
                       "    location /slow/ { limit_rate 200k; }\n"
                       "    location /stall/ { limit_rate_after 1200k; limit_rate 4k; }\n  }\n}\n");
    testkit::Process::Options o;
    o.args = {"-p", d, "-c", d + "/nginx.conf"};
    ASSERT_TRUE(nginx_process_.Start("/usr/sbin/nginx", o));
    ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(nginx_); }));
  }
  // curl through the proxy (or to nginx): the body; the head into *head.
  std::string Curl(const std::string& url, std::vector<std::string> extra = {}, std::string* head = nullptr,
                   bool proxy = true) {
    const std::string file = world_.root_ / ("curl" + std::to_string(++curls_));
    std::vector<std::string> args = {"-s", "--max-time", "60", "-D", file + ".head", "-o", file};
    if (proxy) args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_)});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    testkit::Process p("/usr/bin/curl", {args, {{"no_proxy", ""}, {"NO_PROXY", ""}}, "", file + ".err"});
    p.Wait(std::chrono::seconds(90));
    if (head) *head = testkit::ReadFile(file + ".head");
    return testkit::ReadFile(file);
  }
  std::string Nginx(const std::string& path) { return "http://127.0.0.1:" + std::to_string(nginx_) + path; }
  std::string Log() { return testkit::ReadFile(world_.root_ / "fwhost.log"); }
  // Until the filter has joined the store traffic passes unscanned, and until the service is
  // ready its checks fail: ready once an infected download (a URL of its own) is refused.
  bool WaitScanning() {
    int n = 0;
    return testkit::WaitFor(
        [&] { return Curl(Nginx("/eicar.txt?ready" + std::to_string(++n))).find(kThreat) != std::string::npos; },
        std::chrono::seconds(90), std::chrono::milliseconds(500));
  }

  scansvctest::ServiceWorld world_;
  std::vector<const char*> real_components_;
  testkit::Process host_, nginx_process_;
  std::string folder_, clean_;
  int proxy_ = 0, nginx_ = 0;
  std::atomic<int> curls_{0};  // clients in threads of their own each get files of their own
};

TEST_F(WebgateRealService, CleanEicarGzipRangeCacheAndCategory) {
  // A clean page arrives byte for byte as from nginx direct.
  std::string head, body;
  ASSERT_TRUE(WaitScanning()) << Log() << testkit::ReadFile(vxl::svc::LogFilePath(scansvctest::kScanService));
  EXPECT_TRUE(Curl(Nginx("/clean.txt")) == clean_);
  const std::string gz_direct = Curl(Nginx("/clean.txt"), {"-H", "Accept-Encoding: gzip"}, nullptr, false);
  body = Curl(Nginx("/clean.txt?gz"), {"-H", "Accept-Encoding: gzip"}, &head);
  EXPECT_TRUE(body == gz_direct) << body.size() << " " << gz_direct.size() << head;
  // EICAR: the block page with the threat reason, 681 bytes.
  body = Curl(Nginx("/eicar.txt"), {}, &head);
  EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << head;
  EXPECT_NE(head.find("Content-Length: 681"), std::string::npos) << head;
  EXPECT_NE(body.find(kThreat), std::string::npos) << body.substr(0, 300);
  // The next time from the cache: the status text carries the reason.
  body = Curl(Nginx("/eicar.txt"), {}, &head);
  EXPECT_EQ(head.compare(0, 23 + sizeof kThreat - 1, std::string("HTTP/1.1 403 Forbidden.") + kThreat), 0) << head;
  // gzip-encoded (chunked) EICAR is blocked too.
  body = Curl(Nginx("/eicar.txt?gz"), {"-H", "Accept-Encoding: gzip"}, &head);
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.size();
  // Byte ranges: the request goes without its Range, the whole entity comes back, scanned.
  // A clean file comes whole with a 200; a range that is exactly the EICAR file inside a
  // larger one, and two ranges that join to it, get the threat page as the whole file does.
  body = Curl(Nginx("/clean.txt?range"), {"-r", "0-99"}, &head);
  EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
  EXPECT_TRUE(body == clean_) << body.size();
  body = Curl(Nginx("/inside.bin?range"), {"-r", "4096-4163"}, &head);
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.substr(0, 100);
  EXPECT_EQ(Curl(Nginx("/inside.bin?range"), {"-r", "4096-4163"}, nullptr, false), kEicar);  // nginx direct
  body = Curl(Nginx("/eicar-only.txt?first"), {"-r", "0-33"}, &head);
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.substr(0, 100);
  body = Curl(Nginx("/eicar-only.txt?second"), {"-r", "34-"}, &head);
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.substr(0, 100);
  // A URL of a blocked category gets the policy reason (before any upstream connection).
  body = Curl("http://bad.example/page.html", {}, &head);
  EXPECT_NE(head.find(kPolicy), std::string::npos) << head << body.substr(0, 200);
  EXPECT_NE(body.find(kPolicy), std::string::npos);
  EXPECT_TRUE(host_.Running());
}

// What a hostile origin sends around the scan, to real clients at their defaults: wget
// retrying a cut answer with Range and curl -C - get a 206 holding the rest of the test
// file whatever the filter sent (the Range went); curl --http2 asks an http URL for h2c; a
// WebSocket upgrade brings the test file in a frame; a deflate body holds it in a zlib
// stream before a corrupt gzip member, decoded by curl --compressed and Python's requests;
// a multipart answer holds it in a part before a clean one. None of the files the clients
// keep holds the test file.
TEST_F(WebgateRealService, ResumesUpgradesAndCutCodingsNeverBringTheTestFile) {
  ASSERT_TRUE(WaitScanning()) << Log();
  const int port = testkit::FreePort();
  const std::string heads = world_.root_ / "origin.log";
  testkit::Process origin("/usr/bin/python3", {{WEBGATE_TESTS_DIR "/hostile_origin.py", std::to_string(port), heads},
                                               {}, "", world_.root_ / "origin.out"});
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(port); })) << origin.Output();
  const std::string at = "http://127.0.0.1:" + std::to_string(port);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_);
  const std::string eicar_half = kEicar.substr(kEicar.size() / 2);
  const auto keeps_eicar = [&](const std::string& kept) {
    return kept.find(kEicar) != std::string::npos || kept.find(eicar_half) != std::string::npos;
  };

  // wget at its defaults (it retries the cut answer with Range: bytes=34-).
  const std::string wgot = world_.root_ / "wget.out";
  testkit::Process wget("/usr/bin/wget", {{"-O", wgot, "--tries=3", at + "/resume/wget"},
                                          {{"http_proxy", proxy}, {"no_proxy", ""}}, "", world_.root_ / "wget.log"});
  wget.Wait(std::chrono::seconds(90));
  // (the origin got the retry, without its Range)
  const std::string retried = testkit::ReadFile(heads);
  EXPECT_NE(retried.find("/resume/wget ", retried.find("/resume/wget ") + 1), std::string::npos) << retried;
  EXPECT_FALSE(keeps_eicar(testkit::ReadFile(wgot))) << wget.Output();
  // curl, then curl -C - into the same file.
  const std::string cgot = world_.root_ / "resumed.out";
  for (bool resume : {false, true}) {
    std::vector<std::string> args = {"-s", "--max-time", "30", "-x", proxy, "-o", cgot};
    if (resume) args.insert(args.end(), {"-C", "-"});
    args.push_back(at + "/resume/curl");
    testkit::Process curl("/usr/bin/curl", {args, {{"no_proxy", ""}}, "", world_.root_ / "curl-resume.err"});
    curl.Wait(std::chrono::seconds(60));
  }
  EXPECT_FALSE(keeps_eicar(testkit::ReadFile(cgot))) << testkit::ReadFile(cgot);
  std::string head, body;
  // The test file in a part, a clean part after it: the later scan does not undo the finding.
  body = Curl(at + "/multipart");
  EXPECT_FALSE(keeps_eicar(body)) << body.substr(0, 300);
  EXPECT_NE(body.find(kThreat), std::string::npos) << body.substr(0, 300);
  // A slice to a request that asked for the whole: could not be checked.
  body = Curl(at + "/slice", {}, &head);
  EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << head;
  EXPECT_NE(body.find("cannot be checked"), std::string::npos) << body.substr(0, 300);

  // curl --http2: the origin gets no Upgrade to h2c, answers in HTTP/1.1, and the answer is scanned.
  body = Curl(at + "/h2c", {"--http2"}, &head);
  EXPECT_FALSE(keeps_eicar(body)) << head;
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.substr(0, 300);
  const std::string asked = testkit::ReadFile(heads);
  EXPECT_NE(asked.find("/h2c "), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Range:"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("h2c\r\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("HTTP2-Settings:"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("Upgrade:"), std::string::npos) << asked;
  // A WebSocket: its frames cannot be checked.
  testkit::Process ws("/usr/bin/python3", {{WEBGATE_TESTS_DIR "/hostile_origin.py", "ws", std::to_string(proxy_),
                                            at + "/ws"},
                                           {}, "", world_.root_ / "ws.out"});
  ws.Wait(std::chrono::seconds(60));
  EXPECT_FALSE(keeps_eicar(ws.Output())) << ws.Output();
  EXPECT_NE(ws.Output().find("cannot be checked"), std::string::npos) << ws.Output();

  // "PassUnchecked" on (an unchecked slice then passes): a threat in what was decoded
  // before the coding failed still blocks.
  ASSERT_EQ(world_.store_.SetBoolean("/webgate_1.0/Application Settings/PassUnchecked", true), 0u);
  int n = 0;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl(at + "/slice?" + std::to_string(++n)) == eicar_half; },
                               std::chrono::seconds(30), std::chrono::milliseconds(300)));
  body = Curl(at + "/deflate", {"--compressed"}, &head);
  EXPECT_FALSE(keeps_eicar(body)) << head;
  EXPECT_NE(body.find(kThreat), std::string::npos) << head << body.substr(0, 300);
  const std::string script =
      "import requests, sys\n"
      "r = requests.get(sys.argv[1], proxies={'http': sys.argv[2]}, timeout=30)\n"
      "print(r.status_code)\n"
      "sys.stdout.write(r.text)\n";
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "get.py", script));
  testkit::Process py("/usr/bin/python3", {{world_.root_ / "get.py", at + "/deflate?requests", proxy},
                                           {{"no_proxy", ""}}, "", world_.root_ / "requests.out"});
  py.Wait(std::chrono::seconds(60));
  EXPECT_FALSE(keeps_eicar(py.Output())) << py.Output();
  EXPECT_EQ(py.Output().compare(0, 4, "403\n"), 0) << py.Output();
  ASSERT_EQ(world_.store_.SetBoolean("/webgate_1.0/Application Settings/PassUnchecked", false), 0u);
  EXPECT_TRUE(host_.Running());
}

// Objects the engine stops at a limit could not be checked and never pass as clean: the
// test file in zips nested 16 and 20 deep (past the nesting limit), and, with the
// profile's greatest archive size at 8 KiB, a clean file and one with the test file behind
// 20 KB; a small file still passes whole.
TEST_F(WebgateRealService, ObjectsPastTheEnginesLimitsAreBlocked) {
  // reason: what the block page says the engine met (the object could not be checked), the
  // second time too, when the verdict cache answers; none where a threat may be found.
  struct Case {
    const char* name;
    std::string data;
    bool small_limit;  // with the greatest archive size at 8 KiB, encrypted archives bad
    bool passes;
    const char* reason;
  } cases[] = {
      {"deep16.zip", enginetest::NestedZip(kEicar, 16), false, false, nullptr},
      {"deep20.zip", enginetest::NestedZip(kEicar, 20), false, false, nullptr},
      {"nothing-inside16.zip", enginetest::NestedZip("a clean text", 16), false, false, "too deep archive"},
      {"deep8.zip", enginetest::NestedZip("a clean text", 8), false, true, nullptr},
      {"padded.bin", std::string(20000, 'p') + kEicar, true, false, nullptr},
      {"clean-big.bin", std::string(20000, 'c'), true, false, "too big archive file"},
      {"small.bin", std::string(2000, 's'), true, true, nullptr},
      {"enc.zip", "", true, false, "Impossible to check: encrypted archive"},
  };
  const std::string www = world_.root_ / "www";
  ASSERT_TRUE(testkit::ShellIn(www, "echo a clean text > plain.txt && 7zz a -tzip -psecret enc.zip plain.txt"));
  for (Case& c : cases) {
    if (c.data.empty())
      c.data = testkit::ReadFile(www + "/" + c.name);
    else
      testkit::WriteFile(www + "/" + c.name, c.data);
  }
  ASSERT_TRUE(WaitScanning()) << Log();
  int n = 0;
  bool limit_set = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.small_limit && !limit_set) {
      ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchSize", 8192), 0u);
      ASSERT_EQ(world_.store_.SetBoolean(scansvctest::kProfiles + "Default/Scanner/ScannerTreatPswrdArchivesAsBad", true),
                0u);
      // Once the service has both, the padded file and the encrypted one are refused (each
      // try a URL of its own).
      for (const char* probe : {"/padded.bin", "/enc.zip"})
        ASSERT_TRUE(testkit::WaitFor(
            [&] {
              std::string h;
              Curl(Nginx(probe + std::string("?wait") + std::to_string(++n)), {}, &h);
              return h.compare(0, 15, "HTTP/1.1 200 OK") != 0;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(500)))
            << probe;
      limit_set = true;
    }
    const std::string url = Nginx(std::string("/") + c.name + "?n" + std::to_string(++n));
    std::string head;
    const std::string body = Curl(url, {}, &head);
    if (c.passes) {
      EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
      EXPECT_TRUE(body == c.data) << body.size();
    } else {
      EXPECT_NE(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
      EXPECT_EQ(body.find(c.data.substr(0, 64)), std::string::npos) << head << body.substr(0, 300);
      EXPECT_FALSE(body == c.data);
    }
    if (!c.reason) continue;
    // Could not be checked, and the page says why, never "a threat"; so does the block
    // from the cache, in its status line too (in the seconds after the settings change the
    // cache stands aside and the object is scanned again).
    EXPECT_NE(body.find("Vexlor could not check this object: "), std::string::npos) << body.substr(0, 600);
    EXPECT_NE(body.find(c.reason), std::string::npos) << body.substr(0, 600);
    EXPECT_EQ(body.find(kThreat), std::string::npos);
    std::string again_head;
    const std::string again = Curl(url, {}, &again_head);
    EXPECT_NE(again.find(c.reason), std::string::npos) << again.substr(0, 600);
    EXPECT_EQ(again.find(kThreat), std::string::npos);
    if (!c.small_limit) {
      EXPECT_NE(again_head.find(std::string("403 Forbidden.Vexlor could not check this object: ")), std::string::npos)
          << again_head;
      EXPECT_NE(again_head.find(c.reason), std::string::npos) << again_head;
    }
  }
  EXPECT_TRUE(host_.Running());
}

// What an extraction tool opens, the scan sees; and what a client keeps before the verdict
// is only what a scan read clean. Each archive and stream form of EICAR (made by Debian's
// tools) gets the block page. From a slow origin (200 KB/s) and from a fast one that
// stalls before its last bytes, a zip whose first member is EICAR leaves curl nothing from
// which 7zz or bsdtar extracts it; the same zip without it, whose prefixes are cut zips
// that could not be checked as they stand, comes whole.
TEST_F(WebgateRealService, ArchivesAndWhatAClientKeepsBeforeTheVerdict) {
  const std::string dir = world_.root_ / "forms";
  vxl::MakeDirs(dir);
  const auto forms = testkit::ArchiveForms(dir, "eicar.com", kEicar);
  ASSERT_EQ(forms.size(), 9u);
  for (const auto& f : forms) testkit::WriteFile(world_.root_ / ("www/" + f.file), f.bytes);
  ASSERT_TRUE(testkit::ShellIn(dir, "head -c 1100000 /dev/urandom > filler.bin && "
                                    "zip -q -0 first.zip eicar.com filler.bin && zip -q -0 clean.zip filler.bin"));
  for (const char* sub : {"slow", "stall"}) {
    vxl::MakeDirs(world_.root_ / ("www/" + std::string(sub)));
    for (const char* f : {"first.zip", "clean.zip"})
      testkit::WriteFile(world_.root_ / ("www/" + std::string(sub) + "/" + f), testkit::ReadFile(dir + "/" + f));
  }
  ASSERT_TRUE(WaitScanning()) << Log();
  for (const auto& f : forms) {
    SCOPED_TRACE(f.label);
    const std::string body = Curl(Nginx("/" + f.file));
    EXPECT_NE(body.find(kThreat), std::string::npos) << body.substr(0, 200);
    EXPECT_FALSE(testkit::ExtractsTo(dir, body, kEicar));
  }
  for (const char* sub : {"slow", "stall"}) {
    SCOPED_TRACE(sub);
    std::string head;
    const std::string clean = Curl(Nginx("/" + std::string(sub) + "/clean.zip"), {}, &head);
    EXPECT_TRUE(clean == testkit::ReadFile(dir + "/clean.zip")) << head << clean.size();
    const std::string kept = Curl(Nginx("/" + std::string(sub) + "/first.zip"), {}, &head);
    EXPECT_FALSE(testkit::ExtractsTo(dir, kept, kEicar)) << head << kept.size();
    EXPECT_LT(kept.size(), 100000u) << head;
  }
  EXPECT_TRUE(host_.Running());
}

TEST_F(WebgateRealService, ScanningServiceKilledWhileBrowsing) {
  ASSERT_TRUE(WaitScanning()) << Log();
  EXPECT_TRUE(Curl(Nginx("/clean.txt")) == clean_);
  const pid_t pid = static_cast<pid_t>(
      std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(scansvctest::kScanService)).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }));
  // Gone: a download (not yet in the verdict cache) gets the "could not check" page.
  std::string head;
  std::string body = Curl(Nginx("/clean.txt?while-gone"), {}, &head);
  EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << head;
  EXPECT_NE(body.find("Vexlor could not check this website due to a firewall internal error."), std::string::npos)
      << body.substr(0, 300);
  // Started again: downloads pass, and fwhost has run all along.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING ||
               scansvctest::StartService(scansvctest::kScanService);
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)));
  int n = 0;
  EXPECT_TRUE(testkit::WaitFor([&] { return Curl(Nginx("/clean.txt?back" + std::to_string(++n))) == clean_; },
                               std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << Log();
  body = Curl(Nginx("/eicar.txt?back"), {}, &head);
  EXPECT_NE(body.find(kThreat), std::string::npos) << head;
  EXPECT_TRUE(host_.Running());
}

// The scanning service as the bottleneck: one scan at a time (ScanWorkers 1) of a download
// that takes a while to scan. With no room to wait (ScanQueueLength 0) the downloads that
// find the one scan busy get "503 Service Unavailable" with the "could not check" page, to
// be tried again later, never a cut connection or a partial file; with room to wait every
// download waits for its turn and comes whole.
TEST_F(WebgateRealService, BusyScanningServiceAnswers503OrQueues) {
  std::string big(40u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "www/big.bin", big));
  ASSERT_TRUE(WaitScanning()) << Log();
  scansvctest::OneScanAtATime turns(world_);
  // Four downloads at once (URLs of their own, so that no verdict is reused): how many came
  // whole and how many got the busy page; anything else fails the test.
  int round = 0;
  auto four = [&](int* whole, int* busy) {
    *whole = *busy = 0;
    std::vector<std::unique_ptr<testkit::Process>> curls;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(world_.root_ / ("busy" + std::to_string(round) + "-" + std::to_string(i)));
      curls.push_back(std::make_unique<testkit::Process>(
          "/usr/bin/curl",
          testkit::Process::Options{{"-s", "--max-time", "120", "-D", files.back() + ".head", "-o", files.back(), "-x",
                                     "http://127.0.0.1:" + std::to_string(proxy_),
                                     Nginx("/big.bin?" + std::to_string(round) + "-" + std::to_string(i))},
                                    {{"no_proxy", ""}, {"NO_PROXY", ""}},
                                    "",
                                    files.back() + ".err"}));
    }
    ++round;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(curls[i]->Wait(std::chrono::seconds(150)), 0) << "a cut connection";
      const std::string head = testkit::ReadFile(files[i] + ".head"), body = testkit::ReadFile(files[i]);
      if (head.compare(0, 15, "HTTP/1.1 200 OK") == 0 && body == big) {
        ++*whole;
      } else if (head.compare(0, 32, "HTTP/1.1 503 Service Unavailable") == 0 &&
                 body.find("Vexlor could not check this website") != std::string::npos) {
        ++*busy;
      } else {
        ADD_FAILURE() << head << body.substr(0, 200) << " (" << body.size() << " bytes)";
      }
    }
  };
  turns.ExpectBusyThenServed(four, "download");
  EXPECT_TRUE(host_.Running());
}

// No room for the temporary file of a download (fwhost's files limited to 3 MB, so that its
// writes fail as on a full temporary folder): the client gets "503 Service Unavailable" with
// the "could not check" page, to try again later, not a connection reset without a status
// line; a small page still comes.
TEST_F(WebgateRealService, NoRoomForTheTemporaryFileAnswers503) {
  std::string big(8u << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "www/big.bin", big));
  ASSERT_TRUE(host_.Stop(std::chrono::seconds(20)) == 0 || !host_.Running());
  ASSERT_TRUE(host_.Start("/bin/sh",
                          {{"-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=3000000 \"$0\" \"$@\"", folder_ + "/fwhost",
                            "--web-proxy", "127.0.0.1:" + std::to_string(proxy_)},
                           {},
                           folder_,
                           world_.root_ / "fwhost-limited.log"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(proxy_); })) << Log();
  ASSERT_TRUE(WaitScanning()) << Log();
  std::string head;
  const std::string body = Curl(Nginx("/big.bin"), {}, &head);
  EXPECT_EQ(head.compare(0, 32, "HTTP/1.1 503 Service Unavailable"), 0) << head << body.substr(0, 200);
  EXPECT_NE(body.find("Vexlor could not check this website"), std::string::npos) << body.substr(0, 300);
  EXPECT_EQ(Curl(Nginx("/clean.txt?after")), clean_);
}

// The statistics of the web road as the console's Statistics page reads them from the store:
// each request that the Default profile's white list lets pass counts under "White list",
// and the kilobytes scanned have a value for every period (the sums, averages, minima and
// maxima per minute, hour and day), the hour's and the day's sums with every page scanned.
TEST_F(WebgateRealService, StatisticsCountWhiteListedRequestsAndScannedKilobytes) {
  ASSERT_TRUE(WaitScanning()) << Log();
  const std::string vars = scansvctest::kApp + "Application Statistics/Variables/";
  auto value = [&](const std::string& name) { return world_.store_.Number(vars + name); };
  const std::string lists = scansvctest::kProfiles + "Default/UrlFilter/";
  ASSERT_EQ(world_.store_.SetBoolean(lists + "UrlCatUserWhiteListEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(lists + "UrlUserWhiteList", "127.0.0.1"), 0u);
  // Nothing was white-listed before: the counter is 0 (or not reported yet).
  EXPECT_LE(value("UrlCatUserWhiteList_Count"), 0);
  const int kRequests = 10;
  for (int i = 0; i < kRequests; ++i) EXPECT_TRUE(Curl(Nginx("/clean.txt?listed" + std::to_string(i))) == clean_);
  EXPECT_TRUE(testkit::WaitFor([&] { return value("UrlCatUserWhiteList_Count") == kRequests; },
                               std::chrono::seconds(30)))
      << value("UrlCatUserWhiteList_Count");
  // A page passed by the list is still a clean object that was skipped.
  EXPECT_GE(value("ClearObjects_Count"), kRequests);
  EXPECT_GE(value("SkippedObjects_Count"), kRequests);

  // Scanned (KB): the per-hour and per-day values are reported from the start and whenever
  // they move.
  const std::int64_t pages = kRequests * static_cast<std::int64_t>(clean_.size() >> 10);
  for (const char* name : {"SumForDay", "SumForHour"}) {
    EXPECT_TRUE(testkit::WaitFor([&] { return value(std::string("ExecutionLoading_") + name) >= pages; },
                                 std::chrono::seconds(150), std::chrono::seconds(1)))
        << name << " = " << value(std::string("ExecutionLoading_") + name) << ", " << pages << " KB scanned";
  }
  for (const char* period : {"Day", "Hour", "Min"}) {
    const std::string per = std::string(period) == "Day" ? "Hour" : std::string(period) == "Hour" ? "Min" : "Sec";
    for (const std::string& type : {std::string("SumFor"), "AvgPer" + per + "For", "MinPer" + per + "For",
                                    "MaxPer" + per + "For"}) {
      const std::string name = "ExecutionLoading_" + type + period;
      EXPECT_TRUE(testkit::WaitFor([&] { return value(name) >= 0; }, std::chrono::seconds(90), std::chrono::seconds(1)))
          << name;
    }
  }
  EXPECT_TRUE(host_.Running());
}

// Each download is one object on the Statistics page, however it was checked: its URL
// check and its body scan, the scans of its prefixes while it still arrives (a large file
// sent slowly) and its gzip coding count it once, clean or infected, each under one
// reason and one action.
TEST_F(WebgateRealService, EachDownloadCountsOnce) {
  ASSERT_TRUE(WaitScanning()) << Log();
  std::string large;
  for (int i = 0; i < 30000; ++i) large += "line " + std::to_string(i) + " of a large clean page\n";
  vxl::MakeDirs(world_.root_ / "www/slow");
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "www/slow/large.txt", large));
  ASSERT_TRUE(testkit::WriteFile(world_.root_ / "www/slow/large-eicar.txt", large + kEicar));
  scansvctest::ObjectCounts counts(
      world_.store_,
      {"ScannedObjects_Count", "ClearObjects_Count", "SkippedObjects_Count",
       "InfectedObjects_Count", "KnownViruses_Count", "MovedObjects_Count",
       "BlockedObjects_Count", "FilteredObjects_Count"});
  // URLs of the host "localhost" are black-listed: a GET of one is blocked by its URL
  // check, while the URL check of any other method blocks only in enforce mode, and what
  // it brings is scanned.
  const std::string lists = scansvctest::kProfiles + "Default/UrlFilter/";
  ASSERT_EQ(world_.store_.SetBoolean(lists + "UrlCatUserBlackListEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(lists + "UrlUserBlackList", "localhost"), 0u);
  const std::string listed = "http://localhost:" + std::to_string(nginx_) + "/clean.txt";
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        std::string head;
        Curl(listed + "?probe", {}, &head);
        return head.compare(0, 12, "HTTP/1.1 403") == 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)));
  // The probes' counts have reached the store once they stand still.
  const scansvctest::ObjectCounts::Counts before = counts.Settled();
  std::int64_t blocked = 0;
  for (const std::vector<std::string>& method :
       {std::vector<std::string>{}, {"-d", "posted"}, {"-X", "PUT", "-d", "put"}, {"-X", "DELETE"}}) {
    std::string head;
    Curl(listed + "?once", method, &head);
    if (method.empty()) {
      ++blocked;
      EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 403"), 0) << head;
    } else {
      // nginx refuses the method; its answer is the object, scanned and counted once.
      EXPECT_EQ(head.compare(0, 12, "HTTP/1.1 405"), 0) << method[1] << head;
    }
  }
  struct Case {
    std::string path;
    std::vector<std::string> args;
    bool infected;
  } cases[] = {
      {"/clean.txt?once", {}, false},
      {"/clean.txt?once-gz", {"-H", "Accept-Encoding: gzip"}, false},
      {"/slow/large.txt?once", {}, false},
      {"/eicar.txt?once", {}, true},
      {"/eicar.txt?once-gz", {"-H", "Accept-Encoding: gzip"}, true},
      {"/slow/large-eicar.txt?once", {}, true},
  };
  std::int64_t clean = 0, infected = 0;
  for (const Case& c : cases) {
    std::string head;
    const std::string body = Curl(Nginx(c.path), c.args, &head);
    if (c.infected) {
      ++infected;
      EXPECT_EQ(body.find(kEicar), std::string::npos) << c.path;
    } else {
      ++clean;
      EXPECT_EQ(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << c.path << head;
    }
  }
  clean += 3;  // the answers to the other methods
  std::map<std::string, std::int64_t> want = before;
  want["ScannedObjects_Count"] += clean + infected + blocked;
  want["ClearObjects_Count"] += clean;
  want["SkippedObjects_Count"] += clean;
  want["InfectedObjects_Count"] += infected;
  want["KnownViruses_Count"] += infected;
  want["MovedObjects_Count"] += infected;
  want["BlockedObjects_Count"] += blocked;
  // Once, not more: a while later the counts still stand.
  counts.ExpectMovedTo(before, want);
  // The scan's own event names the client it was going to, as its incident does.
  const std::string events = scansvctest::EventLog();
  for (const std::string name : {"File name: eicar.txt", "File name: large-eicar.txt"}) {
    const std::size_t at = events.find(name);
    ASSERT_NE(at, std::string::npos) << name << events.substr(events.size() > 3000 ? events.size() - 3000 : 0);
    const std::size_t to = events.find("Recipients:", at);
    ASSERT_NE(to, std::string::npos) << name;
    EXPECT_EQ(events.compare(to, 21, "Recipients: 127.0.0.1"), 0) << events.substr(at, 400);
  }
  EXPECT_TRUE(host_.Running());
}

// The content filter through the web proxy with the real filter rules and incidents
// registrator: two filters of the Default profile, by file name mask, stored as the
// console's Filtering page stores them (each filter's tree with its "Enabled", then the
// OR of the enabled ones as the profile's condition). Each matching download is blocked,
// again and again, whatever query follows its name or however its name is escaped, and
// from several clients at once, each other one passes, and each
// block writes one incident naming its filter.
class WebgateContentFilter : public WebgateRealService {
 protected:
  void SetUp() override {
    real_components_ = {"librulecheck.so", "libincidentlog.so"};
    WebgateRealService::SetUp();
  }
  void Rule(const std::string& node, const std::string& mask) {
    auto& st = world_.store_;
    ASSERT_EQ(st.SetString(node + "Name", "File name"), 0u);
    ASSERT_EQ(st.SetUInt32(node + "Type", 1), 0u);
    ASSERT_EQ(st.SetUInt32(node + "Rule", 16), 0u);  // MATCH
    ASSERT_EQ(st.SetString(node + "Macros", "%FileName%"), 0u);
    ASSERT_EQ(st.SetString(node + "Value", mask), 0u);
  }
  void Condition(const std::string& node, std::uint32_t op) {
    ASSERT_EQ(world_.store_.SetUInt32(node + "Operator", op), 0u);
    ASSERT_EQ(world_.store_.SetUInt32(node + "Type", 0), 0u);
  }
  std::vector<std::string> Incidents(const std::string& text) {
    std::vector<std::string> out;
    for (auto& r : world_.store_.Traces(text, "VexlorIncidentsRegistrator_1.0")) out.push_back(r.text);
    return out;
  }
  static bool Blocked(const std::string& head) { return head.compare(0, 12, "HTTP/1.1 403") == 0; }
};

TEST_F(WebgateContentFilter, EveryMatchingDownloadIsBlockedWithAnIncidentNamingItsFilter) {
  ASSERT_TRUE(WaitScanning()) << Log();
  const std::string filtering = scansvctest::kProfiles + "Default/Filtering/";
  const struct {
    const char* name;
    const char* mask;
  } filters[] = {{"Executables", "*.exe"}, {"Screen savers", "*.scr"}};
  for (const auto& f : filters) {
    Rule(filtering + "FilteringFilters/" + f.name + "/", f.mask);
    ASSERT_EQ(world_.store_.SetBoolean(filtering + "FilteringFilters/" + f.name + "/Enabled", true), 0u);
  }
  // (IS first) OR (IS second)
  Condition(filtering + "FilteringCondition/", 3);
  Condition(filtering + "FilteringCondition/LeftOperand/", 0);
  Rule(filtering + "FilteringCondition/LeftOperand/LeftOperand/", filters[0].mask);
  Condition(filtering + "FilteringCondition/RightOperand/", 0);
  Rule(filtering + "FilteringCondition/RightOperand/LeftOperand/", filters[1].mask);
  ASSERT_EQ(world_.store_.SetBoolean(filtering + "FilteringEnable", true), 0u);

  // The settings have reached the scanning service and the rules once a probe of each
  // filter is refused.
  int probes = 0;
  for (const char* file : {"/setup.exe", "/saver.scr"}) {
    std::string head;
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          Curl(Nginx(std::string(file) + "?probe" + std::to_string(++probes)), {}, &head);
          return Blocked(head);
        },
        std::chrono::seconds(60), std::chrono::milliseconds(300)))
        << file << "\n" << head << Log();
  }
  ASSERT_FALSE(HasFailure());

  // One client, 20 times each: the matching ones with a URL of their own each time and
  // once more the same URL; the others pass byte for byte.
  const int kRounds = 20;
  for (int i = 0; i < kRounds; ++i) {
    for (const char* file : {"/setup.exe", "/saver.scr"}) {
      std::string head;
      const std::string body = Curl(Nginx(std::string(file) + "?n" + std::to_string(i)), {}, &head);
      EXPECT_TRUE(Blocked(head)) << file << " round " << i << "\n" << head << body.substr(0, 200);
      Curl(Nginx(std::string(file) + "?same"), {}, &head);
      EXPECT_TRUE(Blocked(head)) << file << " (same URL) round " << i << "\n" << head;
    }
    // The name escaped in the path: the origin serves the same file.
    std::string head;
    Curl(Nginx("/setup%2Eexe?e" + std::to_string(i)), {}, &head);
    EXPECT_TRUE(Blocked(head)) << "setup%2Eexe round " << i << "\n" << head;
    EXPECT_TRUE(Curl(Nginx("/notes.txt?n" + std::to_string(i))) == "notes\n" + clean_) << i;
    EXPECT_TRUE(Curl(Nginx("/clean.txt?n" + std::to_string(i))) == clean_) << i;
  }
  // Several clients at once.
  const int kClients = 6;
  std::vector<std::thread> clients;
  std::vector<int> passed(kClients, 0), blocked(kClients, 0);
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 5; ++i) {
        std::string head;
        const std::string tag = "?c" + std::to_string(c) + "-" + std::to_string(i);
        Curl(Nginx("/setup.exe" + tag), {}, &head);
        blocked[c] += Blocked(head);
        Curl(Nginx("/saver.scr" + tag), {}, &head);
        blocked[c] += Blocked(head);
        passed[c] += Curl(Nginx("/notes.txt" + tag)) == "notes\n" + clean_;
      }
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) {
    EXPECT_EQ(blocked[c], 10) << "client " << c;
    EXPECT_EQ(passed[c], 5) << "client " << c;
  }

  // One incident for each download the scanning service refused, naming its filter: the
  // probe that was refused, the URLs of their own, the first of the same URL, the escaped
  // names and the clients' ones.
  // And one for each block of the same URL from the verdict cache, which has the scanning
  // service act on the remembered finding again.
  const std::size_t exeExpected = 1 + kRounds + kRounds + kRounds + kClients * 5;
  const std::size_t scrExpected = 1 + kRounds + kRounds + kClients * 5;
  std::size_t exe = 0, scr = 0;
  testkit::WaitFor(
      [&] {
        exe = Incidents("Filtered Object : Executables").size();
        scr = Incidents("Filtered Object : Screen savers").size();
        return exe >= exeExpected && scr >= scrExpected;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300));
  EXPECT_EQ(exe, exeExpected);
  EXPECT_EQ(scr, scrExpected);
  for (const std::string& text : Incidents("Filtered Object : Executables"))
    EXPECT_NE(text.find("<prf>Default</prf>"), std::string::npos) << text;
  EXPECT_TRUE(Incidents("notes.txt").empty());
  EXPECT_TRUE(host_.Running());
}

// Every block writes its incident, its event and its counts, whatever answered it: the same
// infected URL fetched again and again (after the first scan, answered from the verdict
// cache) is counted once per block on the console's Statistics page (as the store has the
// counters) and has one incident on the Incidents page and one event in the event log per
// block.
TEST_F(WebgateContentFilter, EveryBlockWritesItsIncidentAndCountsWhateverAnsweredIt) {
  testkit::WriteFile(world_.root_ / "www/repeat.com", kEicar);
  ASSERT_TRUE(WaitScanning()) << Log();
  const std::string vars = scansvctest::kApp + "Application Statistics/Variables/";
  auto value = [&](const std::string& name) { return std::max<std::int64_t>(0, world_.store_.Number(vars + name)); };
  const char* counters[] = {"ScannedObjects_Count", "InfectedObjects_Count", "KnownViruses_Count",
                            "MovedObjects_Count", "BlockedObjects_Count"};
  // The probes' counts have reached the store once they stand still.
  std::map<std::string, std::int64_t> before;
  auto sample = [&] {
    std::map<std::string, std::int64_t> m;
    for (const char* c : counters) m[c] = value(c);
    return m;
  };
  testkit::WaitFor(
      [&] {
        auto now = sample();
        const bool still = now == before;
        before = now;
        return still;
      },
      std::chrono::seconds(30), std::chrono::seconds(2));
  const std::size_t events = scansvctest::CountEvents("File name: repeat.com");
  const int kBlocks = 6;
  for (int i = 0; i < kBlocks; ++i) {
    std::string head;
    const std::string body = Curl(Nginx("/repeat.com"), {}, &head);
    EXPECT_EQ(head.compare(0, 22, "HTTP/1.1 403 Forbidden"), 0) << i << head;
    EXPECT_NE(body.find(kThreat), std::string::npos) << i << body.substr(0, 200);
    EXPECT_EQ(body.find(kEicar), std::string::npos);
  }
  // The first download is moved to quarantine (the profile's action) and refused; the
  // others, refused from the cache, are blocked: nothing more goes to quarantine.
  std::map<std::string, std::int64_t> want = before;
  want["ScannedObjects_Count"] += kBlocks;
  want["InfectedObjects_Count"] += kBlocks;
  want["KnownViruses_Count"] += kBlocks;
  want["MovedObjects_Count"] += 1;
  want["BlockedObjects_Count"] += kBlocks - 1;
  std::map<std::string, std::int64_t> got;
  testkit::WaitFor([&] { return (got = sample()) == want; }, std::chrono::seconds(30), std::chrono::milliseconds(500));
  // Once, not more: a while later the counts still stand.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  got = sample();
  for (const char* c : counters) EXPECT_EQ(got[c], want[c]) << c << " (before " << before[c] << ")";
  std::vector<std::string> incidents;
  testkit::WaitFor(
      [&] { return (incidents = Incidents("repeat.com")).size() >= static_cast<std::size_t>(kBlocks); },
      std::chrono::seconds(30), std::chrono::milliseconds(300));
  EXPECT_EQ(incidents.size(), static_cast<std::size_t>(kBlocks));
  for (const std::string& text : incidents) EXPECT_NE(text.find("Eicar-Test-Signature"), std::string::npos) << text;
  testkit::WaitFor([&] { return scansvctest::CountEvents("File name: repeat.com") >= events + kBlocks; },
                   std::chrono::seconds(30), std::chrono::milliseconds(300));
  EXPECT_EQ(scansvctest::CountEvents("File name: repeat.com"), events + kBlocks) << scansvctest::EventLog();
  EXPECT_TRUE(host_.Running());
}

// While the console saves the Default profile's filters again and again (the same ones,
// one more besides, or an unrelated one switched on and off), downloads of a file that every
// one of those saves blocks, from several clients at once, are all refused.
TEST_F(WebgateContentFilter, MatchingDownloadsStayBlockedWhileTheConsoleSavesTheFilters) {
  ASSERT_TRUE(WaitScanning()) << Log();
  using namespace filtering;
  auto mask = [](const char* name, const std::u16string& macros, RULE_TYPE rule, const std::u16string& value,
                 bool enabled) {
    operand_ptr r = MakeRule<std::u16string>(rule, macros, GetMacrosValueType(macros), value, u"rule");
    return ADMIN_WC::ContentFilter{name, enabled, MakeSimpleCondition(OT_IS, r)};
  };
  const auto exe = mask("Executables", u"%FileName%", RT_MATCH, u"*.exe", true);
  const auto scr = mask("Screen savers", u"%FileName%", RT_MATCH, u"*.scr", true);
  const auto other = mask("Invoices", u"%MessageSubject%", RT_CONTAIN, u"invoice", true);
  const auto otherOff = mask("Invoices", u"%MessageSubject%", RT_CONTAIN, u"invoice", false);
  const std::vector<std::vector<ADMIN_WC::ContentFilter>> saves = {
      {exe}, {exe, scr}, {exe, other}, {exe, otherOff}, {other, exe}, {exe}};
  const std::string filtering = scansvctest::kProfiles + "Default/Filtering";
  ADMIN_WC::CAppSettings settings(world_.store_.console());
  ASSERT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, saves[0]));
  ASSERT_EQ(world_.store_.SetBoolean(filtering + "/FilteringEnable", true), 0u);
  int probes = 0;
  std::string head;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        Curl(Nginx("/setup.exe?probe" + std::to_string(++probes)), {}, &head);
        return Blocked(head);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(300)))
      << head << Log();

  // The clients download until the saves are done and one more round after the last;
  // each URL is its own, so that no verdict comes from the cache. Each save waits for a
  // download that ended after the save before, so that downloads run all through them.
  const int kClients = 6, kSaves = 60;
  std::atomic<int> saved{0}, finished{0};
  std::vector<int> downloads(kClients, 0), passed(kClients, 0), unanswered(kClients, 0);
  std::vector<std::string> heads(kClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0, after = 0; after < 2; ++i) {
        if (saved >= kSaves) ++after;
        std::string h;
        Curl(Nginx("/setup.exe?c" + std::to_string(c) + "-" + std::to_string(i)), {}, &h);
        ++downloads[c];
        ++finished;
        if (h.empty()) {
          ++unanswered[c];
        } else if (!Blocked(h)) {
          ++passed[c];
          heads[c] = h;
        }
      }
    });
  for (int i = 0, seen = 0; i < kSaves; ++i, ++saved) {
    EXPECT_TRUE(testkit::WaitFor([&] { return finished > seen; }, std::chrono::seconds(120))) << i;
    seen = finished;
    EXPECT_NO_THROW(ADMIN_WC::WriteFilters(settings, filtering, saves[i % saves.size()])) << i;
  }
  for (auto& t : clients) t.join();
  int total = 0, through = 0;
  for (int c = 0; c < kClients; ++c) {
    total += downloads[c];
    through += passed[c];
    EXPECT_EQ(passed[c], 0) << "client " << c << ": " << heads[c];
    EXPECT_EQ(unanswered[c], 0) << "client " << c;
  }
  EXPECT_GE(total, kClients * 2);
  EXPECT_EQ(through, 0) << through << " of " << total << " downloads passed during " << kSaves << " saves";
  RecordProperty("downloads", total);
  EXPECT_TRUE(host_.Running());
}

#ifdef VXL_NODE
// Debian's chromium through the proxy (see browser_test.mjs): the clean page as served, the
// infected one replaced by the block page, then from the cache.
TEST_F(WebgateRealService, Chromium) {
  ASSERT_TRUE(WaitScanning()) << Log();
  const std::string work = world_.root_ / "browser";
  testkit::Process node(VXL_NODE, {{VXL_BROWSER_SCRIPT, std::to_string(proxy_), Nginx("/clean.txt"),
                                    world_.root_ / "www/clean.txt", Nginx("/eicar.txt"), work},
                                   {},
                                   "",
                                   ""});
  const int rc = node.Wait(std::chrono::seconds(150));
  EXPECT_EQ(rc, 0) << node.Output() << Log();
  EXPECT_NE(node.Output().find("ok   infected page: title"), std::string::npos) << node.Output();
  EXPECT_TRUE(host_.Running());
}
#endif

// The profile's actions on the web: "Skip" for suspicious objects lets the heuristic find
// through as it is; a curable object, which the web cannot deliver cured, gets the
// infected objects' action (quarantine, as installed), which is what the incident says,
// never "Cured".
TEST_F(WebgateRealService, SkipPassesAndACureTheWebCannotDeliverIsNotReported) {
  const std::string heuristic = "VXL-HEURISTIC-TEST-MARKER-5e2a";
  const std::string curable = "VXL-CURABLE-TEST-MARKER-7c1d";
  testkit::WriteFile(world_.root_ / "www/suspicious.txt", "x " + heuristic + " y\n" + clean_);
  testkit::WriteFile(world_.root_ / "www/curable.txt", "head " + curable + " tail\n" + clean_);
  ASSERT_TRUE(WaitScanning()) << Log();
  std::string head;
  std::string body = Curl(Nginx("/suspicious.txt?quarantined"), {}, &head);
  EXPECT_NE(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Antivirus/AntivirusSuspiciousAction", 2), 0u);
  int n = 0;
  EXPECT_TRUE(testkit::WaitFor(
      [&] { return Curl(Nginx("/suspicious.txt?skip" + std::to_string(++n))) == "x " + heuristic + " y\n" + clean_; },
      std::chrono::seconds(30), std::chrono::milliseconds(500)));
  body = Curl(Nginx("/curable.txt"), {}, &head);
  EXPECT_NE(head.compare(0, 15, "HTTP/1.1 200 OK"), 0) << head;
  EXPECT_EQ(body.find(curable), std::string::npos);
  const std::string incidents = testkit::ReadFile(world_.root_ / "var/scancomponents.log");
  EXPECT_NE(incidents.find("| Vexlor.Test.Curable | 0 |"), std::string::npos) << incidents;
  EXPECT_EQ(incidents.find("| Vexlor.Test.Curable | 3 |"), std::string::npos) << incidents;
}

}  // namespace
