/*
 * Turns the rules text into Rule records, one per line, and converts IPv4 addresses from and to
 * text. ParseRules splits a line into words, checks the five fixed fields and then the options,
 * and stops at the first error through Fail, which names the line. Names and listen addresses are
 * remembered across lines to refuse duplicates.
 */
#include "rules.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

namespace fwhost {

bool ParseAddress(const std::string& text, sockaddr_in* out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  // Five digits keep p below 100000, so it cannot overflow before the range check; leading zeros
  // pass, "00080" being 80.
  if (port.size() > 5) return false;
  unsigned long p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    p = p * 10 + static_cast<unsigned>(c - '0');
  }
  if (p == 0 || p > 65535) return false;
  in_addr a{};
  // inet_pton takes dotted IPv4 only, so host names fail; out is not written until the whole text
  // has passed.
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  std::memset(out, 0, sizeof *out);
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<uint16_t>(p));
  out->sin_addr = a;
  return true;
}

std::string AddressText(const sockaddr_in& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

namespace {

// Returns false so that a caller can report and leave in one statement; either pointer may be
// null.
bool Fail(int line, const std::string& what, std::string* error, int* error_line) {
  if (error) *error = "line " + std::to_string(line) + ": " + what;
  if (error_line) *error_line = line;
  return false;
}

bool ValidName(const std::string& s) {
  if (s.empty() || s.size() > 64) return false;
  for (unsigned char c : s)
    if (!(std::isalnum(c) || c == '-' || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

bool ParseRules(const std::string& text, std::vector<Rule>* rules, std::string* error, int* error_line) {
  std::vector<Rule> out;
  std::set<std::string> names;
  std::set<std::pair<uint32_t, uint16_t>> listens;
  std::istringstream in(text);
  std::string raw;
  int n = 0;
  while (std::getline(in, raw)) {
    // Blank and comment lines count too, so the number matches the line in the text.
    ++n;
    // A CRLF ending leaves '\r' on the line, which the control character check would refuse.
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    for (unsigned char c : raw)
      if (c < 0x20 && c != '\t') return Fail(n, "control character in the line", error, error_line);
    std::istringstream words(raw);
    std::vector<std::string> w;
    for (std::string s; words >> s;) w.push_back(s);
    // '#' opens a comment only at the first word; after a rule it is read as an option and
    // refused.
    if (w.empty() || w[0][0] == '#') continue;
    if (w.size() < 5) return Fail(n, "a rule needs a name, listen address, upstream, protocol and mode", error, error_line);
    Rule r;
    r.line = n;
    r.name = w[0];
    if (!ValidName(r.name)) return Fail(n, "bad rule name \"" + r.name + "\"", error, error_line);
    if (!names.insert(r.name).second) return Fail(n, "rule name \"" + r.name + "\" used twice", error, error_line);
    if (!ParseAddress(w[1], &r.listen)) return Fail(n, "bad listen address \"" + w[1] + "\"", error, error_line);
    if ((ntohl(r.listen.sin_addr.s_addr) >> 24) != 127)
      return Fail(n, "listen address \"" + w[1] + "\" is not a loopback address", error, error_line);
    // Address and port are compared together, so two rules may share a port on different loopback
    // addresses.
    if (!listens.insert({r.listen.sin_addr.s_addr, r.listen.sin_port}).second)
      return Fail(n, "listen address \"" + w[1] + "\" used twice", error, error_line);
    if (!ParseAddress(w[2], &r.upstream)) return Fail(n, "bad upstream \"" + w[2] + "\"", error, error_line);
    if (!vxl::com::GuidFromString(w[3], &r.protocol))
      return Fail(n, "bad protocol GUID \"" + w[3] + "\"", error, error_line);
    if (w[4] == "outbound")
      r.mode = Mode::kOutbound;
    else if (w[4] == "published")
      r.mode = Mode::kPublished;
    else
      return Fail(n, "mode \"" + w[4] + "\" is neither outbound nor published", error, error_line);
    bool have_recv = false, have_user = false, have_tls = false;
    // Options come in any order but once each: a second "recv=" fails its have_recv test and falls
    // through to the last else.
    for (size_t i = 5; i < w.size(); ++i) {
      const std::string& o = w[i];
      if (o.compare(0, 5, "recv=") == 0 && !have_recv) {
        std::string v = o.substr(5);
        // Seven digits are enough for the maximum 1048576 and keep x from overflowing.
        if (v.empty() || v.size() > 7) return Fail(n, "bad receive size \"" + v + "\"", error, error_line);
        unsigned long x = 0;
        for (char c : v) {
          if (c < '0' || c > '9') return Fail(n, "bad receive size \"" + v + "\"", error, error_line);
          x = x * 10 + static_cast<unsigned>(c - '0');
        }
        if (x == 0 || x > kMaxRecvSize) return Fail(n, "receive size out of range (1..1048576)", error, error_line);
        r.recv_size = static_cast<unsigned>(x);
        have_recv = true;
      } else if (o.compare(0, 5, "user=") == 0 && !have_user) {
        r.user = o.substr(5);
        if (r.user.empty() || r.user.size() > 256) return Fail(n, "bad user name", error, error_line);
        have_user = true;
      } else if (o.compare(0, 4, "tls=") == 0 && !have_tls) {
        const std::string v = o.substr(4);
        if (v != "pass" && v != "check")
          return Fail(n, "tls option \"" + v + "\" is neither pass nor check", error, error_line);
        r.pass_tls = v == "pass";
        have_tls = true;
      } else {
        return Fail(n, "unknown or repeated option \"" + o + "\"", error, error_line);
      }
    }
    out.push_back(std::move(r));
  }
  // Reached only when every line passed, so after an error the caller's rules are unchanged; a
  // text without rules empties them.
  rules->swap(out);
  return true;
}

}  // namespace fwhost
