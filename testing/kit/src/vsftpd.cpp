#include "testkit/vsftpd.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

namespace testkit {

namespace {
const char kProgram[] = "/usr/sbin/vsftpd";
}  // namespace

bool Vsftpd::Available() { return ::access(kProgram, X_OK) == 0; }

bool Vsftpd::Start(const std::string& folder, std::string* error) {
  std::string ignored;
  if (!error) error = &ignored;
  if (!Available()) {
    *error = "vsftpd is not installed";
    return false;
  }
  folder_ = folder;
  const passwd* pw = ::getpwuid(::geteuid());
  if (!pw) {
    *error = "the current user has no name";
    return false;
  }
  for (const std::string& d : {folder, folder + "/files", folder + "/files/incoming", folder + "/empty"})
    ::mkdir(d.c_str(), 0755);
  ::chmod((folder + "/files").c_str(), 0555);  // the server refuses a writable root
  ::chmod((folder + "/files/incoming").c_str(), 0777);
  port_ = FreePort();
  const std::string conf = folder + "/vsftpd.conf";
  const std::string user = pw->pw_name;
  if (!WriteFile(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port_) +
                           "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\nanon_root=" + folder +
                           "/files\nlocal_enable=NO\nwrite_enable=YES\nanon_upload_enable=YES\nanon_umask=022\n"
                           "run_as_launching_user=YES\nseccomp_sandbox=NO\nsecure_chroot_dir=" + folder +
                           "/empty\nconnect_from_port_20=NO\nftp_username=" + user + "\nnopriv_user=" + user +
                           "\ncheck_shell=NO\nxferlog_enable=YES\nvsftpd_log_file=" + folder +
                           "/vsftpd.log\nmax_per_ip=0\nmax_clients=0\n")) {
    *error = "cannot write " + conf;
    return false;
  }
  Process::Options o;
  o.args = {conf};
  o.output = folder + "/vsftpd.out";
  if (!process_.Start(kProgram, o)) {
    *error = "cannot start vsftpd";
    return false;
  }
  if (!WaitFor([&] { return PortOpen(port_); }, std::chrono::seconds(20))) {
    *error = "vsftpd did not listen: " + ReadFile(folder + "/vsftpd.out");
    return false;
  }
  return true;
}

void Vsftpd::Stop() {
  if (process_.pid() > 0 && process_.Running()) process_.Stop(std::chrono::seconds(5));
}

std::string Vsftpd::Log() const { return ReadFile(folder_ + "/vsftpd.log") + ReadFile(folder_ + "/vsftpd.out"); }

}  // namespace testkit
