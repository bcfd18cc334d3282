// Sharing against a real tree and a scripted peer store on loopback that
// accepts the log-in of the user "host".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "fake_store.h"
#include "kvd/packets.h"
#include "kvdsharing/sharing.h"
#include "kvdstore/peer_order.h"
#include "store_fixture.h"
#include "testkit/testkit.h"

namespace K = QVN::KVD;
using fakestore::FakeStore;

namespace {

const bool kSettings = [] {
  setenv("VXL_XFER_TICK_MS", "50", 1);
  setenv("VXL_XFER_TIMEOUT_TICKS", "40", 1);
  setenv("VXL_XFER_RECONNECT_MS", "200", 1);
  return true;
}();

template <class P>
std::string Bytes(P& p) {
  EXPECT_TRUE(p.Write());
  return p.GetBuffer();
}

class StoreSharing : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_unique<kvdtest::Store>(root / "kvddb");
    ASSERT_EQ(store->Start(), 0u);
    services.core = store->core.get();
    services.storeInstance = &self;
    services.isSharingPeer = [this](void* s) { return s == &peer; };
    services.logLevel = [] { return 3; };
    services.writeTrace = [this](std::int32_t l, const std::string& t) { store->services.WriteTrace(l, t); };
    services.defaultPassword = "hostpw";
    services.connectPause = std::chrono::milliseconds(200);
    services.passTimeout = std::chrono::milliseconds(10000);
    sharing = std::make_unique<K::SharingManager>(services);
    ASSERT_EQ(sharing->Start(), 0u);
    sharing->Connections().Flush();
    port = testkit::FreePort();
    address = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    sharing->Stop();
    sharing.reset();
    peerStore.reset();
    store->Stop();
  }
  // The first start of a peer moves to another port when its port was taken
  // meanwhile (tests run side by side); a restart keeps the address the host
  // entry names and tries again for a while.
  void StartPeer(const std::string& password = "hostpw", bool restart = false) {
    FakeStore::Config c;
    c.user = "host";
    c.password = password;
    for (int attempt = 0;; ++attempt) {
      peerStore = std::make_unique<FakeStore>(c);
      if (peerStore->Start(address) == 0) return;
      ASSERT_LT(attempt, 20) << "no port for the peer";
      if (restart) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      } else {
        port = testkit::FreePort();
        address = "127.0.0.1:" + std::to_string(port);
      }
    }
  }
  std::uint32_t SetString(const std::string& path, const std::string& value, std::uint32_t attrs = 0,
                          void* source = nullptr) {
    return store->Set(path, K::VT_STRING,
                      [&](K::Variable& v) { return v.SetString(value, source ? source : &self, 0); }, attrs);
  }
  std::uint32_t SetBool(const std::string& path, bool value) {
    return store->Set(path, K::VT_BOOLEAN, [&](K::Variable& v) { return v.SetBoolean(value, &self, 0); });
  }
  std::string ReadString(const std::string& path) {
    auto v = store->Find(path);
    std::string s;
    if (v) v->GetString(s);
    return s;
  }
  // A host entry that points at the peer and is switched on.
  void AddHost(const std::string& name, const std::string& addr) {
    {
      K::TreeLock lock(store->core->GetLock());
      K::GroupPtr g;
      ASSERT_EQ(store->core->CreateGroup("/KVD_1.0/Shared/" + name + "/", &g, lock, &self, 0), 0u);
    }
    ASSERT_TRUE(testkit::WaitFor([&] { return store->Find("/KVD_1.0/Shared/" + name + "/Password") != nullptr; }));
    sharing->Connections().Flush();
    ASSERT_EQ(SetString("/KVD_1.0/Shared/" + name + "/Address", addr), 0u);
    ASSERT_EQ(SetBool("/KVD_1.0/Shared/" + name + "/Enabled", true), 0u);
  }
  std::uint32_t State(const std::string& host) {
    auto v = store->Find("/KVD_1.0/Application Statistics/Shared/" + host + "/ConnectionState");
    std::uint32_t s = 0;
    if (v) v->GetUInt32(s);
    return s;
  }
  bool WaitConnected(std::size_t n = 1) {
    return testkit::WaitFor([&] { return sharing->Connections().ConnectedCount() == n; },
                            std::chrono::seconds(20));
  }
  std::size_t RequestsOf(int code) {
    std::size_t n = 0;
    for (auto& r : peerStore->Requests())
      if (!r.empty() && static_cast<unsigned char>(r[0]) == code) ++n;
    return n;
  }

  testkit::TempRoot root;
  std::unique_ptr<kvdtest::Store> store;
  int self = 0, peer = 0;
  K::SharingServices services;
  std::unique_ptr<K::SharingManager> sharing;
  std::unique_ptr<FakeStore> peerStore;
  int port = 0;
  std::string address;
};

TEST_F(StoreSharing, FirstStartMakesTheSwitchAndSharesNothingWithoutHosts) {
  auto en = store->Find("/KVD_1.0/Shared/Enabled");
  ASSERT_NE(en, nullptr);
  std::uint8_t b = 0;
  EXPECT_EQ(en->GetBoolean(b), 0u);
  EXPECT_EQ(b, 1);
  EXPECT_EQ(SetString("/App/S", "v", K::ATTR_SHARED), 0u);
  EXPECT_EQ(ReadString("/App/S"), "v");
  EXPECT_EQ(sharing->Start(), 6u);
}

TEST_F(StoreSharing, NewHostEntryGetsItsVariablesAndSharedOnThemIsRefused) {
  {
    K::TreeLock lock(store->core->GetLock());
    K::GroupPtr g;
    ASSERT_EQ(store->core->CreateGroup("/KVD_1.0/Shared/b/", &g, lock, &self, 0), 0u);
  }
  sharing->Connections().Flush();
  ASSERT_TRUE(testkit::WaitFor([&] { return store->Find("/KVD_1.0/Shared/b/Password") != nullptr; }));
  std::uint8_t b = 1;
  store->Find("/KVD_1.0/Shared/b/Enabled")->GetBoolean(b);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(ReadString("/KVD_1.0/Shared/b/Address"), "");
  std::string pw;
  store->Find("/KVD_1.0/Shared/b/Password")->GetPassword(pw);
  EXPECT_EQ(pw, "hostpw");
  // Connection settings never travel; the common password may.
  std::uint32_t prev = 0;
  auto addr = store->Find("/KVD_1.0/Shared/b/Address");
  {
    std::unique_lock<K::EntityMutex> l(addr->GetLock());
    EXPECT_EQ(addr->SetAttributes(K::ATTR_SHARED, &prev, &self, 0), 8u);
  }
  EXPECT_EQ(store->Set("/KVD_1.0/Shared/Password", K::VT_PASSWORD,
                       [&](K::Variable& v) { return v.SetPassword("x", &self, 0); }, K::ATTR_SHARED),
            0u);
  EXPECT_EQ(sharing->Connections().ConnectedCount(), 0u);
}

TEST_F(StoreSharing, ConnectsSynchronisesAndCarriesChanges) {
  StartPeer();
  ASSERT_EQ(SetString("/App/Before", "old", K::ATTR_SHARED), 0u);
  ASSERT_EQ(SetString("/App/Local", "mine"), 0u);
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(testkit::WaitFor([&] { return State("b") == 3; }));
  // The synchronisation carries the shared variable only.
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 1));
  EXPECT_EQ(SetString("/App/New", "fresh", K::ATTR_SHARED), 0u);
  EXPECT_EQ(RequestsOf(K::SET_VALUE_REQUEST), 2u);
  // A group removal by a shared removal goes to the host first.
  EXPECT_EQ(store->Remove("/App/Local"), 0u);
  K::EntityPtr app;
  ASSERT_EQ(store->core->FindEntity("/App/", &app), 0u);
  {
    boost::shared_lock<K::TreeMutex> l(store->core->GetLock());
    app->Remove(&self, 0, 1);
  }
  EXPECT_EQ(RequestsOf(K::SHARED_REMOVE_GROUP_REQUEST), 1u);
  // Removing the host entry ends its connection; a new entry connects again.
  ASSERT_EQ(store->Remove("/KVD_1.0/Shared/b/"), 0u);
  ASSERT_TRUE(WaitConnected(0));
  AddHost("c", address);
  ASSERT_TRUE(WaitConnected());
  // Switching sharing off closes the connection.
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/Enabled", false), 0u);
  ASSERT_TRUE(WaitConnected(0));
  ASSERT_TRUE(testkit::WaitFor([&] { return State("c") == 0; }));
  const std::size_t sets = RequestsOf(K::SET_VALUE_REQUEST);
  EXPECT_EQ(SetString("/Other/S", "quiet", K::ATTR_SHARED), 0u);
  EXPECT_EQ(RequestsOf(K::SET_VALUE_REQUEST), sets);
}

TEST_F(StoreSharing, RefusedChangeIsUndoneOnTheHostsAndLocally) {
  StartPeer();
  ASSERT_EQ(SetString("/App/S", "one", K::ATTR_SHARED), 0u);
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 1));
  K::SetValueResponsePacket refused(8);
  peerStore->SetRawAnswer(K::SET_VALUE_REQUEST, Bytes(refused));
  EXPECT_EQ(SetString("/App/S", "two", K::ATTR_SHARED), 8u);
  EXPECT_EQ(ReadString("/App/S"), "one");
  // The pass and the restore.
  EXPECT_EQ(RequestsOf(K::SET_VALUE_REQUEST), 3u);
  EXPECT_TRUE(store->services.HasLine("Cannot change shared variable /App/S. ResultCode: "));
  // A refused creation removes the variable from the hosts again.
  EXPECT_EQ(SetString("/App/T", "x", K::ATTR_SHARED), 8u);
  EXPECT_EQ(store->Find("/App/T"), nullptr);
  EXPECT_EQ(RequestsOf(K::REMOVE_VARIABLE_REQUEST), 1u);
}

TEST_F(StoreSharing, BusyHostGetsTheSynchronisationAgainAndAPassMarksTheStoreBusy) {
  StartPeer();
  ASSERT_EQ(SetString("/App/S", "one", K::ATTR_SHARED), 0u);
  // A host busy with a change of its own refuses with 6: the variable goes again.
  K::SetValueResponsePacket busy(6);
  peerStore->SetRawAnswer(K::SET_VALUE_REQUEST, Bytes(busy));
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 3));
  // Once accepted it is not sent any more.
  K::SetValueResponsePacket accepted(0);
  peerStore->SetRawAnswer(K::SET_VALUE_REQUEST, Bytes(accepted));
  std::size_t sets = 0;
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        const std::size_t before = RequestsOf(K::SET_VALUE_REQUEST);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sets = RequestsOf(K::SET_VALUE_REQUEST);
        return sets == before;
      },
      std::chrono::seconds(10)));
  // Without a pass nothing is refused; while one waits for the host, a
  // sharing peer's change is.
  EXPECT_FALSE(sharing->PeerChangeRefused());
  peerStore->SetSilent(K::SET_VALUE_REQUEST);
  std::uint32_t r = 0;
  std::thread change([&] { r = SetString("/App/S", "two", K::ATTR_SHARED); });
  EXPECT_TRUE(testkit::WaitFor([&] { return sharing->PeerChangeRefused(); }, std::chrono::seconds(10)));
  peerStore.reset();
  change.join();
  EXPECT_TRUE(r == 0u || r == 6u) << r;
  EXPECT_FALSE(sharing->PeerChangeRefused());
  EXPECT_GT(sets, 2u);
}

TEST_F(StoreSharing, SilentHostEndsThePassWhenItsConnectionGoes) {
  StartPeer();
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  peerStore->SetSilent(K::SET_VALUE_REQUEST);
  std::thread later([&] {
    peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    peerStore.reset();
  });
  const auto start = std::chrono::steady_clock::now();
  std::uint32_t r = SetString("/App/S", "v", K::ATTR_SHARED);
  later.join();
  // Ends well before the pass time-out; a host that went catches up later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_TRUE(r == 0u || r == 6u) << r;
}

TEST_F(StoreSharing, WrongPasswordIsNotRetried) {
  StartPeer("other");
  AddHost("b", address);
  ASSERT_TRUE(testkit::WaitFor([&] { return store->services.HasLine("disconnected. Reason: Access denied"); },
                               std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(sharing->Connections().ConnectedCount(), 0u);
  EXPECT_EQ(State("b"), 0u);
  int tries = 0;
  for (auto& l : store->services.Lines())
    if (l.second.find("Trying to connect to host") != std::string::npos) ++tries;
  EXPECT_EQ(tries, 1);
}

TEST_F(StoreSharing, DroppedHostConnectsAgain) {
  StartPeer();
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  peerStore.reset();
  ASSERT_TRUE(WaitConnected(0));
  StartPeer("hostpw", true);
  ASSERT_TRUE(WaitConnected());
  EXPECT_TRUE(testkit::WaitFor([&] { return State("b") == 3; }));
}

TEST_F(StoreSharing, BadAddressesConnectNothing) {
  struct Case {
    std::string value;
    const char* line;
  };
  for (const Case& c : {Case{"", "Must not be empty."}, Case{"bad host!", "is not an address."},
                        Case{"h:99999", "is not an address."}}) {
    store->services.logLevel = 3;
    ASSERT_EQ(SetBool("/KVD_1.0/Shared/e/Enabled", true), 0u);
    ASSERT_EQ(SetString("/KVD_1.0/Shared/e/Address", c.value), 0u);
    sharing->Connections().Flush();
    EXPECT_TRUE(store->services.HasLine(c.line)) << c.value;
    store->Remove("/KVD_1.0/Shared/e/Address");
  }
  // An address that is not a text.
  ASSERT_EQ(store->Set("/KVD_1.0/Shared/n/Address", K::VT_INT32,
                       [&](K::Variable& v) { return v.SetInt32(5, &self, 0); }),
            0u);
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/n/Enabled", true), 0u);
  ASSERT_EQ(store->Set("/KVD_1.0/Shared/n/Address", K::VT_INT32,
                       [&](K::Variable& v) { return v.SetInt32(6, &self, 0); }),
            0u);
  sharing->Connections().Flush();
  EXPECT_TRUE(store->services.HasLine("Invalid address variable type. Must be a String."));
  EXPECT_EQ(sharing->Connections().ConnectedCount(), 0u);
}

TEST_F(StoreSharing, PeerChangesOnlySharedVariablesAndIsNotPassedOn) {
  StartPeer();
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  EXPECT_EQ(SetString("/App/Plain", "x", 0, &peer), 9u);
  EXPECT_EQ(SetString("/App/S", "x", K::ATTR_SHARED, &peer), 0u);
  EXPECT_EQ(RequestsOf(K::SET_VALUE_REQUEST), 0u);
  // No groups of its own in the store's group (users, sharing settings); none removed but by a shared removal.
  for (const char* path : {"/KVD_1.0/Security/Users/intruder/", "/KVD_1.0/Shared/evil/"}) {
    K::TreeLock lock(store->core->GetLock());
    K::GroupPtr g;
    EXPECT_EQ(store->core->CreateGroup(path, &g, lock, &peer, 0), 9u) << path;
  }
  K::EntityPtr app;
  ASSERT_EQ(store->core->FindEntity("/App/", &app), 0u);
  {
    boost::shared_lock<K::TreeMutex> l(store->core->GetLock());
    EXPECT_EQ(app->Remove(&peer, 0, 0), 9u);
  }
  // A shared variable the peer made it may remove again.
  {
    K::EntityPtr s;
    ASSERT_EQ(store->core->FindEntity("/App/S", &s), 0u);
    boost::shared_lock<K::TreeMutex> l(store->core->GetLock());
    EXPECT_EQ(s->Remove(&peer, 0, 0), 0u);
  }
  EXPECT_EQ(store->Find("/App/S"), nullptr);
  // A peer's shared removal takes shared variables only, and nothing of the store's own group.
  ASSERT_EQ(SetString("/App/Mine", "m"), 0u);
  ASSERT_EQ(SetString("/Peer/G/v", "x", K::ATTR_SHARED, &peer), 0u);
  for (auto& c : {std::make_pair("/App/", 9u), std::make_pair("/KVD_1.0/Shared/", 9u), std::make_pair("/Peer/G/", 0u)}) {
    K::EntityPtr g;
    ASSERT_EQ(store->core->FindEntity(c.first, &g), 0u) << c.first;
    boost::shared_lock<K::TreeMutex> l(store->core->GetLock());
    EXPECT_EQ(g->Remove(&peer, 0, 1), c.second) << c.first;
  }
  EXPECT_NE(store->Find("/App/Mine"), nullptr);
  EXPECT_NE(store->Find("/KVD_1.0/Shared/Enabled"), nullptr);
  EXPECT_EQ(store->Find("/Peer/G/v"), nullptr);
  EXPECT_EQ(RequestsOf(K::SHARED_REMOVE_GROUP_REQUEST), 0u);
  // An existing variable made shared by a peer is refused.
  auto v = store->Find("/App/Mine");
  std::uint32_t prev = 0;
  std::unique_lock<K::EntityMutex> l(v->GetLock());
  EXPECT_EQ(v->SetAttributes(K::ATTR_SHARED, &prev, &peer, 0), 9u);
}

// A peer's set that carries a change order goes through only when it is later
// than the change the variable holds here; an undo takes back only the change
// held here. A set without order (a peer of the older kind) goes through as it
// comes.
TEST_F(StoreSharing, PeerSetsCarryingAnOrderKeepTheLaterChange) {
  // An enabled host that is never reached: changes made here stay unsent.
  AddHost("b", "127.0.0.1:" + std::to_string(testkit::FreePort()));
  K::ChangeOrders& orders = sharing->Connections().Orders();
  ASSERT_EQ(SetString("/App/S", "local", K::ATTR_SHARED), 0u);
  const K::ChangeOrders::Entry mine = orders.Get("/App/S");
  ASSERT_EQ(mine.order.host, orders.HostId());
  ASSERT_TRUE(mine.unsent);
  auto peerSet = [&](const K::SharedSetOrder& o, const std::string& value, const std::string& path = "/App/S") {
    K::ScopedPeerOrder scoped(&o);
    return SetString(path, value, K::ATTR_SHARED, &peer);
  };
  K::SharedSetOrder older;
  older.order = K::ChangeOrder{mine.order.time - 1000, 7, 1};
  EXPECT_EQ(peerSet(older, "peer-earlier"), 9u);
  EXPECT_EQ(ReadString("/App/S"), "local");
  EXPECT_TRUE(store->services.HasLine("\"/App/S\" was changed on this host and on another host while they were "
                                      "apart; the later change, of this host"));
  K::SharedSetOrder later;
  later.order = K::ChangeOrder{mine.order.time + 1000, 7, 2};
  EXPECT_EQ(peerSet(later, "peer-later"), 0u);
  EXPECT_EQ(ReadString("/App/S"), "peer-later");
  EXPECT_EQ(orders.Get("/App/S").order, later.order);
  EXPECT_FALSE(orders.Get("/App/S").unsent);
  EXPECT_TRUE(store->services.HasLine("the later change, of host 7 at "));
  // The same change again changes nothing; an older one is refused.
  EXPECT_EQ(peerSet(later, "peer-later"), 0u);
  EXPECT_EQ(peerSet(older, "stale"), 9u);
  EXPECT_EQ(ReadString("/App/S"), "peer-later");
  // A change made here after the peer's orders after it, whatever this host's clock says.
  ASSERT_EQ(SetString("/App/S", "mine-again", K::ATTR_SHARED), 0u);
  EXPECT_LT(later.order, orders.Get("/App/S").order);
  // An undo of a change not held here is refused; of the one held here, it brings back the base.
  const K::ChangeOrder held = orders.Get("/App/S").order;
  K::SharedSetOrder undo;
  undo.undo = true;
  undo.order = later.order;
  undo.base = older.order;
  EXPECT_EQ(peerSet(undo, "undone"), 9u);
  EXPECT_EQ(ReadString("/App/S"), "mine-again");
  undo.order = held;
  EXPECT_EQ(peerSet(undo, "undone"), 0u);
  EXPECT_EQ(ReadString("/App/S"), "undone");
  EXPECT_EQ(orders.Get("/App/S").order, older.order);
  // A new variable from the peer takes the peer's order; a set without order goes through.
  EXPECT_EQ(peerSet(older, "new", "/App/New"), 0u);
  EXPECT_EQ(orders.Get("/App/New").order, older.order);
  EXPECT_EQ(SetString("/App/S", "older-kind", K::ATTR_SHARED, &peer), 0u);
  EXPECT_EQ(ReadString("/App/S"), "older-kind");
}

// A peer's removal that carries an order goes through only when it is later
// than the change held here; once removed, the variable comes back only with a
// change later than the removal (or the undo of that very removal).
TEST_F(StoreSharing, PeerRemovalsCarryingAnOrderKeepTheLaterChange) {
  AddHost("b", "127.0.0.1:" + std::to_string(testkit::FreePort()));
  K::ChangeOrders& orders = sharing->Connections().Orders();
  ASSERT_EQ(SetString("/App/R", "local", K::ATTR_SHARED), 0u);
  const K::ChangeOrder mine = orders.Get("/App/R").order;
  auto peerRemove = [&](const K::SharedSetOrder* o) {
    K::ScopedPeerOrder scoped(o);
    K::EntityPtr e;
    if (store->core->FindEntity("/App/R", &e) != 0) return 2u;
    boost::shared_lock<K::TreeMutex> l(store->core->GetLock());
    return e->Remove(&peer, 0, 0);
  };
  auto peerSet = [&](const K::SharedSetOrder& o, const std::string& value) {
    K::ScopedPeerOrder scoped(&o);
    return SetString("/App/R", value, K::ATTR_SHARED, &peer);
  };
  K::SharedSetOrder older, removal, stale, later;
  older.order = K::ChangeOrder{mine.time - 1000, 7, 1};
  removal.order = K::ChangeOrder{mine.time + 1000, 7, 2};
  stale.order = K::ChangeOrder{mine.time + 500, 7, 3};
  later.order = K::ChangeOrder{mine.time + 2000, 7, 4};
  EXPECT_EQ(peerRemove(&older), 9u);
  EXPECT_EQ(ReadString("/App/R"), "local");
  EXPECT_TRUE(store->services.HasLine("\"/App/R\" was changed on this host and on another host while they were "
                                      "apart; the later change, of this host"));
  EXPECT_EQ(peerRemove(&removal), 0u);
  EXPECT_EQ(store->Find("/App/R"), nullptr);
  K::ChangeOrders::Entry held;
  ASSERT_TRUE(orders.RemovalOf("/App/R", &held));
  EXPECT_EQ(held.order, removal.order);
  // A change from before the removal does not bring it back.
  EXPECT_EQ(peerSet(stale, "stale"), 9u);
  EXPECT_EQ(store->Find("/App/R"), nullptr);
  // The undo of the removal brings back the value with the order it had.
  K::SharedSetOrder undo;
  undo.undo = true;
  undo.order = stale.order;
  undo.base = mine;
  EXPECT_EQ(peerSet(undo, "undone"), 9u);
  undo.order = removal.order;
  EXPECT_EQ(peerSet(undo, "undone"), 0u);
  EXPECT_EQ(ReadString("/App/R"), "undone");
  EXPECT_EQ(orders.Get("/App/R").order, mine);
  EXPECT_FALSE(orders.RemovalOf("/App/R"));
  // Removed again; a change later than the removal brings it back with its value.
  EXPECT_EQ(peerRemove(&removal), 0u);
  EXPECT_EQ(peerSet(later, "later"), 0u);
  EXPECT_EQ(ReadString("/App/R"), "later");
  EXPECT_FALSE(orders.RemovalOf("/App/R"));
  // A peer of the older kind removes without order: applied as it comes, nothing kept;
  // its set of a variable removed here makes it again, and the removal is forgotten.
  EXPECT_EQ(peerRemove(nullptr), 0u);
  EXPECT_EQ(store->Find("/App/R"), nullptr);
  EXPECT_FALSE(orders.RemovalOf("/App/R"));
  EXPECT_EQ(peerSet(later, "later"), 0u);
  EXPECT_EQ(peerRemove(&later), 9u);  // the same order: not later than the change held here
  K::SharedSetOrder latest;
  latest.order = K::ChangeOrder{mine.time + 3000, 7, 5};
  EXPECT_EQ(peerRemove(&latest), 0u);
  ASSERT_TRUE(orders.RemovalOf("/App/R"));
  EXPECT_EQ(SetString("/App/R", "older-kind", K::ATTR_SHARED, &peer), 0u);
  EXPECT_EQ(ReadString("/App/R"), "older-kind");
  EXPECT_FALSE(orders.RemovalOf("/App/R"));
  // A removal made here is kept with an order of its own, unsent while the host is away.
  ASSERT_EQ(SetString("/App/Here", "x", K::ATTR_SHARED), 0u);
  const K::ChangeOrder set = orders.Get("/App/Here").order;
  ASSERT_EQ(store->Remove("/App/Here"), 0u);
  ASSERT_TRUE(orders.RemovalOf("/App/Here", &held));
  EXPECT_LT(set, held.order);
  EXPECT_TRUE(held.unsent);
}

// A host brought up to date once gets in its next catch-up only what changed// A host brought up to date once gets in its next catch-up only what changed
// here after that, each set with its change order.
TEST_F(StoreSharing, CatchUpSendsWhatChangedSinceTheHostsMark) {
  StartPeer();
  ASSERT_EQ(SetString("/App/A", "a", K::ATTR_SHARED), 0u);
  ASSERT_EQ(SetString("/App/B", "b", K::ATTR_SHARED), 0u);
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 2));
  K::ChangeOrders& orders = sharing->Connections().Orders();
  ASSERT_TRUE(testkit::WaitFor([&] { return orders.MarkOf("b") == orders.Seq(); }));
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/b/Enabled", false), 0u);
  ASSERT_TRUE(WaitConnected(0));
  ASSERT_EQ(SetString("/App/B", "b2", K::ATTR_SHARED), 0u);
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/b/Enabled", true), 0u);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::SET_VALUE_REQUEST, 3));
  ASSERT_TRUE(testkit::WaitFor([&] { return orders.MarkOf("b") == orders.Seq(); }));
  EXPECT_EQ(RequestsOf(K::SET_VALUE_REQUEST), 3u);
  std::vector<std::string> sets;
  for (auto& r : peerStore->Requests())
    if (!r.empty() && static_cast<unsigned char>(r[0]) == K::SET_VALUE_REQUEST) sets.push_back(r);
  ASSERT_EQ(sets.size(), 3u);
  std::unique_ptr<K::Packet, void (*)(K::Packet*)> last(K::CreatePacket(sets.back(), nullptr),
                                                       [](K::Packet* p) { if (p) p->Release(); });
  ASSERT_TRUE(last);
  auto* set = static_cast<K::SetValueRequestPacket*>(last.get());
  EXPECT_EQ(set->GetPath(), "/App/B");
  EXPECT_EQ(set->GetString(), "b2");
  ASSERT_TRUE(set->HasOrder());
  EXPECT_EQ(set->GetOrder().order, orders.Get("/App/B").order);
}

// A removal made here while the host is away reaches it in its catch-up, with
// its order; one that every host holds is not kept.
TEST_F(StoreSharing, CatchUpSendsTheRemovalsSinceTheHostsMark) {
  StartPeer();
  ASSERT_EQ(SetString("/App/A", "a", K::ATTR_SHARED), 0u);
  AddHost("b", address);
  ASSERT_TRUE(WaitConnected());
  K::ChangeOrders& orders = sharing->Connections().Orders();
  ASSERT_TRUE(testkit::WaitFor([&] { return orders.MarkOf("b") == orders.Seq(); }));
  ASSERT_EQ(SetString("/App/Live", "x", K::ATTR_SHARED), 0u);
  ASSERT_EQ(store->Remove("/App/Live"), 0u);
  EXPECT_FALSE(orders.RemovalOf("/App/Live"));
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/b/Enabled", false), 0u);
  ASSERT_TRUE(WaitConnected(0));
  ASSERT_EQ(store->Remove("/App/A"), 0u);
  K::ChangeOrders::Entry removal;
  // Kept while the host's mark stands before it, though the switched-off host counts as none.
  ASSERT_TRUE(orders.RemovalOf("/App/A", &removal));
  ASSERT_EQ(SetBool("/KVD_1.0/Shared/b/Enabled", true), 0u);
  ASSERT_TRUE(WaitConnected());
  ASSERT_TRUE(peerStore->WaitRequestsOf(K::REMOVE_VARIABLE_REQUEST, 2));
  ASSERT_TRUE(testkit::WaitFor([&] { return orders.MarkOf("b") == orders.Seq(); }));
  std::vector<std::string> removals;
  for (auto& r : peerStore->Requests())
    if (!r.empty() && static_cast<unsigned char>(r[0]) == K::REMOVE_VARIABLE_REQUEST) removals.push_back(r);
  ASSERT_EQ(removals.size(), 2u);
  std::unique_ptr<K::Packet, void (*)(K::Packet*)> last(K::CreatePacket(removals.back(), nullptr),
                                                       [](K::Packet* p) { if (p) p->Release(); });
  ASSERT_TRUE(last);
  auto* sent = static_cast<K::RemoveVariableRequestPacket*>(last.get());
  EXPECT_EQ(sent->GetPath(), "/App/A");
  ASSERT_TRUE(sent->HasOrder());
  EXPECT_EQ(sent->GetOrder(), removal.order);
  EXPECT_TRUE(testkit::WaitFor([&] { return !orders.RemovalOf("/App/A"); }));
}

TEST(StoreSharingOrders, KeptAcrossARestartOfTheStore) {
  testkit::TempRoot root;
  const std::string file = root / "kvdshare";
  std::uint64_t host = 0, seq = 0;
  K::ChangeOrder o;
  {
    K::ChangeOrders orders;
    ASSERT_TRUE(orders.Open(file, 0));
    host = orders.HostId();
    EXPECT_NE(host, 0u);
    // A variable with no recorded change orders as (0, this host, 0).
    EXPECT_EQ(orders.Get("/App/Old").order, (K::ChangeOrder{0, host, 0}));
    EXPECT_EQ(orders.Get("/App/Old").seq, 0u);
    o = orders.Next();
    seq = orders.Record("/App/X", o, true);
    orders.Record("/App/Gone", orders.Next());
    orders.Forget("/App/Gone");
    orders.SetAgreed("b", seq, 77);
    orders.AdvanceAgreed("b", seq - 1, seq + 5);  // not from where it stands: unchanged
  }
  K::ChangeOrders orders;
  ASSERT_TRUE(orders.Open(file, host));
  EXPECT_EQ(orders.HostId(), host);
  EXPECT_EQ(orders.Get("/App/X").order, o);
  EXPECT_EQ(orders.Get("/App/X").seq, seq);
  EXPECT_TRUE(orders.Get("/App/X").unsent);
  EXPECT_EQ(orders.Get("/App/Gone").seq, 0u);
  // The mark holds for the host id it was made for: a host whose database was made anew has none.
  EXPECT_EQ(orders.Agreed("b", 77), seq);
  EXPECT_EQ(orders.Agreed("b", 78), 0u);
  EXPECT_EQ(orders.MarkOf("b"), seq);
  EXPECT_GE(orders.Seq(), seq + 1);
  EXPECT_LT(o, orders.Next());
  orders.ClearUnsent(seq);
  EXPECT_FALSE(orders.Get("/App/X").unsent);
  orders.Close();
  // A settings database made anew (no id, or another one) does not take the
  // orders and marks of the file: they describe other values.
  for (std::uint64_t known : {std::uint64_t(0), host + 1}) {
    K::ChangeOrders fresh;
    ASSERT_TRUE(fresh.Open(file, known));
    EXPECT_NE(fresh.HostId(), host);
    if (known != 0) {
      EXPECT_EQ(fresh.HostId(), known);
    }
    EXPECT_EQ(fresh.Get("/App/X").seq, 0u);
    EXPECT_EQ(fresh.MarkOf("b"), 0u);
  }
  // A steady load of changes here does not run ahead of the clock; the order
  // still grows with every change.
  K::ChangeOrders memory;
  ASSERT_TRUE(memory.Open(std::string(), 0));
  K::ChangeOrder last = memory.Next();
  for (int i = 0; i < 20000; ++i) {
    const K::ChangeOrder next = memory.Next();
    ASSERT_LT(last, next);
    last = next;
  }
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LE(last.time, static_cast<std::uint64_t>(now) + 1);
  // A file that cannot be opened is reported; the orders then live in memory.
  K::ChangeOrders none;
  EXPECT_FALSE(none.Open(root / "no-such-folder/kvdshare"));
}

// Removals are kept across a restart for the catch-up, until every host holds
// them, and never more than the limits allow.
TEST(StoreSharingOrders, RemovalsAreKeptBoundedAcrossARestart) {
  testkit::TempRoot root;
  const std::string file = root / "kvdshare";
  std::uint64_t host = 0, removedSeq = 0;
  K::ChangeOrder removal;
  {
    K::ChangeOrders orders;
    ASSERT_TRUE(orders.Open(file, 0));
    host = orders.HostId();
    orders.Record("/App/X", orders.Next());
    removal = orders.Next();
    removedSeq = orders.RecordRemoval("/App/X", removal, true);
    orders.Record("/App/Back", orders.Next());
    orders.RecordRemoval("/App/Back", orders.Next());
    orders.Record("/App/Back", orders.Next());  // changed after its removal: a change again
  }
  K::ChangeOrders orders;
  ASSERT_TRUE(orders.Open(file, host));
  K::ChangeOrders::Entry e;
  ASSERT_TRUE(orders.RemovalOf("/App/X", &e));
  EXPECT_EQ(e.order, removal);
  EXPECT_EQ(e.seq, removedSeq);
  EXPECT_TRUE(e.unsent);
  EXPECT_EQ(orders.Get("/App/X").seq, 0u);
  EXPECT_FALSE(orders.RemovalOf("/App/Back"));
  EXPECT_NE(orders.Get("/App/Back").seq, 0u);
  EXPECT_LT(removal, orders.Next());
  // The catch-up of a host with a mark gets only the removals after it.
  EXPECT_EQ(orders.RemovalsAfter(0).size(), 1u);
  EXPECT_TRUE(orders.RemovalsAfter(removedSeq).empty());
  orders.ClearUnsent(removedSeq);
  ASSERT_TRUE(orders.RemovalOf("/App/X", &e));
  EXPECT_FALSE(e.unsent);
  orders.DropRemovals(removedSeq);
  EXPECT_FALSE(orders.RemovalOf("/App/X"));
  // Capped in number (the oldest go first) and in age.
  for (int i = 0; i < 5; ++i) orders.RecordRemoval("/App/R" + std::to_string(i), orders.Next());
  orders.SetRemovalLimits(3, K::ChangeOrders::kRemovalAgeMs);
  EXPECT_EQ(orders.RemovalCount(), 3u);
  EXPECT_FALSE(orders.RemovalOf("/App/R1"));
  EXPECT_TRUE(orders.RemovalOf("/App/R2"));
  orders.RecordRemoval("/App/R5", orders.Next());
  EXPECT_EQ(orders.RemovalCount(), 3u);
  EXPECT_FALSE(orders.RemovalOf("/App/R2"));
  orders.Close();
  {
    K::ChangeOrders reopened;
    ASSERT_TRUE(reopened.Open(file, host));
    EXPECT_EQ(reopened.RemovalCount(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    reopened.SetRemovalLimits(K::ChangeOrders::kRemovalCount, 1);
    EXPECT_EQ(reopened.RemovalCount(), 0u);
  }
  K::ChangeOrders last;
  ASSERT_TRUE(last.Open(file, host));
  EXPECT_EQ(last.RemovalCount(), 0u);
}

TEST(StoreSharingValues, PreviousPasswordIsSentAsItsText) {
  testkit::TempRoot root;
  kvdtest::Store store(root / "kvddb");
  ASSERT_EQ(store.Start(), 0u);
  int src = 0;
  for (const char* t : {"first", "second"})
    ASSERT_EQ(store.Set("/A/P", K::VT_PASSWORD, [&](K::Variable& v) { return v.SetPassword(t, &src, 0); }), 0u);
  K::SharedValue prev, cur;
  auto v = store.Find("/A/P");
  ASSERT_EQ(K::ReadPreviousValue(*v, K::PasswordKeyMaterial::BuiltIn(), prev), 0u);
  ASSERT_EQ(K::ReadCurrentValue(*v, cur), 0u);
  EXPECT_EQ(prev.s, "first");
  EXPECT_EQ(cur.s, "second");
  store.Stop();
}

}  // namespace

namespace {

struct ConnectEvents : K::MSOnConnectHandler {
  std::mutex m;
  std::vector<std::uint32_t> connects;
  void OnConnect(K::MSConnection*, std::uint32_t r) override {
    std::lock_guard<std::mutex> g(m);
    connects.push_back(r);
  }
  void OnDisconnect(K::MSConnection*, std::uint32_t) override {}
};

TEST(StoreSharingConnection, ArgumentsAndRequestsWithoutClient) {
  testkit::TempRoot root;
  ConnectEvents events;
  K::MSConnection c;
  K::SharedValue v;
  v.type = K::VT_INT32;
  EXPECT_EQ(c.SetValue(nullptr, "/A/x", v), 6u);
  EXPECT_EQ(c.RemoveVariable(nullptr, "/A/x"), 6u);
  EXPECT_EQ(c.SharedRemoveGroup(nullptr, "/A/"), 6u);
  EXPECT_EQ(c.Connect(nullptr, "h", "127.0.0.1:1", "host", "pw"), 1u);
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  EXPECT_EQ(c.Connect(&events, "h", address, "host", "pw"), 0u);
  EXPECT_EQ(c.Connect(&events, "h", address, "host", "pw"), 6u);
  c.Close();
  EXPECT_EQ(c.GetState(), 0u);
}

TEST(StoreSharingConnection, CloseReleasesAThreadHeldInThePause) {
  testkit::TempRoot root;
  ConnectEvents events;
  auto c = std::make_shared<K::MSConnection>(std::chrono::milliseconds(60000));
  std::atomic<int> paused{0};
  c->SetStateObserver([&](K::MSConnection*, std::uint32_t s) {
    if (s == QVN::MS::StateConnectFailed) ++paused;
  });
  // Nothing listens there: the client reports a failed connect and is held.
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  ASSERT_EQ(c->Connect(&events, "h", address, "host", "pw"), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  c->Close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(c->GetState(), 0u);
}

TEST(StoreSharingConnection, AnswersReachTheirHandlersOnce) {
  testkit::TempRoot root;
  const std::string address = "127.0.0.1:" + std::to_string(testkit::FreePort());
  FakeStore::Config config;
  config.user = "host";
  config.password = "pw";
  FakeStore peerStore(config);
  ASSERT_EQ(peerStore.Start(address), 0u);
  ConnectEvents events;
  K::MSConnection c;
  ASSERT_EQ(c.Connect(&events, "h", address, "host", "pw"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return c.IsConnected(); }, std::chrono::seconds(20)));
  struct Counter : K::MSConnectionHandler {
    std::mutex m;
    std::vector<std::uint32_t> results;
    void OnResponse(K::MSConnection*, std::uint32_t r, bool dropped) override {
      std::lock_guard<std::mutex> g(m);
      results.push_back(dropped ? 100 + r : r);
    }
    std::size_t Count() {
      std::lock_guard<std::mutex> g(m);
      return results.size();
    }
  };
  auto counter = std::make_shared<Counter>();
  K::SharedValue v;
  v.type = K::VT_STRING;
  v.s = "x";
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.SetValue(counter, "/A/V" + std::to_string(i), v), 0u);
  ASSERT_EQ(c.SetValue(nullptr, "/A/W", v), 0u);
  ASSERT_EQ(c.RemoveVariable(counter, "/A/missing"), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return counter->Count() == 51; }, std::chrono::seconds(20)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard<std::mutex> g(counter->m);
  EXPECT_EQ(counter->results.size(), 51u);
  EXPECT_EQ(std::count(counter->results.begin(), counter->results.end(), 0u), 50);
  EXPECT_EQ(counter->results.back(), 2u);
  // An answer outstanding when the connection closes is reported as dropped.
  peerStore.SetSilent(K::SET_VALUE_REQUEST);
  counter->results.clear();
  counter->m.unlock();
  ASSERT_EQ(c.SetValue(counter, "/A/late", v), 0u);
  c.Close();
  counter->m.lock();
  ASSERT_EQ(counter->results.size(), 1u);
  EXPECT_EQ(counter->results[0], 106u);
}

}  // namespace
