// HRX: holds an HRESULT and turns a failure into a C++ exception (HRXEx) that
// carries the thread's COM error object. COM methods assign the results of the
// calls they make to an HRX; the method's boundary catches HRXEx and returns its code.
#pragma once

#include <cstdint>

#include "com/errorinfo.h"
#include "win/types.h"

template <typename T, int N>
class HRXBase {
 public:
  HRXBase() = default;
  HRXBase(const HRXBase& other) { CopyFrom(other); }
  HRXBase& operator=(const HRXBase& other) {
    if (this != &other) {
      Reset();
      CopyFrom(other);
    }
    return *this;
  }
  ~HRXBase() { Reset(); }

  HRESULT Code() const { return code_; }
  operator HRESULT() const { return code_; }
  std::uint32_t Value() const { return value_; }
  // The error object taken from the thread with the failure (no reference added), or null.
  IErrorInfo* ErrorInfo() const { return error_; }
  // The error object's description (cached), or null when there is none.
  const OLECHAR* Description();

 protected:
  void Reset();
  void CopyFrom(const HRXBase& other);

  HRESULT code_ = S_OK;
  std::uint32_t value_ = 0;
  IErrorInfo* error_ = nullptr;
  OLECHAR* text_ = nullptr;  // C allocator
};

class HRXEx;

class HRX : public HRXBase<long, 1> {
 public:
  HRX() = default;
  // A failure code throws HRXEx.
  HRX(HRESULT hr) { Assign(hr); }  // NOLINT: assigned like a plain HRESULT
  HRX(const HRX& other) = default;
  HRX& operator=(const HRX& other) = default;
  HRX& operator=(HRESULT hr) {
    Assign(hr);
    return *this;
  }

 private:
  void Assign(HRESULT hr);
};

class HRXEx : public HRXBase<long, 1> {
 public:
  explicit HRXEx(const HRXBase<long, 1>& from) : HRXBase<long, 1>(from) {}
};
