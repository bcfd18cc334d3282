// The language-data reader over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "instutils/localizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<std::string, std::u16string> dictionary;
  setup::LoadLanguageSection("Setup", data, size, &dictionary);
  return 0;
}
