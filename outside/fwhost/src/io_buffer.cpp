/*
 * Keeps bytes up to a fixed capacity, filled either by copies through Append or by a read straight
 * into the storage that PrepareRead opens.
 */
#include "io_buffer.h"

#include <algorithm>
#include <string>

#include "host_calls.h"

namespace fwhost {

void* IoBuffer::CastTo(REFIID riid) {
  if (riid == IID_IUnknown || riid == IidOf<IFWXIOBuffer>() || riid == kIoBufferImpl)
    return static_cast<IFWXIOBuffer*>(this);
  return nullptr;
}

// The pointer leads into the buffer's own storage, not to a copy, so it must not be used after the
// object is gone.
STDMETHODIMP IoBuffer::GetBufferAndSize(BYTE** pp, DWORD* size) {
  if (!pp || !size) return E_POINTER;
  *pp = data_.data();
  *size = static_cast<DWORD>(data_.size());
  return S_OK;
}

STDMETHODIMP IoBuffer::Append(const void* pv, DWORD cb, DWORD* written) {
  if (written) *written = 0;
  if (cb && !pv) return E_POINTER;
  // With capacity 10 and 8 bytes held, cb=5 stores 2 and returns ERROR_INSUFFICIENT_BUFFER.
  size_t take = std::min<size_t>(cb, capacity_ - data_.size());
  const BYTE* p = static_cast<const BYTE*>(pv);
  data_.insert(data_.end(), p, p + take);
  if (written) *written = static_cast<DWORD>(take);
  FWX_CALL("IFWXIOBuffer::Append buffer=" + Ptr(this) + " cb=" + std::to_string(cb) +
           " written=" + std::to_string(take));
  return take == cb ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
}

BYTE* IoBuffer::PrepareRead() {
  // The read starts at offset 0, over bytes held before.
  data_.resize(capacity_);
  return data_.data();
}

ComPtr<IoBuffer> IoBuffer::New(size_t capacity) {
  ComPtr<IoBuffer> b;
  b.Attach(ComObject<IoBuffer>::Create(capacity));
  return b;
}

}  // namespace fwhost
