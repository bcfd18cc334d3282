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

namespace pop3test {
namespace {

TEST_F(Pop3Gate, PipeliningClientsGetEveryMessageInOrder) {
  std::vector<std::string> mails;
  for (int i = 0; i < 5; ++i) mails.push_back(Mail("m" + std::to_string(i), "body " + std::to_string(i) + "\r\n.x\r\n"));
  mails.push_back(MailWithAttachment("att", "payload"));
  StartDovecot(mails);
  StartHost();
  // mpop pipelines its commands (and asks UIDL, LIST, RETR in one go).
  const std::string mbox = root_ / "mpop.mbox";
  testkit::Process mpop("/usr/bin/mpop",
                        {{"--host=127.0.0.1", "--port=" + std::to_string(listen_), "--tls=off", "--auth=user",
                          "--user=alice", "--passwordeval=echo secret", "--pipelining=on", "--keep=on",
                          "--only-new=off", "--delivery=mbox," + mbox, "--uidls-file=" + (root_ / "uidls"),
                          "--received-header=off"},
                         {{"HOME", root_.path()}},
                         "",
                         root_ / "mpop.out"});
  ASSERT_EQ(mpop.Wait(std::chrono::seconds(60)), 0) << mpop.Output() << HostLog();
  const std::string box = testkit::ReadFile(mbox);
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    at = box.find("Subject: m" + std::to_string(i), at);
    ASSERT_NE(at, std::string::npos) << box;
  }
  EXPECT_NE(box.find("X-Vexlor-SpamState: No"), std::string::npos);
  EXPECT_NE(box.find("payload"), std::string::npos);

  // fetchmail, delivering to a file through its MDA.
  const std::string out = root_ / "fetchmail.out", rc = root_ / "fetchmailrc";
  ASSERT_TRUE(testkit::WriteFile(rc, "poll 127.0.0.1 service " + std::to_string(listen_) +
                                         " protocol pop3 auth password user \"alice\" password \"secret\""
                                         " keep fetchall sslproto \"\" mda \"cat >> " + out + "\"\n"));
  ::chmod(rc.c_str(), 0600);
  testkit::Process fm("/usr/bin/fetchmail", {{"-f", rc, "--nosyslog", "-s", "-i", root_ / "fetchids"},
                                            {{"HOME", root_.path()}, {"FETCHMAILHOME", root_.path()}},
                                            "",
                                            root_ / "fetchmail.log"});
  EXPECT_EQ(fm.Wait(std::chrono::seconds(60)), 0) << fm.Output();
  const std::string got = testkit::ReadFile(out);
  for (int i = 0; i < 5; ++i) EXPECT_NE(got.find("Subject: m" + std::to_string(i)), std::string::npos) << got;
  EXPECT_NE(got.find("X-Vexlor-SpamState: No"), std::string::npos);
}

TEST_F(Pop3Gate, AKilledComponentsHostIsStartedAgainForTheNextRetrieval) {
  StartDovecot({Mail("one", "x\r\n"), Mail("two", "y\r\n")});
  StartHost();
  std::string out;
  ASSERT_EQ(Curl("1", &out), 0);
  const std::string pidText = testkit::ReadFile(vxl::svc::PidFilePath(u"Vexlor for QRS Components Host"));
  const pid_t pid = static_cast<pid_t>(std::atoi(pidText.c_str()));
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }));
  const pid_t host = host_.pid();
  ASSERT_EQ(Curl("2", &out), 0) << HostLog();
  EXPECT_NE(out.find("y\r\n"), std::string::npos);
  EXPECT_EQ(host_.pid(), host);
  EXPECT_TRUE(host_.Running());
}

TEST_F(Pop3Gate, NoComponentsHostMeansNoDelivery) {
  StartDovecot({Mail("one", "x\r\n")});
  Run(testkit::BuildFile("comphost"), {"-UnregServer"});
  StartHost();
  std::string out;
  EXPECT_NE(Curl("1", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(Pop3Gate, StoreDownAtFilterInitRefusesConnectionsUntilItIsUp) {
  StartDovecot({Mail("one", "x\r\n")});
  store_->Stop();
  StartHost("outbound", "", {{"VXL_FILTER_CONNECT_ATTEMPTS", "2"}}, false);
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::PortOpen(listen_); }, std::chrono::seconds(20)));
  std::string out;
  EXPECT_NE(Curl("1", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(HostLog().find(" ready (events"), std::string::npos) << HostLog();
  ASSERT_TRUE(store_->Start()) << store_->Output();
  ASSERT_TRUE(testkit::WaitFor([&] { return HostLog().find(" ready (events") != std::string::npos; },
                               std::chrono::seconds(30)))
      << HostLog();
  ASSERT_EQ(Curl("1", &out), 0) << HostLog();
  EXPECT_NE(out.find("X-Vexlor-SpamState: No"), std::string::npos);
}

TEST_F(Pop3Gate, RegisteringTwiceSucceedsAndUnregisteringRemovesTheFilter) {
  const std::u16string key =
      u"SOFTWARE\\FirewallHost\\ApplicationFilters\\{8E6A812F-BD1C-44F8-8CB9-470F1EF0BE95}";
  std::u16string name;
  ASSERT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Name", &name), ERROR_SUCCESS);
  EXPECT_EQ(name, u"Vexlor VIZ3 Iruzar");
  std::u16string text;
  EXPECT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"Description", &text), ERROR_SUCCESS);
  EXPECT_EQ(text, u"Enables virus checking over POP3 protocol");
  EXPECT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"CLSID\\{8E6A812F-BD1C-44F8-8CB9-470F1EF0BE95}\\ProgID", u"", &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, u"pop3gate.VexlorISAFilter.1");
  EXPECT_EQ(vxl::reg::GetString(HKEY_CLASSES_ROOT, u"TypeLib\\{AE3C79B1-8ADE-4A6E-B61C-A222D4F89B61}\\1.0", u"", &text),
            ERROR_SUCCESS);
  EXPECT_EQ(text, u"pop3gate 1.0 Type Library");
  Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libpop3gate.so")});
  DWORD saves = 0;
  EXPECT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"SaveCount", &saves), ERROR_SUCCESS);
  EXPECT_EQ(saves, 2u);
  Run(testkit::BuildFile("vxlregmodule"), {"-u", testkit::BuildFile("libpop3gate.so")});
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_LOCAL_MACHINE, key));
  EXPECT_FALSE(vxl::reg::KeyExists(HKEY_CLASSES_ROOT, u"CLSID\\{8E6A812F-BD1C-44F8-8CB9-470F1EF0BE95}"));
}

}  // namespace
}  // namespace pop3test
