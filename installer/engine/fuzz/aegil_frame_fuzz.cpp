// The control device's frame readers on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "instengine/aegil_client.h"

// Both readers get the same bytes and their results are ignored, so input they reject still ends
// as a normal run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  bool ok = false;
  std::string out;
  uint32_t code = 0;
  (void)setup::ParseAegilAnswer(bytes, &ok, &out);
  (void)setup::ParseAegilRequest(bytes, &code, &out);
  return 0;
}
