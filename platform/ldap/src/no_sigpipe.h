// A scope in which a write to a closed connection raises no SIGPIPE.
#pragma once

#include <signal.h>

namespace vxl {
namespace ldap {

// Writes to a connection the server closed must not raise SIGPIPE in the
// process that hosts us: the signal is blocked on this thread for the call,
// and one raised by it is taken before the old mask returns.
class NoSigpipe {
 public:
  NoSigpipe();
  ~NoSigpipe();
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  sigset_t old_;
  bool was_pending_ = false;
};

}  // namespace ldap
}  // namespace vxl
