// Serving the requests of a peer: calls, queries, names, activations and
// reference counts.
#pragma once

#include <cstdint>
#include <string>

#include "connection.h"
#include "frame.h"

namespace vxl {
namespace com {
namespace remoting {

void Serve(const ConnPtr& c, uint8_t kind, uint64_t call, Frame& body, size_t off);
void Reply(const ConnPtr& c, uint64_t call, HRESULT hr, const std::string& rest = std::string());

}  // namespace remoting
}  // namespace com
}  // namespace vxl
