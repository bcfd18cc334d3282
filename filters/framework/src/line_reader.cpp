#include "framework/line_reader.h"

namespace isa {

void CDotStuffedMessage::Start() {
  message_.clear();
  line_start_ = 0;
  line_length_ = 0;
  lf_length_ = 0;
  lf_dot_ = false;
  last_cr_ = false;
  over_ = false;
}

CDotStuffedMessage::Step CDotStuffedMessage::Add(const char* seg, std::size_t len, bool lineEnds) {
  if (!len) return Step::kMore;
  std::size_t from = 0;
  if (lf_length_ == 0) {
    lf_dot_ = seg[0] == '.';
    if (line_length_ == 0) {
      line_start_ = message_.size();
      if (lf_dot_) from = 1;  // the stuffing, at the start of a line only
    }
  }
  if (!over_) message_.append(seg + from, len - from);
  line_length_ += len;
  lf_length_ += len;
  Step step = Step::kMore;
  if (!over_ && message_.size() > limit_) {
    over_ = true;
    std::string().swap(message_);
    line_start_ = 0;
    step = Step::kTooLarge;
  }
  if (!lineEnds) {
    last_cr_ = seg[len - 1] == '\r';
    return step;
  }
  // The piece ends with LF: with CR before it a line ends; a bare LF is data.
  const bool crlf = len >= 2 ? seg[len - 2] == '\r' : last_cr_;
  const bool dotAlone = lf_dot_ && (lf_length_ == 2 || (lf_length_ == 3 && crlf));
  lf_length_ = 0;
  last_cr_ = false;
  if (dotAlone) {
    if (!crlf || line_length_ != 3) return Step::kAmbiguousEnd;
    line_length_ = 0;
    if (over_) {
      Start();
      return Step::kRefused;
    }
    message_.resize(line_start_);
    return Step::kEnd;
  }
  if (crlf) line_length_ = 0;
  return step;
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
