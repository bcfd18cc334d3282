// Listening and dialling: this process's sockets, its access control, the
// connections it dialled.
#pragma once

#include <string>

#include "connection.h"

namespace vxl {
namespace com {
namespace remoting {

// This process's own endpoint, listened on from its first use.
std::string EnsureEndpoint();
// The connection to a socket, dialled once and kept while it lives.
ConnPtr ConnectPath(const std::string& path, HRESULT* hr);
// The connection to a peer's own endpoint (only sockets of this layer's folder).
ConnPtr ConnectEndpoint(const std::string& endpoint, HRESULT* hr);
// Listens on `path` (the caller holds the listeners' lock).
HRESULT Listen(const std::string& path);
void StopListening(const std::string& path);

}  // namespace remoting
}  // namespace com
}  // namespace vxl
