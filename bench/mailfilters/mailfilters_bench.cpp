// The mail filters through fwhost with the real scanning service (the world of
// scansvc's own tests: engine stand-in with libclamav, a loopback spamd), each
// beside baselines of the same run: fwhost as a plain relay (the same rule with a
// protocol no filter serves) and the mail server direct.
//
// POP3 (dovecot): RETR of 1,000 mails of mixed sizes, a tenth with an attachment,
// in one session; 200 parallel clients, five RETRs each.
// SMTP (postfix's smtp-source to smtp-sink): messages per second of 10 KB mails
// with 1 and 16 sessions, anti-spam on (a tenth of the messages: spamd sets the
// pace) and off in the profile. The POP3 part runs with anti-spam off. The check of
// the 1,000 POP3 mails with the whole-message scan against today's check of the same
// mails without it (goal: at most a third more), beside libclamav alone on the same mails.
// Big mail, over POP3 and over SMTP (anti-spam off): one 10 MB and one 1 GB message, their
// latency and fwhost's peak RSS (VmHWM, and the highest RssAnon and RssFile seen), and the
// ratio of the two peaks (goal: at most 2).
//
//   mailfilters_bench [SMTP-MESSAGES [BIG-MB]]   (default 500 a run, a big mail of 1024 MB)
//   mailfilters_bench big [BIG-MB]               (the big-mail rows alone)
//   mailfilters_bench scan [ROUNDS]              (that comparison alone, ROUNDS times, default 5)
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <clamav.h>

#include "framework/isa_mime_scanner.h"
#include "mail/message.h"
#include "service_world.h"
#include "testkit/dovecot.h"
#include "testkit/postfix.h"
#include "vexlor-engine/clam_options.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kPop3Outbound = "{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}";
const std::string kSmtpOutbound = "{57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}";
const std::string kPlain = "{11111111-2222-3333-4444-555555555555}";

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

int Dial(int port) { return testkit::ConnectLoopback(port); }

using testkit::SendAll;

// Reads into *buf until it ends with `end` (a reply's last bytes); false when the
// connection ends or the time passes.
bool ReadTo(int fd, std::string* buf, const std::string& end, std::chrono::seconds within = std::chrono::seconds(120)) {
  buf->clear();
  char b[65536];
  const auto stop = Clock::now() + within;
  while (buf->size() < end.size() || buf->compare(buf->size() - end.size(), end.size(), end) != 0) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > stop) return false;
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    buf->append(b, static_cast<size_t>(n));
  }
  return true;
}

// A POP3 session logged in as the user; -1 when it fails.
int Pop3Login(int port, const std::string& user) {
  const int fd = Dial(port);
  std::string r;
  if (fd < 0) return -1;
  if (!ReadTo(fd, &r, "\r\n") || !SendAll(fd, "USER " + user + "\r\n") || !ReadTo(fd, &r, "\r\n") ||
      !SendAll(fd, "PASS secret\r\n") || !ReadTo(fd, &r, "\r\n") || r.compare(0, 3, "+OK") != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// RETR of messages first..last in one session; the seconds, or -1 when one fails.
double Retrieve(int port, const std::string& user, int first, int last) {
  const int fd = Pop3Login(port, user);
  if (fd < 0) return -1;
  std::string r;
  const auto t0 = Clock::now();
  bool ok = true;
  for (int i = first; ok && i <= last; ++i)
    ok = SendAll(fd, "RETR " + std::to_string(i) + "\r\n") && ReadTo(fd, &r, "\r\n.\r\n") && r.compare(0, 3, "+OK") == 0;
  const double s = Seconds(t0);
  SendAll(fd, "QUIT\r\n");
  ::close(fd);
  return ok ? s : -1;
}

// A field of a process's status ("VmHWM", "VmRSS", "RssAnon", "RssFile") in bytes.
double StatusBytes(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  return 0;
}
// VmHWM of a process in bytes; writing 5 to clear_refs starts it again.
double PeakRss(pid_t pid) { return StatusBytes(pid, "VmHWM"); }
void ResetPeak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// fwhost's peak while one transfer runs: VmHWM (started again at the start), and the
// highest anonymous and file-backed parts of its RSS seen, sampled every 10 ms.
class PeakWatch {
 public:
  explicit PeakWatch(pid_t pid) : pid_(pid) {
    ResetPeak(pid_);
    before_ = StatusBytes(pid_, "VmRSS");
    sampler_ = std::thread([this] {
      while (!stop_) {
        anon_ = std::max(anon_.load(), StatusBytes(pid_, "RssAnon"));
        file_ = std::max(file_.load(), StatusBytes(pid_, "RssFile"));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~PeakWatch() { Stop(); }
  void Stop() {
    if (!sampler_.joinable()) return;
    stop_ = true;
    sampler_.join();
    hwm_ = PeakRss(pid_);
  }
  double before() const { return before_; }
  double hwm() const { return hwm_; }
  double anon() const { return anon_; }
  double file() const { return file_; }

 private:
  pid_t pid_;
  double before_ = 0, hwm_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<double> anon_{0}, file_{0};
  std::thread sampler_;
};

std::string Lines(size_t bytes, std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  s.reserve(bytes + 80);
  while (s.size() < bytes) {
    for (int i = 0; i < 74; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    s += "\r\n";
  }
  return s;
}

std::string MakeMail(const std::string& subject, const std::string& body, bool attachment, std::mt19937& rng) {
  std::string head = "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
                     "\r\nMessage-ID: <" + subject + "@example.com>\r\n";
  if (!attachment) return head + "\r\n" + body;
  return head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n"
                "Content-Type: text/plain\r\n\r\n" + body + "--XYZ\r\nContent-Type: application/octet-stream; "
                "name=\"data.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Lines(20000, rng) + "--XYZ--\r\n";
}

// smtp-source: `messages` mails of 10 KB over `sessions` sessions; messages per second, or 0.
double SmtpSource(const std::string& root, int port, int messages, int sessions) {
  testkit::Process::Options o;
  o.args = {"-c", "-l", "10240", "-m", std::to_string(messages), "-s", std::to_string(sessions), "-f",
            "sender@example.com", "-t", "alice@example.com", "127.0.0.1:" + std::to_string(port)};
  o.output = root + "/smtp-source.log";
  const auto t0 = Clock::now();
  testkit::Process p("/usr/sbin/smtp-source", o);
  const int rc = p.Wait(std::chrono::seconds(600));
  const double s = Seconds(t0);
  return rc == 0 ? messages / s : 0;
}

// A mail of `bytes` (with its head) written to `path` a megabyte at a time, never whole in
// memory: 76-byte lines, each megabyte numbered in its first line.
bool WriteBigMail(const std::string& path, const std::string& subject, std::uint64_t bytes, std::mt19937& rng) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string head = "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: " + subject +
                           "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n";
  f << head;
  const std::string block = Lines(1u << 20, rng);
  std::uint64_t written = head.size();
  for (std::uint64_t n = 0; f && written < bytes; ++n) {
    char mark[80];
    const int len = std::snprintf(mark, sizeof mark, "%-74llu\r\n", static_cast<unsigned long long>(n));
    f.write(mark, len);
    const std::uint64_t take = std::min<std::uint64_t>(block.size(), bytes > written + len ? bytes - written - len : 0);
    const std::uint64_t whole = take - take % 76;  // whole lines only
    f.write(block.data(), static_cast<std::streamsize>(whole));
    written += len + whole;
    if (whole == 0) break;
  }
  return static_cast<bool>(f);
}

std::uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// RETR of message `number` in one session, read as it comes (only its end kept): the
// seconds, or -1 when it fails or the message does not arrive whole (`size` bytes, whose
// lines begin with no ".", then "." CRLF; the filter adds its spam line, up to kAdded bytes).
constexpr std::uint64_t kAdded = 1024;
double RetrieveBig(int port, const std::string& user, int number, std::uint64_t size) {
  const int fd = Pop3Login(port, user);
  if (fd < 0) return -1;
  const auto t0 = Clock::now();
  bool ok = SendAll(fd, "RETR " + std::to_string(number) + "\r\n");
  std::string status, tail;
  std::uint64_t body = 0;
  char b[1 << 16];
  const auto stop = Clock::now() + std::chrono::minutes(30);
  while (ok) {
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > stop) ok = false;
    if (!ok || ::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    size_t at = 0;
    if (status.empty() || status.back() != '\n') {
      while (at < static_cast<size_t>(n) && (status.empty() || status.back() != '\n')) status += b[at++];
      if (status.compare(0, 3, "+OK") != 0 && status.back() == '\n') ok = false;
    }
    body += static_cast<std::uint64_t>(n) - at;
    tail.append(b + at, static_cast<size_t>(n) - at);
    if (tail.size() > 8) tail.erase(0, tail.size() - 8);
    if (body >= 5 && tail.size() >= 5 && tail.compare(tail.size() - 5, 5, "\r\n.\r\n") == 0) break;
  }
  const double s = Seconds(t0);
  const bool whole = body >= size + 3 && body <= size + 3 + kAdded;
  if (ok && !whole)
    std::fprintf(stderr, "RETR %d on port %d: %llu bytes after \"%s\", %llu expected\n", number, port,
                 static_cast<unsigned long long>(body), status.substr(0, status.size() - 2).c_str(),
                 static_cast<unsigned long long>(size + 3));
  ok = ok && whole;
  SendAll(fd, "QUIT\r\n");
  ::close(fd);
  return ok ? s : -1;
}

// One message from a file over SMTP, sent a megabyte at a time; the seconds from the
// start of its data to the server's reply, or -1.
double SmtpBig(int port, const std::string& path) {
  const int fd = Dial(port);
  std::string r;
  if (fd < 0) return -1;
  bool ok = ReadTo(fd, &r, "\r\n") && SendAll(fd, "HELO bench\r\n") && ReadTo(fd, &r, "\r\n") &&
            SendAll(fd, "MAIL FROM:<sender@example.com>\r\n") && ReadTo(fd, &r, "\r\n") &&
            SendAll(fd, "RCPT TO:<alice@example.com>\r\n") && ReadTo(fd, &r, "\r\n") && SendAll(fd, "DATA\r\n") &&
            ReadTo(fd, &r, "\r\n") && r.compare(0, 3, "354") == 0;
  const auto t0 = Clock::now();
  std::ifstream f(path, std::ios::binary);
  std::string piece(1u << 20, '\0');
  while (ok && f) {
    f.read(&piece[0], static_cast<std::streamsize>(piece.size()));
    const std::streamsize n = f.gcount();
    if (n > 0) ok = SendAll(fd, piece.substr(0, static_cast<size_t>(n)));
  }
  ok = ok && SendAll(fd, ".\r\n") && ReadTo(fd, &r, "\r\n", std::chrono::minutes(30)) && r.compare(0, 3, "250") == 0;
  const double s = Seconds(t0);
  SendAll(fd, "QUIT\r\n");
  ::close(fd);
  return ok ? s : -1;
}

void Row(const char* what, double filtered, double relay, double direct, const char* unit) {
  std::printf("%-44s %10.3f %s   relay %10.3f   direct %10.3f   /relay %6.2f   /direct %6.2f\n", what, filtered,
              unit, relay, direct, relay > 0 ? filtered / relay : 0, direct > 0 ? filtered / direct : 0);
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}


// libclamav alone, as the engine stand-in calls it for a buffer with the profile's
// default options (archives, containers and mail parsed, heuristics on), on the
// stand-in's signatures: the floor of any scan of the same bytes.
class Clam {
 public:
  explicit Clam(const std::string& signatures) {
    cl_init(CL_INIT_DEFAULT);
    engine_ = cl_engine_new();
    unsigned int sigs = 0;
    cl_load(signatures.c_str(), engine_, &sigs, CL_DB_STDOPT);
    // like the stand-in, without a cache of clean objects: each scan looks into the bytes
    cl_engine_set_num(engine_, CL_ENGINE_DISABLE_CACHE, 1);
    cl_engine_compile(engine_);
    opts_ = vexlor_engine::ClamDefaultScanOptions();
  }
  ~Clam() { cl_engine_free(engine_); }
  Clam(const Clam&) = delete;
  Clam& operator=(const Clam&) = delete;
  // True when the bytes are clean.
  bool Scan(const char* data, size_t size) {
    cl_fmap_t* map = cl_fmap_open_memory(data, size);
    const char* name = nullptr;
    unsigned long scanned = 0;
    const cl_error_t rc = cl_scanmap_callback(map, nullptr, &name, &scanned, engine_, &opts_, nullptr);
    cl_fmap_close(map);
    return rc == CL_CLEAN;
  }

 private:
  cl_engine* engine_ = nullptr;
  cl_scan_options opts_{};
};

// The whole-message scan against today's check of the same mails, in this process
// through the filters' own scanner (its ScanMessage: the model, the addresses, the spam
// and part checks, the changes), taking turns mail by mail: without the whole-message
// scan, then with it. Beside them libclamav alone on the same mails, the floor of any
// scan of them as one object.
void WholeMessageScan(const std::vector<std::string>& mails, int rounds, Clam& clam) {
  componenttest::ComThread com;
  isa::CISAMimeScanner scanner;
  scanner.SetClientEndPoint(u"127.0.0.1", u"");
  scanner.m_serverEndPoint = u"127.0.0.1";
  scanner.m_protocol = u"POP3";
  scanner.m_direction = false;
  // A first round unmeasured: libclamav's first scans of each kind of object (here and in
  // the engine) and the service's first requests cost many times a later one.
  for (int round = -1; round < rounds; ++round) {
    double check = 0, whole = 0, alone = 0;
    int failed = 0;
    for (const std::string& m : mails) {
      for (bool withScan : {false, true}) {
        scanner.m_scanWholeMessage = withScan;
        const auto t0 = Clock::now();
        if (!scanner.ScanMessage(m, [](auto&&...) {})) ++failed;
        (withScan ? whole : check) += Seconds(t0);
      }
      const auto t0 = Clock::now();
      if (!clam.Scan(m.data(), m.size())) ++failed;
      alone += Seconds(t0);
    }
    if (round < 0) continue;
    std::printf("%-44s %10.3f s   today's check %10.3f s   extra %+6.1f %% (goal <= +33.3 %%: %s)%s\n",
                "check with the whole-message scan, 1,000", whole, check, check > 0 ? 100.0 * (whole - check) / check : 0,
                check > 0 && whole - check <= check / 3 ? "met" : "not met",
                failed ? (" " + std::to_string(failed) + " checks failed").c_str() : "");
    std::printf("%-44s %10.3f s   (%.1f %% of today's check)\n", "  libclamav alone on the same mails", alone,
                check > 0 ? 100.0 * alone / check : 0);
  }
}
}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // "scan [ROUNDS]": only the whole-message scan against the part checks, ROUNDS times
  // (default 5), for a profiler.
  const bool scanOnly = argc > 1 && std::string(argv[1]) == "scan";
  // "big [BIG-MB]": only the big-mail rows.
  const bool bigOnly = argc > 1 && std::string(argv[1]) == "big";
  const int rounds = scanOnly ? (argc > 2 ? std::max(1, std::atoi(argv[2])) : 5) : 1;
  const int smtpMessages = argc > 1 && !scanOnly && !bigOnly ? std::atoi(argv[1]) : 500;
  const char* bigArg = bigOnly ? (argc > 2 ? argv[2] : nullptr) : (!scanOnly && argc > 2 ? argv[2] : nullptr);
  const std::uint64_t bigMb = bigArg ? std::max(11, std::atoi(bigArg)) : 1024;
  scansvctest::ServiceWorld world;
  if (!world.Prepare()) return Fail(world.error());
  if (!scansvctest::StartService(scansvctest::kScanService) ||
      !testkit::WaitFor([] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
                        std::chrono::seconds(90)))
    return Fail("scansvc did not start");
  // The mail: 1,000 of 1 to 64 KB, a tenth with a 20 KB attachment; one of 10 MB and one of
  // BIG-MB (files of their own, written a megabyte at a time).
  std::mt19937 rng(7);
  std::vector<std::string> mails;
  std::uint64_t total = 0;
  for (int i = 0; i < 1000; ++i) {
    mails.push_back(MakeMail("m" + std::to_string(i), Lines(1024 + (i * 7919) % (63 * 1024), rng), i % 10 == 0, rng));
    total += mails.back().size();
  }
  Clam clam(world.stand_.signatures());
  if (scanOnly) {
    world.store_.SetBoolean(scansvctest::kProfiles + "Default/Antispam/AntispamEnable", false);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    WholeMessageScan(mails, rounds, clam);
    return 0;
  }
  const std::string root = world.root_.path(), folder = root + "/opt/firewall";
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    return p.Wait(std::chrono::seconds(60)) == 0;
  };
  if (!run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")}) ||
      !testkit::InstallPrograms(folder, {"fwhost"}) || !run(folder + "/fwhost", {"--register"}) ||
      !run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libpop3gate.so")}) ||
      !run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libsmtpgate.so")}))
    return Fail("registration failed");

  testkit::Dovecot dovecot;
  std::string error;
  if (!dovecot.Start(root + "/dovecot", {{"alice", "secret", mails}, {"bob", "secret", {}}}, &error, 512))
    return Fail(error);
  // bob's two big mails: files of the run, linked into his maildir (owned as the folder
  // is), in this order; dovecot moves its links, the SMTP rows send the files.
  const std::uint64_t bigSizes[2] = {10ull << 20, bigMb << 20};
  std::string bigFiles[2];
  std::uint64_t bigBytes[2] = {0, 0};
  {
    const std::string inbox = dovecot.folder() + "/mail/bob/new/";
    struct stat owner {};
    ::stat(inbox.c_str(), &owner);
    for (int i = 0; i < 2; ++i) {
      bigFiles[i] = root + "/big" + std::to_string(i) + ".eml";
      const std::string link = inbox + std::to_string(1000000000 + i) + ".M" + std::to_string(i) + ".big";
      if (!WriteBigMail(bigFiles[i], "big" + std::to_string(i), bigSizes[i], rng) ||
          ::link(bigFiles[i].c_str(), link.c_str()) != 0 || ::chown(link.c_str(), owner.st_uid, owner.st_gid) != 0)
        return Fail("cannot write " + bigFiles[i]);
      bigBytes[i] = FileSize(bigFiles[i]);
    }
  }
  testkit::SmtpSink sink;
  if (!sink.Start(root + "/sink", false, &error)) return Fail(error);

  const int pop3F = testkit::FreePort(), pop3P = testkit::FreePort(), smtpF = testkit::FreePort(),
            smtpP = testkit::FreePort();
  auto rule = [](const char* name, int listen, int to, const std::string& protocol) {
    return std::string(name) + " 127.0.0.1:" + std::to_string(listen) + " 127.0.0.1:" + std::to_string(to) + " " +
           protocol + " outbound\n";
  };
  testkit::WriteFile(folder + "/fwhost.conf", rule("pop3", pop3F, dovecot.port(), kPop3Outbound) +
                                                  rule("pop3relay", pop3P, dovecot.port(), kPlain) +
                                                  rule("smtp", smtpF, sink.port(), kSmtpOutbound) +
                                                  rule("smtprelay", smtpP, sink.port(), kPlain));
  testkit::Process host(folder + "/fwhost", {{"--max-connections", "100000"}, {}, folder, root + "/fwhost.log"});
  if (!testkit::WaitFor([&] { return testkit::ReadFile(root + "/fwhost.log").find(" ready (") != std::string::npos; },
                        std::chrono::seconds(30)))
    return Fail("fwhost did not come up: " + testkit::ReadFile(root + "/fwhost.log"));
  // The service refuses calls until it is ready.
  if (!testkit::WaitFor([&] { return Retrieve(pop3F, "alice", 1, 1) >= 0; }, std::chrono::seconds(120),
                        std::chrono::milliseconds(500)))
    return Fail("no retrieval through pop3gate");

  // The POP3 part with anti-spam off: with it on, the loopback spamd (about one mail a
  // second) is all one would measure. SMTP measures both.
  world.store_.SetBoolean(scansvctest::kProfiles + "Default/Antispam/AntispamEnable", false);
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // fwhost's peak RSS for the 10 MB and the big mail, over POP3 and over SMTP: the big
  // one's peak at most twice the small one's.
  auto bigRows = [&] {
    auto ratio = [](const char* road, double small, double large, std::uint64_t mb) {
      const bool met = small > 0 && large > 0 && large <= 2 * small;
      std::printf("  %s: fwhost peak for %llu MB / for 10 MB: %.2f (goal <= 2x: %s)\n", road,
                  static_cast<unsigned long long>(mb), small > 0 ? large / small : 0, met ? "met" : "not met");
    };
    auto peakLine = [](const PeakWatch& w, std::uint64_t size) {
      std::printf("  fwhost peak RSS %.0f MB (%.0f MB before; highest RssAnon %.0f MB, RssFile %.0f MB): %.3f x the "
                  "message\n",
                  w.hwm() / 1e6, w.before() / 1e6, w.anon() / 1e6, w.file() / 1e6, w.hwm() / static_cast<double>(size));
    };
    double pop3Peak[2] = {0, 0}, smtpPeak[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t size = bigBytes[i];
      const double d = RetrieveBig(dovecot.port(), "bob", i + 1, size), r = RetrieveBig(pop3P, "bob", i + 1, size);
      PeakWatch w(host.pid());
      const double f = RetrieveBig(pop3F, "bob", i + 1, size);
      w.Stop();
      const std::string what = "RETR of one " + std::to_string(bigSizes[i] >> 20) + " MB mail (negative: failed)";
      Row(what.c_str(), f, r, d, "s");
      peakLine(w, size);
      pop3Peak[i] = f >= 0 ? w.hwm() : 0;
    }
    ratio("POP3", pop3Peak[0], pop3Peak[1], bigMb);
    for (int i = 0; i < 2; ++i) {
      const std::uint64_t size = bigBytes[i];
      const double d = SmtpBig(sink.port(), bigFiles[i]), r = SmtpBig(smtpP, bigFiles[i]);
      PeakWatch w(host.pid());
      const double f = SmtpBig(smtpF, bigFiles[i]);
      w.Stop();
      const std::string what =
          "SMTP one " + std::to_string(bigSizes[i] >> 20) + " MB mail (data to reply; negative: failed)";
      Row(what.c_str(), f, r, d, "s");
      peakLine(w, size);
      smtpPeak[i] = f >= 0 ? w.hwm() : 0;
    }
    ratio("SMTP", smtpPeak[0], smtpPeak[1], bigMb);
  };
  if (bigOnly) {
    bigRows();
    host.Stop();
    return 0;
  }
  std::printf("POP3, %llu bytes in 1,000 mails, anti-spam off\n", static_cast<unsigned long long>(total));
  const double direct = Retrieve(dovecot.port(), "alice", 1, 1000), relay = Retrieve(pop3P, "alice", 1, 1000);
  const double filtered = Retrieve(pop3F, "alice", 1, 1000);
  Row("RETR of 1,000 mails in one session", filtered, relay, direct, "s");

  WholeMessageScan(mails, 1, clam);

  auto parallel = [&](int port) -> double {
    std::atomic<int> failed{0};
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < 200; ++c)
      ts.emplace_back([&, c] {
        if (Retrieve(port, "alice", 1 + c * 5 % 995, 5 + c * 5 % 995) < 0) ++failed;
      });
    for (auto& t : ts) t.join();
    return failed ? -static_cast<double>(failed) : Seconds(t0);
  };
  const double pDirect = parallel(dovecot.port()), pRelay = parallel(pop3P), pFiltered = parallel(pop3F);
  Row("200 parallel clients, 5 RETRs each (negative: failed)", pFiltered, pRelay, pDirect, "s");

  for (bool antispam : {true, false}) {
    world.store_.SetBoolean(scansvctest::kProfiles + "Default/Antispam/AntispamEnable", antispam);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // With anti-spam on, spamd sets the pace: a tenth of the messages.
    const int messages = antispam ? std::max(20, smtpMessages / 10) : smtpMessages;
    for (int sessions : {1, 16}) {
      const double f = SmtpSource(root, smtpF, messages, sessions);
      const double r = SmtpSource(root, smtpP, messages, sessions);
      const double d = SmtpSource(root, sink.port(), messages, sessions);
      const std::string what = std::string("SMTP 10 KB mails, ") + std::to_string(sessions) + " session(s), anti-spam " +
                               (antispam ? "on" : "off");
      Row(what.c_str(), f, r, d, "msg/s");
    }
  }
  // The big mail with anti-spam off (the last setting of the loop above).
  bigRows();
  std::printf("(times: lower is better; messages per second: higher is better)\n");
  host.Stop();
  return 0;
}
