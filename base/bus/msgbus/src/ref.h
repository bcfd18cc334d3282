// Owned references of the bus's reference-counted objects.
#pragma once

#include <cstdint>
#include <utility>

#include "qvn/kit.h"

namespace QVN {
namespace MB {

#define MB_REFCOUNTED                                                 \
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }  \
  std::uint32_t Release() override { return CRefCounter::Release(); }

// Holds one reference; releases it when reset or destroyed.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool addRef = true) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(const Ref& o) {
    Ref tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace MB
}  // namespace QVN
