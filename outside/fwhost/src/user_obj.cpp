/*
 * Represents a user by name alone: impersonating and reverting are reported and succeed, but the
 * thread's identity does not change.
 */
#include "user_obj.h"

#include "host.h"
#include "host_calls.h"
#include "registry/registry.h"

namespace fwhost {

void* UserObj::CastTo(REFIID riid) {
  if (riid == IID_IUnknown || riid == IidOf<IFWXImpersonator>() || riid == IidOf<IFWXAuthenticatedUser>())
    return static_cast<IFWXAuthenticatedUser*>(this);
  return nullptr;
}

STDMETHODIMP UserObj::Impersonate() {
  FWX_CALL("IFWXImpersonator::Impersonate user=" + name_);
  return S_OK;
}

STDMETHODIMP UserObj::RevertToSelf() {
  FWX_CALL("IFWXImpersonator::RevertToSelf user=" + name_);
  return S_OK;
}

STDMETHODIMP UserObj::get_Username(BSTR* p) {
  if (!p) return E_POINTER;
  *p = vxl::com::BstrFromString(vxl::reg::FromUtf8(name_));
  FWX_CALL("IFWXAuthenticatedUser::Username -> " + name_);
  // A null string here means the allocation failed. Otherwise the caller owns the BSTR and frees
  // it, as COM requires for out parameters.
  return *p ? S_OK : E_OUTOFMEMORY;
}

}  // namespace fwhost
