/*
 * Collects control-connection bytes in one buffer, where Feed repeatedly cuts off the front unit
 * that UnitEnd finds and leaves an unfinished tail for the next call.
 */
#include "ftp_framing.h"

#include <cctype>

namespace FTP {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::size_t ControlFramer::UnitEnd() const {
  const std::size_t first = buffer_.find('\n');
  if (first == std::string::npos) return std::string::npos;
  if (!replies_) return first + 1;
  // A reply whose first line reads "ddd-" goes on to the line that begins with
  // the same code and a space.
  if (buffer_.size() < 4 || !IsDigit(buffer_[0]) || !IsDigit(buffer_[1]) || !IsDigit(buffer_[2]) ||
      buffer_[3] != '-' || first < 4)
    return first + 1;
  // With "230-Hi\n230 Ok\n" the first LF is at 6, the line at 7 matches "230 " and its LF at 13
  // gives 14.
  const std::string end = buffer_.substr(0, 3) + " ";
  std::size_t line = first + 1;
  while (line < buffer_.size()) {
    const std::size_t lf = buffer_.find('\n', line);
    if (lf == std::string::npos) return std::string::npos;
    if (buffer_.compare(line, 4, end) == 0) return lf + 1;
    line = lf + 1;
  }
  return std::string::npos;
}

std::vector<std::string> ControlFramer::Feed(const char* data, std::size_t length) {
  std::vector<std::string> units;
  if (length) buffer_.append(data, length);
  for (;;) {
    const std::size_t end = UnitEnd();
    if (end == std::string::npos) break;
    // The oversized unit stays in the buffer, so the size check below is sure to throw.
    if (end > max_) break;
    units.push_back(buffer_.substr(0, end));
    buffer_.erase(0, end);
  }
  if (buffer_.size() > max_) {
    // Emptied before the throw, so a later Feed starts without the rejected bytes.
    buffer_.clear();
    throw UnitTooLong(replies_ ? "FTPParser: A server reply is too long." : "FTPParser: A client command is too long.");
  }
  return units;
}

}  // namespace FTP
