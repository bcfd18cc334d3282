#include "testkit/dovecot.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace testkit {

namespace {

const char kProgram[] = "/usr/sbin/dovecot";

struct Account {
  uid_t uid;
  gid_t gid;
  std::string internal_user, internal_group, login_user;
};

// Dovecot refuses to run its login and mail processes as root: under root they
// run as the package's own accounts; otherwise everything runs as the caller.
bool ChooseAccount(Account* a, std::string* error) {
  if (::geteuid() != 0) {
    const passwd* pw = ::getpwuid(::geteuid());
    const group* gr = ::getgrgid(::getegid());
    if (!pw || !gr) {
      *error = "the current user has no name";
      return false;
    }
    *a = {::geteuid(), ::getegid(), pw->pw_name, gr->gr_name, pw->pw_name};
    return true;
  }
  const passwd* mail = ::getpwnam("dovecot");
  const passwd* login = ::getpwnam("dovenull");
  if (!mail || !login) {
    *error = "the dovecot and dovenull accounts are missing";
    return false;
  }
  const group* gr = ::getgrgid(mail->pw_gid);
  *a = {mail->pw_uid, mail->pw_gid, "dovecot", gr ? gr->gr_name : "dovecot", "dovenull"};
  return true;
}

// Under root the mail processes (another account) must reach the folder: every
// folder above it gets search permission for others.
void OpenPath(const std::string& folder) {
  if (::geteuid() != 0) return;
  std::string p = folder;
  while (!p.empty() && p != "/") {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH)) ::chmod(p.c_str(), (st.st_mode & 07777) | 0011);
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) break;
    p = p.substr(0, slash);
  }
}

void Own(const std::string& path, const Account& a) {
  if (::geteuid() == 0 && ::chown(path.c_str(), a.uid, a.gid) != 0) {
  }
}

}  // namespace

bool Dovecot::Available() { return ::access(kProgram, X_OK) == 0; }

bool Dovecot::Start(const std::string& folder, const std::vector<MailUser>& users, std::string* error,
                    int processLimit, const std::string& certFile, const std::string& keyFile) {
  std::string dummy;
  if (!error) error = &dummy;
  if (!Available()) {
    *error = std::string(kProgram) + " is not installed";
    return false;
  }
  Account acc{};
  if (!ChooseAccount(&acc, error)) return false;
  folder_ = folder;
  port_ = FreePort();
  const std::string run = folder + "/run", state = folder + "/state", mail = folder + "/mail";
  for (const std::string& d : {folder, run, state, mail}) {
    ::mkdir(d.c_str(), 0755);
    ::chmod(d.c_str(), 0755);
  }
  OpenPath(folder);
  Own(mail, acc);
  std::string passwd;
  for (const MailUser& u : users) {
    const std::string home = mail + "/" + u.name;
    for (const std::string& d : {home, home + "/cur", home + "/new", home + "/tmp"}) {
      ::mkdir(d.c_str(), 0700);
      Own(d, acc);
    }
    for (size_t i = 0; i < u.messages.size(); ++i) {
      // Maildir names sort by their time stamp: number them so they keep their order.
      const std::string file = home + "/new/" + std::to_string(1000000000 + i) + ".M" + std::to_string(i) + ".test";
      if (!WriteFile(file, u.messages[i])) {
        *error = "cannot write " + file;
        return false;
      }
      Own(file, acc);
    }
    passwd += u.name + ":{PLAIN}" + u.password + ":" + std::to_string(acc.uid) + ":" + std::to_string(acc.gid) +
              "::" + home + "::\n";
  }
  std::string conf =
      "base_dir = " + run + "\n"
      "state_dir = " + state + "\n"
      "instance_name = vxltest-" + std::to_string(port_) + "\n"
      "protocols = pop3\n"
      "listen = 127.0.0.1\n"
      + (certFile.empty() ? std::string("ssl = no\n")
                          : "ssl = yes\nssl_cert = <" + certFile + "\nssl_key = <" + keyFile + "\n") +
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = plain login\n"
      "log_path = " + folder + "/dovecot.log\n"
      "default_internal_user = " + acc.internal_user + "\n"
      "default_internal_group = " + acc.internal_group + "\n"
      "default_login_user = " + acc.login_user + "\n"
      "first_valid_uid = " + std::to_string(acc.uid) + "\n"
      "first_valid_gid = " + std::to_string(acc.gid) + "\n"
      "mail_location = maildir:" + mail + "/%u\n"
      "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + folder + "/passwd\n}\n"
      "userdb {\n  driver = passwd-file\n  args = username_format=%u " + folder + "/passwd\n}\n"
      "service pop3-login {\n  chroot =\n  inet_listener pop3 {\n    address = 127.0.0.1\n    port = " +
      std::to_string(port_) + "\n  }\n  inet_listener pop3s {\n    port = 0\n  }\n}\n"
      "service anvil {\n  chroot =\n}\n";
  if (processLimit > 0)
    conf += "default_process_limit = " + std::to_string(processLimit) + "\ndefault_client_limit = " +
            std::to_string(processLimit * 4) + "\n"
            // one user from loopback is every client here: dovecot's own ten sessions
            // a user and address would refuse the rest
            "mail_max_userip_connections = " + std::to_string(processLimit) + "\n";
  if (!WriteFile(folder + "/passwd", passwd) || !WriteFile(folder + "/dovecot.conf", conf)) {
    *error = "cannot write the configuration in " + folder;
    return false;
  }
  ::chmod((folder + "/passwd").c_str(), 0644);
  Process::Options o;
  o.args = {"-F", "-c", folder + "/dovecot.conf"};
  o.output = folder + "/dovecot.console.log";
  if (!process_.Start(kProgram, o)) {
    *error = "cannot start dovecot";
    return false;
  }
  if (!WaitFor([&] { return PortOpen(port_) || !process_.Running(); }, std::chrono::seconds(20)) ||
      !process_.Running()) {
    *error = "dovecot did not come up: " + process_.Output() + Log();
    Stop();
    return false;
  }
  return true;
}

void Dovecot::Stop() {
  if (process_.pid() > 0 && process_.Running()) process_.Stop(std::chrono::seconds(10));
}

std::string Dovecot::Log() const { return folder_.empty() ? "" : ReadFile(folder_ + "/dovecot.log"); }

}  // namespace testkit
