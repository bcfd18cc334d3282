// The objectGUID of a directory entry as the test slapd holds it, read with
// ldapsearch (not through the code under test) and given in hex.
#pragma once

#include <cstdio>
#include <string>

#include "testkit/slapd.h"

namespace grouptest {

// Runs ldapsearch against the test slapd, cuts the base64 value from its output and decodes it to
// lowercase hex, byte by byte as stored. Without the attribute, the result carries the command's
// whole output, errors included, so a failed comparison shows the cause.
inline std::string DirectoryGuid(const testkit::Slapd& slapd, const std::string& base, const std::string& cn) {
  const std::string cmd = "ldapsearch -LLL -x -ZZ -H ldap://127.0.0.1:" + std::to_string(slapd.ldapPort()) +
                          " -D '" + slapd.rootDn() + "' -y '" + slapd.folder() + "/rootpw' -b '" + base +
                          "' '(cn=" + cn + ")' objectGUID 2>&1";
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  // In LDIF the double colon marks a base64 value.
  const std::string key = "objectGUID:: ";
  const size_t at = out.find(key);
  if (at == std::string::npos) return "<none: " + out + ">";
  const std::string b64 = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string hex;
  unsigned bits = 0, value = 0;
  for (char c : b64) {
    const size_t v = kAlphabet.find(c);
    // The "=" padding ends the loop: 16 bytes take 22 digits, or 132 bits, and the last 4 are
    // dropped.
    if (v == std::string::npos) break;
    // Old high bits may overflow away, since at most 12 are pending.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      char b[3];
      std::snprintf(b, sizeof b, "%02x", (value >> bits) & 0xff);
      hex += b;
    }
  }
  return hex;
}

}  // namespace grouptest
