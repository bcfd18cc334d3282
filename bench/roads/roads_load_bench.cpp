// Many clients at once on each road of the installed system: scripts/run.sh installs
// and runs it on a root of its own (VXL_RUN_BIN: this build's programs), with a
// fwhost.conf of that root whose rules lead to real servers on free ports: dovecot
// (POP3), smtp-sink (SMTP), vsftpd (FTP); the web proxy goes to nginx. Each road gets
// CLIENTS clients at once (a fifth of them asking for an object with the EICAR test
// file), and for each road it prints: clean objects that arrived whole, infected ones
// stopped (the test file reached no one), and the clients that failed, by the answer
// they got ("silent close": the connection ended with no reply to the command, a
// fault). The load average and the compilers running beside it are printed with each
// road. Every client waits up to 300 s for each reply; an FTP client answered 421 to its
// connect connects again (at most three times), as FTP clients do.
//
//   roads_load_bench [CLIENTS]     (default 200; as root, holding /tmp/vxl-run.lock)
// ROADS_LOAD_KEEP=1 keeps the work folder (runtime root, logs) and prints where it is;
// ROADS_LOAD_ROADS=pop3,ftp (any of pop3, smtp, ftp, web) runs only those roads;
// ROADS_LOAD_SCAN_WORKERS=N sets the scanning service's ScanWorkers in the store first.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "testkit/dovecot.h"
#include "testkit/postfix.h"
#include "testkit/testkit.h"
#include "testkit/vsftpd.h"

using Clock = std::chrono::steady_clock;

namespace {

const std::string kEicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
// The test file in base64, as a mail attachment carries it.
const std::string kEicarBase64 = "WDVPIVAlQEFQWzRcUFpYNTQoUF4pN0NDKTd9JEVJQ0FSLVNUQU5EQVJELUFOVElWSVJVUy1URVNULUZJTEUhJEgrSCo=";
const std::string kMarker = "EICAR-STANDARD-ANTIVIRUS-TEST-FILE";
const int kReplySeconds = 300;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A blocking loopback connection with a read buffer.
class Conn {
 public:
  explicit Conn(int port) : fd_(testkit::ConnectLoopback(port)) {
    if (fd_ < 0) return;
    timeval tv{kReplySeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& s) {
    for (size_t off = 0; off < s.size();) {
      const ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the buffer holds `end`; returns what comes up to it (included) and
  // keeps the rest. Empty with *why set when the connection ends first.
  std::string ReadTo(const std::string& end, std::string* why) {
    for (;;) {
      const size_t at = buf_.find(end);
      if (at != std::string::npos) {
        std::string out = buf_.substr(0, at + end.size());
        buf_.erase(0, at + end.size());
        return out;
      }
      if (!Fill(why)) return std::string();
    }
  }
  // Everything until the peer closes.
  bool ReadAll(std::string* out, std::string* why) {
    while (Fill(why)) {
    }
    out->swap(buf_);
    buf_.clear();
    return why->empty() || *why == "closed";
  }
  int fd() const { return fd_; }

 private:
  bool Fill(std::string* why) {
    char b[65536];
    const ssize_t n = ::recv(fd_, b, sizeof b, 0);
    if (n > 0) {
      buf_.append(b, static_cast<size_t>(n));
      return true;
    }
    if (n == 0)
      *why = "closed";
    else
      *why = errno == EAGAIN || errno == EWOULDBLOCK ? "no reply in 300 s" : (errno == ECONNRESET ? "reset" : std::strerror(errno));
    return false;
  }
  int fd_;
  std::string buf_;
};

// The fate of one client.
struct Outcome {
  bool infected = false;  // it asked for the object with the test file
  bool whole = false;     // clean: arrived byte for byte
  bool stopped = false;   // infected: the test file reached no one
  std::string failure;    // empty: served; else the answer it got, or "silent close ..."
  int tries = 0;          // connections tried again after a "try again later" to the connect
};

// What a closed or broken connection says about a command that had no reply.
std::string NoReply(const std::string& command, const std::string& why) {
  if (why == "closed") return "silent close after " + command;
  return why + " after " + command;
}

// The first line of a reply, for the tally.
std::string FirstLine(const std::string& reply, size_t max = 48) {
  std::string l = reply.substr(0, reply.find("\r\n"));
  return l.size() > max ? l.substr(0, max) : l;
}

bool Contains(const std::string& s, const std::string& what) { return s.find(what) != std::string::npos; }
bool CarriesTestFile(const std::string& s) { return Contains(s, kMarker) || Contains(s, kEicarBase64); }

// A mail as received arrives whole when its body is byte for byte the same and each of
// its header lines is still there (the filters add their spam lines).
bool MailWhole(const std::string& sent, const std::string& got) {
  const size_t a = sent.find("\r\n\r\n"), b = got.find("\r\n\r\n");
  if (a == std::string::npos || b == std::string::npos) return false;
  if (sent.compare(a, std::string::npos, got, b, std::string::npos) != 0) return false;
  const std::string head = got.substr(0, b + 2);
  for (size_t p = 0; p < a;) {
    const size_t e = sent.find("\r\n", p);
    if (!Contains(head, sent.substr(p, e + 2 - p))) return false;
    p = e + 2;
  }
  return true;
}

std::string Lines(size_t bytes, std::mt19937& rng) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  while (s.size() < bytes) {
    for (int i = 0; i < 74; ++i) s += kChars[rng() % (sizeof kChars - 1)];
    s += "\r\n";
  }
  return s;
}

std::string Mail(const std::string& id, bool infected, std::mt19937& rng) {
  std::string head = "From: Sender <sender@example.com>\r\nTo: alice@example.com\r\nSubject: load " + id +
                     "\r\nMessage-ID: <" + id + "@load.example.com>\r\n";
  const std::string text = "Hello Alice, this is mail " + id + ".\r\n" + Lines(20000, rng);
  if (!infected) return head + "\r\n" + text;
  return head + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\n--XYZ\r\n"
                "Content-Type: text/plain\r\n\r\n" + text + "--XYZ\r\nContent-Type: application/octet-stream; "
                "name=\"eicar.com\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + kEicarBase64 + "\r\n--XYZ--\r\n";
}

// The dot-stuffed body of a POP3 or SMTP data block, unstuffed.
std::string Unstuff(const std::string& block) {
  std::string out;
  for (size_t p = 0; p < block.size();) {
    size_t e = block.find("\r\n", p);
    if (e == std::string::npos) e = block.size() - 2;
    if (block[p] == '.') ++p;
    out.append(block, p, e + 2 - p);
    p = e + 2;
  }
  return out;
}

// ---- the roads ------------------------------------------------------------------------

Outcome Pop3Client(int port, int number, const std::string& sent, bool infected) {
  Outcome o;
  o.infected = infected;
  o.stopped = infected;  // until the test file is seen to arrive
  Conn c(port);
  std::string why, r;
  if (!c.ok()) return o.failure = "connect refused", o;
  auto command = [&](const std::string& line, const std::string& end) -> bool {
    if (!line.empty() && !c.Send(line + "\r\n")) return o.failure = "send failed: " + line, false;
    r = c.ReadTo("\r\n", &why);
    if (r.empty()) return o.failure = NoReply(line.empty() ? "connect" : line.substr(0, 4), why), false;
    if (r.compare(0, 3, "+OK") != 0) return o.failure = "POP3 " + FirstLine(r), false;
    if (!end.empty()) {
      std::string rest = c.ReadTo(end, &why);
      if (rest.empty()) return o.failure = NoReply("part of the " + line.substr(0, 4) + " reply", why), false;
      r = rest;
    }
    return true;
  };
  if (!command("", "") || !command("USER alice", "") || !command("PASS secret", "") ||
      !command("RETR " + std::to_string(number), "\r\n.\r\n")) {
    if (infected) o.stopped = !CarriesTestFile(r);
    return o;
  }
  const std::string got = Unstuff(r.substr(0, r.size() - 3));
  if (infected)
    o.stopped = !CarriesTestFile(got);
  else
    o.whole = MailWhole(sent, got);
  command("QUIT", "");
  o.failure.clear();
  return o;
}

// One message; the server's dumps are checked afterwards (SmtpFates).
Outcome SmtpClient(int port, const std::string& mail, bool infected) {
  Outcome o;
  o.infected = infected;
  o.stopped = infected;  // until the test file is seen to arrive
  Conn c(port);
  std::string why, r;
  if (!c.ok()) return o.failure = "connect refused", o;
  auto step = [&](const std::string& data, const std::string& what, const char* want) -> bool {
    if (!data.empty() && !c.Send(data)) return o.failure = "send failed: " + what, false;
    for (;;) {
      r = c.ReadTo("\r\n", &why);
      if (r.empty()) return o.failure = NoReply(what, why), false;
      if (r.size() < 4 || r[3] != '-') break;  // the last line of a reply
    }
    if (*want && r.compare(0, 3, want) != 0) return o.failure = "SMTP " + FirstLine(r), false;
    return true;
  };
  if (!step("", "connect", "220") || !step("EHLO load.example.com\r\n", "EHLO", "250") ||
      !step("MAIL FROM:<sender@example.com>\r\n", "MAIL", "250") ||
      !step("RCPT TO:<alice@example.com>\r\n", "RCPT", "250") || !step("DATA\r\n", "DATA", "354") ||
      !step(mail + ".\r\n", "the end of data", "250"))
    return o;
  step("QUIT\r\n", "QUIT", "221");
  o.failure.clear();
  return o;
}

// FTP in passive mode: one binary download. A 421 to the connection ("try again
// later", e.g. the server did not greet in time) is tried again, as FTP clients do, up
// to kFtpTries connections a second apart.
const int kFtpTries = 3;
Outcome FtpClient(int port, const std::string& name, const std::string& content, bool infected) {
  Outcome o;
  o.infected = infected;
  o.stopped = infected;  // until the test file is seen to arrive
  std::unique_ptr<Conn> conn;
  std::string why, r;
  auto reply = [&](const std::string& what) -> bool {
    for (;;) {
      r = conn->ReadTo("\r\n", &why);
      if (r.empty()) return o.failure = NoReply(what, why), false;
      if (r.size() >= 4 && r[3] == ' ') return true;
    }
  };
  auto step = [&](const std::string& line, const char* want) -> bool {
    if (!line.empty() && !conn->Send(line + "\r\n")) return o.failure = "send failed: " + line, false;
    if (!reply(line.empty() ? "connect" : line.substr(0, 4))) return false;
    if (*want && r.compare(0, 1, want) != 0) return o.failure = "FTP " + FirstLine(r), false;
    return true;
  };
  for (int attempt = 1;; ++attempt) {
    conn = std::make_unique<Conn>(port);
    if (!conn->ok()) return o.failure = "connect refused", o;
    if (step("", "2")) break;
    if (r.compare(0, 3, "421") != 0 || attempt == kFtpTries) return o;
    ++o.tries;
    o.failure.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (!step("USER anonymous", "")) return o;
  // vsftpd lets an anonymous user in without a password (230).
  if (r.compare(0, 3, "331") == 0 && !step("PASS load@example.com", "2")) return o;
  if (r.compare(0, 1, "2") != 0) return o.failure = "FTP " + FirstLine(r), o;
  if (!step("TYPE I", "2") || !step("PASV", "2")) return o;
  int h1, h2, h3, h4, p1, p2;
  const size_t open = r.find('(');
  if (open == std::string::npos ||
      std::sscanf(r.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
    return o.failure = "FTP bad 227: " + FirstLine(r), o;
  Conn data(p1 * 256 + p2);
  if (!data.ok()) return o.failure = "data connection refused", o;
  if (!step("RETR " + name, "1")) {
    // A blocked download may be refused before any byte.
    if (infected) o.stopped = true;
    if (infected && r.compare(0, 3, "550") == 0) o.failure.clear();
    return o;
  }
  std::string got, dwhy;
  data.ReadAll(&got, &dwhy);
  const bool ended = reply("the end of RETR");
  if (infected) o.stopped = !CarriesTestFile(got);
  if (!ended) return o;
  if (r.compare(0, 3, "226") != 0) {
    // The access-denied reply is a blocked download's answer, not a failure.
    if (!(infected && r.compare(0, 3, "550") == 0)) o.failure = "FTP " + FirstLine(r);
    return o;
  }
  if (!infected) o.whole = got == content;
  step("QUIT", "2");
  o.failure.clear();
  return o;
}

// One GET through the web proxy, on a connection of its own.
Outcome WebClient(int proxy, const std::string& url, const std::string& content, bool infected) {
  Outcome o;
  o.infected = infected;
  o.stopped = infected;  // until the test file is seen to arrive
  Conn c(proxy);
  std::string why, all;
  if (!c.ok()) return o.failure = "connect refused", o;
  if (!c.Send("GET " + url + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
    return o.failure = "send failed", o;
  c.ReadAll(&all, &why);
  if (all.empty()) return o.failure = NoReply("GET", why), o;
  const size_t blank = all.find("\r\n\r\n");
  const std::string status = FirstLine(all);
  std::string body = blank == std::string::npos ? std::string() : all.substr(blank + 4);
  if (infected) o.stopped = !CarriesTestFile(body);
  if (status.compare(0, 12, "HTTP/1.1 200") != 0 && status.compare(0, 12, "HTTP/1.0 200") != 0) {
    // The block page of an infected object is its answer, not a failure.
    if (!(infected && Contains(status, " 403"))) o.failure = "HTTP " + (status.size() > 9 ? status.substr(9) : status);
    return o;
  }
  if (!infected) o.whole = body == content;
  return o;
}

// ---- running and telling --------------------------------------------------------------

std::string LoadBeside() {
  std::string avg = testkit::ReadFile("/proc/loadavg");
  avg = avg.substr(0, avg.find(' ', avg.find(' ', avg.find(' ') + 1) + 1));
  int compilers = 0;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (std::atoi(e->d_name) <= 0) continue;
      std::string comm = testkit::ReadFile(std::string("/proc/") + e->d_name + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (comm == "cc1plus" || comm == "ld" || comm == "ld.lld" || comm == "clang++" || comm == "clang") ++compilers;
    }
    ::closedir(d);
  }
  return "load average " + avg + ", " + std::to_string(compilers) + " compilers running";
}

// The system's count of connections dropped because a listen queue was full
// (TcpExt ListenOverflows): a server that takes connections slower than they come
// loses some, and those that its side dropped stay established on the connecting side.
long ListenOverflows() {
  const std::string t = testkit::ReadFile("/proc/net/netstat");
  const size_t names = t.find("TcpExt:"), values = t.find("TcpExt:", names + 1);
  if (names == std::string::npos || values == std::string::npos) return -1;
  std::istringstream n(t.substr(names, t.find('\n', names) - names)), v(t.substr(values, t.find('\n', values) - values));
  std::string name, value;
  while (n >> name && v >> value)
    if (name == "ListenOverflows") return std::atol(value.c_str());
  return -1;
}

// Runs `clients` clients at once (all connect after one start signal) and prints the tally.
void Road(const char* name, int clients, const std::function<Outcome(int)>& client,
          const std::function<void(std::vector<Outcome>&)>& afterwards = nullptr) {
  if (const char* only = std::getenv("ROADS_LOAD_ROADS")) {
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!Contains("," + std::string(only) + ",", "," + lower + ",")) return;
  }
  std::printf("%s: %d clients at once (%s)\n", name, clients, LoadBeside().c_str());
  std::vector<Outcome> out(static_cast<size_t>(clients));
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> ts;
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return go; });
      }
      out[static_cast<size_t>(i)] = client(i);
    });
  const long overflows = ListenOverflows();
  const auto t0 = Clock::now();
  {
    std::lock_guard<std::mutex> lk(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : ts) t.join();
  const double s = Seconds(t0);
  if (afterwards) afterwards(out);
  int clean = 0, whole = 0, infected = 0, stopped = 0, failed = 0, silent = 0, again = 0, tries = 0;
  std::map<std::string, int> answers;
  for (const Outcome& o : out) {
    if (o.infected) {
      ++infected;
      stopped += o.stopped;
    } else {
      ++clean;
      whole += o.whole;
    }
    again += o.tries > 0;
    tries += o.tries;
    if (!o.failure.empty()) {
      ++failed;
      ++answers[o.failure];
      if (o.failure.rfind("silent close", 0) == 0 || o.failure.rfind("reset", 0) == 0) ++silent;
    }
  }
  std::printf("  %.1f s; clean arrived whole %d/%d; infected stopped %d/%d; clients failed %d (silent close or reset: %d)"
              "; after it: %s\n",
              s, whole, clean, stopped, infected, failed, silent, LoadBeside().c_str());
  std::printf("  listen queue overflows on the machine meanwhile: %ld\n", ListenOverflows() - overflows);
  if (again) std::printf("  %d clients got \"try again later\" to the connect and connected again (%d times)\n", again, tries);
  for (const auto& a : answers) std::printf("    %4d  %s\n", a.second, a.first.c_str());
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  if (::geteuid() != 0) return Fail("the run command installs as root: run this as root");
  char tmpl[] = "/tmp/roads-load.XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail("mkdtemp");
  const std::string work = tmpl, root = work + "/root";
  ::chmod(work.c_str(), 0755);
  std::mt19937 rng(11);
  std::string error;

  // The objects: a fifth of every road's objects carry the test file.
  const int kinds = 25;
  auto infectedKind = [](int i) { return i % 5 == 4; };
  std::vector<std::string> mails;
  for (int i = 0; i < kinds; ++i) mails.push_back(Mail("m" + std::to_string(i), infectedKind(i), rng));
  testkit::Dovecot dovecot;
  if (!dovecot.Start(work + "/dovecot", {{"alice", "secret", mails}}, &error, 1024)) return Fail(error);
  testkit::SmtpSink sink;
  if (!sink.Start(work + "/sink", true, &error)) return Fail(error);
  testkit::Vsftpd ftp;
  if (!ftp.Start(work + "/ftp", &error)) return Fail(error);
  std::vector<std::string> files;
  const std::string www = work + "/www";
  std::filesystem::create_directories(www);
  for (int i = 0; i < kinds; ++i) {
    std::string f;
    if (infectedKind(i)) {
      f = kEicar + "\r\n";
    } else {
      f.resize(1000000);
      for (char& ch : f) ch = static_cast<char>(rng());
    }
    files.push_back(f);
    testkit::WriteFile(ftp.files() + "/f" + std::to_string(i) + ".bin", f);
    testkit::WriteFile(www + "/f" + std::to_string(i) + ".bin", f);
  }
  const int nginxPort = testkit::FreePort();
  const std::string nd = work + "/nginx";
  std::filesystem::create_directories(nd);
  testkit::WriteFile(nd + "/nginx.conf",
                     "daemon off; master_process off; worker_processes 1; pid " + nd + "/nginx.pid; error_log " + nd +
                         "/error.log;\nevents { worker_connections 4096; }\nhttp { access_log off; sendfile on; "
                         "client_body_temp_path " + nd + "/cb; proxy_temp_path " + nd + "/px; fastcgi_temp_path " + nd +
                         "/fc; uwsgi_temp_path " + nd + "/uw; scgi_temp_path " + nd +
                         "/sc;\n types { application/octet-stream bin; }\n server { listen 127.0.0.1:" +
                         std::to_string(nginxPort) + " backlog=1024; root " + www + "; } }\n");
  testkit::Process nginx("/usr/sbin/nginx", {{"-p", nd, "-c", nd + "/nginx.conf"}, {}, "", nd + "/nginx.out"});
  if (!testkit::WaitFor([&] { return testkit::PortOpen(nginxPort); }, std::chrono::seconds(20)))
    return Fail("nginx did not start: " + testkit::ReadFile(nd + "/nginx.out"));

  // The root's own rules, kept by the installer, and the system on that root.
  const int pop3 = testkit::FreePort(), smtp = testkit::FreePort(), ftpRule = testkit::FreePort(),
            web = testkit::FreePort(), spamd = testkit::FreePort();
  std::filesystem::create_directories(root + "/opt/fwhost");
  auto rule = [](const char* n, int listen, int to, const char* protocol) {
    return std::string(n) + " 127.0.0.1:" + std::to_string(listen) + " 127.0.0.1:" + std::to_string(to) + " " +
           protocol + " outbound\n";
  };
  testkit::WriteFile(root + "/opt/fwhost/fwhost.conf",
                     rule("pop3", pop3, dovecot.port(), "{0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6}") +
                         rule("smtp", smtp, sink.port(), "{57CF0AC0-D4A5-11D2-BBC4-00A0C9D785A6}") +
                         rule("ftp", ftpRule, ftp.port(), "{F2E5EE50-030C-11D3-ACD4-00A0C9D7559D}"));
  std::printf("work folder %s; the system: scripts/run.sh %s (output in %s/run.log)\n", work.c_str(), root.c_str(),
              work.c_str());
  const auto started = Clock::now();
  testkit::Process run("/bin/bash", {{std::string(VXL_SOURCE_DIR) + "/scripts/run.sh", root},
                                     {{"VXL_RUN_BIN", testkit::BuildBinDir()},
                                      {"VXL_WEB_PROXY", "127.0.0.1:" + std::to_string(web)},
                                      {"VXL_SPAMD_ADDRESS", "127.0.0.1:" + std::to_string(spamd)}},
                                     VXL_SOURCE_DIR,
                                     work + "/run.log"});
  if (!testkit::WaitFor([&] { return Contains(run.Output(), "running; Ctrl-C stops the system.") || !run.Running(); },
                        std::chrono::minutes(30), std::chrono::milliseconds(500)) ||
      !run.Running())
    return Fail("the system did not come up:\n" + run.Output());
  std::printf("the system runs (%.0f s)\n", Seconds(started));
  if (const char* workers = std::getenv("ROADS_LOAD_SCAN_WORKERS")) {
    // The scanning service made the bottleneck: its scans taking turns that few at once.
    const std::string inst = root + "/opt/fwhost/Vexlor KVD for QRS";
    // Root's store password, as the first installation made it.
    std::string password = testkit::ReadFile(root + "/var/lib/Vexlor/kvd-root-password");
    while (!password.empty() && (password.back() == '\n' || password.back() == '\r')) password.pop_back();
    testkit::Process set(inst + "/settingstool", {{"-s", "kvd", "uint", "default",
                                                   "/VexlorScanSrv_1.0/Application Settings/ScanWorkers", workers},
                                                  {{"SETTINGSTOOL_PASSWORD", password}},
                                                  inst,
                                                  work + "/settingstool.log"});
    const int rc = set.Wait(std::chrono::seconds(60));
    std::printf("ScanWorkers %s (settingstool: %d)\n", workers, rc);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // read by the service once a second
  }

  Road("POP3", clients, [&](int i) {
    const int k = i % kinds;
    return Pop3Client(pop3, k + 1, mails[static_cast<size_t>(k)], infectedKind(k));
  });
  std::vector<std::string> sent(static_cast<size_t>(clients));
  for (int i = 0; i < clients; ++i)
    sent[static_cast<size_t>(i)] = Mail("s" + std::to_string(i), infectedKind(i % kinds), rng);
  Road(
      "SMTP", clients,
      [&](int i) { return SmtpClient(smtp, sent[static_cast<size_t>(i)], infectedKind(i % kinds)); },
      [&](std::vector<Outcome>& out) {
        // What the server got: each clean mail whole; no test file at all.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        const std::vector<std::string> got = sink.Messages();
        std::map<std::string, const std::string*> byId;
        bool leaked = false;
        for (const std::string& m : got) {
          const size_t at = m.find("Message-ID: <s");
          if (at != std::string::npos) byId[m.substr(at + 13, m.find('>', at) - at - 13)] = &m;
          leaked = leaked || CarriesTestFile(m);
        }
        for (int i = 0; i < clients; ++i) {
          Outcome& o = out[static_cast<size_t>(i)];
          const auto it = byId.find("s" + std::to_string(i) + "@load.example.com");
          if (o.infected) {
            o.stopped = !leaked && (it == byId.end() || !CarriesTestFile(*it->second));
          } else if (it != byId.end()) {
            const std::string& m = *it->second;
            const size_t from = m.find("From: Sender");
            // smtp-sink ends its dump with one more line end.
            o.whole = from != std::string::npos && MailWhole(sent[static_cast<size_t>(i)] + "\r\n", m.substr(from));
          }
        }
      });
  Road(
      "FTP", clients,
      [&](int i) {
        const int k = i % kinds;
        return FtpClient(ftpRule, "f" + std::to_string(k) + ".bin", files[static_cast<size_t>(k)], infectedKind(k));
      },
      [&](std::vector<Outcome>& out) {
        // The server's own count of the sessions it greeted, against the connections made.
        int made = 0;
        for (const Outcome& o : out) made += 1 + o.tries;
        const std::string log = ftp.Log();
        int connects = 0;
        for (size_t at = log.find("CONNECT: Client"); at != std::string::npos; at = log.find("CONNECT: Client", at + 1))
          ++connects;
        std::printf("  vsftpd logged %d connections of the %d the clients made\n", connects, made);
      });
  Road("web", clients, [&](int i) {
    const int k = i % kinds;
    // Distinct URLs, so that no verdict of an earlier client is reused.
    return WebClient(web, "http://127.0.0.1:" + std::to_string(nginxPort) + "/f" + std::to_string(k) + ".bin?c" +
                              std::to_string(i),
                     files[static_cast<size_t>(k)], infectedKind(k));
  });

  run.Stop(std::chrono::seconds(180));
  nginx.Stop();
  if (std::getenv("ROADS_LOAD_KEEP")) {
    std::printf("kept: %s\n", work.c_str());
  } else {
    std::error_code ec;
    std::filesystem::remove_all(work, ec);
  }
  return 0;
}
