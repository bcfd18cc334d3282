#include "framework/line_reader.h"

namespace isa {

void CDotStuffedMessage::Start() {
  message_.clear();
  line_start_ = 0;
  line_length_ = 0;
  dot_line_ = false;
}

CDotStuffedMessage::Step CDotStuffedMessage::Add(const char* seg, std::size_t len, bool lineEnds) {
  if (!len) return Step::kMore;
  std::size_t from = 0;
  if (line_length_ == 0) {
    line_start_ = message_.size();
    dot_line_ = seg[0] == '.';
    if (dot_line_) from = 1;  // the stuffing
  }
  message_.append(seg + from, len - from);
  line_length_ += len;
  if (message_.size() > limit_) return Step::kTooLarge;
  if (!lineEnds) return Step::kMore;
  line_length_ = 0;
  if (!dot_line_) return Step::kMore;
  const std::size_t rest = message_.size() - line_start_;
  if ((rest == 2 && message_.compare(line_start_, 2, "\r\n") == 0) ||
      (rest == 1 && message_[line_start_] == '\n')) {
    message_.resize(line_start_);
    return Step::kEnd;
  }
  return Step::kMore;
}

std::string CDotStuffedMessage::Take() {
  std::string m;
  m.swap(message_);
  Start();
  return m;
}

std::string DotStuffed(const char* m, std::size_t n, const char* prefix) {
  std::string out;
  out.reserve(n + n / 64 + 8 + std::strlen(prefix));
  out += prefix;
  bool lineStart = true;
  for (std::size_t i = 0; i < n;) {
    if (lineStart && m[i] == '.') out += '.';
    const void* lf = std::memchr(m + i, '\n', n - i);
    const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - m) + 1 : n;
    out.append(m + i, end - i);
    lineStart = lf != nullptr;
    i = end;
  }
  if (n && m[n - 1] != '\n') out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace isa
