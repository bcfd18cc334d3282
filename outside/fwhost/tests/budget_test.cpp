// The budget of client places: the whole process's count, each listener's reserve and
// share, each account's share of one listener and of all of them.
#include "budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using fwhost::ConnectionBudget;
using Outcome = ConnectionBudget::Outcome;

const ConnectionBudget::Account kA = ConnectionBudget::LocalAccount(65534);
const ConnectionBudget::Account kB = ConnectionBudget::LocalAccount(0);
const ConnectionBudget::Account kC = ConnectionBudget::AddressAccount(0x0A000001);

// Each case fills the budget with `take` clients of (listener, account) that stay, then
// asks for one more of each `probe`.
TEST(FwhostBudget, FloodsLeaveRoomForOtherListenersAndAccounts) {
  struct Take {
    int listener;
    ConnectionBudget::Account account;
    int count;
  };
  struct Probe {
    int listener;
    ConnectionBudget::Account account;
    Outcome expected;
  };
  const struct Case {
    const char* name;
    unsigned total, per_listener, per_account;
    int listeners;
    std::vector<Take> take;
    std::vector<Probe> probe;
  } cases[] = {
      {"one account stops at its share of a listener",
       100, 50, 25, 2, {{0, kA, 25}}, {{0, kA, ConnectionBudget::kAccountFull}, {0, kB, ConnectionBudget::kTaken}}},
      {"one account stops at a listener's share over all listeners",
       100, 50, 25, 4, {{0, kA, 25}, {1, kA, 25}}, {{2, kA, ConnectionBudget::kAccountFull}, {2, kB, ConnectionBudget::kTaken}}},
      {"a listener stops at its share whoever floods it",
       100, 50, 25, 2, {{0, kA, 25}, {0, kB, 25}}, {{0, kC, ConnectionBudget::kListenerFull}, {1, kC, ConnectionBudget::kTaken}}},
      {"two flooded listeners leave the others their reserves",
       120, 60, 30, 4, {{0, kA, 30}, {0, kB, 30}, {1, kA, 15}, {1, kC, 15}},
       {{1, kC, ConnectionBudget::kSharedFull}, {2, kB, ConnectionBudget::kTaken}, {3, kC, ConnectionBudget::kTaken}}},
      {"past the reserves the shared places run out first",
       120, 60, 60, 4, {{0, kA, 60}, {1, kB, 30}}, {{1, kB, ConnectionBudget::kSharedFull}, {2, kC, ConnectionBudget::kTaken}}},
      {"the whole budget ends every listener",
       4, 4, 4, 1, {{0, kA, 4}}, {{0, kB, ConnectionBudget::kFull}}},
      {"places without an account count only for the listener and the budget",
       100, 50, 1, 2, {{0, ConnectionBudget::kNoAccount, 10}}, {{0, ConnectionBudget::kNoAccount, ConnectionBudget::kTaken}, {0, kA, ConnectionBudget::kTaken}}},
  };
  for (const Case& c : cases) {
    ConnectionBudget budget(c.total, c.per_listener, c.per_account);
    std::vector<std::unique_ptr<ConnectionBudget::Listener>> ls;
    for (int i = 0; i < c.listeners; ++i) {
      ls.push_back(std::make_unique<ConnectionBudget::Listener>());
      budget.Add(*ls.back());
    }
    for (const Take& t : c.take)
      for (int i = 0; i < t.count; ++i)
        ASSERT_EQ(budget.Take(*ls[t.listener], t.account), ConnectionBudget::kTaken) << c.name << " #" << i;
    for (const Probe& p : c.probe) EXPECT_EQ(budget.Take(*ls[p.listener], p.account), p.expected) << c.name;
  }
}

// A place given back is free again, for the listener, the account and the budget.
TEST(FwhostBudget, PlacesGivenBackAreFreeAgain) {
  ConnectionBudget budget(4, 4, 2);
  ConnectionBudget::Listener l;
  budget.Add(l);
  ASSERT_EQ(budget.Take(l, kA), ConnectionBudget::kTaken);
  ASSERT_EQ(budget.Take(l, kA), ConnectionBudget::kTaken);
  EXPECT_EQ(budget.Take(l, kA), ConnectionBudget::kAccountFull);
  budget.Give(l, kA);
  EXPECT_EQ(budget.Take(l, kA), ConnectionBudget::kTaken);
  ASSERT_EQ(budget.Take(l, kB), ConnectionBudget::kTaken);
  ASSERT_EQ(budget.Take(l, kB), ConnectionBudget::kTaken);
  EXPECT_EQ(budget.Take(l, kC), ConnectionBudget::kFull);
  budget.Force(l, kC);  // a connection that changes hands is counted anyway
  budget.Give(l, kC);
  budget.Give(l, kB);
  EXPECT_EQ(budget.Take(l, kC), ConnectionBudget::kTaken);
}

}  // namespace
