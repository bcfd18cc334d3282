// Addresses between the I/O layer and the firewall calls.
#pragma once

#include <netinet/in.h>

#include "aliases.h"
#include "firewall/fwx.h"
#include "win/types.h"

namespace fwhost {

sockaddr_in ToSockaddr(const tcp::endpoint& e);
tcp::endpoint ToEndpoint(const sockaddr_in& a);
// The address into a caller's buffer of *len bytes (too small: the length needed).
HRESULT CopyAddress(const sockaddr_in& from, PSOCKADDR to, INT* len);

}  // namespace fwhost
