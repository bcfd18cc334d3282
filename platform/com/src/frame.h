// The bytes of received frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "com/wire.h"
#include "large_blocks.h"

namespace vxl {
namespace com {
namespace remoting {

// A large block's pages are made in one go before bytes are read into them
// (one fault a page while the socket's bytes are copied in costs more); where
// the system cannot, they come as before.
constexpr size_t kPopulateMin = size_t(1) << 20;
void Populate(char* p, size_t n);

// The bytes of one received frame, read straight into place (a large value is
// not zero-filled first). A large frame's block is one kept from an earlier
// large value where there is one (its pages are there already), and goes back
// to the keep when freed (large_blocks.h).
class Frame {
 public:
  Frame() = default;
  explicit Frame(size_t n) {
    if (!n) return;
    bool kept = false;
    if (n >= blocks::kKeepFrom) {
      p_ = static_cast<char*>(blocks::Take(n, &cap_, &kept));
    } else {
      p_ = static_cast<char*>(std::malloc(n));
      cap_ = n;
    }
    if (!p_) {
      cap_ = 0;
      throw std::bad_alloc();
    }
    n_ = n;
    if (n >= kPopulateMin && !kept) Populate(p_, n);
  }
  Frame(Frame&& o) noexcept : p_(o.p_), n_(o.n_), cap_(o.cap_) {
    o.p_ = nullptr;
    o.n_ = o.cap_ = 0;
  }
  Frame& operator=(Frame&& o) noexcept {
    if (this != &o) {
      Free();
      p_ = o.p_;
      n_ = o.n_;
      cap_ = o.cap_;
      o.p_ = nullptr;
      o.n_ = o.cap_ = 0;
    }
    return *this;
  }
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;
  ~Frame() { Free(); }

  // A message of several frames grows as its bytes come (in place where the heap can).
  bool Grow(size_t n) {
    if (n <= n_) return true;
    if (n <= cap_) {
      n_ = n;
      return true;
    }
    char* q = static_cast<char*>(std::realloc(p_, n));
    if (!q) return false;
    p_ = q;
    n_ = cap_ = n;
    return true;
  }
  char* data() { return p_; }
  const char* data() const { return p_; }
  size_t size() const { return n_; }
  // Hands the block over (to a string made in it); the frame is empty then.
  char* Release() {
    char* p = p_;
    p_ = nullptr;
    n_ = cap_ = 0;
    return p;
  }
  // The head every frame's body starts with (ReadFrame sees to its 9 bytes).
  uint8_t kind() const { return static_cast<uint8_t>(p_[0]); }
  uint64_t call() const {
    uint64_t id = 0;
    std::memcpy(&id, p_ + 1, 8);
    return id;
  }

 private:
  void Free() {
    if (!p_) return;
    if (cap_ >= blocks::kKeepFrom) blocks::Give(p_);
    else std::free(p_);
    p_ = nullptr;
  }
  char* p_ = nullptr;
  size_t n_ = 0;
  size_t cap_ = 0;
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
