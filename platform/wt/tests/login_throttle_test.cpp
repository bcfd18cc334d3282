// The console's own count of failed log-ins: per browser account and user, and
// never up to the store's own limit for a user.
#include <Wt/LoginThrottle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Wt::LoginThrottle;

TEST(LoginThrottle, GuessesSlowTheGuesserAndNeverReachTheStoresLimit) {
  enum What { kFail, kGood, kAllowed, kRefused };
  struct Step {
    What what;
    const char* account;
    const char* user;
  };
  const struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a guesser stops at its limit",
       {{kFail, "uid 65534", "root"}, {kFail, "uid 65534", "root"}, {kAllowed, "uid 65534", "root"},
        {kFail, "uid 65534", "root"}, {kRefused, "uid 65534", "root"}}},
      {"another account, another user and another address go on",
       {{kFail, "uid 65534", "root"}, {kFail, "uid 65534", "root"}, {kFail, "uid 65534", "root"},
        {kAllowed, "uid 1000", "root"}, {kAllowed, "10.0.0.7", "root"}, {kAllowed, "uid 65534", "two"}}},
      {"a good log-in clears the browser's count, not what reached the store",
       {{kFail, "uid 65534", "root"}, {kFail, "uid 65534", "root"}, {kGood, "uid 65534", "root"},
        {kFail, "uid 65534", "root"}, {kAllowed, "uid 65534", "root"}, {kFail, "uid 65534", "root"},
        {kRefused, "uid 65534", "root"}, {kRefused, "uid 1000", "root"}}},
      {"guessers together stop one short of the store's limit",
       {{kFail, "uid 65534", "root"}, {kFail, "uid 65534", "root"}, {kFail, "uid 1000", "root"},
        {kFail, "uid 1000", "root"}, {kRefused, "uid 1001", "root"}, {kAllowed, "uid 1001", "two"}}},
  };
  for (const Case& c : cases) {
    LoginThrottle::Settings s;
    s.limit = 3;
    s.storeLimit = 5;
    LoginThrottle t(s);
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(std::string(c.name) + " #" + std::to_string(i++));
      switch (step.what) {
        case kFail: t.Failed(step.account, step.user); break;
        case kGood: t.Succeeded(step.account, step.user); break;
        case kAllowed: EXPECT_TRUE(t.Allowed(step.account, step.user)); break;
        case kRefused: EXPECT_FALSE(t.Allowed(step.account, step.user)); break;
      }
    }
  }
}

// Back-offs pass: a browser's lockout ends, and the store's count is forgotten as the
// store forgets it.
TEST(LoginThrottle, BackOffsEnd) {
  LoginThrottle::Settings s;
  s.limit = 2;
  s.lockout = std::chrono::milliseconds(50);
  s.storeLimit = 3;
  s.storeLockout = std::chrono::milliseconds(50);
  LoginThrottle t(s);
  t.Failed("uid 65534", "root");
  t.Failed("uid 65534", "root");
  EXPECT_FALSE(t.Allowed("uid 65534", "root"));
  EXPECT_FALSE(t.Allowed("uid 0", "root"));  // two failures of three reached the store
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!t.Allowed("uid 65534", "root") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(t.Allowed("uid 65534", "root"));
  EXPECT_TRUE(t.Allowed("uid 0", "root"));
}

// Failures with a new user name each (one guesser, one name a try): both counts stay at
// their bound, the entry touched longest ago going first, while what was touched since holds.
TEST(LoginThrottle, CountsStayBoundedAndPutTheOldestOut) {
  LoginThrottle::Settings s;
  s.limit = 3;
  s.storeLimit = 5;
  s.maxEntries = 8;
  LoginThrottle t(s);
  for (int i = 0; i < 3; ++i) t.Failed("uid 65534", "root");
  ASSERT_FALSE(t.Allowed("uid 65534", "root"));
  for (int i = 0; i < 7; ++i) t.Failed("uid 65534", "name" + std::to_string(i));
  EXPECT_FALSE(t.Allowed("uid 65534", "root"));  // 7 newer entries: still there
  EXPECT_EQ(t.Sizes(), std::make_pair(std::size_t{8}, std::size_t{8}));
  for (int i = 7; i < 100000; ++i) t.Failed("uid 65534", "name" + std::to_string(i));
  EXPECT_EQ(t.Sizes(), std::make_pair(std::size_t{8}, std::size_t{8}));
  EXPECT_TRUE(t.Allowed("uid 65534", "root"));  // the oldest went out
  // The newest are counted still: two more failures of the last name lock it.
  t.Failed("uid 65534", "name99999");
  EXPECT_TRUE(t.Allowed("uid 65534", "name99999"));
  t.Failed("uid 65534", "name99999");
  EXPECT_FALSE(t.Allowed("uid 65534", "name99999"));

  // User names as long as a request: each counted apart, however alike.
  const std::string a(100000, 'a'), b = a + "b";
  for (int i = 0; i < 3; ++i) t.Failed("uid 65534", a);
  EXPECT_FALSE(t.Allowed("uid 65534", a));
  EXPECT_TRUE(t.Allowed("uid 65534", b));
  EXPECT_TRUE(t.Allowed("uid 1000", a));
  t.Succeeded("uid 65534", a);
  EXPECT_TRUE(t.Allowed("uid 65534", a));
}

}  // namespace
