// The version-note reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "win/version_note.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vxl::VersionNote note;
  vxl::ParseVersionNote(data, size, &note);
  return 0;
}
