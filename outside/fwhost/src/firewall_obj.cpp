/*
 * Gives filters the firewall object, through which they obtain I/O buffers from the host.
 */
#include "firewall_obj.h"

#include <string>

#include "host_calls.h"
#include "io_buffer.h"

namespace fwhost {

namespace {

constexpr DWORD kMaxBufferLength = 256u << 20;  // the largest buffer CreateBuffer hands out

}  // namespace

void* FirewallObj::CastTo(REFIID riid) {
  return (riid == IID_IUnknown || riid == IidOf<IFWXFirewall>()) ? static_cast<IFWXFirewall*>(this) : nullptr;
}

STDMETHODIMP FirewallObj::CreateBuffer(DWORD len, IFWXIOBuffer** pp) {
  HRESULT hr = S_OK;
  if (!pp) {
    hr = E_POINTER;
  } else if (len > kMaxBufferLength) {
    *pp = nullptr;
    hr = E_OUTOFMEMORY;
  } else {
    *pp = ComObject<IoBuffer>::Create(len);
    if (!*pp) hr = E_OUTOFMEMORY;
  }
  FWX_CALL("IFWXFirewall::CreateBuffer length=" + std::to_string(len) + " -> " + Hex(hr) +
           (SUCCEEDED(hr) ? " buffer=" + Ptr(*pp) : ""));
  return hr;
}

}  // namespace fwhost
