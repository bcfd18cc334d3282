// The packet security context of a transfer connection: Password values of the
// store's packets travel under the session encryption of the connection they
// are sent on (the peer's public key out, the own private key in).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "kvd/packet.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace KVD {

// Holds a reference to its connection while it has one. The connection can be
// set, changed or dropped while other threads encrypt and decrypt: each
// operation runs under the context's lock, so a connection given back through
// Set(nullptr) is no longer used once Set returns.
class SecurityContextImpl : public PacketSecurityContext {
 public:
  explicit SecurityContextImpl(TRANSFERLIB::Connection* connection = nullptr);
  ~SecurityContextImpl() override;
  SecurityContextImpl(const SecurityContextImpl&) = delete;
  SecurityContextImpl& operator=(const SecurityContextImpl&) = delete;

  // Takes a reference to the new connection (may be null) and gives back the
  // one to the old.
  void Set(TRANSFERLIB::Connection* connection);

  // 0 and the bytes replaced by the output; 1 without a connection, else the
  // connection's failure (the bytes are left as they were).
  std::uint32_t Encrypt(std::string& data) override;
  std::uint32_t Decrypt(std::string& data) override;

 private:
  std::uint32_t Transform(std::string& data, bool encrypt);

  std::mutex lock_;
  TRANSFERLIB::Connection* connection_ = nullptr;
};

}  // namespace KVD
}  // namespace QVN
