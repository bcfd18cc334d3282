#include "support/hrx.h"

#include <cstdlib>
#include <cstring>

template <typename T, int N>
void HRXBase<T, N>::Reset() {
  if (error_) error_->Release();
  error_ = nullptr;
  std::free(text_);
  text_ = nullptr;
}

template <typename T, int N>
void HRXBase<T, N>::CopyFrom(const HRXBase& other) {
  code_ = other.code_;
  value_ = other.value_;
  error_ = other.error_;
  if (error_) error_->AddRef();
  text_ = nullptr;
  if (other.text_) {
    size_t n = std::char_traits<OLECHAR>::length(other.text_) + 1;
    text_ = static_cast<OLECHAR*>(std::malloc(n * sizeof(OLECHAR)));
    if (text_) std::memcpy(text_, other.text_, n * sizeof(OLECHAR));
  }
}

template <typename T, int N>
const OLECHAR* HRXBase<T, N>::Description() {
  if (text_ || !error_) return text_;
  BSTR d = nullptr;
  if (SUCCEEDED(error_->GetDescription(&d)) && d) {
    UINT n = SysStringLen(d);
    text_ = static_cast<OLECHAR*>(std::malloc((n + 1) * sizeof(OLECHAR)));
    if (text_) {
      std::memcpy(text_, d, n * sizeof(OLECHAR));
      text_[n] = 0;
    }
  }
  SysFreeString(d);
  return text_;
}

template class HRXBase<long, 1>;

void HRX::Assign(HRESULT hr) {
  code_ = hr;
  if (FAILED(hr)) {
    if (error_) error_->Release();
    error_ = nullptr;
    std::free(text_);
    text_ = nullptr;
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK) error_ = info;  // the thread's slot is emptied
    throw HRXEx(*this);
  }
  value_ = 0;
  std::free(text_);
  text_ = nullptr;
}
