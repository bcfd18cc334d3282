// The connection points through which users register their listeners.
#pragma once

#include <cstdint>

#include "confclient/confclient.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

class ClientImpl;
class ContainerImpl;
class TraceManagerImpl;

class ConnectionPointContainerImpl : public ConnectionPointContainer, public CRefCounter {
 public:
  ConnectionPointContainerImpl(ContainerImpl* container, ClientImpl* client, TraceManagerImpl* traces)
      : container_(container), client_(client), traces_(traces) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  std::uint32_t Advise(const GUID& id, void* listener) override;
  std::uint32_t Unadvise(const GUID& id, void* listener) override;

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint32_t Change(const GUID& id, void* listener, bool add);
  ContainerImpl* container_;
  ClientImpl* client_;
  TraceManagerImpl* traces_;
};

}  // namespace MS
}  // namespace QVN
