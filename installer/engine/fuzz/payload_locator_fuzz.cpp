// The payload's place in an installer file: ELF or PE image end, then the [N][L] header.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "instengine/payload_unpacker.h"

// The installer log goes below a temporary root, not the host's.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/vxl-payload-fuzz-XXXXXX";
  if (::mkdtemp(root)) ::setenv("VXL_ROOT", root, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Unpacker::ByteReader read = [&](uint64_t off, void* buf, size_t n) {
    if (off > size || n > size - off) return false;
    if (n) std::memcpy(buf, data + off, n);
    return true;
  };
  try {
    uint64_t overlay = Unpacker::GetOverlayOffset(size, read);
    uint64_t offset;
    uint32_t length;
    Unpacker::GetOverlayZipInfo(overlay, read, &offset, &length);
  } catch (const Unpacker::OverlayException&) {
  }
  return 0;
}
