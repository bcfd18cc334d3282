// The stand-in's reading of messages and of black and white lists.
#include <cstddef>
#include <cstdint>
#include <string>

#include "spam.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  std::string from = vexlor_engine::FromAddress(s);
  size_t half = s.size() / 2;
  vexlor_engine::ListDecision(s.substr(0, half), from.empty() ? s.substr(half) : from);
  return 0;
}
