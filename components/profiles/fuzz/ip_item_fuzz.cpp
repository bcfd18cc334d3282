// The IP item rule on arbitrary item and end-point texts: no crash, and the
// answer agrees with the parsed addresses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "membership_checkers.h"

using namespace GroupsManagement;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Two UTF-16 texts separated by the unit 0xFFFF.
  std::u16string item, endpoint;
  std::u16string* out = &item;
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0xFFFF && out == &item) {
      out = &endpoint;
      continue;
    }
    out->push_back(c);
  }
  const bool admitted = is_address_in_item(item, endpoint);
  const auto address = parse_ipv4(endpoint);
  if (admitted && !address) std::abort();
  if (item.find(u'-') == std::u16string::npos) {
    const auto single = parse_ipv4(item);
    if (admitted != (single && address && *single == *address)) std::abort();
  } else if (admitted) {
    std::vector<std::u16string> parts;
    if (split_range(item, parts) < 2) std::abort();
    const auto lo = parse_ipv4(parts[0]), hi = parse_ipv4(parts[1]);
    if (!lo || !hi || *lo > *address || *address > *hi) std::abort();
  }
  CIPRangeGroupChecker checker;
  auto items = std::make_shared<const std::deque<std::u16string>>(std::deque<std::u16string>{item});
  if (checker.IsInGroup(items, endpoint) != admitted) std::abort();
  return 0;
}
