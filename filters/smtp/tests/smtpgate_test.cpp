// smtpgate end to end: the store, comphost, blobstore and the scripted scanning
// service registered, an aiosmtpd server storing every message in the test root,
// fwhost in front of it with smtpgate registered through vxlregmodule, and swaks
// or a raw socket client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace {

const std::string kOutbound = "{57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}";
const std::string kPublished = "{4E67CFB8-4B70-4C39-B079-EF1775E636C9}";

std::string Mail(const std::string& subject, const std::string& body, const std::string& extra = "") {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\n" + extra + "Subject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

std::string MailWithAttachment(const std::string& subject, const std::string& attachment) {
  return Mail(subject,
              "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
              "Content-Type: application/octet-stream; name=\"file.bin\"\r\n"
              "Content-Disposition: attachment; filename=\"file.bin\"\r\n\r\n" + attachment + "\r\n--XYZ--\r\n",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
}

std::string WithSpamState(const std::string& mail, const std::string& lines) {
  const size_t blank = mail.find("\r\n\r\n");
  return mail.substr(0, blank + 2) + lines + mail.substr(blank + 2);
}

// A connected loopback socket, or -1.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the text holds `until` (or the peer closes, or the time runs out).
std::string ReadUntil(int fd, const std::string& until, int ms = 10000) {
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

bool Send(int fd, const std::string& s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// True when the peer closes within the time.
bool Closed(int fd, int ms = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char b[4096];
    if (::read(fd, b, sizeof b) <= 0) return true;
  }
  return false;
}

class SmtpGate : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StoreOptions so;
    so.tickMs = 50;
    store_ = std::make_unique<testkit::Store>(root_, so);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    ASSERT_TRUE(testkit::StoreSet({{"/smtpgate_1.0/Settings/LogLevel", 3}}));
    Run(testkit::BuildFile("comphost"), {"-RegServer"});
    Run(testkit::BuildFile("vxltestscansvc"), {"-RegServer"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libsmtpgate.so")});
    StartServer();
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    EXPECT_EQ(HostLog().find("Sanitizer"), std::string::npos) << HostLog();
    vxl::svc::StopService(u"Vexlor for QRS Components Host", 10000);
    vxl::svc::StopService(u"Vexlor Test Scanning Service", 10000);
  }

  void Run(const std::string& program, std::vector<std::string> args, int want = 0) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), want) << program << ": " << p.Output();
  }

  void StartServer(std::vector<std::string> tls = {}) {
    server_port_ = testkit::FreePort();
    mails_ = root_ / ("mails" + std::to_string(++servers_));
    std::vector<std::string> args = {SMTPGATE_SOURCE_DIR "/tests/smtp_server.py", std::to_string(server_port_), mails_};
    args.insert(args.end(), tls.begin(), tls.end());
    ASSERT_TRUE(server_.Start("/usr/bin/python3", {args,
                                                    {}, "", root_ / "aiosmtpd.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return !testkit::ReadFile(mails_ + "/ready").empty(); },
                                 std::chrono::seconds(20)))
        << server_.Output();
  }

  void StartHost(const std::string& mode = "outbound", const std::string& options = "user=CORP\\alice",
                 std::map<std::string, std::string> env = {}) {
    listen_ = testkit::FreePort();
    const std::string protocol = mode == "published" ? kPublished : kOutbound;
    env.emplace("VXL_FILTER_CONNECT_DELAY_MS", "20");
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", "smtp 127.0.0.1:" + std::to_string(listen_) +
                                                                 " 127.0.0.1:" + std::to_string(server_port_) + " " +
                                                                 protocol + " " + mode + " " + options + "\n"));
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--init-retry-ms", "300", "--linger-ms", "2000"},
                                                  env, folder_,
                                                  root_ / "fwhost.log"}));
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
  std::string Stored(int n) { return testkit::ReadFile(mails_ + "/mail-" + std::to_string(n) + ".eml"); }

  // swaks with the message as its whole DATA; its exit code.
  int Swaks(const std::string& mail, std::vector<std::string> extra = {}, int port = 0) {
    const std::string file = root_ / ("swaks" + std::to_string(++runs_));
    EXPECT_TRUE(testkit::WriteFile(file + ".eml", mail));
    std::vector<std::string> args = {"--server", "127.0.0.1:" + std::to_string(port ? port : listen_), "--from", "sender@example.com",
                                     "--to", "alice@example.com", "--data", "@" + file + ".eml", "--timeout", "20"};
    args.insert(args.end(), extra.begin(), extra.end());
    testkit::Process p("/usr/bin/swaks", {args, {}, "", file + ".log"});
    return p.Wait(std::chrono::seconds(40));
  }

  testkit::TempRoot root_;
  std::unique_ptr<testkit::Store> store_;
  testkit::Process host_, server_;
  std::string folder_, mails_;
  int listen_ = 0, server_port_ = 0, runs_ = 0, servers_ = 0;
};

TEST_F(SmtpGate, ACleanMailArrivesWithItsSpamStateAndNothingBeforeItsEnd) {
  StartHost();
  const std::string mail = Mail("hello", "Hi Alice\r\n.leading dot\r\n..two dots\r\nend.\r\n");
  // Compared with the same mail sent direct.
  ASSERT_EQ(Swaks(mail, {}, server_port_), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  ASSERT_EQ(Swaks(mail), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_EQ(Stored(2), WithSpamState(Stored(1), "X-Vexlor-SpamState: No\r\n"));
  auto req = Requests();
  ASSERT_FALSE(req.empty());
  // The sender is the source: the internal side with the session's user.
  EXPECT_NE(req[0].find("source=127.0.0.1;alice;sender@example.com destination=127.0.0.1;alice@example.com "
                        "protocol=SMTP"),
            std::string::npos)
      << req[0];

  // A raw client: the server has nothing of the message before its end-of-data line.
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  Send(fd, Mail("raw", "first part\r\n"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Stored(3).empty());
  // The end of the message and a pipelined QUIT in one read.
  Send(fd, "last line\r\n.\r\nQUIT\r\n");
  const std::string replies = ReadUntil(fd, "221");
  EXPECT_NE(replies.find("250 OK stored\r\n"), std::string::npos) << replies;
  EXPECT_NE(replies.find("221"), std::string::npos) << replies;
  ::close(fd);
  EXPECT_EQ(Stored(3), WithSpamState(Mail("raw", "first part\r\nlast line\r\n"), "X-Vexlor-SpamState: No\r\n"));
}

TEST_F(SmtpGate, SmallReadsSplitEveryLineAndTheMailStillArrivesWhole) {
  StartHost("outbound", "recv=3 user=CORP\\alice");
  const std::string mail = Mail("small", "one\r\n.two\r\nthree\r\n");
  ASSERT_EQ(Swaks(mail, {}, server_port_), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  ASSERT_EQ(Swaks(mail), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_EQ(Stored(2), WithSpamState(Stored(1), "X-Vexlor-SpamState: No\r\n"));
}

TEST_F(SmtpGate, ASessionWithoutDataPassesByteForByte) {
  StartHost();
  const std::string commands = "EHLO c\r\nNOOP\r\nRSET\r\nVRFY x\r\nQUIT\r\n";
  auto talk = [&](int port) {
    const int fd = Connect(port);
    std::string got = ReadUntil(fd, "\r\n");
    Send(fd, commands);
    got += ReadUntil(fd, "221");
    ::close(fd);
    return got;
  };
  const std::string direct = talk(server_port_), through = talk(listen_);
  EXPECT_EQ(through, direct);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SmtpGate, InfectedAttachmentsAreReplacedAndBlockedMailIsNotDelivered) {
  Script("part match=VIRUS-BODY virus=1,1\r\n");
  StartHost();
  ASSERT_EQ(Swaks(MailWithAttachment("infected", "VIRUS-BODY")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_EQ(Stored(1).find("VIRUS-BODY"), std::string::npos) << Stored(1);
  EXPECT_NE(Stored(1).find("see the attachment"), std::string::npos);
  // The named attachment reached the service's flag.
  bool named = false;
  for (auto& r : Requests()) named = named || r.find("subject=infected attachment=1") != std::string::npos;
  EXPECT_TRUE(named);
  // A blocking spam action and a failed service: nothing delivered, no reply.
  for (const std::string& script : {std::string("message spam=6,1\r\n"), std::string("message hr=0x80004005\r\n")}) {
    Script(script);
    EXPECT_NE(Swaks(Mail("blocked", "x\r\n")), 0) << script;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Stored(2).empty()) << script;
  }
  // Spam marked and a new subject.
  Script("message spam=6,4 rate=9.5 reason=GTUBE version=3.4 subject=[SPAM]%20spam\r\n");
  ASSERT_EQ(Swaks(Mail("spam", "buy\r\n")), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << Stored(2);
  EXPECT_NE(Stored(2).find("Subject: [SPAM] spam\r\n"), std::string::npos) << Stored(2);
}

TEST_F(SmtpGate, ARefusedStarttlsLeavesTheNextMessageScanned) {
  StartHost();
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ReadUntil(fd, "\r\n");
  Send(fd, "EHLO c\r\n");
  ReadUntil(fd, "250 ");
  // The client's own 220 after its STARTTLS changes nothing; the server refuses.
  Send(fd, "STARTTLS\r\n");
  Send(fd, "220 fake\r\n");
  const std::string refused = ReadUntil(fd, "\r\n500", 3000);
  Send(fd, "MAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  Send(fd, Mail("after", "x\r\n") + ".\r\n");
  ReadUntil(fd, "250 OK stored");
  ::close(fd);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_NE(Stored(1).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << refused;
}

TEST_F(SmtpGate, AfterStarttlsTheMailPassesUnscanned) {
  server_.Stop();
  const std::string key = root_ / "tls.key", cert = root_ / "tls.crt";
  Run("/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-subj",
                           "/CN=localhost", "-days", "2"});
  StartServer({cert, key});
  StartHost();
  ASSERT_EQ(Swaks(Mail("secret", "x\r\n"), {"--tls"}), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_EQ(Stored(1).find("X-Vexlor-SpamState"), std::string::npos) << Stored(1);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(SmtpGate, AnUnavailableScanningServiceDeliversNothingUntilItIsBack) {
  StartHost();
  ASSERT_EQ(Swaks(Mail("first", "x\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  vxl::svc::StopService(u"Vexlor Test Scanning Service", 10000);
  Script("message hr=0x80004004\r\n");  // stands for the service going away mid-request
  EXPECT_NE(Swaks(Mail("second", "y\r\n")), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Stored(2).empty());
  // Back: the next message is scanned.
  Script("");
  ASSERT_EQ(Swaks(Mail("third", "z\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("X-Vexlor-SpamState: No\r\n"), std::string::npos);
  EXPECT_NE(Stored(2).find("Subject: third"), std::string::npos);
}

TEST_F(SmtpGate, AMessageBeyondTheSizeLimitClosesBothSides) {
  StartHost("outbound", "user=CORP\\alice", {{"VXL_SMTP_MAX_HELD_BYTES", "4096"}});
  EXPECT_NE(Swaks(Mail("big", std::string(100, 'x') + "\r\n" + std::string(8000, 'y') + "\r\n")), 0);
  ASSERT_EQ(Swaks(Mail("small", "x\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_NE(Stored(1).find("Subject: small"), std::string::npos);
  EXPECT_TRUE(Stored(2).empty());
}

TEST_F(SmtpGate, BdatClosesBothSides) {
  StartHost();
  const int fd = Connect(listen_);
  ReadUntil(fd, "\r\n");
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\n");
  ReadUntil(fd, "250 OK\r\n250 OK");
  Send(fd, "BDAT 5 LAST\r\nhello");
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
  EXPECT_TRUE(Stored(1).empty());
}

TEST_F(SmtpGate, PublishedServerRuleScansWithTheExternalSideAsSource) {
  StartHost("published", "");
  ASSERT_EQ(Swaks(Mail("inbound", "x\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  auto req = Requests();
  ASSERT_FALSE(req.empty());
  EXPECT_NE(req[0].find("protocol=SMTP"), std::string::npos) << req[0];
  EXPECT_EQ(req[0].find("source=127.0.0.1;alice"), std::string::npos) << req[0];
}

TEST_F(SmtpGate, RegisteringTwiceSucceedsAndUnregisteringRemovesTheFilter) {
  const std::u16string key =
      u"SOFTWARE\\FirewallHost\\ApplicationFilters\\{834AEDEE-E081-11DD-B5D0-CB7255D89593}";
  std::u16string text;
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Name", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Vexlor SMTP Filter");
  EXPECT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Enables virus checking over SMTP protocol");
  EXPECT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"CLSID\\{834AEDEE-E081-11DD-B5D0-CB7255D89593}\\ProgID", u"", &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, u"smtpgate.VexlorISAFilter.1");
  Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libsmtpgate.so")});
  DWORD saves = 0;
  EXPECT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"SaveCount", &saves), ERROR_SUCCESS);
  EXPECT_EQ(saves, 2u);
  Run(testkit::BuildFile("vxlregmodule"), {"-u", testkit::BuildFile("libsmtpgate.so")});
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{834AEDEE-E081-11DD-B5D0-CB7255D89593}"));
}

}  // namespace
