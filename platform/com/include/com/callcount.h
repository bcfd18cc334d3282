// How many requests this process has sent to other processes' objects (calls,
// reference counts, activations): one per round trip, whatever the peer.
#pragma once

#include <cstdint>

namespace vxl {
namespace com {

std::uint64_t RequestsSent();

}  // namespace com
}  // namespace vxl
