// incidentlog in process, incidents from several threads at once: each is
// written once, whole.
#include <sqlite3.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "component_fixture.h"
#include "incidents/interfaces.h"
#include "store_setup.h"

using namespace componenttest;
using vxl::com::ComPtr;

namespace {

// One registrator object, created in process, is shared by eight threads that all call it through
// the same pointer. The test then looks at the stored traces from two sides: their number shows a
// lost call, and the set of distinct names shows a doubled or damaged record.
TEST(IncidentsThreads, DirectCallsFromManyThreads) {
  testkit::TempRoot root;
  hostingtest::StoreProgram store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  RegisterModules({"libincidentlog.so"});
  ComThread com;
  ComPtr<IVXLComponent> c;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLIncidentsRegistrator, nullptr, CLSCTX_INPROC_SERVER,
                             vxl::com::IidOf<IVXLComponent>(), c.PutVoid()),
            S_OK);
  ASSERT_EQ(c->Initialize(), S_OK);
  ComPtr<IVXLIncidentsRegistrator> r;
  ASSERT_EQ(c->QueryInterface(vxl::com::IidOf<IVXLIncidentsRegistrator>(), r.PutVoid()), S_OK);
  constexpr int kThreads = 8, kEach = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Each worker holds its own ComThread for its whole loop, because COM is set up per thread.
      ComThread thread_com;
      for (int i = 0; i < kEach; ++i) {
        // Names run from "0-0" to "7-9", so no two calls share one and a name identifies its call.
        std::string n = std::to_string(t) + "-" + std::to_string(i);
        // Failures are only counted here: an ASSERT inside the lambda would leave just the lambda,
        // not the test.
        if (r->RegisterIncidentSync(Bytes("VexlorScanSrv_1.0"), Bytes("p"), Wide(std::u16string(n.begin(), n.end())),
                                    Wide(u"s"), Wide(u"d"), Wide(u"HTTP"), Wide(u"t"), 2, Wide(u"dt")) != S_OK)
          ++failed;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, failed.load());
  ASSERT_TRUE(store.WaitTrace("VexlorIncidentsRegistrator_1.0", "<app>VexlorScanSrv_1.0</app>", kThreads * kEach,
                              std::chrono::seconds(60)));
  // Equal names collapse in the set and a text without both tags adds nothing, so 80 is reached
  // only when every name arrived. In "<nm>7-9</nm>" a is 0 and b is 7, and substr(4, 3) gives
  // "7-9".
  std::set<std::string> names;
  for (auto& text : store.Traces("VexlorIncidentsRegistrator_1.0")) {
    auto a = text.find("<nm>"), b = text.find("</nm>");
    if (a != std::string::npos && b != std::string::npos) names.insert(text.substr(a + 4, b - a - 4));
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kEach), names.size());
  EXPECT_EQ(c->ShutDown(), S_OK);
}

}  // namespace
