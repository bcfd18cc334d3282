// The pool of a bound object's connections.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#define LDAP_DEPRECATED 0
#include <ldap.h>

#include "connection.h"
#include "win/types.h"

namespace vxl {
namespace ldap {

class Session {
 public:
  static constexpr size_t kMaxConnections = 8;

  Session(Server server, std::string userDn, std::string password)
      : server_(std::move(server)), user_(std::move(userDn)), password_(std::move(password)) {}
  ~Session();

  const Server& server() const { return server_; }
  void Adopt(LDAP* ld);

  // An idle connection or a new one (at most kMaxConnections at once).
  HRESULT Acquire(LDAP** out);
  // Back to the pool; a connection that lost its server is closed.
  void Release(LDAP* ld, int rc);
  // False once a connection failed or the server closed an idle one.
  bool Alive();

 private:
  Server server_;
  std::string user_;
  std::string password_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<LDAP*> idle_;
  size_t open_ = 0;
  bool broken_ = false;
};

// One connection of the pool for the length of a scope.
class Lease {
 public:
  explicit Lease(Session& s) : s_(s) { hr_ = s.Acquire(&ld_); }
  ~Lease() {
    if (ld_) s_.Release(ld_, rc_);
  }
  HRESULT hr() const { return hr_; }
  LDAP* get() const { return ld_; }
  void Result(int rc) { rc_ = rc; }

 private:
  Session& s_;
  LDAP* ld_ = nullptr;
  HRESULT hr_ = S_OK;
  int rc_ = LDAP_SUCCESS;
};

}  // namespace ldap
}  // namespace vxl
