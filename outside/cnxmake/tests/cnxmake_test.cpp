// cnxmake: key pairs, signed plain and compressed database files.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <zlib.h>

#include "testkit/testkit.h"
#include "urlfilter/cnx_format.h"

namespace {

int RunCnxmake(const std::vector<std::string>& args, std::string* output = nullptr) {
  testkit::Process::Options opts;
  opts.args = args;
  testkit::Process p(testkit::BuildFile("cnxmake"), opts);
  int rc = p.Wait();
  if (output) *output = p.Output();
  return rc;
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  std::string out;
  if (!f) return out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

int Verify(const std::string& file, const std::string& pub) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
  std::uint8_t digest[20];
  urlf::Sha1(data, file.size() - 40, digest);
  return urlf::VerifyDatabaseSignatureWithKey(data + file.size() - 40, digest, pub);
}

}  // namespace

TEST(Cnxmake, KeyPairSignedFilesPlainAndCompressed) {
  testkit::TempRoot root;
  ASSERT_EQ(RunCnxmake({"keygen", root / "k.pem", root / "k.pub.pem"}), 0);
  std::string pub = testkit::ReadFile(root / "k.pub.pem");
  // A 1024-bit p and a 160-bit q.
  BIO* bio = BIO_new_mem_buf(pub.data(), static_cast<int>(pub.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  BIGNUM *p = nullptr, *q = nullptr;
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_P, &p));
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q));
  EXPECT_EQ(BN_num_bits(p), 1024);
  EXPECT_EQ(BN_num_bits(q), 160);
  BN_free(p);
  BN_free(q);
  EVP_PKEY_free(key);

  ASSERT_TRUE(testkit::WriteFile(root / "list.txt", "bad.example\r\n\ncasino\nhttp://x.example/p?a=1\n"));
  ASSERT_EQ(RunCnxmake({"build", "-n", "gamble", "-k", root / "k.pem", root / "list.txt", root / "g.cnx"}), 0);
  ASSERT_EQ(RunCnxmake({"build", "-n", "gamble", "-k", root / "k.pem", "-z", root / "list.txt", root / "g.cnx.gz"}), 0);
  std::string plain = testkit::ReadFile(root / "g.cnx");
  std::string inflated = Gunzip(root / "g.cnx.gz");
  for (const std::string* file : {&plain, &inflated}) {
    ASSERT_GT(file->size(), 47u + 40u);
    const auto* data = reinterpret_cast<const std::uint8_t*>(file->data());
    EXPECT_TRUE(urlf::ValidateImage(data, file->size() - 40));
    std::string name;
    EXPECT_TRUE(urlf::ReadDatabaseName(data, file->size(), name));
    EXPECT_EQ(name, "gamble");
    EXPECT_EQ(Verify(*file, pub), urlf::signature_valid);
    urlf::UrlParts url;
    urlf::ParseUrl("http://www.bad.example/", url);
    EXPECT_TRUE(urlf::MatchUrl({}, &url, data, file->size() - 40));
  }
  EXPECT_NE(testkit::ReadFile(root / "g.cnx.gz"), plain);
}

TEST(Cnxmake, RefusesBadInput) {
  testkit::TempRoot root;
  std::string key = std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/keys/cnx_test_key.pem";
  ASSERT_TRUE(testkit::WriteFile(root / "bad.txt", "ok.example\n\xff\xfe\n"));
  std::string out;
  EXPECT_EQ(RunCnxmake({"build", "-n", "x", "-k", key, root / "bad.txt", root / "x.cnx"}, &out), 1);
  EXPECT_NE(out.find("bad.txt:2"), std::string::npos) << out;
  ASSERT_TRUE(testkit::WriteFile(root / "l.txt", "a.b\n"));
  EXPECT_EQ(RunCnxmake({"build", "-n", "x", "-k", root / "l.txt", root / "l.txt", root / "x.cnx"}, &out), 1);
  EXPECT_EQ(RunCnxmake({"build", "-n", "x", root / "l.txt", root / "x.cnx"}), 2);
  EXPECT_EQ(RunCnxmake({"keygen", root / "a", root / "b", "100"}), 2);
  // An entry that does not fit is left out with a line.
  ASSERT_TRUE(testkit::WriteFile(root / "long.txt", "a.b/" + std::string(70000, 'p') + "\nc.d\n"));
  EXPECT_EQ(RunCnxmake({"build", "-n", "x", "-k", key, root / "long.txt", root / "x.cnx"}, &out), 0);
  EXPECT_NE(out.find("left out"), std::string::npos) << out;
}
