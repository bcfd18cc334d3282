// The updater output parser over arbitrary text, block by block with the record carried
// on, and the updater configuration reader over the same bytes.
#include <cstddef>
#include <cstdint>

#include "instengine/updater_cmd.h"
#include "instengine/updater_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  setup::UpdaterProgress record;
  // Two blocks, split where the first byte says, as the pipe reads may split them.
  size_t cut = size ? data[0] % (size + 1) : 0;
  for (const std::string& part : {bytes.substr(0, cut), bytes.substr(cut)}) {
    setup::wstr text;
    for (unsigned char c : part) text.push_back(c);
    setup::ParseOutput(text, &record);
  }
  (void)setup::InstalledProductsOfConfig(bytes);
  return 0;
}
