// Session security of transfer sessions: one RSA key pair per client or
// server, public keys exchanged as blobs, RSA-OAEP (SHA-1, MGF1) in blocks.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace QVN {
namespace TRANSFERLIB {

// A peer's RSA public key, parsed from its blob. Opaque; freed with
// Security::FreePublicKey.
struct PublicKey;

class Security {
 public:
  enum : std::uint32_t { kOk = 0, kFailed = 6 };

  // Generates a 1024-bit key pair with exponent 65537 and builds the blob.
  // Throws std::runtime_error when the key cannot be generated.
  Security();
  virtual ~Security();
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;

  // The public key blob: modulus and exponent as two binary fields
  // (u32 length, flag 0, big-endian bytes without leading zeros).
  const std::string& GetPublicKey() const { return blob_; }

  // 0 with a new key in *key, or 6 when the blob cannot be read.
  static std::uint32_t ParsePublicKey(const std::string& blob, PublicKey** key);
  static void FreePublicKey(PublicKey* key);

  // Encrypts with the peer's key in blocks of (key size - 42) bytes; 0 or 6.
  // The output is cleared first.
  std::uint32_t Encrypt(const std::string& plain, std::string& out, PublicKey* key) const;
  // Decrypts key-size blocks with the own private key and appends the
  // plaintext to out; 0 or 6.
  std::uint32_t Decrypt(const std::string& cipher, std::string& out);

 private:
  struct KeyPair;
  KeyPair* keys_ = nullptr;
  std::string blob_;
  std::mutex decryptLock_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
