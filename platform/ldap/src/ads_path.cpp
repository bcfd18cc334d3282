/*
 * Splits an ADsPath into scheme, host, port and either a distinguished name or the 16 bytes of a
 * GUID. It works from left to right and gives up at the first part that does not fit, so fields
 * filled before that point can remain in the result; callers may read it only after true.
 */
#include "ldap/adsi.h"
#include "texts.h"

namespace vxl {
namespace ldap {

bool ParseAdsPath(const std::u16string& text, AdsPath* out) {
  if (!out) return false;
  *out = AdsPath();
  if (text.find(u'\0') != std::u16string::npos) return false;
  std::string s = Utf8(text);
  const std::string lower = Lower(s.substr(0, 7));
  size_t pos;
  if (lower.compare(0, 5, "gc://") == 0) {
    out->gc = true;
    pos = 5;
  } else if (lower.compare(0, 7, "ldap://") == 0) {
    pos = 7;
  } else {
    return false;
  }
  const size_t slash = s.find('/', pos);
  std::string authority = s.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
  const size_t colon = authority.find(':');
  if (colon != std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    // At most five digits keep n below 100000, so the sum cannot overflow before the range check.
    if (port.empty() || port.size() > 5) return false;
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return false;
    out->port = n;
    authority.resize(colon);
  }
  if (authority.empty()) return false;
  for (char c : authority)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_'))
      return false;
  out->host = authority;
  if (slash == std::string::npos || slash + 1 == s.size()) return true;
  const std::string rest = s.substr(slash + 1);
  const std::string guidPrefix = "<guid=";
  // The prefix is compared without regard to case. Once it matches, a malformed GUID is an error
  // and is not taken as a DN.
  if (Lower(rest.substr(0, guidPrefix.size())) == guidPrefix) {
    if (rest.back() != '>') return false;
    std::string bytes;
    if (!GuidTextToBytes(rest.substr(guidPrefix.size(), rest.size() - guidPrefix.size() - 1), &bytes)) return false;
    out->by_guid = true;
    out->guid = bytes;
    return true;
  }
  out->dn = rest;
  return true;
}

}  // namespace ldap
}  // namespace vxl
