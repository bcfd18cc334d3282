/*
 * Counts how many references each connection holds on each local object, under ex_mu. Two tables
 * move in step: by_identity finds the id of an object already exported, exports finds the object
 * and its counts by id. An entry owns one COM reference however many are counted, and gives it up
 * when its total reaches zero.
 */
#include "exports.h"

#include <algorithm>
#include <mutex>

#include "com/remote.h"
#include "orb.h"

namespace vxl {
namespace com {
namespace remoting {

HRESULT AddExportRef(const ConnPtr& to, IUnknown* obj, uint64_t* id_out) {
  // An object gives the same IUnknown pointer whichever interface was passed in, so it gets one id
  // only.
  IUnknown* identity = nullptr;
  HRESULT hr = obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.ex_mu);
  if (to->dead()) {
    identity->Release();
    return kDeadPeer;
  }
  auto it = g.by_identity.find(identity);
  uint64_t id;
  if (it == g.by_identity.end()) {
    id = g.next_object++;
    g.by_identity[identity] = id;
    Export& e = g.exports[id];
    e.identity = identity;  // keeps the reference taken above
  } else {
    id = it->second;
    // The entry already owns a reference, so the one just obtained goes back.
    identity->Release();
  }
  Export& e = g.exports[id];
  e.refs[to->id()]++;
  e.total++;
  *id_out = id;
  return S_OK;
}

// Drops references; the objects to release are handed back (released outside the lock).
void DropRefsLocked(uint64_t id, uint64_t conn, uint64_t n, std::vector<IUnknown*>* freed) {
  Orb& g = G();
  auto it = g.exports.find(id);
  if (it == g.exports.end()) return;
  Export& e = it->second;
  auto r = e.refs.find(conn);
  if (r == e.refs.end()) return;
  // A connection can drop no more than it holds: asked for 10 while holding 3, it drops 3 and the
  // others' counts stay.
  uint64_t k = std::min<uint64_t>(n, r->second);
  r->second -= static_cast<uint32_t>(k);
  e.total -= k;
  if (r->second == 0) e.refs.erase(r);
  if (e.total == 0) {
    // The identity is used twice before the entry that stores it is erased.
    freed->push_back(e.identity);
    g.by_identity.erase(e.identity);
    g.exports.erase(it);
  }
}

void ReleaseAll(std::vector<IUnknown*>& freed) {
  // A last Release may run the object's own code, which could come back here for ex_mu; hence it
  // runs unlocked.
  for (IUnknown* p : freed) p->Release();
  freed.clear();
}

void DropExportRefs(uint64_t id, uint64_t conn, uint64_t n) {
  std::vector<IUnknown*> freed;
  {
    std::lock_guard<std::mutex> lk(G().ex_mu);
    DropRefsLocked(id, conn, n, &freed);
  }
  ReleaseAll(freed);
}

void DropConnectionRefs(uint64_t conn) {
  Orb& g = G();
  std::vector<IUnknown*> freed;
  {
    std::lock_guard<std::mutex> lk(g.ex_mu);
    // Collected first, because dropping may erase entries from the map being walked.
    std::vector<std::pair<uint64_t, uint32_t>> held;
    for (auto& kv : g.exports) {
      auto r = kv.second.refs.find(conn);
      if (r != kv.second.refs.end()) held.emplace_back(kv.first, r->second);
    }
    for (auto& h : held) DropRefsLocked(h.first, conn, h.second, &freed);
  }
  ReleaseAll(freed);
}

// The object behind an export id, with one added reference.
IUnknown* FindExport(uint64_t id) {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.ex_mu);
  auto it = g.exports.find(id);
  if (it == g.exports.end()) return nullptr;
  // Taken under the lock, so a concurrent drop cannot free the object first.
  it->second.identity->AddRef();
  return it->second.identity;
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
