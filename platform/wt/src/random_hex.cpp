#include "random_hex.h"

#include <random>

namespace Wt {
namespace detail {

std::string randomHex(size_t bytes) {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    unsigned v = rd() & 0xFF;
    out += hex[v >> 4];
    out += hex[v & 15];
  }
  return out;
}

}  // namespace detail
}  // namespace Wt
