#include "rules/conditions.h"

#include <boost/regex.hpp>

#include "support/wildcard.h"

namespace filtering {

namespace {

void ReplaceAll(std::u16string& text, const std::u16string& from, const std::u16string& to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::u16string::npos) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

// UTF-16 to UTF-32 (a pair is one character; a lone surrogate stays a unit).
std::wstring Utf32(const std::u16string& s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      out.push_back(static_cast<wchar_t>(0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00)));
      ++i;
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
  }
  return out;
}

// The case rule of the expressions: the Unicode one of the C.UTF-8 locale
// where the system has it, else the C locale's.
const std::locale& ExpressionLocale() {
  static const std::locale loc = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (...) {
      return std::locale::classic();
    }
  }();
  return loc;
}

}  // namespace

std::u16string contain<std::u16string>::ToExpression(const std::u16string& pattern) {
  std::u16string e = pattern;
  static const char16_t kEscaped[] = u"\\^.$|()[]*+?/";
  for (const char16_t* c = kEscaped; *c; ++c) ReplaceAll(e, std::u16string(1, *c), std::u16string{u'\\', *c});
  ReplaceAll(e, u"\\?", u".");
  ReplaceAll(e, u"\\*", u".*");
  return e;
}

namespace {

// The one conversion and compile of a contain pattern, for evaluation and check.
void CompileContain(const std::u16string& pattern, boost::wregex& expression) {
  expression.imbue(ExpressionLocale());
  expression.assign(Utf32(contain<std::u16string>::ToExpression(pattern)), boost::regex::perl | boost::regex::icase);
}

}  // namespace

std::string contain<std::u16string>::CheckPattern(const std::u16string& pattern) {
  try {
    boost::wregex expression;
    CompileContain(pattern, expression);
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

bool contain<std::u16string>::operator()() {
  boost::wregex expression;
  CompileContain(m_pattern, expression);
  const std::wstring text = Utf32(m_property);
  return m_result = boost::regex_search(text, expression);
}

bool match<std::u16string>::operator()() {
  return m_result = QVN::StringHelpers::WildcardMatch(m_pattern, m_property, true);
}

}  // namespace filtering
