// RSA key pair, public key blobs and block-wise RSA-OAEP over OpenSSL's EVP
// interface.
#include "netlayer/security.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>
#include <vector>

namespace QVN {
namespace TRANSFERLIB {

// Owns its OpenSSL key: ParsePublicKey creates it and FreePublicKey must release it.
struct PublicKey {
  EVP_PKEY* pkey = nullptr;
};

struct Security::KeyPair {
  EVP_PKEY* pkey = nullptr;
};

namespace {

constexpr int kKeyBits = 1024;
constexpr unsigned kExponent = 65537;
// OAEP with SHA-1 takes 2 * 20 + 2 bytes of every block.
constexpr int kOaepOverhead = 42;
// Largest modulus accepted from a peer (16384 bits).
constexpr std::uint32_t kMaxModulusBytes = 2048;
constexpr std::uint32_t kMaxExponentBytes = 64;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// Appends a four-byte big-endian length, one zero byte, then the number in big-endian form without
// leading zeros. The length leaves out the zero byte: 65537 becomes 00 00 00 03, 00, 01 00 01.
// GetBinaryField reads the same layout, so the two must change together.
void PutBinaryField(std::string& out, const BIGNUM* bn) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
  if (!bytes.empty()) BN_bn2bin(bn, bytes.data());
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back('\0');
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads one binary field at pos; false when the blob ends early or the field
// is longer than limit.
bool GetBinaryField(const std::string& blob, std::size_t& pos, std::uint32_t limit,
                    std::string& out) {
  // Testing the size against pos first keeps the unsigned subtraction from wrapping. Five bytes
  // are the length and the zero byte after it.
  if (blob.size() < pos || blob.size() - pos < 5) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data()) + pos;
  const std::uint32_t n = (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                          (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
  pos += 5;
  // Comparing n with what is left, rather than adding it to pos, cannot overflow. pos has already
  // passed the header here, so after a failure the caller has to give up the whole blob.
  if (n > limit || blob.size() - pos < n) return false;
  out.assign(blob, pos, n);
  pos += n;
  return true;
}

// Sets up one context that serves all blocks of a message. Padding, OAEP digest and MGF1 digest
// must be the same on both sides, or decryption fails. Returns null on any error and leaves
// OpenSSL's error queue for the caller to clear through Fail.
CtxPtr CipherContext(EVP_PKEY* pkey, bool encrypt) {
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return nullptr;
  const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
  if (init <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) <= 0)
    return nullptr;
  return ctx;
}

// Empties the thread's OpenSSL error queue, so that a later, unrelated OpenSSL call on this thread
// is not blamed for this failure.
std::uint32_t Fail() {
  ERR_clear_error();
  return Security::kFailed;
}

}  // namespace

Security::Security() : keys_(new KeyPair) {
  EVP_PKEY* pkey = nullptr;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BnPtr e(BN_new());
  // The chain stops at the first step that fails, which leaves pkey null unless generation was
  // reached.
  bool ok = ctx && e && BN_set_word(e.get(), kExponent) == 1 &&
            EVP_PKEY_keygen_init(ctx.get()) > 0 &&
            EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), kKeyBits) > 0 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e.get()) > 0 &&
            EVP_PKEY_generate(ctx.get(), &pkey) > 0;
  BIGNUM* n = nullptr;
  BIGNUM* pe = nullptr;
  if (ok) {
    // Given a null pointer, each call allocates a new BIGNUM that belongs to this constructor;
    // both are freed below on success and failure alike, as BN_free accepts null.
    ok = EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
         EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &pe) == 1;
  }
  if (ok) {
    // Modulus first, then exponent: ParsePublicKey relies on this order.
    PutBinaryField(blob_, n);
    PutBinaryField(blob_, pe);
  }
  BN_free(n);
  BN_free(pe);
  // A constructor that throws never gets its destructor run, so the key and the holder have to be
  // released by hand before the throw.
  if (!ok) {
    EVP_PKEY_free(pkey);
    ERR_clear_error();
    delete keys_;
    keys_ = nullptr;
    throw std::runtime_error("RSA key pair could not be generated");
  }
  keys_->pkey = pkey;
}

Security::~Security() {
  if (keys_) {
    EVP_PKEY_free(keys_->pkey);
    delete keys_;
  }
}

// Turns a blob of the kind built in the constructor into a key that the caller owns. *key is null
// on every failure once the pointer itself has been checked, so a caller may test either the
// result or the key.
std::uint32_t Security::ParsePublicKey(const std::string& blob, PublicKey** key) {
  if (!key) return kFailed;
  *key = nullptr;
  std::size_t pos = 0;
  std::string modulus, exponent;
  // The limits bound the cost of later arithmetic with a key that came from a peer; empty fields
  // would give a zero modulus or exponent.
  if (!GetBinaryField(blob, pos, kMaxModulusBytes, modulus) ||
      !GetBinaryField(blob, pos, kMaxExponentBytes, exponent) || modulus.empty() ||
      exponent.empty())
    return kFailed;
  BnPtr n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                    static_cast<int>(modulus.size()), nullptr));
  BnPtr e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                    static_cast<int>(exponent.size()), nullptr));
  if (!n || !e) return Fail();

  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* pkey = nullptr;
  // The builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so both must
  // stay alive up to that call.
  bool ok = bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr;
  if (ok) {
    CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
         EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // A modulus of 42 bytes or fewer leaves no room for data beside the padding; 43 bytes is the
  // smallest that can carry one byte per block.
  if (!ok || !pkey || EVP_PKEY_get_size(pkey) <= kOaepOverhead) {
    EVP_PKEY_free(pkey);
    return Fail();
  }
  *key = new PublicKey{pkey};
  return kOk;
}

void Security::FreePublicKey(PublicKey* key) {
  if (!key) return;
  EVP_PKEY_free(key->pkey);
  delete key;
}

// Splits the text into pieces that fit beside the padding and encrypts each one separately. With a
// 128-byte modulus a piece holds 128 - 42 = 86 bytes, so 200 bytes go out as 86, 86 and 28, giving
// three blocks or 384 bytes. The output counts only when kOk is returned, since a failure part way
// leaves the earlier blocks in it.
std::uint32_t Security::Encrypt(const std::string& plain, std::string& out,
                                PublicKey* key) const {
  out.clear();
  if (!key || !key->pkey) return kFailed;
  const int s = EVP_PKEY_get_size(key->pkey);
  if (s <= kOaepOverhead) return kFailed;
  // Empty text gives empty output and no block at all; Decrypt accepts an empty input to match.
  if (plain.empty()) return kOk;
  const std::size_t block = static_cast<std::size_t>(s - kOaepOverhead);
  CtxPtr ctx = CipherContext(key->pkey, true);
  if (!ctx) return Fail();
  std::vector<unsigned char> buf(static_cast<std::size_t>(s));
  for (std::size_t pos = 0; pos < plain.size(); pos += block) {
    const std::size_t len = std::min(block, plain.size() - pos);
    // Capacity on the way in, bytes written on the way out, so it has to be set again for every
    // block.
    std::size_t outLen = buf.size();
    if (EVP_PKEY_encrypt(ctx.get(), buf.data(), &outLen,
                         reinterpret_cast<const unsigned char*>(plain.data()) + pos, len) <= 0)
      return Fail();
    out.append(reinterpret_cast<const char*>(buf.data()), outLen);
  }
  return kOk;
}

std::uint32_t Security::Decrypt(const std::string& cipher, std::string& out) {
  // Held for the whole message, so decryptions with this object's key run one at a time.
  std::lock_guard<std::mutex> lock(decryptLock_);
  if (!keys_ || !keys_->pkey) return kFailed;
  const int s = EVP_PKEY_get_size(keys_->pkey);
  if (s <= 0) return kFailed;
  const std::size_t block = static_cast<std::size_t>(s);
  // Encrypt writes blocks of exactly the modulus size, so any remainder means a cut or foreign
  // message: with 128-byte blocks, 384 passes and 385 does not.
  if (cipher.size() % block != 0) return kFailed;
  if (cipher.empty()) return kOk;
  CtxPtr ctx = CipherContext(keys_->pkey, false);
  if (!ctx) return Fail();
  std::vector<unsigned char> buf(block);
  for (std::size_t pos = 0; pos < cipher.size(); pos += block) {
    std::size_t outLen = buf.size();
    if (EVP_PKEY_decrypt(ctx.get(), buf.data(), &outLen,
                         reinterpret_cast<const unsigned char*>(cipher.data()) + pos,
                         block) <= 0)
      return Fail();
    // outLen is now the plain length of this block, which is shorter than the buffer because the
    // padding is gone; joining the pieces in order restores the text.
    out.append(reinterpret_cast<const char*>(buf.data()), outLen);
  }
  return kOk;
}

}  // namespace TRANSFERLIB
}  // namespace QVN
