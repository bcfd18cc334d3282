// Upload bodies from outside: the Content-Type's boundary, then the body through the
// multipart reader in slices of the sizes the input's first bytes choose.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/multipart.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 64;
  size_t split = data[1] % 80;
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string header = rest.substr(0, std::min(split, rest.size()));
  std::string body = rest.substr(header.size());
  std::string boundary = Wt::detail::multipartBoundary("multipart/form-data; boundary=" + header);
  if (boundary.empty()) boundary = "b";
  Wt::detail::MultipartReader::Limits limits;
  limits.maxHeaderBytes = 256;
  limits.maxParts = 4;
  Wt::detail::MultipartReader r(boundary, limits);
  size_t total = 0;
  r.onPart = [](const Wt::detail::MultipartReader::Part& p) { return !p.name.empty() || true; };
  r.onData = [&](const char*, size_t n) {
    total += n;
    return true;
  };
  r.onPartEnd = []() { return true; };
  for (size_t i = 0; i < body.size(); i += step)
    if (!r.feed(body.data() + i, std::min(step, body.size() - i))) break;
  r.finish();
  if (total > body.size()) __builtin_trap();
  return 0;
}
