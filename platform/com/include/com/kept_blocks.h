// The large blocks a process keeps for its next large value (see the README's
// limits of calls between processes).
#pragma once

#include <cstddef>

namespace vxl {
namespace com {

// The bytes of the freed large blocks kept now (0 once the process was idle a while).
size_t KeptLargeBlockBytes();

}  // namespace com
}  // namespace vxl
