// The statistics publisher: callers never wait for the store, the counting
// rules see every value, the store gets the latest one, and what is pending
// at unbind still reaches it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "hosting/host_support.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

// A statistics variable whose publish takes as long as the store's answer.
class SlowVariable : public QVN::statman::StatisticsVariable {
 public:
  std::uint32_t AddRef() override { return ++refs; }
  std::uint32_t Release() override { return --refs; }
  int AddEventsListener(QVN::statman::StatisticsVariableEventsListener*) override { return 0; }
  int RemoveEventsListener(QVN::statman::StatisticsVariableEventsListener*) override { return 0; }
  const char* GetName() override { return "QueueSize"; }
  int GetType() override { return QVN::statman::QVN_DATA_TYPE_UINT32; }
  int AddSetting(const char*, int, int, int, int) override { return 0; }
  int GetSettingNames(QVN::statman::StringList**) override { return 6; }
  int RemoveSetting(const char*) override { return 0; }
  int ResetSetting(const char*) override { return 0; }
  void WriteInt32(std::int32_t) override {}
  void WriteInt64(std::int64_t) override {}
  void WriteUInt32(std::uint32_t v) override {
    std::lock_guard<std::mutex> lk(mu);
    written.push_back(v);
  }
  void WriteUInt64(std::uint64_t) override {}
  void WriteFloat(float) override {}
  void WriteDouble(double) override {}
  void PublishInt32(std::int32_t) override {}
  void PublishInt64(std::int64_t) override {}
  void PublishUInt32(std::uint32_t v) override {
    ++entered;
    while (stalled.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard<std::mutex> lk(mu);
    published.push_back(v);
  }
  void PublishUInt64(std::uint64_t) override {}
  void PublishFloat(float) override {}
  void PublishDouble(double) override {}
  void PublishString(const char*) override {}
  void PublishBool(bool) override {}

  std::vector<std::uint32_t> Published() {
    std::lock_guard<std::mutex> lk(mu);
    return published;
  }
  std::size_t Written() {
    std::lock_guard<std::mutex> lk(mu);
    return written.size();
  }

  std::atomic<std::uint32_t> refs{1};
  std::atomic<bool> stalled{false};
  std::atomic<int> entered{0};
  std::mutex mu;
  std::vector<std::uint32_t> written, published;
};

CKVDPtr<QVN::statman::StatisticsVariable> Hold(SlowVariable* v) {
  CKVDPtr<QVN::statman::StatisticsVariable> p;
  p.Assign(v);
  return p;
}

TEST(StatisticsPublisher, CallersDoNotWaitForAStalledStoreAndTheLatestValueArrives) {
  SlowVariable a, b;
  vxlhost::CStatisticsPublisher pub(2);
  pub.Bind({Hold(&a), Hold(&b)});
  a.stalled = true;
  pub.Set(0, 1);  // taken by the publisher, which now waits for the store
  ASSERT_TRUE(testkit::WaitFor([&] { return a.entered.load() == 1; }));
  // Four threads count while the store does not answer: none of them waits.
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (std::uint32_t i = 0; i < 1000; ++i) pub.Set(t % 2, i);
    });
  for (auto& t : threads) t.join();
  pub.Set(0, 7);
  pub.Set(1, 9);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  // The counting rules saw every value at once.
  EXPECT_EQ(a.Written(), 2002u);
  EXPECT_EQ(b.Written(), 2001u);
  a.stalled = false;
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto pa = a.Published(), pb = b.Published();
    return !pa.empty() && pa.back() == 7 && !pb.empty() && pb.back() == 9;
  }));
  // Coalesced: far fewer round trips than values.
  EXPECT_LT(a.Published().size(), 100u);
  pub.Unbind();
  EXPECT_EQ(a.refs.load(), 1u);
  EXPECT_EQ(b.refs.load(), 1u);
}

TEST(StatisticsPublisher, UnbindPublishesWhatIsPendingThenIgnoresSets) {
  SlowVariable a;
  vxlhost::CStatisticsPublisher pub(2);
  pub.Bind({Hold(&a)});  // the second slot stays empty: nothing is published there
  EXPECT_TRUE(pub.IsBound(0));
  EXPECT_FALSE(pub.IsBound(1));
  pub.Set(1, 5);
  a.stalled = true;
  pub.Set(0, 1);
  ASSERT_TRUE(testkit::WaitFor([&] { return a.entered.load() == 1; }));
  pub.Set(0, 2);
  std::thread release([&] {
    std::this_thread::sleep_for(50ms);
    a.stalled = false;
  });
  pub.Unbind();
  release.join();
  EXPECT_EQ(a.Published(), (std::vector<std::uint32_t>{1, 2}));
  pub.Set(0, 3);  // unbound
  EXPECT_EQ(a.Written(), 2u);
  EXPECT_EQ(a.refs.load(), 1u);
}

}  // namespace
