// smtpgate end to end: the store, comphost, blobstore and the scripted scanning
// service registered, an aiosmtpd server storing every message in the test root,
// fwhost in front of it with smtpgate registered through vxlregmodule, and swaks
// or a raw socket client.
#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../framework/tests/notice_part.h"
#include "fixture.h"
#include "registry/registry.h"
#include "service/service.h"
#include "testkit/store.h"

namespace {

using namespace smtptest;

// With the scripted scanning service.
class SmtpGate : public Gate {
 protected:
  void SetUp() override {
    root_ = tmp_.path();
    testkit::StoreOptions so;
    so.tickMs = 50;
    store_ = std::make_unique<testkit::Store>(tmp_, so);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    ASSERT_TRUE(testkit::StoreSet({{"/smtpgate_1.0/Settings/LogLevel", 3}}));
    Run(testkit::BuildFile("comphost"), {"-RegServer"});
    Run(testkit::BuildFile("vxltestscansvc"), {"-RegServer"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    InstallGate();
    StartServer();
  }
  void TearDown() override {
    StopGate();
    vxl::svc::StopService(u"Vexlor for QRS Components Host", 10000);
    vxl::svc::StopService(u"Vexlor Test Scanning Service", 10000);
  }

  void Script(const std::string& text) { ASSERT_TRUE(testkit::WriteFile(tmp_ / "var/testscansvc.script", text)); }
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadFile(tmp_ / "var/testscansvc.log"));
    for (std::string l; std::getline(in, l);)
      if (l.compare(0, 5, "buff ") == 0 || l.compare(0, 5, "file ") == 0) out.push_back(l);
    return out;
  }

  testkit::TempRoot tmp_;
  std::unique_ptr<testkit::Store> store_;
};

// One message's DATA through a raw client (the message has no line that begins with a
// dot): the reply to its end.
std::string SendOne(int port, const std::string& mail, int ms) { return SendWire(port, mail + ".\r\n", ms); }

// The bytes of the held files (the file storage's "vxl*.tmp") in the folder.
std::uint64_t HeldBytes(const std::string& folder) {
  std::uint64_t n = 0;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      struct stat st {};
      if (std::string(e->d_name).compare(0, 3, "vxl") == 0 &&
          ::stat((folder + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        n += static_cast<std::uint64_t>(st.st_size);
    }
    ::closedir(d);
  }
  return n;
}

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

// A checked message of several MiB goes to the server a few pieces at a time, each after
// earlier ones were written; a QUIT in the same read as its end waits for the whole of it.
TEST_F(SmtpGate, ALargeMailGoesOutWholeBeforeWhatWasPipelinedAfterIt) {
  StartHost();
  std::string body, wire;  // as stored, and as the client sends it
  for (int i = 0; body.size() < (6u << 20); ++i) {
    const std::string line = (i % 3 ? "line " : ".dot ") + std::to_string(i) + std::string(60, 'x') + "\r\n";
    body += line;
    wire += (line[0] == '.' ? "." : "") + line;
  }
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  ASSERT_TRUE(Send(fd, Mail("big", "") + wire + ".\r\nQUIT\r\n"));
  const std::string replies = ReadUntil(fd, "221", 60000);
  ::close(fd);
  EXPECT_NE(replies.find("250 OK stored\r\n221"), std::string::npos) << replies << HostLog().substr(0, 4000);
  EXPECT_TRUE(Stored(1) == WithSpamState(Mail("big", body), "X-Vexlor-SpamState: No\r\n"))
      << Stored(1).size() << " bytes stored";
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
  // The flag tells a partial message over SMTP: a named attachment leaves it clear.
  bool named = false;
  for (auto& r : Requests()) named = named || r.find("subject=infected attachment=1") != std::string::npos;
  EXPECT_FALSE(named);
  // A blocking spam action, a blocking content rule and a failed service: nothing
  // delivered. The policy's refusal gets a permanent answer with its reason (the sender
  // returns the mail, it does not try it again); a failed check a temporary one, so that
  // the sender tries again later (never a close with no reply after the ".").
  const struct {
    std::string script, reply;
  } blocked[] = {
      {"message spam=6,1\r\n", "<** 550 5.7.1 The message is refused: Vexlor took it for spam."},
      {"message filter=7,5\r\n", "<** 550 5.7.1 The message is refused: it matched a content-filtering rule of Vexlor."},
      {"message hr=0x80004005\r\n", "<** 451 4.3.0 The message could not be checked now. Try again later."},
  };
  for (const auto& b : blocked) {
    Script(b.script);
    std::string log;
    EXPECT_NE(Swaks(Mail("blocked", "x\r\n"), {}, 0, &log), 0) << b.script;
    EXPECT_NE(log.find(b.reply), std::string::npos) << log;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(Stored(2).empty()) << b.script;
  }
  // Spam marked and a new subject.
  Script("message spam=6,4 rate=9.5 reason=GTUBE version=3.4 subject=[SPAM]%20spam\r\n");
  ASSERT_EQ(Swaks(Mail("spam", "buy\r\n")), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << Stored(2);
  EXPECT_NE(Stored(2).find("Subject: [SPAM] spam\r\n"), std::string::npos) << Stored(2);
}

// A part whose scan call fails (the service answers an error for it alone) keeps its place
// as a notice: the filter asks the service for the profile's notice, and from a service
// that makes none (as this scripted one) the part gets the fixed notice.
TEST_F(SmtpGate, APartWhoseScanFailsKeepsItsPlaceAsTheFixedNoticeWhenTheServiceMakesNone) {
  Script("part match=SCAN-FAILS hr=0x80004005\r\n");
  StartHost();
  ASSERT_EQ(Swaks(MailWithAttachment("unchecked", "SCAN-FAILS")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const std::string out = Stored(1);
  EXPECT_EQ(out.find("SCAN-FAILS"), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
  const notice::Part part = notice::Find(out, "_unchecked.txt");
  EXPECT_EQ(part.name, "file.bin_unchecked.txt") << out;
  EXPECT_EQ(part.text, "The part file.bin could not be checked for viruses and has been removed by Vexlor.\r\n");
  bool asked = false;
  for (auto& r : Requests()) asked = asked || (r.find(" checks=64 ") != std::string::npos && r.find("name=file.bin") != std::string::npos);
  EXPECT_TRUE(asked) << testkit::ReadFile(tmp_ / "var/testscansvc.log");
}

// Over SMTP the request's attachment flag tells a fragment (message/partial).
TEST_F(SmtpGate, APartialMessageSetsTheAttachmentFlag) {
  StartHost();
  ASSERT_EQ(Swaks(Mail("fragment", "first half\r\n",
                       "MIME-Version: 1.0\r\nContent-Type: message/partial; id=\"f1@example.com\"; number=1; total=2\r\n")),
            0)
      << HostLog();
  ASSERT_EQ(Swaks(Mail("whole", "all of it\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  std::string fragment, whole;
  for (auto& r : Requests()) {
    if (r.find("subject=fragment ") != std::string::npos) fragment = r;
    if (r.find("subject=whole ") != std::string::npos) whole = r;
  }
  EXPECT_NE(fragment.find(" attachment=1"), std::string::npos) << fragment;
  EXPECT_NE(whole.find(" attachment=0"), std::string::npos) << whole;
}

TEST_F(SmtpGate, DataPipelinedWithItsMessageWaitsForItsReplyAndIsScanned) {
  Script("part match=VIRUS-BODY virus=1,1\r\n");
  StartHost();
  const std::string envelope = "MAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\n";
  // DATA, the message, its end and QUIT in one write, without waiting for the 354.
  int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\n" + envelope + "DATA\r\n" + MailWithAttachment("piped", "VIRUS-BODY") + ".\r\nQUIT\r\n");
  std::string replies = ReadUntil(fd, "221");
  ::close(fd);
  EXPECT_NE(replies.find("354"), std::string::npos) << replies;
  EXPECT_NE(replies.find("250 OK stored"), std::string::npos) << replies;
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); })) << HostLog();
  EXPECT_EQ(Stored(1).find("VIRUS-BODY"), std::string::npos) << Stored(1);
  EXPECT_NE(Stored(1).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(1);
  EXPECT_NE(Stored(1).find("see the attachment"), std::string::npos) << Stored(1);
  // A DATA the server refuses (no recipient yet): the client gets the server's reply
  // for the message, the commands after it go on, and nothing is stored.
  fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ReadUntil(fd, "\r\n");
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nDATA\r\nSubject: x\r\n\r\nVIRUS-BODY\r\n.\r\nQUIT\r\n");
  replies = ReadUntil(fd, "221");
  ::close(fd);
  EXPECT_NE(replies.find("503"), std::string::npos) << replies;
  EXPECT_NE(replies.find("221"), std::string::npos) << replies;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Stored(2).empty()) << Stored(2);
}

TEST_F(SmtpGate, ADotLineEndedByABareLfClosesTheConnectionAndDeliversNothing) {
  Script("part match=VIRUS-BODY virus=1,1\r\n");
  StartHost();
  const std::string envelope = "MAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\n";
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\n" + envelope + "DATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  // "\r\n.\n", then a second message that a server ending there would take as new
  // commands; aiosmtpd reads on to the CR LF "." CR LF.
  Send(fd, Mail("first", "hello\r\n") + ".\n" + envelope + "DATA\r\n" + MailWithAttachment("smuggled", "VIRUS-BODY") +
               ".\r\n");
  const std::string after = ReadUntil(fd, "250", 3000);
  EXPECT_EQ(after.find("250"), std::string::npos) << after;
  EXPECT_TRUE(Closed(fd));
  ::close(fd);
  EXPECT_TRUE(store_->WaitTrace("smtpgate_1.0", "bare LF", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(Stored(1).empty()) << Stored(1);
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

// Under a rule with tls=pass (by default STARTTLS is neither offered nor passed on).
TEST_F(SmtpGate, AfterStarttlsTheMailPassesUnscanned) {
  server_.Stop();
  const auto tls = Certificate();
  StartServer({tls.first, tls.second});
  StartHost("outbound", "user=CORP\\alice tls=pass");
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

TEST_F(SmtpGate, AMessageBeyondTheSizeLimitGets552ThenTheConnectionEnds) {
  StartHost("outbound", "user=CORP\\alice", {{"VXL_SMTP_MAX_HELD_BYTES", "4096"}});
  std::string log;
  EXPECT_NE(Swaks(Mail("big", std::string(100, 'x') + "\r\n" + std::string(8000, 'y') + "\r\n"), {}, 0, &log), 0);
  // The client is told why, in answer to its message.
  EXPECT_NE(log.find("<** 552 5.3.4 The message is too large to be checked"), std::string::npos) << log;
  EXPECT_TRUE(store_->WaitTrace("smtpgate_1.0", "exceeds 4096 bytes", 1, std::chrono::seconds(20)));
  ASSERT_EQ(Swaks(Mail("small", "x\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_NE(Stored(1).find("Subject: small"), std::string::npos);
  EXPECT_TRUE(Stored(2).empty());
}

// A command line at the limit reaches the server (aiosmtpd answers it with its own
// "500 Error: line too long"); one byte more, or a line that never ends, gets the filter's
// "500 5.5.2 Line too long" and the close, and the server sees nothing of it.
TEST_F(SmtpGate, ACommandLineTooLongIsAnsweredAndClosesTheConnection) {
  StartHost();
  const std::size_t max = 64 * 1024;
  struct Case {
    const char* name;
    std::string line;  // empty: a line that never ends
    bool passes;
  };
  const std::vector<Case> cases = {
      {"at the limit", "EHLO " + std::string(max - 7, 'a') + "\r\n", true},
      {"one byte over", "EHLO " + std::string(max - 6, 'a') + "\r\n", false},
      {"without an end", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Connect(listen_);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    std::string got;
    if (!c.line.empty()) {
      Send(fd, c.line);
      got = ReadUntil(fd, "\r\n");
    } else {
      // 64 MiB at most, sent until the answer comes: the filter does not wait for an end.
      const std::string chunk(65536, 'x');
      Send(fd, "EHLO ");
      for (int i = 0; i < 1024 && got.find("\r\n") == std::string::npos; ++i) {
        if (!Send(fd, chunk)) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) got += ReadUntil(fd, "\r\n", 1000);
      }
      got += ReadUntil(fd, "\r\n");
    }
    if (c.passes) {
      EXPECT_EQ(got.find("5.5.2"), std::string::npos) << got;
      EXPECT_NE(got.find("500 "), std::string::npos) << got;  // the server's own answer
      Send(fd, "QUIT\r\n");
      EXPECT_NE(ReadUntil(fd, "221").find("221"), std::string::npos);
    } else {
      EXPECT_EQ(got.substr(0, 25), "500 5.5.2 Line too long\r\n") << got.substr(0, 200);
      EXPECT_TRUE(Closed(fd));
    }
    ::close(fd);
  }
  EXPECT_TRUE(store_->WaitTrace("smtpgate_1.0", "command line is longer than 65536", 2, std::chrono::seconds(20)));
}

// A server's reply line reaches the client once it is whole: one of 64 KiB with its CR LF
// passes, one byte more never does: the client gets the temporary 451 and the close.
TEST_F(SmtpGate, AReplyLineTooLongGetsTheClient451) {
  const std::size_t max = 64 * 1024;
  const int port = testkit::FreePort();
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  // A server that greets, then answers NOOP with a line at the limit and anything else
  // with a line one byte over it, sent in small writes.
  std::thread server([&] {
    for (int session = 0; session < 2; ++session) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) return;
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      Send(fd, "220 scripted\r\n");
      const std::string line = ReadUntil(fd, "\r\n");
      const std::string reply = "250 " + std::string(max - 6 + (line == "NOOP\r\n" ? 0 : 1), 'r') + "\r\n";
      for (std::size_t at = 0; at < reply.size(); at += 1000) Send(fd, reply.substr(at, 1000));
      ReadUntil(fd, "QUIT", 10000);
      ::close(fd);
    }
  });
  StartHost("outbound", "user=CORP\\alice", {}, port);
  if (::testing::Test::HasFatalFailure()) {
    ::shutdown(listener, SHUT_RDWR);
    server.join();
    ::close(listener);
    return;
  }
  for (const char* command : {"NOOP\r\n", "HELP\r\n"}) {
    SCOPED_TRACE(command);
    // (no ASSERT here: the server's thread is joined below)
    const int fd = Connect(listen_);
    EXPECT_GE(fd, 0);
    if (fd < 0) break;
    EXPECT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, command);
    std::string got;
    if (command[0] == 'N') {
      got = ReadUntil(fd, "\r\n");
      EXPECT_EQ(got.size(), max) << got.substr(0, 100);
      EXPECT_EQ(got.compare(0, 8, "250 rrrr"), 0);
      Send(fd, "QUIT\r\n");
    } else {
      got = ReadUntil(fd, "\r\n");
      EXPECT_EQ(got, "451 4.3.0 The mail server's reply has a line too long. Try again later.\r\n");
      EXPECT_TRUE(Closed(fd));
    }
    ::close(fd);
  }
  server.join();
  ::close(listener);
  EXPECT_TRUE(store_->WaitTrace("smtpgate_1.0", "reply line is longer than 65536", 1, std::chrono::seconds(20)));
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

namespace {

// Parallel sessions through one fwhost: every message arrives whole and scanned.
TEST_F(SmtpGate, ParallelSessionsEachDeliverTheirMessages) {
  StartHost();
  constexpr int kClients = 16, kMails = 3;
  std::vector<std::thread> clients;
  std::vector<int> ok(kClients, 0);
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      const int fd = Connect(listen_);
      if (fd < 0) return;
      ReadUntil(fd, "\r\n");
      Send(fd, "EHLO c" + std::to_string(c) + "\r\n");
      ReadUntil(fd, "250 ");
      for (int m = 0; m < kMails; ++m) {
        Send(fd, "MAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
        if (ReadUntil(fd, "354").find("354") == std::string::npos) break;
        const std::string subject = "p" + std::to_string(c) + "-" + std::to_string(m);
        std::string body;
        for (int l = 0; l < 20 + c; ++l) body += std::string(70, static_cast<char>('a' + c % 26)) + "\r\n";
        Send(fd, Mail(subject, body + "..line\r\n") + ".\r\n");  // a stuffed ".line"
        if (ReadUntil(fd, "250 OK stored").find("250 OK stored") == std::string::npos) break;
        ++ok[c];
      }
      Send(fd, "QUIT\r\n");
      ReadUntil(fd, "221");
      ::close(fd);
    });
  for (auto& t : clients) t.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(ok[c], kMails) << c;
  int stored = 0, scanned = 0;
  for (int i = 1; !Stored(i).empty(); ++i, ++stored)
    if (Stored(i).find("X-Vexlor-SpamState: No\r\n") != std::string::npos &&
        Stored(i).find("\r\n.line\r\n") != std::string::npos)
      ++scanned;
  EXPECT_EQ(stored, kClients * kMails);
  EXPECT_EQ(scanned, kClients * kMails);
}

// A message waiting for its scan holds none of fwhost's I/O threads: with two of them and
// three large messages whose scans the service takes its time over, a small clean mail
// (swaks) is served, scanned and stored while all three are still waiting for their replies;
// they arrive afterwards, each whole.
TEST_F(SmtpGate, MessagesWaitingForTheirScansHoldNoIoThread) {
  Script("message match=HELD-FOR-ITS-SCAN sleep=8000\n");
  host_args_ = {"--threads", "2"};
  StartHost();
  constexpr int kLarge = 3;
  std::string line(998, 'x');
  std::string body = "HELD-FOR-ITS-SCAN\r\n";
  while (body.size() < (1u << 20)) body += line + "\r\n";
  std::atomic<int> replied{0};
  std::vector<std::string> replies(kLarge);
  std::vector<std::thread> clients;
  for (int c = 0; c < kLarge; ++c)
    clients.emplace_back([&, c] {
      const int fd = Connect(listen_);
      if (fd < 0) return;
      ReadUntil(fd, "\r\n");
      Send(fd, "EHLO large\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
      if (ReadUntil(fd, "354").find("354") != std::string::npos) {
        Send(fd, Mail("large" + std::to_string(c), body) + ".\r\n");
        replies[c] = ReadUntil(fd, "\r\n", 60000);
      }
      ++replied;
      Send(fd, "QUIT\r\n");
      ::close(fd);
    });
  // All three are in their scans (each one's request is logged as it comes).
  const bool held = testkit::WaitFor([&] { return Requests().size() >= kLarge; }, std::chrono::seconds(30));
  EXPECT_TRUE(held) << HostLog();
  std::string log;
  const int small = held ? Swaks(Mail("small", "a small clean mail\r\n"), {}, 0, &log) : -1;
  const int repliedBeforeSmall = replied.load();
  for (auto& t : clients) t.join();
  EXPECT_EQ(small, 0) << log << HostLog();
  EXPECT_EQ(repliedBeforeSmall, 0) << "a large message's check ended before the small mail was served";
  for (const std::string& r : replies) EXPECT_EQ(r.rfind("250 OK stored", 0), 0u) << r << HostLog();
  int stored = 0, smallStored = 0;
  for (int i = 1; !Stored(i).empty(); ++i, ++stored)
    if (Stored(i).find("Subject: small") != std::string::npos) {
      ++smallStored;
      EXPECT_EQ(i, 1) << "the small mail is stored first";
      EXPECT_NE(Stored(i).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(i);
    }
  EXPECT_EQ(stored, kLarge + 1);
  EXPECT_EQ(smallStored, 1);
}

// What the held messages take on disk is bounded per account: one account's messages held
// at once meet its share and get the try-again 452 naming it, while another account's message (smtplib
// as another local user) passes whole; the refused one passes when sent again.
TEST_F(SmtpGate, OneAccountsHeldMessagesMeetItsShareWhileAnotherAccountsPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another local account";
  ASSERT_TRUE(testkit::StoreSet({{"/smtpgate_1.0/Application Settings/SmtpMaxHeldPerAccountMB", 4},
                                 {"/smtpgate_1.0/Application Settings/SmtpMaxHeldTotalMB", 64}}));
  StartHost();
  std::string body;
  while (body.size() < (3u << 19)) body += std::string(70, 'b') + "\r\n";  // 1.5 MiB
  auto open = [&] {
    const int fd = Connect(listen_);
    EXPECT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
    EXPECT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
    return fd;
  };
  // Two messages of this account are held, not yet ended: 3 MiB of its 4.
  const int first = open(), left = open();
  ASSERT_TRUE(Send(first, Mail("first", body)));
  ASSERT_TRUE(Send(left, Mail("left", body)));
  ASSERT_TRUE(store_->WaitTrace("smtpgate_1.0", "it is held in a temporary file", 2, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // A third one meets the share.
  const int second = open();
  ASSERT_TRUE(Send(second, Mail("second", body) + ".\r\n"));
  const std::string refused = ReadUntil(second, "\r\n", 20000);
  ::close(second);
  EXPECT_EQ(refused.compare(0, 9, "452 4.3.1"), 0) << refused;
  EXPECT_NE(refused.find("SmtpMaxHeldPerAccountMB"), std::string::npos) << refused;
  const char* kClient =
      "import smtplib, sys\n"
      "m = ('From: Sender <sender@example.com>\\r\\nTo: alice@example.com\\r\\n'\n"
      "     'Date: Fri, 01 Jan 2027 10:00:00 +0000\\r\\nSubject: other\\r\\n'\n"
      "     'Message-ID: <other@example.com>\\r\\n\\r\\n' + ('b' * 70 + '\\r\\n') * int(sys.argv[2]))\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
      "s.sendmail('sender@example.com', ['alice@example.com'], m.encode())\n"
      "s.quit()\n"
      "print('sent')\n";
  const std::string other = Mail("other", body);
  testkit::Process::Options o{{"-c", kClient, std::to_string(listen_), std::to_string(body.size() / 72)},
                              {},
                              "/",
                              root_ + "/other.log"};
  o.uid = o.gid = 65534;
  testkit::Process client("/usr/bin/python3", o);
  EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0) << testkit::ReadFile(root_ + "/other.log");
  EXPECT_TRUE(store_->WaitTrace("smtpgate_1.0", "The client's account: uid 65534", 1, std::chrono::seconds(10)));
  // One held message is given up by its client (its file goes at once); the other ends and
  // passes, and the refused one, sent again, passes too.
  ::close(left);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(Send(first, ".\r\nQUIT\r\n"));
  const std::string ended = ReadUntil(first, "221", 30000);
  EXPECT_NE(ended.find("250 OK stored"), std::string::npos) << ended;
  ::close(first);
  const int again = open();
  ASSERT_TRUE(Send(again, Mail("second", body) + ".\r\nQUIT\r\n"));
  EXPECT_NE(ReadUntil(again, "221", 30000).find("250 OK stored"), std::string::npos);
  ::close(again);
  std::map<std::string, std::string> stored;
  for (int i = 1; i <= 3; ++i) {
    const std::string m = Stored(i);
    for (const char* subject : {"first", "second", "other"})
      if (m.find("\r\nSubject: " + std::string(subject) + "\r\n") != std::string::npos) stored[subject] = m;
  }
  EXPECT_TRUE(Stored(4).empty());
  EXPECT_TRUE(stored["first"] == WithSpamState(Mail("first", body), "X-Vexlor-SpamState: No\r\n"));
  EXPECT_TRUE(stored["second"] == WithSpamState(Mail("second", body), "X-Vexlor-SpamState: No\r\n"));
  EXPECT_TRUE(stored["other"] == WithSpamState(other, "X-Vexlor-SpamState: No\r\n"));
}

// A message is held once while it is checked: its rebuild (the spam line) gives back the
// room of the form as received behind the copy, so that a 1.7 MiB message (two parts under
// the scan-copy size) passes a share of 3 MiB, where as received and as rebuilt it would
// take 3.4. Waiting in its whole-message scan it holds its rebuilt form alone, on disk and
// in the account's count: a second message of 0.55 MiB, held for a moment as received and
// as rebuilt, fits beside it.
TEST_F(SmtpGate, AMessageWaitingInItsScanIsChargedWhatItHoldsOnDisk) {
  ASSERT_TRUE(testkit::StoreSet({{"/smtpgate_1.0/Application Settings/SmtpMaxHeldPerAccountMB", 3},
                                 {"/smtpgate_1.0/Application Settings/SmtpMaxHeldTotalMB", 64}}));
  // Only the whole-message check of the first message (its header) waits.
  Script("part match=Subject:%20waiting sleep=6000\n");
  StartHost();
  auto text = [](char c, std::size_t size) {
    std::string b;
    while (b.size() < size) b += std::string(70, c) + "\r\n";
    return b;
  };
  const std::string waiting =
      Mail("waiting",
           "--XYZ\r\nContent-Type: text/plain\r\n\r\n" + text('a', 870u << 10) +
               "--XYZ\r\nContent-Type: text/plain\r\n\r\n" + text('b', 870u << 10) + "--XYZ--\r\n",
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  const std::string beside = Mail("beside", text('c', 560u << 10));
  std::string first;
  std::thread client([&] { first = SendOne(listen_, waiting, 60000); });
  // The first message is in its whole-message scan: the request names its held file.
  const bool inScan = testkit::WaitFor(
      [&] {
        for (const std::string& r : Requests())
          if (r.compare(0, 5, "file ") == 0) return true;
        return false;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(inScan) << HostLog();
  // The last piece of the form as received goes just after the request is sent: waited for
  // while the scan is still held (6 s), not read at the request's first sight.
  std::uint64_t onDisk = 0;
  testkit::WaitFor(
      [&] {
        onDisk = HeldBytes(root_ + "/tmp");
        return onDisk < waiting.size() + 4096;
      },
      std::chrono::seconds(4));
  EXPECT_GE(onDisk, waiting.size());
  EXPECT_LT(onDisk, waiting.size() + 4096) << "more is held than the rebuilt message";
  // The second message passes beside it.
  const std::string second = inScan ? SendOne(listen_, beside, 30000) : std::string();
  client.join();
  EXPECT_EQ(first.rfind("250 OK stored", 0), 0u) << first << HostLog();
  EXPECT_EQ(second.rfind("250 OK stored", 0), 0u) << second << HostLog();
  std::map<std::string, std::string> stored;
  for (int i = 1; i <= 2; ++i)
    for (const char* subject : {"waiting", "beside"})
      if (Stored(i).find("\r\nSubject: " + std::string(subject) + "\r\n") != std::string::npos)
        stored[subject] = Stored(i);
  EXPECT_TRUE(stored["waiting"] == WithSpamState(waiting, "X-Vexlor-SpamState: No\r\n"));
  EXPECT_TRUE(stored["beside"] == WithSpamState(beside, "X-Vexlor-SpamState: No\r\n"));
  EXPECT_TRUE(testkit::WaitFor([&] { return HeldBytes(root_ + "/tmp") == 0; }, std::chrono::seconds(20)));
}

}  // namespace
