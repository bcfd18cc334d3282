// ADsPath and GUID-text parsing and the filter escapes: any text gives a
// clean answer, and what parses survives the round trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ldap/adsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::u16string wide;
  // Pairs of bytes become UTF-16 units, low byte first, and an odd last byte is dropped: 41 00 42
  // gives only u"A". Lone surrogates can occur too.
  for (size_t i = 0; i + 1 < size; i += 2) wide += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  vxl::ldap::AdsPath path;
  if (vxl::ldap::ParseAdsPath(wide, &path)) {
    if (path.host.empty()) std::abort();
    if (path.by_guid && path.guid.size() != 16) std::abort();
  }
  std::string guid;
  if (vxl::ldap::GuidTextToBytes(bytes, &guid)) {
    std::string again;
    // The way back goes through the undashed text, which is read in byte order, so a dashed input
    // with its swapped groups must still end in the same 16 bytes.
    if (guid.size() != 16 || !vxl::ldap::GuidTextToBytes(vxl::ldap::GuidBytesToText(guid), &again) || again != guid)
      std::abort();
  }
  const std::u16string escaped = vxl::ldap::EscapeFilterValue(wide);
  for (char16_t c : escaped)
    if (c == u'*' || c == u'(' || c == u')' || c == u'\0') std::abort();
  const std::string octets = vxl::ldap::EscapeFilterBytes(bytes);
  if (octets.size() != 3 * bytes.size()) std::abort();
  return 0;
}
