// The trace manager's answers and notifications.
#include "trace_manager.h"

#include <new>

#include "container.h"
#include "trace_filter.h"

namespace QVN {
namespace MS {

// AddRef and Release must stay a matched pair through these helpers. ReleaseOwn goes straight to
// CRefCounter and is not the counterpart of this AddRef.
std::uint32_t TraceManagerImpl::AddRef() { return ContainedAddRef(this, container_); }
std::uint32_t TraceManagerImpl::Release() { return ContainedRelease(this, container_); }

// When memory for the object cannot be had, the caller gets null instead of an exception.
TraceFilter* TraceManagerImpl::CreateFilter() { return new (std::nothrow) TraceFilterImpl(); }

void TraceManagerImpl::OnSetNotifyAnswer(std::uint64_t id, std::uint32_t result) {
  answer_listeners_.ForEach([&](TraceManagerEventsListener* l) { l->OnSetNotify(this, id, result); });
}
void TraceManagerImpl::OnRemoveNotifyAnswer(std::uint64_t id, std::uint32_t result) {
  answer_listeners_.ForEach([&](TraceManagerEventsListener* l) { l->OnRemoveNotify(this, id, result); });
}
// A query can be answered in several parts, each with its own call here; last marks the one that
// ends it.
void TraceManagerImpl::OnTraceAnswer(std::uint64_t id, std::uint32_t result, TraceList* list, bool last) {
  answer_listeners_.ForEach([&](TraceManagerEventsListener* l) { l->OnGetTrace(this, id, result, list, last); });
}
void TraceManagerImpl::OnTraceNotification(TraceList* list) {
  trace_listeners_.ForEach([&](TraceEventsListener* l) { l->OnTraces(this, list); });
}

}  // namespace MS
}  // namespace QVN
