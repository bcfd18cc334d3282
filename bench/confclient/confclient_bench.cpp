// The store client on loopback against the scripted store, each figure with
// its ratio to the raw transfer-session round trip measured in the same run:
//   - synchronous SetValue + GetValue round trips per second, 1 and 8 threads;
//   - a trace query of 100,000 records in parts of 100 (records per second).
// Until the store program exists, the store side is the scripted one, so the
// figures are the client's and the transfer layer's cost, not the store's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testkit.h"
#include "confclient/confclient.h"
#include "fake_store.h"

using Clock = std::chrono::steady_clock;
using namespace QVN::MS;

namespace {

// Calls per second of `call` from `threads` threads over about `seconds`.
template <class F>
double Rate(int threads, double seconds, F call) {
  std::atomic<bool> stop{false};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> ts;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call(t, n)) ++failed;
        ++n;
      }
      done += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::printf("  (%ld failed calls)\n", failed.load());
  return done / elapsed;
}

}  // namespace

int main() {
  // Raw baseline: one transfer client echoing small requests.
  const std::string rawAddress = "127.0.0.1:" + std::to_string(testkit::FreePort());
  xferpeer::ScriptedServer raw({"KVD", "", ""});
  if (raw.Start(rawAddress) != 0) return 1;
  xferpeer::ScriptedClient rawClient({"MSLibrary"});
  rawClient.Connect(rawAddress, "u", "p");
  if (!rawClient.WaitState(QVN::TRANSFERLIB::Authorized)) return 1;
  const std::string small(24, 'x');
  auto rawCall = [&](int, long) { return rawClient.Call(small).result == 0; };

  // The scripted store and the client.
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  fakestore::FakeStore store({});
  if (store.Start(address) != 0) return 1;
  Container* container = CreateContainer();
  QVN::IBase* b = nullptr;
  container->GetInterface(IID_SyncClient, &b);
  auto* sync = static_cast<SyncClient*>(b);
  container->GetInterface(IID_SyncTraceManager, &b);
  auto* traces = static_cast<SyncTraceManager*>(b);
  if (sync->Connect(address.c_str(), "admin", "secret") != 0) {
    std::fprintf(stderr, "cannot log in to the scripted store\n");
    return 1;
  }
  auto setGet = [&](int t, long n) {
    const std::string path = "/bench/v" + std::to_string(t);
    if (sync->SetInt32Value(path.c_str(), static_cast<std::int32_t>(n), 0) != 0) return false;
    Value* v = nullptr;
    if (sync->GetValue(path.c_str(), &v) != 0) return false;
    v->Release();
    return true;
  };

  std::printf("store client against the scripted store (loopback)\n");
  for (int threads : {1, 8}) {
    const double rawRate = Rate(threads, 2.0, rawCall);
    // One SetValue + GetValue pair is two round trips.
    const double pairs = Rate(threads, 2.0, setGet);
    std::printf("%d thread(s): raw transfer %.0f round trips/s; SetValue+GetValue %.0f round trips/s  ratio %.2f\n",
                threads, rawRate, 2 * pairs, 2 * pairs / rawRate);
  }

  // Trace query: 100,000 records, first part 101, then parts of 100, last part with the rest.
  const int total = 100000;
  std::vector<std::pair<std::vector<fakestore::TraceRecord>, bool>> parts;
  std::vector<fakestore::TraceRecord> part;
  for (int i = 0; i < total; ++i) {
    part.push_back({static_cast<std::uint64_t>(1700000000 + i), 2, "ScanService_1.0",
                    "trace record number " + std::to_string(i)});
    if (part.size() == (parts.empty() ? 101u : 100u)) {
      parts.emplace_back(std::move(part), false);
      part.clear();
    }
  }
  parts.emplace_back(std::move(part), true);
  store.SetTraceParts(std::move(parts));
  TraceFilter* filter = traces->CreateFilter();
  const double rawRate = Rate(1, 1.0, rawCall);
  const auto start = Clock::now();
  TraceList* list = nullptr;
  const std::uint32_t r = traces->GetTrace(filter, &list);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const std::uint32_t got = (r == 0 && list) ? list->GetCount() : 0;
  if (list) list->Release();
  filter->Release();
  std::printf("trace query: %u records in %.3f s, %.0f records/s; time of %.0f raw round trips\n", got, seconds,
              got / seconds, seconds * rawRate);

  sync->Disconnect();
  traces->Release();
  sync->Release();
  container->Release();
  rawClient.Disconnect();
  raw.Stop();
  return got == static_cast<std::uint32_t>(total) ? 0 : 1;
}
