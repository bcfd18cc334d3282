// The split of the raw command line takes any bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "command_line.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  const auto args = QVN::SSM::SplitRawCommandLine(line);
  if (args.empty() || !args[0].empty()) __builtin_trap();
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i].empty() || args[i].find('"') != std::string::npos) __builtin_trap();
  return 0;
}
