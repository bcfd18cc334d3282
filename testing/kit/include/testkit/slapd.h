// A slapd directory for tests, shaped like the directory the components
// read: slapd runs in the foreground from a slapd.conf in a folder of the
// test's root (mdb database, the memberof overlay so that memberOf follows
// the groups' member values, a small schema of its own for the directory
// attributes the components read), with a CA and a server certificate of its
// own (StartTLS) and two listeners on free loopback ports, one standing for
// the global catalog and one for the plain directory port. The system's own
// slapd service is never used.
#pragma once

#include <string>

#include "testkit/testkit.h"

namespace testkit {

struct SlapdOptions {
  std::string suffix = "dc=test,dc=example";
  int sizeLimit = 500;     // entries a search returns at most
  std::string logLevel = "stats";  // slapd -d: "stats" logs every operation
};

class Slapd {
 public:
  Slapd() = default;
  ~Slapd() { Stop(); }
  Slapd(const Slapd&) = delete;
  Slapd& operator=(const Slapd&) = delete;

  // True when slapd, ldapadd and openssl are installed.
  static bool Available();

  // Lays out the folder (created if missing), makes the certificates, starts
  // slapd and loads the LDIF file (may be empty) as the root account over
  // StartTLS. False (with *error) when any step fails.
  bool Start(const std::string& folder, const std::string& ldifFile, std::string* error = nullptr,
             SlapdOptions options = {});
  // Stops and starts again on the same ports with the same data.
  bool Restart(std::string* error = nullptr);
  // Starts again after Stop (same ports, same data).
  bool Resume(std::string* error = nullptr);
  void Stop();
  bool Running();

  int gcPort() const { return gc_port_; }
  int ldapPort() const { return ldap_port_; }
  // The CA certificate that signed the server's (for LDAPTLS_CACERT).
  std::string caFile() const { return folder_ + "/ca.crt"; }
  const std::string& rootDn() const { return root_dn_; }
  const std::string& rootPassword() const { return root_password_; }
  const std::string& folder() const { return folder_; }

  // ldapmodify with the root account over StartTLS ("-a" in args adds).
  bool Modify(const std::string& ldif, std::string* output = nullptr);
  // slapd's console log (one line per operation with the "stats" level).
  std::string Log() const;
  // Lines of the log that contain the text.
  size_t CountLog(const std::string& text) const;

 private:
  bool Launch(std::string* error);

  Process process_;
  SlapdOptions options_;
  int gc_port_ = 0;
  int ldap_port_ = 0;
  std::string folder_;
  std::string root_dn_;
  std::string root_password_;
};

}  // namespace testkit
