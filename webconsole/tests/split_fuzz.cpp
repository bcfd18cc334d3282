// The entry's command-line rule on any text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "split.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto args = QVN::WC::SplitCommandLine(text);
  if (args.empty() || !args[0].empty()) __builtin_trap();
  // Empty separators send the text to the branch that splits at the first NUL and appends to what
  // the list already holds.
  std::vector<std::string> list{"keep"};
  QVN::WC::SplitList(text, "", list, true);
  return 0;
}
