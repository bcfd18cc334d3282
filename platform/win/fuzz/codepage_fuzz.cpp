// Arbitrary bytes through the code-page conversions: the first two bytes pick the page.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "win/codepage.h"

// The first byte picks a code page; the rest goes through it as narrow text, as UTF-16 units and
// through the Win32 call. Only a failed way back aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const UINT kPages[] = {CP_UTF8, 1252, 1251, 20866, 932, 936, 949, 950, 50220,
                                50225, 54936, CP_UTF7, 20127, 37, 1200, 42};
  if (size < 1) return 0;
  // Sixteen entries: byte 19 gives index 3, page 20866.
  const UINT page = kPages[data[0] % (sizeof kPages / sizeof kPages[0])];
  const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::u16string wide;
  if (vxl::CodePageToWide(page, bytes, &wide)) {
    std::string back;
    // With flags 0 an unencodable character becomes "?", so it is no reason to fail.
    if (!vxl::WideToCodePage(page, wide, &back)) std::abort();
  }
  // The bytes read as 16-bit units, encoded.
  std::u16string units(bytes.size() / 2, u'\0');
  // Low byte first; 5 bytes give 2 units, the last byte dropped. Lone surrogates can occur.
  for (size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  std::string narrow;
  vxl::WideToCodePage(page, units, &narrow);
  if (!bytes.empty()) {
    char16_t out[64];
    // Results needing over 64 units exercise the too-small path.
    MultiByteToWideChar(page, 0, bytes.data(), static_cast<int>(bytes.size()), out, 64);
  }
  return 0;
}
