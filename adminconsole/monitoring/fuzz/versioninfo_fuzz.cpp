// Version reports from any input: fields never hold more than the text, never
// start or end with white space, and the bases list stays bounded.
#include <cstddef>
#include <cstdint>
#include <cctype>
#include <cstdlib>
#include <string>

#include "adminconsole/monitoring/versioninfo.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  ADMIN_WC::VersionInfoParser parser(text);
  for (const auto& row : ADMIN_WC::VersionRows()) {
    std::string v = parser.GetValue(row.prefix, row.terminator);
    if (v.size() > text.size()) std::abort();
    if (!v.empty() && v != "Waiting!" && (std::isspace(static_cast<unsigned char>(v.front())) ||
                                          std::isspace(static_cast<unsigned char>(v.back()))))
      std::abort();
  }
  std::string list = parser.GetBasesList();
  if (list.size() > text.size()) std::abort();
  auto items = ADMIN_WC::SplitBasesList(list, 64);
  if (items.empty() || items.size() > 64) std::abort();
  return 0;
}
