// The firewall object the filters get (IFWXFirewall).
#pragma once

#include "aliases.h"
#include "firewall/fwx.h"

namespace fwhost {

class FirewallObj : public IFWXFirewall {
 public:
  void* CastTo(REFIID riid);
  STDMETHODIMP CreateBuffer(DWORD len, IFWXIOBuffer** pp) override;
};

}  // namespace fwhost
