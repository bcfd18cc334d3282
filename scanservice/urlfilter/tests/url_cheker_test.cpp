// Database objects over real files made by cnxmake, and the folder listing.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cnx_files.h"
#include "urlfilter/cnx_signing.h"
#include "urlfilter/url_cheker.h"

using QVN::CUrlCheker;

namespace {

// Widens byte by byte, so only ASCII text comes through unchanged; the paths used here have to
// stay ASCII.
std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

bool Load(const std::string& path, bool compressed, std::string* name = nullptr) {
  CUrlCheker db;
  std::string n;
  bool ok = db.LoadFromFile(W(path), compressed, n);
  if (name) *name = n;
  return ok;
}

bool Hits(CUrlCheker& db, const std::string& url) {
  urlf::UrlParts parts;
  urlf::ParseUrl(url, parts);
  return db.Check({}, parts);
}

// Every test gets its own folder with one plain and one gzip database. A build that verifies with
// another key could not accept them, so there the tests are skipped.
class DatabaseFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cnxtest::BuiltInKeyIsTestKey()) GTEST_SKIP() << "the build verifies with another key";
    ASSERT_TRUE(cnxtest::MakeDatabase(root_ / "malware.cnx", "malware", {"bad.example", "evil.example/x"}));
    ASSERT_TRUE(cnxtest::MakeDatabase(root_ / "gamble.cnx.gz", "gamble", {"casino.example"}, true));
  }
  // The inflate limit is static and shared by all checkers, so it is put back after each test;
  // otherwise the low cap of one test would make later gzip loads fail.
  void TearDown() override { CUrlCheker::SetInflateLimit(CUrlCheker::kDefaultInflateLimit); }
  std::string Bytes(const std::string& file) { return testkit::ReadFile(root_ / file); }
  testkit::TempRoot root_;
};

}  // namespace

TEST_F(DatabaseFiles, PlainAndCompressedFilesLoadWithTheirNames) {
  CUrlCheker plain, packed;
  std::string name;
  ASSERT_TRUE(plain.LoadFromFile(W(root_ / "malware.cnx"), false, name));
  EXPECT_EQ(name, "malware");
  EXPECT_TRUE(Hits(plain, "http://www.bad.example/"));
  EXPECT_TRUE(Hits(plain, "http://evil.example/xyz"));
  EXPECT_FALSE(Hits(plain, "http://evil.example/"));
  ASSERT_TRUE(packed.LoadFromFile(W(root_ / "gamble.cnx.gz"), true, name));
  EXPECT_EQ(name, "gamble");
  EXPECT_TRUE(Hits(packed, "http://casino.example/"));
  // A compressed file read as plain fails its checks.
  EXPECT_FALSE(Load(root_ / "gamble.cnx.gz", false));
  EXPECT_FALSE(Load(root_ / "missing.cnx", false));
}

TEST_F(DatabaseFiles, ShortWrongMagicAndChangedBytesAreRefused) {
  std::string good = Bytes("malware.cnx");
  ASSERT_GT(good.size(), 100u);
  ASSERT_TRUE(testkit::WriteFile(root_ / "short.cnx", good.substr(0, 43)));
  EXPECT_FALSE(Load(root_ / "short.cnx", false));
  std::string magic = good;
  magic[3] = '1';
  ASSERT_TRUE(testkit::WriteFile(root_ / "magic.cnx", magic));
  EXPECT_FALSE(Load(root_ / "magic.cnx", false));
  // One flipped bit is enough for refusal. The offsets run from just after the first four bytes to
  // good.size() - 41, the last byte before the 40-byte signature, so both ends of the signed
  // content are covered.
  for (std::size_t at : {std::size_t(4), std::size_t(20), std::size_t(47), good.size() / 2, good.size() - 41}) {
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    ASSERT_TRUE(testkit::WriteFile(root_ / "changed.cnx", changed));
    EXPECT_FALSE(Load(root_ / "changed.cnx", false)) << at;
  }
  // The signature itself changed.
  std::string sig = good;
  sig[good.size() - 1] = static_cast<char>(sig[good.size() - 1] ^ 0x40);
  ASSERT_TRUE(testkit::WriteFile(root_ / "sig.cnx", sig));
  EXPECT_FALSE(Load(root_ / "sig.cnx", false));
}

TEST_F(DatabaseFiles, SignedFileWithoutNameLoadsWithAnEmptyName) {
  std::vector<std::uint8_t> image{'C', 'N', 'X', 0, 0, 0, 0, 0};
  std::uint8_t sig[40];
  std::string error;
  ASSERT_TRUE(urlf::SignDatabaseImage(image, testkit::ReadFile(cnxtest::TestKeyPath()), sig, error)) << error;
  image.insert(image.end(), sig, sig + 40);
  ASSERT_TRUE(testkit::WriteFile(root_ / "noname.cnx", std::string(image.begin(), image.end())));
  std::string name = "stale";
  EXPECT_TRUE(Load(root_ / "noname.cnx", false, &name));
  EXPECT_EQ(name, "");
}

TEST_F(DatabaseFiles, SignedButUnsoundImageIsRefused) {
  std::vector<std::uint8_t> image;
  urlf::CompileUrlList({u"a.b", u"c.d/e"}, image);
  ASSERT_TRUE(urlf::SetDatabaseName(image, "malware"));
  // Byte 31 is the last of the four-byte field that starts at offset 28. It is changed before
  // signing, so the signature is good and the refusal has to come from the check of the image's
  // structure.
  image[8 + 4 * 5 + 3] = static_cast<std::uint8_t>(image[8 + 4 * 5 + 3] + 1);  // section 4 no multiple of 19
  std::uint8_t sig[40];
  std::string error;
  ASSERT_TRUE(urlf::SignDatabaseImage(image, testkit::ReadFile(cnxtest::TestKeyPath()), sig, error));
  image.insert(image.end(), sig, sig + 40);
  ASSERT_TRUE(testkit::WriteFile(root_ / "unsound.cnx", std::string(image.begin(), image.end())));
  EXPECT_FALSE(Load(root_ / "unsound.cnx", false));
}

TEST_F(DatabaseFiles, GzipReaderPassesAPlainImageAndRefusesABrokenStream) {
  ASSERT_TRUE(testkit::WriteFile(root_ / "plain.cnx.gz", Bytes("malware.cnx")));
  std::string name;
  EXPECT_TRUE(Load(root_ / "plain.cnx.gz", true, &name));
  EXPECT_EQ(name, "malware");
  std::string packed = Bytes("gamble.cnx.gz");
  ASSERT_TRUE(testkit::WriteFile(root_ / "half.cnx.gz", packed.substr(0, packed.size() / 2)));
  EXPECT_FALSE(Load(root_ / "half.cnx.gz", true));
  // A gzip stream ends with a four-byte checksum and a four-byte length. Cutting four bytes leaves
  // all the compressed data in place, yet the load must fail because the stream is not complete.
  ASSERT_TRUE(testkit::WriteFile(root_ / "notrailer.cnx.gz", packed.substr(0, packed.size() - 4)));
  EXPECT_FALSE(Load(root_ / "notrailer.cnx.gz", true));
  std::string damaged = packed;
  damaged[packed.size() / 2] = static_cast<char>(damaged[packed.size() / 2] ^ 0xFF);
  ASSERT_TRUE(testkit::WriteFile(root_ / "damaged.cnx.gz", damaged));
  EXPECT_FALSE(Load(root_ / "damaged.cnx.gz", true));
}

TEST_F(DatabaseFiles, InflationStopsAtTheCap) {
  std::vector<std::string> entries;
  for (int i = 0; i < 4000; ++i) entries.push_back("host" + std::to_string(i) + ".example");
  ASSERT_TRUE(cnxtest::MakeDatabase(root_ / "big.cnx.gz", "gamble", entries, true));
  // Loading under the default limit first proves that the file is good, so the later refusal can
  // only come from the cap.
  ASSERT_TRUE(Load(root_ / "big.cnx.gz", true));
  // 4000 * 19 / 2 is 38000 bytes, half the room that 4000 records of 19 bytes need, so inflation
  // has to stop midway.
  CUrlCheker::SetInflateLimit(4000 * 19 / 2);
  EXPECT_FALSE(Load(root_ / "big.cnx.gz", true));
  CUrlCheker db;
  std::size_t size = 1;
  EXPECT_FALSE(db.Unpack(W(root_ / "big.cnx.gz"), size));
  EXPECT_EQ(size, 0u);
}

TEST_F(DatabaseFiles, ALoadedFileIsAPrivateCopy) {
  CUrlCheker db;
  std::string name;
  ASSERT_TRUE(db.LoadFromFile(W(root_ / "malware.cnx"), false, name));
  // Cut short and overwritten after its check: the verified image stays.
  ASSERT_EQ(truncate((root_ / "malware.cnx").c_str(), 10), 0);
  // A checker that still read through a mapping of the file would fault past the ten remaining
  // bytes or see the new content; the hits show that it does not depend on the file any more.
  EXPECT_TRUE(Hits(db, "http://bad.example/"));
  ASSERT_TRUE(testkit::WriteFile(root_ / "malware.cnx", std::string(4096, 'x')));
  EXPECT_TRUE(Hits(db, "http://evil.example/x"));
}

TEST(UserList, CompiledAndMatched) {
  CUrlCheker db;
  // One list mixes three kinds of entry: a host, which covers a.white.example, an IPv4 address,
  // and a plain word, found in the path whatever its case.
  ASSERT_TRUE(db.LoadFromList({u"white.example", u"10.0.0.1", u"porn"}));
  EXPECT_TRUE(Hits(db, "http://a.white.example/x"));
  EXPECT_TRUE(Hits(db, "http://x.example/PORN"));
  urlf::UrlParts parts;
  urlf::ParseUrl("http://x.example/", parts);
  std::uint8_t addr[4] = {10, 0, 0, 1};
  EXPECT_TRUE(db.Check({urlf::UrlAddress::V4(addr)}, parts));
  // The same URL without the address does not match, so the hit above came from the address alone.
  EXPECT_FALSE(db.Check({}, parts));
  CUrlCheker empty;
  EXPECT_FALSE(empty.Check({}, parts));
  EXPECT_TRUE(empty.LoadFromList({}));
  EXPECT_EQ(empty.ImageSize(), 47u);
}

TEST(FindDatabaseFiles, ExtensionsAndPathForms) {
  testkit::TempRoot root;
  std::string dir = root / "CNX";
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  // Only c.cnx ends in exactly ".cnx" and only d.cnx.gz in ".cnx.gz": the match is on the end of
  // the name and case counts, so backups, partial files and upper-case names stay out.
  for (const char* f : {"c.cnx", "d.cnx.gz", "a.CNX", "e.CNX.GZ", "b.cnx.bak", "f.cnx.gz.part"})
    ASSERT_TRUE(testkit::WriteFile(dir + "/" + f, "x"));
  ASSERT_TRUE(testkit::WriteFile(root / "top.cnx", "x"));
  std::set<std::u16string> files;
  EXPECT_TRUE(FindDatabaseFiles(W(dir), u".cnx", files));
  EXPECT_EQ(files, (std::set<std::u16string>{W(dir + "/c.cnx")}));
  files.clear();
  EXPECT_TRUE(FindDatabaseFiles(W(dir), u".cnx.gz", files));
  EXPECT_EQ(files, (std::set<std::u16string>{W(dir + "/d.cnx.gz")}));
  // A folder that does not exist: its parent's files.
  files.clear();
  EXPECT_TRUE(FindDatabaseFiles(W(root / "nothing"), u".cnx", files));
  EXPECT_EQ(files, (std::set<std::u16string>{W(root / "top.cnx")}));
  // One file: the file itself (whatever its extension) and its folder's files.
  files.clear();
  EXPECT_TRUE(FindDatabaseFiles(W(dir + "/c.cnx"), u".cnx.gz", files));
  EXPECT_EQ(files, (std::set<std::u16string>{W(dir + "/c.cnx"), W(dir + "/d.cnx.gz")}));
  // No separator and nothing there: nothing listed.
  files.clear();
  EXPECT_TRUE(FindDatabaseFiles(u"no-such-name", u".cnx", files));
  EXPECT_TRUE(files.empty());
  // An empty folder, and a parent that does not exist.
  ASSERT_TRUE(std::filesystem::create_directories(root / "empty"));
  // Unlike the bare name above, an existing but empty folder and a missing parent both give false.
  EXPECT_FALSE(FindDatabaseFiles(W(root / "empty"), u".cnx", files));
  EXPECT_FALSE(FindDatabaseFiles(W(root / "no/such/x"), u".cnx", files));
  // Something that is no folder cannot be listed.
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
  // The error is thrown and not turned into false, so a caller can tell a place that cannot be
  // listed from an empty one and keep what it had.
  EXPECT_THROW(FindDatabaseFiles(W(root / "fifo"), u".cnx", files), std::filesystem::filesystem_error);
}
