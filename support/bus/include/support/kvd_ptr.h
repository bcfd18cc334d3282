// A reference-holding pointer to a bus object, and the process-wide singleton.
#pragma once

#include "support/singleton.h"

#include <utility>

#include "qvn/refcounter.h"

// Holds one reference; releases it when reset, replaced or destroyed.
template <class T>
class CKVDPtr {
 public:
  CKVDPtr() = default;
  // Takes over the caller's reference (the bus hands objects out with one).
  explicit CKVDPtr(T* p) : p_(p) {}
  CKVDPtr(const CKVDPtr& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  CKVDPtr(CKVDPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  CKVDPtr& operator=(const CKVDPtr& o) {
    if (o.p_ != p_) {
      T* old = p_;
      p_ = o.p_;
      if (p_) p_->AddRef();
      if (old) old->Release();
    }
    return *this;
  }
  CKVDPtr& operator=(CKVDPtr&& o) noexcept {
    if (this != &o) {
      T* old = p_;
      p_ = o.p_;
      o.p_ = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  ~CKVDPtr() { Reset(); }

  // Takes over the caller's reference; an older, different object is released.
  void Attach(T* p) {
    if (p == p_) {
      if (p) p->Release();  // the same object: keep one reference only
      return;
    }
    T* old = p_;
    p_ = p;
    if (old) old->Release();
  }
  // Adds a reference of its own.
  void Assign(T* p) {
    if (p) p->AddRef();
    Attach(p);
  }
  T* Detach() { return std::exchange(p_, nullptr); }
  void Reset() {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  // Empties the holder and gives the slot for an out-parameter.
  T** Receive() {
    Reset();
    return &p_;
  }

  T* Get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  bool Empty() const { return p_ == nullptr; }

 private:
  T* p_ = nullptr;
};

// Fetches an interface by its id from a bus or store-client container into the
// holder; false when the container has none or it is not of the expected type.
template <class T, class Container, class Id>
bool QueryContainer(Container* c, const Id& iid, CKVDPtr<T>& holder) {
  QVN::IBase* out = nullptr;
  if (!c || c->GetInterface(iid, &out) != 0 || !out) return false;
  T* typed = dynamic_cast<T*>(out);
  if (!typed) {
    out->Release();
    return false;
  }
  holder.Attach(typed);
  return true;
}

