/*
 * Undoes and applies the dot-stuffing of SMTP message data. On the way in, Add takes a line in one
 * or more segments, drops the stuffed dot and watches for the closing line, while text gathers in
 * memory and moves to a spool through Flush once it outgrows memory_. A finished message is then
 * in message_, for Take, or in taken_ if it was spooled. On the way out, DotStuffed builds the
 * whole text at once and CDotStuffer gives it in pieces.
 */
#include "framework/line_reader.h"

#include <exception>
#include <stdexcept>

namespace isa {

void CDotStuffedMessage::Start() {
  message_.clear();
  line_start_ = 0;
  line_length_ = 0;
  lf_length_ = 0;
  lf_dot_ = false;
  last_cr_ = false;
  over_ = false;
  size_ = 0;
  spool_.reset();
  no_room_ = false;
  unavailable_ = false;
  bound_.clear();
  spool_error_.clear();
}

bool CDotStuffedMessage::Flush(bool keepLine) {
  try {
    if (!spool_) spool_ = maker_();
    if (!spool_) throw std::runtime_error("no spool was made");
    // A short current line may still be the end-of-data line, which is cut at the end.
    const bool keep = keepLine && line_length_ > 0 && line_length_ <= 3 && line_start_ <= message_.size();
    // A kept line stays in message_ so that Add can still cut it: with "." or ".\r" received, the
    // bytes from line_start_ on are held back. A line over three bytes cannot be the end and is
    // written whole.
    const std::size_t n = keep ? line_start_ : message_.size();
    spool_->Append(message_.data(), n);
    message_.erase(0, n);
    line_start_ = 0;
    return true;
  } catch (const CSpoolUnavailable& e) {
    spool_error_ = e.what();
    unavailable_ = true;
  } catch (const CSpoolOverBound& e) {
    spool_error_ = e.what();
    bound_ = e.bound();
  } catch (const std::exception& e) {
    spool_error_ = e.what();
  } catch (...) {
    spool_error_ = "unknown error";
  }
  // With over_ set, Add stores nothing more but still follows the lines, so the end of the data is
  // found and answered with kRefused.
  over_ = true;
  no_room_ = true;
  std::string().swap(message_);
  line_start_ = 0;
  spool_.reset();
  return false;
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
  if (!over_) {
    message_.append(seg + from, len - from);
    size_ += len - from;
  }
  // line_length_ counts from the last CRLF and lf_length_ from the last LF, both with the stuffed
  // dot. They differ after a bare LF, which is how an unclear end is noticed.
  line_length_ += len;
  lf_length_ += len;
  Step step = Step::kMore;
  if (!over_ && size_ > limit_) {
    over_ = true;
    std::string().swap(message_);
    line_start_ = 0;
    spool_.reset();
    step = Step::kTooLarge;
  } else if (!over_ && maker_ && (spool_ ? message_.size() >= kSpoolChunk : size_ > memory_)) {
    if (!Flush(true)) step = Step::kNoRoom;
  }
  if (!lineEnds) {
    // Remembers a CR that ends a segment, for when the LF arrives alone in the next one.
    last_cr_ = seg[len - 1] == '\r';
    return step;
  }
  // The piece ends with LF: with CR before it a line ends; a bare LF is data.
  const bool crlf = len >= 2 ? seg[len - 2] == '\r' : last_cr_;
  const bool dotAlone = lf_dot_ && (lf_length_ == 2 || (lf_length_ == 3 && crlf));
  lf_length_ = 0;
  last_cr_ = false;
  if (dotAlone) {
    // After "abc\n", the line ".\r\n" has lf_length_ 3 but line_length_ 7, so it is ambiguous and
    // not taken as the end.
    if (!crlf || line_length_ != 3) return Step::kAmbiguousEnd;
    line_length_ = 0;
    if (!over_) {
      message_.resize(line_start_);
      if (spool_ && Flush(false)) {
        taken_ = std::move(spool_);
        return Step::kEnd;
      }
      if (!over_) return Step::kEnd;
    }
    // Start clears the reasons for the refusal, so they are copied first and put back for the
    // caller.
    const bool room = no_room_, unavailable = unavailable_;
    const std::string why = spool_error_, bound = bound_;
    Start();
    no_room_ = room;
    unavailable_ = unavailable;
    bound_ = bound;
    spool_error_ = why;
    return Step::kRefused;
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

bool CDotStuffer::Next(std::string& out) {
  out.clear();
  if (done_) return false;
  if (!started_) {
    out = prefix_;
    started_ = true;
  }
  while (i_ < n_ && out.size() < piece_) {
    if (lineStart_ && m_[i_] == '.') out += '.';
    // At least one byte of room keeps the loop moving when the added dot fills the piece, which
    // may thus run one byte over piece_.
    const std::uint64_t room = std::max<std::uint64_t>(piece_ > out.size() ? piece_ - out.size() : 0, 1);
    const std::uint64_t window = std::min<std::uint64_t>(n_ - i_, room);
    const void* lf = std::memchr(m_ + i_, '\n', static_cast<std::size_t>(window));
    const std::uint64_t end = lf ? static_cast<std::uint64_t>(static_cast<const char*>(lf) - m_) + 1 : i_ + window;
    out.append(m_ + i_, static_cast<std::size_t>(end - i_));
    lineStart_ = lf != nullptr;
    i_ = end;
  }
  // A full piece goes as it is; the end of the message goes with the last bytes.
  if (i_ < n_ || out.size() >= piece_) return true;
  if (n_ && m_[n_ - 1] != '\n') out += "\r\n";
  out += ".\r\n";
  done_ = true;
  return true;
}

void DotStuffedInPieces(const char* m, std::uint64_t n, const char* prefix,
                        const std::function<void(const std::string&)>& send, std::size_t piece) {
  CDotStuffer stuffer(m, n, prefix, piece);
  // The same string is refilled on each round, so send must copy what it wants to keep.
  for (std::string out; stuffer.Next(out);) send(out);
}

}  // namespace isa
