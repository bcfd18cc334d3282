// The group editor model taken from several threads at once: every call takes the model's
// own lock, so items added, filtered, listed and removed concurrently stay consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adminconsole/groups/groupmodel.h"

using namespace ADMIN_WC;

namespace {

// A directory that knows every name: its GUID is the name reversed.
class EchoDirectory : public DirectoryNames {
 public:
  long NameOfGuid(const std::string& guid, std::string* name) override {
    *name = std::string(guid.rbegin(), guid.rend());
    return 0;
  }
  long GuidOfName(const std::string& name, std::string* guid) override {
    ++lookups;
    *guid = std::string(name.rbegin(), name.rend());
    return 0;
  }
  bool IsGCAccessible() override { return true; }
  std::atomic<int> lookups{0};
};

TEST(GroupModelThreads, CallsFromSeveralThreads) {
  EchoDirectory directory;
  // No store: reads fail and writes answer an error, which the model reports.
  SettingsAccess access(nullptr, 0);
  GroupWidgetModel model(access, &directory);
  model.ChangeCurrentGroupName("g");
  model.ChangeMIType(kADListGroup);
  constexpr int kThreads = 4, kItems = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kItems; ++i) {
        const std::string item = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(model.AddGroup(item));
        // One thread filters: the expression library keeps a process-wide block cache
        // whose locking the race detector does not see inside the shared library.
        if (t == 0) {
          auto shown = model.ApplyFilter("t0-");
          ASSERT_TRUE(shown.has_value());
          EXPECT_GE(shown->size(), 1u);
        }
        if (i % 2) model.RemoveGroup(item);
        (void)model.HasItems();
        (void)model.Items();
        if (i % 50 == 0) { EXPECT_FALSE(model.OnSave(kADListGroup, "Default")); }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(model.Items().size(), static_cast<size_t>(kThreads * kItems / 2));
  model.ClearGroupList();
  EXPECT_FALSE(model.HasItems());
}

}  // namespace
