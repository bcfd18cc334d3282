// The synchronous trace manager: each trace request waits for its answer.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "confclient/confclient.h"
#include "qvn/kit.h"
#include "ref_list.h"
#include "request_handler.h"
#include "trace_manager.h"

namespace QVN {
namespace MS {

class ContainerImpl;

class SyncTraceManagerImpl : public SyncTraceManager, public TraceManagerEventsListener, public CRefCounter {
 public:
  SyncTraceManagerImpl(ContainerImpl* container, TraceManagerImpl* manager)
      : container_(container), manager_(manager) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  std::uint32_t SetNotify() override;
  std::uint32_t RemoveNotify() override;
  std::uint32_t GetTrace(TraceFilter* filter, TraceList** list) override;
  TraceFilter* CreateFilter() override { return manager_->CreateFilter(); }

  void OnSetNotify(TraceManager*, std::uint64_t id, std::uint32_t result) override;
  void OnRemoveNotify(TraceManager*, std::uint64_t id, std::uint32_t result) override;
  void OnGetTrace(TraceManager*, std::uint64_t id, std::uint32_t result, TraceList* list, bool last) override;

  // Wakes every waiting call (Disconnect of the synchronous client).
  void WakeAll();

 protected:
  void OnFinalRelease() override {}

 private:
  struct Handler {
    RequestHandler base;
    TraceListImpl* list = nullptr;  // GetTrace only
  };
  std::uint32_t Simple(bool set);

  ContainerImpl* container_;
  TraceManagerImpl* manager_;
  std::mutex pending_lock_;
  std::unordered_map<std::uint64_t, Handler*> pending_;
};

}  // namespace MS
}  // namespace QVN
