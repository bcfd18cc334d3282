// Pieces that the client and the server side of the call layer share.
#pragma once

#include <cstdint>
#include <string>

#include "rpc/rpc.h"

namespace vxl {
namespace rpc {
namespace internal {

// "ncalrpc", "ncacn_np" or "ncacn_ip_tcp" for a protocol name (case ignored;
// "lpc", "np" and "tcp" too); empty for any other.
std::string CanonicalProtseq(const std::string& name);
// A TCP port 1..65535 in decimal.
bool ParsePort(const std::string& endpoint, uint16_t* port);
// The socket of a local endpoint of "ncalrpc" or "ncacn_np".
std::string LocalSocketPath(const std::string& protseq, const std::string& endpoint);
// The endpoint map file of an interface's major version: lines "protseq endpoint minor pid".
std::string MapFile(const Uuid& uuid, uint16_t major);
// An endpoint text that can stand in the map: printable, no blanks, at most 200 bytes.
bool EndpointText(const std::string& s);

}  // namespace internal
}  // namespace rpc
}  // namespace vxl
