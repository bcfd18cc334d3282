// Intrusive reference counting: the base of queued messages, packets and of
// every object the module factories hand out.
#pragma once

#include <atomic>
#include <cstdint>

namespace QVN {

// Abstract base of the reference-counted interfaces. Both operations return
// the new count.
class IBase {
 public:
  virtual ~IBase() = default;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;
};

// Starts at 1. Release at 0 calls OnFinalRelease, then deletes the object.
// A class implementing an IBase interface derives from this too and forwards
// AddRef/Release to it.
class CRefCounter {
 public:
  CRefCounter() = default;
  CRefCounter(const CRefCounter&) = delete;
  CRefCounter& operator=(const CRefCounter&) = delete;
  virtual ~CRefCounter() = default;

  std::uint32_t AddRef() {
    return static_cast<std::uint32_t>(count_.fetch_add(1, std::memory_order_relaxed) + 1);
  }
  std::uint32_t Release() {
    std::int32_t n = count_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
      OnFinalRelease();
      delete this;
    }
    return static_cast<std::uint32_t>(n);
  }

 protected:
  virtual void OnFinalRelease() = 0;

 private:
  std::atomic<std::int32_t> count_{1};
};

}  // namespace QVN
