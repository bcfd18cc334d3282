// The bus container and the library's entry point.
#include "container.h"

#include "database_manager.h"
#include "instance.h"
#include "keep_alive_manager.h"
#include "kvd_watcher.h"
#include "trace_manager.h"

namespace QVN {
namespace MB {

// The order matters: the instance needs the factory, the three managers need the instance, and
// SetServices comes last because it hands the instance all four finished services.
ContainerImpl::ContainerImpl() {
  factory_ = GetQVNTLFactory();
  instance_ = new InstanceImpl(factory_);
  keepalive_ = new KeepAliveManagerImpl(instance_);
  database_ = new DataBaseManagerImpl(instance_);
  trace_ = new TraceManagerImpl(instance_);
  watcher_ = new KVDWatcherImpl();
  instance_->SetServices(keepalive_, database_, trace_, watcher_);
}

// The instance and its services refer to each other, so the services are taken from the instance
// first; otherwise that circle would keep them alive after the releases below.
ContainerImpl::~ContainerImpl() {
  // The instance keeps its own references to what it needs while registered.
  if (instance_) instance_->SetServices(nullptr, nullptr, nullptr, nullptr);
  if (watcher_) watcher_->Release();
  if (trace_) trace_->Release();
  if (database_) database_->Release();
  if (keepalive_) keepalive_->Release();
  if (instance_) instance_->Release();
  if (factory_) factory_->Release();
}

std::uint32_t ContainerImpl::GetInterface(const GUID& iid, IBase** out) {
  if (!out) return 1;
  IBase* obj = nullptr;
  // Each cast goes through the interface that belongs to the id, so the caller gets the base
  // pointer of exactly that interface.
  if (iid == IID_Instance) obj = static_cast<Instance*>(instance_);
  else if (iid == IID_KeepAliveManager) obj = static_cast<KeepAliveManager*>(keepalive_);
  else if (iid == IID_DataBaseManager) obj = static_cast<DataBaseManager*>(database_);
  else if (iid == IID_TraceManager) obj = static_cast<TraceManager*>(trace_);
  else if (iid == IID_KVDWatcher) obj = static_cast<KVDWatcher*>(watcher_);
  if (!obj) return 4;
  obj->AddRef();
  *out = obj;
  return 0;
}

}  // namespace MB
}  // namespace QVN

// Exceptions must not cross the C entry point, so a failed construction reaches the caller as a
// null pointer.
extern "C" __attribute__((visibility("default"))) QVN::MB::Container* CreateMBContainer() {
  try {
    return new QVN::MB::ContainerImpl();
  } catch (...) {
    return nullptr;
  }
}
