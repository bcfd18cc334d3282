// The signature of a category database file: DSA over the SHA-1 digest of
// the image, with the digest's five words as the message representative.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

#include "urlfilter/cnx_format.h"
#include "urlfilter/cnx_signing.h"

extern const char kCnxBuiltInPublicKeyPem[];

namespace urlf {

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
typedef std::unique_ptr<BIGNUM, BnFree> Bn;

// p, q, g and y of a DSA key; ok when they make a usable public key: q of
// 160 bits, p of 512 bits or more (up to 8192), g and y inside (1, p).
struct PublicKey {
  Bn p, q, g, y;
  // Stays false on each early return of ParsePublicKey(). Verify() tests it before it touches the
  // numbers, so a key that was filled only in part is never used in arithmetic.
  bool ok = false;
};

// Parses a PEM text through a memory BIO, which reads straight from pem's bytes, so the BIO is
// freed here while pem still lives. The result is null when the text holds no key of the wanted
// kind.
std::unique_ptr<EVP_PKEY, PkeyFree> ReadPem(const std::string& pem, bool priv) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return nullptr;
  EVP_PKEY* key = priv ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                       : PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// The pointer starts out null so that OpenSSL allocates the number itself; the returned Bn then
// owns it. A parameter the key doesn't have gives null.
Bn GetParam(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &b)) return nullptr;
  return Bn(b);
}

PublicKey ParsePublicKey(const std::string& pem) {
  PublicKey k;
  auto key = ReadPem(pem, false);
  // A private key PEM will do as well, since such a key also carries p, q, g and y.
  if (!key) key = ReadPem(pem, true);
  if (!key || !EVP_PKEY_is_a(key.get(), "DSA")) return k;
  k.p = GetParam(key.get(), OSSL_PKEY_PARAM_FFC_P);
  k.q = GetParam(key.get(), OSSL_PKEY_PARAM_FFC_Q);
  k.g = GetParam(key.get(), OSSL_PKEY_PARAM_FFC_G);
  k.y = GetParam(key.get(), OSSL_PKEY_PARAM_PUB_KEY);
  if (!k.p || !k.q || !k.g || !k.y) return k;
  int pbits = BN_num_bits(k.p.get());
  // The width of q is fixed because a signature keeps r and s in 20 bytes each, and both are
  // numbers below q.
  if (BN_num_bits(k.q.get()) != 160 || pbits < 512 || pbits > 8192) return k;
  if (BN_is_one(k.g.get()) || BN_is_zero(k.g.get()) || BN_cmp(k.g.get(), k.p.get()) >= 0) return k;
  // With y equal to 1, y^u2 would be 1 whatever r is, and the private key would no longer play a
  // part in the check.
  if (BN_is_one(k.y.get()) || BN_is_zero(k.y.get()) || BN_cmp(k.y.get(), k.p.get()) >= 0) return k;
  k.ok = true;
  return k;
}

// Plain DSA verification: w = s^-1 mod q, u1 = z*w mod q, u2 = r*w mod q, v = (g^u1 * y^u2 mod p)
// mod q, and the signature holds when v equals r. The first 20 bytes of the signature are r and
// the last 20 are s, both little-endian, while z is read big-endian. Failed allocations and failed
// arithmetic give signature_error, apart from a real mismatch.
int Verify(const PublicKey& key, const std::uint8_t signature[40], const std::uint8_t digest[20]) {
  if (!key.ok) return signature_bad_key;
  Bn r(BN_lebin2bn(signature, 20, nullptr)), s(BN_lebin2bn(signature + 20, 20, nullptr));
  std::uint8_t zBytes[20];
  DigestToRepresentative(digest, zBytes);
  Bn z(BN_bin2bn(zBytes, 20, nullptr));
  if (!r || !s || !z) return signature_error;
  // DSA allows only 1 to q-1 for r and s. The test has to come before the inverse below, which
  // doesn't exist for s = 0.
  if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), key.q.get()) >= 0 ||
      BN_cmp(s.get(), key.q.get()) >= 0)
    return signature_out_of_range;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  Bn w(BN_new()), u1(BN_new()), u2(BN_new()), a(BN_new()), b(BN_new()), v(BN_new());
  if (!ctx || !w || !u1 || !u2 || !a || !b || !v) return signature_error;
  if (!BN_mod_inverse(w.get(), s.get(), key.q.get(), ctx.get()) ||
      !BN_mod_mul(u1.get(), z.get(), w.get(), key.q.get(), ctx.get()) ||
      !BN_mod_mul(u2.get(), r.get(), w.get(), key.q.get(), ctx.get()) ||
      !BN_mod_exp(a.get(), key.g.get(), u1.get(), key.p.get(), ctx.get()) ||
      !BN_mod_exp(b.get(), key.y.get(), u2.get(), key.p.get(), ctx.get()) ||
      !BN_mod_mul(v.get(), a.get(), b.get(), key.p.get(), ctx.get()) ||
      !BN_nnmod(v.get(), v.get(), key.q.get(), ctx.get()))
    return signature_error;
  return BN_cmp(v.get(), r.get()) == 0 ? signature_valid : signature_mismatch;
}

}  // namespace

const std::string& BuiltInPublicKey() {
  static const std::string pem(kCnxBuiltInPublicKeyPem);
  return pem;
}

// Reverses the order of the words but not the bytes inside a word: digest[0..3] goes to z[16..19],
// and digest[16..19] to z[0..3]. Signing and verifying both go through here, so a change on one
// side alone would make each signature fail. The two buffers must not overlap.
void DigestToRepresentative(const std::uint8_t digest[20], std::uint8_t z[20]) {
  // The digest holds H0..H4, each big-endian; z is H4 (most significant) .. H0.
  for (int word = 0; word < 5; ++word) std::memcpy(z + 4 * (4 - word), digest + 4 * word, 4);
}

void Sha1(const std::uint8_t* data, std::size_t size, std::uint8_t digest[20]) {
  unsigned int length = 20;
  EVP_Digest(data, size, digest, &length, EVP_sha1(), nullptr);
}

int VerifyDatabaseSignature(const std::uint8_t signature[40], const std::uint8_t digest[20]) {
  // Parsed once, on the first call, and then shared by all later ones; C++ makes this
  // initialization run once even when threads race for it. If the PEM can't be used, each call
  // returns signature_bad_key.
  static const PublicKey key = ParsePublicKey(BuiltInPublicKey());
  return Verify(key, signature, digest);
}

int VerifyDatabaseSignatureWithKey(const std::uint8_t signature[40], const std::uint8_t digest[20],
                                   const std::string& pemKey) {
  return Verify(ParsePublicKey(pemKey), signature, digest);
}

// Turns the DER pair (r, s) that OpenSSL produces into the fixed 40-byte form Verify() reads. Each
// number is padded with zeros to 20 bytes, so a short r still leaves s at offset 20. A number too
// long for 20 bytes makes the result false, and signature may then be partly written.
bool SignatureFromDer(const std::uint8_t* der, std::size_t length, std::uint8_t signature[40]) {
  const unsigned char* p = der;
  DSA_SIG* sig = d2i_DSA_SIG(nullptr, &p, static_cast<long>(length));
  if (!sig) return false;
  const BIGNUM *r = nullptr, *s = nullptr;
  // r and s still belong to sig, so it may be freed only after both are copied out.
  DSA_SIG_get0(sig, &r, &s);
  bool ok = BN_bn2lebinpad(r, signature, 20) == 20 && BN_bn2lebinpad(s, signature + 20, 20) == 20;
  DSA_SIG_free(sig);
  return ok;
}

bool SignDatabaseImage(const std::vector<std::uint8_t>& image, const std::string& privatePem,
                       std::uint8_t signature[40], std::string& error) {
  auto key = ReadPem(privatePem, true);
  if (!key || !EVP_PKEY_is_a(key.get(), "DSA")) {
    error = "the key is no DSA private key";
    return false;
  }
  Bn q = GetParam(key.get(), OSSL_PKEY_PARAM_FFC_Q);
  // Checked before signing, because a longer q could give an r or s that doesn't fit its 20 bytes.
  if (!q || BN_num_bits(q.get()) != 160) {
    error = "the key's q is not of 160 bits";
    return false;
  }
  std::uint8_t digest[20], z[20];
  Sha1(image.data(), image.size(), digest);
  DigestToRepresentative(digest, z);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  bool ok = false;
  std::vector<std::uint8_t> der(EVP_PKEY_get_size(key.get()) + 16);
  // Goes in as the room in the buffer and comes back as the length of the DER signature, which
  // varies with the values of r and s.
  std::size_t length = der.size();
  // No digest is set on the context, so the 20 bytes of z are signed as they stand and not hashed
  // again.
  if (ctx && EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_sign(ctx, der.data(), &length, z, sizeof z) > 0)
    ok = SignatureFromDer(der.data(), length, signature);
  EVP_PKEY_CTX_free(ctx);
  if (!ok) error = "signing failed";
  return ok;
}

// Works in two stages, first the domain parameters p, q and g, then a key made from them. The &&
// chains stop at the first failure, and the free calls accept the null pointers this leaves. Both
// output strings are assigned only after both PEM texts have been written, so a failure leaves
// them as they were.
bool MakeKeyPair(unsigned pbits, std::string& privatePem, std::string& publicPem, std::string& error) {
  EVP_PKEY* params = nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  bool ok = pctx && EVP_PKEY_paramgen_init(pctx) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, static_cast<int>(pbits)) > 0 &&
            EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160) > 0 && EVP_PKEY_paramgen(pctx, &params) > 0;
  EVP_PKEY_CTX_free(pctx);
  EVP_PKEY_CTX* kctx = ok ? EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr) : nullptr;
  ok = ok && kctx && EVP_PKEY_keygen_init(kctx) > 0 && EVP_PKEY_keygen(kctx, &key) > 0;
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  if (ok) {
    BIO* priv = BIO_new(BIO_s_mem());
    BIO* pub = BIO_new(BIO_s_mem());
    ok = priv && pub && PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr) &&
         PEM_write_bio_PUBKEY(pub, key);
    if (ok) {
      char* data = nullptr;
      // data points into the BIO's own memory, so the text must be copied before the BIO is freed.
      long n = BIO_get_mem_data(priv, &data);
      privatePem.assign(data, static_cast<std::size_t>(n));
      n = BIO_get_mem_data(pub, &data);
      publicPem.assign(data, static_cast<std::size_t>(n));
    }
    BIO_free(priv);
    BIO_free(pub);
  }
  EVP_PKEY_free(key);
  if (!ok) error = "the key pair could not be made";
  return ok;
}

}  // namespace urlf
