// Session security: key blobs, RSA-OAEP in blocks, and agreement with the
// openssl command line in both directions.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "netlayer/security.h"
#include "testkit/testkit.h"

using QVN::TRANSFERLIB::PublicKey;
using QVN::TRANSFERLIB::Security;

namespace {

// Reads the field at pos and moves pos past it: a 4-byte big-endian length, a zero byte that the
// length does not count, then the bytes. The blob must hold at least the five header bytes at pos,
// as nothing here checks that. For a key blob pos goes from 0 to 133 (5 + 128) and then to 141 (5
// + 3).
std::string Field(const std::string& blob, std::size_t& pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(blob.data()) + pos;
  const std::uint32_t n = (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
  EXPECT_EQ(p[4], 0);
  std::string v = blob.substr(pos + 5, n);
  pos += 5 + n;
  return v;
}

// The inverse of Field: three bytes of content come out as 00 00 00 03, 00 and the content, eight
// bytes in all.
std::string BinaryField(const std::string& bytes) {
  std::string out;
  const std::uint32_t n = static_cast<std::uint32_t>(bytes.size());
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.push_back('\0');
  return out + bytes;
}

// Writes the blob's key as a PEM public key file for the openssl tool.
bool WritePem(const std::string& blob, const std::string& path) {
  std::size_t pos = 0;
  // The order matters: the first call moves pos to the exponent, which the second one reads.
  const std::string n = Field(blob, pos), e = Field(blob, pos);
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), (int)n.size(), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), (int)e.size(), nullptr);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end(), OSSL_PARAM_construct_end()};
  // The params built below point into these two buffers, so both must live until EVP_PKEY_fromdata
  // has run.
  std::string nb(BN_num_bytes(bn), '\0'), eb(BN_num_bytes(be), '\0');
  // OSSL_PARAM integers are in the machine's byte order while the blob is big-endian, hence the
  // way through a BIGNUM.
  BN_bn2nativepad(bn, reinterpret_cast<unsigned char*>(&nb[0]), (int)nb.size());
  BN_bn2nativepad(be, reinterpret_cast<unsigned char*>(&eb[0]), (int)eb.size());
  params[0] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_N,
                                      reinterpret_cast<unsigned char*>(&nb[0]), nb.size());
  params[1] = OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_RSA_E,
                                      reinterpret_cast<unsigned char*>(&eb[0]), eb.size());
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* pkey = nullptr;
  bool ok = EVP_PKEY_fromdata_init(ctx) > 0 &&
            EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) > 0;
  FILE* f = ok ? std::fopen(path.c_str(), "w") : nullptr;
  // A key that could not be built leaves f null, so ok turns false here; the free calls below
  // accept null.
  ok = f && PEM_write_PUBKEY(f, pkey) == 1;
  if (f) std::fclose(f);
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(ctx);
  BN_free(bn);
  BN_free(be);
  return ok;
}

// The blob of a private key file made by the openssl tool.
std::string BlobOfPemKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return "";
  EVP_PKEY* pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!pkey) return "";
  BIGNUM *n = nullptr, *e = nullptr;
  // With a null BIGNUM pointer passed in, the call allocates one, which is freed below.
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  // BN_num_bytes counts no leading zero bytes, so a 1024-bit modulus takes exactly 128 bytes, as
  // in the blobs made by Security.
  std::string nb(BN_num_bytes(n), '\0'), eb(BN_num_bytes(e), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(&nb[0]));
  BN_bn2bin(e, reinterpret_cast<unsigned char*>(&eb[0]));
  BN_free(n);
  BN_free(e);
  EVP_PKEY_free(pkey);
  return BinaryField(nb) + BinaryField(eb);
}

// Returns the status from std::system, 0 when the command succeeded. Its error output is dropped.
int Shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

// OAEP with SHA-1 costs 2 * 20 + 2 = 42 bytes of each 128-byte block, which leaves the 86 bytes of
// plain text used throughout these tests.
const char* kOaep = " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1";

}  // namespace

TEST(NetlayerSecurity, PublicKeyBlobLayout) {
  Security s;
  const std::string& blob = s.GetPublicKey();
  // Two headers of 5 bytes, 128 bytes of modulus and 3 of exponent: 5 + 128 + 5 + 3 = 141.
  ASSERT_EQ(blob.size(), 141u);
  std::size_t pos = 0;
  const std::string n = Field(blob, pos);
  const std::string e = Field(blob, pos);
  EXPECT_EQ(n.size(), 128u);
  EXPECT_NE(n[0], '\0') << "no leading zero byte";
  EXPECT_EQ(e, std::string("\x01\x00\x01", 3));
  EXPECT_EQ(pos, blob.size());
}

TEST(NetlayerSecurity, BlockSizesAndRoundTrip) {
  Security server;
  PublicKey* key = nullptr;
  ASSERT_EQ(Security::ParsePublicKey(server.GetPublicKey(), &key), 0u);
  Security client;
  struct {
    std::size_t plain, cipher;
  } sizes[] = {{0, 0}, {1, 128}, {86, 128}, {87, 256}, {500, 768}};
  for (auto sz : sizes) {
    SCOPED_TRACE(sz.plain);
    std::string plain(sz.plain, '\0');
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
    // The old content must be gone afterwards: Encrypt replaces its output, whereas Decrypt below
    // appends to it.
    std::string cipher = "stale";
    ASSERT_EQ(client.Encrypt(plain, cipher, key), 0u);
    EXPECT_EQ(cipher.size(), sz.cipher);
    std::string back = "kept:";
    ASSERT_EQ(server.Decrypt(cipher, back), 0u);
    EXPECT_EQ(back, "kept:" + plain) << "plaintext is appended";
    // An empty cipher text has no block that the wrong key could fail on.
    if (!cipher.empty()) {
      std::string wrong;
      EXPECT_EQ(client.Decrypt(cipher, wrong), 6u) << "another side's key cannot decrypt it";
    }
  }
  Security::FreePublicKey(key);
}

TEST(NetlayerSecurity, RefusesBadInput) {
  Security s;
  std::string out;
  EXPECT_EQ(s.Encrypt("x", out, nullptr), 6u);
  EXPECT_EQ(s.Decrypt(std::string(127, 'a'), out), 6u) << "not a multiple of the key size";
  EXPECT_EQ(s.Decrypt(std::string(128, 'a'), out), 6u) << "not a ciphertext";

  // Set to a non-null value so that the check for nullptr below shows that a failed parse clears
  // it.
  PublicKey* key = reinterpret_cast<PublicKey*>(1);
  const std::string blob = s.GetPublicKey();
  // 133 bytes are the whole modulus field, 5 + 128, with no exponent after it; the 100 bytes tried
  // further down end inside the modulus.
  EXPECT_EQ(Security::ParsePublicKey(blob.substr(0, 133), &key), 6u) << "cut after the modulus";
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(Security::ParsePublicKey("", &key), 6u);
  EXPECT_EQ(Security::ParsePublicKey(blob.substr(0, 100), &key), 6u);
  std::string huge = blob;
  // The top byte of the modulus length turns 128 into more than two thousand million, far beyond
  // the blob.
  huge[0] = '\x7f';
  EXPECT_EQ(Security::ParsePublicKey(huge, &key), 6u) << "length past the end";
  EXPECT_EQ(Security::ParsePublicKey(BinaryField("") + BinaryField("\x01"), &key), 6u);
  EXPECT_EQ(Security::ParsePublicKey(blob, nullptr), 6u);
  Security::FreePublicKey(nullptr);
}

TEST(NetlayerSecurity, ParsedKeyKeepsModulusAndExponent) {
  Security s;
  PublicKey* key = nullptr;
  ASSERT_EQ(Security::ParsePublicKey(s.GetPublicKey(), &key), 0u);
  // The parsed key encrypts for the owner of the blob.
  std::string cipher, plain;
  // The explicit length keeps both zero bytes: 4 + 1 + 6 + 1 = 12. Without it the string would end
  // after "user".
  ASSERT_EQ(s.Encrypt(std::string("user\0secret\0", 12), cipher, key), 0u);
  EXPECT_EQ(cipher.size(), 128u);
  ASSERT_EQ(s.Decrypt(cipher, plain), 0u);
  EXPECT_EQ(plain, std::string("user\0secret\0", 12));
  Security::FreePublicKey(key);
}

TEST(NetlayerSecurity, AgreesWithOpensslCommandLine) {
  if (Shell("openssl version") != 0) GTEST_SKIP() << "openssl command not installed";
  testkit::TempRoot root;
  // 4 + 1 + 4 + 1 + 150 = 160 bytes, so the text needs two blocks, of 86 and 74 bytes, and has
  // zero bytes in the first.
  const std::string plain = std::string("user") + '\0' + "p@ss" + '\0' + std::string(150, 'z');
  ASSERT_TRUE(testkit::WriteFile(root / "plain", plain));

  // Ours encrypts, openssl decrypts (block by block: one 86-byte block each).
  {
    ASSERT_EQ(Shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " +
                  (root / "key.pem")),
              0);
    const std::string blob = BlobOfPemKey(root / "key.pem");
    ASSERT_EQ(blob.size(), 141u);
    PublicKey* key = nullptr;
    ASSERT_EQ(Security::ParsePublicKey(blob, &key), 0u);
    Security ours;
    std::string cipher;
    ASSERT_EQ(ours.Encrypt(plain, cipher, key), 0u);
    Security::FreePublicKey(key);
    ASSERT_EQ(cipher.size() % 128, 0u);
    std::string joined;
    // An RSA operation of pkeyutl takes a single block, so each 128 bytes go through a file and a
    // command of their own, and the results are joined in order.
    for (std::size_t i = 0; i < cipher.size() / 128; ++i) {
      const std::string in = root / ("c" + std::to_string(i)), out = root / ("p" + std::to_string(i));
      ASSERT_TRUE(testkit::WriteFile(in, cipher.substr(i * 128, 128)));
      ASSERT_EQ(Shell("openssl pkeyutl -decrypt -inkey " + (root / "key.pem") + kOaep + " -in " + in +
                    " -out " + out),
                0);
      joined += testkit::ReadFile(out);
    }
    EXPECT_EQ(joined, plain);
  }
  // openssl encrypts with our public key, ours decrypts.
  {
    Security ours;
    ASSERT_TRUE(WritePem(ours.GetPublicKey(), root / "ours.pem"));
    std::string cipher;
    // Cuts the text where Encrypt would, at byte 86, so that the joined output is one cipher text
    // that Decrypt can take whole.
    for (std::size_t pos = 0, i = 0; pos < plain.size(); pos += 86, ++i) {
      const std::string in = root / ("q" + std::to_string(i)), out = root / ("e" + std::to_string(i));
      ASSERT_TRUE(testkit::WriteFile(in, plain.substr(pos, 86)));
      ASSERT_EQ(Shell("openssl pkeyutl -encrypt -pubin -inkey " + (root / "ours.pem") + kOaep +
                    " -in " + in + " -out " + out),
                0);
      cipher += testkit::ReadFile(out);
    }
    std::string back;
    ASSERT_EQ(ours.Decrypt(cipher, back), 0u);
    EXPECT_EQ(back, plain);
  }
}
