// The store client's container and the library's entry point.
#include "container.h"

#include <new>

#include "client.h"
#include "connection_points.h"
#include "sync_client.h"
#include "sync_trace_manager.h"
#include "trace_manager.h"

namespace QVN {
namespace MS {

ContainerImpl::ContainerImpl() {
  factory_ = GetQVNTLFactory();
  // A missing factory is reported as bad_alloc, the one exception that CreateContainer turns into
  // a null result.
  if (!factory_) throw std::bad_alloc();
  client_ = new ClientImpl(this, factory_);
  trace_manager_ = new TraceManagerImpl(this, client_);
  connection_points_ = new ConnectionPointContainerImpl(this, client_, trace_manager_);
  // Gets only the container. While this constructor runs, sync_trace_manager() still returns null,
  // because that object is created last.
  sync_client_ = new SyncClientImpl(this);
  sync_trace_manager_ = new SyncTraceManagerImpl(this, trace_manager_);
}

void ContainerImpl::OnFinalRelease() {
  // A user that let go without Disconnect must not leave a session running
  // into freed objects.
  sync_client_->Leave();
  if (client_->Connecting()) client_->Disconnect();
  // Users go before what they use: the connection points and the trace managers hold plain
  // pointers to the client, directly or through each other, and the client was given the factory.
  sync_client_->ReleaseOwn();
  connection_points_->ReleaseOwn();
  sync_trace_manager_->ReleaseOwn();
  trace_manager_->ReleaseOwn();
  client_->ReleaseOwn();
  factory_->Release();
}

std::uint32_t ContainerImpl::GetInterface(const GUID& id, IBase** out) {
  // A null out gives 1 and an unknown id gives 4; in the second case *out keeps its old value.
  if (!out) return 1;
  IBase* object = nullptr;
  if (id == IID_Client)
    object = client_;
  else if (id == IID_ConnectionPointContainer)
    object = connection_points_;
  else if (id == IID_TraceManager)
    object = trace_manager_;
  else if (id == IID_SyncClient)
    object = sync_client_;
  else if (id == IID_SyncTraceManager)
    object = sync_trace_manager_;
  else
    return 4;
  // Counts on the object and on the container, so the caller owes one Release.
  object->AddRef();
  *out = object;
  return 0;
}

}  // namespace MS
}  // namespace QVN

extern "C" __attribute__((visibility("default"))) QVN::MS::Container* CreateContainer() {
  try {
    return new QVN::MS::ContainerImpl();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
