// Program-file signatures: PE32 and PE32+ signed by osslsigncode, files signed with the
// trailer form by openssl cms, and the ways either must fail.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "instutils/signature.h"
#include "signing.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testsign;

namespace {

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override { foreign_ = Foreign(); }
  std::string P(const std::string& rel) { return root_ / rel; }
  bool Check(const std::string& bytes) {
    Write(P("check"), bytes);
    return verify_file_signature(P("check"));
  }
  testkit::TempRoot root_;
  std::string foreign_;
  std::string cert_ = Pinned() + "/signer.crt", key_ = Pinned() + "/signer.key";
};

std::string Flip(std::string b, size_t at) {
  b[at] = char(b[at] ^ 0x01);
  return b;
}

}  // namespace

TEST_F(SignatureTest, SignedPeFilesPassAndAgreeWithOsslsigncode) {
  for (bool plus : {false, true}) {
    for (const char* hash : {"sha256", "sha1"}) {
      SCOPED_TRACE(std::string(plus ? "PE32+ " : "PE32 ") + hash);
      Write(P("app.exe"), MakePe(plus));
      ASSERT_TRUE(SignPe(P("app.exe"), P("app.signed.exe"), cert_, key_, hash));
      EXPECT_TRUE(verify_file_signature(P("app.signed.exe")));
      EXPECT_EQ(testsign::Run("osslsigncode verify -CAfile '" + Pinned() + "/ca.crt' -in '" + P("app.signed.exe") + "'"), 0);
      std::string signed_bytes = Read(P("app.signed.exe"));
      EXPECT_FALSE(Check(Flip(signed_bytes, 0x300)));
      Write(P("flipped.exe"), Flip(signed_bytes, 0x300));
      EXPECT_NE(testsign::Run("osslsigncode verify -CAfile '" + Pinned() + "/ca.crt' -in '" + P("flipped.exe") + "'"), 0);
      EXPECT_FALSE(Check(signed_bytes + "trailing bytes"));
      EXPECT_FALSE(verify_file_signature(P("app.exe")));  // unsigned
    }
  }
}

TEST_F(SignatureTest, ForeignIdentitiesFail) {
  Write(P("app.exe"), MakePe(false));
  for (const char* who : {"subject", "issuer", "samename"}) {
    SCOPED_TRACE(who);
    std::string c = foreign_ + "/" + who + ".crt", k = foreign_ + "/" + who + ".key";
    ASSERT_TRUE(SignPe(P("app.exe"), P("foreign.exe"), c, k));
    EXPECT_FALSE(verify_file_signature(P("foreign.exe")));
    Write(P("data.bin"), "payload bytes");
    ASSERT_TRUE(SignTrailer(P("data.bin"), P("data.signed"), c, k));
    EXPECT_FALSE(verify_file_signature(P("data.signed")));
  }
}

TEST_F(SignatureTest, CertificateTableWalk) {
  Write(P("app.exe"), MakePe(true));
  ASSERT_TRUE(SignPe(P("app.exe"), P("s.exe"), cert_, key_));
  std::string b = Read(P("s.exe"));
  size_t dir = PeDirectory(b);
  uint32_t off = Get32(b, dir), size = Get32(b, dir + 4);
  ASSERT_EQ(off + size, b.size());
  // An X.509 entry (type 1) before the valid one: the walk goes on to it.
  std::string entry(16, '\0');
  Put32(entry, 0, 16);
  Put16(entry, 4, 0x0200);
  Put16(entry, 6, 1);
  std::string two = b.substr(0, off) + entry + b.substr(off);
  Put32(two, dir + 4, size + 16);
  EXPECT_TRUE(Check(two));
  // A table that reaches past the end, a cut table, a zero-length entry.
  std::string past = b;
  Put32(past, dir + 4, size + 8);
  EXPECT_FALSE(Check(past));
  EXPECT_FALSE(Check(b.substr(0, b.size() - 8)));
  std::string zero = b;
  Put32(zero, off, 0);
  EXPECT_FALSE(Check(zero));
  std::string other = b;
  Put16(other, off + 6, 1);
  EXPECT_FALSE(Check(other));
  // No table, too short, no signatures.
  std::string none = b;
  Put32(none, dir, 0);
  EXPECT_FALSE(Check(none));
  EXPECT_FALSE(Check(b.substr(0, 63)));
  EXPECT_FALSE(Check(""));
  std::string nomz = b;
  nomz[0] = 'X';
  EXPECT_FALSE(Check(nomz));
  EXPECT_FALSE(verify_file_signature(P("missing")));
  EXPECT_FALSE(verify_file_signature(root_.path()));
}

TEST_F(SignatureTest, TrailerFormAgreesWithOpensslCms) {
  std::string content = std::string("\x7f" "ELF stand-in program body");
  Write(P("prog"), content);
  ASSERT_TRUE(SignTrailer(P("prog"), P("prog.signed"), cert_, key_));
  EXPECT_TRUE(verify_file_signature(P("prog.signed")));
  // openssl cms verifies the same signature over the same bytes.
  std::string s = Read(P("prog.signed"));
  uint32_t len = Get32(s, s.size() - 12);
  Write(P("sig.der"), s.substr(s.size() - 12 - len, len));
  EXPECT_EQ(testsign::Run("openssl cms -verify -binary -inform DER -in '" + P("sig.der") + "' -content '" + P("prog") +
                "' -CAfile '" + Pinned() + "/ca.crt' -purpose any -out /dev/null"), 0);
  int fd = open(P("prog.signed").c_str(), O_RDONLY);
  EXPECT_TRUE(verify_file_signature(fd));
  close(fd);
  EXPECT_FALSE(Check(Flip(s, 3)));
  EXPECT_FALSE(Check(Flip(s, s.size() - 1)));
  EXPECT_FALSE(Check(Flip(s, s.size() - 12 - len / 2)));
  EXPECT_FALSE(Check(s + "x"));
  EXPECT_FALSE(Check("x" + s));
  std::string badlen = s;
  Put32(badlen, s.size() - 12, uint32_t(s.size()));
  EXPECT_FALSE(Check(badlen));
  // No signed attributes: openssl accepts it, the check does not.
  ASSERT_TRUE(SignTrailer(P("prog"), P("noattr.signed"), cert_, key_, "-noattr"));
  EXPECT_FALSE(verify_file_signature(P("noattr.signed")));
}

TEST(RsaCheck, WholeBlockMustBeTheEncoding) {
  // s = 1 gives m = 1 for any key: never a valid block.
  std::vector<uint8_t> n(256, 0xFF), sig(256, 0), e = {1, 0, 1};
  sig[255] = 1;
  uint8_t digest[32] = {0};
  EXPECT_FALSE(verify_rsa_digest_signature({256, sig.data()}, {256, n.data()}, {3, e.data()}, true, digest));
  EXPECT_FALSE(verify_rsa_digest_signature({255, sig.data()}, {256, n.data()}, {3, e.data()}, true, digest));
  EXPECT_FALSE(verify_rsa_digest_signature({0, nullptr}, {256, n.data()}, {3, e.data()}, true, digest));
}

TEST(SignedDataReader, EdgeForms) {
  // A ContentInfo of another type reads without content.
  const uint8_t other[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01, 0xA0, 0x00};
  DerCursor c{other, other + sizeof other};
  ContentInfo ci;
  EXPECT_TRUE(read_content_info(&c, &ci));
  EXPECT_FALSE(ci.signed_data);
  // AlgorithmIdentifier with and without parameters; the next element stays.
  const uint8_t algs[] = {0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
                          0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00,
                          0x04, 0x00};
  DerCursor a{algs, algs + sizeof algs};
  AlgorithmIdentifier ai;
  EXPECT_TRUE(read_algorithm_identifier(&a, &ai));
  EXPECT_EQ(a.pos, algs + 13);
  EXPECT_TRUE(read_algorithm_identifier(&a, &ai));
  EXPECT_EQ(a.pos, algs + 28);
  // Lengths: 0x80 reads as empty, five length octets fail, past the end fails.
  DerHeader h;
  const uint8_t indef[] = {0x04, 0x80};
  EXPECT_TRUE(der_read_header(indef, indef + 2, &h));
  EXPECT_EQ(h.length, 0u);
  const uint8_t five[] = {0x04, 0x85, 0, 0, 0, 0, 1, 0};
  EXPECT_FALSE(der_read_header(five, five + sizeof five, &h));
  const uint8_t past[] = {0x04, 0x05, 1, 2};
  EXPECT_FALSE(der_read_header(past, past + sizeof past, &h));
  const uint8_t high[] = {0x1F, 0x81, 0x81, 0x81, 0x01, 0x00};
  EXPECT_FALSE(der_read_header(high, high + sizeof high, &h));
}

namespace {
// Reads the file through a descriptor and cuts it short after the first read, as a file
// that shrinks while it is checked.
class ShrinkingSource : public SignedSource {
 public:
  ShrinkingSource(const std::string& path) : fd_(open(path.c_str(), O_RDWR)), size_(lseek(fd_, 0, SEEK_END)) {}
  ~ShrinkingSource() override { close(fd_); }
  uint64_t size() const override { return static_cast<uint64_t>(size_); }
  bool Read(uint64_t off, void* buf, size_t n) const override {
    if (reads_++ == 1 && ftruncate(fd_, size_ / 2) != 0) return false;
    size_t got = 0;
    while (got < n) {
      ssize_t r = pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  off_t size_;
  mutable int reads_ = 0;
};
}  // namespace

TEST_F(SignatureTest, FileShrinkingDuringTheCheckFails) {
  std::string body(3 << 20, 'x');
  Write(P("big"), body);
  ASSERT_TRUE(SignTrailer(P("big"), P("big.signed"), cert_, key_));
  EXPECT_TRUE(verify_file_signature(P("big.signed")));
  ShrinkingSource s(P("big.signed"));
  EXPECT_FALSE(verify_signature(s));
  Write(P("app.exe"), MakePe(false, 3 << 20));
  ASSERT_TRUE(SignPe(P("app.exe"), P("app.signed.exe"), cert_, key_));
  ShrinkingSource pe(P("app.signed.exe"));
  EXPECT_FALSE(verify_signature(pe));
}
