#include "addresses.h"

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

}  // namespace fwhost
