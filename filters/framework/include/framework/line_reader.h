// The line handling the mail filters' protocol engines share.
//
// CBoundedLineReader walks the reads of one side of a connection piece by piece:
// a piece ends at an LF or at the end of the read, so a line split over reads
// carries over to the next read. Of the current line only its first bytes are
// kept (the bound); its whole length is counted.
//
// CDotStuffedMessage collects a message sent line by line with dot-stuffing, as
// POP3 and SMTP carry one, up to its end-of-data line ("." alone): the message is
// kept as stored (the stuffing and the end-of-data line removed), up to a limit.
// DotStuffed gives the bytes on the wire for such a message again.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace isa {

class CBoundedLineReader {
 public:
  explicit CBoundedLineReader(std::size_t kept) : kept_(kept) {}

  // Calls piece(const char* bytes, std::size_t count, bool lineEnds) for each
  // piece of the read, in order; within the call line() and length() include the
  // piece. After a piece that ends its line the line starts again. The callback
  // returns false to stop; the bytes read so far are returned.
  template <class F>
  std::size_t Read(const char* p, std::size_t n, F&& piece) {
    std::size_t i = 0;
    while (i < n) {
      if (ended_) {
        line_.clear();
        length_ = 0;
        ended_ = false;
      }
      const void* lf = std::memchr(p + i, '\n', n - i);
      const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n;
      const char* seg = p + i;
      const std::size_t len = end - i;
      if (line_.size() < kept_) line_.append(seg, std::min(len, kept_ - line_.size()));
      length_ += len;
      ended_ = lf != nullptr;
      i = end;
      if (!piece(seg, len, ended_)) break;
    }
    return i;
  }

  // The first bytes of the current line (at most the bound).
  const std::string& line() const { return line_; }
  // The bytes of the current line so far.
  std::uint64_t length() const { return length_; }
  // The current line is longer than what is kept of it.
  bool truncated() const { return length_ > line_.size(); }

 private:
  std::size_t kept_;
  std::string line_;
  std::uint64_t length_ = 0;
  bool ended_ = false;
};

class CDotStuffedMessage {
 public:
  enum class Step { kMore, kEnd, kTooLarge };

  explicit CDotStuffedMessage(std::uint64_t limit) : limit_(limit) {}

  // Starts an empty message.
  void Start();
  // One piece of a line (up to and including its LF, or the end of a read).
  // kEnd: the end-of-data line came, the message is complete (Take it).
  // kTooLarge: the message passed the limit.
  Step Add(const char* bytes, std::size_t count, bool lineEnds);
  // The message as stored; the collector is empty again.
  std::string Take();
  // Add for an engine's result of one read: beyond the limit its error is set; at
  // the end the message is appended to its pieces (a piece kind kMessage).
  template <class Result>
  Step AddTo(Result& r, const char* bytes, std::size_t count, bool lineEnds) {
    const Step step = Add(bytes, count, lineEnds);
    if (step == Step::kTooLarge) r.error = LimitText();
    if (step == Step::kEnd) r.pieces.push_back({decltype(r.pieces)::value_type::kMessage, Take()});
    return step;
  }

  std::uint64_t limit() const { return limit_; }
  // What the error says when the limit is passed.
  std::string LimitText() const {
    return "The message held for its check exceeds " + std::to_string(limit_) + " bytes.";
  }

 private:
  std::uint64_t limit_;
  std::string message_;
  std::size_t line_start_ = 0;      // where the current line begins in message_
  std::uint64_t line_length_ = 0;   // bytes of the current line so far, as sent
  bool dot_line_ = false;           // the current line began with "."
};

// The bytes on the wire for a message as stored, after `prefix`: a "." in front of
// every line that begins with ".", a line end when the last line has none, then
// "." CRLF.
std::string DotStuffed(const char* message, std::size_t size, const char* prefix = "");

}  // namespace isa
