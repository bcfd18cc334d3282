// A filter's session: the connections of one client address on one rule (IFWXSession).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <netinet/in.h>

#include "aliases.h"
#include "firewall/fwx.h"
#include "host.h"

namespace fwhost {

// Declared ahead because SessionObj and SessionRec refer to each other; a pointer and a weak_ptr
// need no full type.
struct Listener;
struct SessionRec;

class SessionObj : public IFWXRuleOptions {
 public:
  // The object starts unbound: until Bind, host_ is null and SetDataFilterFactory answers
  // E_UNEXPECTED to otherwise valid arguments.
  SessionObj(uint64_t id, const sockaddr_in& client, std::string user, bool passTls = false)
      : id_(id), client_(client), user_(std::move(user)), pass_tls_(passTls) {}
  void Bind(Host::Impl* host, Listener* l, std::weak_ptr<SessionRec> rec);
  void* CastTo(REFIID riid);
  STDMETHODIMP GetClientAddress(PSOCKADDR a, INT* len) override;
  STDMETHODIMP GetAuthenticatedUser(IFWXAuthenticatedUser** pp) override;
  // Recorded only: every connection a registration serves is let through.
  STDMETHODIMP AllowFutureConnect(PSOCKADDR a, INT len, PSOCKADDR, INT, INT protocol, DWORD flags, const GUID* g,
                                  IFWXSessionFilter*, IUnknown*, IFWXConnection*,
                                  IFWXFirewallAction** action) override;
  STDMETHODIMP SetDataFilterFactory(FwxFirewallEventType type, PSOCKADDR a, INT len, IClassFactory* f,
                                    FwxDataFilterPriority prio, IUnknown*, DWORD flags,
                                    IFWXFirewallAction** action) override;
  STDMETHODIMP get_PassTls(BOOL* pass) override;
  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
  sockaddr_in client_;
  std::string user_;
  bool pass_tls_;
  // Plain pointers that keep nothing alive: the host and listener must outlast any registration
  // made through this object.
  Host::Impl* host_ = nullptr;
  Listener* listener_ = nullptr;
  // Weak because the record holds this object through a ComPtr; a shared_ptr here would close a
  // cycle and neither would be freed.
  std::weak_ptr<SessionRec> rec_;
};

// Holds references to the session object and its filter, and releases them when the last
// shared_ptr to the record goes.
struct SessionRec {
  uint32_t key = 0;
  ComPtr<SessionObj> obj;
  ComPtr<IFWXSessionFilter> filter;
  DWORD mask = 0;
  int connections = 0;
};

}  // namespace fwhost
