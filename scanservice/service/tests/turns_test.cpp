// The scans' turns as a fair queue, with the default settings (no store: 8 turns, small
// objects below 1 MiB, large ones from 32 MiB): medium and large objects leave the last turn
// to small ones, and waiting requests take their turns by account in rotation, not in
// arrival order.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "scan_turns.h"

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

}  // namespace
