// Bus round trips against the scripted store on loopback, each shown with its
// ratio to a raw transfer round trip of the same request measured in this run:
//   - GetValue and SetValue latency (p50, p99) from 1 and 16 threads;
//   - change reports delivered to a listener per second.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake_store.h"
#include "database_manager.h"
#include "instance.h"
#include "value.h"
#include "testkit/testkit.h"

using namespace QVN;
using namespace QVN::MB;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double p50 = 0, p99 = 0;  // microseconds
};

// Runs call perThread times on each thread and merges the samples. The one call object is shared,
// so it must allow concurrent use. At least one sample is expected, since the percentiles index
// into the merged list.
Figures Measure(int threads, int perThread, const std::function<void()>& call) {
  std::vector<std::vector<double>> all(threads);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Each thread writes only to its own list, and the outer vector has its full size
      // beforehand, so no lock is needed. Reserving here keeps regrowth of the list out of the way
      // of the calls.
      all[t].reserve(perThread);
      for (int i = 0; i < perThread; ++i) {
        const auto start = Clock::now();
        call();
        all[t].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    });
  }
  for (auto& th : pool) th.join();
  std::vector<double> v;
  for (auto& a : all) v.insert(v.end(), a.begin(), a.end());
  std::sort(v.begin(), v.end());
  Figures f;
  f.p50 = v[v.size() / 2];
  // With 2000 samples this is index 1980, and p50 is index 1000.
  f.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return f;
}

void Print(const char* what, int threads, const Figures& bus, const Figures& raw) {
  std::printf("%-10s %2d thread(s): p50 %8.1f us (x%.2f raw)  p99 %8.1f us (x%.2f raw)\n", what, threads, bus.p50,
              bus.p50 / raw.p50, bus.p99, bus.p99 / raw.p99);
}

struct Counter : VariableEventsListener {
  // Atomic because the bus delivers on its own thread while main polls the count.
  std::atomic<int> n{0};
  bool OnChangingValue(Variable*, Value*) override { return true; }
  void OnChangeValue(Variable*, Value*, Value*) override { ++n; }
};

}  // namespace

int main() {
  testkit::TempRoot root;
  const int port = testkit::FreePort();
  // Set before the container is created, so that the address is in place before any bus object
  // could look for it.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  ::setenv("KVD_LOCAL_ADDRESS", address.c_str(), 1);
  msgbustest::FakeStore store;
  store.NotifyOnSet(false);
  store.NoConnectBackFor("Raw");
  if (store.Start(port) != 0) return 1;
  msgbustest::StoredValue v;
  v.type = KVD::VT_UINT32;
  v.u32 = 7;
  store.SetValue("/Bench_1.0/Value", v);

  Container* c = CreateMBContainer();
  IBase* i = nullptr;
  IBase* d = nullptr;
  c->GetInterface(IID_Instance, &i);
  c->GetInterface(IID_DataBaseManager, &d);
  auto* instance = static_cast<InstanceImpl*>(static_cast<Instance*>(i));
  auto* db = static_cast<DataBaseManagerImpl*>(static_cast<DataBaseManager*>(d));
  // The name and the numbers 1 and 0 go with the prefix /Bench_1.0/ in the paths used below. The
  // wait runs only if registration succeeded, and the change reports later need that notification
  // channel.
  if (instance->Register("Bench", 1, 0, 0, 0) != 0 || !store.WaitNotificationsReady()) {
    std::fprintf(stderr, "registration failed\n");
    return 1;
  }

  // Raw transfer clients sending the same request bytes to the same store.
  KVD::GetValueRequestPacket get("/Bench_1.0/Value");
  // The packet is serialized once and its bytes are reused, so the raw figures contain no cost for
  // building requests.
  get.Write();
  const std::string getBytes = get.GetBuffer();
  KVD::SetValueRequestPacket set(nullptr, "/Bench_1.0/Value");
  set.SetUInt32(8);
  set.Write();
  const std::string setBytes = set.GetBuffer();
  std::vector<std::unique_ptr<xferpeer::ScriptedClient>> raws;
  // Sixteen clients, one for each thread of the widest run, so raw callers never share a
  // connection. Waiting for authorization here keeps the login out of the timings.
  for (int t = 0; t < 16; ++t) {
    xferpeer::ScriptedClient::Options o;
    o.name = "Raw" + std::to_string(t);
    raws.push_back(std::make_unique<xferpeer::ScriptedClient>(o));
    raws.back()->Connect(address);
    if (!raws.back()->WaitState(TRANSFERLIB::Authorized)) return 1;
  }
  std::atomic<int> next{0};
  thread_local int mine = -1;
  auto rawCall = [&](const std::string& bytes) {
    // Each thread of a new pool starts with mine at -1 and takes the next index on its first call,
    // then stays with that client. Sixteen threads get sixteen different clients, whatever next
    // starts from.
    if (mine < 0) mine = next++ % 16;
    raws[mine]->Call(bytes);
  };

  const int kCalls = 2000;
  for (int threads : {1, 16}) {
    // 2000 calls with one thread, or 125 on each of 16, so both runs yield 2000 samples and their
    // percentiles rest on equally many.
    const int per = kCalls / threads;
    next = 0;
    const Figures rawGet = Measure(threads, per, [&] { rawCall(getBytes); });
    // Creating the value object is part of the timed bus call. The raw figure is taken just before
    // with the same number of threads, so both see the same load.
    const Figures busGet = Measure(threads, per, [&] {
      Ref<ValueImpl> value(new ValueImpl(), false);
      db->GetValue("/Bench_1.0/Value", value.get());
    });
    Print("GetValue", threads, busGet, rawGet);
    next = 0;
    const Figures rawSet = Measure(threads, per, [&] { rawCall(setBytes); });
    const Figures busSet = Measure(threads, per, [&] {
      Ref<ValueImpl> value(new ValueImpl(), false);
      value->SetUInt32(9);
      db->SetValue("/Bench_1.0/Value", value.get());
    });
    Print("SetValue", threads, busSet, rawSet);
  }

  // Change reports: the store sends them one after another; the listener
  // counts deliveries on the bus's queue thread.
  Group* app = nullptr;
  db->GetApplicationGroup(&app);
  Variable* var = nullptr;
  app->GetVariable("Value", &var);
  // Lives on the stack, so it must be removed from the variable before main returns.
  Counter counter;
  var->AddListener(&counter);
  const int kReports = 2000;
  msgbustest::Event e{"/Bench_1.0/Value", "/Bench_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, v};
  auto start = Clock::now();
  for (int n = 0; n < kReports; ++n) store.TellChange(e);
  // The sending loop can end while reports are still under way. The clock therefore stops only
  // after this wait for the listener's count.
  testkit::WaitFor([&] { return counter.n.load() >= kReports; }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  const double busRate = kReports / std::chrono::duration<double>(Clock::now() - start).count();
  // The raw calls now run on the main thread. Resetting both gives it client 0, and the comparison
  // is one call after another over a single connection.
  mine = -1;
  next = 0;
  start = Clock::now();
  for (int n = 0; n < kReports; ++n) rawCall(getBytes);
  const double rawRate = kReports / std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("change reports: %.0f/s delivered (x%.2f of raw round trips, %.0f/s)\n", busRate, busRate / rawRate,
              rawRate);

  // The listener goes first, while the variable is still held. The bus then unregisters and its
  // objects are released while the store is still running, and the raw clients are dropped before
  // the store stops.
  var->RemoveListener(&counter);
  var->Release();
  app->Release();
  instance->Unregister();
  instance->Release();
  db->Release();
  c->Release();
  raws.clear();
  store.Stop();
  return 0;
}
