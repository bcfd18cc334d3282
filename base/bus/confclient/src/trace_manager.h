// The trace manager: trace requests and the notifications of new records.
#pragma once

#include <cstdint>

#include "client.h"
#include "confclient/confclient.h"
#include "listener_set.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

class ContainerImpl;

class TraceManagerImpl : public TraceManager, public CRefCounter {
 public:
  TraceManagerImpl(ContainerImpl* container, ClientImpl* client) : container_(container), client_(client) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  std::uint32_t SetNotify(std::uint64_t* id) override { return client_->SendSetTraceNotify(id); }
  std::uint32_t RemoveNotify(std::uint64_t* id) override { return client_->SendRemoveTraceNotify(id); }
  std::uint32_t GetTrace(TraceFilter* filter, std::uint64_t* id) override { return client_->GetTrace(filter, id); }
  TraceFilter* CreateFilter() override;

  ListenerSet<TraceManagerEventsListener>& AnswerListeners() { return answer_listeners_; }
  ListenerSet<TraceEventsListener>& TraceListeners() { return trace_listeners_; }

  // From the client.
  void OnSetNotifyAnswer(std::uint64_t id, std::uint32_t result);
  void OnRemoveNotifyAnswer(std::uint64_t id, std::uint32_t result);
  void OnTraceAnswer(std::uint64_t id, std::uint32_t result, TraceList* list, bool last);
  void OnTraceNotification(TraceList* list);

 protected:
  void OnFinalRelease() override {}

 private:
  ContainerImpl* container_;
  ClientImpl* client_;
  ListenerSet<TraceManagerEventsListener> answer_listeners_;
  ListenerSet<TraceEventsListener> trace_listeners_;
};

}  // namespace MS
}  // namespace QVN
