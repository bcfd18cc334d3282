// The zones-file scanner on bytes of any kind, and the address check and the list's
// walk on what it yields.
#include <cstddef>
#include <cstdint>
#include <string>

#include "zones.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string list;
  fwtool::ScanZoneBytes(bytes, &list);
  fwtool::ScanZoneBytes(bytes, &list);  // a second file of the same bytes adds nothing
  std::size_t pos = 0;
  while (!list.empty()) {
    const std::u16string a = fwtool::NextAddress(list, &pos);
    if (!a.empty()) fwtool::IsAddress(a);
    if (pos + 1 >= list.size()) break;
    ++pos;
  }
  return 0;
}
