// The synchronous trace manager.
#include "sync_trace_manager.h"

#include "client.h"
#include "container.h"
#include "ref_list.h"
#include "trace.h"
#include "trace_manager.h"

namespace QVN {
namespace MS {

std::uint32_t SyncTraceManagerImpl::AddRef() { return ContainedAddRef(this, container_); }
std::uint32_t SyncTraceManagerImpl::Release() { return ContainedRelease(this, container_); }

std::uint32_t SyncTraceManagerImpl::Simple(bool set) {
  Handler h;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    std::uint64_t id = 0;
    const std::uint32_t r = set ? manager_->SetNotify(&id) : manager_->RemoveNotify(&id);
    if (r != 0) return r;
    pending_[id] = &h;
  }
  h.base.Wait();
  return h.base.result();
}

std::uint32_t SyncTraceManagerImpl::SetNotify() { return Simple(true); }
std::uint32_t SyncTraceManagerImpl::RemoveNotify() { return Simple(false); }

std::uint32_t SyncTraceManagerImpl::GetTrace(TraceFilter* filter, TraceList** list) {
  Handler h;
  h.list = new TraceListImpl();
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    std::uint64_t id = 0;
    const std::uint32_t r = manager_->GetTrace(filter, &id);
    if (r != 0) {
      h.list->Release();
      return r;
    }
    pending_[id] = &h;
  }
  h.base.Wait();
  const std::uint32_t r = h.base.result();
  if (r == 0 && list) {
    h.list->AddRef();
    *list = h.list;
  }
  h.list->Release();
  return r;
}

void SyncTraceManagerImpl::OnSetNotify(TraceManager*, std::uint64_t id, std::uint32_t result) {
  Handler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    h = it->second;
    pending_.erase(it);
  }
  h->base.OnAnswer(result, nullptr);
}

void SyncTraceManagerImpl::OnRemoveNotify(TraceManager* m, std::uint64_t id, std::uint32_t result) {
  OnSetNotify(m, id, result);
}

void SyncTraceManagerImpl::OnGetTrace(TraceManager*, std::uint64_t id, std::uint32_t result, TraceList* list,
                                      bool last) {
  // The parts of one answer come in order on one thread; the handler stays in
  // the table until the last part, so it cannot go while records are added.
  Handler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    h = it->second;
    if (last) pending_.erase(it);
    if (!h->list) return;
    const std::uint32_t n = list ? list->GetCount() : 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      Trace* t = list->GetItem(i);  // the list's reference is taken over
      if (t) h->list->Add(t);
    }
  }
  // An answer of several parts ends with a part that may be empty (a query that
  // matches a multiple of the part size): the query found what all parts hold.
  if (last) h->base.OnAnswer(result == 2 && h->list && h->list->GetCount() > 0 ? 0 : result, nullptr);
}

void SyncTraceManagerImpl::WakeAll() {
  std::unordered_map<std::uint64_t, Handler*> taken;
  {
    std::lock_guard<std::mutex> g(pending_lock_);
    taken.swap(pending_);
  }
  for (auto& e : taken) e.second->base.Wake();
}

}  // namespace MS
}  // namespace QVN
