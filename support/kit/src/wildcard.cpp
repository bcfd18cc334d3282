#include "support/wildcard.h"

namespace QVN {
namespace StringHelpers {

std::u16string UpperAsciiLetters(const std::u16string& text) {
  std::u16string out(text);
  for (char16_t& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - (u'a' - u'A'));
  return out;
}

bool WildcardMatch(const std::u16string& patternIn, const std::u16string& textIn, bool ignoreCase) {
  const std::u16string pattern = ignoreCase ? UpperAsciiLetters(patternIn) : patternIn;
  const std::u16string text = ignoreCase ? UpperAsciiLetters(textIn) : textIn;
  const std::size_t pn = pattern.size(), tn = text.size();
  std::size_t w = 0, s = 0;
  // 1. The part before the first "*" fits one to one.
  while (s < tn && (w >= pn || pattern[w] != u'*')) {
    if (w >= pn || (pattern[w] != text[s] && pattern[w] != u'?')) return false;
    ++w;
    ++s;
  }
  // 2. After a "*": remember where to resume when a later piece fails.
  std::size_t resumeW = 0, resumeS = 0;
  while (s < tn) {
    if (w < pn && pattern[w] == u'*') {
      if (++w == pn) return true;
      resumeW = w;
      resumeS = s + 1;
    } else if (w < pn && (pattern[w] == text[s] || pattern[w] == u'?')) {
      ++w;
      ++s;
    } else {
      w = resumeW;
      s = resumeS++;
    }
  }
  // 3. Only stars may be left.
  while (w < pn && pattern[w] == u'*') ++w;
  return w == pn;
}

}  // namespace StringHelpers
}  // namespace QVN
