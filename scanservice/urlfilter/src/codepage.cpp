// The one place where the URL filter meets the system's ANSI code page.
#include <stdexcept>

#include "support/string_helpers.h"
#include "urlfilter/url_parser.h"

namespace urlf {

namespace {

const std::locale* AnsiLocale() {
  static const std::locale* locale = []() -> const std::locale* {
    try {
      return new std::locale(QVN::StringHelpers::GetCodePageLocale("CP1252"));
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return locale;
}

}  // namespace

bool AnsiToWide(const std::string& narrow, std::u16string& wide) {
  const std::locale* loc = AnsiLocale();
  if (!loc) return false;
  try {
    wide = QVN::StringHelpers::ConvertToWide(narrow, *loc);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string WideToAnsi(const std::u16string& wide) {
  const std::locale* loc = AnsiLocale();
  if (!loc) {
    std::string out;
    for (char16_t c : wide) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
  }
  return QVN::StringHelpers::ConvertToNarrow(wide, *loc, '?');
}

}  // namespace urlf
