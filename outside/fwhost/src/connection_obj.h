// A filtered connection as the filter sees it (IFWXConnection).
#pragma once

#include <memory>

#include "aliases.h"
#include "conn_core.h"
#include "firewall/fwx.h"

namespace fwhost {

class ConnectionObj : public IFWXClientAccount {
 public:
  explicit ConnectionObj(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
  void* CastTo(REFIID riid);
  STDMETHODIMP AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority prio, IUnknown* ctx) override;
  STDMETHODIMP GetExternalPeerName(PSOCKADDR a, INT* len) override;
  STDMETHODIMP GetSession(IFWXSession** pp) override;
  // The account the connection budget counts the client under.
  STDMETHODIMP GetClientUid(DWORD* uid) override;

 private:
  std::shared_ptr<ConnCore> core_;
};

}  // namespace fwhost
