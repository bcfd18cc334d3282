// The script parser takes any line: a parsed command, or its one exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "command_line.h"
#include "exception.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> command;
  try {
    QVN::SSM::ParseCommandLine(line, command);
    // A parsed command has its program and its file name, which is never empty.
    if (command.size() < 2 || command[0].empty() || command[1].empty()) __builtin_trap();
  } catch (const QVN::SSM::Exception&) {
  }
  return 0;
}
