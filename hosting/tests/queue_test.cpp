// The requests queue in this process, running its requests against a real
// components host: order, priority, the pool, a full ordered queue, the
// container errors, statistics and the stop.
#include <malloc.h>

#include <map>
#include <mutex>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator (its header is not installed with the compiler).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "fixture.h"
#include "queue_impl.h"

using namespace hostingtest;
using vxl::com::ComPtr;

namespace {

  // Field k (0-based, after the instance id) of the log lines that hold needle.
std::vector<std::string> Fields(const std::string& needle, size_t k) {
    std::vector<std::string> out;
    for (auto& l : LogLines()) {
      if (l.find(needle) == std::string::npos) continue;
      std::vector<std::string> f;
      size_t pos = 0;
      while (pos <= l.size()) {
        size_t sp = l.find(' ', pos);
        if (sp == std::string::npos) sp = l.size();
        f.push_back(l.substr(pos, sp - pos));
        pos = sp + 1;
      }
      if (k + 1 < f.size()) out.push_back(f[k + 1]);
    }
    return out;
  }


// The queue object in this process on the store program, running its
// requests against a real components host.
class Queue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ASSERT_TRUE(SeedStore(PoolSize()));
    RegisterTestComponent();
    RegisterServer("comphost");
    q_.SetConnectRetry(3, 1);
  }
  void TearDown() override {
    q_.Disconnect();
    StopServiceIfRunning(kHostService);
  }
  virtual int PoolSize() { return 2; }
  HRESULT Put(InvokeType t, RequestPriority p, std::vector<VARIANT> items) {
    SAFEARRAY* sa = Container(std::move(items));
    HRESULT hr = q_.PutRequest(t, p, sa);
    SafeArrayDestroy(sa);  // the queue keeps its own copy
    return hr;
  }
  HRESULT PutCall(InvokeType t, RequestPriority p, const std::u16string& text, LONG n) {
    return Put(t, p, {Str(ClsidText(CLSID_TestComponent)), UI4(1), Str(text), I4(n)});
  }
  HRESULT PutWait(InvokeType t, ULONG ms) {
    return Put(t, rpNormal, {Str(ClsidText(CLSID_TestComponent)), UI4(3), UI4(ms)});
  }
  bool HasTrace(const std::string& t) { return store_.CountTraces(kQueueApp, t) > 0; }
  bool WaitStat(const std::string& name, const std::string& value) {
    const std::string path = "/" + kQueueApp + "/Application Statistics/Variables/" + name;
    return testkit::WaitFor([&] { return StoreValue(path) == value; }, std::chrono::seconds(30),
                            std::chrono::milliseconds(50));
  }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
  impl::VXLRequestsQueueImpl q_;
};

class QueueWithoutPoolSize : public Queue {
 protected:
  int PoolSize() override { return -1; }
};

class QueueWithOneWorker : public Queue {
 protected:
  int PoolSize() override { return 1; }
};

TEST_F(Queue, RefusesBeforeStartAndAfterStop) {
  EXPECT_EQ(PutCall(itInQueue, rpNormal, u"x", 1), E_INVALIDARG);
  ASSERT_TRUE(q_.Initialize());
  EXPECT_EQ(q_.pool_workers(), 2u);
  q_.Disconnect();
  EXPECT_EQ(PutCall(itInQueue, rpNormal, u"x", 1), E_INVALIDARG);
  EXPECT_FALSE(q_.Initialize());
}

TEST_F(QueueWithoutPoolSize, MissingPoolSizeFailsTheStart) {
  EXPECT_FALSE(q_.Initialize());
  q_.Disconnect();
  EXPECT_TRUE(store_.WaitTrace(kQueueApp, "Single setting value is not presented. Path: "));
}

TEST_F(Queue, InQueueRequestsRunInOrderOnOneThread) {
  ASSERT_TRUE(q_.Initialize());
  // Two elements: a method without arguments.
  EXPECT_EQ(Put(itInQueue, rpNormal, {Str(ClsidText(CLSID_TestComponent)), UI4(5)}), S_OK);
  for (LONG i = 1; i <= 3; ++i) EXPECT_EQ(PutCall(itInQueue, rpNormal, u"ordered", i), S_OK);
  ASSERT_TRUE(WaitLines("put ordered", 3));
  EXPECT_EQ(Fields("put ordered", 2), (std::vector<std::string>{"1", "2", "3"}));
  // Arguments arrive in declaration order.
  EXPECT_EQ(Fields("put ordered", 1), (std::vector<std::string>{"ordered", "ordered", "ordered"}));
  q_.Disconnect();
  ASSERT_TRUE(store_.WaitTrace(kQueueApp, "Disconnecting.."));
  EXPECT_FALSE(HasTrace("-21474"));  // no failed call traced
}

TEST_F(Queue, HigherPriorityOvertakesWaitingLowerOne) {
  ASSERT_TRUE(q_.Initialize());
  // Long enough that both are queued behind it on a loaded machine too.
  ASSERT_EQ(PutWait(itInQueue, 3000), S_OK);
  ASSERT_TRUE(WaitLines("wait 3000", 1));
  ASSERT_EQ(PutCall(itInQueue, rpLow, u"low", 1), S_OK);
  ASSERT_EQ(PutCall(itInQueue, rpHight, u"high", 2), S_OK);
  ASSERT_TRUE(WaitLines(" put ", 2));
  EXPECT_EQ(Fields(" put ", 1), (std::vector<std::string>{"high", "low"}));
}

TEST_F(Queue, OtherInvokeTypesGoToThePool) {
  ASSERT_TRUE(q_.Initialize());
  // Invoke type 5 and priority 7 run on the pool with normal priority.
  ASSERT_EQ(PutWait(itInQueue, 5000), S_OK);
  ASSERT_TRUE(WaitLines("wait 5000", 1));
  ASSERT_EQ(PutCall(static_cast<InvokeType>(5), static_cast<RequestPriority>(7), u"pool", 1), S_OK);
  ASSERT_EQ(PutCall(itRandom, rpLow, u"random", 2), S_OK);
  // They run while the ordered thread is still busy.
  ASSERT_TRUE(WaitLines(" put ", 2, std::chrono::milliseconds(4000)));
}

TEST_F(Queue, FullOrderedQueueRunsTheRequestOnTheCaller) {
  ASSERT_TRUE(q_.Initialize());
  // Long enough for the 1025 puts below on a loaded machine.
  ASSERT_EQ(PutWait(itInQueue, 8000), S_OK);
  ASSERT_TRUE(WaitLines("wait 8000", 1));
  for (LONG i = 0; i < 1024; ++i) ASSERT_EQ(PutCall(itInQueue, rpNormal, u"waiting", i), S_OK);
  ASSERT_EQ(PutCall(itInQueue, rpNormal, u"caller", 0), S_OK);
  // Done before PutRequest returned, ahead of the 1024 waiting ones.
  EXPECT_EQ(CountLines("put caller"), 1u);
  EXPECT_EQ(CountLines("put waiting"), 0u);
  EXPECT_TRUE(WaitLines("put waiting", 1024, std::chrono::seconds(60)));
}

TEST_F(Queue, ContainerErrorsAreTracedAndNothingIsCalled) {
  ASSERT_TRUE(q_.Initialize());
  struct Case {
    std::vector<VARIANT> items;
    std::string trace;
  };
  std::vector<Case> cases;
  cases.push_back({{Str(ClsidText(CLSID_TestComponent)), I4(1), Str(u"x"), I4(1)},
                   "Invalid type of array element 1. Must be UINT."});
  cases.push_back({{I4(7), UI4(1)}, "Invalid type of array element 0. Must be BSTR."});
  cases.push_back({{Str(ClsidText(CLSID_TestComponent))}, "Corrupted container!"});
  cases.push_back({{Str(u"{11111111-2222-3333-4444-555555555555}"), UI4(1)},
                   std::to_string(REGDB_E_CLASSNOTREG)});
  // Only components of this product are called.
  cases.push_back({{Str(ClsidText(CLSID_TestForeign)), UI4(1), Str(u"x"), I4(1)},
                   std::to_string(E_ACCESSDENIED)});
  // An unknown DISPID is the component's answer.
  cases.push_back({{Str(ClsidText(CLSID_TestComponent)), UI4(77)},
                   std::to_string(DISP_E_MEMBERNOTFOUND)});
  for (auto& c : cases) {
    EXPECT_EQ(Put(itInQueue, rpNormal, c.items), S_OK);
    EXPECT_TRUE(store_.WaitTrace(kQueueApp, c.trace)) << c.trace;
  }
  // A null array is refused at the door.
  EXPECT_EQ(q_.PutRequest(itInQueue, rpNormal, nullptr), S_OK);
  EXPECT_TRUE(store_.WaitTrace(kQueueApp, "| Corrupted container!", 2));
  EXPECT_EQ(CountLines(" put "), 0u);
}

TEST_F(Queue, StatisticsCountTasksAndRunningOnes) {
  ASSERT_TRUE(q_.Initialize());
  // While the first request runs, two tasks exist and one of them runs.
  ASSERT_EQ(PutWait(itInQueue, 3000), S_OK);
  ASSERT_EQ(PutCall(itInQueue, rpNormal, u"after", 1), S_OK);
  EXPECT_TRUE(WaitStat("QueueSize", "2"));
  EXPECT_TRUE(WaitStat("BusyThreads", "1"));
  ASSERT_TRUE(WaitLines("put after", 1));
  EXPECT_TRUE(WaitStat("QueueSize", "0"));
  EXPECT_TRUE(WaitStat("BusyThreads", "0"));
  EXPECT_EQ(QueueCounters::QueueSize().load(), 0);
}

// The bytes this process's heap holds in live blocks (what it keeps, not what the
// allocator caches).
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks + mallinfo2().hblkhd;
#endif
}

// Requests leave nothing behind: after a first round has made what the first calls make
// (the connection to the components host, its proxies, the pool's threads), two thousand
// more through the ordered thread and the pool keep the heap in use where it was, so
// that a queue under a steady load does not grow; and once it is idle the allocator's
// free memory is given back (a trim after each burst, none while requests come).
TEST_F(Queue, ManyRequestsKeepNothingBehind) {
  ASSERT_TRUE(q_.Initialize());
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(Put(i % 2 ? itInQueue : itRandom, i % 3 ? rpNormal : rpHight, {Str(ClsidText(CLSID_TestComponent)), UI4(5)}),
                S_OK);
    ASSERT_TRUE(testkit::WaitFor([] { return QueueCounters::QueueSize().load() == 0; }, std::chrono::seconds(120)));
  };
  round(300);
  const std::size_t before = HeapInUse();
  round(2000);
  const std::size_t after = HeapInUse();
  EXPECT_LT(after, before + (256u << 10)) << before << " bytes in use before, " << after << " after";
  EXPECT_FALSE(HasTrace("-21474"));  // every call reached the component
  EXPECT_TRUE(testkit::WaitFor([&] { return q_.idle_trims() > 0; }, std::chrono::seconds(30)));
  // Nothing came since: no further trim.
  const std::uint64_t trims = q_.idle_trims();
  round(10);
  EXPECT_TRUE(testkit::WaitFor([&] { return q_.idle_trims() > trims; }, std::chrono::seconds(30)));
}

// A store that does not answer does not hold up the callers: the statistics
// and the trace wait for it on threads of their own.
TEST_F(Queue, StalledStoreDoesNotHoldUpPutRequest) {
  ASSERT_TRUE(q_.Initialize());
  ASSERT_EQ(PutCall(itInQueue, rpNormal, u"warm", 1), S_OK);  // the host is up and joined
  ASSERT_TRUE(WaitLines("put warm", 1));
  store_.Signal(SIGSTOP);
  const auto t0 = std::chrono::steady_clock::now();
  for (LONG i = 0; i < 20; ++i) {
    ASSERT_EQ(PutCall(itInQueue, rpNormal, u"stalled", i), S_OK);
    ASSERT_EQ(PutCall(itRandom, rpNormal, u"stalled", i), S_OK);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_TRUE(WaitLines("put stalled", 40));
  store_.Signal(SIGCONT);
  // The store gets the latest counts once it answers again.
  EXPECT_TRUE(WaitStat("QueueSize", "0"));
  EXPECT_TRUE(WaitStat("BusyThreads", "0"));
}

TEST_F(Queue, OddByteLengthsAndByrefArgumentsSurvive) {
  ASSERT_TRUE(q_.Initialize());
  // A by-reference argument is copied by value when the request is queued.
  BSTR held = vxl::com::BstrFromBytes(std::string("abcdefg", 7));
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_BSTR | VT_BYREF;
  ref.byref = &held;
  ASSERT_EQ(Put(itInQueue, rpNormal, {Str(ClsidText(CLSID_TestComponent)), UI4(1), ref, I4(5)}), S_OK);
  SysFreeString(held);
  held = nullptr;
  ASSERT_EQ(Put(itInQueue, rpNormal, {Str(ClsidText(CLSID_TestComponent)), UI4(1), Bytes("xyz"), I4(6)}), S_OK);
  ASSERT_TRUE(WaitLines(" put ", 2));
  EXPECT_EQ(Fields(" put ", 4), (std::vector<std::string>{"7", "3"}));
}

// The components host is not there when a request's turn comes (it starts again, here it
// is not even registered): the request waits for it, and the ordered ones behind it wait
// too, so that none is lost and the order holds.
TEST_F(Queue, ARequestWaitsForItsComponentsHostToComeBack) {
  ASSERT_TRUE(q_.Initialize());
  StopServiceIfRunning(kHostService);
  vxl::com::ClassRegistration host;
  host.clsid = CLSID_VXLComponentsHost;
  ASSERT_EQ(vxl::com::UnregisterClassEntry(host), S_OK);
  for (LONG i = 1; i <= 2; ++i) EXPECT_EQ(PutCall(itInQueue, rpNormal, u"back", i), S_OK);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(CountLines("put back"), 0u);
  RegisterServer("comphost");
  ASSERT_TRUE(WaitLines("put back", 2));
  EXPECT_EQ(Fields("put back", 2), (std::vector<std::string>{"1", "2"}));
}

TEST_F(QueueWithOneWorker, StopDropsWaitingRequestsWithALogLine) {
  ASSERT_TRUE(q_.Initialize());
  ASSERT_EQ(PutWait(itRandom, 500), S_OK);
  ASSERT_TRUE(WaitLines("wait 500", 1));
  // Low priority waits behind the pool's stop message: never run, and said so.
  for (LONG i = 0; i < 3; ++i) ASSERT_EQ(PutCall(itRandom, rpLow, u"late", i), S_OK);
  q_.Disconnect();
  EXPECT_TRUE(store_.WaitTrace(kQueueApp, "3 queued requests dropped at stop"));
  EXPECT_EQ(CountLines("put late"), 0u);
  EXPECT_EQ(QueueCounters::QueueSize().load(), 0);
}

}  // namespace

namespace {

// The requests queue as a service process, called over COM from here.
class QueueService : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.Start()) << store_.Output();
    ::setenv("VXL_REQQUEUE_CONNECT_DELAY_MS", "10", 1);
    RegisterTestComponent();
    RegisterServer("comphost");
    RegisterServer("reqqueue");
  }
  void TearDown() override {
    StopServiceIfRunning(kQueueService);
    StopServiceIfRunning(kHostService);
    ::unsetenv("VXL_REQQUEUE_CONNECT_DELAY_MS");
  }
  // Starts the service and waits until it has stopped by itself.
  bool RunsAndStops() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!scm) return false;
    SC_HANDLE s = OpenServiceW(scm, kQueueService.c_str(), SERVICE_ALL_ACCESS);
    bool stopped = false;
    if (s && StartServiceW(s, 0, nullptr)) {
      SERVICE_STATUS st{};
      stopped = testkit::WaitFor([&] {
        return QueryServiceStatus(s, &st) && st.dwCurrentState == SERVICE_STOPPED;
      }, std::chrono::seconds(60));
    }
    if (s) CloseServiceHandle(s);
    CloseServiceHandle(scm);
    return stopped;
  }
  bool Aborted() {
    return testkit::ReadFile(vxl::RootPath("var/log/eventlog/Application.log")).find("Service aborted") !=
           std::string::npos;
  }

  testkit::TempRoot root_;
  StoreProgram store_{root_};
  ComThread com_;
};

TEST_F(QueueService, PutRequestOverComReachesTheComponent) {
  ASSERT_TRUE(SeedStore());
  ComPtr<IVXLRequestsQueue> q;
  ASSERT_EQ(CoCreateInstance(CLSID_VXLRequestsQueue, nullptr, CLSCTX_LOCAL_SERVER,
                             vxl::com::IidOf<IVXLRequestsQueue>(), q.PutVoid()),
            S_OK);
  std::vector<VARIANT> items = {Str(ClsidText(CLSID_TestComponent)), UI4(1),
                                Bytes(std::string("odd\0len", 7)), I4(42)};
  SAFEARRAY* sa = Container(items);
  EXPECT_EQ(q->PutRequest(itInQueue, rpNormal, sa), S_OK);
  EXPECT_EQ(q->PutRequest(itRandom, rpHight, sa), S_OK);
  SafeArrayDestroy(sa);
  ASSERT_TRUE(WaitLines(" put ", 2));
  for (auto& len : Fields(" put ", 4)) EXPECT_EQ(len, "7");
  // The late-bound path answers the same method.
  ComPtr<IDispatch> d;
  ASSERT_EQ(q->QueryInterface(IID_IDispatch, d.PutVoid()), S_OK);
  LPOLESTR name = const_cast<LPOLESTR>(u"PutRequest");
  DISPID id = 0;
  EXPECT_EQ(d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 1);
}

TEST_F(QueueService, MissingPoolSizeAbortsTheService) {
  ASSERT_TRUE(SeedStore(-1));
  EXPECT_TRUE(RunsAndStops());
  EXPECT_TRUE(Aborted());
}

// Without its groups in the store every connection attempt is refused: after
// the last one the service stops (3 attempts here in place of 22).
TEST_F(QueueService, MissingGroupsAbortTheService) {
  ::setenv("VXL_REQQUEUE_CONNECT_ATTEMPTS", "3", 1);
  EXPECT_TRUE(RunsAndStops());
  ::unsetenv("VXL_REQQUEUE_CONNECT_ATTEMPTS");
  EXPECT_TRUE(Aborted());
}

}  // namespace
