/*
 * Composes log lines and appends them to a file next to the running program. ToolLog::Line joins
 * the time stamp and the message, gets the file from Path, which works it out once and keeps it,
 * and hands both to WriteLine, which cleans the bytes and appends them. Failures stay silent: an
 * unknown folder becomes ".", a failed time stamp an empty text, and a file that can't be opened
 * loses the line.
 */
#include "toolcommon/tool_log.h"

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <limits.h>
#include <unistd.h>

namespace vxltool {
namespace {

std::string Folder() {
  char buf[PATH_MAX];
  // readlink adds no closing zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<std::size_t>(n));
  std::size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string(".") : p.substr(0, cut);
}

// Keeps valid UTF-8 sequences; every other byte becomes "?".
std::string CleanUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the length: 0xC3 >> 5 is 6, so 2 bytes. A stray continuation
    // byte gives 0 and is replaced.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // 0xC0 and 0xC1 could only start overlong forms of ASCII.
    if (ok && len == 2) ok = c >= 0xC2;
    if (ok && len == 3) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong forms after 0xE0 and surrogates (U+D800 to U+DFFF) after 0xED.
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      // Refuses overlong forms after 0xF0 and values above U+10FFFF.
      ok = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s, i, len);
      i += len;
    } else {
      out.push_back('?');
      // Moves on by one byte only, so a valid character right after a broken one is kept.
      ++i;
    }
  }
  return out;
}

}  // namespace

std::string ExecutableFolder() { return Folder(); }

void WriteLine(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(path.c_str(), "ab");
  if (!f) return;
  std::string line = CleanUtf8(text);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), f);
  std::fflush(f);
  std::fclose(f);
}

std::string TimeStamp() {
  try {
    return boost::posix_time::to_simple_string(boost::posix_time::second_clock::local_time());
  } catch (...) {
    return std::string();
  }
}

const std::string& ToolLog::Path() {
  if (path_.empty()) path_ = ExecutableFolder() + "/" + file_name_;
  return path_;
}

void ToolLog::Line(const std::string& message) { WriteLine(Path(), TimeStamp() + " | " + message); }

}  // namespace vxltool
