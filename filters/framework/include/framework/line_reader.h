// The line handling the mail filters' protocol engines share.
//
// CBoundedLineReader walks the reads of one side of a connection piece by piece:
// a piece ends at an LF or at the end of the read, so a line split over reads
// carries over to the next read. Of the current line only its first bytes are
// kept (the bound); its whole length is counted.
//
// CDotStuffedMessage collects a message sent line by line with dot-stuffing, as
// POP3 and SMTP carry one, up to its end-of-data line: the message is kept as
// stored (the stuffing and the end-of-data line removed), up to a limit. Lines end
// with CR LF; a bare LF is data inside a line. Only CR LF "." CR LF ends the
// message. A "." alone on a line that a lenient reader ends at a bare LF ("." LF,
// or "." CR LF after a bare LF) is what some servers and clients take for the end
// and others not: the message is refused (kAmbiguousEnd), so that no peer behind
// the filter can read an end where the filter did not. A message that passes the
// limit is let go at once (kTooLarge) and its lines are still followed, unkept, up
// to its end-of-data line (kRefused): the protocol can then refuse that message
// alone and go on.
// A filter can give the collector a spool (SetSpool): once the message passes its
// memory part, what it holds goes into a spool the maker gives (a temporary file), and
// from then on only the current short line and a buffer of at most kSpoolChunk bytes
// stay in memory. A spool that cannot take the bytes (no room) lets the message go as
// the limit does (kNoRoom, then kRefused with no_room()).
// DotStuffed gives the bytes on the wire for such a message again.
//
// CommandWord reads the command word of a client line the way servers read it: blanks
// and tabs (and CR, VT, FF) before it are skipped, it ends at the next of those or at the
// line end, and it is given in upper case, so that " bdat", "\tDATA" and "Retr" are the
// commands a server takes them for.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace isa {

// A byte servers skip before a command word and end it at.
inline bool IsCommandBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// ASCII letters in upper case, every other byte as it is (command words and keywords are
// ASCII; a byte of a multi-byte character is never changed).
inline std::string AsciiUpper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// Where the command word of `line` begins (its blanks skipped) and where it ends (at the
// next blank, the line feed or the end of `line`).
inline std::size_t CommandWordStart(const std::string& line) {
  std::size_t i = 0;
  while (i < line.size() && IsCommandBlank(line[i])) ++i;
  return i;
}
inline std::size_t CommandWordEnd(const std::string& line) {
  std::size_t i = CommandWordStart(line);
  while (i < line.size() && !IsCommandBlank(line[i]) && line[i] != '\n') ++i;
  return i;
}

// The command word of `line` in upper case (empty for a blank line). `whole` (when
// given) is false when the word runs to the end of `line` without a line end after
// it: of a line kept only in part, the word may go on beyond what was kept.
inline std::string CommandWord(const std::string& line, bool* whole = nullptr) {
  const std::size_t start = CommandWordStart(line), end = CommandWordEnd(line);
  if (whole) *whole = end < line.size();
  return AsciiUpper(line.substr(start, end - start));
}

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
        after_crlf_ = crlf_;
      }
      const void* lf = std::memchr(p + i, '\n', n - i);
      const std::size_t end = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) + 1 : n;
      const char* seg = p + i;
      const std::size_t len = end - i;
      if (line_.size() < kept_) line_.append(seg, std::min(len, kept_ - line_.size()));
      length_ += len;
      ended_ = lf != nullptr;
      if (ended_) crlf_ = len >= 2 ? seg[len - 2] == '\r' : last_cr_;
      last_cr_ = !ended_ && seg[len - 1] == '\r';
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
  // Once the current line ended: it ended with CR LF, not with a bare LF.
  bool crlf() const { return crlf_; }
  // The line before the current one ended with CR LF (true for the first line).
  bool after_crlf() const { return after_crlf_; }

 private:
  std::size_t kept_;
  std::string line_;
  std::uint64_t length_ = 0;
  bool ended_ = false;
  bool crlf_ = true, after_crlf_ = true;
  bool last_cr_ = false;  // the last byte read was CR
};

// What a spool's Append throws when the store of its bytes (the file storage component) is
// not there to take them, as opposed to having no room for them: the message could be held
// once the part is back.
class CSpoolUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a spool's Append throws when the bytes would pass a bound of what the filter holds
// at once (the account's share or the total; `bound()` names its setting): there is room
// again once other held objects are done.
class CSpoolOverBound : public std::runtime_error {
 public:
  CSpoolOverBound(const std::string& what, std::string bound) : std::runtime_error(what), bound_(std::move(bound)) {}
  const std::string& bound() const { return bound_; }

 private:
  std::string bound_;
};

// Where a held message goes beyond memory. Append throws when the bytes cannot be kept.
class CHeldSpool {
 public:
  virtual ~CHeldSpool() = default;
  virtual void Append(const char* bytes, std::size_t count) = 0;
};
using SpoolMaker = std::function<std::shared_ptr<CHeldSpool>()>;

class CDotStuffedMessage {
 public:
  enum class Step { kMore, kEnd, kTooLarge, kNoRoom, kRefused, kAmbiguousEnd };
  // kAmbiguousEnd: the stream cannot go on.
  static bool Failed(Step step) { return step == Step::kAmbiguousEnd; }
  // Once spooling, bytes are handed to the spool in writes of about this size.
  static constexpr std::size_t kSpoolChunk = 256 * 1024;

  explicit CDotStuffedMessage(std::uint64_t limit) : limit_(limit) {}

  // A message over `memory` bytes goes into a spool that `maker` makes (a null maker:
  // the message stays in memory). `limit` replaces the limit (the whole message).
  void SetSpool(SpoolMaker maker, std::uint64_t memory, std::uint64_t limit) {
    maker_ = std::move(maker);
    memory_ = memory;
    limit_ = limit;
  }

  // Starts an empty message.
  void Start();
  // Gives up the message being collected and a spool not yet taken (the connection ends).
  void Drop() {
    Start();
    taken_.reset();
  }
  // One piece of a line (up to and including its LF, or the end of a read).
  // kEnd: the end-of-data line came, the message is complete (Take it).
  // kTooLarge: the message passed the limit (once); what it held is let go and the
  // rest of it is read without being kept.
  // kNoRoom: the spool could not take the message (once); as kTooLarge.
  // kRefused: the end-of-data line of a message that passed the limit or found no room
  // (no_room() tells which).
  // kAmbiguousEnd: a "." line ended by a bare LF, or after one.
  Step Add(const char* bytes, std::size_t count, bool lineEnds);
  // The message as stored; the collector is empty again. With a spool (TakeSpool) the
  // whole message is in the spool and this is empty.
  std::string Take();
  // The spool of the message just ended (null when it stayed in memory).
  std::shared_ptr<CHeldSpool> TakeSpool() { return std::move(taken_); }
  // The last refused message found no room in its spool (rather than passing the limit).
  bool no_room() const { return no_room_; }
  // ... since the spool's store was not available (CSpoolUnavailable), not for want of room.
  bool unavailable() const { return unavailable_; }
  // ... since the message would pass a bound of what is held at once (CSpoolOverBound):
  // the bound's setting; empty otherwise.
  const std::string& bound() const { return bound_; }
  // Why the spool failed, when it did.
  const std::string& spool_error() const { return spool_error_; }
  // Add for an engine's result of one read: when the stream cannot go on its
  // error is set; at the end the message is appended to its pieces (a piece kind
  // kMessage). kTooLarge and kRefused are the engine's to handle.
  template <class Result>
  Step AddTo(Result& r, const char* bytes, std::size_t count, bool lineEnds) {
    const Step step = Add(bytes, count, lineEnds);
    if (step == Step::kAmbiguousEnd) r.error = kAmbiguousEndText;
    if (step == Step::kEnd) {
      r.pieces.push_back({decltype(r.pieces)::value_type::kMessage, Take()});
      r.pieces.back().spooled = TakeSpool();
    }
    return step;
  }

  std::uint64_t limit() const { return limit_; }
  // What the error says when the limit is passed.
  std::string LimitText() const {
    return "The message held for its check exceeds " + std::to_string(limit_) + " bytes.";
  }
  std::string NoRoomText() const {
    if (!bound_.empty())
      return "There is no room within " + bound_ + " to hold the message for its check: " + spool_error_;
    return (unavailable_ ? "The message could not be held for its check: " : "There is no room to hold the message for its check: ") +
           spool_error_;
  }
  static constexpr const char* kAmbiguousEndText =
      "The message has a \".\" line ended by a bare LF or after one, which some mail programs take for its end.";

 private:
  std::uint64_t limit_;
  std::string message_;
  std::size_t line_start_ = 0;      // where the current line (up to CR LF) begins in message_
  std::uint64_t line_length_ = 0;   // bytes of the current line so far, as sent
  std::uint64_t lf_length_ = 0;     // bytes since the last LF, as sent
  bool lf_dot_ = false;             // they began with "."
  bool last_cr_ = false;            // the last byte added was CR
  bool over_ = false;               // the message passed the limit: nothing more is kept
  std::uint64_t size_ = 0;          // bytes of the message kept, in the spool and in message_
  SpoolMaker maker_;
  std::uint64_t memory_ = 0;
  std::shared_ptr<CHeldSpool> spool_, taken_;
  bool no_room_ = false;
  bool unavailable_ = false;
  std::string bound_;
  std::string spool_error_;

  // Hands message_ to the spool, all of it or (keepLine) all but the current line;
  // false when the spool failed (the message is let go).
  bool Flush(bool keepLine);
};

// The bytes on the wire for a message as stored, after `prefix`: a "." in front of
// every line that begins with ".", a line end when the last line has none, then
// "." CRLF.
std::string DotStuffed(const char* message, std::size_t size, const char* prefix = "");
// The same bytes handed to send in pieces of about `piece` bytes (a large message
// is never copied whole).
void DotStuffedInPieces(const char* message, std::uint64_t size, const char* prefix,
                        const std::function<void(const std::string&)>& send, std::size_t piece = 1 << 20);

// The pieces of DotStuffedInPieces one at a time, for a sender that asks for the next
// one only when it can take it. The message's bytes must stay until the last piece.
class CDotStuffer {
 public:
  CDotStuffer(const char* message, std::uint64_t size, const char* prefix, std::size_t piece = 1 << 20)
      : m_(message), n_(size), prefix_(prefix), piece_(piece) {}
  // The next piece into `out`; false (out empty) once the last one, "." CRLF, was given.
  bool Next(std::string& out);
  // The bytes of the message the pieces so far were made of.
  std::uint64_t consumed() const { return i_; }

 private:
  const char* m_;
  std::uint64_t n_;
  std::string prefix_;
  std::size_t piece_;
  std::uint64_t i_ = 0;
  bool lineStart_ = true;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace isa
