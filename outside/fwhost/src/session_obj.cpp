/*
 * Answers a filter's calls on its session and reports them through FWX_CALL with their result.
 * Client address, user and TLS option come from values fixed at construction. Only
 * SetDataFilterFactory needs the host, which Bind supplies, so Bind has to run before a filter
 * registers anything. A null result pointer in get_PassTls or GetAuthenticatedUser returns
 * E_POINTER before the report.
 */
#include "session_obj.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "addresses.h"
#include "host_calls.h"
#include "host_impl.h"
#include "user_obj.h"

namespace fwhost {

void SessionObj::Bind(Host::Impl* host, Listener* l, std::weak_ptr<SessionRec> rec) {
  host_ = host;
  listener_ = l;
  rec_ = std::move(rec);
}

void* SessionObj::CastTo(REFIID riid) {
  // One pointer serves all three interfaces, so a query for IUnknown gives the same identity
  // whichever interface it starts from.
  if (riid == IID_IUnknown || riid == IidOf<IFWXSession>() || riid == IidOf<IFWXRuleOptions>())
    return static_cast<IFWXRuleOptions*>(this);
  return nullptr;
}

STDMETHODIMP SessionObj::get_PassTls(BOOL* pass) {
  if (!pass) return E_POINTER;
  *pass = pass_tls_ ? TRUE : FALSE;
  FWX_CALL("session " + std::to_string(id_) + " IFWXRuleOptions::get_PassTls -> " + (pass_tls_ ? "TRUE" : "FALSE"));
  return S_OK;
}

namespace {
// VXL_FWHOST_CLIENT_ADDRESS_DELAY_MS: a host slow to answer for its session's client (as
// under load), for the tests of a filter whose reads complete before it has asked.
void ClientAddressDelay() {
  // Read once, at the first call; later changes of the variable have no effect. "250" gives 250
  // ms, while "abc", "-5" and "10001" all give no delay.
  static const long ms = [] {
    const char* v = std::getenv("VXL_FWHOST_CLIENT_ADDRESS_DELAY_MS");
    const long n = v ? std::strtol(v, nullptr, 10) : 0;
    return n > 0 && n <= 10000 ? n : 0L;
  }();
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
}  // namespace

STDMETHODIMP SessionObj::GetClientAddress(PSOCKADDR a, INT* len) {
  ClientAddressDelay();
  HRESULT hr = CopyAddress(client_, a, len);
  FWX_CALL("session " + std::to_string(id_) + " IFWXSession::GetClientAddress -> " + Hex(hr) + " " +
           AddressText(client_));
  return hr;
}

STDMETHODIMP SessionObj::GetAuthenticatedUser(IFWXAuthenticatedUser** pp) {
  if (!pp) return E_POINTER;
  *pp = nullptr;
  HRESULT hr = FWX_E_NO_AUTHENTICATED_USER;
  // An empty name is the mark of an anonymous session: the caller gets the error code and a null
  // pointer.
  if (!user_.empty()) {
    *pp = ComObject<UserObj>::Create(user_);
    hr = *pp ? S_OK : E_OUTOFMEMORY;
  }
  FWX_CALL("session " + std::to_string(id_) + " IFWXSession::GetAuthenticatedUser -> " + Hex(hr));
  return hr;
}

STDMETHODIMP SessionObj::AllowFutureConnect(PSOCKADDR a, INT len, PSOCKADDR, INT, INT protocol, DWORD flags, const GUID* g,
                                IFWXSessionFilter*, IUnknown*, IFWXConnection*,
                                IFWXFirewallAction** action) {
  if (action) *action = nullptr;
  // The length check also guards the report below, which reads the address only when hr is a
  // success.
  HRESULT hr = (!a || len < static_cast<INT>(sizeof(sockaddr_in))) ? E_INVALIDARG : S_OK;
  FWX_CALL("session " + std::to_string(id_) + " IFWXSession::AllowFutureConnect address=" +
           (SUCCEEDED(hr) ? AddressText(*reinterpret_cast<const sockaddr_in*>(a)) : "?") +
           " length=" + std::to_string(len) + " protocol=" + std::to_string(protocol) + " flags=" + Hex(flags) +
           " guid=" + (g ? vxl::com::GuidToString(*g) : "null") + " -> " + Hex(hr));
  return hr;
}

STDMETHODIMP SessionObj::SetDataFilterFactory(FwxFirewallEventType type, PSOCKADDR a, INT len, IClassFactory* f,
                                  FwxDataFilterPriority prio, IUnknown*, DWORD flags,
                                  IFWXFirewallAction** action) {
  if (action) *action = nullptr;
  HRESULT hr = S_OK;
  // The order matters: the family is read only once the pointer and length are known to cover a
  // sockaddr_in, so a length of 15 fails without touching the address.
  if (!a || len < static_cast<INT>(sizeof(sockaddr_in)) || !f ||
      reinterpret_cast<const sockaddr_in*>(a)->sin_family != AF_INET)
    hr = E_INVALIDARG;
  else if (type != fwx_Connect_Tcp && type != fwx_AcceptedConnection)
    hr = E_INVALIDARG;
  else if (!host_)
    hr = E_UNEXPECTED;
  else
    hr = host_->RegisterData(listener_, rec_, id_, type, *reinterpret_cast<const sockaddr_in*>(a), f);
  // Rejected calls are reported too, so the address is checked again here; 16 is the size of a
  // sockaddr_in. Priority and flags appear in the report but are not passed to RegisterData.
  FWX_CALL("session " + std::to_string(id_) + " IFWXSession::SetDataFilterFactory event=" + std::to_string(type) +
           " address=" + (a && len >= 16 ? AddressText(*reinterpret_cast<const sockaddr_in*>(a)) : "?") +
           " length=" + std::to_string(len) + " factory=" + Ptr(f) + " priority=" + std::to_string(prio) +
           " flags=" + Hex(flags) + " -> " + Hex(hr));
  return hr;
}

}  // namespace fwhost
