// The one place where the URL filter meets the system's ANSI code page.
#include "urlfilter/url_parser.h"
#include "win/codepage.h"

namespace urlf {

bool AnsiToWide(const std::string& narrow, std::u16string& wide) {
  return vxl::CodePageToWide(CP_THREAD_ACP, narrow, &wide);
}

std::string WideToAnsi(const std::u16string& wide) {
  std::string out;
  if (vxl::WideToCodePage(CP_ACP, wide, &out)) return out;
  out.clear();
  for (char16_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace urlf
