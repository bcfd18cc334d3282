#include "support/trace.h"

#include "win/types.h"

namespace {

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Pads with blanks at the end, or keeps the last `width` characters.
std::u16string Fit(std::u16string part, std::size_t width) {
  if (part.size() < width) part.append(width - part.size(), u' ');
  else if (part.size() > width) part.erase(0, part.size() - width);
  return part;
}

}  // namespace

std::u16string FormatLogLine(std::uint32_t threadId, const char16_t* file, int line, const char16_t* text) {
  std::u16string name = file ? std::u16string(file) : std::u16string();
  // The compiler's file name starts with ".\"; a shorter name is taken whole
  // rather than read past its end.
  if (name.size() >= 2) name.erase(0, 2);
  std::u16string out = Fit(Ascii(std::to_string(threadId)), 4);
  out += u" | ";
  out += Fit(name, 25);
  out += Fit(u" (" + Ascii(std::to_string(line)) + u")", 8);
  out += u" | ";
  if (text) out += text;
  return out;
}

CLogMsg::CLogMsg(ILogWriter* owner, int level, const char16_t* file, int line, const char16_t* text)
    : QVN::CMessage(kMessageId, kPriority),
      m_owner(owner),
      m_level(level),
      m_text(FormatLogLine(static_cast<std::uint32_t>(GetCurrentThreadId()), file, line, text)) {}
