// The store's lines about refused peers: one a period per source, with the count of the
// refusals in between on the next line.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kvdsessions/sessions.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;
using QVN::KVD::RefusalLog;

namespace {

TEST(RefusalLog, OneLineAPeriodPerSourceAndTheCountOnTheNext) {
  RefusalLog log(1h);
  std::string count = "?";
  const struct {
    const char* kind;
    const char* source;
    bool logged;
  } cases[] = {
      {"login", "uid 65534", true},  {"login", "uid 65534", false},        {"login", "uid 65534", false},
      {"login", "uid 1000", true},   {"login", "address '10.0.0.7'", true}, {"login", "uid 1000", false},
      {"application", "uid 65534", true}, {"application", "uid 65534", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(log.Admit(c.kind, c.source, &count), c.logged) << c.source;
    EXPECT_EQ(count, "") << c.source;
  }
  // A short period: the next line of a source says how many it passed over.
  RefusalLog quick(50ms);
  ASSERT_TRUE(quick.Admit("login", "uid 65534", &count));
  int passed = 0;
  ASSERT_TRUE(testkit::WaitFor([&] {
    if (quick.Admit("login", "uid 65534", &count)) return true;
    ++passed;
    return false;
  }, 30s, 1ms));
  if (passed == 0) {
    EXPECT_EQ(count, "");
  } else {
    EXPECT_EQ(count, " (" + std::to_string(passed) + " more refusal" + (passed == 1 ? "" : "s") +
                         " from uid 65534 since the line before)");
  }
}

TEST(RefusalLog, SourcesAreBounded) {
  RefusalLog log(1h, 3);
  for (const char* s : {"a", "b", "c"}) EXPECT_TRUE(log.Admit("login", s, nullptr));
  EXPECT_FALSE(log.Admit("login", "a", nullptr));
  // Full of sources within their period: a new one gets its line, and is not remembered.
  EXPECT_TRUE(log.Admit("login", "d", nullptr));
  EXPECT_TRUE(log.Admit("login", "d", nullptr));
  EXPECT_FALSE(log.Admit("login", "b", nullptr));
}

}  // namespace
