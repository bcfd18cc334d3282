// pop3gate end to end through fwhost against dovecot-pop3d, with the scripted
// scanning service in the components host.
#include <sys/stat.h>

#include <cstring>
#include <memory>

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
  // (with the session's user) the destination; checks 54 for the message (22 and the
  // message's own anti-virus verdict, bit 32), 1178 for parts (26, 128: the road delivers
  // a cured part, and 1024: the message's own request counts it).
  auto req = Requests();
  ASSERT_GE(req.size(), 2u);
  EXPECT_NE(req[0].find("buff type=2 source=127.0.0.1;sender@example.com "
                        "destination=127.0.0.1;alice;alice@example.com;bob@example.com protocol=POP3 checks=54 "
                        "recipients=2 subject=hello attachment=0 flag6=0"),
            std::string::npos)
      << req[0];
  EXPECT_NE(req[1].find("buff type=1 "), std::string::npos) << req[1];
  EXPECT_NE(req[1].find(" checks=1178 recipients=2 "), std::string::npos) << req[1];
  bool named = false;
  for (auto& r : req) named = named || r.find("subject=files attachment=1") != std::string::npos;
  EXPECT_TRUE(named);
}

// Dovecot offers STLS: through pop3gate it is not offered, and a client that asks gets
// "-ERR" from the filter, so the session stays in the clear and its mails are scanned
// (curl asking for TLS where it can, fetchmail at its defaults, Python's poplib). curl
// --ssl-reqd gets no TLS and no mail. Under a rule with tls=pass: after the server's "+OK"
// to STLS the session passes untouched, and the trace says it was not scanned.
TEST_F(Pop3Gate, StlsStaysInTheClearUnlessTheRuleLetsItPass) {
  Script("part match=EICAR-STANDARD virus=1,1\n");
  const std::string eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
  StartDovecot({Mail("secret", "Hello Alice\r\n"), MailWithAttachment("infected", eicar)}, true);
  StartHost();
  std::string direct, out;
  ASSERT_EQ(Curl("1", &direct, dovecot_.port(), {"--ssl-reqd", "-k"}), 0) << dovecot_.Log();
  EXPECT_NE(Curl("1", &out, 0, {"--ssl-reqd", "-k"}), 0) << HostLog();
  EXPECT_EQ(out.find("Hello Alice"), std::string::npos) << out;
  ASSERT_EQ(Curl("2", &out, 0, {"--ssl", "-k"}), 0) << HostLog();
  EXPECT_NE(out.find("X-Vexlor-SpamState"), std::string::npos) << out;
  EXPECT_EQ(out.find("EICAR"), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;

  // fetchmail at its defaults insists on TLS: its STLS gets "-ERR" and it fetches nothing;
  // told to go without (sslproto ""), it gets the mails scanned.
  const std::string fetched = root_ / "fetchmail.out", rc = root_ / "fetchmailrc";
  for (const std::string proto : {"", " sslproto \"\""}) {
    ASSERT_TRUE(testkit::WriteFile(rc, "poll 127.0.0.1 service " + std::to_string(listen_) +
                                           " protocol pop3 auth password user \"alice\" password \"secret\""
                                           " keep fetchall" + proto + " mda \"cat >> " + fetched + "\"\n"));
    ::chmod(rc.c_str(), 0600);
    // (its lock in the test's root: root's default one, /var/run/fetchmail.pid, is the
    // machine's, and a fetchmail of another test there made this one refuse to run)
    testkit::Process fm("/usr/bin/fetchmail", {{"-f", rc, "--nosyslog", "-i", root_ / "fetchids", "--pidfile",
                                                root_ / "fetchmail.pid"},
                                              {{"HOME", root_.path()}, {"FETCHMAILHOME", root_.path()}},
                                              "",
                                              root_ / "fetchmail.log"});
    const int status = fm.Wait(std::chrono::seconds(60));
    if (!proto.empty()) {
      EXPECT_EQ(status, 0) << fm.Output();
      continue;
    }
    EXPECT_NE(status, 0) << fm.Output();
    EXPECT_NE(fm.Output().find("upgrade to TLS failed"), std::string::npos) << fm.Output();
    EXPECT_EQ(testkit::ReadFile(fetched), "");
  }
  const std::string got = testkit::ReadFile(fetched);
  EXPECT_NE(got.find("Hello Alice"), std::string::npos) << got;
  EXPECT_EQ(got.find("EICAR"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Vexlor-SpamState"), std::string::npos) << got;

  // poplib: no STLS in the capabilities (its stls() would not even try), and STLS sent all
  // the same gets the filter's "-ERR".
  const std::string script =
      "import poplib, sys\n"
      "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
      "print('capa', sorted(p.capa()))\n"
      "try:\n"
      "    p._shortcmd('STLS')\n"
      "except poplib.error_proto as e:\n"
      "    print('stls', e)\n"
      "p.user('alice'); p.pass_('secret')\n"
      "sys.stdout.buffer.write(b'\\n'.join(p.retr(2)[1]))\n"
      "p.quit()\n";
  ASSERT_TRUE(testkit::WriteFile(root_ / "get.py", script));
  testkit::Process py("/usr/bin/python3", {{root_ / "get.py", std::to_string(listen_)}, {}, "", root_ / "poplib.out"});
  EXPECT_EQ(py.Wait(std::chrono::seconds(60)), 0) << py.Output();
  const std::string popped = py.Output();
  EXPECT_EQ(popped.substr(0, popped.find('\n')).find("STLS"), std::string::npos) << popped;
  EXPECT_NE(popped.find("stls b'-ERR TLS not available'"), std::string::npos) << popped;
  EXPECT_EQ(popped.find("EICAR"), std::string::npos) << popped;
  EXPECT_NE(popped.find("see the attachment"), std::string::npos) << popped;

  // The rule lets TLS sessions pass.
  host_.Stop(std::chrono::seconds(20));
  const std::size_t scans = Requests().size();
  StartHost("outbound", "user=CORP\\alice tls=pass");
  // (the new host's filter starts in a moment: until then connections are refused)
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out, 0, {"--ssl-reqd", "-k"}) == 0; },
                               std::chrono::seconds(30), std::chrono::milliseconds(300)))
      << HostLog();
  EXPECT_EQ(out, direct);
  EXPECT_EQ(out.find("X-Vexlor-SpamState"), std::string::npos) << out;
  EXPECT_EQ(Requests().size(), scans);
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "the POP3Engine turns off", 1, std::chrono::seconds(10)));
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "its mail is not scanned", 1, std::chrono::seconds(10)));
}

// The host is slow to say who the client is (as under load): the server's greeting comes
// before the filter knows the client is on the external side, and still goes to the client.
TEST_F(Pop3Gate, PublishedModeWorksLikeTheOutboundOne) {
  const std::string plain = Mail("hello", "Hi\r\n");
  StartDovecot({plain});
  StartHost("published", "", {{"VXL_FWHOST_CLIENT_ADDRESS_DELAY_MS", "300"}});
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
  // A blocking action: that retrieval fails (see ARefusedMessageGetsErrWithItsReasonAndTheSessionGoesOn).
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
  testkit::Process fm("/usr/bin/fetchmail", {{"-f", rc, "--nosyslog", "-s", "-i", root_ / "fetchids", "--pidfile",
                                              root_ / "fetchmail.pid"},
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

// A POP3 server of the test on a free port: a greeting, then each command line
// handed to the script, which writes the reply (or does anything else).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <functional>
#include <thread>

namespace pop3test {
namespace {

class ScriptedServer {
 public:
  using Handler = std::function<bool(int fd, const std::string& line)>;  // false ends the session
  explicit ScriptedServer(Handler h) : handler_(std::move(h)), port_(testkit::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    for (auto& t : sessions_) t.join();
  }
  int port() const { return port_; }
  static void Send(int fd, const std::string& s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      sessions_.emplace_back([this, c] {
        Send(c, "+OK ready\r\n");
        std::string line;
        char ch;
        while (!stop_) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) <= 0) continue;
          if (::recv(c, &ch, 1, 0) != 1) break;
          line += ch;
          if (ch != '\n') continue;
          if (!handler_(c, line)) break;
          line.clear();
        }
        ::close(c);
      });
    }
  }
  Handler handler_;
  int port_, fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> sessions_;
};

int Dial(int port) { return testkit::ConnectLoopback(port); }

// Reads until the connection ends or the time runs out; true when it ended.
bool ReadAll(int fd, std::string* out, int ms = 15000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char b[65536];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return true;
    out->append(b, static_cast<size_t>(n));
  }
  return false;
}

// Reads until a whole line came (the greeting).
void ReadUntilLine(int fd, std::string* got) {
  while (got->find("\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    char b[256];
    ssize_t n = ::poll(&p, 1, 10000) > 0 ? ::recv(fd, b, sizeof b, 0) : 0;
    if (n <= 0) break;
    got->append(b, static_cast<size_t>(n));
  }
}

// Logs in as alice answer by answer, then sends the commands at once (pipelined) and reads
// until the connection ends: all that came, the greeting and the log-in's answers included.
std::string LoggedInPipelined(int port, const std::string& cmds) {
  const int fd = Dial(port);
  EXPECT_GE(fd, 0);
  if (fd < 0) return "";
  std::string got;
  ReadUntilLine(fd, &got);
  for (const char* cmd : {"USER alice\r\n", "PASS secret\r\n"}) {
    ::send(fd, cmd, std::strlen(cmd), MSG_NOSIGNAL);
    const size_t had = got.size();
    while (got.find("\r\n", had) == std::string::npos) {
      std::string more;
      ReadUntilLine(fd, &more);
      if (more.empty()) break;
      got += more;
    }
  }
  ::send(fd, cmds.data(), cmds.size(), MSG_NOSIGNAL);
  EXPECT_TRUE(ReadAll(fd, &got, 60000));
  ::close(fd);
  return got;
}

class Pop3GateScripted : public Pop3Gate {
 protected:
  // fwhost in front of the scripted server instead of dovecot.
  void StartWith(ScriptedServer& s, std::map<std::string, std::string> env = {}, const std::string& options = "") {
    dovecotPort_ = s.port();
    listen_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", "pop3 127.0.0.1:" + std::to_string(listen_) +
                                                                 " 127.0.0.1:" + std::to_string(s.port()) + " " +
                                                                 kOutboundProtocol + " outbound " + options + "\n"));
    env.emplace("VXL_FILTER_CONNECT_DELAY_MS", "20");
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--linger-ms", "2000"}, env, folder_, root_ / "fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return HostLog().find(" ready (events") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << HostLog();
  }
  int dovecotPort_ = 0;
};

const std::string kShort = "Subject: s\r\n\r\nshort\r\n.\r\n";

TEST_F(Pop3GateScripted, BadServersCloseOnlyTheirConnection) {
  ScriptedServer server([](int fd, const std::string& line) {
    if (line == "RETR 1\r\n") {  // a reply beyond the limit that never ends: the server closes
      std::string chunk(65536, 'x');
      chunk += "\r\n";
      ScriptedServer::Send(fd, "+OK\r\n");
      // Past the limit, not much more: the filter reads it all, and every read is traced.
      for (int i = 0; i < 20; ++i) ScriptedServer::Send(fd, chunk);
      return false;
    }
    if (line == "RETR 2\r\n") {  // reset in the middle of the message
      ScriptedServer::Send(fd, "+OK\r\nSubject: cut\r\n\r\nhalf");
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      return false;
    }
    if (line == "RETR 3\r\n") {  // garbage without line ends
      ScriptedServer::Send(fd, std::string(20000, '\x01'));
      return true;
    }
    if (line == "RETR 4\r\n") {
      ScriptedServer::Send(fd, "+OK\r\n" + kShort);
      return true;
    }
    ScriptedServer::Send(fd, line == "QUIT\r\n" ? "+OK bye\r\n" : "+OK\r\n");
    return line != "QUIT\r\n";
  });
  // Level 0 only: the records looked for below are of that level, and at level 3 the
  // reads of the first bad reply alone make about 1,200 records in a moment. The
  // filter's record queue holds at most 1,000 not yet sent to the store and drops what
  // comes on top, so that on a loaded machine the level-0 record of the third reply
  // could come while the queue was still full, and be dropped.
  ASSERT_TRUE(testkit::StoreSet({{"/pop3gate_1.0/Settings/LogLevel", 0}}));
  StartWith(server, {{"VXL_POP3_MAX_HELD_BYTES", "1000000"}});
  for (const char* cmd : {"RETR 1\r\n", "RETR 2\r\n", "RETR 3\r\n"}) {
    SCOPED_TRACE(cmd);
    int fd = Dial(listen_);
    ASSERT_GE(fd, 0);
    // The greeting first, so that it does not share a read with the bad reply.
    std::string got;
    ReadUntilLine(fd, &got);
    ::send(fd, cmd, std::strlen(cmd), MSG_NOSIGNAL);
    EXPECT_TRUE(ReadAll(fd, &got));  // the connection ends
    // Nothing of the reply came through; a status line too long is answered.
    EXPECT_EQ(got, std::string("+OK ready\r\n") +
                       (cmd[5] == '3' ? "-ERR The mail server's reply has a line too long.\r\n" : ""));
    ::close(fd);
  }
  // Others go on.
  int fd = Dial(listen_);
  ::send(fd, "RETR 4\r\nQUIT\r\n", 14, MSG_NOSIGNAL);
  std::string got;
  // Until the connection ends after QUIT (the server closes after its answer): the
  // message is scanned first, which takes long on a loaded machine.
  EXPECT_TRUE(ReadAll(fd, &got, 30000));
  ::close(fd);
  EXPECT_NE(got.find("X-Vexlor-SpamState: No\r\n\r\nshort\r\n.\r\n"), std::string::npos) << got;
  // The held reply's limit was logged at level 0 (the records reach the store late on a
  // loaded machine).
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "exceeds 1000000 bytes", 1, std::chrono::seconds(60)));
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "status line is too long", 1, std::chrono::seconds(60)));
}

// Lines of 64 KiB with their CR LF pass whole; one byte more gets the client an -ERR and
// the close, and nothing of that line reaches the other side: a command line (also one
// that never ends, answered as soon as the limit is passed) and a reply line outside a
// message's data.
TEST_F(Pop3GateScripted, ALineTooLongIsAnsweredWithErrAndTheClose) {
  const std::size_t max = 64 * 1024;
  std::mutex mutex;
  std::vector<std::string> lines;  // the command lines the server got
  ScriptedServer server([&](int fd, const std::string& line) {
    {
      std::lock_guard<std::mutex> lk(mutex);
      lines.push_back(line);
    }
    if (line == "CAPA\r\n") ScriptedServer::Send(fd, "+OK " + std::string(max - 6, 'r') + "\r\n");
    else if (line == "NOOP\r\n") ScriptedServer::Send(fd, "+OK " + std::string(max - 5, 'r') + "\r\n");
    else ScriptedServer::Send(fd, "+OK\r\n");
    return true;
  });
  StartWith(server);
  auto got = [&](const std::string& prefix) {
    std::lock_guard<std::mutex> lk(mutex);
    for (const std::string& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) return l.size();
    return std::size_t(0);
  };
  struct Case {
    const char* name;
    std::string send;  // empty: a command line that never ends
    std::string reply;  // what the client gets after the greeting ("" : the server's own reply line)
    bool closed;
  };
  const std::string tooLong = "-ERR Line too long\r\n";
  const std::vector<Case> cases = {
      {"a command line at the limit", "USER " + std::string(max - 7, 'a') + "\r\n", "+OK\r\n", false},
      {"a command line one byte over", "PASS " + std::string(max - 6, 'a') + "\r\n", tooLong, true},
      {"a command line without an end", "", tooLong, true},
      {"a reply line at the limit", "CAPA\r\n", "+OK " + std::string(max - 6, 'r') + "\r\n", false},
      {"a reply line one byte over", "NOOP\r\n", "-ERR The mail server's reply has a line too long.\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial(listen_);
    ASSERT_GE(fd, 0);
    timeval tv{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string greeting, reply;
    ReadUntilLine(fd, &greeting);
    if (!c.send.empty()) {
      ::send(fd, c.send.data(), c.send.size(), MSG_NOSIGNAL);
    } else {
      // 64 MiB at most, sent until the answer comes: the filter does not wait for an end.
      const std::string chunk(65536, 'x');
      ::send(fd, "APOP ", 5, MSG_NOSIGNAL);
      for (int i = 0; i < 1024; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) break;
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
      }
    }
    if (c.closed) {
      EXPECT_TRUE(ReadAll(fd, &reply));
    } else {
      while (reply.size() < c.reply.size() && reply.find("\r\n") == std::string::npos) {
        std::string more;
        ReadUntilLine(fd, &more);
        if (more.empty()) break;
        reply += more;
      }
    }
    EXPECT_EQ(reply.size(), c.reply.size());
    EXPECT_TRUE(reply == c.reply) << reply.substr(0, 200);
    ::close(fd);
  }
  EXPECT_EQ(got("USER "), max);
  EXPECT_EQ(got("PASS "), 0u);
  EXPECT_EQ(got("APOP "), 0u);
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "command line is longer than 65536", 2, std::chrono::seconds(30)));
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "reply line is longer than 65536", 1, std::chrono::seconds(30)));
}

// A check that fails (the service answers a failure; E_ABORT, the service not ready, is
// named as such): that RETR alone gets the try-again answer, nothing of the message
// reaches the client, and the session goes on with the next message.
TEST_F(Pop3Gate, AFailedCheckGetsTheTryAgainAnswerAndTheSessionGoesOn) {
  StartDovecot({Mail("one", "x\r\n"), Mail("two", "y\r\n"), Mail("three", "z\r\n")});
  Script("message match=one hr=0x80004005\r\nmessage match=three hr=0x80004004\r\n*\r\n");
  StartHost();
  const std::string got = LoggedInPipelined(listen_, "RETR 1\r\nRETR 2\r\nRETR 3\r\nQUIT\r\n");
  const std::string kFailed = "-ERR [SYS/TEMP] The message could not be checked now. Try again later.\r\n";
  const size_t first = got.find(kFailed);
  const size_t two = got.find("X-Vexlor-SpamState: No\r\n\r\ny\r\n.\r\n");
  const size_t third =
      two == std::string::npos
          ? two
          : got.find("-ERR [SYS/TEMP] The message could not be checked now: Vexlor's scanning service is not "
                     "available. Try again later.\r\n",
                     two);
  EXPECT_NE(first, std::string::npos) << got;
  EXPECT_NE(two, std::string::npos) << got;
  EXPECT_NE(third, std::string::npos) << got;
  EXPECT_TRUE(first < two) << got;
  EXPECT_NE(got.find("+OK", third), std::string::npos) << "QUIT answered: " << got;
  EXPECT_EQ(got.find("Subject: one"), std::string::npos) << got;
  EXPECT_EQ(got.find("Subject: three"), std::string::npos) << got;
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "The message could not be checked. The client gets -ERR [SYS/TEMP]",
                                1, std::chrono::seconds(20)));
}

// A message the policy refuses as a whole (spam or a content rule with a removing
// action): that RETR or TOP alone gets -ERR with the reason, and the session goes on, so
// that a client fetching in order gets the messages after it.
TEST_F(Pop3Gate, ARefusedMessageGetsErrWithItsReasonAndTheSessionGoesOn) {
  StartDovecot({Mail("spam one", "buy\r\n"), Mail("ruled two", "rule\r\n"), Mail("fine three", "hello\r\n")});
  Script(
      "message match=spam%20one spam=6,1\r\n"
      "message match=ruled%20two filter=7,0\r\n");
  StartHost();
  const std::string got = LoggedInPipelined(listen_, "RETR 1\r\nTOP 2 0\r\nRETR 3\r\nQUIT\r\n");
  const size_t spam = got.find("-ERR The message is refused: Vexlor took it for spam.\r\n");
  const size_t ruled = got.find("-ERR The message is refused: it matched a content-filtering rule of Vexlor.\r\n");
  const size_t fine = got.find("X-Vexlor-SpamState: No\r\n\r\nhello\r\n.\r\n+OK");
  EXPECT_NE(spam, std::string::npos) << got;
  EXPECT_NE(ruled, std::string::npos) << got;
  EXPECT_NE(fine, std::string::npos) << got;
  EXPECT_TRUE(spam < ruled && ruled < fine) << got;
  EXPECT_EQ(got.find("buy\r\n"), std::string::npos) << got;
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "The message is refused by the policy.", 1, std::chrono::seconds(20)));
}

// A message beyond the held limit: that RETR alone gets -ERR, the mailbox goes on.
TEST_F(Pop3GateScripted, AMessageBeyondTheLimitGetsErrAndTheSessionGoesOn) {
  ScriptedServer server([](int fd, const std::string& line) {
    if (line == "RETR 1\r\n") {
      std::string big = "+OK\r\nSubject: big\r\n\r\n";
      for (int i = 0; i < 20000; ++i) big += std::string(98, i % 2 ? 'x' : '.') + "\r\n";
      ScriptedServer::Send(fd, big + ".\r\n");
    } else if (line == "RETR 2\r\n") {
      ScriptedServer::Send(fd, "+OK\r\n" + kShort);
    } else {
      ScriptedServer::Send(fd, line == "QUIT\r\n" ? "+OK bye\r\n" : "+OK\r\n");
      return line != "QUIT\r\n";
    }
    return true;
  });
  StartWith(server, {{"VXL_POP3_MAX_HELD_BYTES", "1000000"}});
  int fd = Dial(listen_);
  ASSERT_GE(fd, 0);
  ::send(fd, "RETR 1\r\nRETR 2\r\nQUIT\r\n", 22, MSG_NOSIGNAL);
  std::string got;
  ReadAll(fd, &got, 30000);
  ::close(fd);
  EXPECT_EQ(got.rfind("+OK ready\r\n-ERR The message is too large to be checked.\r\n+OK\r\n", 0), 0u) << got.substr(0, 200);
  EXPECT_NE(got.find("X-Vexlor-SpamState: No\r\n\r\nshort\r\n.\r\n+OK bye\r\n"), std::string::npos) << got;
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "exceeds 1000000 bytes", 1, std::chrono::seconds(20)));
}

// A checked message of several MiB goes to the client a few pieces at a time, each after
// earlier ones were written, and what follows it waits: a client that reads slowly gets
// two pipelined retrievals and the reply after them byte for byte and in order.
TEST_F(Pop3GateScripted, ASlowReaderGetsLargeMessagesWholeAndInOrder) {
  std::string body, wire;  // the message's body as stored, and as it goes on the wire
  for (int i = 0; body.size() < (6u << 20); ++i) {
    const std::string line = (i % 3 ? "line " : ".dot ") + std::to_string(i) + std::string(60, 'x') + "\r\n";
    body += line;
    wire += (line[0] == '.' ? "." : "") + line;
  }
  const std::string reply = "+OK\r\nSubject: big\r\n\r\n" + wire + ".\r\n";
  ScriptedServer server([&](int fd, const std::string& line) {
    if (line == "RETR 1\r\n" || line == "RETR 2\r\n") {
      ScriptedServer::Send(fd, reply);
    } else {
      ScriptedServer::Send(fd, line == "QUIT\r\n" ? "+OK bye\r\n" : "+OK\r\n");
      return line != "QUIT\r\n";
    }
    return true;
  });
  StartWith(server);
  const int fd = Dial(listen_);
  ASSERT_GE(fd, 0);
  const int small = 32 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::send(fd, "RETR 1\r\nRETR 2\r\nQUIT\r\n", 22, MSG_NOSIGNAL);
  std::string got;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  char b[16384];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::close(fd);
  const std::string delivered = "+OK\r\nSubject: big\r\nX-Vexlor-SpamState: No\r\n\r\n" + wire + ".\r\n";
  const std::string want = "+OK ready\r\n" + delivered + delivered + "+OK bye\r\n";
  EXPECT_EQ(got.size(), want.size()) << HostLog().substr(0, 4000);
  EXPECT_TRUE(got == want) << "they differ from byte "
                           << std::mismatch(got.begin(), got.end(), want.begin(), want.end()).first - got.begin();
}

// A hostile server, and a client that pipelines AUTH with its initial response.
TEST_F(Pop3GateScripted, NoHostileReplyPassesUnscanned) {
  Script("part match=VIRUS-BODY virus=1,1\r\n");
  ScriptedServer server([](int fd, const std::string& line) {
    if (line.compare(0, 5, "AUTH ") == 0) {
      ScriptedServer::Send(fd, "+OK Logged in.\r\n");
    } else if (line == "RETR 1\r\n") {
      ScriptedServer::Send(fd, "+OK\r\n" + MailWithAttachment("piped", "VIRUS-BODY") + ".\r\n");
    } else if (line == "RETR 2\r\n") {  // the scanned part ends at a bare LF, the rest carries the virus
      ScriptedServer::Send(fd, "+OK\r\n" + Mail("cut", "hello\r\n") + ".\n" +
                                   MailWithAttachment("after", "VIRUS-BODY") + ".\r\n");
    } else if (line == "RETR 3\r\n") {  // a second message that no command asked for
      ScriptedServer::Send(fd, "+OK\r\n" + kShort);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ScriptedServer::Send(fd, "+OK\r\n" + MailWithAttachment("slipped", "VIRUS-BODY") + ".\r\n");
    } else {
      ScriptedServer::Send(fd, "+OK\r\n");
    }
    return true;
  });
  StartWith(server);
  // AUTH with its initial response and RETR in one write: the RETR's reply is scanned.
  int fd = Dial(listen_);
  ASSERT_GE(fd, 0);
  const std::string piped = "AUTH PLAIN AGFsaWNlAHNlY3JldA==\r\nRETR 1\r\nQUIT\r\n";
  ::send(fd, piped.data(), piped.size(), MSG_NOSIGNAL);
  std::string got;
  ReadAll(fd, &got, 3000);
  ::close(fd);
  EXPECT_NE(got.find("+OK Logged in.\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("see the attachment"), std::string::npos) << got;
  EXPECT_EQ(got.find("VIRUS-BODY"), std::string::npos) << got;
  // The other two: the connection ends, nothing of the virus on the way.
  for (const char* cmd : {"RETR 2\r\n", "RETR 3\r\n"}) {
    SCOPED_TRACE(cmd);
    fd = Dial(listen_);
    ASSERT_GE(fd, 0);
    got.clear();
    ReadUntilLine(fd, &got);
    ::send(fd, cmd, std::strlen(cmd), MSG_NOSIGNAL);
    EXPECT_TRUE(ReadAll(fd, &got));
    ::close(fd);
    EXPECT_EQ(got.find("VIRUS-BODY"), std::string::npos) << got;
  }
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "bare LF", 1, std::chrono::seconds(20)));
  EXPECT_TRUE(store_->WaitTrace("pop3gate_1.0", "answer no command", 1, std::chrono::seconds(20)));
}

TEST_F(Pop3GateScripted, ClientsThatVanishOrSendEndlessLines) {
  ScriptedServer server([](int fd, const std::string& line) {
    if (line.compare(0, 4, "RETR") == 0) {
      ScriptedServer::Send(fd, "+OK\r\nSubject: slow\r\n\r\npart");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ScriptedServer::Send(fd, " rest\r\n.\r\n");
      return true;
    }
    ScriptedServer::Send(fd, "-ERR what\r\n");
    return true;
  });
  StartWith(server);
  // Vanishes in the middle of the retrieval.
  int fd = Dial(listen_);
  ::send(fd, "RETR 1\r\n", 8, MSG_NOSIGNAL);
  ::close(fd);
  // Sends an endless line: it passes on, and fwhost's memory stays bounded.
  fd = Dial(listen_);
  std::string line(1 << 20, 'a');
  for (int i = 0; i < 16; ++i) ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  ::close(fd);
  // Others go on.
  fd = Dial(listen_);
  ::send(fd, "RETR 1\r\nQUIT\r\n", 14, MSG_NOSIGNAL);
  std::string got;
  ReadAll(fd, &got, 3000);
  ::close(fd);
  EXPECT_NE(got.find("part rest\r\n.\r\n"), std::string::npos) << got;
  EXPECT_TRUE(host_.Running());
}

// Under a rule with tls=pass.
TEST_F(Pop3GateScripted, AfterStlsTheSessionPassesUntouched) {
  ScriptedServer server([](int fd, const std::string& line) {
    if (line == "STLS\r\n") {
      ScriptedServer::Send(fd, "+OK Begin TLS negotiation\r\n");
      return true;
    }
    // After STLS every line is echoed as it came (stands for the encrypted stream).
    ScriptedServer::Send(fd, line);
    return true;
  });
  StartWith(server, {}, "tls=pass");
  int fd = Dial(listen_);
  const std::string after = "RETR 1\r\n+OK\r\nSubject: x\r\n\r\n.\r\n";
  ::send(fd, "STLS\r\n", 6, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ::send(fd, after.data(), after.size(), MSG_NOSIGNAL);
  std::string got;
  testkit::WaitFor([&] {
    char b[4096];
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n > 0) got.append(b, static_cast<size_t>(n));
    }
    return got.size() >= 11 + 27 + after.size();
  });
  ::close(fd);
  EXPECT_EQ(got, "+OK ready\r\n+OK Begin TLS negotiation\r\n" + after);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(Pop3Gate, ParallelClients) {
  std::vector<std::string> mails;
  for (int i = 0; i < 4; ++i) mails.push_back(MailWithAttachment("p" + std::to_string(i), "data " + std::to_string(i)));
  StartDovecot(mails);
  StartHost();
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      std::string out;
      if (Curl(std::to_string(t % 4 + 1), &out) == 0 && out.find("data " + std::to_string(t % 4)) != std::string::npos)
        ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8) << HostLog();
}

// A retrieval waiting for its scan holds none of fwhost's I/O threads: with two of them and
// three large messages whose scans the scripted service holds, curl retrieves a small one
// (scanned, with its spam state) while all three still wait; they come whole afterwards.
TEST_F(Pop3Gate, RetrievalsWaitingForTheirScansHoldNoIoThread) {
  std::string body = "HELD-FOR-ITS-SCAN\r\n";
  while (body.size() < (1u << 20)) body += std::string(998, 'x') + "\r\n";
  std::vector<std::string> mails;
  for (int i = 0; i < 3; ++i) mails.push_back(Mail("large" + std::to_string(i), body));
  mails.push_back(Mail("small", "a small clean mail\r\n"));
  StartDovecot(mails);
  Script("message match=HELD-FOR-ITS-SCAN sleep=8000\n");
  host_args_ = {"--threads", "2"};
  StartHost();
  std::vector<std::unique_ptr<testkit::Process>> large;
  for (int i = 0; i < 3; ++i)
    large.push_back(std::make_unique<testkit::Process>(
        "/usr/bin/curl",
        testkit::Process::Options{{"-s", "--max-time", "60", "-o", root_ / ("large" + std::to_string(i)),
                                   "pop3://alice:secret@127.0.0.1:" + std::to_string(listen_) + "/" +
                                       std::to_string(i + 1)},
                                  {},
                                  "",
                                  ""}));
  // All three are in their scans (each one's request is logged as it comes).
  const bool held = testkit::WaitFor([&] { return Requests().size() >= 3; }, std::chrono::seconds(30));
  EXPECT_TRUE(held) << HostLog();
  std::string small;
  const int rc = held ? Curl("4", &small) : -1;
  bool stillHeld = true;
  for (auto& p : large) stillHeld = stillHeld && p->Running();
  EXPECT_EQ(rc, 0) << HostLog();
  EXPECT_NE(small.find("a small clean mail"), std::string::npos) << small;
  EXPECT_NE(small.find("X-Vexlor-SpamState: No"), std::string::npos) << small;
  EXPECT_TRUE(stillHeld) << "a large retrieval ended before the small one was served";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(large[i]->Wait(std::chrono::seconds(60)), 0) << i;
    const std::string got = testkit::ReadFile(root_ / ("large" + std::to_string(i)));
    EXPECT_NE(got.find("Subject: large" + std::to_string(i)), std::string::npos) << i;
    EXPECT_GT(got.size(), body.size()) << i;
  }
}

// What the held messages take on disk is bounded per account: two retrievals of one
// account held at once (their server sends slowly) leave too little of its share for a
// third, which gets -ERR [SYS/TEMP] naming the bound while its session goes on; another
// local account's retrieval (poplib as nobody) comes whole meanwhile, and so does the
// refused one asked again once the others are done.
TEST_F(Pop3GateScripted, OneAccountsHeldMessagesMeetItsShareWhileAnotherAccountsPass) {
  if (::geteuid() != 0) GTEST_SKIP() << "plays another local account";
  ASSERT_TRUE(testkit::StoreSet({{"/pop3gate_1.0/Application Settings/Pop3MaxHeldPerAccountMB", 4},
                                 {"/pop3gate_1.0/Application Settings/Pop3MaxHeldTotalMB", 64}}));
  std::string body;
  while (body.size() < (3u << 19)) body += std::string(70, 'b') + "\r\n";  // 1.5 MiB
  const std::string message = "Subject: big\r\n\r\n" + body;
  std::atomic<bool> release{false};
  ScriptedServer server([&](int fd, const std::string& line) {
    if (line == "RETR 1\r\n") {  // the end comes once the test lets it
      ScriptedServer::Send(fd, "+OK\r\n" + message);
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ScriptedServer::Send(fd, ".\r\n");
    } else if (line == "RETR 2\r\n") {
      ScriptedServer::Send(fd, "+OK\r\n" + message + ".\r\n");
    } else {
      ScriptedServer::Send(fd, line == "QUIT\r\n" ? "+OK bye\r\n" : "+OK\r\n");
      return line != "QUIT\r\n";
    }
    return true;
  });
  struct Release {
    std::atomic<bool>& r;
    ~Release() { r = true; }  // before the server ends its sessions, whatever failed
  } releaseAtEnd{release};
  StartWith(server);
  const std::string delivered = "+OK\r\nSubject: big\r\nX-Vexlor-SpamState: No\r\n\r\n" + body + ".\r\n";
  auto retr = [&](const std::string& commands) {
    const int fd = Dial(listen_);
    ::send(fd, commands.data(), commands.size(), MSG_NOSIGNAL);
    return fd;
  };
  const int first = retr("RETR 1\r\nQUIT\r\n"), left = retr("RETR 1\r\n");
  ASSERT_TRUE(store_->WaitTrace("pop3gate_1.0", "it is held in a temporary file", 2, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int third = retr("RETR 2\r\nNOOP\r\nQUIT\r\n");
  std::string got;
  ReadAll(third, &got, 30000);
  ::close(third);
  EXPECT_EQ(got.rfind("+OK ready\r\n-ERR [SYS/TEMP] ", 0), 0u) << got.substr(0, 300);
  EXPECT_NE(got.find("Pop3MaxHeldPerAccountMB"), std::string::npos) << got.substr(0, 300);
  EXPECT_NE(got.find("\r\n+OK\r\n+OK bye\r\n"), std::string::npos) << got.substr(0, 300);
  const char* kClient =
      "import poplib, sys\n"
      "p = poplib.POP3('127.0.0.1', int(sys.argv[1]), timeout=60)\n"
      "resp, lines, octets = p.retr(2)\n"
      "p.quit()\n"
      "sys.stdout.write(str(len(lines)) + ' ' + lines[1].decode() + '\\n')\n";
  testkit::Process::Options o{{"-c", kClient, std::to_string(listen_)}, {}, "/", root_ / "other.log"};
  o.uid = o.gid = 65534;
  testkit::Process client("/usr/bin/python3", o);
  EXPECT_EQ(client.Wait(std::chrono::seconds(60)), 0) << testkit::ReadFile(root_ / "other.log");
  EXPECT_EQ(testkit::ReadFile(root_ / "other.log"),
            std::to_string(body.size() / 72 + 3) + " X-Vexlor-SpamState: No\n");
  // One held retrieval is given up by its client; the other ends whole, and the refused
  // one, asked again, comes whole too.
  ::close(left);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  release = true;
  got.clear();
  ReadAll(first, &got, 30000);
  ::close(first);
  EXPECT_TRUE(got == "+OK ready\r\n" + delivered + "+OK bye\r\n") << got.substr(0, 300);
  const int again = retr("RETR 2\r\nQUIT\r\n");
  got.clear();
  ReadAll(again, &got, 30000);
  ::close(again);
  EXPECT_TRUE(got == "+OK ready\r\n" + delivered + "+OK bye\r\n") << got.substr(0, 300);
}

}  // namespace
}  // namespace pop3test
