// The bytes of received frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "com/wire.h"

namespace vxl {
namespace com {
namespace remoting {

// A large block's pages are made in one go before bytes are read into them
// (one fault a page while the socket's bytes are copied in costs more); where
// the system cannot, they come as before.
constexpr size_t kPopulateMin = size_t(1) << 20;
void Populate(char* p, size_t n);

// The bytes of one received frame, read straight into place (a large value is
// not zero-filled first).
class Frame {
 public:
  Frame() = default;
  explicit Frame(size_t n) : p_(n ? static_cast<char*>(std::malloc(n)) : nullptr), n_(p_ ? n : 0) {
    if (n && !p_) throw std::bad_alloc();
    if (n >= kPopulateMin) Populate(p_.get(), n);
  }
  // A message of several frames grows as its bytes come (in place where the heap can).
  bool Grow(size_t n) {
    if (n <= n_) return true;
    char* q = static_cast<char*>(std::realloc(p_.get(), n));
    if (!q) return false;
    p_.release();
    p_.reset(q);
    n_ = n;
    return true;
  }
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  // Hands the block over (to a string made in it); the frame is empty then.
  char* Release() {
    n_ = 0;
    return p_.release();
  }
  // The head every frame's body starts with (ReadFrame sees to its 9 bytes).
  uint8_t kind() const { return static_cast<uint8_t>(p_.get()[0]); }
  uint64_t call() const {
    uint64_t id = 0;
    std::memcpy(&id, p_.get() + 1, 8);
    return id;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  size_t n_ = 0;
};

// Lets a large string of a received frame keep the frame's block, as a rule
// the message's last or nearly last value: what lies before it (already read)
// and after it moves to a new, small block, which the frame holds from then on.
// The string's bytes are neither copied nor faulted in again.
class FrameDonor : public wire::Donor {
 public:
  explicit FrameDonor(Frame& f) : f_(f) {}
  BSTR Give(wire::Reader& r, const uint8_t* p, size_t n) override;

 private:
  Frame& f_;
};

}  // namespace remoting
}  // namespace com
}  // namespace vxl
