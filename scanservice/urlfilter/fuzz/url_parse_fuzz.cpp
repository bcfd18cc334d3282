// ParseUrl on arbitrary bytes.
#include <cstdint>
#include <string>

#include "fuzz_root.h"
#include "urlfilter/url_parser.h"

// Traps unless the parsed path starts with a slash, even for empty input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string url(reinterpret_cast<const char*>(data), size);
  urlf::UrlParts parts;
  // Bytes after the first zero byte are not parsed.
  urlf::ParseUrl(url.c_str(), parts);
  if (parts.path.empty() || parts.path[0] != u'/') __builtin_trap();
  return 0;
}
