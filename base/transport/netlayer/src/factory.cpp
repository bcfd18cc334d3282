// The transport factory and the library's exports.
#include <new>

#include "internal.h"

namespace QVN {
namespace TLI {

FactoryImpl::FactoryImpl() : pool_(new IOServiceThreadsPool) {}

FactoryImpl::~FactoryImpl() = default;

std::uint32_t FactoryImpl::CreateAcceptor(AcceptorEvents* events, Acceptor** out) {
  if (!out) return kResultFailure;
  *out = nullptr;
  if (!events) return kResultClosed;
  *out = new AcceptorImpl(events, pool_.get());
  return kResultOk;
}

std::uint32_t FactoryImpl::CreateConnector(ConnectorEvents* events, Connector** out) {
  if (!out) return kResultFailure;
  *out = nullptr;
  if (!events) return kResultClosed;
  *out = new ConnectorImpl(events, pool_.get());
  return kResultOk;
}

// The acceptors and connectors made here hold a plain pointer to the pool, so they must be gone
// before the last reference to the factory is. StopAll joins the I/O threads, so that reference
// must not be dropped on one of them.
void FactoryImpl::OnFinalRelease() {
  if (pool_) pool_->StopAll();
  pool_.reset();
}

}  // namespace TLI
}  // namespace QVN

extern "C" QVN::TLI::Factory* GetQVNTLIFactory() {
  // Building the factory allocates and starts threads, both of which can throw; no exception may
  // cross the C interface, so callers get null instead.
  try {
    return new QVN::TLI::FactoryImpl();
  } catch (...) {
    return nullptr;
  }
}
