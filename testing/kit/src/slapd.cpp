#include "testkit/slapd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>

namespace testkit {

namespace {

const char kSlapd[] = "/usr/sbin/slapd";
const char kLdapAdd[] = "/usr/bin/ldapmodify";
const char kOpenssl[] = "/usr/bin/openssl";

// The directory attributes the components read, under an arc of our own.
// memberOf comes from the memberof overlay.
const char kSchema[] = R"(attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'objectGUID' EQUALITY octetStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'objectCategory' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.4 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.5 NAME 'proxyAddresses' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 )
attributetype ( 1.3.6.1.4.1.55555.1.6 NAME 'mailNickname' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.7 NAME 'displayName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.8 NAME 'legacyExchangeDN' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.9 NAME 'employeeCode' EQUALITY caseExactMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.10 NAME 'phoneCode' EQUALITY numericStringMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.36 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.11 NAME 'countryTag' EQUALITY caseIgnoreMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.44 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP top STRUCTURAL MUST cn MAY ( objectGUID $ objectCategory $ sAMAccountName $ userPrincipalName $ proxyAddresses $ mailNickname $ displayName $ legacyExchangeDN $ userPassword $ description $ employeeCode $ phoneCode $ countryTag ) )
objectclass ( 1.3.6.1.4.1.55555.2.2 NAME 'group' SUP top STRUCTURAL MUST cn MAY ( objectGUID $ objectCategory $ sAMAccountName $ member $ description $ proxyAddresses $ mailNickname $ displayName $ legacyExchangeDN ) )
objectclass ( 1.3.6.1.4.1.55555.2.3 NAME 'container' SUP top STRUCTURAL MUST cn MAY ( objectGUID $ description ) )
)";

std::string RandomHex(size_t n) {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += kHex[rd() % 16];
  return s;
}

bool Run(const std::string& program, const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
         std::string* output) {
  Process::Options o;
  o.args = args;
  o.env = env;
  Process p(program, o);
  const int rc = p.Wait(std::chrono::seconds(60));
  if (output) *output = p.Output();
  return rc == 0;
}

}  // namespace

bool Slapd::Available() {
  return ::access(kSlapd, X_OK) == 0 && ::access(kLdapAdd, X_OK) == 0 && ::access(kOpenssl, X_OK) == 0;
}

bool Slapd::Start(const std::string& folder, const std::string& ldifFile, std::string* error, SlapdOptions options) {
  std::string dummy;
  if (!error) error = &dummy;
  if (!Available()) {
    *error = "slapd, ldap-utils or openssl is not installed";
    return false;
  }
  options_ = options;
  folder_ = folder;
  ::mkdir(folder.c_str(), 0700);
  ::mkdir((folder + "/db").c_str(), 0700);
  root_dn_ = "cn=admin," + options.suffix;
  root_password_ = RandomHex(24);
  gc_port_ = FreePort();
  ldap_port_ = FreePort();

  // A CA and a server certificate for 127.0.0.1 and localhost.
  std::string out;
  const std::string ec = "ec:" + folder + "/ec.pem";
  if (!Run(kOpenssl, {"ecparam", "-name", "prime256v1", "-out", folder + "/ec.pem"}, {}, &out) ||
      !Run(kOpenssl, {"req", "-x509", "-newkey", ec, "-nodes", "-keyout", folder + "/ca.key", "-out", folder + "/ca.crt",
                      "-days", "2", "-subj", "/CN=Test directory CA"},
           {}, &out) ||
      !Run(kOpenssl, {"req", "-newkey", ec, "-nodes", "-keyout", folder + "/server.key", "-out", folder + "/server.csr",
                      "-subj", "/CN=localhost"},
           {}, &out) ||
      !WriteFile(folder + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n") ||
      !Run(kOpenssl, {"x509", "-req", "-in", folder + "/server.csr", "-CA", folder + "/ca.crt", "-CAkey",
                      folder + "/ca.key", "-CAcreateserial", "-out", folder + "/server.crt", "-days", "2", "-extfile",
                      folder + "/ext.cnf"},
           {}, &out)) {
    *error = "openssl: " + out;
    return false;
  }
  const std::string conf =
      "include /etc/ldap/schema/core.schema\n"
      "include " + folder + "/directory.schema\n"
      "modulepath /usr/lib/ldap\n"
      "moduleload back_mdb\n"
      "moduleload memberof\n"
      "pidfile " + folder + "/slapd.pid\n"
      "argsfile " + folder + "/slapd.args\n"
      "TLSCACertificateFile " + folder + "/ca.crt\n"
      "TLSCertificateFile " + folder + "/server.crt\n"
      "TLSCertificateKeyFile " + folder + "/server.key\n"
      "security simple_bind=128\n"
      "sizelimit " + std::to_string(options.sizeLimit) + "\n"
      "database mdb\n"
      "suffix \"" + options.suffix + "\"\n"
      "rootdn \"" + root_dn_ + "\"\n"
      "rootpw " + root_password_ + "\n"
      "directory " + folder + "/db\n"
      "maxsize 16777216\n"
      "access to attrs=userPassword by anonymous auth by self read by * none\n"
      "access to * by * read\n"
      "overlay memberof\n"
      "memberof-group-oc group\n"
      "memberof-member-ad member\n"
      "memberof-memberof-ad memberOf\n"
      "memberof-refint true\n";
  if (!WriteFile(folder + "/directory.schema", kSchema) || !WriteFile(folder + "/slapd.conf", conf) ||
      !WriteFile(folder + "/rootpw", root_password_)) {
    *error = "cannot write the configuration in " + folder;
    return false;
  }
  ::chmod((folder + "/slapd.conf").c_str(), 0600);
  ::chmod((folder + "/rootpw").c_str(), 0600);
  if (!Launch(error)) return false;
  if (!ldifFile.empty()) {
    const std::string ldif = ReadFile(ldifFile);
    if (ldif.empty()) {
      *error = "cannot read " + ldifFile;
      Stop();
      return false;
    }
    std::string output;
    if (!WriteFile(folder + "/load.ldif", ldif) || !Modify(ldif, &output)) {
      *error = "ldapadd: " + output;
      Stop();
      return false;
    }
  }
  return true;
}

bool Slapd::Launch(std::string* error) {
  Process::Options o;
  o.args = {"-f", folder_ + "/slapd.conf", "-h",
            "ldap://127.0.0.1:" + std::to_string(gc_port_) + "/ ldap://127.0.0.1:" + std::to_string(ldap_port_) + "/",
            "-d", options_.logLevel};
  o.output = folder_ + "/slapd.log";
  // The log of every run stays (the output file is appended to).
  if (!process_.Start(kSlapd, o)) {
    *error = "cannot start slapd";
    return false;
  }
  if (!WaitFor([&] { return (PortOpen(gc_port_) && PortOpen(ldap_port_)) || !process_.Running(); },
               std::chrono::seconds(20)) ||
      !process_.Running()) {
    *error = "slapd did not come up: " + Log();
    Stop();
    return false;
  }
  return true;
}

bool Slapd::Restart(std::string* error) {
  Stop();
  return Resume(error);
}

bool Slapd::Resume(std::string* error) {
  std::string dummy;
  return Launch(error ? error : &dummy);
}

void Slapd::Stop() {
  if (process_.pid() > 0 && process_.Running()) process_.Stop(std::chrono::seconds(10));
}

bool Slapd::Running() { return process_.pid() > 0 && process_.Running(); }

bool Slapd::Modify(const std::string& ldif, std::string* output) {
  const std::string file = folder_ + "/modify-" + RandomHex(8) + ".ldif";
  if (!WriteFile(file, ldif)) return false;
  std::string out;
  const bool ok = Run(kLdapAdd,
                      {"-a", "-x", "-ZZ", "-H", "ldap://127.0.0.1:" + std::to_string(ldap_port_), "-D", root_dn_, "-y",
                       folder_ + "/rootpw", "-f", file},
                      {{"LDAPTLS_CACERT", caFile()}, {"LDAPTLS_REQCERT", "demand"}}, &out);
  ::unlink(file.c_str());
  if (output) *output = out;
  return ok;
}

std::string Slapd::Log() const {
  return folder_.empty() ? "" : ReadFile(folder_ + "/slapd.log");
}

size_t Slapd::CountLog(const std::string& text) const {
  std::istringstream in(ReadFile(folder_ + "/slapd.log"));
  std::string line;
  size_t n = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

}  // namespace testkit
