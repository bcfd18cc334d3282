// The optional call log of fwhost: one line per firewall call, with its arguments
// and result, in the order the calls were made.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace fwhost {

class CallLog {
 public:
  ~CallLog();
  bool Open(const std::string& path);  // appends; false when the file cannot be opened
  bool enabled() const { return file_ != nullptr; }
  void Write(const std::string& line);
  void Close();

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

// "0x80004005"-style text of a result.
std::string HexResult(long hr);

}  // namespace fwhost
