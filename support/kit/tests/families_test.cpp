// Both families' kits linked into one program (as in the scanning service):
// they are one implementation, so every class has one definition.
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <string>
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

  // One definition: the kit's classes the program uses are the shared kit
  // library's, not a copy of their own in either family's code.
  for (const char* vtable : {"_ZTVN3QVN12CTimerThreadE", "_ZTVN3QVN12CQueueThreadE"}) {
    SCOPED_TRACE(vtable);
    void* found = ::dlsym(RTLD_DEFAULT, vtable);
    ASSERT_NE(found, nullptr);
    Dl_info info{};
    ASSERT_NE(::dladdr(found, &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    EXPECT_NE(std::string(info.dli_fname).find("libqvnkit.so"), std::string::npos) << info.dli_fname;
  }
  // The timer made here runs on the shared library's code: its virtual table
  // is that library's (the address point follows the offset and the type info).
  void* vptr = nullptr;
  std::memcpy(&vptr, static_cast<void*>(&timer), sizeof vptr);
  EXPECT_EQ(vptr, static_cast<void*>(static_cast<char*>(::dlsym(RTLD_DEFAULT, "_ZTVN3QVN12CTimerThreadE")) +
                                     2 * sizeof(void*)));
}

}  // namespace
