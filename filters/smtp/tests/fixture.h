// smtpgate end to end: fwhost in front of a mail server on loopback with smtpgate
// registered through vxlregmodule (its DllRegisterServer installs it in fwhost),
// an aiosmtpd server storing every message in the test root, and swaks or a raw
// socket client. The scanning side is the fixture's that derives from Gate.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/testkit.h"

namespace smtptest {

inline const std::string kOutbound = "{57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}";
inline const std::string kPublished = "{4E67CFB8-4B70-4C39-B079-EF1775E636C9}";

// With the fields mail clients write (a Date too), so that spamd scores a clean one low,
// in no spam category's range as installed ("Probably spam" begins at 2.0).
inline std::string Mail(const std::string& subject, const std::string& body, const std::string& extra = "") {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nDate: Fri, 01 Jan 2027 10:00:00 +0000\r\n" +
         extra + "Subject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

inline std::string MailWithAttachment(const std::string& subject, const std::string& attachment) {
  return Mail(subject,
              "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
              "Content-Type: application/octet-stream; name=\"file.bin\"\r\n"
              "Content-Disposition: attachment; filename=\"file.bin\"\r\n\r\n" + attachment + "\r\n--XYZ--\r\n",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
}

inline std::string WithSpamState(const std::string& mail, const std::string& lines) {
  const size_t blank = mail.find("\r\n\r\n");
  return mail.substr(0, blank + 2) + lines + mail.substr(blank + 2);
}

// A connected loopback socket, or -1.
inline int Connect(int port) { return testkit::ConnectLoopback(port); }

// Reads until the text holds `until` (or the peer closes, or the time runs out).
inline std::string ReadUntil(int fd, const std::string& until, int ms = 10000) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (got.find(until) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  return got;
}

inline bool Send(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// One message's DATA through a raw client, `wire` as it goes on the wire (its ending dot
// line included): the reply to its end (the first line).
inline std::string SendWire(int port, const std::string& wire, int ms) {
  const int fd = Connect(port);
  if (fd < 0) return "no connection";
  std::string reply = ReadUntil(fd, "\r\n");
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  reply = ReadUntil(fd, "354");
  if (reply.find("354") == std::string::npos) {
    ::close(fd);
    return "no 354: " + reply;
  }
  Send(fd, wire);
  reply = ReadUntil(fd, "\r\n", ms);
  Send(fd, "QUIT\r\n");
  ::close(fd);
  return reply;
}

// True when the peer closes within the time.
inline bool Closed(int fd, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    if (::read(fd, b, sizeof b) <= 0) return true;
  }
  return false;
}

class Gate : public ::testing::Test {
 protected:
  // The run's root: set by the derived fixture before InstallGate.
  std::string root_;

  // fwhost installed into the root and registered, smtpgate registered with it.
  void InstallGate() {
    folder_ = root_ + "/opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libsmtpgate.so")});
  }
  // fwhost and the server stopped (before the root goes).
  void StopGate() {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    if (server_.pid() > 0 && server_.Running()) server_.Stop(std::chrono::seconds(10));
    EXPECT_FALSE(testkit::HasSanitizerReport(HostLog())) << HostLog();
  }

  void Run(const std::string& program, std::vector<std::string> args, int want = 0) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), want) << program << ": " << p.Output();
  }

  // A certificate and key made for this run (openssl req); their paths.
  std::pair<std::string, std::string> Certificate() {
    const std::string key = root_ + "/tls.key", cert = root_ + "/tls.crt";
    if (testkit::ReadFile(cert).empty())
      Run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                               "-subj", "/CN=localhost", "-days", "2"});
    return {cert, key};
  }

  // The aiosmtpd server (with a certificate and key it offers STARTTLS).
  void StartServer(std::vector<std::string> tls = {}) {
    server_port_ = testkit::FreePort();
    mails_ = root_ + "/mails" + std::to_string(++servers_);
    std::vector<std::string> args = {SMTPGATE_SOURCE_DIR "/tests/smtp_server.py", std::to_string(server_port_), mails_};
    args.insert(args.end(), tls.begin(), tls.end());
    ASSERT_TRUE(server_.Start("/usr/bin/python3", {args, {}, "", root_ + "/aiosmtpd.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return !testkit::ReadFile(mails_ + "/ready").empty(); },
                                 std::chrono::seconds(20)))
        << server_.Output();
  }

  // fwhost with one SMTP rule in front of the server (the aiosmtpd one unless a
  // port is given); waits until smtpgate is ready.
  void StartHost(const std::string& mode = "outbound", const std::string& options = "user=CORP\\alice",
                 std::map<std::string, std::string> env = {}, int serverPort = 0) {
    listen_ = testkit::FreePort();
    const std::string protocol = mode == "published" ? kPublished : kOutbound;
    env.emplace("VXL_FILTER_CONNECT_DELAY_MS", "20");
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                   "smtp 127.0.0.1:" + std::to_string(listen_) + " 127.0.0.1:" +
                                       std::to_string(serverPort ? serverPort : server_port_) + " " + protocol + " " +
                                       mode + " " + options + "\n"));
    // Through the wrapper when there is one (its arguments, then fwhost's path and arguments).
    std::vector<std::string> args = {"--init-retry-ms", "300", "--linger-ms", "2000"};
    args.insert(args.end(), host_args_.begin(), host_args_.end());
    std::string program = folder_ + "/fwhost";
    if (!wrapper_.empty()) {
      args.insert(args.begin(), program);
      args.insert(args.begin(), wrapper_.begin() + 1, wrapper_.end());
      program = wrapper_[0];
    }
    ASSERT_TRUE(host_.Start(program, {args, env, folder_, root_ + "/fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return HostLog().find(" ready (events") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << HostLog();
  }

  std::string HostLog() { return testkit::ReadFile(root_ + "/fwhost.log"); }
  std::string Stored(int n) { return testkit::ReadFile(mails_ + "/mail-" + std::to_string(n) + ".eml"); }

  // swaks with the message as its whole DATA; its exit code. *log gets its session.
  int Swaks(const std::string& mail, std::vector<std::string> extra = {}, int port = 0, std::string* log = nullptr) {
    const std::string file = root_ + "/swaks" + std::to_string(++runs_);
    EXPECT_TRUE(testkit::WriteFile(file + ".eml", mail));
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(port ? port : listen_), "--from",
                                     "sender@example.com", "--to", "alice@example.com", "--timeout", "20"};
    if (!mail.empty()) args.insert(args.end(), {"--data", "@" + file + ".eml"});
    args.insert(args.end(), extra.begin(), extra.end());
    testkit::Process p("/usr/bin/swaks", {args, {}, "", file + ".log"});
    const int rc = p.Wait(std::chrono::seconds(40));
    if (log) *log = testkit::ReadFile(file + ".log");
    return rc;
  }

  testkit::Process host_, server_;
  // A program fwhost is started through (see StartHost).
  std::vector<std::string> wrapper_;
  // More options of fwhost (see StartHost).
  std::vector<std::string> host_args_;
  std::string folder_, mails_;
  int listen_ = 0, server_port_ = 0, runs_ = 0, servers_ = 0;
};

}  // namespace smtptest
