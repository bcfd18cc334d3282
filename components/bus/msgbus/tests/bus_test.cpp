// The bus against a scripted store on loopback: registration, values of every
// type, group lists, listeners and notifications, keep-alive, traces, the
// store going away and coming back, and bad input from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_store.h"
#include "internal.h"
#include "testkit/testkit.h"

using namespace QVN;
using namespace QVN::MB;
using msgbustest::Event;
using msgbustest::FakeStore;
using msgbustest::StoredValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Fetches a service from the container and casts it to its implementation class, so that tests can
// reach more than the public interface. Gives nullptr when the container has no such interface or
// the object is of another class.
template <class T>
T* Get(Container* c, const GUID& iid) {
  IBase* out = nullptr;
  if (c->GetInterface(iid, &out) != 0) return nullptr;
  return dynamic_cast<T*>(out);
}

// This and the next two build a value for the store; the type tag must match the field that is
// filled.
StoredValue U32(std::uint32_t v) {
  StoredValue s;
  s.type = KVD::VT_UINT32;
  s.u32 = v;
  return s;
}
StoredValue I32(std::int32_t v) {
  StoredValue s;
  s.type = KVD::VT_INT32;
  s.i32 = v;
  return s;
}
StoredValue Str(const std::string& v) {
  StoredValue s;
  s.type = KVD::VT_STRING;
  s.text = v;
  return s;
}

// A bus container with its services, registered against a fake store.
class BusTest : public ::testing::Test {
 protected:
  // The address has to be in the environment before Open creates the container. Each test gets a
  // fresh port with a store already listening on it.
  void SetUp() override {
    port_ = testkit::FreePort();
    ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    ASSERT_EQ(store_.Start(port_), 0u);
  }
  // Ends the registration while the store still runs, then releases the services, then the
  // container that supplied them. The null checks cover tests that stopped before or during Open.
  void TearDown() override {
    if (instance_) {
      instance_->Unregister();
      instance_->Release();
    }
    for (IBase* o : held_) o->Release();
    if (container_) container_->Release();
    store_.Stop();
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }

  // Creates the container without registering, so a test can first change how the store behaves.
  // instance_ does not go through Hold because TearDown must unregister it before releasing it.
  void Open() {
    container_ = CreateMBContainer();
    ASSERT_NE(container_, nullptr);
    instance_ = Get<InstanceImpl>(container_, IID_Instance);
    db_ = Hold(Get<DataBaseManagerImpl>(container_, IID_DataBaseManager));
    ka_ = Hold(Get<KeepAliveManagerImpl>(container_, IID_KeepAliveManager));
    trace_ = Hold(Get<TraceManagerImpl>(container_, IID_TraceManager));
    watcher_ = Hold(Get<KVDWatcherImpl>(container_, IID_KVDWatcher));
    ASSERT_TRUE(instance_ && db_ && ka_ && trace_ && watcher_);
  }
  void OpenAndRegister() {
    Open();
    ASSERT_EQ(instance_->Register("App", 1, 0, 0, 0), 0u);
    ASSERT_TRUE(store_.WaitNotificationsReady());
  }
  // Hands the reference to the fixture, which releases it in TearDown, so a test must not release
  // it too. A null pointer passes through unrecorded.
  template <class T>
  T* Hold(T* p) {
    if (p) held_.push_back(static_cast<IBase*>(p));
    return p;
  }
  GroupImpl* AppGroup() {
    Group* g = nullptr;
    EXPECT_EQ(db_->GetApplicationGroup(&g), 0u);
    return Hold(static_cast<GroupImpl*>(g));
  }
  GroupImpl* Child(Group* parent, const char* name) {
    Group* g = nullptr;
    EXPECT_EQ(parent->GetGroup(name, &g), 0u);
    return Hold(static_cast<GroupImpl*>(g));
  }
  VariableImpl* Var(Group* parent, const char* name) {
    Variable* v = nullptr;
    EXPECT_EQ(parent->GetVariable(name, &v), 0u);
    return Hold(static_cast<VariableImpl*>(v));
  }
  // Unlike the helpers above, this does not expect success: the code goes to *result if asked for,
  // and the returned pointer may be null.
  ValueImpl* Read(Variable* v, std::uint32_t* result = nullptr) {
    Value* out = nullptr;
    const std::uint32_t r = v->GetValue(&out);
    if (result) *result = r;
    return Hold(static_cast<ValueImpl*>(out));
  }

  int port_ = 0;
  FakeStore store_;
  Container* container_ = nullptr;
  InstanceImpl* instance_ = nullptr;
  DataBaseManagerImpl* db_ = nullptr;
  KeepAliveManagerImpl* ka_ = nullptr;
  TraceManagerImpl* trace_ = nullptr;
  KVDWatcherImpl* watcher_ = nullptr;
  // Each entry stands for one reference owed; an object fetched twice is listed twice.
  std::vector<IBase*> held_;
};

TEST_F(BusTest, RegistersUnderTheStoresApplicationCodeAndUnregisters) {
  OpenAndRegister();
  InstanceInfo* info = instance_->GetInstanceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->GetApplicationName(), "App");
  EXPECT_STREQ(info->GetApplicationCode(), "App_1.0");
  EXPECT_STREQ(info->GetVersion(), "1.0.0.0");
  EXPECT_STREQ(info->GetVersionMajorMinor(), "1.0");
  info->Release();
  // A second Register gives 7 while registered, and again after Unregister at the end: an instance
  // can be registered only once.
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
  GroupImpl* app = AppGroup();
  EXPECT_STREQ(app->GetPath(), "/App_1.0/");
  // The application group is bound at once.
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Bound().count("/App_1.0/") == 1; }));
  EXPECT_FALSE(store_.LastModule().empty());
  EXPECT_EQ(instance_->Unregister(), 0u);
  // Checked here, before TearDown calls Unregister a second time.
  EXPECT_EQ(store_.Count(KVD::DONE_REQUEST), 1u);
  EXPECT_EQ(instance_->GetInstanceInfo(), nullptr);
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
}

TEST_F(BusTest, ARefusedInitEndsTheRegistration) {
  // Set before Register, whose call must then return 7 and leave no instance information behind.
  store_.RefuseInit(true);
  Open();
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
  EXPECT_EQ(instance_->GetInstanceInfo(), nullptr);
}

TEST_F(BusTest, NoStoreMeansRegisterFails) {
  // Besides stopping the store, the address is moved to a new free port where nothing listens.
  // Both come before Open, and the result is the same 7 as for a refusal.
  store_.Stop();
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(testkit::FreePort())).c_str(), 1);
  Open();
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
}

}  // namespace
