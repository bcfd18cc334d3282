// Shared helpers of the installer utility tests.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

#include "instutils/log.h"
#include "win/utf8.h"

namespace testutil {

// The raw bytes of a file.
inline std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A UTF-16LE file as UTF-8 (the mark dropped).
inline std::string WideFile(const std::string& path) {
  std::string b = Bytes(path);
  std::u16string w;
  size_t i = b.size() >= 2 && (unsigned char)b[0] == 0xFF && (unsigned char)b[1] == 0xFE ? 2 : 0;
  for (; i + 1 < b.size(); i += 2) w.push_back(char16_t((unsigned char)b[i] | ((unsigned char)b[i + 1] << 8)));
  return vxl::ToUtf8(w);
}

// The current log as UTF-8.
inline std::string LogText() { return WideFile(setup::TextLogger::Instance()->Path()); }

inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

}  // namespace testutil
