// The bus container: one object of each bus service, handed out by interface id.
#pragma once

#include <cstdint>

#include "msgbus/msgbus.h"
#include "ref.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;
class InstanceImpl;
class KVDWatcherImpl;
class KeepAliveManagerImpl;
class TraceManagerImpl;

class ContainerImpl : public Container, public CRefCounter {
 public:
  MB_REFCOUNTED
  ContainerImpl();
  ~ContainerImpl() override;
  std::uint32_t GetInterface(const GUID& iid, IBase** out) override;

 protected:
  void OnFinalRelease() override {}

 private:
  TRANSFERLIB::Factory* factory_ = nullptr;
  InstanceImpl* instance_ = nullptr;
  KeepAliveManagerImpl* keepalive_ = nullptr;
  DataBaseManagerImpl* database_ = nullptr;
  TraceManagerImpl* trace_ = nullptr;
  KVDWatcherImpl* watcher_ = nullptr;
};

}  // namespace MB
}  // namespace QVN
