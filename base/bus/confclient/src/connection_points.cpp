// The connection points of the store client.
#include "connection_points.h"

#include "client.h"
#include "container.h"
#include "trace_manager.h"

namespace QVN {
namespace MS {

// Both counting calls pass container_ along with this object, so keep the two helpers paired when
// changing either one.
std::uint32_t ConnectionPointContainerImpl::AddRef() { return ContainedAddRef(this, container_); }
std::uint32_t ConnectionPointContainerImpl::Release() { return ContainedRelease(this, container_); }

// The id alone decides what the untyped pointer is cast to. A cast from void* adjusts nothing, so
// callers must convert to the exact interface before passing it. Null gives 1 even when the id is
// unknown too.
std::uint32_t ConnectionPointContainerImpl::Change(const GUID& id, void* listener, bool add) {
  if (!listener) return 1;
  if (id == IID_ClientEventsListener) {
    auto* l = static_cast<ClientEventsListener*>(listener);
    add ? client_->Listeners().Insert(l) : client_->Listeners().Erase(l);
  } else if (id == IID_NotificationsEventsListener) {
    auto* l = static_cast<NotificationsEventsListener*>(listener);
    add ? client_->NotificationListeners().Insert(l) : client_->NotificationListeners().Erase(l);
  } else if (id == IID_TraceManagerEventsListener) {
    // Trace interfaces register with traces_, not client_, and answers and trace records have
    // separate sets.
    auto* l = static_cast<TraceManagerEventsListener*>(listener);
    add ? traces_->AnswerListeners().Insert(l) : traces_->AnswerListeners().Erase(l);
  } else if (id == IID_TraceEventsListener) {
    auto* l = static_cast<TraceEventsListener*>(listener);
    add ? traces_->TraceListeners().Insert(l) : traces_->TraceListeners().Erase(l);
  } else {
    return 4;
  }
  // Reports 0 whatever Insert or Erase did, as their results are not looked at.
  return 0;
}

std::uint32_t ConnectionPointContainerImpl::Advise(const GUID& id, void* listener) {
  return Change(id, listener, true);
}
// One call touches one set, so a listener advised under two ids needs two calls here.
std::uint32_t ConnectionPointContainerImpl::Unadvise(const GUID& id, void* listener) {
  return Change(id, listener, false);
}

}  // namespace MS
}  // namespace QVN
