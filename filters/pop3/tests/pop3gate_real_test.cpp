// pop3gate end to end with the real scanning service: scansvc in the world of
// its own tests (the store with the default settings, the engine stand-in with
// libclamav over the project's test signatures and a loopback spamd, comphost,
// reqqueue) and the real blobstore; fwhost with pop3gate in front of dovecot.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "mail/charset.h"
#include "../../framework/tests/evasion_mails.h"
#include "../../framework/tests/notice_part.h"
#include "testkit/testkit.h"
#include "busy_service.h"
#include "service_world.h"
#include "testkit/archives.h"
#include "testkit/dovecot.h"

#include <map>
#include <memory>
#include <thread>

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

// With the fields mail clients write (a Date too), so that spamd scores a clean one low,
// in no spam category's range as installed ("Probably spam" begins at 2.0).
std::string Mail(const std::string& subject, const std::string& body, const std::string& headers = "") {
  return "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nDate: Fri, 01 Jan 2027 10:00:00 +0000\r\n" +
         headers + "Subject: " + subject +
         "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + body;
}

class Pop3GateRealService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(world_.Prepare()) << world_.error();
    ASSERT_TRUE(scansvctest::StartService(scansvctest::kScanService));
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
        std::chrono::seconds(90)));
    world_.store_.SetUInt32("/pop3gate_1.0/Settings/LogLevel", 3);
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    folder_ = world_.root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libpop3gate.so")});
  }
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
  }
  void Run(const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << program << ": " << p.Output();
  }
  void StartAll(const std::vector<std::string>& mails, const std::string& wrapper = "") {
    std::string error;
    ASSERT_TRUE(dovecot_.Start(world_.root_ / "dovecot", {{"alice", "secret", mails}}, &error)) << error;
    listen_ = testkit::FreePort();
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                   "pop3 127.0.0.1:" + std::to_string(listen_) + " 127.0.0.1:" +
                                       std::to_string(dovecot_.port()) +
                                       " {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} outbound\n"));
    // With a wrapper: sh -c wrapper, fwhost's path as $0 and its arguments.
    std::vector<std::string> args = {"--linger-ms", "2000"};
    std::string program = folder_ + "/fwhost";
    if (!wrapper.empty()) {
      args.insert(args.begin(), {"-c", wrapper, program});
      program = "/bin/sh";
    }
    ASSERT_TRUE(host_.Start(program, {args, {{"VXL_FILTER_CONNECT_DELAY_MS", "20"}}, folder_,
                                      world_.root_ / "fwhost.log"}));
    ASSERT_TRUE(testkit::WaitFor([&] { return Log().find(" ready (events") != std::string::npos; },
                                 std::chrono::seconds(30)))
        << Log();
  }
  int Curl(const std::string& path, std::string* out, int port = 0) {
    const std::string file = world_.root_ / ("curl" + std::to_string(++curls_));
    testkit::Process p("/usr/bin/curl", {{"-s", "--max-time", "60", "-o", file,
                                          "pop3://alice:secret@127.0.0.1:" + std::to_string(port ? port : listen_) + "/" + path},
                                         {},
                                         "",
                                         file + ".err"});
    const int rc = p.Wait(std::chrono::seconds(90));
    *out = testkit::ReadFile(file);
    return rc;
  }
  std::string Traces() {
    std::string t;
    world_.store_.program().WaitTrace("pop3gate_1.0", "CheckForSpmAndFlt", 2, std::chrono::seconds(8));
    for (auto& l : world_.store_.program().Traces("pop3gate_1.0")) t += l + "\n";
    return t + testkit::ReadFile(vxl::svc::LogFilePath(scansvctest::kScanService));
  }
  std::string Log() { return testkit::ReadFile(world_.root_ / "fwhost.log"); }

  scansvctest::ServiceWorld world_;
  testkit::Dovecot dovecot_;
  testkit::Process host_;
  std::string folder_;
  int listen_ = 0;
  std::atomic<int> curls_{0};  // clients in threads of their own each get files of their own
};

TEST_F(Pop3GateRealService, CleanEicarAndGtubeMail) {
  const std::string clean = Mail("clean", "Hello Alice\r\n");
  const std::string eicar =
      Mail("eicar",
           "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
           "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n\r\n" + kEicar + "\r\n--XYZ--\r\n",
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  const std::string gtube = Mail("gtube", kGtube + "\r\n");
  StartAll({clean, eicar, gtube});
  std::string direct, out;
  ASSERT_EQ(Curl("1", &direct, dovecot_.port()), 0);
  // Until the service is ready it answers E_ABORT, and the filter closes the connection.
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  const size_t blank = direct.find("\r\n\r\n");
  EXPECT_EQ(out, direct.substr(0, blank + 2) + "X-Vexlor-SpamState: No\r\n" + direct.substr(blank + 2));
  // The infected attachment is replaced by the notice attachment of the default profile's action.
  ASSERT_EQ(Curl("2", &out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"eicar.com_infected.txt\""), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
  // GTUBE is "certainly spam", whose installed action deletes: the message is withheld.
  EXPECT_NE(Curl("3", &out), 0) << out;
  // With that category's action "pass": the four spam lines (spamd's score and rules).
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Antispam/AntispamExactlyAction", 2), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("3", &out) == 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)))
      << Traces();
  EXPECT_NE(out.find("X-Vexlor-SpamState: Yes\r\nX-Vexlor-SpamRate: "), std::string::npos) << out;
  EXPECT_NE(out.find("X-Vexlor-SpamReason: GTUBE"), std::string::npos) << out;
  // The spam engine's version as spamd tells it (the protocol of its answers), never empty.
  EXPECT_NE(out.find("X-Vexlor-SpamVersion: spamd SPAMD/"), std::string::npos) << out;
  EXPECT_NE(out.find(kGtube), std::string::npos) << out;
}

// Each retrieved message is one object on the Statistics page, whatever parts it holds:
// clean ones count as clear and skipped, one with an infected part as infected (the part
// replaced by its notice, the profile moving it to quarantine), each once.
TEST_F(Pop3GateRealService, EachMessageCountsOnce) {
  const std::string plain = Mail("plain", "Hello Alice\r\n");
  const auto attached = [](const std::string& name, const std::string& bytes) {
    return Mail(name,
                "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
                "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n\r\n" + bytes + "\r\n--XYZ--\r\n",
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  };
  // A part over the in-memory bound is scanned from a temporary file of its own.
  std::string large;
  while (large.size() < (1u << 20) + 4096) large += "a line of a large attachment\r\n";
  StartAll({plain, attached("clean.bin", "a clean attachment"), attached("eicar.com", kEicar),
            attached("large.bin", large), attached("large-eicar.bin", large + kEicar)});
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  scansvctest::ObjectCounts counts(
      world_.store_,
      {"ScannedObjects_Count", "ClearObjects_Count", "SkippedObjects_Count",
       "InfectedObjects_Count", "KnownViruses_Count", "MovedObjects_Count"});
  // The probes have reached the store once the counts stand still.
  const scansvctest::ObjectCounts::Counts before = counts.Settled();
  const struct {
    const char* number;
    bool infected;
  } cases[] = {{"1", false}, {"2", false}, {"3", true}, {"4", false}, {"5", true}};
  std::int64_t clean = 0, infected = 0;
  for (const auto& c : cases) {
    ASSERT_EQ(Curl(c.number, &out), 0) << c.number;
    EXPECT_EQ(out.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << out;
    ++(c.infected ? infected : clean);
  }
  std::map<std::string, std::int64_t> want = before;
  want["ScannedObjects_Count"] += clean + infected;
  want["ClearObjects_Count"] += clean;
  want["SkippedObjects_Count"] += clean;
  want["InfectedObjects_Count"] += infected;
  want["KnownViruses_Count"] += infected;
  want["MovedObjects_Count"] += infected;
  counts.ExpectMovedTo(before, want);
}

// Each way around the part checks: a boundary of every legal character, text outside the
// parts, a uuencoded block in a text part, MIME nested 100 deep. The whole message is
// scanned once more as one object; what only it finds withholds the message (the
// default profile quarantines an infected object).
TEST_F(Pop3GateRealService, NothingGetsAroundTheScan) {
  const auto cases = evasion::AllCases();
  ASSERT_EQ(cases.size(), evasion::Cases().size() + 9);
  std::vector<std::string> mails = {Mail("clean", "Hello Alice\r\n")};
  for (const auto& c : cases) mails.push_back(evasion::Mail(c));
  StartAll(mails);
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  EXPECT_NE(out.find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << out;
  // Requests to the scanning service, by the two profile look-ups each makes (source and
  // destination) in the components' log. A clean mail costs two: the message's own, which
  // also brings its anti-virus verdict as received, and its one part's; no third for the
  // whole message. A mail infected outside its parts has that third (spam check, two
  // parts, the whole message).
  auto requests = [&] {
    const std::string log = testkit::ReadFile(world_.root_ / "var/scancomponents.log");
    std::size_t n = 0;
    for (std::size_t p = log.find("resolve "); p != std::string::npos; p = log.find("resolve ", p + 1)) ++n;
    return n / 2;
  };
  std::size_t before = requests();
  ASSERT_EQ(Curl("1", &out), 0);
  EXPECT_EQ(requests() - before, 2u);
  ASSERT_EQ(cases[1].name, "preamble");
  before = requests();
  EXPECT_NE(Curl("3", &out), 0);
  EXPECT_EQ(requests() - before, 4u);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const int rc = Curl(std::to_string(i + 2), &out);
    EXPECT_FALSE(evasion::HasVirus(out)) << out;
    if (!cases[i].hidden.empty()) { EXPECT_EQ(out.find(cases[i].hidden), std::string::npos) << out; }
    switch (cases[i].expect) {
      case evasion::Expect::kReplaced:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("_infected.txt\""), std::string::npos) << out;
        if (cases[i].body.find("see the attachment") != std::string::npos) {
          EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
        }
        break;
      case evasion::Expect::kWithheld:
        EXPECT_NE(rc, 0) << out;
        EXPECT_EQ(out, "");
        break;
      case evasion::Expect::kNotice:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(notice::Find(out, evasion::kNoticeSuffix).text.find(evasion::kNoticeReason), std::string::npos)
            << out;
        break;
      case evasion::Expect::kNoVirus:
        break;
    }
  }
  // The incident and the log line name the message.
  EXPECT_TRUE(world_.store_.program().WaitTrace("pop3gate_1.0", "The message (message) preamble is infected", 1,
                                                std::chrono::seconds(10)))
      << Traces();
}

// A mail of about `size` bytes: a text part and an attachment of pseudo-random base64
// lines, then `extra` (more parts), in a multipart.
std::string BigMail(const std::string& subject, std::size_t size, const std::string& extra = "") {
  return Mail(subject, evasion::BigMailBody(size, extra, 54321u), evasion::kBigMailHeaders);
}

// One POP3 session of a raw client: the replies to the commands, read up to each
// reply's end (a multi-line one for RETR).
class RawSession {
 public:
  explicit RawSession(int port) : fd_(testkit::ConnectLoopback(port)) { Read(false); }
  ~RawSession() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  std::string Command(const std::string& line, bool multi = false) {
    const std::string l = line + "\r\n";
    if (::send(fd_, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) return std::string();
    return Read(multi);
  }

 private:
  // A status line; for a multi-line "+OK" the lines up to "." CRLF.
  std::string Read(bool multi) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
      const size_t eol = got_.find("\r\n");
      if (eol != std::string::npos) {
        size_t stop = eol + 2;
        if (multi && got_.compare(0, 3, "+OK") == 0) {
          stop = got_.find("\r\n.\r\n", eol);
          if (stop != std::string::npos) stop += 5;
        }
        if (stop != std::string::npos) {
          std::string reply = got_.substr(0, stop);
          got_.erase(0, stop);
          return reply;
        }
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[65536];
      const ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) break;
      got_.append(b, static_cast<size_t>(n));
    }
    return std::string();
  }
  int fd_;
  std::string got_;
};

// A delivery report arrives with every part, its message/delivery-status part too, byte
// for byte; one that returns EICAR has that attachment replaced and keeps the rest. A
// message withheld as a whole (EICAR in its preamble) gets -ERR with the reason, and the
// session goes on to the next one.
TEST_F(Pop3GateRealService, ADeliveryReportArrivesWithEveryPart) {
  const auto report = [](const std::string& subject, const std::string& returned) {
    return evasion::Mail({subject, evasion::kReportContentType, evasion::DeliveryReportBody(returned),
                          evasion::Expect::kNoVirus});
  };
  const auto cases = evasion::Cases();
  ASSERT_EQ(cases[1].name, "preamble");
  StartAll({report("report", "ZGF0YQ=="), report("infected-report", evasion::kEicarBase64), evasion::Mail(cases[1])});
  std::string direct, out;
  ASSERT_EQ(Curl("1", &direct, dovecot_.port()), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  const size_t blank = direct.find("\r\n\r\n");
  EXPECT_EQ(out, direct.substr(0, blank + 2) + "X-Vexlor-SpamState: No\r\n" + direct.substr(blank + 2));
  ASSERT_EQ(Curl("2", &out), 0);
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  EXPECT_NE(out.find("file.com_infected.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.com\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Status: 5.1.1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
  RawSession s(listen_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("RETR 3", true), "-ERR The message is refused: Vexlor found a virus in it.\r\n");
  const std::string first = s.Command("RETR 1", true);
  EXPECT_NE(first.find("Status: 5.1.1\r\n"), std::string::npos) << first;
  EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
}

// A part that cannot be checked (MIME nested past the model's depth, with the test virus at
// the bottom) is replaced by a notice as an infected one is, with the profile's texts for
// such a part as the store has them: its replacement text and its name suffix. (The profile lets the
// engine look 100 levels deep, so that the message with the notice in its place can be
// checked whole and is delivered.)
TEST_F(Pop3GateRealService, APartThatCannotBeCheckedGetsTheProfilesNotice) {
  const std::string av = scansvctest::kProfiles + "Default/Antivirus/";
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchLevel", 100), 0u);
  ASSERT_EQ(world_.store_.SetString(av + "AntivirusUncheckedFileNameSuffix", "_not_checked.txt"), 0u);
  ASSERT_EQ(world_.store_.SetString(av + "AntivirusUncheckedNewFileBodyTmpl",
                                    "%FEFF%The part %FileName% was %ScanAction% by the mail policy: %Viruses%"),
            0u);
  StartAll({Mail("deep", evasion::Deep(70), "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n")});
  std::string out;
  notice::Part part;
  // Until the service is ready the filter closes the connection; the settings reach it
  // within moments, until then the notice may still carry the texts before.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        if (Curl("1", &out) != 0) return false;
        part = notice::Find(out, "_not_checked.txt");
        return !part.name.empty();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << Log() << Traces() << out;
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  const std::string shown = part.name.substr(0, part.name.size() - std::string("_not_checked.txt").size());
  EXPECT_EQ(shown.find_first_not_of("0."), std::string::npos) << shown;
  EXPECT_EQ(part.text, "The part " + shown +
                           " was deleted by the mail policy: Impossible to check: the object could not be scanned")
      << out;
  EXPECT_EQ(out.find("_unchecked.txt"), std::string::npos) << out;
}

// The notice that takes a part's place says what was found: "infected" for the test virus,
// and for an encrypted zip the profile counts as bad (it could not be checked) its own
// words with the engine's reason, as the Default profile installs them.
TEST_F(Pop3GateRealService, ANoticeSaysInfectedOnlyForAnInfectedPart) {
  ASSERT_EQ(world_.store_.SetBoolean(scansvctest::kProfiles + "Default/Scanner/ScannerTreatPswrdArchivesAsBad", true),
            0u);
  const std::string dir = world_.root_.path();
  ASSERT_TRUE(testkit::WriteFile(dir + "/eicar.com", kEicar));
  ASSERT_TRUE(testkit::ShellIn(dir, "7zz a -tzip -psecret -mem=ZipCrypto secret.zip eicar.com >/dev/null"));
  const auto attached = [](const std::string& name, const std::string& bytes) {
    return Mail(name,
                "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
                "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\n" + enginetest::Base64Lines(bytes) + "--XYZ--\r\n",
                "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  };
  StartAll({attached("eicar.com", kEicar), attached("secret.zip", testkit::ReadFile(dir + "/secret.zip"))});
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  notice::Part part = notice::Find(out, "_infected.txt");
  EXPECT_EQ(part.name, "eicar.com_infected.txt") << out;
  EXPECT_EQ(part.text.find("File eicar.com was infected with a virus and has been moved to quarantine by "), 0u)
      << part.text;
  EXPECT_NE(part.text.find("Eicar-Test-Signature"), std::string::npos) << part.text;

  ASSERT_EQ(Curl("2", &out), 0) << Log();
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  part = notice::Find(out, "_unchecked.txt");
  EXPECT_EQ(part.name, "secret.zip_unchecked.txt") << out;
  EXPECT_EQ(part.text.find("File secret.zip could not be checked for viruses and has been moved to quarantine by "), 0u)
      << part.text;
  EXPECT_NE(part.text.find("Reason:\r\nImpossible to check: encrypted archive"), std::string::npos) << part.text;
  EXPECT_EQ(part.text.find("infected"), std::string::npos) << part.text;
  EXPECT_EQ(out.find("_infected.txt"), std::string::npos) << out;
}

// A message the engine cannot check as a whole (past the profile's greatest archive size of
// 8 KiB even once its attachment is taken out for the notice) is withheld for that retrieval
// with the engine's reason, not as a virus; the session goes on.
TEST_F(Pop3GateRealService, AMessageTheEngineCannotCheckIsRefusedWithItsReason) {
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchSize", 8192), 0u);
  std::string text;
  for (int i = 0; i < 240; ++i) text += std::string(98, 'a' + i % 26) + "\r\n";
  text += "--XYZ\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" + enginetest::Base64Lines(std::string(20000, 'c')) + "--XYZ--\r\n";
  StartAll({Mail("big", text, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n"),
            Mail("small", "Hello Alice\r\n")});
  std::string out;
  // Until the service is ready the filter closes the connection.
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("2", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  RawSession s(listen_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("RETR 1", true),
            "-ERR The message could not be checked: Checking interrupted: too big archive file. Blocked by Vexlor.\r\n");
  EXPECT_NE(s.Command("RETR 2", true).find("Hello Alice"), std::string::npos);
  EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
}

// A RETR or TOP after blanks and tabs: the filter reads it as a RETR (a server that skips
// the blanks would send the message, and it is checked). Dovecot refuses such a line; its
// "-ERR" passes, the session stays in step, and the RETR after it gets the checked message.
TEST_F(Pop3GateRealService, CommandsAfterBlanksKeepTheSessionInStep) {
  const std::string eicar =
      Mail("eicar",
           "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
           "Content-Type: application/octet-stream; name=\"eicar.com\"\r\n\r\n" + kEicar + "\r\n--XYZ--\r\n",
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  StartAll({Mail("clean", "Hello Alice\r\n"), eicar});
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  {
    RawSession direct(dovecot_.port());
    ASSERT_TRUE(direct.ok());
    direct.Command("USER alice");
    direct.Command("PASS secret");
    EXPECT_EQ(direct.Command(" RETR 2", true).compare(0, 4, "-ERR"), 0);
  }
  for (const std::string& line : {std::string(" RETR 2"), std::string("\tretr 2"), std::string(" \tTop 2 100")}) {
    SCOPED_TRACE(line);
    RawSession s(listen_);
    ASSERT_TRUE(s.ok());
    s.Command("USER alice");
    EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
    const std::string refused = s.Command(line, true);
    EXPECT_EQ(refused.compare(0, 4, "-ERR"), 0) << refused;
    EXPECT_EQ(refused.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << refused;
    const std::string got = s.Command("RETR 2", true);
    EXPECT_EQ(got.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << got;
    EXPECT_NE(got.find("eicar.com_infected.txt"), std::string::npos) << got << Traces();
    EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
  }
}

using scansvctest::TemporaryFiles;

// A message over the memory part goes through a temporary file: a clean one is
// delivered byte for byte with its spam line, EICAR in an attachment of one is replaced.
TEST_F(Pop3GateRealService, BigMailsGoThroughATemporaryFile) {
  const std::string infected =
      BigMail("bigvirus", 2 << 20,
              "--XYZ\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n\r\n" + kEicar + "\r\n");
  StartAll({Mail("clean", "Hello Alice\r\n"), BigMail("big", 8 << 20), infected});
  std::string direct, out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  ASSERT_EQ(Curl("2", &direct, dovecot_.port()), 0);
  ASSERT_EQ(Curl("2", &out), 0) << Log();
  const size_t blank = direct.find("\r\n\r\n");
  ASSERT_NE(blank, std::string::npos);
  EXPECT_TRUE(out == direct.substr(0, blank + 2) + "X-Vexlor-SpamState: No\r\n" + direct.substr(blank + 2))
      << out.size() << " bytes against " << direct.size();
  EXPECT_TRUE(world_.store_.program().WaitTrace("pop3gate_1.0", "it is held in a temporary file", 1,
                                                std::chrono::seconds(10)));
  ASSERT_EQ(Curl("3", &out), 0);
  EXPECT_EQ(out.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
  EXPECT_NE(out.find("name=\"eicar.com_infected.txt\""), std::string::npos);
  EXPECT_NE(out.find("name=\"data.bin\""), std::string::npos);
  // Every temporary file of those messages is gone.
  const std::string root = world_.root_.path();
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(root) == 0; }, std::chrono::seconds(10)))
      << TemporaryFiles(root);
}

// No room for the temporary file (fwhost's files limited to 3 MB, so that its writes
// fail as on a full disk): that RETR alone gets -ERR, and the session goes on.
TEST_F(Pop3GateRealService, NoRoomForTheTemporaryFileFailsThatRetrievalAlone) {
  StartAll({Mail("clean", "Hello Alice\r\n"), BigMail("big", 5 << 20), BigMail("fits", 1 << 20)},
           "trap '' XFSZ; exec /usr/bin/prlimit --fsize=3000000 \"$0\" \"$@\"");
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  RawSession s(listen_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("RETR 2", true), "-ERR [SYS/TEMP] There is no room to hold the message for its check.\r\n")
      << Log();
  const std::string fits = s.Command("RETR 3", true);
  EXPECT_EQ(fits.compare(0, 5, "+OK\r\n"), 0) << fits.substr(0, 200);
  EXPECT_NE(fits.find("Subject: fits\r\n"), std::string::npos);
  EXPECT_NE(fits.find("X-Vexlor-SpamState: No\r\n"), std::string::npos);
  const std::string first = s.Command("RETR 1", true);
  EXPECT_NE(first.find("Hello Alice"), std::string::npos) << first;
  EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
}

// The components host gone (killed, and its start refused, so that the file storage cannot
// come back): a message over the memory part cannot be held, and that RETR alone gets the
// try-again answer that names the file storage, not "no room" (the disk is not full).
TEST_F(Pop3GateRealService, FileStorageDownGetsTheTryAgainAnswerThatNamesIt) {
  StartAll({Mail("clean", "Hello Alice\r\n"), BigMail("big", 2 << 20)});
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("2", &out) == 0 && out.find("Subject: big") != std::string::npos; },
                               std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << Log() << Traces();
  const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(componenttest::kHostService)).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\" + componenttest::kHostService,
                               u"Start", SERVICE_DISABLED),
            ERROR_SUCCESS);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)));
  RawSession s(listen_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
  EXPECT_EQ(s.Command("RETR 2", true),
            "-ERR [SYS/TEMP] The message could not be checked now: Vexlor's file storage is not available. Try again "
            "later.\r\n")
      << Log();
}

// The engine, or the scanning service, killed during a session (its start refused, so that
// it cannot come back before the check): a retrieval gets the try-again answer that names
// what is not there, not "no room" (the disk is not full) nor a silent close, for a small
// mail and for one held in a temporary file; the session goes on, and once the part is
// back the mail comes whole.
TEST_F(Pop3GateRealService, EngineOrServiceDownGetsTheTryAgainAnswerThatNamesIt) {
  StartAll({Mail("clean", "Hello Alice\r\n"), BigMail("big", 2 << 20)});
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("2", &out) == 0 && out.find("Subject: big") != std::string::npos; },
                               std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << Log() << Traces();
  {
    SCOPED_TRACE("the engine killed while a RETR is checked, and started again by the scanning service");
    RawSession s(listen_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
    EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
    const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
    ASSERT_GT(pid, 0);
    std::string got;
    std::thread retr([&] { got = s.Command("RETR 2", true); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::kill(pid, SIGKILL);
    retr.join();
    // The check made again with the engine back: the mail whole; or the engine named.
    EXPECT_TRUE((got.compare(0, 5, "+OK\r\n") == 0 && got.find("Subject: big") != std::string::npos) ||
                got ==
                    "-ERR [SYS/TEMP] The message could not be checked now: Vexlor's scanning engine is not available. "
                    "Try again later.\r\n")
        << got.substr(0, 300);
    ASSERT_TRUE(testkit::WaitFor([] { return scansvctest::ServiceState(u"VexlorEngine") == SERVICE_RUNNING; },
                                 std::chrono::seconds(60)));
    EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
  }
  const struct {
    std::u16string service;
    const char* named;
  } cases[] = {{u"VexlorEngine", "scanning engine"}, {scansvctest::kScanService, "scanning service"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    const std::u16string key = vxl::svc::ConfigKey(c.service);
    DWORD start = 0;
    ASSERT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &start), ERROR_SUCCESS);
    ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", SERVICE_DISABLED), ERROR_SUCCESS);
    const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(c.service)).c_str());
    ASSERT_GT(pid, 0);
    RawSession s(listen_);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s.Command("USER alice").compare(0, 3, "+OK"), 0);
    EXPECT_EQ(s.Command("PASS secret").compare(0, 3, "+OK"), 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)));
    const std::string down = std::string("-ERR [SYS/TEMP] The message could not be checked now: Vexlor's ") + c.named +
                             " is not available. Try again later.\r\n";
    for (const char* retr : {"RETR 1", "RETR 2"}) EXPECT_EQ(s.Command(retr, true), down) << retr << Log() << Traces();
    ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", start), ERROR_SUCCESS);
    if (c.service == u"VexlorEngine") {
      ASSERT_TRUE(world_.stand_.StartService()) << world_.stand_.ServiceLog();
    } else {
      ASSERT_TRUE(scansvctest::StartService(scansvctest::kScanService));
    }
    std::string again;
    EXPECT_TRUE(testkit::WaitFor([&] { return (again = s.Command("RETR 1", true)).compare(0, 5, "+OK\r\n") == 0; },
                                 std::chrono::seconds(90), std::chrono::milliseconds(500)))
        << again;
    EXPECT_NE(again.find("Hello Alice"), std::string::npos) << again;
    EXPECT_EQ(s.Command("QUIT").compare(0, 3, "+OK"), 0);
  }
}

// The scanning service as the bottleneck: one scan at a time (ScanWorkers 1; the spam check
// through spamd makes each a slow one). With no room to wait (ScanQueueLength 0) a
// retrieval that finds the scan busy gets "-ERR [SYS/TEMP]" for that RETR alone, never a
// silent close, and the same session then retrieves it; with room to wait every retrieval
// waits for its turn and comes whole.
TEST_F(Pop3GateRealService, BusyScanningServiceAnswersSysTempOrQueues) {
  std::vector<std::string> mails;
  for (int i = 0; i < 4; ++i) mails.push_back(Mail("busy" + std::to_string(i), "Hello Alice, mail " + std::to_string(i) + "\r\n"));
  StartAll(mails);
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("1", &out) == 0; }, std::chrono::seconds(90),
                               std::chrono::milliseconds(500)))
      << Log() << Traces();
  scansvctest::OneScanAtATime turns(world_);
  const char kBusy[] = "-ERR [SYS/TEMP] The message could not be checked now: Vexlor is busy. Try again later.";
  // Four sessions at once, each retrieving one mail, then the same mail once more in the
  // same session: how many got it the first time and how many got the busy reply; anything
  // else fails the test.
  int round = 0;
  auto four = [&](int* whole, int* busy) {
    *whole = *busy = 0;
    std::vector<std::unique_ptr<testkit::Process>> runs;
    std::vector<std::string> files;
    for (int i = 0; i < 4; ++i) {
      files.push_back(world_.root_ / ("busy" + std::to_string(round) + "-" + std::to_string(i)));
      std::string script = "import poplib, sys\n"
                           "p = poplib.POP3('127.0.0.1', " + std::to_string(listen_) + ", timeout=120)\n"
                           "p.user('alice'); p.pass_('secret')\n"
                           "out = open(sys.argv[1], 'w')\n"
                           "for attempt in (1, 2):\n"
                           "    try:\n"
                           "        lines = p.retr(" + std::to_string(i + 1) + ")[1]\n"
                           "        out.write('OK ' + b'\\r\\n'.join(lines).decode() + '\\n'); break\n"
                           "    except poplib.error_proto as e:\n"
                           "        out.write('ERR ' + e.args[0].decode() + '\\n')\n"
                           "p.quit()\n";
      runs.push_back(std::make_unique<testkit::Process>(
          "/usr/bin/python3", testkit::Process::Options{{"-c", script, files.back()}, {}, "", files.back() + ".err"}));
    }
    ++round;
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(runs[i]->Wait(std::chrono::seconds(150)), 0) << testkit::ReadFile(files[i] + ".err");
      const std::string got = testkit::ReadFile(files[i]);
      const std::string mark = "Hello Alice, mail " + std::to_string(i);
      if (got.rfind("OK ", 0) == 0 && got.find(mark) != std::string::npos) {
        ++*whole;
      } else if (got.rfind(std::string("ERR ") + kBusy + "\n", 0) == 0) {
        ++*busy;
        // The session goes on, and a later try gets the mail (or is busy once more).
        const std::string second = got.substr(got.find('\n') + 1);
        EXPECT_TRUE((second.rfind("OK ", 0) == 0 && second.find(mark) != std::string::npos) ||
                    second.rfind(std::string("ERR ") + kBusy, 0) == 0)
            << second;
      } else {
        ADD_FAILURE() << got << testkit::ReadFile(files[i] + ".err");
      }
    }
  };
  turns.ExpectBusyThenServed(four, "retrieval", [&] { return Traces(); });
}

// POP3 has no envelope: a spam message to be redirected arrives marked for the junk folder
// (and the incident says moved to junk), a curable attachment arrives cured, and with
// anti-spam off no spam state is written.
TEST_F(Pop3GateRealService, RedirectBecomesJunkCureDeliversAndNoStateWithoutTheCheck) {
  const std::string marker = "VXL-CURABLE-TEST-MARKER-7c1d";
  const std::string curable =
      Mail("curable",
           "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
           "Content-Type: application/octet-stream; name=\"file.bin\"\r\n\r\nhead " + marker + " tail\r\n--XYZ--\r\n",
           "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
  const std::string gtube = Mail("gtube", kGtube + "\r\n");
  StartAll({curable, gtube});
  const std::string antispam = scansvctest::kProfiles + "Default/Antispam/";
  ASSERT_EQ(world_.store_.SetString(antispam + "AntispamRedirectAddress", "trap@example.org"), 0u);
  ASSERT_EQ(world_.store_.SetInt32(antispam + "AntispamExactlyAction", 7), 0u);
  std::string out;
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("2", &out) == 0 && out.find("X-Vexlor-Junk: Yes\r\n") != std::string::npos; },
                               std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << out << Log() << Traces();
  EXPECT_NE(out.find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(kGtube), std::string::npos) << out;
  const std::string incidents = testkit::ReadFile(world_.root_ / "var/scancomponents.log");
  EXPECT_NE(incidents.find("| POP3 | SpamScore: "), std::string::npos) << incidents;
  EXPECT_NE(incidents.find("| 8 |"), std::string::npos) << incidents;
  EXPECT_EQ(incidents.find("| 7 |"), std::string::npos) << incidents;
  // The installed Cure for curable objects.
  ASSERT_EQ(Curl("1", &out), 0);
  EXPECT_EQ(out.find(marker), std::string::npos) << out;
  EXPECT_NE(out.find("name=\"file.bin\""), std::string::npos) << out;
  EXPECT_EQ(out.find("_infected.txt"), std::string::npos) << out;
  const std::string cured = "head " + std::string(marker.size(), ' ') + " tail";
  std::string encoded;
  RodOdeda::Base64Encode(encoded, cured.data(), cured.size());
  EXPECT_NE(out.find(encoded.substr(0, 40)), std::string::npos) << out;
  // Anti-spam off: no spam state.
  ASSERT_EQ(world_.store_.SetBoolean(antispam + "AntispamEnable", false), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return Curl("2", &out) == 0 && out.find("X-Vexlor-SpamState") == std::string::npos; },
                               std::chrono::seconds(30), std::chrono::milliseconds(500)))
      << out;
  EXPECT_EQ(out.find("X-Vexlor-Junk"), std::string::npos) << out;
}

}  // namespace
