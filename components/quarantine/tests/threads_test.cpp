// quarstore in process, moves from several threads at once: every object is
// filed under its own caller's quarantine code (the move lock keeps the
// library's application code to one move at a time).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "engine_run.h"
#include "quarantine/interfaces.h"
#include "quarantineclient/quarantiner.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// A new CQuarantiner has an implementation of its own, so the code set here changes no other
// client's. The listing keeps only entries of that code in a map by id, so the size is the number
// of distinct ids.
size_t Count(uint32_t code) {
  QVN::CQuarantiner c;
  c.SetApplication(static_cast<VexlorScan_app_t_>(code));
  QVN::QuarantinedList l;
  c.GetQuarantinedList(l);
  return l.size();
}

TEST(QuarstoreThreads, MovesOfTwoCallersAtOnce) {
  testkit::TempRoot root;
  hostingtest::StoreProgram store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  testkit::StoreConsole console;
  ASSERT_TRUE(console.Connect(store));
  // The two codes must differ, or the counts at the end could not tell the callers' objects apart.
  ASSERT_EQ(console.SetInt32("/AppTen_1.0/Application Settings/QuarantineAppCode", 10), 0u);
  ASSERT_EQ(console.SetInt32("/AppEleven_1.0/Application Settings/QuarantineAppCode", 11), 0u);
  RegisterModules({"libquarstore.so"});
  qrtest::EngineRun engine(root);
  ASSERT_TRUE(engine.Start()) << engine.Output();
  ComThread com;
  ComPtr<IVXLComponent> c;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLQuarantine, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IVXLComponent>(),
                             c.PutVoid()),
            S_OK);
  ASSERT_EQ(c->Initialize(), S_OK);
  ComPtr<IVXLQuarantine> q;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLQuarantine>(), q.PutVoid()), S_OK);

  // Even thread numbers move for one application and odd ones for the other, so kThreads must stay
  // even for equal shares.
  constexpr int kThreads = 8, kMoves = 6;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      ComThread thread_com;
      const std::string app = t % 2 ? "AppEleven_1.0" : "AppTen_1.0";
      for (int i = 0; i < kMoves; ++i) {
        const std::string bytes = "object " + std::to_string(t) + "/" + std::to_string(i);
        // All threads call through the one q, so their moves overlap on the same object.
        HRESULT hr = q->MoveToQuarantineSync(Bytes(app), Wide(u"o.bin"), Wide(u"s"), Wide(u"d"), Wide(u"p"),
                                             Wide(u"v"), Bytes(bytes), VARIANT_FALSE);
        // A fatal assertion here would leave only the lambda, so failures are counted and checked
        // after the join.
        if (hr != S_OK) ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  // 8 / 2 * 6 = 24 objects for each code. One filed under the other caller's code leaves a count
  // short even when its move returned S_OK.
  EXPECT_EQ(static_cast<size_t>(kThreads / 2 * kMoves), Count(10));
  EXPECT_EQ(static_cast<size_t>(kThreads / 2 * kMoves), Count(11));
  EXPECT_EQ(c->ShutDown(), S_OK);
}

}  // namespace
