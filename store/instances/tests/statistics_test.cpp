// The traffic statistics sets over a real statistics manager (with a short
// tick) and the store instance's tree: what is published where, what resets a
// setting, and who may remove a published value.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "instance_fixture.h"
#include "kvdinstances/statistics.h"
#include "kvdstore/core_impl.h"
#include "manager.h"
#include "testkit/testkit.h"

using namespace QVN;
using namespace QVN::KVD;

namespace {

// Feeds counts into the statistics sets and checks the variables that appear in the store's tree.
// SetUp creates the statistics manager first and hands it to the App before Start, since the store
// instance gets its own set from there. Counts reach the tree only with the manager's reports, one
// every 300 ms (60 ticks of 5 ms), so the tests poll with WaitValue or sleep through several
// reports. TearDown ends the App before it releases the manager that the App uses.
class KvdStatisticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() + "/store";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
    // 60 ticks make one report.
    container = new statman::ContainerImpl(std::chrono::milliseconds(5));
    // The interfaces obtained here and on the next line are held until TearDown, which releases
    // them in reverse order.
    ASSERT_EQ(0, container->GetInterface(statman::IID_InstanceManager, &instances));
    ASSERT_EQ(0, instances->GetStatisticsManager("KVD", &manager));
    app = std::make_unique<kvdtest::App>(dir);
    app->statistics = manager;
    ASSERT_EQ(0u, app->Start());
  }
  void TearDown() override {
    app->Stop();
    app.reset();
    manager->Release();
    instances->Release();
    container->Release();
  }

  // Waits until the variable holds the value (any integer type).
  bool WaitValue(const std::string& path, std::uint64_t want, std::uint64_t* last) {
    return testkit::WaitFor(
        [&] {
          // Looked up again on each try, because the variable does not exist before the first
          // report that publishes it.
          VariablePtr v = app->store.Find(path);
          if (!v) return false;
          std::shared_lock<EntityMutex> l(v->GetLock());
          std::uint64_t u64 = 0;
          std::uint32_t u32 = 0;
          // The wider type is tried first and the 32-bit one only if that is refused, so one
          // helper serves both kinds of counter.
          if (v->GetUInt64(u64) == RC_OK) *last = u64;
          else if (v->GetUInt32(u32) == RC_OK) *last = u32;
          else return false;
          // last keeps the latest value read, so a caller can show it when the wait runs out.
          return *last == want;
        },
        std::chrono::seconds(20));
  }

  // source names the party that asks. A missing path gives RC_NOT_FOUND, which keeps it apart from
  // a refusal.
  std::uint32_t Remove(const std::string& path, void* source) {
    EntityPtr e;
    if (app->GetCore()->FindEntity(path, &e) != RC_OK) return RC_NOT_FOUND;
    return e->Remove(source, 0, 0);
  }

  testkit::TempRoot root;
  std::string dir;
  statman::Container* container = nullptr;
  statman::InstanceManager* instances = nullptr;
  statman::StatisticsManager* manager = nullptr;
  std::unique_ptr<kvdtest::App> app;
};

TEST_F(KvdStatisticsTest, StoreSetCountsTrafficAndInstances) {
  std::shared_ptr<KVDStatistics> s = app->StoreInstance()->GetStatistics();
  ASSERT_TRUE(s);
  const std::string base = "/KVD_1.0/Application Statistics/Connections/MB/";
  EXPECT_EQ(s->GetBasePath(), base);
  s->CountRequest(100);
  s->CountResponse(30);
  s->CountNotification(11);
  s->CountNotificationResponse(4);
  s->CountTrace();
  s->CountInstance(true);
  s->CountInstance(true);
  s->CountInstance(false);
  // The expected totals follow from the calls above: sent is 100 + 11 = 111, received is 30 + 4 =
  // 34, all data is 111 + 34 = 145, and instances are 2 - 1 = 1.
  struct Case {
    const char* name;
    std::uint64_t value;
  } cases[] = {{"Requests_Counter", 1},      {"RequestsData_Counter", 100},
               {"ResponsesData_Counter", 30}, {"Notifications_Counter", 1},
               {"NotificationsData_Counter", 11}, {"NotificationsResponsesData_Counter", 4},
               {"Traces_Counter", 1},        {"DataSent_Counter", 111},
               {"DataRecieved_Counter", 34}, {"AllData_Counter", 145},
               {"Instances_Counter", 1},     {"RequestsData_Sum", 100}};
  std::uint64_t last = 0;
  for (const Case& c : cases) EXPECT_TRUE(WaitValue(base + c.name, c.value, &last)) << c.name << " = " << last;
  VariablePtr v = app->store.Find(base + "Requests_Counter");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetAttributes(), static_cast<std::uint32_t>(ATTR_STATISTICS));
  // Only the presence of these settings is checked, not their values.
  for (const char* setting : {"Avg", "Max", "Min"})
    EXPECT_TRUE(testkit::WaitFor([&] { return app->store.Find(base + "Requests_" + setting) != nullptr; },
                                 std::chrono::seconds(20)))
        << setting;

  // The store's own values are removed by the store only.
  kvdtest::TestAppInstance console(app.get(), "Console");
  // The refusal is tested first, since the removal on the next line takes the variable away.
  EXPECT_EQ(Remove(base + "Traces_Counter", console.Source()), static_cast<std::uint32_t>(RC_ACCESS_DENIED));
  EXPECT_EQ(Remove(base + "Traces_Counter", app->StoreInstance()->Source()), static_cast<std::uint32_t>(RC_OK));
}

TEST_F(KvdStatisticsTest, ApplicationSetKeepsItsTotalsAndIsResetByOthers) {
  kvdtest::TestAppInstance owner(app.get(), "Scanner");
  kvdtest::TestAppInstance console(app.get(), "Console");
  const std::string base = "/Scanner_1.0/Application Statistics/Connections/MB/";
  // Held by pointer so that the test can end the set while the manager and the tree live on.
  // Owner's source marks the set's own writes.
  auto s = std::make_unique<AppStatistics>(manager, app->GetCore(), "/Scanner_1.0/", owner.Source());
  s->CountRequest(10);
  s->CountRequest(20);
  std::uint64_t last = 0;
  ASSERT_TRUE(WaitValue(base + "RequestsData_Counter", 30, &last)) << last;
  // Several reports later the total stands: the owner's own writes reset nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // 1200 ms cover about four reports. If the set took its own writes for foreign ones, the total
  // of 10 + 20 = 30 would have been reset.
  ASSERT_TRUE(WaitValue(base + "RequestsData_Counter", 30, &last)) << last;

  // Another party's write resets the setting behind the value.
  VariablePtr v = app->store.Find(base + "RequestsData_Counter");
  ASSERT_TRUE(v);
  {
    // Writing needs the lock exclusively. The block releases it before WaitValue, which takes the
    // same lock to read.
    std::unique_lock<EntityMutex> l(v->GetLock());
    ASSERT_EQ(v->SetUInt64(999, console.Source(), 0), static_cast<std::uint32_t>(RC_OK));
  }
  // The 999 is not kept as a value; it only triggers the reset to 0. Requests_Counter was not
  // written to and stays at 2.
  EXPECT_TRUE(WaitValue(base + "RequestsData_Counter", 0, &last)) << last;
  EXPECT_TRUE(WaitValue(base + "Requests_Counter", 2, &last)) << last;
  EXPECT_EQ(Remove(base + "Requests_Counter", console.Source()), static_cast<std::uint32_t>(RC_ACCESS_DENIED));
  // Even the owner is refused here, whereas the store instance could remove a value of its own
  // set.
  EXPECT_EQ(Remove(base + "Requests_Counter", owner.Source()), static_cast<std::uint32_t>(RC_ACCESS_DENIED));

  // The set's end takes its variables out of the manager; the published values stay.
  s.reset();
  int type = -1;
  // The manager knows the variable without the "_Counter" ending, which names one setting of it. A
  // result other than 0 means that the name is gone.
  EXPECT_NE(manager->GetVariableType((base + "Requests").c_str(), &type), 0);
  EXPECT_TRUE(app->store.Find(base + "Requests_Counter"));
}

TEST_F(KvdStatisticsTest, NamesTheManagerRefusesAreLeftOut) {
  kvdtest::TestAppInstance owner(app.get(), "Odd");
  // A group name with a character the statistics names do not allow.
  AppStatistics s(manager, app->GetCore(), "/Odd#Name_1.0/", owner.Source());
  // Counting on a set whose names were refused must simply have no effect.
  s.CountRequest(5);
  s.CountTrace();
  // More than two reports fit into 700 ms, so a published value would have shown up by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(app->store.Find("/Odd#Name_1.0/Application Statistics/Connections/MB/Requests_Counter"));
}

}  // namespace
