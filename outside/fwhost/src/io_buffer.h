// The host's buffer object (IFWXIOBuffer).
#pragma once

#include <cstddef>
#include <vector>

#include "aliases.h"
#include "firewall/fwx.h"

namespace fwhost {

// {2320EC06-6E21-48F1-838E-C3BA6A30B651}: answers this host's own buffer object.
const IID kIoBufferImpl = {0x2320EC06, 0x6E21, 0x48F1, {0x83, 0x8E, 0xC3, 0xBA, 0x6A, 0x30, 0xB6, 0x51}};

class IoBuffer : public IFWXIOBuffer {
 public:
  // Reserving the whole capacity now keeps pointers from GetBufferAndSize in place, as Append and
  // PrepareRead never grow past it.
  explicit IoBuffer(size_t capacity) : capacity_(capacity) { data_.reserve(capacity ? capacity : 1); }
  void* CastTo(REFIID riid);
  STDMETHODIMP GetBufferAndSize(BYTE** pp, DWORD* size) override;
  STDMETHODIMP Append(const void* pv, DWORD cb, DWORD* written) override;
  size_t capacity() const { return capacity_; }
  BYTE* PrepareRead();
  // Follows PrepareRead and cuts the size back to the n bytes that arrived; n must not exceed the
  // capacity.
  void FinishRead(size_t n) { data_.resize(n); }
  static ComPtr<IoBuffer> New(size_t capacity);

 private:
  size_t capacity_;
  std::vector<BYTE> data_;
};

}  // namespace fwhost
