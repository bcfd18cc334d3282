// Eight threads share the accessor's one search object: membership tests,
// look-ups and binds at once, with a directory restart in the middle.
#include <atomic>
#include <thread>
#include <vector>

#include "directory_fixture.h"

using namespace dirtest;

namespace {

class DirlookupThreads : public DirectoryFixture {};

TEST_F(DirlookupThreads, EightThreadsOnOneSearchObject) {
  auto a = Accessor();
  ASSERT_TRUE(a);
  const std::u16string top = Wide("cn=Top,cn=Groups," + kSuffix);
  const std::u16string sales = Wide("cn=Sales,cn=Groups," + kSuffix);
  std::atomic<int> wrong{0};
  auto work = [&](int t, int rounds) {
    componenttest::ComThread com;
    for (int i = 0; i < rounds; ++i) {
      VARIANT_BOOL yes = 0;
      const bool carol = (t + i) % 2 == 0;
      if (a->IsObjectInGroup(componenttest::Wide(carol ? u"carol" : u"bob"), componenttest::Wide(carol ? top : sales),
                             &yes) != S_OK ||
          yes != VARIANT_TRUE)
        ++wrong;
      BSTR guid = nullptr;
      if (a->GetObjectGUID(componenttest::Wide(u"dave"), &guid) != S_OK) ++wrong;
      SysFreeString(guid);
      if (i % 5 == 0 && (a->IsGCAccessible(&yes) != S_OK || yes != VARIANT_TRUE)) ++wrong;
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t, 15);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // After a restart every thread finds the directory again.
  std::string error;
  ASSERT_TRUE(slapd_.Restart(&error)) << error;
  threads.clear();
  wrong = 0;
  for (int t = 0; t < 8; ++t) threads.emplace_back(work, t, 5);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  component_->ShutDown();
}

}  // namespace
