// ParseUrlListEntry on arbitrary 16-bit units, then the compiler on the entry.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_root.h"
#include "urlfilter/cnx_format.h"
#include "urlfilter/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string entry(size / 2, u'\0');
  if (!entry.empty()) std::memcpy(&entry[0], data, entry.size() * 2);
  entry = entry.c_str();  // the parser takes a zero-terminated text
  std::u16string hostPath;
  std::vector<std::u16string> parameters;
  urlf::ParseUrlListEntry(entry, hostPath, parameters);
  std::vector<std::uint8_t> image;
  urlf::CompileUrlList({entry}, image);
  if (!urlf::ValidateImage(image.data(), image.size())) __builtin_trap();
  return 0;
}
