// The installer's command-line parser over arbitrary UTF-16 text.
#include <cstddef>
#include <cstdint>
#include <map>

#include "instutils/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));
  std::map<std::u16string, std::u16string> out;
  setup::ParseCommandLine(text, &out);
  return 0;
}
