// The template filler over any template and record: the result equals the
// step-by-step form (replace each closed field in place, go on behind the
// inserted value). Input: 16-bit units; the template up to the first unit 1,
// then record entries separated by unit 2, each a name, unit 3 and a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "events/notifier.h"

namespace {

std::u16string Reference(const std::u16string& tmpl, const TemplateVariables& record) {
  std::u16string out = tmpl;
  std::size_t pos = 0, open = std::u16string::npos;
  while (pos < out.size()) {
    if (out[pos] != u'%') {
      ++pos;
    } else if (open == std::u16string::npos) {
      open = pos++;
    } else {
      auto it = record.find(out.substr(open + 1, pos - open - 1));
      const std::u16string value = it == record.end() ? std::u16string() : it->second;
      out.replace(open, pos - open + 1, value);
      pos = open + value.size();
      open = std::u16string::npos;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::u16string units;
  for (std::size_t i = 0; i + 1 < size; i += 2) units += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const std::size_t split = units.find(u'\1');
  const std::u16string tmpl = units.substr(0, split);
  TemplateVariables record;
  if (split != std::u16string::npos) {
    std::size_t start = split + 1;
    while (start <= units.size()) {
      std::size_t end = units.find(u'\2', start);
      if (end == std::u16string::npos) end = units.size();
      const std::u16string entry = units.substr(start, end - start);
      const std::size_t eq = entry.find(u'\3');
      record[entry.substr(0, eq)] = eq == std::u16string::npos ? std::u16string() : entry.substr(eq + 1);
      start = end + 1;
    }
  }
  std::u16string out;
  CNotificationsBuilderImpl().Build(tmpl, record, out);
  if (out != Reference(tmpl, record)) std::abort();
  return 0;
}
