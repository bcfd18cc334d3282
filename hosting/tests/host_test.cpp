// The components host as a service process: activation, identity of instances,
// errors, restart after a crash and shutdown of the components at stop.
#include <signal.h>

#include <algorithm>

#include "fixture.h"
#include "host_impl.h"

using namespace hostingtest;
using vxl::com::ComPtr;

namespace {

class HostService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(SeedStore());
    RegisterTestComponent();
    RegisterServer("comphost");
  }
  void TearDown() override { StopServiceIfRunning(kHostService); }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
};

TEST_F(HostService, SameInstanceOnceInitialisedAndCaseMakesASecond) {
  HRESULT hr;
  auto host = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> a, b, c;
  ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestComponent), &a), S_OK);
  ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestComponent), &b), S_OK);
  EXPECT_EQ(InstanceOf(a.Get()), InstanceOf(b.Get()));
  EXPECT_EQ(CountLines(" init"), 1u);
  // The table key is the text as given: lower case is another entry.
  ASSERT_EQ(Activate(host.Get(), Lower(ClsidText(CLSID_TestComponent)), &c), S_OK);
  EXPECT_NE(InstanceOf(a.Get()), InstanceOf(c.Get()));
  EXPECT_EQ(CountLines(" init"), 2u);

  // A second client gets the same instance through its own host object.
  auto host2 = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> d;
  ASSERT_EQ(Activate(host2.Get(), ClsidText(CLSID_TestComponent), &d), S_OK);
  EXPECT_EQ(InstanceOf(a.Get()), InstanceOf(d.Get()));

  // At stop every held component gets exactly one ShutDown.
  a.Reset(); b.Reset(); c.Reset(); d.Reset(); host.Reset(); host2.Reset();
  ASSERT_TRUE(vxl::svc::StopService(kHostService, 20000));
  EXPECT_EQ(CountLines(" shutdown"), 2u);
}

TEST_F(HostService, ActivationErrors) {
  HRESULT hr;
  auto host = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  struct Case {
    std::u16string clsid;
    HRESULT expected;
  } cases[] = {
      {u"{11111111-2222-3333-4444-555555555555}", REGDB_E_CLASSNOTREG},
      {u"not a class id", CO_E_CLASSSTRING},
      {u"", CO_E_CLASSSTRING},
      {u"{8A1C3F20-1D2E-4B5A-9C01-11223344556}", CO_E_CLASSSTRING},
      // Registered, but not as a component of this product.
      {ClsidText(CLSID_TestForeign), E_ACCESSDENIED},
  };
  for (auto& c : cases) {
    CComBSTR b(c.clsid);
    IVXLComponent* p = reinterpret_cast<IVXLComponent*>(0x1);
    p = nullptr;
    EXPECT_EQ(host->ActivateComponent(b, &p), c.expected);
    EXPECT_EQ(p, nullptr);
  }
  // A null BSTR counts as an empty string.
  IVXLComponent* p = nullptr;
  EXPECT_EQ(host->ActivateComponent(nullptr, &p), CO_E_CLASSSTRING);
  EXPECT_EQ(CountLines(" init"), 0u);
}

TEST_F(HostService, FailedInitializeIsRetried) {
  testkit::WriteFile(vxl::RootPath("var/testcomponent.fail"), "x");
  HRESULT hr;
  auto host = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> a;
  EXPECT_EQ(Activate(host.Get(), ClsidText(CLSID_TestFlaky), &a), E_ABORT);
  EXPECT_FALSE(a);
  ::unlink(vxl::RootPath("var/testcomponent.fail").c_str());
  ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestFlaky), &a), S_OK);
  EXPECT_EQ(CountLines(" initfail"), 1u);
  EXPECT_EQ(CountLines(" init"), 2u);  // "initfail" and the successful one
}

TEST_F(HostService, KilledHostGivesDeadPeerAndIsStartedAgain) {
  HRESULT hr;
  auto host = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> a;
  ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestComponent), &a), S_OK);
  void* q = nullptr;
  EXPECT_EQ(a->QueryInterface(IID_NULL, &q), E_NOINTERFACE);  // alive
  pid_t pid = ServicePid(kHostService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(testkit::WaitFor([&] { return a->QueryInterface(IID_NULL, &q) == vxl::com::kDeadPeer; }));
  ULONG id = 0;
  EXPECT_EQ(a->GetInstance(&id), vxl::com::kDeadPeer);
  IVXLComponent* p = nullptr;
  EXPECT_EQ(host->ActivateComponent(CComBSTR(ClsidText(CLSID_TestComponent)), &p), vxl::com::kDeadPeer);

  // The next activation starts the host again.
  auto again = CreateHost(&hr);
  ASSERT_EQ(hr, S_OK);
  ComPtr<ITestComponent> b;
  ASSERT_EQ(Activate(again.Get(), ClsidText(CLSID_TestComponent), &b), S_OK);
  EXPECT_NE(ServicePid(kHostService), pid);
  EXPECT_EQ(CountLines(" init"), 2u);
}

// Without the service registration the host runs as a plain local server,
// started by activation, and ends when its last client has gone.
TEST(HostConsole, PlainLocalServerStartsAndEndsWhenIdle) {
  testkit::TempRoot root;
  StoreProgram store(root);
  ASSERT_TRUE(store.Start()) << store.Output();
  ComThread com;
  RegisterTestComponent();
  vxl::com::ClassRegistration r;
  r.clsid = CLSID_VXLComponentsHost;
  r.description = u"VXLComponentsHost Class";
  std::string prog = testkit::BuildFile("comphost");
  r.local_server_path = std::u16string(prog.begin(), prog.end());
  ASSERT_EQ(vxl::com::RegisterClassEntry(r), S_OK);
  {
    HRESULT hr;
    auto host = CreateHost(&hr);
    ASSERT_EQ(hr, S_OK);
    ComPtr<ITestComponent> a;
    ASSERT_EQ(Activate(host.Get(), ClsidText(CLSID_TestComponent), &a), S_OK);
  }
  // Idle for the shutdown period: the host stops and shuts its components down.
  EXPECT_TRUE(WaitLines(" shutdown", 1, std::chrono::seconds(30)));
}

// The host object itself, in this process, with a store that is down at first.
TEST(HostObject, BusDownAtFirstThenConnectsAndStopsRefusing) {
  testkit::TempRoot root;
  StoreProgram store(root);
  ComThread com;
  RegisterTestComponent();
  impl::CVXLComponentsHostImpl host;
  IVXLComponent* p = reinterpret_cast<IVXLComponent*>(&host);
  EXPECT_EQ(host.ActivateComponent(ClsidText(CLSID_TestComponent), &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(host.state(), impl::CVXLComponentsHostImpl::kNotConnected);
  ASSERT_TRUE(store.Start()) << store.Output();
  ASSERT_TRUE(SeedStore());
  ASSERT_EQ(host.ActivateComponent(ClsidText(CLSID_TestComponent), &p), S_OK);
  ASSERT_NE(p, nullptr);
  p->Release();
  // Registered under its own code; its trace reaches the store.
  auto apps = StoreGroups("/");
  EXPECT_NE(std::find(apps.begin(), apps.end(), kHostApp), apps.end());
  host.ShutDownAllComponents();
  EXPECT_EQ(host.table_size(), 0u);
  EXPECT_EQ(CountLines(" shutdown"), 1u);
  p = reinterpret_cast<IVXLComponent*>(&host);
  EXPECT_EQ(host.ActivateComponent(ClsidText(CLSID_TestComponent), &p), E_INVALIDARG);
  EXPECT_EQ(p, nullptr);
  host.Disconnect();
  EXPECT_TRUE(store.WaitTrace(kHostApp, "Disconnecting.."));
  // The record line: thread, file and line, then the text.
  for (auto& t : store.Traces(kHostApp)) {
    if (t.find("Disconnecting..") != std::string::npos) {
      EXPECT_NE(t.find(" | host_impl.cpp "), std::string::npos) << t;
    }
  }
}

}  // namespace
