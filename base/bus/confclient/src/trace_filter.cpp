// The filter of a trace request.
#include "trace_filter.h"

namespace QVN {
namespace MS {

void TraceFilterImpl::SetTimeFrom(std::uint64_t t) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.SetTimeFrom(t);
}
void TraceFilterImpl::SetTimeTo(std::uint64_t t) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.SetTimeTo(t);
}
void TraceFilterImpl::AddLogLevel(std::int32_t level) {
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddLevel(level);  // a level outside -128..127 selects nothing the store keeps
}
void TraceFilterImpl::AddInstanceName(const char* name) {
  // A null name is ignored and leaves the filter as it was. The test needs no lock, since it
  // touches nothing shared.
  if (!name) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddInstanceName(name);
}
void TraceFilterImpl::AddIncludedText(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddIncludedText(text);
}
void TraceFilterImpl::AddExcludedText(const char* text) {
  if (!text) return;
  std::lock_guard<std::mutex> g(lock_);
  packet_.AddExcludedText(text);
}
std::string TraceFilterImpl::Serialize() {
  // The lock spans both the write and the copy of the buffer, so a setter on another thread cannot
  // change the packet between them and the bytes match one state of the filter.
  std::lock_guard<std::mutex> g(lock_);
  if (!packet_.Write()) return std::string();
  return packet_.GetBuffer();
}

}  // namespace MS
}  // namespace QVN
