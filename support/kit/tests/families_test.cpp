// Both families' kits linked into one program (as in the scanning service):
// they are one implementation, so every class has one definition.
#include <atomic>
#include <type_traits>

#include <gtest/gtest.h>

#include "qvn/kit.h"
#include "support/string_helpers.h"
#include "support/threads.h"

namespace {

class Counter : public QVN::CQueueThread {
 public:
  std::atomic<int> seen{0};
  ~Counter() override { Stop(); }

 protected:
  void OnMessage(QVN::CMessage*) override { ++seen; }
};

class Listener : public QVN::TimerEventsListener {
 public:
  std::atomic<int> fired{0};
  std::int32_t OnTimer(std::uint32_t) override {
    ++fired;
    return 0;
  }
};

TEST(KitFamilies, OneKitServesBothFamilies) {
  Counter t;
  t.Start();
  for (int i = 0; i < 100; ++i) t.Push(new QVN::CQueueThread::CInitMessage());
  t.Stop();
  EXPECT_EQ(t.seen.load(), 100);

  Listener l;
  QVN::CTimerThread timer(std::chrono::milliseconds(5));
  timer.AddListener(&l, 1, false);
  timer.Start();
  for (int i = 0; i < 2000 && l.fired.load() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  timer.Stop();
  EXPECT_EQ(l.fired.load(), 1);
  EXPECT_EQ(QVN::StringHelpers::ConvertToNarrow(u"ok", QVN::StringHelpers::GetUtf8Locale()), "ok");
}

}  // namespace
