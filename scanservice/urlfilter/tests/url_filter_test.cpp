// The URL filter: precedence of modes, switches, lists and categories, the
// addresses, the periodic reload and its faults, checks beside reloads.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/make_shared.hpp>

#include "cnx_files.h"
#include "urlfilter/url_filter.h"

using QVN::CUrlFilter;
using QVN::CUrlFilterResult;

namespace {

std::u16string W(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// A profile's settings, held in the test.
class TestConfig : public QVN::CUrlFilterConfig {
 public:
  std::uint32_t mode = 1;
  // Indexed by code: 0 to 13 are the categories, 14 the white list, 15 the black list and 16 the
  // trust list. All begin switched on, so a test names just those it turns off.
  bool switches[17];
  std::vector<std::u16string> white, black, trust;
  std::string failOn;  // "mode", "switch", "white", "black", "trust": the read throws
  TestConfig() {
    for (bool& s : switches) s = true;
  }
  std::uint32_t GetMode() override {
    Fail("mode");
    return mode;
  }
  bool IsEnabled(std::int32_t code) override {
    Fail("switch");
    return code >= 0 && code <= 16 && switches[code];
  }
  // The comma operator runs Fail first; when it throws, the assignment is not reached and the
  // caller's list stays as it was.
  void GetWhiteList(std::vector<std::u16string>& l) override { Fail("white"), l = white; }
  void GetBlackList(std::vector<std::u16string>& l) override { Fail("black"), l = black; }
  void GetTrustList(std::vector<std::u16string>& l) override { Fail("trust"), l = trust; }

 private:
  void Fail(const char* what) {
    if (failOn == what) throw std::runtime_error("Single setting value is not presented. Path: x; RC = 1");
  }
};

// Uses a new result per call, so no verdict is left over from an earlier check. The pairs read as
// verdict and category: 7 for a blocked URL, 0 for one let through, and category -1 when nothing
// matched.
std::pair<int, int> Check(CUrlFilter& filter, const boost::shared_ptr<TestConfig>& config, const std::string& url,
                          const std::vector<std::uint8_t>& address = {}) {
  CUrlFilterResult result;
  filter.Check(config, url, address, result);
  return {result.GetVerdict(), result.GetCategory()};
}

// Lays out the start of an IPv4 socket address: family 2 in the low byte, the port left zero, the
// address from offset 4. size must be at least 8, as inet_pton writes bytes 4 to 7.
std::vector<std::uint8_t> SockaddrV4(const char* ip, std::size_t size = 16) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = 2;
  inet_pton(AF_INET, ip, b.data() + 4);
  return b;
}

// The IPv6 address takes bytes 8 to 23, so the buffer is made at least 24 bytes long before
// inet_pton writes and is cut to size afterwards. That makes short buffers possible without
// writing past the end. Only the low byte of family is stored.
std::vector<std::uint8_t> SockaddrV6(const char* ip, std::uint16_t family, std::size_t size = 28) {
  std::vector<std::uint8_t> b(std::max<std::size_t>(size, 24), 0);
  b[0] = static_cast<std::uint8_t>(family);
  inet_pton(AF_INET6, ip, b.data() + 8);
  b.resize(size);
  return b;
}

class UrlFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!cnxtest::BuiltInKeyIsTestKey()) GTEST_SKIP() << "the build verifies with another key";
    folder_ = root_ / "CNX";
    std::filesystem::create_directories(folder_);
  }
  bool Make(const std::string& file, const std::string& name, const std::vector<std::string>& entries) {
    bool gz = file.size() > 3 && file.compare(file.size() - 3, 3, ".gz") == 0;
    return cnxtest::MakeDatabase(folder_ + "/" + file, name, entries, gz);
  }
  // A standard set: codes 0, 2 and 5 with exceptions, and names filed nowhere.
  void MakeStandardSet() {
    // Only malware.cnx holds addresses, and the tests that count look-ups depend on that. A
    // "whitelist_" name holds the exceptions to the category named after it. Of the seven files
    // five are filed, since "Malware" differs in case and the last one has no name.
    ASSERT_TRUE(Make("malware.cnx", "malware", {"mal.example", "198.51.100.7", "[2001:db8::7]"}));
    ASSERT_TRUE(Make("porno.cnx", "porno", {"both.example", "mixed.example"}));
    ASSERT_TRUE(Make("porno-ex.cnx", "whitelist_porno", {"mixed.example", "lonely.example"}));
    ASSERT_TRUE(Make("gamble.cnx.gz", "gamble", {"both.example", "gamble.example", "mixed.example"}));
    ASSERT_TRUE(Make("gamble-ex.cnx", "whitelist_gamble", {"ok.gamble.example"}));
    ASSERT_TRUE(Make("other.cnx", "Malware", {"case.example"}));
    ASSERT_TRUE(Make("unnamed.cnx", "", {"unnamed.example"}));
  }
  // No name resolution; the databases of the folder (the test's own unless given).
  void Start(CUrlFilter& filter, std::uint32_t period, const std::string& folder = std::string()) {
    filter.SetResolver(nullptr);
    filter.Init(W(folder.empty() ? folder_ : folder), period);
  }
  testkit::TempRoot root_;
  std::string folder_;
};

}  // namespace

struct PrecedenceCase {
  const char* what;
  std::uint32_t mode;
  std::vector<int> off;  // switches turned off
  std::vector<std::u16string> white, black, trust;
  const char* url;
  int verdict, category;
};

TEST_F(UrlFilter, PrecedenceOverModesSwitchesAndLists) {
  MakeStandardSet();
  CUrlFilter filter;
  std::atomic<int> resolved{0};
  // resolved.example gets the one IPv4 address that malware.cnx lists, so a host that no database
  // names hits category 0. Other hosts get an empty answer.
  filter.SetResolver([&](const std::string& host) {
    ++resolved;
    std::uint8_t a[4] = {198, 51, 100, 7};
    return host == "resolved.example" ? urlf::UrlAddressList{urlf::UrlAddress::V4(a)} : urlf::UrlAddressList{};
  });
  filter.Init(W(folder_), 0);
  EXPECT_EQ(filter.DatabaseCount(), 5u);
  const std::vector<std::u16string> none;
  // The rows pin the order of decisions: trust list first, even in mode 0; then mode 0 ends; then
  // the white list; in mode 2 everything else is blocked as 14; otherwise the black list, then the
  // categories by rising code. An exception cancels only its own category: mixed.example is
  // excepted in 2 but also listed in gamble, so it ends as 7 with 5. both.example is in 2 and 5
  // and gives 2, or 5 when switch 2 is off.
  const PrecedenceCase cases[] = {
      {"mode 0, trust off: nothing", 0, {16}, none, {u"mal.example"}, {u"mal.example"}, "http://mal.example/", 0, -1},
      {"mode 0, trusted", 0, {}, none, {u"mal.example"}, {u"mal.example"}, "http://mal.example/", 0, 16},
      {"mode 0, not trusted", 0, {}, none, {u"mal.example"}, {u"x.example"}, "http://mal.example/", 0, -1},
      {"mode 2, white off", 2, {14}, {u"mal.example"}, none, none, "http://clean.example/", 7, 14},
      {"mode 2, white listed", 2, {}, {u"clean.example"}, none, none, "http://clean.example/", 0, 14},
      {"mode 2, not white listed", 2, {}, {u"clean.example"}, none, none, "http://other.example/", 7, 14},
      {"mode 2, trusted", 2, {}, none, none, {u"clean.example"}, "http://clean.example/", 0, 16},
      {"mode 1, white and black", 1, {}, {u"w.example"}, {u"w.example"}, none, "http://w.example/", 0, 14},
      {"mode 1, white off", 1, {14}, {u"w.example"}, {u"w.example"}, none, "http://w.example/", 7, 15},
      {"mode 1, black off", 1, {15}, none, {u"w.example"}, none, "http://w.example/", 0, -1},
      {"mode 1, black before categories", 1, {}, none, {u"mal.example"}, none, "http://mal.example/", 7, 15},
      {"mode 1, trust off", 1, {16}, none, none, {u"mal.example"}, "http://mal.example/", 7, 0},
      {"mode 1, trust before white", 1, {}, {u"mal.example"}, none, {u"mal.example"}, "http://mal.example/", 0, 16},
      {"lowest code first", 1, {}, none, none, none, "http://both.example/", 7, 2},
      {"code 2 off", 1, {2}, none, none, none, "http://both.example/", 7, 5},
      {"mode 3 as mode 1", 3, {}, none, none, none, "http://both.example/", 7, 2},
      {"excepted in 5", 1, {}, none, none, none, "http://ok.gamble.example/", 0, -1},
      {"not excepted in 5", 1, {}, none, none, none, "http://no.gamble.example/", 7, 5},
      {"excepted in 2, a higher code still", 1, {}, none, none, none, "http://mixed.example/", 7, 5},
      {"exceptions alone never match", 1, {}, none, none, none, "http://lonely.example/", 0, -1},
      {"names compare exactly", 1, {}, none, none, none, "http://case.example/", 0, -1},
      {"a database without name is filed nowhere", 1, {}, none, none, none, "http://unnamed.example/", 0, -1},
      {"all categories off", 1, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, none, none, none,
       "http://both.example/", 0, -1},
      {"a resolved address", 1, {}, none, none, none, "http://resolved.example/", 7, 0},
      {"a trust list of \";;\"", 1, {}, none, none, {u";;"}, "http://gamble.example/", 7, 5},
      {"upper-case host", 1, {}, none, none, none, "http://GAMBLE.Example/", 7, 5},
  };
  for (const PrecedenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = boost::make_shared<TestConfig>();
    config->mode = c.mode;
    for (int code : c.off) config->switches[code] = false;
    config->white = c.white;
    config->black = c.black;
    // ";;" holds no items: the caller's list reader drops empty items.
    for (const std::u16string& t : c.trust)
      if (t != u";;") config->trust.push_back(t);
    EXPECT_EQ(Check(filter, config, c.url), std::make_pair(c.verdict, c.category));
  }
  // Mode 0 with the trust switch off resolves nothing.
  resolved = 0;
  // In mode 0 only the trust list can still decide, so with that switch off a look-up would be
  // wasted time.
  auto off = boost::make_shared<TestConfig>();
  off->mode = 0;
  off->switches[16] = false;
  Check(filter, off, "http://mal.example/");
  EXPECT_EQ(resolved, 0);
  Check(filter, boost::make_shared<TestConfig>(), "http://fresh.example/");
  EXPECT_EQ(resolved, 1);
  // The answer is kept: the same host again asks the resolver nothing.
  EXPECT_EQ(Check(filter, boost::make_shared<TestConfig>(), "http://resolved.example/"), std::make_pair(7, 0));
  // fresh.example had an empty answer and resolved.example was looked up during the table run, so
  // the count of 1 shows that both empty and filled answers are kept.
  Check(filter, boost::make_shared<TestConfig>(), "http://fresh.example/");
  EXPECT_EQ(resolved, 1);
}

TEST_F(UrlFilter, ResolvesOnlyForDatabasesThatHoldAddresses) {
  MakeStandardSet();
  CUrlFilter filter;
  std::atomic<int> resolved{0};
  filter.SetResolver([&](const std::string& host) {
    ++resolved;
    std::uint8_t a[4] = {198, 51, 100, 9};
    return host == "nine.example" ? urlf::UrlAddressList{urlf::UrlAddress::V4(a)} : urlf::UrlAddressList{};
  });
  filter.Init(W(folder_), 0);
  // Without the malware category (the only database with addresses) and
  // with lists of names only, no host is resolved.
  auto config = boost::make_shared<TestConfig>();
  config->switches[0] = false;
  config->white = {u"w.example"};
  config->black = {u"b.example"};
  config->trust = {u"t.example"};
  // nine.example has an address to find, but nothing that is switched on could use it, so the
  // counter has to stay at 0 through these three checks.
  EXPECT_EQ(Check(filter, config, "http://nine.example/"), std::make_pair(0, -1));
  EXPECT_EQ(Check(filter, config, "http://b.example/"), std::make_pair(7, 15));
  EXPECT_EQ(Check(filter, config, "http://gamble.example/"), std::make_pair(7, 5));
  EXPECT_EQ(resolved, 0);
  // A black list with an address needs the host's addresses: one look-up.
  config->black = {u"b.example", u"198.51.100.9"};
  EXPECT_EQ(Check(filter, config, "http://nine.example/"), std::make_pair(7, 15));
  EXPECT_EQ(resolved, 1);
  // The caller's own address matches too (and the host is looked up, as the list holds addresses).
  config->black = {u"198.51.100.8"};
  EXPECT_EQ(Check(filter, config, "http://other.example/", SockaddrV4("198.51.100.8")), std::make_pair(7, 15));
  EXPECT_EQ(resolved, 2);
  // A new resolver forgets the kept answers.
  filter.SetResolver([&](const std::string&) {
    ++resolved;
    return urlf::UrlAddressList{};
  });
  config->black = {u"198.51.100.9"};
  EXPECT_EQ(Check(filter, config, "http://nine.example/"), std::make_pair(0, -1));
  EXPECT_EQ(resolved, 3);
}

TEST_F(UrlFilter, CallersAddressCountsOnlyWhenWhole) {
  MakeStandardSet();
  CUrlFilter filter;
  Start(filter, 0);
  auto config = boost::make_shared<TestConfig>();
  const std::string url = "http://clean.example/";
  EXPECT_EQ(Check(filter, config, url, SockaddrV4("198.51.100.7")), std::make_pair(7, 0));
  // One byte short of 16, the address is ignored as a whole, although bytes 4 to 7 are present and
  // would match.
  EXPECT_EQ(Check(filter, config, url, SockaddrV4("198.51.100.7", 15)), std::make_pair(0, -1));
  EXPECT_EQ(Check(filter, config, url, SockaddrV4("198.51.100.8")), std::make_pair(0, -1));
  // Both 23, the IPv6 family number on Windows, and 10, the one on Linux, are accepted. The full
  // length is 28 bytes; 27 is ignored.
  for (std::uint16_t family : {23, 10}) {
    EXPECT_EQ(Check(filter, config, url, SockaddrV6("2001:db8::7", family)), std::make_pair(7, 0)) << family;
    EXPECT_EQ(Check(filter, config, url, SockaddrV6("2001:db8::7", family, 27)), std::make_pair(0, -1)) << family;
  }
  EXPECT_EQ(Check(filter, config, url, SockaddrV6("2001:db8::7", 17)), std::make_pair(0, -1));
  EXPECT_EQ(Check(filter, config, url, {}), std::make_pair(0, -1));
}

TEST_F(UrlFilter, WideUrlsAreNarrowedWithTheAnsiPage) {
  MakeStandardSet();
  CUrlFilter filter;
  Start(filter, 0);
  auto config = boost::make_shared<TestConfig>();
  CUrlFilterResult result;
  filter.Check(config, std::u16string(u"http://gamble.example/\u4e2d\u00e9"), {}, result);
  EXPECT_EQ(result.GetVerdict(), 7);
  EXPECT_EQ(result.GetCategory(), 5);
  config->black = {u"x.example/caf\u00e9"};
  filter.Check(config, std::u16string(u"http://x.example/caf\u00e9"), {}, result);
  EXPECT_EQ(result.GetCategory(), 15);
}

TEST_F(UrlFilter, BeforeInitOnlyTheUserListsAct) {
  MakeStandardSet();
  CUrlFilter filter;
  filter.SetResolver(nullptr);
  auto config = boost::make_shared<TestConfig>();
  config->black = {u"b.example"};
  EXPECT_EQ(Check(filter, config, "http://b.example/"), std::make_pair(7, 15));
  EXPECT_EQ(Check(filter, config, "http://mal.example/"), std::make_pair(0, -1));
  filter.Terminate();  // nothing to stop
}

TEST_F(UrlFilter, AFailedSettingReadEndsTheCheckWithNoVerdict) {
  MakeStandardSet();
  CUrlFilter filter;
  Start(filter, 0);
  for (const char* what : {"mode", "switch", "white", "black", "trust"}) {
    SCOPED_TRACE(what);
    auto config = boost::make_shared<TestConfig>();
    config->failOn = what;
    CUrlFilterResult result;
    // The result starts with a foreign verdict, so 0 and -1 afterwards show that the check clears
    // it before the error leaves. The host is in malware.cnx, so a failed list read must not fall
    // through to the categories either.
    result.Set(7, 3);
    EXPECT_THROW(filter.Check(config, std::string("http://mal.example/"), {}, result), std::runtime_error);
    EXPECT_EQ(result.GetVerdict(), 0);
    EXPECT_EQ(result.GetCategory(), -1);
  }
}

TEST_F(UrlFilter, ReloadsTakeUpAddedReplacedAndRemovedFiles) {
  CUrlFilter filter;
  Start(filter, 1);
  auto config = boost::make_shared<TestConfig>();
  auto category = [&](const char* url) { return Check(filter, config, url).second; };
  EXPECT_EQ(category("http://a.example/"), -1);
  ASSERT_TRUE(Make("g.cnx", "gamble", {"a.example"}));
  // Reloads run on a timer thread, so changes are waited for. The empty folder at Init is no
  // error, and the first file is picked up later.
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://a.example/") == 5; }));
  // Replaced: the new content.
  ASSERT_TRUE(Make("g.cnx", "gamble", {"b.example"}));
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://b.example/") == 5; }));
  // No wait is needed: the tables are swapped whole, so once the new host hits, the old one is
  // gone.
  EXPECT_EQ(category("http://a.example/"), -1);
  // A half-written update keeps the database the file gave before.
  std::string good = testkit::ReadFile(folder_ + "/g.cnx");
  // Half an image fails its checks. The pause of 2500 ms leaves room for two reloads at a period
  // of one second, so the unchanged answer is not simply a reload that has not run yet.
  ASSERT_TRUE(testkit::WriteFile(folder_ + "/g.cnx", good.substr(0, good.size() / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(category("http://b.example/"), 5);
  // The name decides the category, not the file name.
  ASSERT_TRUE(Make("g.cnx", "malware", {"b.example"}));
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://b.example/") == 0; }));
  // Removed: gone at the next reload.
  ASSERT_EQ(std::remove((folder_ + "/g.cnx").c_str()), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return category("http://b.example/") == -1; }));
  filter.Terminate();
}

TEST_F(UrlFilter, AFolderThatCannotBeListedKeepsTheTableWhole) {
  ASSERT_TRUE(Make("m.cnx", "malware", {"m.example"}));
  ASSERT_TRUE(Make("g.cnx.gz", "gamble", {"g.example"}));
  CUrlFilter filter;
  Start(filter, 1);
  auto config = boost::make_shared<TestConfig>();
  ASSERT_EQ(Check(filter, config, "http://g.example/").second, 5);
  // The folder becomes something that is no folder; the reloads fail on the timer thread.
  std::filesystem::rename(folder_, root_ / "moved");
  // Moving the folder away alone would not fail: for a path that does not exist the parent's files
  // are listed. A FIFO at that path makes the listing throw.
  ASSERT_EQ(mkfifo(folder_.c_str(), 0600), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(filter.DatabaseCount(), 2u);
  EXPECT_EQ(Check(filter, config, "http://m.example/").second, 0);
  EXPECT_EQ(Check(filter, config, "http://g.example/").second, 5);
  // The next period that can list the folder goes on.
  std::remove(folder_.c_str());
  std::filesystem::rename(root_ / "moved", folder_);
  // With m.cnx gone, a successful reload has to bring the count from 2 to 1. Without this change a
  // table that was reloaded and one that was merely kept would look alike.
  std::remove((folder_ + "/m.cnx").c_str());
  EXPECT_TRUE(testkit::WaitFor([&] { return filter.DatabaseCount() == 1; }));
  filter.Terminate();
}

TEST_F(UrlFilter, InitOnAFolderThatCannotBeListedThrowsAndStartsNoReloads) {
  std::string fifo = root_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  CUrlFilter filter;
  // Init hands the error to its caller, whereas a reload on the timer thread keeps the old table
  // and tries again. Terminate has to cope with a filter whose Init failed.
  EXPECT_THROW(filter.Init(W(fifo), 1), std::filesystem::filesystem_error);
  filter.Terminate();
}

TEST_F(UrlFilter, PeriodZeroLoadsOnce) {
  ASSERT_TRUE(Make("m.cnx", "malware", {"m.example"}));
  CUrlFilter filter;
  Start(filter, 0);
  ASSERT_TRUE(Make("g.cnx", "gamble", {"g.example"}));
  // Long enough for two reloads at the shortest period used here, so the count of 1 shows that
  // none ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_EQ(filter.DatabaseCount(), 1u);
  filter.Terminate();
}

TEST_F(UrlFilter, ANamedFileIsListedInBothPasses) {
  ASSERT_TRUE(Make("m.cnx", "malware", {"m.example"}));
  ASSERT_TRUE(Make("g.cnx.gz", "gamble", {"g.example"}));
  CUrlFilter filter;
  // A path to a file lists that file whatever its extension, plus the matching files in its
  // folder. The ".cnx" pass gives m.cnx; the ".cnx.gz" pass gives m.cnx again and g.cnx.gz, and
  // the gzip reader passes plain images, so three are loaded.
  Start(filter, 0, folder_ + "/m.cnx");
  // m.cnx plain, m.cnx through the gzip reader, and g.cnx.gz.
  EXPECT_EQ(filter.DatabaseCount(), 3u);
}

TEST_F(UrlFilter, ChecksRunWhileReloadsSwapTheTable) {
  ASSERT_TRUE(Make("m.cnx", "malware", {"m.example"}));
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("h" + std::to_string(i) + ".example");
  many.push_back("g.example");
  ASSERT_TRUE(Make("g.cnx.gz", "gamble", many));
  CUrlFilter filter;
  Start(filter, 1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0}, checks{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&, t] {
      auto config = boost::make_shared<TestConfig>();
      config->black = {u"black" + std::u16string(1, static_cast<char16_t>(u'a' + t)) + u".example"};
      while (!stop) {
        // The three answers are the same before and after each reload, so a single differing one
        // means that a check saw a table that was empty or only partly filled.
        if (Check(filter, config, "http://x.m.example/").second != 0) ++wrong;
        if (Check(filter, config, "http://g.example/p").second != 5) ++wrong;
        if (Check(filter, config, "http://clean.example/").second != -1) ++wrong;
        ++checks;
      }
    });
  // The files are rewritten (always with the same hosts) while the checks run.
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // m.example is in each version and only the extra host changes. A reload that meets a
    // half-written file keeps the former database, so the answers hold then too.
    ASSERT_TRUE(Make("m.cnx", "malware", {"m.example", "r" + std::to_string(round) + ".example"}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  stop = true;
  for (auto& t : threads) t.join();
  filter.Terminate();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(checks, 16);
}

TEST_F(UrlFilter, TerminateDuringAReloadWaitsForItAndKeepsTheTable) {
  std::vector<std::string> many;
  for (int i = 0; i < 20000; ++i) many.push_back("h" + std::to_string(i) + ".example/p" + std::to_string(i));
  for (int f = 0; f < 6; ++f) ASSERT_TRUE(Make("g" + std::to_string(f) + ".cnx.gz", "gamble", many));
  CUrlFilter filter;
  Start(filter, 1);
  ASSERT_EQ(filter.DatabaseCount(), 6u);
  // The first reload begins a second after Init; stop while it is likely to run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  filter.Terminate();
  // The files are still there, so both the old and the new table hold six databases; another count
  // would mean that a reload was cut off halfway.
  EXPECT_EQ(filter.DatabaseCount(), 6u);
  auto config = boost::make_shared<TestConfig>();
  EXPECT_EQ(Check(filter, config, "http://h17.example/p17").second, 5);
  // No more reloads after Terminate.
  for (int f = 0; f < 6; ++f) std::remove((folder_ + "/g" + std::to_string(f) + ".cnx.gz").c_str());
  // Longer than a full period, so a timer still running would have noticed the removed files and
  // dropped the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(filter.DatabaseCount(), 6u);
}
