// pop3gate end to end through fwhost against dovecot-pop3d, with the scripted
// scanning service in the components host.
#include <sys/stat.h>

#include "fixture.h"

namespace pop3test {
namespace {

std::string WithSpamState(const std::string& mail, const std::string& lines) {
  const size_t blank = mail.find("\r\n\r\n");
  return mail.substr(0, blank + 2) + lines + mail.substr(blank + 2);
}

TEST_F(Pop3Gate, CleanMailArrivesAsDovecotSendsItPlusTheSpamState) {
  const std::string plain = Mail("hello", "Hi Alice\r\n.leading dot\r\n..two dots\r\nend.\r\n");
  const std::string attached = MailWithAttachment("files", "just data");
  StartDovecot({plain, attached});
  StartHost();
  std::string direct, through;
  ASSERT_EQ(Curl("1", &direct, dovecot_.port()), 0);
  ASSERT_EQ(Curl("1", &through), 0) << HostLog();
  EXPECT_EQ(through, WithSpamState(direct, "X-Vexlor-SpamState: No\r\n"));
  ASSERT_EQ(Curl("2", &direct, dovecot_.port()), 0);
  ASSERT_EQ(Curl("2", &through), 0);
  EXPECT_EQ(through, WithSpamState(direct, "X-Vexlor-SpamState: No\r\n"));
  // What reached the service: the mail server's side is the source, the client's
  // (with the session's user) the destination; checks 22 for the message, 26 for parts.
  auto req = Requests();
  ASSERT_GE(req.size(), 2u);
  EXPECT_NE(req[0].find("buff type=2 source=127.0.0.1;sender@example.com "
                        "destination=127.0.0.1;alice;alice@example.com;bob@example.com protocol=POP3 checks=22 "
                        "recipients=2 subject=hello attachment=0 flag6=0"),
            std::string::npos)
      << req[0];
  EXPECT_NE(req[1].find("buff type=1 "), std::string::npos) << req[1];
  EXPECT_NE(req[1].find(" checks=26 recipients=2 "), std::string::npos) << req[1];
  bool named = false;
  for (auto& r : req) named = named || r.find("subject=files attachment=1") != std::string::npos;
  EXPECT_TRUE(named);
}

TEST_F(Pop3Gate, PublishedModeWorksLikeTheOutboundOne) {
  const std::string plain = Mail("hello", "Hi\r\n");
  StartDovecot({plain});
  StartHost("published", "");
  std::string direct, through;
  ASSERT_EQ(Curl("1", &direct, dovecot_.port()), 0);
  ASSERT_EQ(Curl("1", &through), 0) << HostLog();
  EXPECT_EQ(through, WithSpamState(direct, "X-Vexlor-SpamState: No\r\n"));
  auto req = Requests();
  ASSERT_FALSE(req.empty());
  // The client is on the external side: the internal one is the mail server.
  EXPECT_NE(req[0].find("source=127.0.0.1;sender@example.com destination=127.0.0.1;alice@example.com;bob"),
            std::string::npos)
      << req[0];
}

TEST_F(Pop3Gate, SpamVerdicts) {
  StartDovecot({Mail("spam one", "buy\r\n"), Mail("spam two", "buy more\r\n"), Mail("spam three", "blocked\r\n")});
  Script(
      "message match=spam%20one spam=6,2 rate=9.5 reason=GTUBE version=3.4\r\n"
      "message match=spam%20two spam=6,4 subject=[SPAM]%20spam%20two\r\n"
      "message match=spam%20three spam=6,1\r\n");
  StartHost();
  std::string out;
  ASSERT_EQ(Curl("1", &out), 0);
  EXPECT_NE(out.find("X-Vexlor-SpamState: Yes\r\nX-Vexlor-SpamRate: 9.5\r\nX-Vexlor-SpamReason: GTUBE\r\n"
                     "X-Vexlor-SpamVersion: 3.4\r\n\r\nbuy\r\n"),
            std::string::npos)
      << out;
  ASSERT_EQ(Curl("2", &out), 0);
  EXPECT_NE(out.find("Subject: [SPAM] spam two\r\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Subject: spam two\r\n"), std::string::npos) << out;
  // A blocking action: no reply, the connection closes.
  EXPECT_NE(Curl("3", &out), 0);
  EXPECT_EQ(out, "");
  // A content rule blocks the same way.
  Script("message filter=7,0\r\n");
  EXPECT_NE(Curl("1", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(Pop3Gate, InfectedPartsAreReplacedOrChanged) {
  StartDovecot({MailWithAttachment("infected", "VIRUS-BODY"), MailWithAttachment("changed", "VIRUS-BODY"),
                MailWithAttachment("quarantined", "VIRUS-BODY"), Mail("single", "VIRUS-BODY\r\n")});
  Script(
      "part match=VIRUS-BODY virus=1,1\r\n");
  StartHost();
  std::string out;
  ASSERT_EQ(Curl("1", &out), 0) << HostLog();
  EXPECT_EQ(out.find("VIRUS-BODY"), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
  Script("part match=VIRUS-BODY virus=1,3 changed=CLEANED%20DATA\r\n");
  ASSERT_EQ(Curl("2", &out), 0);
  EXPECT_EQ(out.find("VIRUS-BODY"), std::string::npos) << out;
  EXPECT_NE(out.find("Q0xFQU5FRCBEQVRB"), std::string::npos) << out;  // the changed data, in base64
  Script("part match=VIRUS-BODY virus=1,0\r\n");
  ASSERT_EQ(Curl("3", &out), 0);
  EXPECT_EQ(out.find("VIRUS-BODY"), std::string::npos) << out;
  // A single-part mail whose whole body is replaced still ends its reply properly.
  Script("part match=VIRUS-BODY virus=1,3 changed=.dot%20first\r\n");
  ASSERT_EQ(Curl("4", &out), 0) << HostLog();
  EXPECT_EQ(out.find("VIRUS-BODY"), std::string::npos) << out;
  EXPECT_NE(out.find("Subject: single\r\n"), std::string::npos) << out;
}

TEST_F(Pop3Gate, ALargePartGoesThroughATemporaryFileThatIsGoneAfterwards) {
  std::string big;
  while (big.size() <= 0x100000 + 100) big += "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123\r\n";
  StartDovecot({MailWithAttachment("big", big)});
  StartHost();
  std::string out;
  ASSERT_EQ(Curl("1", &out), 0) << HostLog();
  EXPECT_NE(out.find(big), std::string::npos);
  std::string path;
  for (auto& r : Requests()) {
    if (r.compare(0, 5, "file ") != 0) continue;
    EXPECT_NE(r.find(" exists=1"), std::string::npos) << r;
    path = r.substr(r.find(" path=") + 6);
    path = path.substr(0, path.find(' '));
  }
  ASSERT_FALSE(path.empty());
  struct stat st;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << path;
}

TEST_F(Pop3Gate, AFailingServiceClosesTheConnectionAndDeliversNothing) {
  StartDovecot({Mail("one", "x\r\n"), Mail("two", "y\r\n")});
  Script("message match=one hr=0x80004005\r\n*\r\n");
  StartHost();
  std::string out;
  EXPECT_NE(Curl("1", &out), 0);
  EXPECT_EQ(out, "");
  // The next connection works.
  ASSERT_EQ(Curl("2", &out), 0) << HostLog();
  EXPECT_NE(out.find("y\r\n"), std::string::npos);
  // E_ABORT (the service not ready) is a failure like any other.
  Script("message hr=0x80004004\r\n");
  EXPECT_NE(Curl("2", &out), 0);
}

}  // namespace
}  // namespace pop3test
