// Who owns the other end of a loopback TCP connection: the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG, an exact inet_diag lookup of the peer's
// socket) report the uid of the account that made it.
#pragma once

#include <cstdint>
#include <string>

namespace vxl {

// The uid that owns the socket at `peer` ("a.b.c.d:port" or "[v6]:port")
// connected to `local` on this host. False when the lookup fails or no such
// socket is on this host (a peer on another machine).
bool TcpPeerUid(const std::string& local, const std::string& peer, std::uint32_t* uid);

}  // namespace vxl
