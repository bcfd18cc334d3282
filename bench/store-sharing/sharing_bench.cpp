// Sharing on loopback against scripted peer stores:
//   - the latency of a change of a shared variable with 1 to 5 connected
//     hosts, as a ratio to one synchronous store-client set round trip;
//   - the synchronisation of 10,000 shared variables to a new host, as a
//     ratio to 10,000 synchronous store-client set round trips.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "fake_store.h"
#include "kvd/packets.h"
#include "kvdsharing/sharing.h"
#include "store_fixture.h"
#include "testkit/testkit.h"

namespace K = QVN::KVD;
using Clock = std::chrono::steady_clock;

namespace {

// Only the address is used: it goes as the instance pointer into the store calls here and into
// storeInstance of the sharing services.
int self = 0;

// Returns null when the fake cannot start on the port. The login has to match RawSetSeconds, which
// connects with the same pair, and defaultPassword in main.
std::unique_ptr<fakestore::FakeStore> Peer(int port) {
  fakestore::FakeStore::Config c;
  c.user = "host";
  c.password = "pw";
  auto s = std::make_unique<fakestore::FakeStore>(c);
  if (s->Start("127.0.0.1:" + std::to_string(port)) != 0) return nullptr;
  return s;
}

std::uint32_t SetString(kvdtest::Store& store, const std::string& path, const std::string& value,
                        std::uint32_t attrs) {
  return store.Set(path, K::VT_STRING, [&](K::Variable& v) { return v.SetString(value, &self, 0); }, attrs);
}

void AddHost(kvdtest::Store& store, K::SharingManager& sharing, const std::string& name, int port) {
  {
    // The lock lives only for this block, so it is released before the wait below, which needs the
    // tree to change.
    K::TreeLock lock(store.core->GetLock());
    K::GroupPtr g;
    store.core->CreateGroup("/KVD_1.0/Shared/" + name + "/", &g, lock, &self, 0);
  }
  // Nothing here writes Password, so its appearance shows that the new group has been picked up.
  testkit::WaitFor([&] { return store.Find("/KVD_1.0/Shared/" + name + "/Password") != nullptr; });
  sharing.Connections().Flush();
  SetString(store, "/KVD_1.0/Shared/" + name + "/Address", "127.0.0.1:" + std::to_string(port), 0);
  // Enabled is set last, so the host is not switched on before its address is in place.
  store.Set("/KVD_1.0/Shared/" + name + "/Enabled", K::VT_BOOLEAN,
            [&](K::Variable& v) { return v.SetBoolean(1, &self, 0); });
}

// Seconds per synchronous set round trip of the store client against a scripted store.
double RawSetSeconds(int port, int count) {
  QVN::MS::Container* c = CreateContainer();
  QVN::IBase* p = nullptr;
  c->GetInterface(QVN::MS::IID_SyncClient, &p);
  auto* sync = static_cast<QVN::MS::SyncClient*>(p);
  double seconds = 0;
  // A failed connect leaves the result at 0. The time covers the sets and the building of their
  // paths, but not the connect.
  if (sync->Connect(("127.0.0.1:" + std::to_string(port)).c_str(), "host", "pw") == 0) {
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) sync->SetStringValue(("/Raw/V" + std::to_string(i % 100)).c_str(), "x", 16);
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sync->Disconnect();
  }
  sync->Release();
  c->Release();
  return seconds;
}

}  // namespace

int main() {
  setenv("VXL_XFER_RECONNECT_MS", "200", 1);
  testkit::TempRoot root;
  kvdtest::Store store(root / "kvddb");
  if (store.Start() != 0) return 1;
  K::SharingServices services;
  services.core = store.core.get();
  services.storeInstance = &self;
  // AddHost writes no password for a host, so this value must equal the one the fakes are given in
  // Peer.
  services.defaultPassword = "pw";
  services.connectPause = std::chrono::milliseconds(200);
  K::SharingManager sharing(services);
  if (sharing.Start() != 0) return 1;
  sharing.Connections().Flush();

  std::vector<std::unique_ptr<fakestore::FakeStore>> peers;
  std::vector<int> ports;
  for (int i = 0; i < 5; ++i) {
    ports.push_back(testkit::FreePort());
    peers.push_back(Peer(ports.back()));
    if (!peers.back()) return 1;
  }
  const int rounds = 500;
  // The baseline is taken before the first host is added, so no sharing traffic runs beside it.
  const double raw = RawSetSeconds(ports[0], rounds) / rounds;
  std::printf("sharing pass latency (loopback, scripted hosts); baseline one store-client set %.1f us\n", raw * 1e6);
  // Hosts add up from pass to pass: pass 3 adds h3 on ports[2] while h1 and h2 stay connected.
  for (int n = 1; n <= 5; ++n) {
    AddHost(store, sharing, "h" + std::to_string(n), ports[n - 1]);
    // Waits for the nth connection so that the time to connect stays out of the pass.
    testkit::WaitFor([&] { return sharing.Connections().ConnectedCount() == static_cast<std::size_t>(n); },
                     std::chrono::seconds(20));
    const auto start = Clock::now();
    // The value differs from the one before in each round and across passes ("499-1" is followed
    // by "0-2"), so every set is a real change.
    for (int i = 0; i < rounds; ++i) SetString(store, "/Bench/S", std::to_string(i) + "-" + std::to_string(n), 16);
    const double per = std::chrono::duration<double>(Clock::now() - start).count() / rounds;
    std::printf("%d host(s): %.1f us per shared change  ratio %.2f\n", n, per * 1e6, per / raw);
  }

  // Synchronisation of 10,000 shared variables to a host that connects.
  const int total = 10000;
  // Spreads the variables over 100 groups of 100: i = 1234 becomes /Sync/G12/V34. They exist
  // before the new host does, so filling them is not timed.
  for (int i = 0; i < total; ++i) SetString(store, "/Sync/G" + std::to_string(i / 100) + "/V" + std::to_string(i % 100), "v", 16);
  const int port = testkit::FreePort();
  auto fresh = Peer(port);
  if (!fresh) return 1;
  // Times 2000 sets and scales them by five to the 10,000 of the synchronisation: 0.2 s measured
  // gives 1 s.
  const double rawSync = RawSetSeconds(port, 2000) / 2000 * total;
  const auto start = Clock::now();
  AddHost(store, sharing, "fresh", port);
  // Every shared variable: the 10,000, the pass variable and the raw ones are the fake's own.
  fresh->WaitRequestsOf(K::SET_VALUE_REQUEST, 2000 + total);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("synchronisation of %d shared variables: %.3f s  ratio %.2f to %d store-client set round trips\n",
              total, seconds, seconds / rawSync, total);
  // Sharing stops first, since it still uses the peers and holds a raw pointer to the store's
  // core.
  sharing.Stop();
  peers.clear();
  fresh.reset();
  store.Stop();
  return 0;
}
