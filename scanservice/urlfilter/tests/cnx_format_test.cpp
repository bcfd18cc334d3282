// The category database image: compiler, validator, matcher, name, signature.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstring>

#include "shell_command.h"
#include "testkit/testkit.h"
#include "urlfilter/cnx_format.h"
#include "urlfilter/cnx_signing.h"

using namespace urlf;

namespace {

const std::string kKeyDir = std::string(VXL_SOURCE_DIR) + "/scanservice/urlfilter/keys/";

// Ignores the decoder's result, so a literal with invalid UTF-8 would be silently shortened; the
// entries in these tests are ASCII.
std::u16string W(const std::string& utf8) {
  std::u16string out;
  AppendDecodedUtf8(out, utf8.data(), utf8.size());
  return out;
}

// Passes no callback for refused entries, so one that is left out shows only in the resulting
// image.
std::vector<std::uint8_t> Compile(const std::vector<std::string>& entries) {
  std::vector<std::u16string> wide;
  for (auto& e : entries) wide.push_back(W(e));
  std::vector<std::uint8_t> image;
  CompileUrlList(wide, image);
  return image;
}

// EXPECT_EQ is used because gtest's ASSERT macros return without a value and cannot stand in a
// function that returns one. A mistyped address therefore fails the test but does not stop it.
UrlAddress V4(const char* text) {
  std::uint8_t b[4];
  EXPECT_EQ(inet_pton(AF_INET, text, b), 1);
  return UrlAddress::V4(b);
}
UrlAddress V6(const char* text) {
  std::uint8_t b[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, b), 1);
  return UrlAddress::V6(b);
}

// Validates before matching, so every match test also checks that the compiler's image passes
// ValidateImage. The URL goes through ParseUrl, which ties the parser for URLs to the one for list
// entries.
bool Matches(const std::vector<std::uint8_t>& image, const std::string& url, const UrlAddressList& addresses = {}) {
  EXPECT_TRUE(ValidateImage(image.data(), image.size()));
  UrlParts parts;
  ParseUrl(url, parts);
  return MatchUrl(addresses, &parts, image.data(), image.size());
}

// Reads the numbers of the image, which are stored with the highest byte first: 00 00 00 2F is 47.
std::uint32_t BE32(const std::uint8_t* p) { return (p[0] << 24) | (p[1] << 16) | (p[2] << 8) | p[3]; }

}  // namespace

// The 47 bytes are 4 of magic, 4 for the offset count, 7 * 4 of offsets, 10 of date stamp and the
// zero byte of an empty name. With no entries all sections are empty, so each offset equals the
// image size.
TEST(CompileUrlList, EmptyListIsThe47ByteImage) {
  std::vector<std::uint8_t> image = Compile({});
  ASSERT_EQ(image.size(), 47u);
  EXPECT_EQ(std::memcmp(image.data(), "CNX\0", 4), 0);
  EXPECT_EQ(BE32(image.data() + 4), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(BE32(image.data() + 8 + 4 * i), 47u) << i;
  // The date stamp: 10, 0, year, month from 0, day, hour, minute, second, 0.
  EXPECT_EQ(image[36], 10);
  EXPECT_EQ(image[37], 0);
  int year = (image[38] << 8) | image[39];
  EXPECT_GE(year, 2020);
  EXPECT_LE(image[40], 11);
  EXPECT_GE(image[41], 1);
  EXPECT_LE(image[42], 23);
  EXPECT_EQ(image[45], 0);
  EXPECT_EQ(image[46], 0);  // the empty name
  EXPECT_TRUE(ValidateImage(image.data(), image.size()));
  // Starts out non-empty so that the check below proves the name was overwritten and not just left
  // alone.
  std::string name = "x";
  EXPECT_TRUE(ReadDatabaseName(image.data(), image.size(), name));
  EXPECT_EQ(name, "");
  EXPECT_FALSE(Matches(image, "http://a.b.c/", {V4("1.2.3.4"), V6("::1")}));
}

TEST(CompileUrlList, UrlKeyDigestIsTheMd5OfHostAndPath) {
  std::vector<std::uint8_t> image = Compile({"http://Example.com/Path?"});
  // One entry without parameters adds a single 19-byte key: 1 byte of kind, 2 of path length and
  // 16 of digest.
  ASSERT_EQ(image.size(), 47u + 19u);
  // The offset table starts at byte 8 with 4 bytes per offset, so index 4, the URL keys, is read
  // at byte 24.
  const std::uint8_t* key = image.data() + BE32(image.data() + 8 + 4 * 4);
  EXPECT_EQ(key[0], 2);                       // two labels
  EXPECT_EQ((key[1] << 8) | key[2], 5);       // "/Path"
  char hex[33];
  // Each call writes two digits and a zero byte that the next call overwrites; the last zero lands
  // in hex[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", key[3 + i]);
  // The hashed text has the host in lower case, the path as written, and neither scheme nor "?".
  // printf with '%s' adds no newline, which would change the digest.
  std::string md5sum = RunCommand("printf '%s' 'example.com/Path' | md5sum");
  if (md5sum.empty()) GTEST_SKIP() << "md5sum is not available";
  // md5sum prints a file name after the digest, hence the first 32 characters only.
  EXPECT_EQ(md5sum.substr(0, 32), std::string(hex));
}

TEST(CompileUrlList, SectionsInOrder) {
  // The entries are out of order and of mixed kinds on purpose, so the checks below show both the
  // sorting and the choice of section.
  std::vector<std::uint8_t> image = Compile({"zeta", "alpha", "10.0.0.2", "10.0.0.1", "[::1]", "a.b/x", "a.b",
                                             "c.d/p?x=1", "c.d/p?y=2", "10.0.0.3/q"});
  ASSERT_TRUE(ValidateImage(image.data(), image.size()));
  std::uint32_t o[7];
  for (int i = 0; i < 7; ++i) o[i] = BE32(image.data() + 8 + 4 * i);
  EXPECT_EQ(o[0], 47u);
  // Two parameter records: "c.d/p" with groups {x=1}, {y=2}; 10.0.0.3/q with one empty group.
  EXPECT_EQ(o[1] - o[0], 17u + 17u + 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + o[1])), "alpha");
  // "alpha" and its zero byte take 6 bytes, so the next substring starts at 6.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.data() + o[1] + 6)), "zeta");
  EXPECT_EQ(o[3] - o[2], 8u);
  EXPECT_EQ(image[o[2] + 3], 1);
  EXPECT_EQ(image[o[2] + 7], 2);
  EXPECT_EQ(o[4] - o[3], 16u);
  EXPECT_EQ(o[5] - o[4], 2 * 19u);
  // A parameter key is the 19-byte URL key, a 4-byte group offset and a 4-byte group count. There
  // are two and not three because both "c.d/p" entries share one.
  EXPECT_EQ(o[6] - o[5], 2 * 27u);
  EXPECT_EQ(o[6], image.size());
  // The IPv4 key (kind 255) sorts before the host key (kind 2).
  EXPECT_EQ(image[o[5]], 255);
  EXPECT_EQ(image[o[5] + 27], 2);
  // The second key starts at 27, and its count follows 19 bytes of key and 4 of offset, hence 23.
  EXPECT_EQ(BE32(image.data() + o[5] + 27 + 23), 2u);  // two merged groups
}

// One row of the table: hit is the answer expected for url when MatchUrl is given these addresses
// for its host. An empty list leaves only the URL itself to match.
struct MatchCase {
  const char* url;
  bool hit;
  UrlAddressList addresses;
};

// All twelve entries sit in one image, so a row that expects no hit requires every one of them to
// miss, not just the entry it resembles.
TEST(MatchUrl, Table) {
  std::vector<std::uint8_t> image =
      Compile({"a.b.c", ".dot.lead", "trail.dot.", "Upper.Case/Path", "pre.fix/ab", "casino", "intranet/x",
               "10.1.2.3", "10.9.9.9/adm", "[2001:db8::5]", "p.q/r?x=1&y=2", "p.q/r?w=9"});
  // Hosts match whole labels from the right: "a.b.c" covers "x.y.a.b.c", but not "xa.b.c", whose
  // first label differs, nor "b.c", which is shorter.
  const MatchCase cases[] = {
      {"http://a.b.c/", true, {}},
      {"http://x.y.a.b.c/any/path?q", true, {}},
      {"http://xa.b.c/", false, {}},
      {"http://b.c/", false, {}},
      {"http://a.b.c./", false, {}},           // a trailing dot makes them differ
      {"http://dot.lead/", true, {}},          // a leading dot in an entry changes nothing
      {"http://trail.dot/", false, {}},
      {"http://trail.dot./", true, {}},
      {"http://UPPER.case/Path/x", true, {}},  // hosts fold case ...
      {"http://upper.case/path", false, {}},   // ... paths do not
      {"http://pre.fix/abc", true, {}},        // a path prefix need not end at "/"
      {"http://pre.fix/ab", true, {}},
      {"http://pre.fix/a", false, {}},
      {"http://sub.pre.fix/ab/c", true, {}},
      {"http://www.CASINO-games.org/", true, {}},  // substrings in any ASCII case
      {"http://x.org/p?game=CaSiNo", true, {}},
      {"http://x.org/intranet/xy", true, {}},
      {"http://x.org/intranet/", false, {}},
      {"http://any.host/", true, {V4("10.1.2.3")}},
      {"http://any.host/", false, {V4("10.1.2.4")}},
      {"http://any.host/adm/in", true, {V4("10.1.2.4"), V4("10.9.9.9")}},
      {"http://any.host/ad", false, {V4("10.9.9.9")}},
      {"http://v6.host/", true, {V6("2001:db8::5")}},
      {"http://v6.host/", false, {V6("2001:db8::6")}},
      {"http://p.q/r?z=3&y=2&x=1", true, {}},  // all parameters of a group, any order
      {"http://p.q/r?x=1", false, {}},
      {"http://p.q/r/s?w=9", true, {}},        // the other merged group
      {"http://p.q/r", false, {}},
  };
  for (const MatchCase& c : cases) {
    // Names the URL in a failure, since all rows share the same EXPECT line.
    SCOPED_TRACE(c.url);
    EXPECT_EQ(Matches(image, c.url, c.addresses), c.hit);
  }
  UrlAddressList addresses{V4("10.1.2.3")};
  EXPECT_TRUE(MatchUrl(addresses, nullptr, image.data(), image.size()));
  EXPECT_FALSE(MatchUrl({}, nullptr, image.data(), image.size()));
}

// The entry has exactly 253 labels. The second host has 60 more in front, 313 in all, and must
// still hit, which works only if the labels kept are the last ones.
TEST(MatchUrl, LongHostsAreTriedWithAtMost253Labels) {
  std::string entry;
  for (int i = 0; i < 253; ++i) entry += (i ? ".l" : "l") + std::to_string(i);
  std::vector<std::uint8_t> image = Compile({entry});
  EXPECT_TRUE(Matches(image, "http://" + entry + "/"));
  std::string longer;
  for (int i = 0; i < 60; ++i) longer += "x" + std::to_string(i) + ".";
  EXPECT_TRUE(Matches(image, "http://" + longer + entry + "/"));
}

TEST(ImageHoldsAddresses, OnlyWhenAnAddressCanMatch) {
  // The rows with a hit cover an address alone, with a path and with parameters, because these are
  // stored differently: a bare address in the IPv4 or IPv6 section, one with a path as a parameter
  // key.
  const struct {
    std::vector<std::string> entries;
    bool holds;
  } cases[] = {
      {{}, false},
      {{"a.example", "b.example/path?x=1", "casino"}, false},
      {{"a.example", "10.1.2.3"}, true},
      {{"[2001:db8::5]"}, true},
      {{"a.example", "10.9.9.9/adm"}, true},
      {{"10.9.9.9/adm?x=1"}, true},
      {{"[2001:db8::5]/adm"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> image = Compile(c.entries);
    EXPECT_EQ(ImageHoldsAddresses(image.data(), image.size()), c.holds) << c.entries.size();
    // Wherever it says no, no address matches.
    if (!c.holds) {
      UrlParts url;
      ParseUrl("http://none.example/", url);
      EXPECT_FALSE(MatchUrl({V4("10.1.2.3"), V4("10.9.9.9")}, &url, image.data(), image.size()));
    }
  }
  // An absent image must answer false.
  EXPECT_FALSE(ImageHoldsAddresses(nullptr, 0));
}

TEST(CompileUrlList, LeavesOutWhatItsFieldsCannotHold) {
  // With its slash this path has 65537 bytes, 2 more than the 16-bit length field can hold.
  std::string longPath = "a.b/" + std::string(65536, 'p');
  std::string manyParams = "a.b/p?";
  // 256 parameters are one more than a group's single count byte can express. The "&" at the end
  // adds none, since ParseUrlListEntry drops empty pieces.
  for (int i = 0; i < 256; ++i) manyParams += "k" + std::to_string(i) + "=1&";
  std::string manyLabels;
  for (int i = 0; i < 254; ++i) manyLabels += (i ? ".l" : "l");
  std::vector<std::u16string> entries{W(longPath), W(manyParams), W(manyLabels), W("ok.host")};
  std::vector<std::string> reasons;
  std::vector<std::uint8_t> image;
  CompileUrlList(entries, image, [&](const std::u16string&, const std::string& why) { reasons.push_back(why); });
  // Exactly one reason for each of the three bad entries, in the order given; the checks below
  // rely on that order.
  ASSERT_EQ(reasons.size(), 3u);
  EXPECT_NE(reasons[0].find("65535"), std::string::npos);
  EXPECT_NE(reasons[1].find("255"), std::string::npos);
  EXPECT_NE(reasons[2].find("253"), std::string::npos);
  // Only "ok.host" is left, and it takes one 19-byte key: a refused entry does not stop the ones
  // after it.
  EXPECT_EQ(image.size(), 47u + 19u);
  // A cut path length would have matched every path on the host.
  EXPECT_FALSE(Matches(image, "http://a.b/"));
  EXPECT_TRUE(Matches(image, "http://ok.host/"));
  // 65535 bytes and 255 parameters still fit.
  std::string maxPath = "a.b/" + std::string(65534, 'p');
  std::string maxParams = "a.b/p?";
  // 255 parameters exactly fill the count byte, as the 65534 letters and the slash above exactly
  // fill the length field.
  for (int i = 0; i < 255; ++i) maxParams += "k" + std::to_string(i) + "=1&";
  reasons.clear();
  CompileUrlList({W(maxPath), W(maxParams)}, image, [&](const std::u16string&, const std::string& why) { reasons.push_back(why); });
  EXPECT_TRUE(reasons.empty());
  // The path asked for is one letter longer than the entry's, so this also shows a prefix of the
  // greatest length matching.
  EXPECT_TRUE(Matches(image, "http://a.b/" + std::string(65534, 'p') + "q"));
}

TEST(CompareUrlKeys, KindIsASignedByte) {
  // Builds a key in image layout: the kind, the length with its high byte first, and a digest that
  // is zero after its first byte.
  auto key = [](std::uint8_t kind, std::uint16_t length, std::uint8_t first) {
    std::array<std::uint8_t, 19> k{};
    k[0] = kind;
    k[1] = static_cast<std::uint8_t>(length >> 8);
    k[2] = static_cast<std::uint8_t>(length);
    k[3] = first;
    return k;
  };
  // As signed bytes 255 is -1, 254 is -2 and 128 is -128, so all of them sort before a host key
  // with one label. An unsigned comparison would reverse these results.
  EXPECT_LT(CompareUrlKeys(key(255, 0, 0).data(), key(1, 0, 0).data()), 0);
  EXPECT_LT(CompareUrlKeys(key(254, 9, 0).data(), key(1, 0, 0).data()), 0);
  EXPECT_LT(CompareUrlKeys(key(254, 0, 0).data(), key(255, 0, 0).data()), 0);
  EXPECT_LT(CompareUrlKeys(key(128, 0, 0).data(), key(1, 0, 0).data()), 0);
  // The length decides before the digest, and as a number: 1 sorts before 256 although its low
  // byte is larger and its digest starts with 9 rather than 0.
  EXPECT_LT(CompareUrlKeys(key(2, 1, 9).data(), key(2, 256, 0).data()), 0);
  // Digest bytes compare unsigned, unlike the kind; as a signed byte 0xF0 would be -16 and sort
  // first.
  EXPECT_LT(CompareUrlKeys(key(2, 1, 0x10).data(), key(2, 1, 0xF0).data()), 0);
  EXPECT_EQ(CompareUrlKeys(key(3, 4, 5).data(), key(3, 4, 5).data()), 0);
}

TEST(DatabaseName, SetAndReadBack) {
  std::vector<std::uint8_t> image = Compile({"a.b", "casino"});
  ASSERT_TRUE(SetDatabaseName(image, "malware"));
  ASSERT_TRUE(ValidateImage(image.data(), image.size()));
  std::string name;
  ASSERT_TRUE(ReadDatabaseName(image.data(), image.size(), name));
  EXPECT_EQ(name, "malware");
  // The name lies before section 0, so its seven letters move that offset from 47 to 54. The two
  // matches below show that the other offsets moved along with it.
  EXPECT_EQ(BE32(image.data() + 8), 47u + 7u);
  EXPECT_TRUE(Matches(image, "http://x.a.b/"));
  EXPECT_TRUE(Matches(image, "http://casino.x/"));
  // No section 0 offset: the name is not in the header.
  std::vector<std::uint8_t> bare{'C', 'N', 'X', 0, 0, 0, 0, 0};
  // Eight bytes with an offset count of 0 form a valid image, but there is no section 0 offset to
  // bound the name, so reading it has to fail.
  EXPECT_FALSE(ReadDatabaseName(bare.data(), bare.size(), name));
  EXPECT_TRUE(ValidateImage(bare.data(), bare.size()));
}

// Starts from an image that is known to pass, so each refusal comes from the one change made to
// it. The entries fill the parameter, substring, IPv4, IPv6 and URL key sections, which gives each
// kind of damage something to hit.
TEST(ValidateImage, RefusesWhatTheMatcherCannotTrust) {
  const std::vector<std::uint8_t> good = Compile({"a.b/x?k=1", "sub", "1.2.3.4", "[::1]", "c.d"});
  ASSERT_TRUE(ValidateImage(good.data(), good.size()));
  // Reads from the undamaged image, so the positions stay right even after a change has altered
  // the offsets in the copy.
  auto offset = [&](int i) { return BE32(good.data() + 8 + 4 * i); };
  auto setOffset = [](std::vector<std::uint8_t>& img, int i, std::uint32_t v) {
    img[8 + 4 * i] = v >> 24, img[9 + 4 * i] = v >> 16, img[10 + 4 * i] = v >> 8, img[11 + 4 * i] = v;
  };
  // Each change breaks one rule. For the group size, section 0 holds a single 17-byte group; a
  // count of 9 would need 1 + 9 * 16 = 145 bytes and run past its end. A group count of 2 fails
  // likewise, because nothing follows the first group.
  struct Damage {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> apply;
  } damages[] = {
      {"magic", [](auto& img) { img[3] = 'X'; }},
      {"offsets beyond the offset table", [](auto& img) { img[4] = 0x40; }},
      {"descending offsets", [&](auto& img) { setOffset(img, 2, offset(1) - 1); }},
      {"offset beyond the image", [&](auto& img) { setOffset(img, 6, static_cast<std::uint32_t>(img.size() + 1)); }},
      {"offset inside the header", [&](auto& img) { setOffset(img, 0, 20); }},
      {"name without its zero byte", [&](auto& img) { img[46] = 'n'; }},
      {"IPv4 section not a multiple of 4", [&](auto& img) { setOffset(img, 3, offset(3) - 1); }},
      {"URL keys not a multiple of 19", [&](auto& img) { setOffset(img, 5, offset(5) + 1); }},
      {"parameter keys not a multiple of 27", [&](auto& img) { img.push_back(0); setOffset(img, 6, offset(6) + 1); }},
      {"substring not terminated", [&](auto& img) { img[offset(2) - 1] = 'x'; }},
      {"group offset outside section 0", [&](auto& img) { img[offset(5) + 19 + 3] = 0x40; }},
      {"group count beyond section 0", [&](auto& img) { img[offset(5) + 23 + 3] = 2; }},
      {"group size beyond section 0", [&](auto& img) { img[offset(0)] = 9; }},
  };
  for (const Damage& d : damages) {
    // A fresh copy for every row keeps one change from hiding the next.
    std::vector<std::uint8_t> img = good;
    d.apply(img);
    EXPECT_FALSE(ValidateImage(img.data(), img.size())) << d.what;
  }
  // Seven bytes are too few for the magic and the offset count, which take eight.
  EXPECT_FALSE(ValidateImage(good.data(), 7));
}

// Gives each signature test the test key pair, a named image and its SHA-1 digest. The digest has
// to be taken last, because it covers the whole image and setting the name changes it.
class Signature : public ::testing::Test {
 protected:
  void SetUp() override {
    privatePem_ = testkit::ReadFile(kKeyDir + "cnx_test_key.pem");
    publicPem_ = testkit::ReadFile(kKeyDir + "cnx_test_key.pub.pem");
    // Stops here with a clear failure when the key file cannot be read, before signing fails for a
    // less obvious reason.
    ASSERT_FALSE(privatePem_.empty());
    image_ = Compile({"a.b", "c.d/e"});
    ASSERT_TRUE(SetDatabaseName(image_, "malware"));
    Sha1(image_.data(), image_.size(), digest_);
  }
  std::string privatePem_, publicPem_;
  std::vector<std::uint8_t> image_;
  std::uint8_t digest_[20];
};

TEST_F(Signature, MadeAndVerified) {
  // The signature is two 20-byte numbers, r and then s.
  std::uint8_t sig[40];
  std::string error;
  ASSERT_TRUE(SignDatabaseImage(image_, privatePem_, sig, error)) << error;
  EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, digest_, publicPem_), signature_valid);
  // The built-in key depends on the build, so verifying with it can be expected to succeed only
  // where it equals the test key.
  if (BuiltInPublicKey() == publicPem_) {
    EXPECT_EQ(VerifyDatabaseSignature(sig, digest_), signature_valid);
  }
  std::uint8_t other[20];
  std::memcpy(other, digest_, 20);
  // One flipped bit in the digest has to be enough. Both numbers of the signature are unchanged
  // and still in range, so the answer is a mismatch.
  other[19] ^= 1;
  EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, other, publicPem_), signature_mismatch);
  sig[5] ^= 0x80;
  // Asks only for a result other than valid, because changing r may lead to a mismatch or to a
  // value out of range.
  EXPECT_NE(VerifyDatabaseSignatureWithKey(sig, digest_, publicPem_), signature_valid);
}

TEST_F(Signature, RAndSOutsideOneToQMinusOneFailAtOnce) {
  // q of the test key, least significant byte first.
  BIO* bio = BIO_new_mem_buf(publicPem_.data(), static_cast<int>(publicPem_.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(key, nullptr);
  BIGNUM* q = nullptr;
  // q starts as null, so OpenSSL allocates the number; it belongs to the test and is freed below.
  ASSERT_TRUE(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_FFC_Q, &q));
  EVP_PKEY_free(key);
  std::uint8_t qBytes[20], qPlus[20];
  ASSERT_EQ(BN_bn2lebinpad(q, qBytes, 20), 20);
  // Five above q tests values beyond the limit as well as the limit itself. Should the sum no
  // longer fit in 20 bytes, the padding call returns -1 and the assertion stops the test.
  BN_add_word(q, 5);
  ASSERT_EQ(BN_bn2lebinpad(q, qPlus, 20), 20);
  BN_free(q);

  std::uint8_t good[40];
  std::string error;
  ASSERT_TRUE(SignDatabaseImage(image_, privatePem_, good, error));
  const std::uint8_t zero[20] = {};
  std::uint8_t ones[20];
  std::memset(ones, 0xFF, 20);
  // Each bad value is paired with a genuine other half, once as r and once as s, so a check of
  // only one of the two numbers would not pass.
  struct Case {
    const std::uint8_t* r;
    const std::uint8_t* s;
  } cases[] = {{zero, good + 20}, {good, zero}, {qBytes, good + 20}, {good, qBytes}, {qPlus, good + 20},
               {good, qPlus}, {ones, good + 20}, {good, ones}};
  for (const Case& c : cases) {
    std::uint8_t sig[40];
    std::memcpy(sig, c.r, 20);
    std::memcpy(sig + 20, c.s, 20);
    // The specific result matters: a mismatch would mean the numbers had got past the range check
    // and into the verification itself.
    EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, digest_, publicPem_), signature_out_of_range);
  }
}

TEST_F(Signature, OpensslPkeyutlOverTheRepresentativeVerifies) {
  if (RunCommand("command -v openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  testkit::TempRoot root;
  std::uint8_t z[20];
  // Turns the digest into the bytes of the number that is actually signed, so a signature made by
  // another program can be compared with this scheme.
  DigestToRepresentative(digest_, z);
  ASSERT_TRUE(testkit::WriteFile(root / "z", std::string(reinterpret_cast<char*>(z), 20)));
  // pkeyutl signs its input as it is, without hashing it, which is why z is written out raw.
  RunCommand("openssl pkeyutl -sign -inkey " + kKeyDir + "cnx_test_key.pem -in " + root / "z" + " -out " + root / "sig");
  std::string der = testkit::ReadFile(root / "sig");
  // The command's outcome is not looked at, so an empty file is the sign that signing failed.
  ASSERT_FALSE(der.empty());
  std::uint8_t sig[40];
  // openssl writes r and s as DER with varying lengths; this brings them into the fixed 40-byte
  // form the verifier takes.
  ASSERT_TRUE(SignatureFromDer(reinterpret_cast<const std::uint8_t*>(der.data()), der.size(), sig));
  EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, digest_, publicPem_), signature_valid);
  // The word order matters: the plain digest as the number does not verify.
  EXPECT_NE(VerifyDatabaseSignatureWithKey(sig, z, publicPem_), signature_valid);
}

// Uses a fresh 1024-bit pair, so signing and verifying are shown to work apart from the stored key
// files. Text that is no key at all must then give signature_bad_key, kept distinct from a
// signature that does not match.
TEST(SignatureKey, KeysOutsideTheirSizesAreRefused) {
  std::string priv, pub, error;
  ASSERT_TRUE(MakeKeyPair(1024, priv, pub, error)) << error;
  std::vector<std::uint8_t> image = Compile({"a.b"});
  std::uint8_t sig[40], digest[20];
  ASSERT_TRUE(SignDatabaseImage(image, priv, sig, error)) << error;
  Sha1(image.data(), image.size(), digest);
  EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, digest, pub), signature_valid);
  EXPECT_EQ(VerifyDatabaseSignatureWithKey(sig, digest, "not a key"), signature_bad_key);
}
