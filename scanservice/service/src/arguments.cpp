// Reading the string arguments of the service's methods within their BSTRs.
#include <cstring>

#include "arguments.h"

namespace VXLCORE {

std::vector<std::uint8_t> BoundedStringCopy(BSTR s, bool wide) {
  const std::size_t bytes = SysStringByteLen(s);
  const auto* p = reinterpret_cast<const std::uint8_t*>(s);
  std::size_t n = 0;
  if (wide) {
    const std::size_t chars = bytes / 2;
    const auto* w = reinterpret_cast<const char16_t*>(s);
    while (n < chars && w[n] != 0) ++n;
    n *= 2;
  } else {
    while (n < bytes && p[n] != 0) ++n;
  }
  std::vector<std::uint8_t> out(n + 2, 0);
  if (n) std::memcpy(out.data(), p, n);
  return out;
}

}  // namespace VXLCORE

