// smtpgate end to end with the real scanning service: scansvc in the world of its
// own tests (the store with the default settings, the engine stand-in with
// libclamav over the project's test signatures and a loopback spamd, comphost,
// reqqueue) and the real blobstore; fwhost with smtpgate in front of aiosmtpd, or
// of a private postfix relaying to smtp-sink.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <functional>
#include <map>
#include <thread>

#include "../../framework/tests/evasion_mails.h"
#include "../../framework/tests/notice_part.h"
#include "fixture.h"
#include "framework/line_reader.h"
#include "mail/charset.h"
#include "busy_service.h"
#include "service_world.h"
#include "testkit/archives.h"
#include "testkit/postfix.h"

namespace {

using namespace smtptest;

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
const std::string kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
const std::string kAntispam = scansvctest::kProfiles + "Default/Antispam/";

class SmtpGateRealService : public Gate {
 protected:
  void SetUp() override {
    root_ = world_.root_.path();
    ASSERT_TRUE(world_.Prepare()) << world_.error();
    ASSERT_TRUE(scansvctest::StartService(scansvctest::kScanService));
    ASSERT_TRUE(testkit::WaitFor(
        [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
        std::chrono::seconds(90)));
    world_.store_.SetUInt32("/smtpgate_1.0/Settings/LogLevel", 3);
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")});
    InstallGate();
  }
  void TearDown() override {
    StopGate();
    postfix_.Stop();
    sink_.Stop();
  }

  // Until the service is ready it refuses calls and the filter closes the
  // connection: sends the mail until it goes through.
  void SendWhenReady(const std::string& mail, std::vector<std::string> extra = {}) {
    ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(mail, extra) == 0; }, std::chrono::seconds(120),
                                 std::chrono::milliseconds(500)))
        << HostLog() << Traces();
  }
  // Sets the action of the default profile's "Probably" and "Exactly" spam ranges, where
  // GTUBE and listed senders score. "Unlikely spam" (the Default range, from score 1) keeps
  // its installed Skip: its action applies to every mail scored in it, the clean mails of
  // these tests too.
  void SetSpamActions(std::int32_t action) {
    for (const char* range : {"Probably", "Exactly"})
      ASSERT_EQ(world_.store_.SetInt32(kAntispam + "Antispam" + range + "Action", action), 0u);
  }
  std::vector<std::string> TraceLines() { return world_.store_.program().Traces("smtpgate_1.0"); }
  std::string Traces() {
    std::string t;
    for (auto& l : TraceLines()) t += l + "\n";
    return t + testkit::ReadFile(vxl::svc::LogFilePath(scansvctest::kScanService));
  }

  scansvctest::ServiceWorld world_;
  testkit::Postfix postfix_;
  testkit::SmtpSink sink_;
};

TEST_F(SmtpGateRealService, CleanMailEicarAndGtubeAsTheProfileSays) {
  StartServer();
  StartHost();
  const std::string clean = Mail("clean", "Hello Alice\r\n");
  ASSERT_EQ(Swaks(clean, {}, server_port_), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  SendWhenReady(clean);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_EQ(Stored(2), WithSpamState(Stored(1), "X-Vexlor-SpamState: No\r\n"));

  // EICAR attached by swaks: replaced by the notice attachment; its bytes never reach the server.
  ASSERT_TRUE(testkit::WriteFile(root_ + "/eicar.com", kEicar));
  ASSERT_EQ(Swaks("", {"--attach", "@" + root_ + "/eicar.com", "--body", "see the attachment"}), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(3).empty(); }));
  EXPECT_EQ(Stored(3).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << Stored(3);
  EXPECT_EQ(Stored(3).find("WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FS"), std::string::npos) << Stored(3);
  EXPECT_NE(Stored(3).find("eicar.com_infected.txt"), std::string::npos) << Stored(3);
  EXPECT_NE(Stored(3).find("see the attachment"), std::string::npos) << Stored(3);
  // A raw client that pipelines DATA with the message, its end and QUIT, without
  // waiting for the 354: the message is held and scanned all the same.
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n" +
               MailWithAttachment("piped", kEicar) + ".\r\nQUIT\r\n");
  const std::string replies = ReadUntil(fd, "221", 30000);
  ::close(fd);
  EXPECT_NE(replies.find("250 OK stored"), std::string::npos) << replies;
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(4).empty(); }));
  EXPECT_EQ(Stored(4).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << Stored(4);
  EXPECT_NE(Stored(4).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(4);
  EXPECT_NE(Stored(4).find("see the attachment"), std::string::npos) << Stored(4);

  // GTUBE with a deleting spam action: the server gets nothing, the client a 550 reply.
  const std::string gtube = Mail("gtube", kGtube + "\r\n");
  SetSpamActions(1);
  ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(gtube) != 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // (A message the settings had not reached yet may have gone through as marked.)
  int next = 5;
  while (!Stored(next).empty()) ++next;
  std::string refused;
  EXPECT_NE(Swaks(gtube, {}, 0, &refused), 0);
  // A permanent answer with the reason: the sender returns the mail, it does not retry it.
  EXPECT_NE(refused.find("<** 550 5.7.1 The message is refused: Vexlor took it for spam."), std::string::npos)
      << refused;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(Stored(next).empty()) << Stored(next);

  // Action 2: marked with the four spam lines.
  SetSpamActions(2);
  ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(gtube) == 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)))
      << Traces();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
  const std::string marked = Stored(next++);
  EXPECT_NE(marked.find("X-Vexlor-SpamState: Yes\r\nX-Vexlor-SpamRate: "), std::string::npos) << marked;
  EXPECT_NE(marked.find("X-Vexlor-SpamReason: GTUBE"), std::string::npos) << marked;
  // The spam engine's version as spamd tells it (the protocol of its answers), never empty.
  EXPECT_NE(marked.find("X-Vexlor-SpamVersion: spamd SPAMD/"), std::string::npos) << marked;
  EXPECT_NE(marked.find("Subject: gtube\r\n"), std::string::npos) << marked;

  // Action 4: a new Subject as well.
  SetSpamActions(4);
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        if (Swaks(gtube) != 0 || !testkit::WaitFor([&] { return !Stored(next).empty(); })) return false;
        return Stored(next++).find("Subject: gtube\r\n") == std::string::npos;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)))
      << Traces();
  const std::string renamed = Stored(next - 1);
  EXPECT_NE(renamed.find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << renamed;
  EXPECT_NE(renamed.find("\r\nSubject: "), std::string::npos) << renamed;
}

// Each message is one object on the Statistics page, whatever parts it holds: clean ones
// count as clear and skipped, one with an infected part as infected (the part replaced by
// its notice), each once.
TEST_F(SmtpGateRealService, EachMessageCountsOnce) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("ready", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  scansvctest::ObjectCounts counts(
      world_.store_,
      {"ScannedObjects_Count", "ClearObjects_Count", "SkippedObjects_Count",
       "InfectedObjects_Count", "KnownViruses_Count", "DeletedObjects_Count",
       "MovedObjects_Count", "SpamMessages_Count"});
  // The start's probe has reached the store once the counts stand still.
  const scansvctest::ObjectCounts::Counts before = counts.Settled();
  struct Case {
    std::string mail;
    bool infected;
  };
  // A part over the in-memory bound is scanned from a temporary file of its own.
  std::string large;
  while (large.size() < (1u << 20) + 4096) large += "a line of a large attachment\r\n";
  const Case cases[] = {{Mail("plain", "Hello Alice\r\n"), false},
                        {MailWithAttachment("attached", "a clean attachment\r\n"), false},
                        {MailWithAttachment("infected", kEicar), true},
                        {MailWithAttachment("large", large), false},
                        {MailWithAttachment("large-infected", large + kEicar + "\r\n"), true}};
  std::int64_t clean = 0, infected = 0;
  int next = 2;
  for (const Case& c : cases) {
    ASSERT_EQ(Swaks(c.mail), 0) << HostLog();
    ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
    EXPECT_EQ(Stored(next++).find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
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

TEST_F(SmtpGateRealService, PostfixPipeliningWithoutChunkingAndStarttls) {
  ASSERT_TRUE(testkit::Postfix::Available());
  std::string error;
  ASSERT_TRUE(sink_.Start(root_ + "/sink", true, &error)) << error;
  const auto tls = Certificate();
  ASSERT_TRUE(postfix_.Start(root_ + "/postfix", sink_.port(), tls.first, tls.second, &error)) << error;
  StartHost("outbound", "user=CORP\\alice", {}, postfix_.port());
  std::string direct, through;
  // Postfix offers PIPELINING and CHUNKING; through smtpgate CHUNKING is gone.
  ASSERT_EQ(Swaks(Mail("direct", "x\r\n"), {"--pipeline"}, postfix_.port(), &direct), 0) << direct;
  EXPECT_NE(direct.find("250-PIPELINING"), std::string::npos) << direct;
  EXPECT_NE(direct.find("CHUNKING"), std::string::npos) << direct;
  SendWhenReady(Mail("piped", "line one\r\n.dot line\r\n"), {"--pipeline"});
  ASSERT_EQ(Swaks(Mail("piped2", "line two\r\n"), {"--pipeline"}, 0, &through), 0) << through;
  EXPECT_NE(through.find("250-PIPELINING"), std::string::npos) << through;
  EXPECT_EQ(through.find("CHUNKING"), std::string::npos) << through;
  auto sunk = [&](const std::string& subject) {
    for (const std::string& m : sink_.Messages())
      if (m.find("Subject: " + subject + "\r\n") != std::string::npos) return m;
    return std::string();
  };
  ASSERT_TRUE(testkit::WaitFor([&] { return !sunk("piped2").empty(); }, std::chrono::seconds(30))) << postfix_.Log();
  EXPECT_NE(sunk("piped").find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << sunk("piped");
  EXPECT_NE(sunk("piped").find("\r\n.dot line\r\n"), std::string::npos) << sunk("piped");
  EXPECT_NE(sunk("piped2").find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << sunk("piped2");

  // Postfix offers STARTTLS; through smtpgate it is not offered, and a client that asks
  // gets 454 from the filter: the session stays in the clear and its mails are scanned.
  EXPECT_NE(direct.find("STARTTLS"), std::string::npos) << direct;
  EXPECT_EQ(through.find("STARTTLS"), std::string::npos) << through;
  std::string optional, required;
  ASSERT_EQ(Swaks(MailWithAttachment("optional", kEicar), {"--tlso"}, 0, &optional), 0) << optional;
  EXPECT_NE(optional.find("Host did not advertise STARTTLS"), std::string::npos) << optional;
  EXPECT_NE(Swaks(Mail("required", "x\r\n"), {"--tls"}, 0, &required), 0) << required;
  EXPECT_NE(required.find("Host did not advertise STARTTLS"), std::string::npos) << required;
  // Python's smtplib as scripts use it (TLS when the server offers it), and a client that
  // sends STARTTLS all the same: the filter answers it, and the session goes on in the clear.
  const std::string script =
      "import smtplib, sys\n"
      "s = smtplib.SMTP('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
      "s.ehlo()\n"
      "if s.has_extn('starttls'):\n"
      "    s.starttls(); s.ehlo()\n"
      "print(s.docmd('STARTTLS'))\n"
      "s.sendmail('sender@example.com', ['alice@example.com'], open(sys.argv[2], 'rb').read())\n"
      "s.quit()\n";
  ASSERT_TRUE(testkit::WriteFile(root_ + "/send.py", script));
  ASSERT_TRUE(testkit::WriteFile(root_ + "/smtplib.eml", MailWithAttachment("smtplib", kEicar)));
  testkit::Process python("/usr/bin/python3", {{root_ + "/send.py", std::to_string(listen_), root_ + "/smtplib.eml"},
                                               {}, "", root_ + "/smtplib.log"});
  ASSERT_EQ(python.Wait(std::chrono::seconds(60)), 0) << testkit::ReadFile(root_ + "/smtplib.log");
  EXPECT_NE(testkit::ReadFile(root_ + "/smtplib.log").find("(454, b'4.7.0 TLS not available')"), std::string::npos)
      << testkit::ReadFile(root_ + "/smtplib.log");
  for (const char* subject : {"optional", "smtplib"}) {
    ASSERT_TRUE(testkit::WaitFor([&] { return !sunk(subject).empty(); }, std::chrono::seconds(30))) << postfix_.Log();
    EXPECT_FALSE(evasion::HasVirus(sunk(subject))) << sunk(subject);
    EXPECT_NE(sunk(subject).find("file.bin_infected.txt"), std::string::npos) << sunk(subject);
  }

  // A rule that lets TLS sessions pass: STARTTLS is offered and delivered unscanned; the
  // two debug lines in the order STARTTLS, 220, and the line that says it was not scanned.
  host_.Stop(std::chrono::seconds(20));
  StartHost("outbound", "user=CORP\\alice tls=pass", {}, postfix_.port());
  std::string passed;
  // (the new host's filter starts in a moment: until then connections are refused)
  ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(Mail("secret", "x\r\n"), {"--tls"}, 0, &passed) == 0; },
                               std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << passed << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !sunk("secret").empty(); }, std::chrono::seconds(30))) << postfix_.Log();
  EXPECT_EQ(sunk("secret").find("X-Vexlor-SpamState"), std::string::npos) << sunk("secret");
  ASSERT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "its mail is not scanned", 1,
                                                std::chrono::seconds(10)))
      << Traces();
  std::size_t request = 0, accepted = 0, n = 0;
  for (const std::string& l : TraceLines()) {
    ++n;
    if (!request && l.find("STARTTLS Security layer activation request") != std::string::npos) request = n;
    if (!accepted && l.find("220 Begin TLS negotiation") != std::string::npos) accepted = n;
  }
  EXPECT_GT(request, 0u);
  EXPECT_GT(accepted, request);
}

// Postfix reads a command after blanks and tabs, in any case: so does the filter. A DATA
// so written, with the message in the same write, is held and checked (EICAR replaced,
// the spam line added); a BDAT so written closes both sides, and postfix gets none of it.
TEST_F(SmtpGateRealService, PostfixCommandsAfterBlanksAreReadAsPostfixReadsThem) {
  ASSERT_TRUE(testkit::Postfix::Available());
  std::string error;
  ASSERT_TRUE(sink_.Start(root_ + "/sink", true, &error)) << error;
  ASSERT_TRUE(postfix_.Start(root_ + "/postfix", sink_.port(), "", "", &error)) << error;
  StartHost("outbound", "user=CORP\\alice", {}, postfix_.port());
  auto sunk = [&](const std::string& subject) {
    for (const std::string& m : sink_.Messages())
      if (m.find("Subject: " + subject + "\r\n") != std::string::npos) return m;
    return std::string();
  };
  SendWhenReady(Mail("ready", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !sunk("ready").empty(); }, std::chrono::seconds(30))) << postfix_.Log();
  const std::string envelope = "EHLO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\n";
  int n = 0;
  for (const std::string& data : {std::string(" DATA"), std::string("\tdata"), std::string(" \t Data")}) {
    SCOPED_TRACE(data);
    const std::string subject = "blank" + std::to_string(++n);
    const int fd = Connect(listen_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, envelope + data + "\r\n" + MailWithAttachment(subject, kEicar) + ".\r\nQUIT\r\n");
    const std::string replies = ReadUntil(fd, "221", 30000);
    ::close(fd);
    EXPECT_NE(replies.find("354"), std::string::npos) << replies;
    ASSERT_TRUE(testkit::WaitFor([&] { return !sunk(subject).empty(); }, std::chrono::seconds(30)))
        << replies << postfix_.Log() << HostLog();
    const std::string got = sunk(subject);
    EXPECT_EQ(got.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << got;
    EXPECT_NE(got.find("_infected.txt"), std::string::npos) << got;
    EXPECT_NE(got.find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << got;
  }
  for (const std::string& bdat : {std::string(" BDAT"), std::string("\tbdat")}) {
    SCOPED_TRACE(bdat);
    const std::string subject = "chunk" + std::to_string(++n);
    const std::string mail = MailWithAttachment(subject, kEicar);
    const int fd = Connect(listen_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, envelope + bdat + " " + std::to_string(mail.size()) + " LAST\r\n" + mail + "QUIT\r\n");
    EXPECT_TRUE(Closed(fd, 20000));
    ::close(fd);
  }
  EXPECT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "sent BDAT", 2, std::chrono::seconds(10))) << Traces();
  // A mail after them arrives; the BDAT mails never do.
  SendWhenReady(Mail("after", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !sunk("after").empty(); }, std::chrono::seconds(30))) << postfix_.Log();
  EXPECT_EQ(sunk("chunk4"), "");
  EXPECT_EQ(sunk("chunk5"), "");
}

// A message the policy refuses gets the permanent 550 with its reason and the session
// goes on: postfix never sees its DATA, the next message on the same connection reaches
// the sink, the refused one never does. Step by step, and all in one write.
TEST_F(SmtpGateRealService, PostfixARefusedMessageLeavesTheSessionToTheNext) {
  ASSERT_TRUE(testkit::Postfix::Available());
  std::string error;
  ASSERT_TRUE(sink_.Start(root_ + "/sink", true, &error)) << error;
  ASSERT_TRUE(postfix_.Start(root_ + "/postfix", sink_.port(), "", "", &error)) << error;
  SetSpamActions(1);
  StartHost("outbound", "user=CORP\\alice", {}, postfix_.port());
  auto sunk = [&](const std::string& subject) {
    for (const std::string& m : sink_.Messages())
      if (m.find("Subject: " + subject + "\r\n") != std::string::npos) return m;
    return std::string();
  };
  SendWhenReady(Mail("ready", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(Mail("settled", kGtube + "\r\n")) != 0; },
                               std::chrono::seconds(30), std::chrono::milliseconds(500)));
  const std::string envelope = "MAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n";
  const std::string kRefused = "550 5.7.1 The message is refused: Vexlor took it for spam.";
  // Step by step, each reply waited for.
  {
    const int fd = Connect(listen_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, "EHLO c\r\n" + envelope);
    std::string replies = ReadUntil(fd, "354", 30000);
    ASSERT_NE(replies.find("354"), std::string::npos) << replies;
    Send(fd, Mail("spam-stepwise", kGtube + "\r\n") + ".\r\n");
    replies = ReadUntil(fd, kRefused, 60000);
    EXPECT_NE(replies.find(kRefused), std::string::npos) << replies << HostLog();
    Send(fd, envelope);
    replies = ReadUntil(fd, "354", 30000);
    ASSERT_NE(replies.find("354"), std::string::npos) << replies;
    Send(fd, Mail("clean-stepwise", "hello\r\n") + ".\r\nQUIT\r\n");
    replies = ReadUntil(fd, "221", 60000);
    ::close(fd);
    EXPECT_NE(replies.find("250 2.0.0"), std::string::npos) << replies;
    EXPECT_NE(replies.find("221"), std::string::npos) << replies;
  }
  // A fast client: both messages, their commands and QUIT in one write.
  {
    const int fd = Connect(listen_);
    ASSERT_GE(fd, 0);
    ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
    Send(fd, "EHLO c\r\n" + envelope + Mail("spam-piped", kGtube + "\r\n") + ".\r\n" + envelope +
                 Mail("clean-piped", "hello\r\n") + ".\r\nQUIT\r\n");
    const std::string replies = ReadUntil(fd, "221", 60000);
    ::close(fd);
    const std::size_t refused = replies.find(kRefused);
    EXPECT_NE(refused, std::string::npos) << replies << HostLog();
    EXPECT_NE(replies.find("250 2.0.0", refused == std::string::npos ? 0 : refused), std::string::npos) << replies;
    // The replies come in the order of the commands: EHLO's, MAIL's, RCPT's and the 354
    // before the refused message's 550.
    for (const char* before : {"250-", "250 2.1.0", "250 2.1.5", "354"})
      EXPECT_LT(replies.find(before), refused) << before << " after the 550:\n" << replies;
  }
  for (const char* clean : {"clean-stepwise", "clean-piped"})
    EXPECT_TRUE(testkit::WaitFor([&] { return !sunk(clean).empty(); }, std::chrono::seconds(30)))
        << clean << postfix_.Log() << HostLog();
  EXPECT_EQ(sunk("spam-stepwise"), "");
  EXPECT_EQ(sunk("spam-piped"), "");
  EXPECT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "the session goes on", 3, std::chrono::seconds(10)))
      << Traces();
}

TEST_F(SmtpGateRealService, AStoppedScanningServiceGets451NamingItUntilItIsBack) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  ASSERT_TRUE(vxl::svc::StopService(scansvctest::kScanService, 30000));
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_STOPPED; },
      std::chrono::seconds(30)));
  // A raw client: at the end of the message it is told to try again, the service named,
  // and both sockets close.
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  Send(fd, Mail("second", "y\r\n") + ".\r\n");
  std::string after = ReadUntil(fd, "\r\n", 20000);
  EXPECT_EQ(after,
            "451 4.3.0 The message could not be checked now: Vexlor's scanning service is not available. Try again "
            "later.\r\n");
  EXPECT_TRUE(Closed(fd, 20000));
  ::close(fd);
  EXPECT_TRUE(Stored(2).empty()) << Stored(2);
  // Back (started here, or already by an activation of the message's check): the
  // next message is scanned.
  if (scansvctest::ServiceState(scansvctest::kScanService) != SERVICE_RUNNING)
    scansvctest::StartService(scansvctest::kScanService);
  ASSERT_TRUE(testkit::WaitFor(
      [&] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
      std::chrono::seconds(90)));
  SendWhenReady(Mail("third", "z\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("Subject: third"), std::string::npos) << Stored(2);
  EXPECT_NE(Stored(2).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(2);
}

// The engine killed and its start refused: a message gets the try-again answer that names
// the engine (the sender tries again), the server gets nothing of it, and once the engine
// is back the next message arrives.
TEST_F(SmtpGateRealService, EngineDownGets451NamingIt) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const std::u16string key = vxl::svc::ConfigKey(u"VexlorEngine");
  DWORD start = 0;
  ASSERT_EQ(vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Start", &start), ERROR_SUCCESS);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", SERVICE_DISABLED), ERROR_SUCCESS);
  const int pid = std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(u"VexlorEngine")).c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(20)));
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  Send(fd, Mail("second", "y\r\n") + ".\r\n");
  EXPECT_EQ(ReadUntil(fd, "\r\n", 30000),
            "451 4.3.0 The message could not be checked now: Vexlor's scanning engine is not available. Try again "
            "later.\r\n");
  EXPECT_TRUE(Closed(fd, 20000));
  ::close(fd);
  EXPECT_TRUE(Stored(2).empty()) << Stored(2);
  ASSERT_EQ(vxl::reg::SetDword(HKEY_LOCAL_MACHINE, key, u"Start", start), ERROR_SUCCESS);
  ASSERT_TRUE(world_.stand_.StartService()) << world_.stand_.ServiceLog();
  SendWhenReady(Mail("third", "z\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("Subject: third"), std::string::npos) << Stored(2);
}

// The scanning service as the bottleneck: one scan at a time (ScanWorkers 1; the spam check
// through spamd makes each a slow one). With no room to wait (ScanQueueLength 0) a message
// that finds the scan busy gets "451 4.3.0 ... Try again later." (the sender tries again),
// never a close with no reply, and the server gets nothing of it; with room to wait every
// message waits for its turn and arrives.
TEST_F(SmtpGateRealService, BusyScanningServiceAnswers451OrQueues) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  scansvctest::OneScanAtATime turns(world_);
  const std::string busyReply = "451 4.3.0 The message could not be checked now: Vexlor is busy. Try again later.";
  std::vector<std::string> delivered;
  int round = 0;
  // Four messages at once: how many were taken (250) and how many got the busy reply;
  // anything else fails the test.
  auto four = [&](int* whole, int* busy) {
    *whole = *busy = 0;
    std::vector<std::unique_ptr<testkit::Process>> runs;
    std::vector<std::string> files, subjects;
    for (int i = 0; i < 4; ++i) {
      subjects.push_back("busy" + std::to_string(round) + "-" + std::to_string(i));
      files.push_back(root_ + "/" + subjects.back());
      ASSERT_TRUE(testkit::WriteFile(files.back() + ".eml", Mail(subjects.back(), "Hello Alice\r\n")));
      runs.push_back(std::make_unique<testkit::Process>(
          "/usr/bin/swaks",
          testkit::Process::Options{{"--server", "127.0.0.1:" + std::to_string(listen_), "--from", "sender@example.com",
                                     "--to", "alice@example.com", "--timeout", "120", "--data",
                                     "@" + files.back() + ".eml"},
                                    {},
                                    "",
                                    files.back() + ".log"}));
    }
    ++round;
    for (int i = 0; i < 4; ++i) {
      const int rc = runs[i]->Wait(std::chrono::seconds(150));
      const std::string log = testkit::ReadFile(files[i] + ".log");
      if (rc == 0) {
        ++*whole;
        delivered.push_back(subjects[i]);
      } else if (log.find("<** " + busyReply) != std::string::npos) {
        ++*busy;
      } else {
        ADD_FAILURE() << "rc " << rc << ": " << log;
      }
    }
  };
  turns.ExpectBusyThenServed(four, "message", [&] { return Traces(); });
  // The server got each message that was taken, and only those (the first one besides).
  std::string all;
  for (int n = 1; !Stored(n).empty(); ++n) all += Stored(n);
  for (const std::string& subject : delivered)
    EXPECT_NE(all.find("Subject: " + subject + "\r\n"), std::string::npos) << subject;
  std::size_t stored = 0;
  for (int n = 1; !Stored(n).empty(); ++n) ++stored;
  EXPECT_EQ(stored, delivered.size() + 1);
}

// Each way around the part checks (see the POP3 filter's test): what the whole-message
// scan alone finds withholds the message: the client gets a 550 reply, the connection
// closes and the server stores nothing.
TEST_F(SmtpGateRealService, NothingGetsAroundTheScan) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  int next = 2;
  const auto cases = evasion::AllCases();
  ASSERT_EQ(cases.size(), evasion::Cases().size() + 9);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string log;
    const int rc = Swaks(evasion::Mail(c), {}, 0, &log);
    std::string stored;
    if (rc == 0) {
      EXPECT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
      stored = Stored(next++);
    }
    EXPECT_FALSE(evasion::HasVirus(stored)) << stored;
    if (!c.hidden.empty()) { EXPECT_EQ(stored.find(c.hidden), std::string::npos) << stored; }
    switch (c.expect) {
      case evasion::Expect::kReplaced:
        EXPECT_EQ(rc, 0) << HostLog();
        EXPECT_NE(stored.find("_infected.txt\""), std::string::npos) << stored;
        if (c.body.find("see the attachment") != std::string::npos) {
          EXPECT_NE(stored.find("see the attachment"), std::string::npos) << stored;
        }
        break;
      case evasion::Expect::kWithheld:
        EXPECT_NE(rc, 0) << stored;
        EXPECT_NE(log.find("<** 550 5.7.1 The message is refused: Vexlor found a virus in it."), std::string::npos)
            << log;
        break;
      case evasion::Expect::kNotice:
        EXPECT_EQ(rc, 0);
        EXPECT_NE(notice::Find(stored, evasion::kNoticeSuffix).text.find(evasion::kNoticeReason), std::string::npos)
            << stored;
        break;
      case evasion::Expect::kNoVirus:
        break;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(Stored(next).empty()) << Stored(next);
  EXPECT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "The message (message) preamble is infected", 1,
                                                std::chrono::seconds(10)))
      << Traces();
}

// A delivery report arrives with every part, its message/delivery-status part too, byte
// for byte; one that returns EICAR has that attachment replaced and keeps the rest.
TEST_F(SmtpGateRealService, ADeliveryReportArrivesWithEveryPart) {
  StartServer();
  StartHost();
  const auto report = [](const std::string& subject, const std::string& returned) {
    return evasion::Mail({subject, evasion::kReportContentType, evasion::DeliveryReportBody(returned),
                          evasion::Expect::kNoVirus});
  };
  const std::string clean = report("report", "ZGF0YQ==");
  ASSERT_EQ(Swaks(clean, {}, server_port_), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  SendWhenReady(clean);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_EQ(Stored(2), WithSpamState(Stored(1), "X-Vexlor-SpamState: No\r\n"));
  ASSERT_EQ(Swaks(report("infected-report", evasion::kEicarBase64)), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(3).empty(); }));
  const std::string out = Stored(3);
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  EXPECT_NE(out.find("file.com_infected.txt"), std::string::npos) << out;
  EXPECT_NE(out.find("Content-Type: message/delivery-status\r\n\r\nReporting-MTA: dns; mx.example.com\r\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Status: 5.1.1\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("see the attachment"), std::string::npos) << out;
}

// A part that cannot be checked (MIME nested past the model's depth, with the test virus at
// the bottom) is replaced by a notice as an infected one is, with the profile's texts for
// such a part as the store has them: its replacement text and its name suffix. (The profile lets the
// engine look 100 levels deep, so that the message with the notice in its place can be
// checked whole and is delivered.)
TEST_F(SmtpGateRealService, APartThatCannotBeCheckedGetsTheProfilesNotice) {
  const std::string av = scansvctest::kProfiles + "Default/Antivirus/";
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchLevel", 100), 0u);
  ASSERT_EQ(world_.store_.SetString(av + "AntivirusUncheckedFileNameSuffix", "_not_checked.txt"), 0u);
  ASSERT_EQ(world_.store_.SetString(av + "AntivirusUncheckedNewFileBodyTmpl",
                                    "%FEFF%The part %FileName% was %ScanAction% by the mail policy: %Viruses%"),
            0u);
  StartServer();
  StartHost();
  const std::string deep = Mail("deep", evasion::Deep(70), "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b0\r\n");
  int n = 0;
  notice::Part part;
  // The settings reach the scanning service within moments: until then the notice may
  // still carry the texts before.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        if (Swaks(deep) != 0 || !testkit::WaitFor([&] { return !Stored(n + 1).empty(); })) return false;
        part = notice::Find(Stored(++n), "_not_checked.txt");
        return !part.name.empty();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << HostLog() << Traces() << Stored(n);
  const std::string out = Stored(n);
  EXPECT_FALSE(evasion::HasVirus(out)) << out;
  const std::string shown = part.name.substr(0, part.name.size() - std::string("_not_checked.txt").size());
  EXPECT_EQ(shown.find_first_not_of("0."), std::string::npos) << shown;
  EXPECT_EQ(part.text, "The part " + shown +
                           " was deleted by the mail policy: Impossible to check: the object could not be scanned")
      << out;
  EXPECT_EQ(out.find("_unchecked.txt"), std::string::npos) << out;
}

// A mail with `data` attached in base64 as `name`.
std::string MailAttaching(const std::string& subject, const std::string& name, const std::string& data) {
  return Mail(subject,
              "--XYZ\r\nContent-Type: text/plain\r\n\r\nsee the attachment\r\n--XYZ\r\n"
              "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n" + enginetest::Base64Lines(data) + "--XYZ--\r\n",
              "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n");
}

// Objects the engine stops at a limit could not be checked: never delivered as clean. The
// test file in zips nested 16 and 20 deep (past the nesting limit), and, with the profile's
// greatest archive size at 8 KiB, a clean attachment and one with the test file behind
// 20 KB: each is taken out for the notice, or the mail withheld, and no byte of it arrives.
// A mail withheld as a whole is refused with the engine's reason, never as a virus.
TEST_F(SmtpGateRealService, ObjectsPastTheEnginesLimitsNeverArrive) {
  ASSERT_EQ(world_.store_.SetInt32(scansvctest::kProfiles + "Default/Scanner/ScannerMaxArchSize", 8192), 0u);
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"deep16.zip", enginetest::NestedZip(kEicar, 16)},
      {"deep20.zip", enginetest::NestedZip(kEicar, 20)},
      {"nothing-inside16.zip", enginetest::NestedZip("a clean text", 16)},
      {"padded.bin", std::string(20000, 'p') + kEicar},
      {"clean-big.bin", std::string(20000, 'c')},
  };
  int next = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = enginetest::Base64Lines(c.data);
    std::string log;
    const int rc = Swaks(MailAttaching(c.name, c.name, c.data), {}, 0, &log);
    if (rc != 0) {
      EXPECT_NE(log.find("<** 550 5.7.1 The message could not be checked: Checking interrupted: too "),
                std::string::npos)
          << log;
      EXPECT_NE(log.find(". Blocked by Vexlor."), std::string::npos) << log;
      EXPECT_EQ(log.find("found a virus"), std::string::npos) << log;
    }
    // A small mail after it: once it is stored, the one before had its turn.
    ASSERT_EQ(Swaks(Mail(std::string("after-") + c.name, "x\r\n")), 0) << HostLog();
    std::string stored;
    if (rc == 0) stored = Stored(next++);
    ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
    EXPECT_NE(Stored(next++).find(std::string("Subject: after-") + c.name), std::string::npos);
    EXPECT_EQ(stored.find(encoded.substr(0, 76)), std::string::npos) << stored;
    EXPECT_EQ(stored.find(encoded.substr(encoded.size() / 2, 60)), std::string::npos) << stored;
    if (rc == 0) {
      EXPECT_NE(stored.find(std::string(c.name) + "_unchecked.txt"), std::string::npos) << stored;
    }
  }
  // A message still past the limit once its part is taken out (24 KB of text before the
  // parts): withheld, with the engine's reason, not as a virus.
  std::string text;
  for (int i = 0; i < 240; ++i) text += std::string(98, 'a' + i % 26) + "\r\n";
  text += "--XYZ\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
          "Content-Transfer-Encoding: base64\r\n\r\n" + enginetest::Base64Lines(std::string(20000, 'c')) + "--XYZ--\r\n";
  std::string log;
  EXPECT_NE(Swaks(Mail("big-text", text, "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n"),
                  {}, 0, &log),
            0)
      << log;
  EXPECT_EQ(log.find("found a virus"), std::string::npos) << log;
  EXPECT_NE(log.find("<** 550 5.7.1 The message could not be checked: Checking interrupted: too big archive file. "
                     "Blocked by Vexlor."),
            std::string::npos)
      << log;
  ASSERT_EQ(Swaks(Mail("after-big-text", "x\r\n")), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
  EXPECT_NE(Stored(next++).find("Subject: after-big-text"), std::string::npos);
  EXPECT_TRUE(Stored(next).empty()) << Stored(next);
}

// The notice that takes a part's place says what was found: "infected" for the test virus,
// and for an encrypted zip the profile counts as bad (it could not be checked) its own
// words with the engine's reason, as the Default profile installs them.
TEST_F(SmtpGateRealService, ANoticeSaysInfectedOnlyForAnInfectedPart) {
  ASSERT_EQ(world_.store_.SetBoolean(scansvctest::kProfiles + "Default/Scanner/ScannerTreatPswrdArchivesAsBad", true), 0u);
  ASSERT_TRUE(testkit::WriteFile(root_ + "/eicar.com", kEicar));
  ASSERT_TRUE(testkit::ShellIn(root_, "7zz a -tzip -psecret -mem=ZipCrypto secret.zip eicar.com >/dev/null"));
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  int next = 2;
  for (const char* file : {"eicar.com", "secret.zip"}) {
    SCOPED_TRACE(file);
    ASSERT_EQ(Swaks("", {"--attach", "@" + root_ + "/" + file, "--body", "see the attachment"}), 0) << HostLog();
    ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
    const std::string out = Stored(next++);
    EXPECT_FALSE(evasion::HasVirus(out)) << out;
    if (std::string(file) == "eicar.com") {
      const notice::Part part = notice::Find(out, "_infected.txt");
      EXPECT_EQ(part.name, "eicar.com_infected.txt") << out;
      EXPECT_EQ(part.text.find("File eicar.com was infected with a virus and has been moved to quarantine by "), 0u)
          << part.text;
      EXPECT_NE(part.text.find("Eicar-Test-Signature"), std::string::npos) << part.text;
    } else {
      const notice::Part part = notice::Find(out, "_unchecked.txt");
      EXPECT_EQ(part.name, "secret.zip_unchecked.txt") << out;
      EXPECT_EQ(part.text.find("File secret.zip could not be checked for viruses and has been moved to quarantine by "),
                0u)
          << part.text;
      EXPECT_NE(part.text.find("Reason:\r\nImpossible to check: encrypted archive"), std::string::npos) << part.text;
      EXPECT_EQ(part.text.find("infected"), std::string::npos) << part.text;
      EXPECT_EQ(out.find("_infected.txt"), std::string::npos) << out;
    }
  }
}

// The spam categories as the console sets them, with the ranges as installed (they
// overlap): the most specific one holding the score acts. GTUBE and a black-listed sender
// (10000) are "certainly spam", whose Block withholds them, while "unlikely spam" would
// only pass them.
TEST_F(SmtpGateRealService, TheMostSpecificSpamCategoryActs) {
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamDefaultAction", 2), 0u);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamProbablyAction", 4), 0u);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamExactlyAction", 5), 0u);
  ASSERT_EQ(world_.store_.SetBoolean(kAntispam + "AntispamBWLEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(kAntispam + "AntispamBWL", "-blocked@example.net"), 0u);
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_NE(Stored(1).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(1);
  const std::string gtube = Mail("gtube", kGtube + "\r\n");
  const std::string blocked =
      "From: Someone <blocked@example.net>\r\nTo: alice@example.com\r\nSubject: listed\r\n"
      "Message-ID: <listed@example.net>\r\n\r\nShall we meet at noon?\r\n";
  int next = 2;
  for (const std::string* mail : {&gtube, &blocked}) {
    EXPECT_NE(Swaks(*mail), 0) << Stored(next) << Traces();
    // A small clean mail after it: once it is stored, the one before had its turn.
    ASSERT_EQ(Swaks(Mail("after", "x\r\n")), 0) << HostLog();
    ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
    EXPECT_NE(Stored(next++).find("Subject: after\r\n"), std::string::npos);
  }
  EXPECT_TRUE(Stored(next).empty()) << Stored(next);
  // "Certainly spam" set to pass: GTUBE arrives marked, its subject unchanged.
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamExactlyAction", 2), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return Swaks(gtube) == 0; }, std::chrono::seconds(30),
                               std::chrono::milliseconds(500)));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
  EXPECT_NE(Stored(next).find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << Stored(next);
  EXPECT_NE(Stored(next).find("\r\nSubject: gtube\r\n"), std::string::npos) << Stored(next);
}

// A spam check that cannot be made (spamd down) is no "not spam": the mail arrives unmarked,
// the scanning service traces the error, and the anti-virus check still runs.
TEST_F(SmtpGateRealService, ASpamCheckThatCannotBeMadeMarksNothing) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  EXPECT_NE(Stored(1).find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << Stored(1);
  world_.stand_.StopSpamd();
  const std::string kUnchecked = "The message could not be checked for spam";
  auto traced = [&] {
    std::size_t n = 0;
    for (const auto& l : world_.store_.program().Traces("VexlorScanSrv_1.0"))
      if (l.find(kUnchecked) != std::string::npos) ++n;
    return n;
  };
  const std::size_t before = traced();
  int next = 2;
  for (const std::string& mail :
       {Mail("unchecked", "Hello again\r\n"), Mail("gtube", kGtube + "\r\n"),
        MailWithAttachment("infected", "see below\r\n" + kEicar)}) {
    ASSERT_EQ(Swaks(mail), 0) << HostLog() << Traces();
    ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(next).empty(); }));
    const std::string stored = Stored(next++);
    EXPECT_EQ(stored.find("X-Vexlor-SpamState"), std::string::npos) << stored;
    EXPECT_EQ(stored.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << stored;
  }
  EXPECT_NE(Stored(next - 1).find("file.bin_infected.txt"), std::string::npos) << Stored(next - 1);
  EXPECT_TRUE(testkit::WaitFor([&] { return traced() >= before + 3; }, std::chrono::seconds(30))) << Traces();
}

// A mail of about `size` bytes: a text part and an attachment of pseudo-random base64
// lines, then `extra` (more parts), in a multipart.
std::string BigMail(const std::string& subject, std::size_t size, const std::string& extra = "") {
  return Mail(subject, evasion::BigMailBody(size, extra, 12345u), evasion::kBigMailHeaders);
}

using scansvctest::TemporaryFiles;

// A message over the memory part goes through a temporary file: a clean one arrives byte
// for byte (with its spam line), EICAR in an attachment of one is still replaced.
// fwhost's memory lines (peak, anonymous and file-backed resident), for the log.
std::string MemoryOf(pid_t pid) {
  std::string out;
  std::istringstream in(testkit::ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 6, "VmHWM:") == 0 || line.compare(0, 8, "RssAnon:") == 0 || line.compare(0, 8, "RssFile:") == 0)
      out += line + " ";
  return out;
}

TEST_F(SmtpGateRealService, BigMailsGoThroughATemporaryFile) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  // The size in MiB can be set for a measurement (VXL_TEST_BIG_MAIL_MIB; fwhost's memory is printed).
  const char* mib = std::getenv("VXL_TEST_BIG_MAIL_MIB");
  const std::size_t size = (mib && std::atoi(mib) > 0 ? static_cast<std::size_t>(std::atoi(mib)) : 8) << 20;
  std::printf("fwhost before: %s\n", MemoryOf(host_.pid()).c_str());
  const std::string big = BigMail("big", size);
  ASSERT_EQ(Swaks(big, {}, server_port_), 0);
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  std::string log;
  ASSERT_EQ(Swaks(big, {}, 0, &log), 0) << log << HostLog() << Traces();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(3).empty(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(Stored(3) == WithSpamState(Stored(2), "X-Vexlor-SpamState: No\r\n"))
      << Stored(3).size() << " bytes against " << Stored(2).size();
  std::printf("fwhost after a %zu-byte mail: %s\n", big.size(), MemoryOf(host_.pid()).c_str());
  EXPECT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "it is held in a temporary file", 1,
                                                std::chrono::seconds(10)));

  const std::string infected =
      BigMail("bigvirus", 2 << 20,
              "--XYZ\r\nContent-Type: application/octet-stream; name=\"eicar.com\"\r\n\r\n" + kEicar + "\r\n");
  ASSERT_EQ(Swaks(infected), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(4).empty(); }, std::chrono::seconds(60)));
  const std::string stored = Stored(4);
  EXPECT_EQ(stored.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos);
  EXPECT_NE(stored.find("eicar.com_infected.txt"), std::string::npos);
  EXPECT_NE(stored.find("name=\"data.bin\""), std::string::npos);
  EXPECT_NE(stored.find("X-Vexlor-SpamState: No\r\n"), std::string::npos);
  // Every temporary file of those messages is gone.
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(root_) == 0; }, std::chrono::seconds(10)))
      << TemporaryFiles(root_);
}

// No room for the temporary file (fwhost's files limited to 3 MB, so that its writes
// fail as on a full disk): the client gets 452 for that message, not a dropped
// connection; a message that fits still goes through.
TEST_F(SmtpGateRealService, NoRoomForTheTemporaryFileGives452) {
  StartServer();
  wrapper_ = {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=3000000 \"$0\" \"$@\""};
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const int fd = Connect(listen_);
  ASSERT_GE(fd, 0);
  ASSERT_NE(ReadUntil(fd, "\r\n").find("220"), std::string::npos);
  Send(fd, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd, "354").find("354"), std::string::npos);
  Send(fd, isa::DotStuffed(BigMail("toobig", 5 << 20).data(), BigMail("toobig", 5 << 20).size()));
  const std::string reply = ReadUntil(fd, "\r\n", 60000);
  EXPECT_EQ(reply, "452 4.3.1 Insufficient system storage\r\n") << HostLog();
  EXPECT_TRUE(Closed(fd, 20000));
  ::close(fd);
  // One that fits as received but not with its spam line: the rebuilt message finds no
  // room, and that too is a 452.
  std::string edge = Mail("edge", "");
  while (edge.size() < 3000000 - 10 - 80) edge += std::string(78, 'e') + "\r\n";
  edge += std::string(3000000 - 10 - edge.size() - 2, 'f') + "\r\n";
  ASSERT_EQ(edge.size(), 3000000u - 10);
  const int fd2 = Connect(listen_);
  ASSERT_GE(fd2, 0);
  ASSERT_NE(ReadUntil(fd2, "\r\n").find("220"), std::string::npos);
  Send(fd2, "HELO c\r\nMAIL FROM:<sender@example.com>\r\nRCPT TO:<alice@example.com>\r\nDATA\r\n");
  ASSERT_NE(ReadUntil(fd2, "354").find("354"), std::string::npos);
  Send(fd2, isa::DotStuffed(edge.data(), edge.size()));
  EXPECT_EQ(ReadUntil(fd2, "\r\n", 60000), "452 4.3.1 Insufficient system storage\r\n") << HostLog();
  EXPECT_TRUE(Closed(fd2, 20000));
  ::close(fd2);
  // A mail that fits the limit still goes through (in a file over 500,000 bytes).
  ASSERT_EQ(Swaks(BigMail("fits", 1 << 20)), 0) << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }, std::chrono::seconds(60)));
  EXPECT_NE(Stored(2).find("Subject: fits\r\n"), std::string::npos);
}


// One message's DATA through a raw client: the reply to its end (the first line).
std::string SendRaw(int port, const std::string& mail, int ms = 60000) {
  return SendWire(port, isa::DotStuffed(mail.data(), mail.size()), ms);
}

int PidOf(const std::u16string& service) {
  return std::atoi(testkit::ReadFile(vxl::svc::PidFilePath(service)).c_str());
}

// A temporary folder (a small file system) with room for the held message and its decoded
// attachment but not for the attachment's scan copy: the check failed for want of room, so
// the message gets the try-again answer, never a delivery with the part taken out or a
// notice; with room again the same message arrives whole.
TEST_F(SmtpGateRealService, APartWhoseScanCopyFindsNoRoomGets452NeverANotice) {
  StartServer();
  const std::string tmp = root_ + "/smalltmp";
  ::mkdir(tmp.c_str(), 0755);
  if (::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=6m") != 0) GTEST_SKIP() << "no tmpfs: " << std::strerror(errno);
  StartHost("outbound", "user=CORP\\alice", {{"TMPDIR", tmp}});
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const std::string big = BigMail("big", 2800000);
  ASSERT_EQ(Swaks(big, {}, server_port_), 0);  // as the server gets it unfiltered
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }, std::chrono::seconds(60)));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(SendRaw(listen_, big), "452 4.3.1 Insufficient system storage\r\n") << i << HostLog();
  EXPECT_TRUE(Stored(3).empty()) << Stored(3).substr(0, 2000);
  EXPECT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "errno 28", 1, std::chrono::seconds(10))) << Traces();
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(tmp) == 0; }, std::chrono::seconds(10)));
  ::umount2(tmp.c_str(), MNT_DETACH);
  // Room again: the message arrives as sent, with its spam line only.
  std::string log;
  ASSERT_EQ(Swaks(big, {}, 0, &log), 0) << log << HostLog();
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(3).empty(); }, std::chrono::seconds(60)));
  EXPECT_TRUE(Stored(3) == WithSpamState(Stored(2), "X-Vexlor-SpamState: No\r\n")) << Stored(3).size();
  EXPECT_EQ(Stored(3).find("_infected.txt"), std::string::npos);
}

// The file storage's own bound of what its files hold at once (1 MB here): a mail held in
// a file passes it at its rebuild, whose file the storage refuses; the client gets the
// try-again 452 naming that bound, the server nothing, and no file is left. With the bound
// raised the same mail passes.
TEST_F(SmtpGateRealService, TheFileStoragesOwnBoundGets452NamingItAndLeavesNoFile) {
  const std::string bound = "/VexlorFileStorage_1.0/Application Settings/FileStorageMaxTotalMB";
  ASSERT_EQ(world_.store_.SetUInt32(bound, 1), 0u);
  StartServer();
  StartHost();
  SendWhenReady(Mail("clean", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const std::string big = BigMail("past", 3 << 19);
  const std::string reply = SendRaw(listen_, big);
  EXPECT_EQ(reply.compare(0, 9, "452 4.3.1"), 0) << reply << HostLog() << Traces();
  EXPECT_NE(reply.find("FileStorageMaxTotalMB"), std::string::npos) << reply;
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(root_) == 0; }, std::chrono::seconds(10)))
      << TemporaryFiles(root_);
  EXPECT_TRUE(Stored(2).empty());
  // The storage reads its bound again within 5 s.
  ASSERT_EQ(world_.store_.SetUInt32(bound, 64), 0u);
  std::string again;
  EXPECT_TRUE(testkit::WaitFor([&] { return (again = SendRaw(listen_, big)).compare(0, 3, "250") == 0; },
                               std::chrono::seconds(30), std::chrono::seconds(1)))
      << again;
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(Stored(2) == WithSpamState(big, "X-Vexlor-SpamState: No\r\n"));
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(root_) == 0; }, std::chrono::seconds(10)));
}

// fwhost stopped while a mail is in its check (the scanning service stopped by SIGSTOP
// holds the call): the stop waits for that check rather than ending under it. Once the
// service goes on, the check ends, its connection is closed without the mail, the host
// ends well within its stop time-out, and the mail's held file is gone.
TEST_F(SmtpGateRealService, AHostStoppedDuringACheckWaitsForItWithinItsBound) {
  StartServer();
  host_args_ = {"--stop-timeout-ms", "20000"};
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const int pid = PidOf(scansvctest::kScanService);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::string reply = "none";
  std::thread client([&] { reply = SendRaw(listen_, BigMail("held", 3 << 19), 60000); });
  ASSERT_TRUE(world_.store_.program().WaitTrace("smtpgate_1.0", "it is held in a temporary file", 1,
                                                std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto t0 = std::chrono::steady_clock::now();
  host_.Signal(SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const bool waited = host_.Running();
  ::kill(pid, SIGCONT);
  const int rc = host_.Wait(std::chrono::seconds(40));
  const auto took = std::chrono::steady_clock::now() - t0;
  client.join();
  EXPECT_TRUE(waited) << "the stop did not wait for the check\n" << HostLog();
  EXPECT_EQ(rc, 0) << HostLog();
  EXPECT_LT(took, std::chrono::seconds(15)) << HostLog();
  EXPECT_NE(HostLog().find("stop: the checks in flight ended"), std::string::npos) << HostLog();
  EXPECT_EQ(reply.find("250"), std::string::npos) << reply;
  EXPECT_TRUE(testkit::WaitFor([&] { return TemporaryFiles(root_) == 0; }, std::chrono::seconds(10)))
      << TemporaryFiles(root_);
  EXPECT_TRUE(Stored(2).empty());
}

// The scanning service hung (SIGSTOP; no supervisor here kills it): each message gets the
// busy answer once its call's deadline passes (here the scan queue's time-out, 3 s, the
// deadline's default), not a wait as long as the hang; the server gets nothing. Going on
// again, the service scans the next messages.
TEST_F(SmtpGateRealService, AHungScanningServiceGetsTheBusyAnswerByTheDeadline) {
  ASSERT_EQ(world_.store_.SetUInt32(scansvctest::kSettings + "ScanQueueTimeout", 3), 0u);
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const int pid = PidOf(scansvctest::kScanService);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  std::string replies[3];
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::thread> clients;
    for (int i = 0; i < 3; ++i)
      clients.emplace_back([&, i] { replies[i] = SendRaw(listen_, Mail("hung" + std::to_string(i), "y\r\n"), 60000); });
    for (auto& c : clients) c.join();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  ::kill(pid, SIGCONT);
  for (auto& r : replies)
    EXPECT_EQ(r, "451 4.3.0 The message could not be checked now: Vexlor is busy. Try again later.\r\n") << HostLog();
  EXPECT_LT(took, std::chrono::seconds(20));
  EXPECT_TRUE(Stored(2).empty()) << Stored(2);
  SendWhenReady(Mail("after", "z\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(2).empty(); }));
  EXPECT_NE(Stored(2).find("Subject: after"), std::string::npos);
  EXPECT_EQ(PidOf(scansvctest::kScanService), pid);
}

// The engine hung (SIGSTOP): the engine client notices that it answers nothing within its
// time-out, kills it and starts it again; the scanning service itself stays (same process).
// Meanwhile each message is scanned on the new engine or gets the try-again answer that
// names the engine, never a delivery unchecked; the clean one arrives whole and the EICAR
// attachment never does.
TEST_F(SmtpGateRealService, AHungEngineIsRestartedWhileTheServiceStays) {
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "x\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  const int service = PidOf(scansvctest::kScanService);
  const int engine = PidOf(u"VexlorEngine");
  ASSERT_GT(engine, 0);
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  const std::string clean = MailWithAttachment("clean-hung", "a clean attachment\r\n");
  const std::string infected = MailWithAttachment("eicar-hung", kEicar);
  const char kEngineDown[] =
      "451 4.3.0 The message could not be checked now: Vexlor's scanning engine is not available. Try again "
      "later.\r\n";
  std::string replies[2];
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::thread a([&] { replies[0] = SendRaw(listen_, clean, 90000); });
    std::thread b([&] { replies[1] = SendRaw(listen_, infected, 90000); });
    a.join();
    b.join();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
  for (auto& r : replies) EXPECT_TRUE(r.rfind("250", 0) == 0 || r == kEngineDown) << r << Traces();
  // Tried again until it goes through (a sender's queue does so).
  SendWhenReady(clean);
  SendWhenReady(infected);
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(engine, 0) != 0; }, std::chrono::seconds(10)));
  EXPECT_NE(PidOf(u"VexlorEngine"), engine);
  EXPECT_EQ(PidOf(scansvctest::kScanService), service);
  bool sawClean = false, sawInfected = false;
  for (int n = 2; !Stored(n).empty(); ++n) {
    const std::string m = Stored(n);
    EXPECT_EQ(m.find("EICAR-STANDARD-ANTIVIRUS-TEST-FILE"), std::string::npos) << n;
    if (m.find("Subject: clean-hung") != std::string::npos) {
      sawClean = true;
      // As sent, with the spam line (the server ends what it stores with its own line end).
      auto trimmed = [](std::string t) {
        while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
        return t;
      };
      EXPECT_EQ(trimmed(m), trimmed(WithSpamState(clean, "X-Vexlor-SpamState: No\r\n")));
    }
    if (m.find("Subject: eicar-hung") != std::string::npos) {
      sawInfected = true;
      EXPECT_NE(m.find("file.bin_infected.txt"), std::string::npos) << m;
    }
  }
  EXPECT_TRUE(sawClean);
  EXPECT_TRUE(sawInfected);
  EXPECT_TRUE(world_.store_.program().WaitTrace("VexlorScanSrv_1.0", "does not answer: it is stopped and started again",
                                                1, std::chrono::seconds(10)))
      << Traces();
}

// What the console offers for mail is what arrives, one setting after the other with
// traffic behind each: a curable attachment delivered cured, a suspicious one skipped
// as it is, a spam message redirected (only the redirect address gets it) or marked for
// the junk folder, each category acting on the score in its range, the envelope deciding
// the lists, and no spam state where no spam check ran. The incidents and counters say
// what was done.
TEST_F(SmtpGateRealService, EveryActionIsCarriedOutAsReported) {
  const std::string antivirus = scansvctest::kProfiles + "Default/Antivirus/";
  const std::string vars = scansvctest::kApp + "Application Statistics/Variables/";
  auto counter = [&](const std::string& name) { return world_.store_.Number(vars + name + "_Count"); };
  auto incidents = [&] { return testkit::ReadFile(root_ + "/var/scancomponents.log"); };
  StartServer();
  StartHost();
  SendWhenReady(Mail("first", "Hello Alice\r\n"));
  ASSERT_TRUE(testkit::WaitFor([&] { return !Stored(1).empty(); }));
  int next = 2;
  // Sends the mail until what arrives for it satisfies `done` (a setting reaches the
  // service a moment after it is stored); the stored mail.
  auto deliver = [&](const std::string& mail, std::vector<std::string> extra,
                     const std::function<bool(const std::string&)>& done) {
    std::string got;
    testkit::WaitFor(
        [&] {
          if (Swaks(mail, extra) != 0) return false;
          if (!testkit::WaitFor([&] { return !Stored(next).empty(); })) return false;
          got = Stored(next++);
          return done(got);
        },
        std::chrono::seconds(30), std::chrono::milliseconds(300));
    return got;
  };
  auto envelope = [&](int n) { return testkit::ReadFile(mails_ + "/mail-" + std::to_string(n) + ".env"); };

  // "For curable objects: Cure": the part arrives with the marker cured (blanked), under
  // its own name, no notice in its place.
  const std::string marker = "VXL-CURABLE-TEST-MARKER-7c1d";
  ASSERT_EQ(world_.store_.SetInt32(antivirus + "AntivirusCurableAction", 3), 0u);
  const std::string cured = "head " + std::string(marker.size(), ' ') + " tail";
  std::string encoded;
  RodOdeda::Base64Encode(encoded, cured.data(), cured.size());
  std::string got = deliver(MailWithAttachment("curable", "head " + marker + " tail"), {}, [&](const std::string& m) {
    return m.find(encoded.substr(0, 40)) != std::string::npos;
  });
  EXPECT_EQ(got.find(marker), std::string::npos) << got;
  EXPECT_NE(got.find(encoded.substr(0, 40)), std::string::npos) << got;
  EXPECT_NE(got.find("filename=\"file.bin\""), std::string::npos) << got;
  EXPECT_EQ(got.find("_infected.txt"), std::string::npos) << got;
  EXPECT_EQ(got.find("could not be scanned"), std::string::npos) << got;
  EXPECT_TRUE(testkit::WaitFor([&] { return counter("CuredObjects") >= 1; }, std::chrono::seconds(30))) << counter("CuredObjects");
  EXPECT_NE(incidents().find("| Vexlor.Test.Curable | 3 |"), std::string::npos) << incidents();

  // "For suspicious objects: Skip": the heuristic find arrives as it was sent.
  ASSERT_EQ(world_.store_.SetInt32(antivirus + "AntivirusSuspiciousAction", 2), 0u);
  const std::string heuristic = "VXL-HEURISTIC-TEST-MARKER-5e2a";
  got = deliver(MailWithAttachment("suspicious", "x " + heuristic + " y"), {},
                [&](const std::string& m) { return m.find(heuristic) != std::string::npos; });
  EXPECT_NE(got.find("x " + heuristic + " y"), std::string::npos) << got;
  EXPECT_EQ(got.find("_infected.txt"), std::string::npos) << got;

  // Redirect: the spam goes to the redirect address alone, with the filter's envelope.
  const std::string gtube = Mail("gtube", kGtube + "\r\n");
  ASSERT_EQ(world_.store_.SetString(kAntispam + "AntispamRedirectAddress", "trap@example.org"), 0u);
  SetSpamActions(7);
  got = deliver(gtube, {"--to", "alice@example.com,bob@example.com"},
                [&](const std::string&) { return envelope(next - 1).find("trap@example.org") != std::string::npos; });
  EXPECT_EQ(envelope(next - 1), "sender@example.com\ntrap@example.org\n") << got;
  EXPECT_NE(got.find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << got;
  EXPECT_TRUE(testkit::WaitFor([&] { return counter("RedirectedMessages") >= 1; }, std::chrono::seconds(30)));
  // The next message of the session has the client's own envelope again.
  SetSpamActions(8);
  // Move to junk: the message keeps its recipients and carries the field a junk rule reads.
  got = deliver(gtube, {}, [&](const std::string& m) { return m.find("X-Vexlor-Junk: Yes\r\n") != std::string::npos; });
  EXPECT_NE(got.find("X-Vexlor-Junk: Yes\r\n"), std::string::npos) << got;
  EXPECT_EQ(envelope(next - 1), "sender@example.com\nalice@example.com\n");
  EXPECT_TRUE(testkit::WaitFor([&] { return counter("JunkMessages") >= 1; }, std::chrono::seconds(30)));
  EXPECT_NE(incidents().find("| 7 |"), std::string::npos) << incidents();
  EXPECT_NE(incidents().find("| 8 |"), std::string::npos) << incidents();

  // "Unlikely spam" acts on a mail scored in its range, though spamd calls it ham.
  SetSpamActions(2);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamDefaultScoreMin", -100000), 0u);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamProbablyScoreMin", 500), 0u);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamDefaultScoreMax", 499), 0u);
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamDefaultAction", 4), 0u);
  got = deliver(Mail("unlikely", "Hello Alice\r\n"), {},
                [&](const std::string& m) { return m.find("Subject: unlikely") == std::string::npos; });
  EXPECT_NE(got.find("unlikely\r\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("\r\nSubject: unlikely\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("X-Vexlor-SpamState: Yes\r\n"), std::string::npos) << got;
  ASSERT_EQ(world_.store_.SetInt32(kAntispam + "AntispamDefaultAction", 2), 0u);

  // The envelope decides the lists: a white-listed From field passes GTUBE only when MAIL
  // FROM agrees.
  SetSpamActions(5);
  ASSERT_EQ(world_.store_.SetBoolean(kAntispam + "AntispamBWLEnable", true), 0u);
  ASSERT_EQ(world_.store_.SetString(kAntispam + "AntispamBWL", "+boss@example.com"), 0u);
  const std::string fromBoss = "From: Boss <boss@example.com>\r\nTo: alice@example.com\r\nSubject: boss\r\n"
                               "Message-ID: <boss@example.com>\r\n\r\n" + kGtube + "\r\n";
  got = deliver(fromBoss, {"--from", "boss@example.com"},
                [&](const std::string& m) { return m.find("X-Vexlor-SpamState: No\r\n") != std::string::npos; });
  EXPECT_NE(got.find("X-Vexlor-SpamState: No\r\n"), std::string::npos) << got;
  std::string refused;
  EXPECT_NE(Swaks(fromBoss, {}, 0, &refused), 0) << refused;
  EXPECT_NE(refused.find("550 5.7.1 The message is refused: Vexlor took it for spam."), std::string::npos)
      << refused;

  // Anti-spam off: no spam state (not "No", which reads as checked and clean).
  ASSERT_EQ(world_.store_.SetBoolean(kAntispam + "AntispamEnable", false), 0u);
  got = deliver(gtube, {}, [&](const std::string& m) { return m.find("X-Vexlor-SpamState") == std::string::npos; });
  EXPECT_EQ(got.find("X-Vexlor-SpamState"), std::string::npos) << got;
  EXPECT_NE(got.find(kGtube), std::string::npos) << got;
}

}  // namespace
