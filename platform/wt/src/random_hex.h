// Keys, tokens and tickets: random bytes as hex text.
#pragma once

#include <cstddef>
#include <string>

namespace Wt {
namespace detail {

// Twice as many hex digits as bytes.
std::string randomHex(size_t bytes);

}  // namespace detail
}  // namespace Wt
