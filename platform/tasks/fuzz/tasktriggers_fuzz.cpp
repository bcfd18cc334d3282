// Trigger records from any input: a damaged one leaves nothing behind, a read one holds
// no more triggers than the bound and no text with a control character or a lone
// surrogate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tasks/scheduler.h"

namespace {

void CheckText(const std::u16string& t) {
  for (std::size_t i = 0; i < t.size(); ++i) {
    char16_t c = t[i];
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= t.size() || t[i + 1] < 0xDC00 || t[i + 1] > 0xDFFF) std::abort();
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  vxl::tasks::RecordedTriggers r;
  std::string error;
  if (!vxl::tasks::ParseTaskTriggers(text, &r, &error)) {
    if (error.empty() || !r.texts.empty() || !r.triggers.empty() || r.newerOnly) std::abort();
    return 0;
  }
  if (r.texts.size() > vxl::tasks::kMaxTriggers || r.triggers.size() > vxl::tasks::kMaxTriggers) std::abort();
  for (const auto& t : r.texts) CheckText(t);
  for (const auto& t : r.triggers)
    for (const auto* f : {&t.start, &t.interval, &t.duration})
      if (*f) CheckText(**f);
  return 0;
}
