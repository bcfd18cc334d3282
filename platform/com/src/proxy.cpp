#include "proxy.h"

#include "orb.h"
#include "refs.h"

namespace vxl {
namespace com {
namespace remoting {

namespace {

// The proxy of plain IDispatch, for objects whose other interfaces this process
// does not know.
class DispatchProxy final : public ProxyBase<IDispatch> {
 public:
  using ProxyBase::ProxyBase;
};

HRESULT ReplyCode(Reader* r) {
  int32_t hr = 0;
  if (!r->I32(&hr)) return RPC_E_INVALID_DATA;
  return hr;
}

}  // namespace

IUnknown* GetManager(const ConnPtr& conn, uint64_t object, const std::string& endpoint) {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.mgr_mu);
  auto key = std::make_pair(conn->id(), object);
  auto it = g.managers.find(key);
  if (it != g.managers.end() && it->second->TryAddRef()) {
    it->second->AddRemoteRef();
    return static_cast<IUnknown*>(it->second);
  }
  auto* m = new Manager(conn, object, endpoint);
  g.managers[key] = m;
  return static_cast<IUnknown*>(m);
}


STDMETHODIMP Manager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_RemoteIdentity) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  if (riid == IID_NULL) {
    // The interface no object has: the owner answers E_NOINTERFACE for as long as it
    // exports the object, which it does while this proxy holds its references, and the
    // connection lives (components holders ask it to learn whether the object still
    // answers). So it is answered here without a turn to the owner; an owner that has
    // gone shows on the socket at once.
    return conn_->dead() || conn_->PeerGone() ? kDeadPeer : E_NOINTERFACE;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tearoffs_.find(riid);
    if (it != tearoffs_.end()) {
      AddRef();
      *ppv = it->second.first;
      return S_OK;
    }
  }
  if (conn_->dead()) return kDeadPeer;
  Writer w;
  w.U64(object_);
  w.Guid(riid);
  std::string reply;
  HRESULT hr = conn_->Request(wire::kQuery, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  hr = ReplyCode(&r);
  if (FAILED(hr)) return hr;
  ProxyType type{};
  {
    std::lock_guard<std::mutex> lk(G().type_mu);
    auto t = G().proxy_types.find(riid);
    if (t != G().proxy_types.end()) type = t->second;
  }
  if (!type.create) {
    if (riid != IID_IDispatch) return E_NOINTERFACE;  // nothing here can speak it
    type.create = [](RemoteObject* o) -> IUnknown* { return new DispatchProxy(o); };
    type.destroy = [](IUnknown* p) { delete static_cast<DispatchProxy*>(static_cast<IDispatch*>(p)); };
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tearoffs_.find(riid);
  if (it == tearoffs_.end()) {
    IUnknown* t = type.create(this);
    if (!t) return E_OUTOFMEMORY;
    it = tearoffs_.emplace(riid, std::make_pair(t, type.destroy)).first;
  }
  AddRef();
  *ppv = it->second.first;
  return S_OK;
}

STDMETHODIMP_(ULONG) Manager::Release() {
  ULONG n = --refs_;
  if (n != 0) return n;
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.mgr_mu);
    auto key = std::make_pair(conn_->id(), object_);
    auto it = g.managers.find(key);
    if (it != g.managers.end() && it->second == this) g.managers.erase(it);
  }
  if (!conn_->dead()) {
    Writer w;
    w.U64(object_);
    w.U32(remote_refs_);
    conn_->Send(wire::kRelease, 0, w.buf());
  }
  delete this;
  return 0;
}

HRESULT Manager::Invoke(REFIID iid, DISPID id, WORD flags, DISPPARAMS* params) {
  if (params && params->cNamedArgs) return DISP_E_NONAMEDARGS;
  UINT argc = params ? params->cArgs : 0;
  if (argc && !params->rgvarg) return E_INVALIDARG;
  if (conn_->dead()) return kDeadPeer;
  ConnRefs refs(conn_);
  Writer w;
  w.U64(object_);
  w.Guid(iid);
  w.I32(id);
  w.U16(flags);
  w.U32(argc);
  for (UINT i = 0; i < argc; ++i) {
    HRESULT hr = wire::WriteArg(w, params->rgvarg[i], &refs);
    if (FAILED(hr)) {
      refs.Undo();
      return hr;
    }
  }
  if (wire::OverMessageLimit(9 + static_cast<uint64_t>(w.size()))) {
    refs.Undo();
    return E_OUTOFMEMORY;
  }
  // Values can be large: they are read where they arrived.
  Frame reply;
  size_t start = 0;
  HRESULT hr = conn_->Request(wire::kCall, w, &reply, &start);
  if (FAILED(hr)) return hr;
  Reader r(reply.data() + start, reply.size() - start);
  FrameDonor donor(reply);
  r.SetDonor(&donor);
  hr = ReplyCode(&r);
  uint32_t nout = 0;
  if (!r.U32(&nout)) return RPC_E_INVALID_DATA;
  UINT k = 0;
  for (UINT i = 0; i < argc && k < nout; ++i) {
    if (!(params->rgvarg[i].vt & VT_BYREF)) continue;
    HRESULT sh = wire::StoreByrefValue(r, params->rgvarg[i], &refs);
    if (FAILED(sh)) return sh;
    ++k;
  }
  return hr;
}

HRESULT Manager::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  if (conn_->dead()) return kDeadPeer;
  Writer w;
  w.U64(object_);
  w.Guid(iid);
  w.U32(count);
  for (UINT i = 0; i < count; ++i) {
    size_t n = WStrLen(names[i]);
    w.U32(static_cast<uint32_t>(n * 2));
    w.Raw(names[i], n * 2);
  }
  std::string reply;
  HRESULT hr = conn_->Request(wire::kNames, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  hr = ReplyCode(&r);
  for (UINT i = 0; i < count; ++i) {
    int32_t v = DISPID_UNKNOWN;
    if (!r.I32(&v)) return FAILED(hr) ? hr : RPC_E_INVALID_DATA;
    ids[i] = v;
  }
  return hr;
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
