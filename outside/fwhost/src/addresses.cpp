#include "addresses.h"

#include <ifaddrs.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fwhost {

sockaddr_in ToSockaddr(const tcp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  if (e.address().is_v4()) a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

tcp::endpoint ToEndpoint(const sockaddr_in& a) {
  return tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

HRESULT CopyAddress(const sockaddr_in& from, PSOCKADDR to, INT* len) {
  if (!to || !len) return E_POINTER;
  if (*len < static_cast<INT>(sizeof from)) {
    *len = sizeof from;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(to, &from, sizeof from);
  *len = sizeof from;
  return S_OK;
}

std::vector<std::string> ReadOwnAddresses() {
  std::vector<std::string> own;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return own;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (i->ifa_addr->sa_family == AF_INET)
      own.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr), 4);
    else if (i->ifa_addr->sa_family == AF_INET6)
      own.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr), 16);
  }
  ::freeifaddrs(list);
  return own;
}

bool OwnServicePort(const std::set<unsigned>& refused, unsigned port) {
  if (refused.count(port)) return true;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE* f = std::fopen(table, "r");
    if (!f) continue;
    char line[512];
    bool found = false;
    if (std::fgets(line, sizeof line, f)) {  // the heading
      while (!found && std::fgets(line, sizeof line, f)) {
        // "  N: LOCALHEX:PORT REMOTEHEX:PORT ST ..."
        char local[64], remote[64];
        if (std::sscanf(line, "%*s %63s %63s", local, remote) != 2) continue;
        const char* lp = std::strrchr(local, ':');
        const char* rp = std::strrchr(remote, ':');
        if (!lp || !rp) continue;
        const unsigned lport = static_cast<unsigned>(std::strtoul(lp + 1, nullptr, 16));
        const unsigned rport = static_cast<unsigned>(std::strtoul(rp + 1, nullptr, 16));
        found = lport == port && rport != 0 && refused.count(rport);
      }
    }
    std::fclose(f);
    if (found) return true;
  }
  return false;
}

bool ThisHostAddress(const sockaddr_in& a, const std::vector<std::string>& own) {
  const std::uint32_t h = ntohl(a.sin_addr.s_addr);
  if ((h >> 24) == 127 || (h >> 24) == 0) return true;
  const std::string raw(reinterpret_cast<const char*>(&a.sin_addr), 4);
  return std::find(own.begin(), own.end(), raw) != own.end();
}

}  // namespace fwhost
