// fwhost's rules parser on arbitrary text: it accepts or names a line, never more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<fwhost::Rule> rules;
  std::string error;
  int line = 0;
  if (fwhost::ParseRules(text, &rules, &error, &line)) {
    for (const auto& r : rules) {
      if (r.recv_size == 0 || r.recv_size > fwhost::kMaxRecvSize) __builtin_trap();
      if ((ntohl(r.listen.sin_addr.s_addr) >> 24) != 127) __builtin_trap();
    }
  } else if (line <= 0 || error.empty()) {
    __builtin_trap();
  }
  return 0;
}
