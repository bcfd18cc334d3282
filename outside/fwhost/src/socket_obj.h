// One side of a filtered connection as the filter sees it (IFWXSocket).
#pragma once

#include <memory>
#include <string>

#include "aliases.h"
#include "conn_core.h"
#include "firewall/fwx.h"

namespace fwhost {

// Holds no connection state of its own, only the core and a side fixed at construction.
class SocketObj : public IFWXSocket {
 public:
  SocketObj(std::shared_ptr<ConnCore> core, int side) : core_(std::move(core)), side_(side) {}
  void* CastTo(REFIID riid);
  STDMETHODIMP Send(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) override;
  STDMETHODIMP Recv(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) override;
  STDMETHODIMP Close(BOOL abortive) override;

 private:
  std::string Who() const { return core_->Tag() + " IFWXSocket(" + SideName(side_) + ")"; }
  static std::string Bytes(IFWXIOBuffer* b);
  // Shared, so the core stays valid for as long as a filter holds this socket, even after Close.
  std::shared_ptr<ConnCore> core_;
  int side_;
};

}  // namespace fwhost
