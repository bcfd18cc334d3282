// The largest manifest or configuration the updater reads.
#pragma once

#include <cstddef>

namespace updsvc {

inline constexpr std::size_t kMaxFile = 16u << 20;  // manifests and configuration

}  // namespace updsvc
