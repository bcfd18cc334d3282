#include "orb.h"

#include <malloc.h>

#include "com/callcount.h"
#include "com/wire.h"
#include "endpoints.h"
#include "internal.h"
#include "refs.h"
#include "win/env_number.h"

namespace vxl {
namespace com {
namespace remoting {

namespace {

// Values of calls between processes run to megabytes, and each is received,
// copied and freed on the way. With the allocator's adaptive defaults such
// blocks keep going back to the system and every call faults their pages in
// anew (a 1 MB string echoed costs 6 ms that way, 1 ms without). Blocks up to
// 4 MiB come from the heap instead, and a heap keeps up to 8 MiB of freed
// memory at its top for the next call.
constexpr int kHeapBlockLimit = 4 << 20;
constexpr int kHeapKeptFree = 8 << 20;

Orb* MakeOrb() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  ::mallopt(M_TRIM_THRESHOLD, kHeapKeptFree);
  return new Orb;
}

}  // namespace

Orb& G() {
  static Orb* orb = MakeOrb();  // never destroyed: detached threads may still use it
  return *orb;
}

}  // namespace remoting

namespace {

// A number from the environment, read once; the default when unset or out of range.
unsigned EnvNumber(const char* name, unsigned dflt, unsigned lo, unsigned hi) {
  return static_cast<unsigned>(vxl::EnvNumber(name, dflt, lo, hi));
}

std::atomic<long> g_call_timeout_ms{-1};  // -1: not read yet

}  // namespace

using namespace remoting;

void RegisterProxy(const IID& iid, ProxyFactory factory, ProxyDeleter deleter) {
  std::lock_guard<std::mutex> lk(G().type_mu);
  G().proxy_types[iid] = ProxyType{factory, deleter};
}

void SetCallTimeout(unsigned milliseconds) { g_call_timeout_ms = static_cast<long>(milliseconds); }

CallTimeoutScope::CallTimeoutScope(unsigned milliseconds) : previous_(t_call_timeout_ms) {
  t_call_timeout_ms = static_cast<long>(milliseconds);
}

CallTimeoutScope::~CallTimeoutScope() { t_call_timeout_ms = previous_; }

ServingWaitScope::ServingWaitScope() : lent_(remoting::Connection::Served()) {
  if (lent_) static_cast<remoting::Connection*>(lent_)->LendPlace();
}

ServingWaitScope::~ServingWaitScope() {
  if (lent_) static_cast<remoting::Connection*>(lent_)->ReturnPlace();
}

unsigned CallTimeout() {
  long v = g_call_timeout_ms.load();
  if (v < 0) {
    long read = static_cast<long>(EnvNumber("VXL_COM_CALL_TIMEOUT_MS", 300000, 0, 86400000));
    g_call_timeout_ms.compare_exchange_strong(v, read);
    v = g_call_timeout_ms.load();
  }
  return static_cast<unsigned>(v);
}

namespace wire {
uint64_t MaxMessage() {
  // Read at each use (only messages over one frame ask): a test may set it.
  return static_cast<uint64_t>(EnvNumber("VXL_COM_MAX_MESSAGE_MB", 4096, 16, 65536)) << 20;
}
}  // namespace wire

unsigned ConnectionThreads() {
  static const unsigned n = EnvNumber("VXL_COM_CONNECTION_THREADS", 64, 1, WorkerPool::kMaxThreads);
  return n;
}

RemoteStats GetRemoteStats() {
  Orb& g = G();
  RemoteStats s{};
  {
    std::lock_guard<std::mutex> lk(g.ex_mu);
    s.exported_objects = g.exports.size();
  }
  {
    std::lock_guard<std::mutex> lk(g.mgr_mu);
    s.proxies = g.managers.size();
  }
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    s.connections = g.conns.size();
  }
  return s;
}

void ShutdownRemoting() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    for (auto& l : G().listeners) paths.push_back(l.first);
    G().endpoint.clear();
    G().class_paths.clear();
  }
  for (auto& p : paths) StopListening(p);
  std::vector<ConnPtr> live;
  {
    std::lock_guard<std::mutex> lk(G().conn_mu);
    for (auto& kv : G().conns)
      if (auto c = kv.second.lock()) live.push_back(c);
  }
  for (auto& c : live) c->Close();
}


namespace internal {

HRESULT RemoteActivate(const std::string& path, const CLSID& clsid, const IID& iid, void** ppv) {
  HRESULT hr = S_OK;
  Writer w;
  w.Guid(clsid);
  w.Guid(iid);
  std::string reply;
  ConnPtr c;
  // A kept connection may belong to a server that has just died: then dial anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    c = ConnectPath(path, &hr);
    if (!c) return hr;
    hr = c->Request(wire::kActivate, w, &reply);
    if (hr != kDeadPeer) break;
    std::lock_guard<std::mutex> lk(G().conn_mu);
    auto it = G().by_path.find(path);
    if (it != G().by_path.end() && it->second.lock() == c) G().by_path.erase(it);
  }
  if (hr == kDeadPeer) return CO_E_SERVER_EXEC_FAILURE;  // nothing answers there
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  int32_t res = 0;
  if (!r.I32(&res)) return RPC_E_INVALID_DATA;
  if (FAILED(res)) return res;
  ConnRefs refs(c);
  IUnknown* unk = nullptr;
  hr = refs.ReadRef(r, &unk);
  if (FAILED(hr)) return hr;
  if (!unk) return E_NOINTERFACE;
  hr = unk->QueryInterface(iid, ppv);
  unk->Release();
  return hr;
}

}  // namespace internal

std::uint64_t RequestsSent() { return g_requests_sent.load(std::memory_order_relaxed); }

}  // namespace com
}  // namespace vxl
