/*
 * Checks how a password text becomes an encrypted record and back, first on bare records and last
 * through a password variable in the tree. A test picks the key by copying the built-in material
 * and changing its seed, salt or fallback flag. DecryptRaw decrypts with OpenSSL directly, so the
 * byte layout is checked apart from the parser in DecryptPassword. Result 0 is success and 6 marks
 * a record that cannot be read.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdlib>

#include "kvdstore/core_impl.h"
#include "kvdstore/password.h"

using namespace QVN::KVD;

namespace {

// Returns the decrypted bytes with the filler and both field heads still in place. Key and IV come
// from the material alone, so the record carries neither.
std::string DecryptRaw(const PasswordKeyMaterial& m, const std::string& record) {
  std::array<std::uint8_t, 32> key;
  std::array<std::uint8_t, 16> iv;
  EXPECT_TRUE(BuildPasswordKey(m, key, iv));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cfb128(), nullptr, key.data(), iv.data());
  // CFB is a stream mode, so the output is as long as the record; the spare bytes keep &out[n] a
  // valid position for the final call.
  std::string out(record.size() + 16, '\0');
  int n = 0, m2 = 0;
  EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(&out[0]), &n,
                    reinterpret_cast<const unsigned char*>(record.data()), static_cast<int>(record.size()));
  EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(&out[n]), &m2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(n + m2);
  return out;
}

TEST(KvdPasswordRecord, LayoutAndRoundTrip) {
  PasswordKeyMaterial m = PasswordKeyMaterial::BuiltIn();
  for (std::string text : {std::string(), std::string("kqzpt"), std::string(5000, 'p'), std::string("ünï\x01")}) {
    std::string record;
    ASSERT_TRUE(EncryptPassword(m, text, record));
    // 5 + filler + 5 + text + 1 bytes; the filler is 0 to 15 bytes.
    ASSERT_GE(record.size(), 11 + text.size());
    ASSERT_LE(record.size(), 11 + text.size() + 15);
    // An empty string would be found at position 0, so the empty text searches for a marker
    // instead.
    EXPECT_EQ(record.find(text.empty() ? std::string("\xff\xff") : text), std::string::npos);
    std::string plain = DecryptRaw(m, record);
    // With "kqzpt" and a 19-byte record the filler is 19 - 11 - 5 = 3: the second head ends at
    // plain[12] and the text with its NUL fills bytes 13 to 18.
    std::size_t filler = record.size() - 11 - text.size();
    EXPECT_EQ(plain.substr(0, 5), std::string("\0\0\0", 3) + char(filler) + '\0');
    EXPECT_EQ(plain[5 + filler + 4], '\x01');
    EXPECT_EQ(plain.substr(5 + filler + 5), text + '\0');
    std::string back;
    EXPECT_EQ(DecryptPassword(m, record, back), 0u);
    EXPECT_EQ(back, text);
  }
  std::string back = "x";
  EXPECT_EQ(DecryptPassword(m, "", back), 0u);
  EXPECT_EQ(back, "");
}

TEST(KvdPasswordRecord, KeyIsStableAndSettable) {
  PasswordKeyMaterial m = PasswordKeyMaterial::BuiltIn();
  EXPECT_EQ(BuildPassPhrase(m.seed), BuildPassPhrase(m.seed));
  EXPECT_EQ(BuildPassPhrase(m.seed).size(), 32u);
  std::string record;
  ASSERT_TRUE(EncryptPassword(m, "secret", record));
  PasswordKeyMaterial own = m;
  own.seed = "an-installation-of-its-own";
  own.salt[0] ^= 0x55;
  std::string back;
  // CFB yields bytes under whatever key it gets, so the foreign key may show as a result code or
  // as a different text.
  std::uint32_t r = DecryptPassword(own, record, back);
  EXPECT_TRUE(r != 0 || back != "secret");
  ASSERT_TRUE(EncryptPassword(own, "secret", record));
  EXPECT_EQ(DecryptPassword(own, record, back), 0u);
  EXPECT_EQ(back, "secret");
  PasswordKeyMaterial tooShort = m;
  tooShort.seed = "abc";
  EXPECT_FALSE(EncryptPassword(tooShort, "x", record));
}

TEST(KvdPasswordRecord, FillerIsRandomAndRandIsLeftAlone) {
  PasswordKeyMaterial m = PasswordKeyMaterial::BuiltIn();
  std::srand(12345);
  int expected = (std::srand(12345), std::rand());
  // After this reseeding the next std::rand() must again be the seed's first number, which fails
  // if encryption draws from or reseeds the shared generator.
  std::srand(12345);
  std::string a, b;
  ASSERT_TRUE(EncryptPassword(m, "same", a));
  ASSERT_TRUE(EncryptPassword(m, "same", b));
  EXPECT_EQ(std::rand(), expected);
  // Records of the same text differ (different filler) almost always.
  int differ = 0;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(EncryptPassword(m, "same", b));
    differ += (a != b);
  }
  // Key and IV are fixed, so two records with equal filler are identical; up to two of the eight
  // may match the first.
  EXPECT_GE(differ, 6);
}

TEST(KvdPasswordRecord, MalformedRecordsFailCleanly) {
  PasswordKeyMaterial m = PasswordKeyMaterial::BuiltIn();
  std::string good;
  ASSERT_TRUE(EncryptPassword(m, "hello", good));
  std::vector<std::string> bad = {
      std::string("\x01", 1),                 // shorter than one field head
      good.substr(0, good.size() - 3),         // truncated text field
      std::string(64, '\xAA'),                 // noise
      good.substr(0, 5),                       // only the filler head
  };
  for (auto& rec : bad) {
    // Preset to show that a failed call clears the output instead of leaving the old text.
    std::string text = "unchanged";
    EXPECT_EQ(DecryptPassword(m, rec, text), 6u) << rec.size();
    EXPECT_EQ(text, "");
  }
}

// The installation's material reads its own records and, as a fallback,
// records of the built-in material; records of another installation never.
TEST(KvdPasswordRecord, InstallationKeyReadsBuiltInRecordsButNotOthers) {
  PasswordKeyMaterial installation = PasswordKeyMaterial::BuiltIn();
  installation.seed = std::string(32, '\x5a');
  installation.builtInFallback = true;
  PasswordKeyMaterial other = installation;
  other.seed = std::string(32, '\x33');
  other.builtInFallback = false;
  std::string own, builtIn, foreign, text;
  ASSERT_TRUE(EncryptPassword(installation, "mine", own));
  ASSERT_TRUE(EncryptPassword(PasswordKeyMaterial::BuiltIn(), "before", builtIn));
  ASSERT_TRUE(EncryptPassword(other, "theirs", foreign));
  EXPECT_EQ(DecryptPassword(installation, own, text), 0u);
  EXPECT_EQ(text, "mine");
  EXPECT_EQ(DecryptPassword(installation, builtIn, text), 0u);
  EXPECT_EQ(text, "before");
  EXPECT_EQ(DecryptPassword(installation, foreign, text), 6u);
  EXPECT_EQ(text, "");
  // The built-in material never reads the installation's records.
  EXPECT_EQ(DecryptPassword(PasswordKeyMaterial::BuiltIn(), own, text), 6u);
}

TEST(KvdPasswordVariable, SetAndGetThroughTheTree) {
  CoreImpl core(nullptr);
  ASSERT_EQ(core.Init(), 0u);
  TreeLock lock(core.GetLock());
  VariablePtr v;
  ASSERT_EQ(core.CreateVariable("/KVD_1.0/Security/Users/root/Password", VT_PASSWORD, 0, &v, lock, nullptr), 0u);
  std::string text = "x";
  EXPECT_EQ(v->GetPassword(text), 0u);  // no record yet: the empty text
  EXPECT_EQ(text, "");
  v->SetPassword("first", nullptr, 0);
  std::string rec1 = v->GetPreviousPassword();
  EXPECT_EQ(v->GetPassword(text), 0u);
  EXPECT_EQ(text, "first");
  // Equal text still commits, unlike SetInt32 with an equal value: the first record moves into the
  // previous value, which read differently after the first call.
  v->SetPassword("first", nullptr, 0);  // a new record every time
  EXPECT_EQ(v->GetPassword(text), 0u);
  EXPECT_EQ(text, "first");
  EXPECT_FALSE(v->GetPreviousPassword().empty());
  EXPECT_NE(v->GetPreviousPassword(), rec1);
  // The explicit length 8 keeps the NUL inside the string; the text read back ends there.
  v->SetPassword(std::string("cut\0here", 8), nullptr, 0);
  v->GetPassword(text);
  EXPECT_EQ(text, "cut");
  v->SetPassword("", nullptr, 0);
  v->GetPassword(text);
  EXPECT_EQ(text, "");
}

}  // namespace
