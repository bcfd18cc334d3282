// The filter builder with ADsPath and GUID-text parsing: any text gives a
// clean answer, what parses survives the round trips, and no caller text
// changes a filter's structure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "filters.h"
#include "ldap/adsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide;
  for (size_t i = 0; i + 1 < size; i += 2) wide += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  vxl::ldap::AdsPath path;
  if (vxl::ldap::ParseAdsPath(wide, &path)) {
    if (path.host.empty()) std::abort();
    if (path.by_guid && path.guid.size() != 16) std::abort();
  }
  std::string guid;
  if (vxl::ldap::GuidTextToBytes(bytes, &guid)) {
    std::string again;
    if (guid.size() != 16 || !vxl::ldap::GuidTextToBytes(vxl::ldap::GuidBytesToText(guid), &again) || again != guid)
      std::abort();
  }
  const std::u16string escaped = vxl::ldap::EscapeFilterValue(wide);
  for (char16_t c : escaped)
    if (c == u'*' || c == u'(' || c == u')' || c == u'\0') std::abort();
  for (const std::u16string& f : {dirlookup::KeyFilter(wide), dirlookup::MembershipFilter(wide, wide),
                                  dirlookup::SubgroupFilter(wide)}) {
    long depth = 0;
    for (char16_t c : f) {
      if (c == u'*' || c == u'\0') std::abort();
      if (c == u'(') ++depth;
      if (c == u')' && --depth < 0) std::abort();
    }
    if (depth != 0) std::abort();
  }
  const std::string octets = vxl::ldap::EscapeFilterBytes(bytes);
  if (octets.size() != 3 * bytes.size()) std::abort();
  return 0;
}
