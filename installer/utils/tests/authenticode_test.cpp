// Signatures that osslsigncode does not make: an Authenticode table built here with
// OpenSSL (a SHA-1 signer over a SHA-256 image digest, a signer without signed
// attributes) and RSA blocks that are not exactly the encoding they must be.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstring>

#include "instutils/signature.h"
#include "signing.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testsign;

namespace {

class MemSource : public SignedSource {
 public:
  explicit MemSource(const std::string& b) : b_(b) {}
  uint64_t size() const override { return b_.size(); }
  bool Read(uint64_t off, void* buf, size_t n) const override {
    if (off > b_.size() || n > b_.size() - off) return false;
    std::memcpy(buf, b_.data() + off, n);
    return true;
  }

 private:
  const std::string& b_;
};

X509* LoadCert(const std::string& p) {
  FILE* f = fopen(p.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return x;
}
EVP_PKEY* LoadKey(const std::string& p) {
  FILE* f = fopen(p.c_str(), "r");
  EVP_PKEY* k = f ? PEM_read_PrivateKey(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) fclose(f);
  return k;
}

std::string Sha(const std::string& data, bool sha256) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, sha256 ? EVP_sha256() : EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

std::string Der(unsigned char tag, const std::string& content) {
  std::string out(1, char(tag));
  size_t n = content.size();
  if (n < 0x80) {
    out += char(n);
  } else if (n < 0x100) {
    out += "\x81";
    out += char(n);
  } else {
    out += "\x82";
    out += char(n >> 8);
    out += char(n & 0xFF);
  }
  return out + content;
}

const std::string kSha256Alg = Der(0x30, Der(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01") + std::string("\x05\x00", 2));
const std::string kSha1Alg = Der(0x30, Der(0x06, "\x2B\x0E\x03\x02\x1A") + std::string("\x05\x00", 2));

// PKCS#1 v1.5 signature of exactly these DigestInfo bytes.
std::string RawSign(EVP_PKEY* key, const std::string& digest_info) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_sign_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  size_t n = 0;
  EVP_PKEY_sign(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(digest_info.data()), digest_info.size());
  std::string sig(n, '\0');
  EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(&sig[0]), &n,
                reinterpret_cast<const unsigned char*>(digest_info.data()), digest_info.size());
  EVP_PKEY_CTX_free(ctx);
  sig.resize(n);
  return sig;
}

// A PE file signed here: the SpcIndirectDataContent carries the image digest of
// image_sha256; the signer digests with signer_sha256; attributes or not.
std::string SignHere(const std::string& pe, bool image_sha256, bool signer_sha256, bool attributes) {
  X509* cert = LoadCert(Pinned() + "/signer.crt");
  EVP_PKEY* key = LoadKey(Pinned() + "/signer.key");
  std::vector<uint8_t> image;
  MemSource src(pe);
  EXPECT_TRUE(compute_image_digest(src, image_sha256, &image));
  std::string data = Der(0x30, Der(0x06, "\x2B\x06\x01\x04\x01\x82\x37\x02\x01\x0F") + Der(0x30, ""));
  std::string spc_content =
      data + Der(0x30, (image_sha256 ? kSha256Alg : kSha1Alg) + Der(0x04, std::string(image.begin(), image.end())));
  std::string spc = Der(0x30, spc_content);

  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7, cert, key, signer_sha256 ? EVP_sha256() : EVP_sha1());
  PKCS7_add_certificate(p7, cert);
  PKCS7* inner = PKCS7_new();
  inner->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  ASN1_STRING* seq = ASN1_STRING_new();
  ASN1_STRING_set(seq, spc.data(), static_cast<int>(spc.size()));
  inner->d.other = ASN1_TYPE_new();
  ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, seq);
  PKCS7_set_content(p7, inner);
  std::string content_digest = Sha(spc_content, signer_sha256);
  if (attributes) {
    PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1));
    ASN1_OCTET_STRING* md = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(md, reinterpret_cast<const unsigned char*>(content_digest.data()),
                          static_cast<int>(content_digest.size()));
    PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, md);
    EXPECT_EQ(PKCS7_SIGNER_INFO_sign(si), 1);
  } else {
    std::string di = Der(0x30, (signer_sha256 ? kSha256Alg : kSha1Alg) + Der(0x04, content_digest));
    std::string sig = RawSign(key, di);
    ASN1_STRING_set(si->enc_digest, sig.data(), static_cast<int>(sig.size()));
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  std::string blob(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  PKCS7_free(p7);
  X509_free(cert);
  EVP_PKEY_free(key);

  std::string entry(8, '\0');
  Put32(entry, 0, uint32_t(8 + blob.size()));
  Put16(entry, 4, 0x0200);
  Put16(entry, 6, 2);
  entry += blob;
  entry.resize((entry.size() + 7) & ~size_t(7), '\0');
  std::string out = pe + entry;
  size_t dir = PeDirectory(out);
  Put32(out, dir, uint32_t(pe.size()));
  Put32(out, dir + 4, uint32_t(entry.size()));
  return out;
}

}  // namespace

TEST(Authenticode, SignerAlgorithmAndAttributesMatter) {
  testkit::TempRoot root;
  std::string pe = MakePe(false);
  std::string good = SignHere(pe, true, true, true);
  EXPECT_TRUE(verify_signature_bytes(reinterpret_cast<const uint8_t*>(good.data()), good.size()));
  std::string sha1 = SignHere(pe, false, false, true);
  EXPECT_TRUE(verify_signature_bytes(reinterpret_cast<const uint8_t*>(sha1.data()), sha1.size()));
  std::string mixed = SignHere(pe, true, false, true);
  EXPECT_FALSE(verify_signature_bytes(reinterpret_cast<const uint8_t*>(mixed.data()), mixed.size()));
  std::string bare = SignHere(pe, true, true, false);
  EXPECT_FALSE(verify_signature_bytes(reinterpret_cast<const uint8_t*>(bare.data()), bare.size()));
}

TEST(Authenticode, RsaBlockMustBeExactlyTheEncoding) {
  X509* cert = LoadCert(Pinned() + "/signer.crt");
  EVP_PKEY* key = LoadKey(Pinned() + "/signer.key");
  BIGNUM *n = nullptr, *e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), "n", &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(X509_get0_pubkey(cert), "e", &e), 1);
  std::vector<uint8_t> mod(BN_num_bytes(n)), exp(BN_num_bytes(e));
  BN_bn2bin(n, mod.data());
  BN_bn2bin(e, exp.data());
  std::string digest = Sha("message", true);
  auto check = [&](const std::string& di) {
    std::string sig = RawSign(key, di);
    return verify_rsa_digest_signature({uint32_t(sig.size()), reinterpret_cast<const uint8_t*>(sig.data())},
                                       {uint32_t(mod.size()), mod.data()}, {uint32_t(exp.size()), exp.data()}, true,
                                       reinterpret_cast<const uint8_t*>(digest.data()));
  };
  EXPECT_TRUE(check(Der(0x30, kSha256Alg + Der(0x04, digest))));
  // Without the NULL parameters, with bytes after the DigestInfo, with a signature OID,
  // with another digest: all refused.
  std::string no_null = Der(0x30, Der(0x06, "\x60\x86\x48\x01\x65\x03\x04\x02\x01"));
  EXPECT_FALSE(check(Der(0x30, no_null + Der(0x04, digest))));
  EXPECT_FALSE(check(Der(0x30, kSha256Alg + Der(0x04, digest)) + "x"));
  std::string sig_oid = Der(0x30, Der(0x06, "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B") + std::string("\x05\x00", 2));
  EXPECT_FALSE(check(Der(0x30, sig_oid + Der(0x04, digest))));
  EXPECT_FALSE(check(Der(0x30, kSha256Alg + Der(0x04, Sha("other", true)))));
  BN_free(n);
  BN_free(e);
  X509_free(cert);
  EVP_PKEY_free(key);
}
