// Image validation, then the matcher, on arbitrary bytes (no signature). The
// first bytes pick a URL and addresses; the rest is the image.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_root.h"
#include "urlfilter/cnx_format.h"
#include "urlfilter/url_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const char* const kUrls[] = {"http://a.b.c/p/q?x=1&y=2", "http://1.2.3.4/adm", "http://x/", "a.b/"};
  if (size < 22) return 0;
  urlf::UrlParts parts;
  urlf::ParseUrl(kUrls[data[0] % 4], parts);
  urlf::UrlAddressList addresses{urlf::UrlAddress::V4(data + 1), urlf::UrlAddress::V6(data + 5)};
  const std::uint8_t* image = data + 21;
  std::size_t imageSize = size - 21;
  std::string name;
  urlf::ReadDatabaseName(image, imageSize, name);
  if (urlf::ValidateImage(image, imageSize)) urlf::MatchUrl(addresses, &parts, image, imageSize);
  return 0;
}
