// The install-time tools' log files: plain UTF-8 lines, each appended to a file beside
// the executable (opened, written, flushed and closed per line; failures are ignored).
// fwtool and syncwait write composed lines: the local time to the second as
// "2016-Nov-17 09:05:03", " | ", then the message; settingstool writes bare lines.
#pragma once

#include <cstdint>
#include <string>

namespace vxltool {

// The folder of the running executable.
std::string ExecutableFolder();
// Appends one line (UTF-8; invalid bytes become "?") and a line feed to the file at path.
void WriteLine(const std::string& path, const std::string& text);
// The local time now, to the second, in the form "2016-Nov-17 09:05:03".
std::string TimeStamp();

// One tool's log of composed lines, in `file_name` beside the executable.
class ToolLog {
 public:
  explicit ToolLog(std::string file_name) : file_name_(std::move(file_name)) {}
  const std::string& Path();  // computed on first use
  // Writes the time stamp, " | " and the message.
  void Line(const std::string& message);

 private:
  std::string file_name_, path_;
};

// The pieces of a message: texts and signed 32-bit numbers in decimal (HRESULTs thus
// come out negative).
inline std::string Piece(const std::string& s) { return s; }
inline std::string Piece(const char* s) { return s ? s : ""; }
inline std::string Piece(std::int32_t n) { return std::to_string(n); }

}  // namespace vxltool
