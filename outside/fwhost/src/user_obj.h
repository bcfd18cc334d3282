// The authenticated user of a session (IFWXAuthenticatedUser).
#pragma once

#include <string>

#include "aliases.h"
#include "firewall/fwx.h"

namespace fwhost {

class UserObj : public IFWXAuthenticatedUser {
 public:
  explicit UserObj(std::string name) : name_(std::move(name)) {}
  void* CastTo(REFIID riid);
  STDMETHODIMP Impersonate() override;
  STDMETHODIMP RevertToSelf() override;
  STDMETHODIMP get_Username(BSTR* p) override;

 private:
  std::string name_;
};

}  // namespace fwhost
