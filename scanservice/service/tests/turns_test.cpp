// The scans' turns as a fair queue, with the default settings (no store: 8 turns, small
// objects below 1 MiB, large ones from 32 MiB): medium and large objects leave the last turn
// to small ones, and waiting requests take their turns by account in rotation, not in
// arrival order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scan_turns.h"
#include "win/utf8.h"

namespace {

using scansvc::CScanTurns;

constexpr std::uint64_t kSmallObject = 12;
constexpr std::uint64_t kMediumObject = 4ull << 20;
constexpr std::uint64_t kLargeObject = 100ull << 20;

template <typename F>
bool Within(std::chrono::milliseconds limit, F done) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Requests that wait on threads of their own and record the order of their turns.
class Waiters {
 public:
  ~Waiters() {
    for (auto& t : threads_) t.join();
  }
  void Add(const std::u16string& account, std::uint64_t size, const std::string& name) {
    const std::size_t before = CScanTurns::Get().Waiting();
    threads_.emplace_back([=] {
      const bool got = CScanTurns::Get().Enter(account, size);
      std::lock_guard<std::mutex> g(mu_);
      order_.push_back(got ? name : "busy:" + name);
    });
    // In line before the next one comes.
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return CScanTurns::Get().Waiting() > before; })) << name;
  }
  std::vector<std::string> Order() {
    std::lock_guard<std::mutex> g(mu_);
    return order_;
  }
  std::size_t Served() { return Order().size(); }

 private:
  std::mutex mu_;
  std::vector<std::string> order_;
  std::vector<std::thread> threads_;
};

TEST(ScanTurns, MediumAndLargeObjectsLeaveTheLastTurnToSmallOnes) {
  CScanTurns& turns = CScanTurns::Get();
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(turns.Enter(u"alice", kLargeObject));
  {
    Waiters w;
    // The eighth turn is neither for a large object nor for a medium one.
    w.Add(u"alice", kLargeObject, "large");
    w.Add(u"bob", kMediumObject, "medium");
    // Another account's small object goes at once.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(turns.Enter(u"carol", kSmallObject));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
    turns.Leave(CScanTurns::kSmall);
    EXPECT_EQ(0u, w.Served());
    // Each large one's end lets one of the waiting ones go.
    turns.Leave(CScanTurns::kLarge);
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return w.Served() == 1; }));
    turns.Leave(CScanTurns::kLarge);
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return w.Served() == 2; }));
    std::vector<std::string> order = w.Order();
    std::sort(order.begin(), order.end());
    EXPECT_EQ((std::vector<std::string>{"large", "medium"}), order);
  }
  for (int i = 0; i < 6; ++i) turns.Leave(CScanTurns::kLarge);
  turns.Leave(CScanTurns::kMedium);
  EXPECT_EQ(0u, turns.Waiting());
}

TEST(ScanTurns, WaitingRequestsTakeTurnsByAccountAndSize) {
  CScanTurns& turns = CScanTurns::Get();
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(turns.Enter(u"filler", kSmallObject));
  Waiters w;
  // alice comes first with four objects; bob's one and carol's small one come after.
  for (int i = 1; i <= 4; ++i) w.Add(u"alice", kMediumObject, "alice" + std::to_string(i));
  w.Add(u"bob", kMediumObject, "bob1");
  w.Add(u"carol", kSmallObject, "carol1");
  // One turn at a time comes free: the first is carol's, the next is kept for small objects,
  // then each goes to a medium one.
  turns.Leave(CScanTurns::kSmall);
  ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return w.Served() == 1; }));
  turns.Leave(CScanTurns::kSmall);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, w.Served());
  for (std::size_t n = 2; n <= 6; ++n) {
    turns.Leave(CScanTurns::kSmall);
    ASSERT_TRUE(Within(std::chrono::seconds(5), [&] { return w.Served() == n; })) << n;
  }
  // The size classes in rotation (small first), in each the accounts in rotation.
  const std::vector<std::string> expected = {"carol1", "alice1", "bob1", "alice2", "alice3", "alice4"};
  EXPECT_EQ(expected, w.Order());
  turns.Leave(CScanTurns::kSmall);
  for (int i = 0; i < 6; ++i) turns.Leave(i == 0 ? CScanTurns::kSmall : CScanTurns::kMedium);
  EXPECT_EQ(0u, turns.Waiting());
}

// A file of the given size in a folder of the test's own, and its name as a request brings
// it: UTF-16 with its NUL, as the service copies it from the call.
class Files {
 public:
  Files() {
    char tmpl[] = "/tmp/scanturns.XXXXXX";
    folder_ = ::mkdtemp(tmpl) ? tmpl : "";
  }
  ~Files() {
    for (const auto& f : made_) ::unlink(f.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }
  std::u16string Make(const std::string& name, std::uint64_t size) {
    const std::string path = folder_ + "/" + name;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    if (fd >= 0) {
      EXPECT_EQ(0, ::ftruncate(fd, static_cast<off_t>(size))) << path;
      ::close(fd);
    }
    made_.push_back(path);
    return vxl::FromUtf8(path);
  }

 private:
  std::string folder_;
  std::vector<std::string> made_;
};

std::uint64_t SizeOfNamed(const std::u16string& name) {
  std::vector<char16_t> copy(name.begin(), name.end());
  copy.push_back(0);
  return scansvc::TurnSize(copy.data(), ~std::uint64_t(0), true);
}

TEST(ScanTurns, AnObjectNamedByItsFileHasTheFilesSize) {
  Files files;
  EXPECT_EQ(kMediumObject, SizeOfNamed(files.Make("medium.eml", kMediumObject)));
  EXPECT_EQ(kSmallObject, SizeOfNamed(files.Make("small name \xc3\xa9.eml", kSmallObject)));
  EXPECT_EQ(0u, SizeOfNamed(files.Make("empty", 0)));
  EXPECT_EQ(0u, SizeOfNamed(u"/tmp/no such folder here/x"));
  EXPECT_EQ(0u, SizeOfNamed(u""));
  EXPECT_EQ(0u, scansvc::TurnSize(nullptr, ~std::uint64_t(0), true));
  // A buffer is its own size.
  EXPECT_EQ(kMediumObject, scansvc::TurnSize("x", kMediumObject, false));
}

// Large mails named by their files hold every turn but the last: a small mail's check takes
// that one and ends while they are still scanned, and the next large one waits.
TEST(ScanTurns, ASmallObjectEndsWhileLargeOnesNamedByFilesAreHeld) {
  Files files;
  CScanTurns& turns = CScanTurns::Get();
  std::vector<std::u16string> large;
  for (int i = 0; i < 8; ++i) large.push_back(files.Make("large" + std::to_string(i) + ".eml", kMediumObject));
  const std::u16string small = files.Make("small.eml", kSmallObject);
  std::vector<CScanTurns::SizeClass> held;
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t size = SizeOfNamed(large[i]);
    held.push_back(turns.ClassOf(size));
    ASSERT_TRUE(turns.Enter(u"load" + vxl::FromUtf8(std::to_string(i)), size)) << i;
  }
  {
    Waiters w;
    w.Add(u"load7", SizeOfNamed(large[7]), "large7");
    std::vector<std::string> order;
    const std::uint64_t size = SizeOfNamed(small);
    ASSERT_TRUE(turns.Enter(u"alice", size));
    order.push_back("small began");
    turns.Leave(turns.ClassOf(size));
    order.push_back("small ended");
    for (const auto& name : w.Order()) order.push_back(name);
    EXPECT_EQ((std::vector<std::string>{"small began", "small ended"}), order);
    // The first large one's end lets the waiting one go.
    turns.Leave(held.front());
    EXPECT_TRUE(Within(std::chrono::seconds(5), [&] { return w.Served() == 1; }));
  }
  for (std::size_t i = 1; i < held.size(); ++i) turns.Leave(held[i]);
  turns.Leave(CScanTurns::kMedium);
  EXPECT_EQ(0u, turns.Waiting());
}

}  // namespace
