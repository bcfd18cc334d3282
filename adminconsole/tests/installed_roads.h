// The four roads of an installed system, as their clients meet them: a web server behind the
// firewall host's web proxy (curl), vsftpd behind its FTP rule (curl), the SMTP rule's sink
// (swaks) and dovecot behind its POP3 rule (Python's poplib), with a loopback spamd whose
// own rules score the test mails in each spam category's range.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "service/service.h"
#include "testkit/dovecot.h"
#include "testkit/postfix.h"
#include "testkit/testkit.h"
#include "testkit/vsftpd.h"

namespace roads {

inline std::string Base64(const std::string& in) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16;
    out += {k[v >> 18], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {k[v >> 18], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// What a client got: the exit code of the client program (the HTTP status for the web), the
// bytes it kept (the delivered mail for SMTP, the retrieved one or the "-ERR" answer for
// POP3) and what it said on the way (curl's and swaks' dialogue).
struct Outcome {
  int code = -1;
  std::string body;
  std::string talk;
};

// The servers behind the rules and spamd, in a folder of the test's.
class Roads {
 public:
  // spamd's rules: each marker scores its mail in one category's range (x100 in the
  // scanning service's terms: certainly from 5000, probably 200-4999, unlikely 1-199).
  static constexpr const char* kCertain = "VXL-SPAM-CERTAIN-MARK-31f7";
  static constexpr const char* kProbable = "VXL-SPAM-PROBABLE-MARK-8a02";
  static constexpr const char* kUnlikely = "VXL-SPAM-UNLIKELY-MARK-c6e9";

  // Starts the web server, vsftpd, dovecot (user alice) and spamd on 127.0.0.1:783 (the
  // installed engine's), and writes the rules of the three roads other than SMTP after
  // `rules` into fwhost.conf (the web proxy is fwhost's service option: see WebProxyOption).
  bool Start(const std::string& folder, const std::string& rules, std::string* error) {
    folder_ = folder;
    ::mkdir(folder.c_str(), 0755);
    www_ = folder + "/www";
    ::mkdir(www_.c_str(), 0755);
    webPort_ = testkit::FreePort();
    if (!web_.Start("/usr/bin/python3", {{"-m", "http.server", "--bind", "127.0.0.1", std::to_string(webPort_),
                                          "--directory", www_},
                                         {},
                                         "",
                                         folder + "/www.log"})) {
      *error = "the web server did not start";
      return false;
    }
    if (!ftp_.Start(folder + "/ftp", error)) return false;
    if (!pop_.Start(folder + "/dovecot", {{"alice", "secret", {}}}, error)) return false;
    testkit::ProcessOptions o;
    o.args = {"-L", "-x", "-u", "nobody", "--listen=127.0.0.1:783", "--max-children=3", "-s", "stderr",
              "--pidfile", folder + "/spamd.pid"};
    for (const auto& [rule, marker, score] : {std::tuple{"VXLTEST_CERTAIN", kCertain, "80"},
                                              std::tuple{"VXLTEST_PROBABLE", kProbable, "25"},
                                              std::tuple{"VXLTEST_UNLIKELY", kUnlikely, "1.2"}}) {
      o.args.push_back(std::string("--cf=body ") + rule + " /" + marker + "/");
      o.args.push_back(std::string("--cf=score ") + rule + " " + score);
    }
    o.output = folder + "/spamd.log";
    spamd_.Start("/usr/sbin/spamd", o);
    proxyPort_ = testkit::FreePort();
    ftpRule_ = testkit::FreePort();
    pop3Rule_ = testkit::FreePort();
    conf_ = rules + "ftp 127.0.0.1:" + std::to_string(ftpRule_) + " 127.0.0.1:" + std::to_string(ftp_.port()) +
            " {F2E5EE50-030C-11D3-ACD4-00A0C9D7559D} outbound\n" + "pop3 127.0.0.1:" + std::to_string(pop3Rule_) +
            " 127.0.0.1:" + std::to_string(pop_.port()) + " {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} outbound\n";
    if (!testkit::WaitFor([] { return testkit::PortOpen(783); }, std::chrono::seconds(90))) {
      *error = "spamd did not come up: " + testkit::ReadFile(folder + "/spamd.log");
      return false;
    }
    return true;
  }
  const std::string& conf() const { return conf_; }
  std::string ProxyAddress() const { return "127.0.0.1:" + std::to_string(proxyPort_); }
  int proxyPort() const { return proxyPort_; }
  int ftpRule() const { return ftpRule_; }
  int pop3Rule() const { return pop3Rule_; }

  // The web: the file served by the web server, fetched through the proxy (from the server
  // by that host name).
  Outcome Web(const std::string& name, const std::string& bytes, const std::string& host = "127.0.0.1") {
    testkit::WriteFile(www_ + "/" + name, bytes);
    const std::string kept = folder_ + "/web-" + name;
    ::unlink(kept.c_str());
    Outcome o;
    const int rc = Run("/usr/bin/curl", {"-sS", "--max-time", "90", "-x", "http://" + ProxyAddress(), "-o", kept, "-w",
                                         "%{http_code}", "http://" + host + ":" + std::to_string(webPort_) + "/" + name},
                       &o.talk);
    o.code = rc == 0 ? std::atoi(o.talk.c_str()) : -rc;
    o.body = testkit::ReadFile(kept);
    return o;
  }
  // FTP: the file on vsftpd, downloaded through the rule with lftp (its exit code; its dialogue
// from the download's RETR on).
  Outcome Ftp(const std::string& name, const std::string& bytes) {
    const std::string file = ftp_.files() + "/" + name;
    testkit::WriteFile(file, bytes);
    ::chmod(file.c_str(), 0644);
    const std::string kept = folder_ + "/ftp-" + name;
    ::unlink(kept.c_str());
    Outcome o;
    o.code = Run("/usr/bin/lftp", {"-d", "-c",
                                   "set cmd:fail-exit yes; set net:max-retries 1; set net:timeout 60; "
                                   "set xfer:clobber on; open -u anonymous,ftp@example.com ftp://127.0.0.1:" +
                                       std::to_string(ftpRule_) + "; get " + name + " -o " + kept},
                 &o.talk);
    // What the server's side answered the download (the replies before it answer the log-in).
    const std::size_t retr = o.talk.find("---> RETR ");
    o.talk = retr == std::string::npos ? "" : o.talk.substr(retr);
    o.body = testkit::ReadFile(kept);
    return o;
  }
  // SMTP: the whole message (its Subject unique to the call) sent with swaks through the
  // rule; the dump of what reached the sink for it (its envelope lines first), if swaks was
  // answered 250.
  Outcome Smtp(int port, testkit::SmtpSink& sink, const std::string& from, const std::string& to,
               const std::string& subject, const std::string& mail) {
    const std::string file = folder_ + "/smtp-" + subject + ".eml";
    testkit::WriteFile(file, mail);
    Outcome o;
    o.code = Run("/usr/bin/swaks", {"--server", "127.0.0.1:" + std::to_string(port), "--from", from, "--to", to,
                                    "--data", "@" + file, "--timeout", "90"},
                 &o.talk);
    if (o.code != 0) return o;
    testkit::WaitFor(
        [&] {
          for (const std::string& m : sink.Messages())
            if (m.find(" " + subject + "\r\n") != std::string::npos) {  // the subject, prefixed or not
              o.body = m;
              return true;
            }
          return false;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(100));
    return o;
  }
  // POP3: the message put into alice's mailbox, fetched through the rule and deleted.
  Outcome Pop3(const std::string& mail) {
    const std::string home = pop_.folder() + "/mail/alice";
    struct stat st {};
    ::stat(home.c_str(), &st);
    const std::string tmp = home + "/tmp/" + std::to_string(++mails_) + ".M1.vxl",
                      name = home + "/new/" + std::to_string(1700000000 + mails_) + ".M1.vxl";
    testkit::WriteFile(tmp, mail);
    if (::chown(tmp.c_str(), st.st_uid, st.st_gid) != 0 || ::rename(tmp.c_str(), name.c_str()) != 0) return {};
    Outcome o;
    o.code = Run("/usr/bin/python3", {VXL_ADMIN_SOURCE_DIR "/tests/pop3_fetch.py", std::to_string(pop3Rule_), "alice",
                                      "secret"},
                 &o.body);
    return o;
  }

 private:
  int Run(const std::string& program, std::vector<std::string> args, std::string* out) {
    const std::string log = folder_ + "/client-" + std::to_string(++runs_) + ".log";
    testkit::Process p(program, {std::move(args), {}, "", log});
    const int rc = p.Wait(std::chrono::seconds(120));
    *out = testkit::ReadFile(log);
    return rc;
  }

  std::string folder_, www_, conf_;
  int webPort_ = 0, proxyPort_ = 0, ftpRule_ = 0, pop3Rule_ = 0, runs_ = 0, mails_ = 0;
  testkit::Process web_, spamd_;
  testkit::Vsftpd ftp_;
  testkit::Dovecot pop_;
};

}  // namespace roads
