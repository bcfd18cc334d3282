// pop3gate end to end: a runtime root with the configuration store, the
// components host, blobstore and the scripted scanning service registered,
// dovecot-pop3d on a free port, and fwhost in front of it with pop3gate
// registered through vxlregmodule (its DllRegisterServer installs it in fwhost).
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/dovecot.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace pop3test {

inline const std::string kPublishedProtocol = "{B7DF2692-E3FC-4C2E-8A28-96604A59275B}";
inline const std::string kOutboundProtocol = "{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}";

inline std::string Mail(const std::string& subject, const std::string& body,
                        const std::string& extraHeaders = "") {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.com, bob@example.com\r\n" + extraHeaders +
         "Subject: " + subject + "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

// A multipart mail with one named attachment.
inline std::string MailWithAttachment(const std::string& subject, const std::string& attachment,
                                      const std::string& name = "file.txt") {
  return Mail(subject,
              "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
              "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
              "Content-Disposition: attachment; filename=\"" + name + "\"\r\n\r\n" + attachment +
                  "\r\n--XYZ--\r\n",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
}

class Pop3Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StoreOptions so;
    so.tickMs = 50;
    store_ = std::make_unique<testkit::Store>(root_, so);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    ASSERT_TRUE(testkit::StoreSet({{"/pop3gate_1.0/Settings/LogLevel", 3}}));
    Run(testkit::BuildFile("comphost"), {"-RegServer"});
    Run(testkit::BuildFile("vxltestscansvc"), {"-RegServer"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libpop3gate.so")});
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    EXPECT_FALSE(testkit::HasSanitizerReport(HostLog())) << HostLog();
    vxl::svc::StopService(u"Vexlor for QRS Components Host", 10000);
    vxl::svc::StopService(u"Vexlor Test Scanning Service", 10000);
  }

  void Run(const std::string& program, std::vector<std::string> args, int want = 0) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), want) << program << ": " << p.Output();
  }

  // With tls, dovecot offers STLS with a certificate made for this run (openssl req).
  void StartDovecot(const std::vector<std::string>& mails, bool tls = false) {
    ASSERT_TRUE(testkit::Dovecot::Available());
    const std::string key = root_ / "tls.key", cert = root_ / "tls.crt";
    if (tls)
      Run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                               "-subj", "/CN=localhost", "-days", "2"});
    std::string error;
    ASSERT_TRUE(dovecot_.Start(root_ / "dovecot", {{"alice", "secret", mails}}, &error, 0, tls ? cert : "",
                               tls ? key : ""))
        << error;
  }

  // fwhost with one POP3 rule in front of dovecot; waits until pop3gate is ready.
  void StartHost(const std::string& mode = "outbound", const std::string& options = "user=CORP\\alice",
                 std::map<std::string, std::string> env = {}, bool waitReady = true) {
    listen_ = testkit::FreePort();
    const std::string protocol = mode == "published" ? kPublishedProtocol : kOutboundProtocol;
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", "pop3 127.0.0.1:" + std::to_string(listen_) +
                                                                 " 127.0.0.1:" + std::to_string(dovecot_.port()) +
                                                                 " " + protocol + " " + mode + " " + options + "\n"));
    env.emplace("VXL_FILTER_CONNECT_DELAY_MS", "20");
    std::vector<std::string> args = {"--init-retry-ms", "300", "--linger-ms", "2000"};
    args.insert(args.end(), host_args_.begin(), host_args_.end());
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {args, env, folder_, root_ / "fwhost.log"}));
    if (!waitReady) return;
    ASSERT_TRUE(testkit::WaitFor([&] { return HostLog().find(" ready (events") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << HostLog();
  }

  std::string HostLog() { return testkit::ReadFile(root_ / "fwhost.log"); }
  void Script(const std::string& text) { ASSERT_TRUE(testkit::WriteFile(root_ / "var/testscansvc.script", text)); }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(root_ / "var/testscansvc.log"));
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, 5, "buff ") == 0 || l.compare(0, 5, "file ") == 0) out.push_back(l);
    return out;
  }

  // curl's output for a URL below pop3://alice:secret@127.0.0.1:PORT/, and its exit code.
  int Curl(const std::string& path, std::string* out, int port = 0, std::vector<std::string> extra = {}) {
    const std::string file = root_ / ("curl" + std::to_string(++curls_));
    std::vector<std::string> args = {"-s", "--max-time", "20", "-o", file};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("pop3://alice:secret@127.0.0.1:" + std::to_string(port ? port : listen_) + "/" + path);
    testkit::Process p("/usr/bin/curl", {args, {}, "", file + ".err"});
    const int rc = p.Wait(std::chrono::seconds(40));
    *out = testkit::ReadFile(file);
    return rc;
  }

  testkit::TempRoot root_;
  std::unique_ptr<testkit::Store> store_;
  testkit::Dovecot dovecot_;
  testkit::Process host_;
  std::string folder_;
  int listen_ = 0;
  std::atomic<int> curls_{0};  // parallel clients each get a file of their own
  std::vector<std::string> host_args_;  // more options of fwhost (see StartHost)
};

}  // namespace pop3test
