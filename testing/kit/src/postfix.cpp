#include "testkit/postfix.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace testkit {

namespace {

const char kPostfix[] = "/usr/sbin/postfix";
const char kSink[] = "/usr/sbin/smtp-sink";

// The services smtpd needs to take a message and relay it on.
const char kMaster[] =
    "pickup    unix  n       -       n       60      1       pickup\n"
    "cleanup   unix  n       -       n       -       0       cleanup\n"
    "qmgr      unix  n       -       n       300     1       qmgr\n"
    "tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n"
    "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
    "bounce    unix  -       -       n       -       0       bounce\n"
    "defer     unix  -       -       n       -       0       bounce\n"
    "trace     unix  -       -       n       -       0       bounce\n"
    "verify    unix  -       -       n       -       1       verify\n"
    "flush     unix  n       -       n       1000?   0       flush\n"
    "proxymap  unix  -       -       n       -       -       proxymap\n"
    "smtp      unix  -       -       n       -       -       smtp\n"
    "relay     unix  -       -       n       -       -       smtp\n"
    "showq     unix  n       -       n       -       -       showq\n"
    "error     unix  -       -       n       -       -       error\n"
    "retry     unix  -       -       n       -       -       error\n"
    "discard   unix  -       -       n       -       -       discard\n"
    "anvil     unix  -       -       n       -       1       anvil\n"
    "scache    unix  -       -       n       -       1       scache\n"
    "postlog   unix-dgram n  -       n       -       1       postlogd\n";

// Runs the postfix command on the instance; its exit code. The command prints its
// messages only to a terminal or the log file, so they are read from the log.
int Command(const std::string& folder, const std::string& verb) {
  Process::Options o;
  o.args = {"-c", folder, verb};
  o.output = folder + "/command.log";
  Process p(kPostfix, o);
  return p.Wait(std::chrono::seconds(60));
}

// Postfix's account (which postfix and smtp-sink drop to) must reach the folder:
// every folder above it gets search permission for others.
void OpenPath(const std::string& folder) {
  std::string p = folder;
  while (!p.empty() && p != "/") {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    p = p.substr(0, p.rfind('/'));
  }
}

}  // namespace

bool Postfix::Available() { return ::access(kPostfix, X_OK) == 0 && ::access(kSink, X_OK) == 0; }

bool Postfix::Start(const std::string& folder, int relayPort, const std::string& cert, const std::string& key,
                    std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (!Available()) {
    *error = "postfix is not installed";
    return false;
  }
  // Postfix runs as root and drops to its own account: that account must reach
  // the data folder, and root must own the rest.
  const passwd* owner = ::getpwnam("postfix");
  if (::geteuid() != 0 || !owner) {
    *error = "a private postfix instance needs root and the postfix account";
    return false;
  }
  folder_ = folder;
  port_ = FreePort();
  std::filesystem::create_directories(folder + "/queue");
  std::filesystem::create_directories(folder + "/data");
  OpenPath(folder);
  if (::chown((folder + "/data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
    *error = "cannot hand the data folder to postfix";
    return false;
  }
  std::string main =
      "compatibility_level = 3.6\n"
      "queue_directory = " + folder + "/queue\n"
      "data_directory = " + folder + "/data\n"
      "mail_owner = postfix\n"
      "setgid_group = postdrop\n"
      "inet_interfaces = 127.0.0.1\n"
      "inet_protocols = ipv4\n"
      "myhostname = mx.test\n"
      "mydestination =\n"
      "mynetworks = 127.0.0.0/8\n"
      "relayhost = [127.0.0.1]:" + std::to_string(relayPort) + "\n"
      "smtpd_relay_restrictions = permit_mynetworks, reject\n"
      "smtp_tls_security_level = none\n"
      "maillog_file_prefixes = " + folder + "\n"
      "maillog_file = " + folder + "/maillog\n"
      "syslog_name = vxltest-postfix-" + std::to_string(port_) + "\n";
  if (!cert.empty())
    main += "smtpd_tls_security_level = may\nsmtpd_tls_cert_file = " + cert + "\nsmtpd_tls_key_file = " + key + "\n";
  const std::string master =
      "127.0.0.1:" + std::to_string(port_) + " inet n - n - - smtpd\n" + std::string(kMaster);
  if (!WriteFile(folder + "/main.cf", main) || !WriteFile(folder + "/master.cf", master)) {
    *error = "cannot write the configuration in " + folder;
    return false;
  }
  Command(folder, "set-permissions");
  if (Command(folder, "start") != 0) {
    *error = "postfix did not start: " + Log();
    return false;
  }
  running_ = true;
  if (!WaitFor([&] { return PortOpen(port_); }, std::chrono::seconds(20))) {
    *error = "postfix's smtpd did not come up: " + Log();
    Stop();
    return false;
  }
  return true;
}

void Postfix::Stop() {
  if (!running_) return;
  running_ = false;
  Command(folder_, "stop");
}

std::string Postfix::Log() const {
  return folder_.empty() ? "" : ReadFile(folder_ + "/maillog") + ReadFile(folder_ + "/command.log");
}

bool SmtpSink::Start(const std::string& folder, bool dump, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  if (::access(kSink, X_OK) != 0) {
    *error = "smtp-sink is not installed";
    return false;
  }
  folder_ = folder;
  std::filesystem::create_directories(folder + "/mails");
  port_ = FreePort();
  Process::Options o;
  // Under root it runs as postfix's account, which then writes the dumps.
  const passwd* owner = ::geteuid() == 0 ? ::getpwnam("postfix") : nullptr;
  if (owner) {
    o.args = {"-u", "postfix"};
    if (::chown((folder + "/mails").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      *error = "cannot hand the dump folder to postfix";
      return false;
    }
    OpenPath(folder);
  }
  if (dump) o.args.insert(o.args.end(), {"-d", folder + "/mails/%H%M%S."});
  o.args.insert(o.args.end(), {"-c", "127.0.0.1:" + std::to_string(port_), "256"});
  o.output = folder + "/smtp-sink.log";
  if (!process_.Start(kSink, o) ||
      !WaitFor([&] { return PortOpen(port_) || !process_.Running(); }, std::chrono::seconds(20)) ||
      !process_.Running()) {
    *error = "smtp-sink did not come up: " + process_.Output();
    return false;
  }
  return true;
}

void SmtpSink::Stop() {
  if (process_.pid() > 0 && process_.Running()) process_.Stop(std::chrono::seconds(10));
}

std::vector<std::string> SmtpSink::Messages() const {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder_ + "/mails", ec))
    if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return std::filesystem::last_write_time(a) < std::filesystem::last_write_time(b);
  });
  std::vector<std::string> out;
  // smtp-sink writes LF line ends: give them back as on the wire.
  for (const auto& f : files) {
    std::string m;
    for (char c : ReadFile(f.string())) {
      if (c == '\n') m += '\r';
      m += c;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace testkit
