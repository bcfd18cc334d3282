// Text helpers of the installer.
#include "instutils/strings.h"

#include <cstdio>
#include <random>

#include "win/locale_text.h"
#include "win/messages.h"
#include "win/utf8.h"

namespace setup {

const char kNameAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ1234567890";

std::string WideToUtf8(const wstr& text) { return vxl::ToUtf8(text); }
wstr Utf8ToWide(const std::string& text) { return vxl::FromUtf8(text); }
wstr AnsiToWide(const std::string& text) { return vxl::LocaleToWide(text); }

wstr Widen(const std::string& ascii) {
  wstr out;
  out.reserve(ascii.size());
  for (unsigned char c : ascii) out.push_back(c);
  return out;
}

wstr BoolToString(bool value) { return value ? u"true" : u"false"; }
wstr IntToString(int value) { return Widen(std::to_string(value)); }

template <typename S>
static S& ReplaceAllT(S& text, const S& pattern, const S& replacement) {
  if (pattern.empty()) return text;
  size_t pos = 0;
  while ((pos = text.find(pattern, pos)) != S::npos) {
    text.replace(pos, pattern.size(), replacement);
    pos += replacement.size();
  }
  return text;
}

std::string& ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
  return ReplaceAllT(text, pattern, replacement);
}
wstr& ReplaceAll(wstr& text, const wstr& pattern, const wstr& replacement) {
  return ReplaceAllT(text, pattern, replacement);
}

wstr& Trim(wstr& text, const wstr& set) {
  if (text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF) text.erase(0, 3);
  size_t last = text.find_last_not_of(set);
  if (last == wstr::npos) {
    text.clear();
    return text;
  }
  text.erase(last + 1);
  text.erase(0, text.find_first_not_of(set));
  return text;
}

void TrimAndUnquote(wstr& text) {
  Trim(text, u" \t\f\v\n\r");
  if (text.size() >= 2 && text.front() == u'"' && text.back() == u'"') text = text.substr(1, text.size() - 2);
}

void EscapeDirectionMarks(std::string& utf8) {
  ReplaceAll(utf8, std::string("\xE2\x80\x8F"), std::string("&rlm;"));
  ReplaceAll(utf8, std::string("\xE2\x80\x8E"), std::string("&lrm;"));
}

std::vector<wstr> Split(const wstr& text, const wstr& separator) {
  std::vector<wstr> out;
  size_t start = 0;
  while (true) {
    size_t pos = separator.empty() ? wstr::npos : text.find(separator, start);
    if (pos == wstr::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
  return out;
}

wstr RandomString() {
  std::random_device rd;
  std::mt19937 gen(rd());
  wstr out;
  for (int i = 0; i < 5; ++i) out.push_back(static_cast<unsigned char>(kNameAlphabet[gen() % 62]));
  return out;
}

wstr FormatErrorMessage(long long code) {
  DWORD c = code == -1 ? GetLastError() : static_cast<DWORD>(code);
  wstr text = vxl::SystemMessage(c);
  char head[32];
  std::snprintf(head, sizeof head, "error %d: ", static_cast<int>(c));
  return Widen(head) + (text.empty() ? wstr(u"(null)") : text);
}

}  // namespace setup
