/*
 * Buffers each side of a proxied connection: bytes put in wait in the input, bytes the engine
 * gives back wait ahead of them, and bytes it writes gather in the output until TakeOutput
 * collects them or a sink receives them. Reads drain the given-back bytes first and only move head
 * offsets; Compact drops the used bytes later. The container forms of the scanner calls are
 * forwarded to the pointer forms here, and socket addresses and socket errors are turned into
 * text.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "web/http_engine.h"

namespace http {

bool IScanner::ScanAsBuff(const std::vector<char>& bytes, const std::string& name, bool& filtered,
                          bool& infected) {
  // Both flags are set before returning because false means the call completed, so the caller goes
  // on to read them.
  if (bytes.empty()) {
    filtered = false;
    infected = false;
    return false;
  }
  return ScanAsBuff(bytes.data(), bytes.size(), name, filtered, infected);
}

bool IScanner::ScanAsFile(const std::u16string& path, std::uint64_t size, const std::string& name,
                          bool& filtered, bool& infected) {
  return ScanAsFile(path.c_str(), size, name, filtered, infected);
}

}  // namespace http

void CISAEndpoint::Compact() {
  // Read bytes go when all are read, or when they are the larger half (amortised copies).
  if (input_head_ > 0 && (input_head_ == input_.size() || (input_head_ > 65536 && input_head_ * 2 > input_.size()))) {
    // With 150,000 bytes held, a head of 70,000 stays where it is, while a head of 80,000 is more
    // than half and is cut, moving the 70,000 unread bytes.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(input_head_));
    input_head_ = 0;
  }
  if (pushed_head_ > 0 && pushed_head_ == pushed_back_.size()) {
    pushed_back_.clear();
    pushed_head_ = 0;
  }
}

void CISAEndpoint::Put(const char* data, std::size_t length) {
  if (length == 0) return;
  Compact();
  input_.insert(input_.end(), data, data + length);
}

std::size_t CISAEndpoint::Read(char* buffer, std::size_t maximum) {
  std::size_t n = 0;
  const std::size_t pb = std::min(maximum, pushed_back_.size() - pushed_head_);
  if (pb) {
    std::memcpy(buffer, pushed_back_.data() + pushed_head_, pb);
    pushed_head_ += pb;
    n = pb;
  }
  const std::size_t in = std::min(maximum - n, input_.size() - input_head_);
  if (in) {
    std::memcpy(buffer + n, input_.data() + input_head_, in);
    input_head_ += in;
    n += in;
  }
  Compact();
  return n;
}

// Appends to line instead of replacing it, and consumes the bytes even when no LF was found. After
// false the caller keeps line and calls again once more data is there: "Ho" now and "st: a\n"
// later give one whole line. The LF stays in the line.
bool CISAEndpoint::ReadLine(std::vector<char>& line) {
  if (pushed_head_ < pushed_back_.size()) {
    const char* b = pushed_back_.data() + pushed_head_;
    const char* e = pushed_back_.data() + pushed_back_.size();
    const char* lf = static_cast<const char*>(std::memchr(b, '\n', e - b));
    const char* stop = lf ? lf + 1 : e;
    line.insert(line.end(), b, stop);
    pushed_head_ += stop - b;
    Compact();
    if (lf) return true;
  }
  const char* b = input_.data() + input_head_;
  const char* e = input_.data() + input_.size();
  if (b == e) return false;
  const char* lf = static_cast<const char*>(std::memchr(b, '\n', e - b));
  const char* stop = lf ? lf + 1 : e;
  line.insert(line.end(), b, stop);
  input_head_ += stop - b;
  Compact();
  return lf != nullptr;
}

void CISAEndpoint::Write(const char* data, std::size_t length) {
  if (length == 0) return;
  if (sink_ && output_.size() + length > threshold_) {
    // Stored output goes to the sink before the new bytes, which keeps their order. With 60,000
    // stored and a threshold of 65,536, a write of 10,000 makes two sink calls and leaves nothing
    // stored.
    if (!output_.empty()) {
      std::vector<char> out;
      out.swap(output_);
      sink_(out.data(), out.size());
    }
    sink_(data, length);
    return;
  }
  output_.insert(output_.end(), data, data + length);
}

void CISAEndpoint::PushBack(const char* data, std::size_t length) {
  // Goes behind bytes pushed back earlier, so several calls must be made in stream order.
  pushed_back_.insert(pushed_back_.end(), data, data + length);
}

std::size_t CISAEndpoint::Available() const {
  return (pushed_back_.size() - pushed_head_) + (input_.size() - input_head_);
}

bool CISAEndpoint::TakeOutput(std::vector<char>& out) {
  // Unread bytes are taken only when nothing was written; otherwise they stay queued for the next
  // run.
  if (output_.empty()) {
    output_.assign(pushed_back_.begin() + static_cast<std::ptrdiff_t>(pushed_head_), pushed_back_.end());
    output_.insert(output_.end(), input_.begin() + static_cast<std::ptrdiff_t>(input_head_), input_.end());
    pushed_back_.clear();
    pushed_head_ = 0;
    input_.clear();
    input_head_ = 0;
  }
  if (output_.empty()) return false;
  out.clear();
  out.swap(output_);
  return true;
}

void CISAEndpoint::SetOutputSink(Sink sink, std::size_t threshold) {
  sink_ = std::move(sink);
  threshold_ = threshold;
}

namespace RodOdeda {

net_exception::net_exception(const char* function, int line, int code) : code_(code) {
  message_ = "net_exception (" + std::string(function) + ", " + std::to_string(line) +
             "). Error code " + std::to_string(code) + ".";
}

std::string DumpSockAddr(const void* address, std::size_t length) {
  if (length == 0) return std::string();
  char text[256];
  sockaddr_storage ss;
  std::memset(&ss, 0, sizeof ss);
  // The copy gives the address the alignment that the casts below need and cuts an overlong one to
  // the structure.
  std::memcpy(&ss, address, std::min(length, sizeof ss));
  if (ss.ss_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
      throw net_exception("RodOdeda::DumpSockAddr", 32, errno);
    std::string out = text;
    if (in->sin_port != 0) out += ":" + std::to_string(ntohs(in->sin_port));
    return out;
  }
  if (ss.ss_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (!inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
      throw net_exception("RodOdeda::DumpSockAddr", 32, errno);
    if (in6->sin6_port == 0) return text;
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Reached for another address family and also for an address too short for its family.
  throw net_exception("RodOdeda::DumpSockAddr", 32, 10047 /* WSAEAFNOSUPPORT */);
}

}  // namespace RodOdeda
