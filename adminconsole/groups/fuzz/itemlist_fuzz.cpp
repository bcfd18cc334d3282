// The item-list reader and writer and the group page's filter on any input:
// what is written reads back the same; no exception leaves the filter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/groups/itemlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t cut = text.find('\n');
  std::string filter = cut == std::string::npos ? std::string() : text.substr(0, cut);
  std::string list = cut == std::string::npos ? text : text.substr(cut + 1);

  auto items = ADMIN_WC::ReadItemList(list);
  std::string written = ADMIN_WC::JoinItemList(items);
  if (ADMIN_WC::ReadItemList(written) != items) std::abort();
  if (ADMIN_WC::JoinItemList(ADMIN_WC::ReadItemList(written)) != written) std::abort();
  for (const auto& item : items)
    if (item.empty() || item.find(';') != std::string::npos) std::abort();

  if (filter.size() <= 64) {
    if (auto f = ADMIN_WC::ItemFilter::Make(filter)) {
      auto shown = f->Apply(items);
      if (shown.size() > items.size()) std::abort();
    }
  }
  return 0;
}
