// Walk and read every entry of an in-memory archive.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <exception>

#include "instengine/payload_unpacker.h"

// The installer log goes below a temporary root, not the host's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/vxl-payload-fuzz-XXXXXX";
  if (::mkdtemp(root)) ::setenv("VXL_ROOT", root, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Unpacker::MemoryZipUnpacker zip(std::string(reinterpret_cast<const char*>(data), size));
    zip.GetUnpackSize("");
    zip.ForEach([&](const std::string&, const unz_file_info64_s&) {
      try {
        zip.ReadCurrentFile([](const std::vector<char>&) {});
      } catch (const std::exception&) {
      }
      return false;
    });
  } catch (const std::exception&) {
  }
  return 0;
}
