// The per-thread component pointers against a real components host process
// with the hosting tests' component registered as a product component.
#include <signal.h>

#include <thread>

#include "fixture.h"
#include "support/component_holder.h"

using namespace hostingtest;

namespace {

class ComponentHolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(SeedStore());
    RegisterTestComponent();
  }
  void TearDown() override { StopServiceIfRunning(kHostService); }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
};

ULONG InstanceThrough(impl::CComponentPtrHolder<ITestComponent>& h) {
  ULONG id = 0;
  EXPECT_EQ(h.GetComponent()->GetInstance(&id), S_OK);
  return id;
}

TEST_F(ComponentHolder, EachThreadKeepsItsOwnPointerAndReusesIt) {
  RegisterServer("comphost");
  impl::CComponentPtrHolder<ITestComponent> h(CLSID_TestComponent);
  ITestComponent* first = h.GetComponent();
  ASSERT_NE(first, nullptr);
  ITestComponent** slot = h.GetThreadSlot();
  EXPECT_EQ(*slot, first);

  ITestComponent** other_slot = nullptr;
  ULONG other_instance = 0;
  std::thread t([&] {
    ComThread com;
    other_slot = h.GetThreadSlot();
    EXPECT_EQ(*other_slot, nullptr);  // a new thread starts without a pointer
    EXPECT_EQ(h.GetComponent()->GetInstance(&other_instance), S_OK);
    EXPECT_NE(*other_slot, nullptr);
  });
  t.join();
  EXPECT_NE(other_slot, slot);
  // The host hands out its one instance to both threads.
  EXPECT_EQ(other_instance, InstanceThrough(h));
  // The third call on the first thread reuses the cached pointer.
  EXPECT_EQ(h.GetComponent(), first);
  EXPECT_EQ(h.GetThreadSlot(), slot);
  EXPECT_EQ(CountLines(" init"), 1u);

  h.ReleaseAll();
  EXPECT_EQ(*slot, nullptr);
  EXPECT_EQ(*other_slot, nullptr);
  // A call after the release activates again.
  EXPECT_EQ(InstanceThrough(h), other_instance);
  EXPECT_NE(*slot, nullptr);
}

TEST_F(ComponentHolder, KilledHostIsActivatedAgainOnTheNextCall) {
  RegisterServer("comphost");
  impl::CComponentPtrHolder<ITestComponent> h(CLSID_TestComponent);
  EXPECT_GT(InstanceThrough(h), 0u);
  ITestComponent* cached = h.GetComponent();
  const pid_t pid = ServicePid(kHostService);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  void* q = nullptr;
  ASSERT_TRUE(testkit::WaitFor([&] { return cached->QueryInterface(IID_NULL, &q) == vxl::com::kDeadPeer; }));
  // The call itself is not repeated: the dead pointer is noticed by the probe
  // and the component is activated in a new host.
  ULONG after = 0;
  EXPECT_EQ(h.GetComponent()->GetInstance(&after), S_OK);
  EXPECT_NE(ServicePid(kHostService), pid);
  EXPECT_EQ(CountLines(" init"), 2u);
}

TEST_F(ComponentHolder, UnregisteredHostThrowsAndCachesNothing) {
  impl::CComponentPtrHolder<ITestComponent> h(CLSID_TestComponent);
  try {
    h.GetComponent();
    FAIL() << "no throw";
  } catch (const HRXEx& e) {
    EXPECT_TRUE(FAILED(e.Code()));
  }
  EXPECT_EQ(*h.GetThreadSlot(), nullptr);
  RegisterServer("comphost");
  EXPECT_NE(h.GetComponent(), nullptr);
}

TEST_F(ComponentHolder, FailedActivationAndMissingInterfaceThrow) {
  RegisterServer("comphost");
  struct Case {
    CLSID clsid;
    HRESULT code;
  } cases[] = {
      {{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}}, REGDB_E_CLASSNOTREG},
      {CLSID_TestForeign, E_ACCESSDENIED},
  };
  for (auto& c : cases) {
    impl::CComponentPtrHolder<ITestComponent> h(c.clsid);
    try {
      h.GetComponent();
      ADD_FAILURE() << "no throw";
    } catch (const HRXEx& e) {
      EXPECT_EQ(e.Code(), c.code);
    }
    EXPECT_EQ(*h.GetThreadSlot(), nullptr);
  }
  // The component does not offer the asked-for interface.
  impl::CComponentPtrHolder<IVXLRequestsQueue> wrong(CLSID_TestComponent);
  try {
    wrong.GetComponent();
    ADD_FAILURE() << "no throw";
  } catch (const HRXEx& e) {
    EXPECT_EQ(e.Code(), E_NOINTERFACE);
  }
  EXPECT_EQ(*wrong.GetThreadSlot(), nullptr);
}

TEST_F(ComponentHolder, DispatchOfAComponentIsCalledByName) {
  RegisterServer("comphost");
  impl::CComponentPtrHolder<IDispatch> h(CLSID_TestComponent);
  IDispatch* d = h.GetComponent();
  ASSERT_NE(d, nullptr);
  VARIANT args[2];
  args[1] = Str(u"through dispatch");  // arguments in reverse order
  args[0] = I4(7);
  DISPPARAMS dp{args, nullptr, 2, 0};
  EXPECT_EQ(d->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &dp, nullptr, nullptr, nullptr), S_OK);
  for (auto& a : args) VariantClear(&a);
  EXPECT_TRUE(WaitLines(" put through dispatch 7", 1));

  IDispatch* raw = nullptr;
  CComBSTR clsid(ClsidText(CLSID_TestComponent));
  impl::CreateDispatchFromHost(&raw, clsid);
  ASSERT_NE(raw, nullptr);
  raw->Release();
}

TEST(ComponentHolderAlone, ReleaseWithoutPointersAndClassIdText) {
  impl::CComponentPtrHolder<ITestComponent> h(CLSID_TestComponent);
  h.ReleaseAll();  // nothing held: returns
  EXPECT_EQ(SysStringLen(h.ClassId()), 38u);
  EXPECT_EQ(std::u16string(h.ClassId(), 38), ClsidText(CLSID_TestComponent));
}

}  // namespace
