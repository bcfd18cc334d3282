// Feeds arbitrary bytes to the packet factory. A packet that reads must write
// again and what it writes must read back; after that first pass (which may
// normalise, e.g. a String value received in byte form and holding a NUL) the
// bytes must stay the same from one pass to the next.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kvd/packets.h"

namespace {

// A deterministic stand-in for session encryption: a ciphertext has an even
// length; decryption drops its last byte (and fails on odd lengths), encryption
// pads the plain text back to an even length.
class FuzzSecurityContext : public QVN::KVD::PacketSecurityContext {
 public:
  uint32_t Encrypt(std::string& data) override {
    if (data.size() % 2 == 0) data.push_back('#');
    data.push_back('#');
    if (data.size() % 2 != 0) data.push_back('#');
    return 0;
  }
  uint32_t Decrypt(std::string& data) override {
    if (data.size() % 2 != 0 || data.empty()) return 6;
    data.pop_back();
    return 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzSecurityContext ctx;
  QVN::KVD::Packet* p = QVN::KVD::CreatePacket(data, size, &ctx);
  if (!p) return 0;
  if (!p->Write()) std::abort();
  QVN::KVD::Packet* second = QVN::KVD::CreatePacket(p->GetBuffer(), &ctx);
  if (!second || second->GetType() != p->GetType() || !second->Write()) std::abort();
  QVN::KVD::Packet* third = QVN::KVD::CreatePacket(second->GetBuffer(), &ctx);
  if (!third || !third->Write() || third->GetBuffer() != second->GetBuffer()) std::abort();
  third->Release();
  second->Release();
  p->Release();
  return 0;
}
