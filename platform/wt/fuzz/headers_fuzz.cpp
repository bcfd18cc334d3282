// Request headers and texts from outside: Cookie, Accept-Language, XHTML texts.
#include <Wt/WEnvironment.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Wt::parseCookies(text);
  Wt::parseAcceptLanguage(text);
  Wt::internal::sanitizeXhtml(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  Wt::internal::safeUrl(text);
  return 0;
}
