// fwhost's rules file (fwhost.conf): one rule a line,
//
//   NAME  LISTEN  UPSTREAM  PROTOCOL  MODE  [recv=BYTES] [user=DOMAIN\name] [tls=pass|check]
//
// LISTEN is a loopback address (127.x.x.x:port), UPSTREAM an IPv4 address and
// port, PROTOCOL the firewall protocol's braced GUID, MODE "outbound" (the
// client on the internal side: a client going out through the firewall) or
// "published" (the client on the external side: a published server). recv is
// the size of a receive without a buffer (1..1048576, default 16384); user is
// the authenticated user of the rule's sessions; tls=pass lets a mail session that
// goes to TLS (STARTTLS, STLS) pass unscanned, tls=check (the default) has the mail
// filters keep it in the clear. Blank lines and lines starting
// with '#' are skipped.
#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "com/guid.h"

namespace fwhost {

enum class Mode { kOutbound, kPublished };

struct Rule {
  std::string name;
  sockaddr_in listen{};
  sockaddr_in upstream{};
  GUID protocol{};
  Mode mode = Mode::kOutbound;
  unsigned recv_size = 16384;
  std::string user;  // empty: no authenticated user
  bool pass_tls = false;
  int line = 0;
};

constexpr unsigned kDefaultRecvSize = 16384;
constexpr unsigned kMaxRecvSize = 1u << 20;

// Parses a whole file's text. On a bad line returns false with *error set to
// "line N: what is wrong" and *error_line to N.
bool ParseRules(const std::string& text, std::vector<Rule>* rules, std::string* error,
                int* error_line = nullptr);

// "a.b.c.d:port" (port 1..65535) into an address; false on anything else.
bool ParseAddress(const std::string& text, sockaddr_in* out);
std::string AddressText(const sockaddr_in& a);

}  // namespace fwhost
