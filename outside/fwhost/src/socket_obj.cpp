/*
 * Passes a filter's Send, Recv and Close to the connection's shared core, adding which side this
 * socket stands for. The core's result goes back unchanged, and is reported after the core returns
 * because the line includes it.
 */
#include "socket_obj.h"

#include "host_calls.h"

namespace fwhost {

void* SocketObj::CastTo(REFIID riid) {
  return (riid == IID_IUnknown || riid == IidOf<IFWXSocket>()) ? static_cast<IFWXSocket*>(this) : nullptr;
}

STDMETHODIMP SocketObj::Send(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) {
  HRESULT hr = core_->Send(side_, b, c, tag);
  FWX_CALL(Who() + "::Send buffer=" + Ptr(b) + " bytes=" + Bytes(b) + " tag=" + std::to_string(tag) + " -> " + Hex(hr));
  return hr;
}

STDMETHODIMP SocketObj::Recv(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) {
  HRESULT hr = core_->Recv(side_, b, c, tag);
  FWX_CALL(Who() + "::Recv buffer=" + Ptr(b) + " tag=" + std::to_string(tag) + " -> " + Hex(hr));
  return hr;
}

STDMETHODIMP SocketObj::Close(BOOL abortive) {
  HRESULT hr = core_->Close(side_, abortive);
  FWX_CALL(Who() + "::Close abortive=" + std::to_string(abortive) + " -> " + Hex(hr));
  return hr;
}

// Serves the report only: a null buffer, or one that fails to give its size, shows as "?" and does
// not alter the call's result.
std::string SocketObj::Bytes(IFWXIOBuffer* b) {
  BYTE* p = nullptr;
  DWORD n = 0;
  if (!b || FAILED(b->GetBufferAndSize(&p, &n))) return "?";
  return std::to_string(n);
}

}  // namespace fwhost
