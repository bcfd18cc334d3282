// Many SMTP clients at once through fwhost and smtpgate with anti-spam on, against
// spamd alone checking the same messages with the same children.
//
// The world of scansvc's own tests (store, comphost, reqqueue, scansvc, the engine
// stand-in with libclamav), with its loopback spamd started again the way the run
// command starts it (as many children as the machine has cores, at least 5), fwhost's
// I/O threads and the scanning service's engine clients (RpcSEClients) sized as the run
// command sizes them. fwhost carries one rule, smtpgate's, to smtp-sink (counting only).
//
// A round: CLIENTS clients connect at once, each sending one mail of about 20 KB (its
// own words, subject and id: nothing can be answered from a cache) and waiting for the
// reply to its data; the wall time runs from the first connect to the last reply. The
// baseline of the same round: CLIENTS clients at once asking spamd itself for the
// SYMBOLS of the same messages, in the protocol the engine speaks to it. Rounds take
// turns (baseline, then gateway), each with new messages. Beside each, the most
// requests at spamd at once during it (checked or waiting in its backlog).
//
//   mailfilters_load_bench [ROUNDS [CLIENTS]]   (default 3 rounds of 200 clients)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "service_world.h"
#include "testkit/postfix.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kSmtpOutbound = "{57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}";

double Seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

using testkit::SendAll;

// Reads one SMTP reply (its last line "NNN " ... CRLF) into *reply; false when the
// connection ends or the time passes.
bool ReadReply(int fd, std::string* reply, std::chrono::seconds within = std::chrono::seconds(300)) {
  reply->clear();
  char b[4096];
  const auto stop = Clock::now() + within;
  for (;;) {
    // the last complete line decides: "NNN text" ends the reply, "NNN-text" does not
    const size_t end = reply->size() >= 2 && reply->compare(reply->size() - 2, 2, "\r\n") == 0 ? reply->size() - 2
                                                                                               : std::string::npos;
    if (end != std::string::npos) {
      const size_t before = end == 0 ? std::string::npos : reply->rfind("\r\n", end - 1);
      const size_t start = before == std::string::npos ? 0 : before + 2;
      if (end - start >= 4 && (*reply)[start + 3] == ' ') return true;
    }
    if (Clock::now() > stop) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return false;
    reply->append(b, static_cast<size_t>(n));
  }
}

// Everything until the peer closes; false when the time passes first.
bool ReadAll(int fd, std::string* out, std::chrono::seconds within = std::chrono::seconds(300)) {
  out->clear();
  char b[4096];
  const auto stop = Clock::now() + within;
  for (;;) {
    if (Clock::now() > stop) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    out->append(b, static_cast<size_t>(n));
  }
}

// A mail of about `bytes`: plain words in lines of at most 76 characters, none starting
// with ".", with a subject and id of its own.
std::string MakeMail(const std::string& id, size_t bytes, std::mt19937& rng) {
  static const char* kWords[] = {"the",     "report",  "meeting", "quarter", "figures", "attached", "please",
                                 "review",  "before",  "friday",  "budget",  "project", "server",   "update",
                                 "customer", "invoice", "thanks",  "regards", "schedule", "network", "release",
                                 "draft",   "notes",   "agenda",  "office",  "travel",  "question", "answer",
                                 "team",    "plan",    "change",  "order",   "support", "account",  "weekly"};
  std::string body;
  body.reserve(bytes + 200);
  std::string line;
  while (body.size() < bytes) {
    const std::string w = kWords[rng() % (sizeof kWords / sizeof *kWords)] + std::string(rng() % 4 == 0 ? "s" : "");
    if (line.size() + 1 + w.size() > 74) {
      body += line + "\r\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + w;
    if (rng() % 97 == 0) line += " " + std::to_string(rng() % 100000);
  }
  if (!line.empty()) body += line + "\r\n";
  return "From: Sender " + id + " <sender" + id + "@example.com>\r\nTo: Alice <alice@example.com>\r\nSubject: " +
         "note " + id + " on the " + kWords[rng() % 10] + "\r\nMessage-ID: <" + id + "." +
         std::to_string(rng()) + "@example.com>\r\nDate: Thu, 31 Dec 2026 12:00:00 +0000\r\n\r\n" + body;
}

// The threads of one round start together: each waits for the go, connects, talks, and
// notes when its last reply came.
class Round {
 public:
  template <class Client>
  // The wall time from the go (just before the first connect) to the last reply; the
  // failed clients in *failed.
  double Run(int clients, Client client, int* failed) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    std::vector<Clock::time_point> done(static_cast<size_t>(clients));
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        {
          std::unique_lock<std::mutex> lk(mu_);
          ++ready_;
          cv_.notify_all();
          cv_.wait(lk, [&] { return go_; });
        }
        if (!client(c)) ++bad;
        done[static_cast<size_t>(c)] = Clock::now();
      });
    Clock::time_point t0;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return ready_ == clients; });
      t0 = Clock::now();
      go_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
    *failed = bad;
    return Seconds(t0, *std::max_element(done.begin(), done.end()));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int ready_ = 0;
  bool go_ = false;
};

// One mail through the gateway: greeting, EHLO, MAIL, RCPT, DATA, the mail, and its
// reply, which must be 250.
bool SendMail(int port, const std::string& mail, std::string* why) {
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) {
    *why = "no connection";
    return false;
  }
  std::string r;
  auto step = [&](const std::string& say, const char* want) {
    if (!say.empty() && !SendAll(fd, say)) return false;
    if (!ReadReply(fd, &r)) {
      r = "(no reply)";
      return false;
    }
    return r.compare(0, 3, want) == 0;
  };
  const bool ok = step("", "220") && step("EHLO bench.example\r\n", "250") &&
                  step("MAIL FROM:<sender@example.com>\r\n", "250") && step("RCPT TO:<alice@example.com>\r\n", "250") &&
                  step("DATA\r\n", "354") && step(mail + ".\r\n", "250");
  if (!ok) *why = r.substr(0, r.find("\r\n"));
  if (ok) SendAll(fd, "QUIT\r\n");
  ::close(fd);
  return ok;
}

// One mail to spamd itself, as the engine asks for it: SYMBOLS, the length, the mail,
// the end of the request, and the answer up to spamd's close, which must be EX_OK.
bool AskSpamd(int port, const std::string& mail, std::string* why) {
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) {
    *why = "no connection";
    return false;
  }
  std::string answer;
  const bool sent = SendAll(fd, "SYMBOLS SPAMC/1.5\r\nContent-length: " + std::to_string(mail.size()) + "\r\n\r\n" + mail);
  ::shutdown(fd, SHUT_WR);
  const bool ok = sent && ReadAll(fd, &answer) && answer.compare(0, 6, "SPAMD/") == 0 &&
                  answer.find(" 0 EX_OK") != std::string::npos && answer.find("\r\nSpam: ") != std::string::npos;
  if (!ok) *why = answer.empty() ? "(no answer)" : answer.substr(0, answer.find("\r\n"));
  ::close(fd);
  return ok;
}

// The TCP connections whose local port is `port` (spamd's side of them) that are open or
// whose peer has only ended its request: the requests at spamd, being checked or waiting
// in its backlog.
int Established(int port) {
  int n = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      const size_t colon = local.rfind(':');
      if (colon != std::string::npos && (state == "01" || state == "08") && std::stoi(local.substr(colon + 1), nullptr, 16) == port) ++n;
    }
  }
  return n;
}

// The most requests at spamd at once while it runs, sampled every 5 ms.
class ConnectionPeak {
 public:
  explicit ConnectionPeak(int port) : sampler_([this, port] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), Established(port));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }) {}
  ~ConnectionPeak() { Stop(); }
  int Stop() {
    if (sampler_.joinable()) {
      stop_ = true;
      sampler_.join();
    }
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int clients = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  // spamd's children, fwhost's I/O threads and the scanning service's engine clients as
  // the run command sizes them: the cores (at least 5), four per core (16 to 256), and as
  // many as spamd's children (at most 32). MAILFILTERS_LOAD_FWHOST_THREADS and
  // MAILFILTERS_LOAD_ENGINE_CLIENTS set the last two (4 and 8: the programs' own).
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int children = std::max(5, cores);
  auto knob = [](const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v && std::atoi(v) > 0 ? std::atoi(v) : fallback;
  };
  const int fwThreads = knob("MAILFILTERS_LOAD_FWHOST_THREADS", std::min(256, std::max(16, 4 * cores)));
  const int engineClients = knob("MAILFILTERS_LOAD_ENGINE_CLIENTS", std::min(32, children));

  scansvctest::ServiceWorld world;
  if (!world.Prepare()) return Fail(world.error());
  world.store_.SetUInt32(scansvctest::kSettings + "RpcSEClients", static_cast<std::uint32_t>(engineClients));
  // The world's spamd (a few children) gives way to one on the same port sized like the
  // run command's.
  const int spamdPort = world.stand_.spamd_port();
  world.stand_.StopSpamd();
  const std::string root = world.root_.path(), folder = root + "/opt/firewall";
  testkit::Process spamd;
  {
    testkit::Process::Options o;
    o.args = {"-L", "-x", "-u", "nobody", "--listen=127.0.0.1:" + std::to_string(spamdPort),
              "--max-children=" + std::to_string(children), "-s", "stderr", "--pidfile", root + "/spamd-load.pid"};
    o.output = root + "/spamd-load.log";
    if (!testkit::WaitFor([&] { return !testkit::PortOpen(spamdPort); }, std::chrono::seconds(20)) ||
        !spamd.Start("/usr/sbin/spamd", o) ||
        !testkit::WaitFor([&] { return testkit::PortOpen(spamdPort); }, std::chrono::seconds(90),
                          std::chrono::milliseconds(100)))
      return Fail("spamd did not come up: " + testkit::ReadFile(root + "/spamd-load.log"));
  }
  struct StopSpamd {
    testkit::Process& p;
    ~StopSpamd() { p.Stop(std::chrono::seconds(10)); }  // SIGTERM: its children go with it
  } stopSpamd{spamd};

  if (!scansvctest::StartService(scansvctest::kScanService) ||
      !testkit::WaitFor([] { return scansvctest::ServiceState(scansvctest::kScanService) == SERVICE_RUNNING; },
                        std::chrono::seconds(90)))
    return Fail("scansvc did not start");
  auto run = [&](const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    return p.Wait(std::chrono::seconds(60)) == 0;
  };
  if (!run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libblobstore.so")}) ||
      !testkit::InstallPrograms(folder, {"fwhost"}) || !run(folder + "/fwhost", {"--register"}) ||
      !run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libsmtpgate.so")}))
    return Fail("registration failed");
  testkit::SmtpSink sink;
  std::string error;
  if (!sink.Start(root + "/sink", false, &error)) return Fail(error);
  const int smtp = testkit::FreePort();
  testkit::WriteFile(folder + "/fwhost.conf", "smtp 127.0.0.1:" + std::to_string(smtp) + " 127.0.0.1:" +
                                                  std::to_string(sink.port()) + " " + kSmtpOutbound + " outbound\n");
  testkit::Process host(folder + "/fwhost", {{"--max-connections", "100000", "--threads", std::to_string(fwThreads)},
                                            {},
                                            folder,
                                            root + "/fwhost.log"});
  if (!testkit::WaitFor([&] { return testkit::ReadFile(root + "/fwhost.log").find(" ready (") != std::string::npos; },
                        std::chrono::seconds(30)))
    return Fail("fwhost did not come up: " + testkit::ReadFile(root + "/fwhost.log"));
  world.store_.SetBoolean(scansvctest::kProfiles + "Default/Antispam/AntispamEnable", true);
  std::mt19937 rng(64);
  // The service refuses calls until it is ready; a few mails first, unmeasured, so that
  // spamd and the service have made their first checks.
  {
    std::string why;
    int n = 0;
    if (!testkit::WaitFor([&] { return SendMail(smtp, MakeMail("warm" + std::to_string(n++), 20000, rng), &why); },
                          std::chrono::seconds(120), std::chrono::milliseconds(500)))
      return Fail("no mail through smtpgate: " + why);
    Round warm;
    int failed = 0;
    std::vector<std::string> first;
    for (int c = 0; c < children; ++c) first.push_back(MakeMail("w" + std::to_string(c), 20000, rng));
    warm.Run(
        children,
        [&](int c) {
          std::string whyNot;
          return SendMail(smtp, first[static_cast<size_t>(c)], &whyNot);
        },
        &failed);
  }

  std::printf("%d clients at once, one mail of about 20 KB each; spamd with %d children, fwhost with %d I/O threads, "
              "the scanning service with %d engine clients\n",
              clients, children, fwThreads, engineClients);
  std::vector<double> ratios, gates, alones;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> mails;
    size_t bytes = 0;
    for (int c = 0; c < clients; ++c) {
      mails.push_back(MakeMail("r" + std::to_string(round) + "c" + std::to_string(c), 20000, rng));
      bytes += mails.back().size();
    }
    std::mutex whyLock;
    std::string firstWhy;
    auto note = [&](const std::string& why) {
      std::lock_guard<std::mutex> lk(whyLock);
      if (firstWhy.empty()) firstWhy = why;
    };
    int aloneFailed = 0, gateFailed = 0;
    ConnectionPeak alonePeak(spamdPort);
    const double alone = Round().Run(
        clients,
        [&](int c) {
          std::string why;
          const bool ok = AskSpamd(spamdPort, mails[static_cast<size_t>(c)], &why);
          if (!ok) note("spamd: " + why);
          return ok;
        },
        &aloneFailed);
    const int aloneBusy = alonePeak.Stop();
    ConnectionPeak gatePeak(spamdPort);
    const double gate = Round().Run(
        clients,
        [&](int c) {
          std::string why;
          const bool ok = SendMail(smtp, mails[static_cast<size_t>(c)], &why);
          if (!ok) note("gateway: " + why);
          return ok;
        },
        &gateFailed);
    const int gateBusy = gatePeak.Stop();
    const double ratio = alone > 0 ? gate / alone : 0;
    std::printf("round %d (%zu bytes): gateway %.3f s (%d failed, requests at spamd at once: %d), spamd alone %.3f s "
                "(%d failed, at once: %d): %.2fx (goal <= 1.2x: %s)%s\n",
                round + 1, bytes, gate, gateFailed, gateBusy, alone, aloneFailed, aloneBusy, ratio,
                ratio <= 1.2 && !gateFailed && !aloneFailed ? "met" : "not met",
                firstWhy.empty() ? "" : ("; first failure: " + firstWhy).c_str());
    ratios.push_back(ratio);
    gates.push_back(gate);
    alones.push_back(alone);
  }
  const double median = Median(ratios);
  std::printf("median of %d rounds: gateway %.3f s, spamd alone %.3f s, ratio %.2fx (goal <= 1.2x: %s)\n", rounds,
              Median(gates), Median(alones), median, median <= 1.2 ? "met" : "not met");
  host.Stop();
  return 0;
}
