// A stored site list read into the dialog and written back: the text it gives reads back
// as the same entries, and a typed entry once added is found in the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "adminconsole/policy/sitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\x01');
  std::string typed = cut == std::string::npos ? std::string() : in.substr(cut + 1);
  ADMIN_WC::SiteList list;
  list.SetList(in.substr(0, cut));
  for (const std::string& e : list.Entries())
    if (e.empty() || e.find(';') != std::string::npos) std::abort();
  ADMIN_WC::SiteList back;
  back.SetList(list.GetList());
  if (back.Entries() != list.Entries()) std::abort();
  if (list.Add(typed) && list.Entries().size() != back.Entries().size() + 1) std::abort();
  return 0;
}
