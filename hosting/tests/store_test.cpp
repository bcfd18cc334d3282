// The hosting programs on the message bus against the store program itself:
// the requests queue registers under its application code, reads its pool
// size there and mirrors its statistics into the store; the components host
// registers under its own code.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "fixture.h"
#include "internal.h"

using namespace hostingtest;
using namespace std::chrono_literals;
using vxl::com::ComPtr;

namespace {

class StoreProgram {
 public:
  explicit StoreProgram(const testkit::TempRoot& root) : dir_(root / "KVD") {
    testkit::InstallPrograms(dir_, {"confstore"});
    port_ = testkit::FreePort();
    remote_ = testkit::FreePort();
  }
  ~StoreProgram() { process_.Stop(); }
  bool Start() {
    testkit::Process::Options o;
    o.args = {"-d", "-la", Address(), "-ra", "127.0.0.1:" + std::to_string(remote_)};
    o.env = {{"VXL_XFER_RECONNECT_MS", "100"}};
    o.cwd = dir_;
    if (!process_.Start(dir_ + "/confstore", o)) return false;
    return testkit::WaitFor([&] { return testkit::PortOpen(port_) || !process_.Running(); }, 30s) &&
           process_.Running();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string Output() { return process_.Output(); }

 private:
  std::string dir_;
  testkit::Process process_;
  int port_ = 0;
  int remote_ = 0;
};

template <class T>
T* Get(QVN::MB::Container* c, const GUID& iid) {
  QVN::IBase* out = nullptr;
  if (c->GetInterface(iid, &out) != 0) return nullptr;
  return dynamic_cast<T*>(out);
}

// A reader of the store through the bus, registered as an application of its own.
class StoreReader {
 public:
  StoreReader() : c_(CreateMBContainer()) {
    instance_ = Get<QVN::MB::InstanceImpl>(c_, QVN::MB::IID_Instance);
    db_ = Get<QVN::MB::DataBaseManagerImpl>(c_, QVN::MB::IID_DataBaseManager);
  }
  ~StoreReader() {
    instance_->Unregister();
    db_->Release();
    instance_->Release();
    c_->Release();
  }
  std::uint32_t Register() { return instance_->Register("HostingStoreTest", 1, 0, 0, 0); }
  int SetUInt32(const std::string& path, std::uint32_t v) {
    QVN::MB::Ref<QVN::MB::ValueImpl> value(new QVN::MB::ValueImpl(), false);
    value->SetUInt32(v);
    return db_->SetValue(path, value.get());
  }
  // The group at a path from the root ("A/B"); null when a step is missing.
  QVN::MB::Group* Open(const std::vector<std::string>& steps) {
    QVN::MB::Group* g = nullptr;
    if (db_->GetRootGroup(&g) != 0) return nullptr;
    for (auto& s : steps) {
      QVN::MB::Group* next = nullptr;
      std::uint32_t r = g->GetGroup(s.c_str(), &next);
      g->Release();
      if (r != 0) return nullptr;
      g = next;
    }
    return g;
  }
  std::vector<std::string> Children(const std::vector<std::string>& steps) {
    std::vector<std::string> out;
    QVN::MB::Group* g = Open(steps);
    if (!g) return out;
    QVN::MB::StringList* list = nullptr;
    if (g->GetGroupsList(&list) == 0 && list) {
      for (std::uint32_t i = 0; i < list->GetCount(); ++i) out.emplace_back(list->Get(i));
      list->Release();
    }
    g->Release();
    return out;
  }
  // The UInt32 value of a variable; false when it is unset or of another type.
  bool ReadUInt32(const std::vector<std::string>& group, const char* name, std::uint32_t* out) {
    QVN::MB::Group* g = Open(group);
    if (!g) return false;
    QVN::MB::Variable* var = nullptr;
    bool ok = false;
    if (g->GetVariable(name, &var) == 0 && var) {
      QVN::MB::Value* v = nullptr;
      ok = var->GetValue(&v) == 0 && v && v->IsSet() && v->GetUInt32(out) == 0;
      if (v) v->Release();
      var->Release();
    }
    g->Release();
    return ok;
  }

 private:
  QVN::MB::Container* c_;
  QVN::MB::InstanceImpl* instance_;
  QVN::MB::DataBaseManagerImpl* db_;
};

VARIANT Str(const std::u16string& s) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = vxl::com::BstrFromString(s);
  return v;
}
VARIANT UI4(ULONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = x;
  return v;
}
VARIANT I4(LONG x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_I4;
  v.lVal = x;
  return v;
}

class HostingWithStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ::setenv("KVD_LOCAL_ADDRESS", store_.Address().c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    ::unsetenv("VXL_HOSTBUS_BACKEND");
    RegisterTestComponent();
    RegisterServer("comphost");
    RegisterServer("reqqueue");
  }
  void TearDown() override {
    StopServiceIfRunning(kQueueService);
    StopServiceIfRunning(kHostService);
    ::setenv("VXL_HOSTBUS_BACKEND", "local", 1);
    ::unsetenv("VXL_REQQUEUE_CONNECT_DELAY_MS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
    ::unsetenv("KVD_LOCAL_ADDRESS");
  }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
};

TEST_F(HostingWithStore, QueueRegistersReadsItsPoolSizeAndPublishesItsStatistics) {
  const std::string app = "/VexlorRequestsQueue_1.0";
  {
    // The queue's settings and statistics groups, as the installation leaves them.
    StoreReader setup;
    ASSERT_EQ(setup.Register(), 0u) << store_.Output();
    ASSERT_EQ(setup.SetUInt32(app + "/Application Settings/ThreadPoolSize", 2), 0);
    ASSERT_EQ(setup.SetUInt32(app + "/Application Statistics/Variables/QueueSize", 0), 0);
    const std::string rule = app + "/Application Statistics/Rules/CountRulesSet/Peak/";
    for (const char* n : {"Type", "Interval", "Rate", "Window"})
      ASSERT_EQ(setup.SetUInt32(rule + n, std::string(n) == "Type" ? 4 : 1), 0) << n;
  }

  ComPtr<IVXLRequestsQueue> q;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLRequestsQueue, nullptr, CLSCTX_LOCAL_SERVER,
                             vxl::com::IidOf<IVXLRequestsQueue>(), q.PutVoid()),
            S_OK);
  std::vector<VARIANT> items = {Str(ClsidText(CLSID_TestComponent)), UI4(1), Str(u"through the store"), I4(7)};
  SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(items.size()));
  for (LONG i = 0; i < static_cast<LONG>(items.size()); ++i) {
    SafeArrayPutElement(sa, &i, &items[i]);
    VariantClear(&items[i]);
  }
  // The service connects to the store before it takes requests.
  ASSERT_TRUE(testkit::WaitFor([&] { return q->PutRequest(itRandom, rpNormal, sa) == S_OK; }, 60s))
      << store_.Output();
  SafeArrayDestroy(sa);
  ASSERT_TRUE(WaitLines(" put ", 1, 60s));

  StoreReader reader;
  ASSERT_EQ(reader.Register(), 0u);
  const std::vector<std::string> vars = {"VexlorRequestsQueue_1.0", "Application Statistics", "Variables"};
  // The task may still be finishing: each statistic is 0 or 1, and ends at 0.
  std::uint32_t queued = ~0u, busy = ~0u;
  ASSERT_TRUE(testkit::WaitFor([&] {
    return reader.ReadUInt32(vars, "QueueSize", &queued) && reader.ReadUInt32(vars, "BusyThreads", &busy);
  }, 30s));
  EXPECT_LE(queued, 1u);
  EXPECT_LE(busy, 1u);

  // The components host that ran the request is registered under its own code.
  auto apps = reader.Children({});
  EXPECT_NE(std::find(apps.begin(), apps.end(), "VexlorComponentsHost_1.0"), apps.end());
  EXPECT_NE(std::find(apps.begin(), apps.end(), "VexlorRequestsQueue_1.0"), apps.end());
}

}  // namespace
