// Framing of an FTP control connection: client bytes become command lines,
// server bytes whole replies (a multi-line reply "ddd-" ... "ddd " is one unit).
// A partial line carries over to the next read, up to a bound.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace FTP {

class FramingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A unit over the bound.
class UnitTooLong : public FramingError {
 public:
  using FramingError::FramingError;
};

class ControlFramer {
 public:
  // replies: frame server replies (else client command lines).
  explicit ControlFramer(bool replies, std::size_t maxUnit = kDefaultMaxUnit) : replies_(replies), max_(maxUnit) {}

  static constexpr std::size_t kDefaultMaxUnit = 256 * 1024;

  // Appends the bytes and hands out every unit completed by them, each exactly
  // as received (ending in LF). Throws UnitTooLong when a unit, finished or not,
  // grows beyond the bound: then none of the units of these bytes is handed out.
  std::vector<std::string> Feed(const char* data, std::size_t length);
  // Bytes of an unfinished unit.
  std::size_t Pending() const { return buffer_.size(); }

 private:
  // The end (one past its LF) of the unit starting at 0, or npos.
  std::size_t UnitEnd() const;

  bool replies_;
  std::size_t max_;
  std::string buffer_;
};

}  // namespace FTP
