// Notification texts checked against every macro mask's bits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/policy/macros.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes form a 16-bit mask, low byte first: 0x34 0x12 gives 0x1234.
  std::uint32_t mask = data[0] | (data[1] << 8);
  std::string text(reinterpret_cast<const char*>(data + 2), size - 2);
  ADMIN_WC::TemplateProblems p = ADMIN_WC::CheckTemplate(text, mask);
  for (std::size_t at : p.unpaired)
    if (at >= text.size() || text[at] != '%') std::abort();
  // Percent signs pair up, so at most one may be left over.
  if (p.unpaired.size() > 1) std::abort();
  return 0;
}
