// The script reader over any text.
#include <cstdint>
#include <string>

#include "instwizard/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A ScriptError is an ordinary refusal of bad text; any other exception escapes and crashes the
  // run.
  try {
    auto cmds = setup::ParseScript(std::string(reinterpret_cast<const char*>(data), size));
    // Accepted commands need a verb and a line from 1 up.
    for (const auto& c : cmds)
      if (c.verb.empty() || c.line <= 0) __builtin_trap();
  } catch (const setup::ScriptError&) {
  }
  return 0;
}
