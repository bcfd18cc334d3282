/*
 * Presents a ConnCore to the filter as a COM object. Calls are passed to the core or answered from
 * its account, peer address and session, and their results go to the call log.
 */
#include "connection_obj.h"

#include "addresses.h"
#include "host_calls.h"
#include "rules.h"
#include "session_obj.h"

namespace fwhost {

void* ConnectionObj::CastTo(REFIID riid) {
  if (riid == IID_IUnknown || riid == IidOf<IFWXConnection>() || riid == IidOf<IFWXClientAccount>())
    return static_cast<IFWXClientAccount*>(this);
  return nullptr;
}

STDMETHODIMP ConnectionObj::GetClientUid(DWORD* uid) {
  if (!uid) return E_POINTER;
  const ConnectionBudget::Account a = core_->account();
  // The upper 32 bits equal to 1 mark a local account and the lower 32 hold the uid: 0x1000003E8
  // gives 1000 with S_OK. Others give 0 with S_FALSE, which still passes SUCCEEDED, so callers
  // must compare with S_OK.
  const bool local = a != ConnectionBudget::kNoAccount && (a >> 32) == 1;
  *uid = local ? static_cast<DWORD>(a & 0xFFFFFFFFu) : 0;
  FWX_CALL(core_->Tag() + " IFWXClientAccount::GetClientUid -> " +
           (local ? "S_OK " + std::to_string(*uid) : std::string("S_FALSE")));
  return local ? S_OK : S_FALSE;
}

STDMETHODIMP ConnectionObj::AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority prio, IUnknown* ctx) {
  HRESULT hr = core_->AttachDataFilter(df, prio);
  FWX_CALL(core_->Tag() + " IFWXConnection::AttachDataFilter filter=" + Ptr(df) +
           " priority=" + std::to_string(prio) + " context=" + Ptr(ctx) + " -> " + Hex(hr));
  return hr;
}

STDMETHODIMP ConnectionObj::GetExternalPeerName(PSOCKADDR a, INT* len) {
  HRESULT hr = CopyAddress(core_->external_peer(), a, len);
  FWX_CALL(core_->Tag() + " IFWXConnection::GetExternalPeerName -> " + Hex(hr) + " " +
           AddressText(core_->external_peer()));
  return hr;
}

STDMETHODIMP ConnectionObj::GetSession(IFWXSession** pp) {
  if (!pp) return E_POINTER;
  *pp = core_->session() ? core_->session()->obj.Get() : nullptr;
  // The caller receives its own reference and must release it; without a session object the result
  // is null and E_UNEXPECTED.
  if (*pp) (*pp)->AddRef();
  HRESULT hr = *pp ? S_OK : E_UNEXPECTED;
  FWX_CALL(core_->Tag() + " IFWXConnection::GetSession -> " + Hex(hr));
  return hr;
}

}  // namespace fwhost
