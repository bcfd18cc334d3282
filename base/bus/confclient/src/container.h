// The store client's container: the clients and trace managers, alive while any of them is held.
#pragma once

#include <cstdint>

#include "confclient/confclient.h"
#include "qvn/kit.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MS {

class ClientImpl;
class ConnectionPointContainerImpl;
class SyncClientImpl;
class SyncTraceManagerImpl;
class TraceManagerImpl;

// The container lives while any interface fetched from it is held: every
// reference a user takes on one of its objects also counts on the container,
// so the objects keep using each other (and the transfer factory) through
// plain pointers. The container's own reference on each object goes with
// the container's final release.
class ContainerImpl : public Container, public CRefCounter {
 public:
  ContainerImpl();
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::uint32_t GetInterface(const GUID& id, IBase** out) override;

  TRANSFERLIB::Factory* factory() { return factory_; }
  ClientImpl* client() { return client_; }
  TraceManagerImpl* trace_manager() { return trace_manager_; }
  SyncTraceManagerImpl* sync_trace_manager() { return sync_trace_manager_; }

 protected:
  void OnFinalRelease() override;

 private:
  TRANSFERLIB::Factory* factory_ = nullptr;
  ClientImpl* client_ = nullptr;
  TraceManagerImpl* trace_manager_ = nullptr;
  ConnectionPointContainerImpl* connection_points_ = nullptr;
  SyncClientImpl* sync_client_ = nullptr;
  SyncTraceManagerImpl* sync_trace_manager_ = nullptr;
};

// A user's reference on a contained object: one on the object and one on
// its container. The container's is given back last: it may end the object.
template <class T>
std::uint32_t ContainedAddRef(T* self, ContainerImpl* container) {
  container->AddRef();
  return self->CRefCounter::AddRef();
}
template <class T>
std::uint32_t ContainedRelease(T* self, ContainerImpl* container) {
  const std::uint32_t n = self->CRefCounter::Release();
  container->Release();
  return n;
}

}  // namespace MS
}  // namespace QVN
