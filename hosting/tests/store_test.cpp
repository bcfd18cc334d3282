// The hosting programs as services on the store program: the requests queue
// registers under its application code, reads its pool size there and mirrors
// its statistics into the store; the components host registers under its own
// code; the store's crash checks see a killed or a hung server.
#include <signal.h>

#include <algorithm>

#include "fixture.h"

using namespace hostingtest;
using namespace std::chrono_literals;
using vxl::com::ComPtr;

namespace {

std::string Status(const std::string& app, const std::string& name) {
  return StoreValue("/" + app + "/Application Status/" + name);
}

class HostingWithStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    ASSERT_TRUE(SeedStore());
    RegisterTestComponent();
    RegisterServer("comphost");
    RegisterServer("reqqueue");
  }
  void TearDown() override {
    StopServiceIfRunning(kQueueService);
    StopServiceIfRunning(kHostService);
    ::unsetenv("VXL_REQQUEUE_CONNECT_DELAY_MS");
  }
  // Starts the queue service through COM and waits until it takes requests.
  bool QueueRunning(ComPtr<IVXLRequestsQueue>* q) {
    if (CoCreateInstance(CLSID_VXLRequestsQueue, nullptr, CLSCTX_LOCAL_SERVER, vxl::com::IidOf<IVXLRequestsQueue>(),
                         q->PutVoid()) != S_OK)
      return false;
    std::vector<VARIANT> items = {Str(ClsidText(CLSID_TestComponent)), UI4(1), Str(u"through the store"), I4(7)};
    SAFEARRAY* sa = Container(std::move(items));
    // The service connects to the store before it takes requests.
    const bool ok = testkit::WaitFor([&] { return (*q)->PutRequest(itRandom, rpNormal, sa) == S_OK; }, 60s);
    SafeArrayDestroy(sa);
    return ok && WaitLines(" put ", 1, 60s);
  }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
};

TEST_F(HostingWithStore, QueueRegistersReadsItsPoolSizeAndPublishesItsStatistics) {
  ComPtr<IVXLRequestsQueue> q;
  ASSERT_TRUE(QueueRunning(&q)) << store_.Output();
  const std::string vars = "/" + kQueueApp + "/Application Statistics/Variables/";
  // The task finishes: both statistics end at 0 in the store.
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto v = StoreGet({vars + "QueueSize", vars + "BusyThreads"});
    return v[vars + "QueueSize"] == "0" && v[vars + "BusyThreads"] == "0";
  }, 30s));

  // The components host that ran the request is registered under its own code.
  auto apps = StoreGroups("/");
  EXPECT_NE(std::find(apps.begin(), apps.end(), kHostApp), apps.end());
  EXPECT_NE(std::find(apps.begin(), apps.end(), kQueueApp), apps.end());

  // At stop both leave the bus with their last record; no crash is seen.
  q.Reset();
  ASSERT_TRUE(vxl::svc::StopService(kQueueService, 20000));
  ASSERT_TRUE(vxl::svc::StopService(kHostService, 20000));
  EXPECT_TRUE(store_.WaitTrace(kQueueApp, "| Disconnecting.."));
  EXPECT_TRUE(store_.WaitTrace(kHostApp, "| Disconnecting.."));
  EXPECT_EQ(Status(kQueueApp, "Crash"), "false");
  EXPECT_EQ(Status(kHostApp, "Crash"), "false");
}

TEST_F(HostingWithStore, KilledQueueIsSeenAsCrashed) {
  ComPtr<IVXLRequestsQueue> q;
  ASSERT_TRUE(QueueRunning(&q)) << store_.Output();
  EXPECT_NE(Status(kQueueApp, "Crash"), "true");
  const pid_t pid = ServicePid(kQueueService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(testkit::WaitFor([&] { return Status(kQueueApp, "Crash") == "true"; }, 30s, 100ms));
  EXPECT_NE(Status(kHostApp, "Crash"), "true");
}

// A host that no longer answers the store's keep-alive question is seen as
// hung: the keep-alive period (60 s) passes in 60 of the store's short ticks.
TEST_F(HostingWithStore, HungHostIsSeenAsLogicallyCrashed) {
  HRESULT hr;
  auto host = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> a;
  ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestComponent), &a), S_OK);
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto apps = StoreGroups("/");
    return std::find(apps.begin(), apps.end(), kHostApp) != apps.end();
  }, 30s));
  EXPECT_NE(Status(kHostApp, "LogicCrash"), "true");
  const pid_t pid = ServicePid(kHostService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGSTOP);
  const bool hung = testkit::WaitFor([&] { return Status(kHostApp, "LogicCrash") == "true"; }, 60s, 200ms);
  ::kill(pid, SIGKILL);
  ::kill(pid, SIGCONT);
  EXPECT_TRUE(hung);
  a.Reset();
  host.Reset();
}

}  // namespace
