/*
 * Appends whole lines to a file under one lock, and drops them while none is open.
 */
#include "calllog.h"

namespace fwhost {

CallLog::~CallLog() { Close(); }

bool CallLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> lk(mu_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "a");
  return file_ != nullptr;
}

void CallLog::Write(const std::string& line) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!file_) return;
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  // Lines already written thus outlast a crash of the process.
  std::fflush(file_);
}

void CallLog::Close() {
  std::lock_guard<std::mutex> lk(mu_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

std::string HexResult(long hr) {
  char b[16];
  // Where long has 64 bits, a negative result is sign-extended; the mask keeps eight digits, so -1
  // gives 0xFFFFFFFF.
  std::snprintf(b, sizeof b, "0x%08lX", static_cast<unsigned long>(hr) & 0xFFFFFFFFul);
  return b;
}

}  // namespace fwhost
