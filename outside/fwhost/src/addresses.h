// Addresses between the I/O layer and the firewall calls.
#pragma once

#include <netinet/in.h>

#include <set>
#include <string>
#include <vector>

#include "aliases.h"
#include "firewall/fwx.h"
#include "win/types.h"

namespace fwhost {

sockaddr_in ToSockaddr(const tcp::endpoint& e);
tcp::endpoint ToEndpoint(const sockaddr_in& a);
// The address into a caller's buffer of *len bytes (too small: the length needed).
HRESULT CopyAddress(const sockaddr_in& from, PSOCKADDR to, INT* len);

// The raw addresses of this host's interfaces (4 bytes for IPv4, 16 for IPv6).
std::vector<std::string> ReadOwnAddresses();
// A port of this host that nothing the host carries may reach: one of refused (the
// system's own services, fwhost's listeners and its rules' upstreams), or one that is this
// host's end of a connection to one of those (the applications' callback servers listen
// on their own end of their connection to the store).
bool OwnServicePort(const std::set<unsigned>& refused, unsigned port);
// Whether an IPv4 address is this host's: loopback, unspecified or an interface's.
bool ThisHostAddress(const sockaddr_in& a, const std::vector<std::string>& own);

}  // namespace fwhost
