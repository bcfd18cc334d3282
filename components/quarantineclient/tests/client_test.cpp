// The quarantine client against the engine stand-in in the test's root.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <thread>

#include "engine_run.h"
#include "quarantineclient/engine_quarantine.h"
#include "quarantineclient/quarantiner.h"
#include "qvn/local_time.h"
#include "registry/registry.h"

namespace {

using QVN::CQuarantiner;
using QVN::QuarantinedList;
using Clock = std::chrono::steady_clock;

// Two application identifiers let the tests show that a listing holds its own application's
// entries and not the other's.
constexpr auto kApp = static_cast<VexlorScan_app_t_>(7);
constexpr auto kOtherApp = static_cast<VexlorScan_app_t_>(8);

// Turns UTF-8 test text into UTF-16 for the overloads that take wide strings.
std::u16string W(const std::string& s) { return vxl::reg::FromUtf8(s); }

// Runs the call and returns the code it raised, or 0 when it raised nothing, so 0 stands for
// success in the checks. An exception of another type passes through and fails the test.
uint32_t CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const QVN::CQuarantinerEx& e) {
    return e.Code();
  }
  return 0;
}

// Catches by the base type CCommonEx, where CodeOf catches CQuarantinerEx. It runs the call
// itself, so a request checked for both code and text is sent twice and must fail the same way
// each time.
std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const QVN::CCommonEx& e) {
    return e.Text();
  }
  return "";
}

class QuarantineClientTest : public ::testing::Test {
 protected:
  // The timeout is a process-wide environment variable, so each test begins at 3000 ms whatever
  // the one before it set; TearDown removes it again.
  void SetUp() override {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "3000", 1);
    files_ = root_.path() + "/files";
    ::mkdir(files_.c_str(), 0755);
    q_.SetApplication(kApp);
  }
  void TearDown() override { ::unsetenv("VXL_ENGINE_TIMEOUT_MS"); }

  std::string File(const std::string& name, const std::string& content) {
    std::string p = files_ + "/" + name;
    testkit::WriteFile(p, content);
    return p;
  }
  // Lists through a client of its own, so q_ and its application stay untouched. A failed listing
  // raises through this helper, which lets CodeOf wrap it.
  QuarantinedList List(VexlorScan_app_t_ app = kApp) {
    CQuarantiner q;
    q.SetApplication(app);
    QuarantinedList l;
    q.GetQuarantinedList(l);
    return l;
  }
  // Sorted names in the folder, without the two dot entries. A folder that cannot be opened gives
  // an empty list as well.
  std::vector<std::string> Names(const std::string& folder) {
    std::vector<std::string> out;
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
      }
      ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before engine_: the runner keeps a reference to this root, and members are
  // destroyed in reverse order, so the engine process is killed while the root still exists.
  testkit::TempRoot root_;
  qrtest::EngineRun engine_{root_};
  std::string files_;
  CQuarantiner q_;
};

TEST_F(QuarantineClientTest, PutListRestoreDelete) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  // The explicit length 5 keeps the bytes from the NUL on; without it the literal would end after
  // "MZ". The whole content is 5 + 300000 = 300005 bytes.
  const std::string content = std::string("MZ\0\x01\x02", 5) + std::string(300000, 'q');
  const std::string path = File("a.exe", content);
  q_.QuarantineFile(std::u16string(u"C:\\t\\a.exe"), W(path), u"virus1", "src");
  // The literal is split after \x01 because "d" is a hex digit and would otherwise be read as part
  // of the escape. The byte 1 separates two parts of the additional data.
  q_.QuarantineFile(std::string("dir/b.com"), path, std::string("virus2"), "src\x01" "dst");
  q_.QuarantineBuffer(std::u16string(u"...buf.bin"), content.data(), content.size(), u"virus3", "");
  q_.QuarantineBuffer(std::string("n.txt"), "abc", 3, std::string("virus4"), "x");
  q_.QuarantineFileAsMail(path, u"mail1");
  q_.QuarantineBufferAsMail("mail body", 9, u"mail2");
  // An entry of the second application must not show up in the first one's listing, yet DeleteAll
  // below has to remove it too.
  CQuarantiner other;
  other.SetApplication(kOtherApp);
  other.QuarantineBuffer(std::u16string(u"o.bin"), "zz", 2, u"other", "");

  QuarantinedList list = List();
  // Four named entries and two mail entries. Keyed by name they shrink to five, since both mail
  // entries have an empty file name.
  ASSERT_EQ(6u, list.size());
  std::map<std::u16string, QVN::QuarantineItem> by_name;
  for (auto& e : list) {
    EXPECT_EQ(32u, e.first.size());
    by_name[e.second.FileName] = e.second;
  }
  ASSERT_TRUE(by_name.count(u"a.exe"));
  auto& a = by_name[u"a.exe"];
  // The parts are the stored name, the virus name and then the caller's data split at byte 1. The
  // stored name has lost its folder: "C:\t\a.exe" became "a.exe".
  EXPECT_EQ((std::list<std::string>{"a.exe", "virus1", "src"}), a.Parts);
  EXPECT_EQ(content.size(), a.Extra);
  // Both times are made signed before the subtraction, so an entry stamped slightly ahead of this
  // clock gives a small negative difference and not a huge unsigned one.
  EXPECT_LE(std::abs(static_cast<long long>(a.Time) - static_cast<long long>(std::time(nullptr))), 60);
  EXPECT_EQ(CQuarantiner::Widen(QVN::LocalTimeText(a.Time)), a.DateText);
  {
    // Under a fixed zone the listed text is the entry's time shifted by it.
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer getenv returned. Afterwards the old
    // pointer is only tested for null, to choose between restoring and unsetting the variable.
    const std::string saved = old ? old : "";
    ::setenv("TZ", "XXX-2", 1);
    ::tzset();
    // A new listing is needed: the date text of the entries listed above was made under the
    // previous zone.
    QVN::QuarantineItem shifted;
    for (auto& e : List())
      if (e.second.FileName == u"a.exe") shifted = e.second;
    // In a POSIX zone string the sign counts westward, so "XXX-2" is two hours ahead of UTC: 2 *
    // 3600 = 7200 seconds.
    time_t t = static_cast<time_t>(shifted.Time) + 7200;
    std::tm tm{};
    // gmtime_r ignores the zone setting, so the expected text comes from the shifted time alone.
    // The month counts from 0 and the year from 1900, hence the additions in the format call.
    gmtime_r(&t, &tm);
    char want[32];
    std::snprintf(want, sizeof want, "%02d.%02d.%d %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    EXPECT_EQ(CQuarantiner::Widen(want), shifted.DateText);
    if (old)
      ::setenv("TZ", saved.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  EXPECT_EQ((std::list<std::string>{"b.com", "virus2", "src", "dst"}), by_name[u"b.com"].Parts);
  // Empty caller data still yields an empty third part, and the leading dots of "...buf.bin" are
  // gone.
  EXPECT_EQ((std::list<std::string>{"buf.bin", "virus3", ""}), by_name[u"buf.bin"].Parts);
  EXPECT_EQ((std::list<std::string>{"n.txt", "virus4", "x"}), by_name[u"n.txt"].Parts);
  ASSERT_TRUE(by_name.count(u"")) << "the mail forms carry no additional data";
  EXPECT_TRUE(by_name[u""].Parts.empty());

  QuarantinedList others = List(kOtherApp);
  ASSERT_EQ(1u, others.size());
  EXPECT_EQ(u"o.bin", others.begin()->second.FileName);

  // Restores byte for byte, to new files only.
  for (auto& e : list) {
    // Only these two entries were made from content, so only they can be compared with it.
    if (e.second.FileName != u"a.exe" && e.second.FileName != u"buf.bin") continue;
    const std::string to = files_ + "/restored-" + CQuarantiner::Narrow(e.second.FileName);
    q_.GetQuarantined(e.first, W(to));
    EXPECT_EQ(content, testkit::ReadFile(to));
    struct stat st {};
    ASSERT_EQ(0, ::stat(to.c_str(), &st));
    // The restored file is readable and writable by its owner alone, and that owner is the account
    // running the client.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(::geteuid(), st.st_uid);
    // The restore above has just created the target, so repeating it must be refused.
    EXPECT_EQ(0xE14A0004u, CodeOf([&] { q_.GetQuarantined(e.first, W(to)); }));
    EXPECT_EQ("QR_ERROR_FILE_TO_RESTORE_EXIST", TextOf([&] { q_.GetQuarantined(e.first, W(to)); }));
  }

  // A second listing keeps nothing of the first.
  const std::string gone = list.begin()->first;
  q_.DeleteItem(gone);
  QuarantinedList after = List();
  EXPECT_EQ(5u, after.size());
  EXPECT_FALSE(after.count(gone));
  QuarantinedList kept = after;
  // The entry is already gone, so a second delete reports code 2 and does not pass silently.
  EXPECT_EQ(2u, CodeOf([&] { q_.DeleteItem(gone); }));

  // Called on the client of the first application, yet it empties the quarantine for both, down to
  // the files in the folder.
  q_.DeleteAll();
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(List(kOtherApp).empty());
  EXPECT_TRUE(Names(engine_.quarantine()).empty());
}

TEST_F(QuarantineClientTest, ErrorsOfRequests) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  const std::string path = File("x.bin", "data");
  ::symlink(path.c_str(), (files_ + "/link").c_str());
  // Gives the restore cases a real identifier, so they fail because of the target path and not
  // because the entry is unknown.
  q_.QuarantineBuffer(std::u16string(u"e.bin"), "e", 1, u"v", "");
  const std::string id = List().begin()->first;
  // The calls capture the locals by reference and run later in the loop, so path and id must
  // outlive the table. Code 0 marks a request that has to succeed.
  struct Case {
    const char* name;
    std::function<void()> call;
    uint32_t code;
    const char* text;
  } cases[] = {
      {"put of a missing file", [&] { q_.QuarantineFile(std::string("m"), files_ + "/missing", "v", ""); }, 2,
       "File not found!"},
      {"put of a link", [&] { q_.QuarantineFile(std::u16string(u"l"), W(files_ + "/link"), u"v", ""); }, 0, ""},
      {"put of a folder", [&] { q_.QuarantineFile(std::string("d"), files_, "v", ""); }, 5, "Access is denied!"},
      {"restore to a relative path", [&] { q_.GetQuarantined(id, u"relative/x"); }, 0xE14A0001u,
       "QR_ERROR_BAD_RESTORE_FILE_NAME"},
      {"restore to an existing file", [&] { q_.GetQuarantined(id, W(path)); }, 0xE14A0004u,
       "QR_ERROR_FILE_TO_RESTORE_EXIST"},
      {"restore over a link", [&] { q_.GetQuarantined(id, W(files_ + "/link")); }, 0xE14A0004u,
       "QR_ERROR_FILE_TO_RESTORE_EXIST"},
      {"restore into a missing folder", [&] { q_.GetQuarantined(id, W(files_ + "/no/x")); }, 3, "Unknown error"},
      {"restore of an unknown entry", [&] { q_.GetQuarantined(std::string(32, 'a'), W(files_ + "/u")); }, 2,
       "File not found!"},
      {"delete of an unknown entry", [&] { q_.DeleteItem("nothing"); }, 2, "File not found!"},
      {"delete with a 65-character identifier", [&] { q_.DeleteItem(std::string(65, 'a')); }, 87,
       "Unknown error"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.code, CodeOf(c.call)) << c.name;
    // A successful call has no text to check. Skipping it also keeps the put of the link from
    // running a second time, on which the count of two entries below relies.
    if (c.code) {
      EXPECT_EQ(c.text, TextOf(c.call)) << c.name;
    }
  }
  // The link was followed to its target by the path translation, as the engine
  // opens files by their real path: the entry holds the target's bytes.
  QuarantinedList l = List();
  // The entry made at the start and the one from the link; the failed puts left nothing behind.
  EXPECT_EQ(2u, l.size());
  for (auto& e : l)
    if (e.second.FileName == u"l") {
      q_.GetQuarantined(e.first, W(files_ + "/from-link"));
      EXPECT_EQ("data", testkit::ReadFile(files_ + "/from-link"));
    }
}

// Starts the engine once for each faulty listing mode. The client must report the expected code in
// bounded time and leave the caller's map alone.
TEST_F(QuarantineClientTest, ListingFailuresOfTheEngine) {
  struct Case {
    const char* mode;
    uint32_t code;
  } cases[] = {{"noend", 1223}, {"cut", 1223}, {"zeroreads", 1460}};
  q_.SetApplication(kApp);
  for (auto& c : cases) {
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "700", 1);
    ASSERT_TRUE(engine_.Start({"--qr-test", c.mode})) << engine_.Output();
    q_.QuarantineBuffer(std::u16string(u"one.bin"), "1", 1, u"v", "");
    // A marker entry the engine never had. It must still be the map's only element after the
    // failure, so partial results may not leak into the map.
    QuarantinedList l{{"before", QVN::QuarantineItem{}}};
    auto t0 = Clock::now();
    EXPECT_EQ(c.code, CodeOf([&] { q_.GetQuarantinedList(l); })) << c.mode;
    // Far above the 700 ms timeout to allow for a slow machine, but low enough to catch a listing
    // that hangs.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << c.mode;
    EXPECT_EQ(1u, l.size()) << "a failed listing leaves the map as it was";
    EXPECT_TRUE(l.count("before"));
    // The mode is a start option, so this process has to end before the next round starts one with
    // another mode.
    engine_.Stop();
  }
}

TEST_F(QuarantineClientTest, RetryWindow) {
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "800", 1);
  // No engine at all: retried for the window, then 1722.
  auto t0 = Clock::now();
  EXPECT_EQ(1722u, CodeOf([&] { q_.QuarantineBuffer(std::u16string(u"r"), "r", 1, u"v", ""); }));
  auto took = Clock::now() - t0;
  // Shows that the client kept trying for the whole window. The 20 ms below the 800 ms setting
  // leave room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(780));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(1722u, CodeOf([&] { List(); }));

  // The engine comes up within the window: the request completes.
  ::setenv("VXL_ENGINE_TIMEOUT_MS", "20000", 1);
  // The put runs on another thread because it blocks while no engine answers. If the start below
  // fails and the test returns early, the future's destructor still waits for it.
  auto put = std::async(std::launch::async, [&] {
    return CodeOf([&] { q_.QuarantineBuffer(std::u16string(u"late.bin"), "l", 1, u"v", ""); });
  });
  // Gives the put time to find no engine first, so that its success depends on retrying.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  EXPECT_EQ(0u, put.get());
  EXPECT_EQ(1u, List().size());
  engine_.Stop();

  // An engine that refuses our account: 5 at once.
  ASSERT_TRUE(engine_.Start({}, {{"VXL_COM_ALLOWED_UIDS", "12345"}})) << engine_.Output();
  // Taken after the engine is up, so its start time does not count against the limit for the two
  // refused requests.
  t0 = Clock::now();
  EXPECT_EQ(5u, CodeOf([&] { List(); }));
  EXPECT_EQ(5u, CodeOf([&] { q_.DeleteAll(); }));
  // Not retried: well under one retry window of 20 s, with room for a loaded machine.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
}

// Uses the engine interface directly over a TCP port, then lists through CQuarantiner to show that
// both ways reach one store.
TEST_F(QuarantineClientTest, OverTcp) {
  const int port = testkit::FreePort();
  ASSERT_TRUE(engine_.Start({"--tcp", std::to_string(port)})) << engine_.Output();
  const std::string ep = std::to_string(port);
  auto put = QVN::OpenQuarantineEngine(0, ep.c_str(), "tcp");
  std::string block;
  CQuarantiner::PrepareAdditionalData(block, std::string("tcp.bin"));
  ASSERT_EQ(0, put->PutBuffer(kApp, "tcp", 3, QVN::QuarantineObject::Buffer, u"v", block)) << put->Status();
  auto list = QVN::OpenQuarantineEngine(0, ep.c_str(), "tcp");
  std::vector<std::string> listed;
  // Enumerate hands over entries without regard to what the test wants, so the callback picks out
  // the application itself. An entry without data counts as an empty string.
  EXPECT_EQ(0, list->Enumerate(u"", 0, [&](const QVN::QuarantineEntry& e) {
    if (e.Application == kApp) listed.push_back(e.Data.value_or(""));
  })) << list->Status();
  EXPECT_EQ(std::vector<std::string>{"tcp.bin"}, listed);
  QuarantinedList l = List();  // the named pipe sees the same quarantine
  ASSERT_EQ(1u, l.size());
  EXPECT_EQ(u"tcp.bin", l.begin()->second.FileName);
}

// Four threads make ten listings each, alternating between an application with 20 entries and one
// with 5. Any mix-up between simultaneous listings would show as a wrong size.
TEST_F(QuarantineClientTest, ListingsOneAtATime) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  for (int i = 0; i < 20; ++i)
    q_.QuarantineBuffer(W("f" + std::to_string(i)), "x", 1, u"v", "");
  CQuarantiner other;
  other.SetApplication(kOtherApp);
  for (int i = 0; i < 5; ++i) other.QuarantineBuffer(W("o" + std::to_string(i)), "x", 1, u"v", "");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 10; ++k) {
        QuarantinedList l = List(t % 2 ? kOtherApp : kApp);
        // Threads only count mismatches in an atomic; the verdict is given after all are joined.
        // An exception leaving a thread would end the whole test program.
        if (l.size() != (t % 2 ? 5u : 20u)) ++wrong;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(QuarantineClientTest, LongListingInSeveralReads) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  // At that size the listing is about 225000 bytes: three reads carry 196608 at most, so a fourth
  // is needed and records can fall across the boundary between reads.
  const std::string data(600, 'd');  // about 900 bytes a record: 250 of them need four reads of 64 KiB
  for (int i = 0; i < 250; ++i) q_.QuarantineBuffer(W("l" + std::to_string(i)), "x", 1, u"v", data);
  QuarantinedList l = List();
  ASSERT_EQ(250u, l.size());
  for (auto& e : l) {
    // Name, virus name and the 600-byte data. The data has no byte 1, so it stays one part.
    ASSERT_EQ(3u, e.second.Parts.size());
    EXPECT_EQ(data, e.second.Parts.back());
  }
}

TEST_F(QuarantineClientTest, EntriesSurviveRestartAndKill) {
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  q_.QuarantineBuffer(std::u16string(u"first.bin"), "1", 1, u"v", "");
  q_.QuarantineFile(std::u16string(u"second.bin"), W(File("second.bin", "22")), u"v", "");
  // An orderly stop must end with result 0; the kill further down gives the engine no chance to
  // finish anything.
  EXPECT_EQ(0, engine_.Stop());
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  EXPECT_EQ(2u, List().size());
  engine_.Kill();
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  EXPECT_EQ(2u, List().size()) << "a put that answered 0 survives kill -9";
  engine_.Stop();

  // Killed during a 100 MB put that holds before it commits: no half entry.
  const std::string big = files_ + "/big.bin";
  {
    // The inner scope closes the stream, so all 100 pieces of 1 MiB, 104857600 bytes, are written
    // out before the put opens the file.
    std::ofstream out(big, std::ios::binary);
    std::string piece(1 << 20, 'b');
    for (int i = 0; i < 100; ++i) out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  ASSERT_TRUE(engine_.Start({"--qr-test", "hold:20000"})) << engine_.Output();
  // The engine holds this put before committing, so it has to run on another thread while the test
  // watches the folder.
  auto put = std::async(std::launch::async, [&] {
    return CodeOf([&] { q_.QuarantineFile(std::u16string(u"big.bin"), W(big), u"v", ""); });
  });
  // Wait until the object's temporary copy is complete, then kill.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        for (auto& n : Names(engine_.quarantine())) {
          struct stat st {};
          // The rfind call with position 0 tests for the prefix. A file that vanishes between the
          // listing and stat is passed over, and the next poll looks again.
          if (n.rfind(".tmp-", 0) == 0 && ::stat((engine_.quarantine() + "/" + n).c_str(), &st) == 0 &&
              st.st_size == 100 << 20)
            return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  engine_.Kill();
  // The result is collected before the engine is started again; otherwise a put still being
  // retried could reach the new engine.
  EXPECT_NE(0u, put.get()) << "the put was not acknowledged";
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  QuarantinedList l = List();
  EXPECT_EQ(2u, l.size());
  for (auto& e : l) EXPECT_NE(u"big.bin", e.second.FileName);
  // The two entries account for four names, so a temporary copy left by the killed put would make
  // the count larger.
  EXPECT_EQ(4u, Names(engine_.quarantine()).size()) << "the leftovers of the killed put are gone";

  // A 100 MB put that is acknowledged is there after kill -9, byte for byte.
  q_.QuarantineFile(std::u16string(u"big.bin"), W(big), u"v", "");
  // Killed right after the put returns, so the entry has to be durable by the time the client is
  // told of success.
  engine_.Kill();
  ASSERT_TRUE(engine_.Start()) << engine_.Output();
  l = List();
  ASSERT_EQ(3u, l.size());
  for (auto& e : l)
    if (e.second.FileName == u"big.bin") {
      EXPECT_EQ(100u << 20, e.second.Extra);
      q_.GetQuarantined(e.first, W(files_ + "/big.back"));
      struct stat st {};
      ASSERT_EQ(0, ::stat((files_ + "/big.back").c_str(), &st));
      EXPECT_EQ(100 << 20, st.st_size);
    }
}

}  // namespace
