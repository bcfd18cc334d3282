/*
 * Carries object references across a connection as a presence byte, the owner's endpoint, the
 * object id and a connection id. That last id is zero when the sender owns the object; otherwise
 * it names the sender's connection at the owner, from which the receiver claims the reference.
 * WriteRef records each reference it counts, so that Undo can return them if the message is not
 * sent.
 */
#include "refs.h"

#include <mutex>

#include "endpoints.h"
#include "exports.h"
#include "orb.h"
#include "proxy.h"

namespace vxl {
namespace com {
namespace remoting {

HRESULT ConnRefs::WriteRef(Writer& w, IUnknown* p) {
  if (!p) {
    w.U8(0);
    return S_OK;
  }
  Manager* m = nullptr;
  if (SUCCEEDED(p->QueryInterface(IID_RemoteIdentity, reinterpret_cast<void**>(&m))) && m) {
    // A proxy passed on: count it up at its owner for our connection there,
    // and let the receiver claim that reference.
    Writer aw;
    aw.U64(m->object());
    aw.U32(1);
    std::string reply;
    HRESULT hr = m->conn()->Request(wire::kAddRef, aw, &reply);
    if (SUCCEEDED(hr)) {
      Reader r(reply.data(), reply.size());
      int32_t res = 0;
      hr = r.I32(&res) ? res : RPC_E_INVALID_DATA;
    }
    // Written only once the owner has counted the reference, so the receiver has one to claim.
    if (SUCCEEDED(hr)) {
      w.U8(1);
      w.Str(m->endpoint());
      w.U64(m->object());
      w.U64(m->conn()->peer_id());
      passed_.emplace_back(m->conn(), m->object());
    }
    static_cast<IUnknown*>(m)->Release();
    return hr;
  }
  // Settled before the export is counted, so a failure here leaves nothing to give back.
  std::string ep = EnsureEndpoint();
  if (ep.empty()) return E_FAIL;
  uint64_t id = 0;
  HRESULT hr = AddExportRef(c_, p, &id);
  if (FAILED(hr)) return hr;
  exported_.push_back(id);
  w.U8(1);
  w.Str(ep);
  w.U64(id);
  w.U64(0);
  return S_OK;
}

void ConnRefs::Undo() {
  for (uint64_t id : exported_) DropExportRefs(id, c_->id(), 1);
  exported_.clear();
  // These go back over each owner's own connection, not c_, since that is where they were counted.
  for (auto& p : passed_) {
    Writer w;
    w.U64(p.second);
    w.U32(1);
    p.first->Send(wire::kRelease, 0, w.buf());
  }
  passed_.clear();
}

HRESULT ConnRefs::ReadRef(Reader& r, IUnknown** out) {
  *out = nullptr;
  uint8_t present = 0;
  if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
  if (!present) return S_OK;
  std::string ep;
  uint64_t object = 0, from = 0;
  if (!r.Str(&ep, 256) || !r.U64(&object) || !r.U64(&from)) return RPC_E_INVALID_DATA;
  if (from == 0) {
    *out = GetManager(c_, object, ep);
    return S_OK;
  }
  // A reference passed on by a third party.
  std::string mine;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    mine = G().endpoint;
  }
  if (!mine.empty() && ep == mine) {
    IUnknown* p = FindExport(object);
    if (!p) return CO_E_OBJNOTCONNECTED;
    // The object has come home to its owner, so the reference counted for the sender's connection
    // is no longer needed.
    DropExportRefs(object, from, 1);
    *out = p;
    return S_OK;
  }
  HRESULT hr = S_OK;
  ConnPtr owner = ConnectEndpoint(ep, &hr);
  if (!owner) return hr;
  // Moves the sender's reference to our connection at the owner; the proxy is made only after that
  // succeeds, as its release will give this reference back.
  Writer cw;
  cw.U64(object);
  cw.U64(from);
  std::string reply;
  hr = owner->Request(wire::kClaim, cw, &reply);
  if (SUCCEEDED(hr)) {
    Reader rr(reply.data(), reply.size());
    int32_t res = 0;
    hr = rr.I32(&res) ? res : RPC_E_INVALID_DATA;
  }
  if (FAILED(hr)) return hr;
  *out = GetManager(owner, object, ep);
  return S_OK;
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
