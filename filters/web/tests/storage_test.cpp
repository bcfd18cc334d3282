// Message storage, the firewall data stream and socket address text.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_kit.h"
#include "mail/charset.h"
#include "web/held_bytes.h"
#include "web/message_storage.h"

namespace {

using namespace webtest;

// Byte i is (i * 131 + i / 7) & 0xFF, so byte 7 is 918 & 0xFF = 150. Without the i / 7 term the
// text would repeat every 256 bytes, and a read from a wrong offset that is a multiple of 256
// could still match.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// Reads the whole storage with one CopyRange. A short copy is reported but does not stop the test;
// the bytes it missed stay NUL in the result.
std::string All(CMessageStorage& s) {
  std::string out(s.Size(), '\0');
  EXPECT_EQ(s.Size(), s.CopyRange(0, s.Size(), &out[0]));
  return out;
}

TEST(MessageStorage, MemoryUpToTheLimitThenOneFileInOrder) {
  TempDir dir;
  FolderFileStorage files(dir.path());
  const std::string body = Pattern(500001);
  {
    auto s = std::make_shared<http::CMessageStorageImpl>(files);
    s->AppendPrefix("H: 1\r\n\r\n", 8);
    // 500 pieces of 1,000 bytes bring the body to exactly 500,000, which still stays in memory.
    // The 8 prefix bytes are not counted towards the limit, or the storage would be in a file by
    // now.
    for (std::size_t i = 0; i < 500000; i += 1000) s->AppendBody(body.data() + i, 1000);
    EXPECT_FALSE(s->InFile());
    EXPECT_EQ(0, files.created);
    s->AppendBody(body.data() + 500000, 1);
    EXPECT_TRUE(s->InFile());
    EXPECT_TRUE(s->MemoryBody().empty());
    EXPECT_EQ(1, files.created);
    s->AppendSuffix("T: 2\r\n\r\n", 8);
    // The file holds the body alone; prefix and suffix are kept outside it, so its size does not
    // change when the suffix is appended.
    EXPECT_EQ(500001u, s->File()->GetFileSize());
    EXPECT_EQ("H: 1\r\n\r\n" + body + "T: 2\r\n\r\n", All(*s));
    // A range from inside the body beyond it: the rest of the body, then the suffix.
    std::string part(14, '\0');
    // The request reaches past the 500,017 bytes stored and is cut there: 6 body bytes and 8
    // suffix bytes make 14. The buffer has room for just those, so a copy that was not cut would
    // overrun it.
    EXPECT_EQ(14u, s->CopyRange(8 + 499995, 8 + 500001 + 30, &part[0]));
    EXPECT_EQ(body.substr(499995) + "T: 2\r\n\r\n", part);
    // Offsets here count from the start of the prefix, so the suffix begins at 8 + 500001.
    EXPECT_EQ('T', s->ByteAt(8 + 500001));
    EXPECT_EQ(body[123456], s->ByteAt(8 + 123456));
    // The body goes out in pieces of at most 8,192 bytes.
    struct Sink {
      std::string data;
      std::size_t largest = 0;
    } sink;
    // Unlike CopyRange and ByteAt, this takes an offset within the body, then a length. The
    // callback captures nothing and reaches the sink through the void pointer.
    s->WriteBodyTo(10, 500001 - 10, &sink, [](void* p, const char* d, std::size_t n) {
      auto* k = static_cast<Sink*>(p);
      k->data.append(d, n);
      k->largest = std::max(k->largest, n);
    });
    EXPECT_EQ(body.substr(10), sink.data);
    EXPECT_LE(sink.largest, 8192u);
    EXPECT_EQ(1, files.alive);
  }
  EXPECT_EQ(0, files.alive);  // the file goes with its last holder
}

TEST(MessageStorage, WalksTwentyMegabytesThroughWindows) {
  TempDir dir;
  FolderFileStorage files(dir.path());
  const std::string body = Pattern(20 * 1000 * 1000);
  auto s = std::make_shared<http::CMessageStorageImpl>(files);
  s->AppendPrefix("\r\n", 2);
  // 20,000,000 is not a multiple of 65,536: 305 full pieces leave a last one of 11,520 bytes,
  // which std::min cuts to size.
  for (std::size_t i = 0; i < body.size(); i += 65536)
    s->AppendBody(body.data() + i, std::min<std::size_t>(65536, body.size() - i));
  std::uint64_t mismatches = 0;
  // Mismatches are counted and checked once, so a broken window gives one failure and not millions
  // of them.
  for (std::uint64_t i = 0; i < body.size(); ++i)
    if (s->ByteAt(2 + i) != body[i]) ++mismatches;
  EXPECT_EQ(0u, mismatches);
  // Backwards across window edges too.
  for (std::uint64_t i = body.size(); i > body.size() - 5 * CMessageStorage::kWindowSize; i -= 4093)
    ASSERT_EQ(body[i - 1], s->ByteAt(2 + i - 1));
  // The base class pointer shares ownership, so the file must outlive s and go only when holder is
  // reset.
  std::shared_ptr<CMessageStorage> holder = s;
  s.reset();
  EXPECT_EQ(1, files.alive);
  holder.reset();
  EXPECT_EQ(0, files.alive);
}

TEST(MessageStorage, FailuresCarryPlaceNumberAndCode) {
  TempDir dir;
  FolderFileStorage files(dir.path());
  files.fail = true;
  http::CMessageStorageImpl s(files);
  try {
    s.MoveToFile();
    FAIL() << "no exception";
  } catch (const RodOdeda::win32_exception& e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("http::CMessageStorageImpl::CFileStorageImpl::CFileStorageImpl, 14"))
        << e.what();
  }
  // A file whose descriptor cannot write (closed behind the storage's back).
  files.fail = false;
  http::CMessageStorageImpl t(files);
  t.MoveToFile();
  // The storage still believes its file is open, so the failure shows up at the next write and not
  // before.
  close(http::FdFromHandle(t.File()->GetHandle()));
  try {
    t.AppendBody("x", 1);
    FAIL() << "no exception";
  } catch (const RodOdeda::win32_exception& e) {
    EXPECT_NE(std::string::npos, std::string(e.what()).find("CMessageStorage::CFileStorage::WriteFile, 464"));
    // The errno of the failed write reaches the caller as a Win32 code, here 31.
    EXPECT_EQ(31u, e.code());  // EBADF
  }
}

// Files that count what they hold under an account of shared bounds.
class CountedFiles : public FolderFileStorage {
 public:
  // The bounds are kept by reference and must outlive this object; the account name is copied.
  CountedFiles(const std::string& folder, http::CHeldBytes& held, const std::string& account)
      : FolderFileStorage(folder), held_(held), account_(account) {}
  // The storage asks here before it writes. A false result refuses the bytes, and limit then names
  // the bound that was met.
  bool HoldBytes(std::uint64_t n, const char** limit) override { return held_.Take(account_, n, limit); }
  void ReleaseBytes(std::uint64_t n) override { held_.Give(account_, n); }

 private:
  http::CHeldBytes& held_;
  std::string account_;
};

// Room is taken before bytes are written: a body that would pass its account's share, or
// the total, is refused (ERROR_DISK_FULL, naming the bound) with nothing more written, and
// the room comes back when its file goes.
TEST(MessageStorage, HeldBytesAreBoundedPerAccountAndInTotal) {
  TempDir dir, other;
  // The total is 1,500,000 and each account's share 1,000,000. It is declared before the two file
  // stores, which refer to it, so it is destroyed after them.
  http::CHeldBytes held(1500000, 1000000);
  CountedFiles alice(dir.path(), held, "alice"), bob(other.path(), held, "bob");
  const std::string body = Pattern(600000);
  {
    auto a = std::make_shared<http::CMessageStorageImpl>(alice);
    a->AppendBody(body.data(), body.size());
    ASSERT_TRUE(a->InFile());
    EXPECT_EQ(600000u, held.HeldBy("alice"));
    try {
      // 600,000 + 500,000 = 1,100,000 passes alice's share but not the total, so the account bound
      // must be the one named.
      a->AppendBody(body.data(), 500000);
      // ADD_FAILURE lets the test go on to the later cases, where FAIL would return from it.
      ADD_FAILURE() << "no refusal";
    } catch (const CMessageStorage::held_limit_exception& e) {
      EXPECT_STREQ(http::CHeldBytes::kAccountLimit, e.limit());
      EXPECT_EQ(112u, e.code());
    }
    EXPECT_EQ(600000u, a->BodySize());
    EXPECT_EQ(600000u, a->File()->GetFileSize());
    // Another account has its own share, within the total.
    auto b = std::make_shared<http::CMessageStorageImpl>(bob);
    b->AppendBody(body.data(), body.size());
    EXPECT_EQ(1200000u, held.Held());
    auto b2 = std::make_shared<http::CMessageStorageImpl>(bob);
    try {
      b2->AppendBody(body.data(), body.size());  // bob's 1,200,000 fit no share
      ADD_FAILURE() << "no refusal";
    } catch (const CMessageStorage::held_limit_exception& e) {
      // This body would also take the total to 1,800,000, past its bound. The account bound is the
      // one reported when both are passed.
      EXPECT_STREQ(http::CHeldBytes::kAccountLimit, e.limit());
    }
    b.reset();
    // With b gone and the share raised to 1,400,000, bob's 1,200,000 fits his account. Only the
    // total, 1,800,000 with alice's 600,000, can refuse the second body.
    held.SetLimits(1500000, 1400000);
    try {
      b2->AppendBody(body.data(), body.size());
      b2->AppendBody(body.data(), body.size());  // 600,000 + 1,200,000 pass the total
      ADD_FAILURE() << "no refusal";
    } catch (const CMessageStorage::held_limit_exception& e) {
      EXPECT_STREQ(http::CHeldBytes::kTotalLimit, e.limit());
    }
  }
  EXPECT_EQ(0u, held.Held());
  EXPECT_EQ(0u, held.HeldBy("alice"));
  EXPECT_EQ(0, alice.alive + bob.alive);
}

TEST(DataStream, EndpointOperations) {
  CISAEndpoint e;
  // Pushed back bytes are read before those that were put, so the line runs across both: "ab" then
  // "c\n". ReadLine keeps the newline and leaves "d".
  e.PushBack("ab", 2);
  e.Put("c\nd", 3);
  std::vector<char> line;
  EXPECT_TRUE(e.ReadLine(line));
  EXPECT_EQ("abc\n", std::string(line.begin(), line.end()));
  EXPECT_EQ(1u, e.Available());
  e.PushBack("xy", 2);
  char buf[16];
  EXPECT_EQ(3u, e.Read(buf, sizeof buf));
  EXPECT_EQ("xyd", std::string(buf, 3));

  // Nothing written: the unread bytes pass through, pushed back first.
  e.Put("in", 2);
  e.PushBack("pb", 2);
  std::vector<char> out;
  EXPECT_TRUE(e.TakeOutput(out));
  EXPECT_EQ("pbin", std::string(out.begin(), out.end()));
  EXPECT_FALSE(e.TakeOutput(out));
  // Once something has been written, only that is the output; the unread "z" does not pass through
  // with it.
  e.Write("w", 1);
  e.Put("z", 1);
  EXPECT_TRUE(e.TakeOutput(out));
  EXPECT_EQ("w", std::string(out.begin(), out.end()));
}

TEST(DataStream, OutputGoesToTheSinkPastTheThreshold) {
  CISAEndpoint e;
  std::string sunk;
  e.SetOutputSink([&](const char* d, std::size_t n) { sunk.append(d, n); });
  const std::string a(40000, 'a'), b(40000, 'b');
  // 40,000 bytes stay buffered under the default threshold. The second write brings them to
  // 80,000, and both go to the sink in order.
  e.Write(a.data(), a.size());
  EXPECT_TRUE(sunk.empty());
  e.Write(b.data(), b.size());
  EXPECT_EQ(a + b, sunk);
  // A small write after the flush is buffered again and must be fetched with TakeOutput.
  e.Write("c", 1);
  std::vector<char> out;
  EXPECT_TRUE(e.TakeOutput(out));
  EXPECT_EQ("c", std::string(out.begin(), out.end()));
}

TEST(SocketAddress, Text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  inet_pton(AF_INET, "192.0.2.7", &in.sin_addr);
  EXPECT_EQ("192.0.2.7:8080", RodOdeda::DumpSockAddr(&in, sizeof in));
  // Port 0 counts as no port, so the colon is left out as well.
  in.sin_port = 0;
  EXPECT_EQ("192.0.2.7", RodOdeda::DumpSockAddr(&in, sizeof in));
  EXPECT_EQ("", RodOdeda::DumpSockAddr(nullptr, 0));
  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  EXPECT_EQ("[2001:db8::1]:443", RodOdeda::DumpSockAddr(&in6, sizeof in6));
  // Four bytes are too few for either address type, which is an error, unlike the null address
  // above that gives empty text.
  const char junk[4] = {0};
  EXPECT_THROW(RodOdeda::DumpSockAddr(junk, sizeof junk), RodOdeda::net_exception);
}

}  // namespace
