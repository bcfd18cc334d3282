// Decoding a stand-alone LZMA file in memory.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "instengine/payload_unpacker.h"

// The installer log goes below a temporary root, not the host's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/vxl-payload-fuzz-XXXXXX";
  if (::mkdtemp(root)) ::setenv("VXL_ROOT", root, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t skip = !input.empty() && input[0] == '\0' ? 1 : 0;
  // keep each run short: at most 16 MiB of output
  if (input.size() >= skip + 13 && static_cast<uint8_t>(input[skip + 8]) > 0) return 0;
  try {
    size_t produced = 0;
    Unpacker::LzmaDecodeBuffer(input, [&](const char*, size_t n) {
      produced += n;
      return true;
    });
  } catch (const std::exception&) {
  }
  return 0;
}
