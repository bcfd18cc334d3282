// Sharing between real store programs: two or three confstore processes run
// on loopback, each in its own runtime root on its own free ports, and are
// configured and read back with the store client logged in as root.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "confclient/confclient.h"
#include "msgbus/msgbus.h"
#include "store_fixture.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace QVN::MS;
using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "root-pw-test";
const char kHostPassword[] = "host-pw-test";
const std::uint32_t kShared = 16;

// The test's own store clients: short transfer ticks, quick reconnects.
const bool kClientSettings = [] {
  setenv("VXL_XFER_TICK_MS", "100", 1);
  setenv("VXL_XFER_TIMEOUT_TICKS", "100", 1);
  setenv("VXL_XFER_RECONNECT_MS", "100", 1);
  return true;
}();

// One store program (the one store fixture) installed in a runtime root of
// its own below the test's. A restart keeps the ports the other stores know.
class StoreHost : public testkit::Store {
 public:
  StoreHost(const testkit::TempRoot& root, const std::string& name)
      : testkit::Store(root / name, Setup()), name_(name) {
    installed_ = SeedHostUser();
  }
  bool Start() {
    if (!installed_) return false;
    options().env["KVD_SHARING_PASS_TIMEOUT_MS"] = std::to_string(passTimeoutMs);
    options().env["VXL_XFER_TIMEOUT_TICKS"] = std::to_string(transferTimeoutTicks);
    return testkit::Store::Start();
  }
  std::string Local() const { return Address(); }
  const std::string& name() const { return name_; }

  int passTimeoutMs = 10000;
  // The store's own transfer time-out (in 100 ms ticks), its host connections' too.
  int transferTimeoutTicks = 100;

 private:
  static testkit::StoreOptions Setup() {
    testkit::StoreOptions o;
    o.password = kRootPassword;
    o.env = {{"KVD_LOG_LEVEL", "3"}, {"KVD_SHARING_CONNECT_PAUSE_MS", "200"}, {"VXL_XFER_TICK_MS", "100"}};
    return o;
  }

  // The settings database beside the program gets the user "host" before the
  // first start, with the password the host entries use.
  bool SeedHostUser() {
    kvdtest::Store seed(dir() + "/kvddb");
    if (seed.Start() != 0) return false;
    int self = 0;
    const std::uint32_t r =
        seed.Set("/KVD_1.0/Security/Users/host/Password", QVN::KVD::VT_PASSWORD,
                 [&](QVN::KVD::Variable& v) { return v.SetPassword(kHostPassword, &self, 0); });
    return seed.Stop() == 0 && r == 0;
  }

  std::string name_;
  bool installed_ = false;
};

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The store client, logged in to one store's management address.
class Console {
 public:
  Console() {
    container_ = CreateContainer();
    QVN::IBase* b = nullptr;
    if (container_ && container_->GetInterface(IID_SyncClient, &b) == 0) sync = static_cast<SyncClient*>(b);
  }
  ~Console() {
    if (sync) {
      sync->Disconnect();
      sync->Release();
    }
    if (container_) container_->Release();
  }
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  std::uint32_t Login(const StoreHost& s, const char* user = "root", const char* password = kRootPassword) {
    return sync ? sync->Connect(s.Remote().c_str(), user, password) : 7u;
  }
  std::uint32_t Set(const std::string& path, const std::string& value, std::uint32_t attributes = 0) {
    return sync->SetStringValue(path.c_str(), value.c_str(), attributes);
  }
  // The result of the read; the text and attributes when it is 0.
  std::uint32_t Get(const std::string& path, std::string* value, std::uint32_t* attributes = nullptr) {
    Value* v = nullptr;
    std::uint32_t r = sync->GetValue(path.c_str(), &v);
    if (r != 0) return r;
    const char* s = nullptr;
    r = v->GetString(&s);
    if (r == 0 && value) *value = s ? s : "";
    if (attributes) *attributes = v->GetAttributes();
    v->Release();
    return r;
  }
  std::string Text(const std::string& path) {
    std::string s;
    return Get(path, &s) == 0 ? s : "<missing>";
  }
  bool WaitText(const std::string& path, const std::string& expected, std::chrono::milliseconds wait = 20s) {
    return testkit::WaitFor([&] { return Text(path) == expected; }, wait, 50ms);
  }
  // ConnectionState of a host entry as the store publishes it (0 when missing).
  std::uint32_t State(const std::string& host) {
    Value* v = nullptr;
    const std::string path = "/KVD_1.0/Application Statistics/Shared/" + host + "/ConnectionState";
    if (sync->GetValue(path.c_str(), &v) != 0) return 0;
    std::uint32_t s = 0;
    v->GetUInt32(&s);
    v->Release();
    return s;
  }
  bool WaitState(const std::string& host, std::uint32_t state, std::chrono::milliseconds wait = 30s) {
    return testkit::WaitFor([&] { return State(host) == state; }, wait, 50ms);
  }
  bool HasGroup(const std::string& path) {
    StringList* l = nullptr;
    const std::uint32_t r = sync->GetGroupsList(path.c_str(), &l);
    if (l) l->Release();
    return r == 0;
  }
  // A host entry for the store `peer` under its name, switched on.
  ::testing::AssertionResult AddHost(const StoreHost& peer, const char* password = kHostPassword) {
    const std::string entry = "/KVD_1.0/Shared/" + peer.name() + "/";
    std::uint32_t r = sync->CreateGroup(entry.c_str());
    if (r != 0) return ::testing::AssertionFailure() << "create " << entry << ": " << r;
    // The store gives a new entry its variables on its own.
    Value* v = nullptr;
    if (!testkit::WaitFor([&] { return sync->GetValue((entry + "Password").c_str(), &v) == 0; }, 20s, 50ms))
      return ::testing::AssertionFailure() << "no Password in " << entry;
    v->Release();
    if ((r = sync->SetPasswordValue((entry + "Password").c_str(), password, 0)) != 0 ||
        (r = sync->SetStringValue((entry + "Address").c_str(), peer.Remote().c_str(), 0)) != 0 ||
        (r = sync->SetBooleanValue((entry + "Enabled").c_str(), 1, 0)) != 0)
      return ::testing::AssertionFailure() << "setting up " << entry << ": " << r;
    return ::testing::AssertionSuccess();
  }

  SyncClient* sync = nullptr;

 private:
  Container* container_ = nullptr;
};

class MultiStoreSharing : public ::testing::Test {
 protected:
  // Starts the store and logs its console in.
  void Up(StoreHost& s, Console& c) {
    ASSERT_TRUE(s.Start()) << s.Output();
    ASSERT_EQ(c.Login(s), 0u) << s.Output();
  }
  // `from` shares with `to`: its entry for `to` connects.
  void Share(Console& from, const StoreHost& to) {
    ASSERT_TRUE(from.AddHost(to));
    ASSERT_TRUE(from.WaitState(to.name(), 3)) << "state " << from.State(to.name());
  }

  testkit::TempRoot root;
  StoreHost a{root, "A"}, b{root, "B"}, c{root, "C"};
  Console ca, cb, cc;
};

TEST_F(MultiStoreSharing, SharedVariablesReachThePeerFromTheFirstConnect) {
  Up(a, ca);
  Up(b, cb);
  ASSERT_EQ(ca.Set("/App/Before", "old", kShared), 0u);
  ASSERT_EQ(ca.Set("/App/Local", "mine"), 0u);
  Share(ca, b);
  // The synchronisation on connect carries the shared variable, created shared there.
  ASSERT_TRUE(cb.WaitText("/App/Before", "old")) << b.Output();
  std::string s;
  std::uint32_t attributes = 0;
  ASSERT_EQ(cb.Get("/App/Before", &s, &attributes), 0u);
  EXPECT_TRUE(attributes & kShared) << attributes;
  EXPECT_EQ(cb.Get("/App/Local", &s), 2u);

  // A set goes to the peer before it is answered.
  EXPECT_EQ(ca.Set("/App/Before", "new", kShared), 0u);
  EXPECT_EQ(cb.Text("/App/Before"), "new");
  EXPECT_EQ(ca.Set("/App/Deep/Fresh", "fresh", kShared), 0u);
  ASSERT_EQ(cb.Get("/App/Deep/Fresh", &s, &attributes), 0u);
  EXPECT_EQ(s, "fresh");
  EXPECT_TRUE(attributes & kShared);
  // Values of the other types arrive as they were set.
  ASSERT_EQ(ca.sync->SetInt32Value("/App/Types/i", -7, kShared), 0u);
  ASSERT_EQ(ca.sync->SetUInt64Value("/App/Types/u", 1ull << 40, kShared), 0u);
  ASSERT_EQ(ca.sync->SetDoubleValue("/App/Types/d", 0.25, kShared), 0u);
  ASSERT_EQ(ca.sync->SetBooleanValue("/App/Types/b", 1, kShared), 0u);
  ASSERT_EQ(ca.sync->SetBinaryValue("/App/Types/bin", "a\0b", 3, kShared), 0u);
  ASSERT_EQ(ca.sync->SetPasswordValue("/App/Types/p", "pass-word", kShared), 0u);
  Value* v = nullptr;
  std::int32_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::uint8_t flag = 0;
  const char* bytes = nullptr;
  std::uint32_t length = 0;
  ASSERT_EQ(cb.sync->GetValue("/App/Types/i", &v), 0u);
  EXPECT_EQ(v->GetInt32(&i), 0u);
  v->Release();
  ASSERT_EQ(cb.sync->GetValue("/App/Types/u", &v), 0u);
  EXPECT_EQ(v->GetUInt64(&u), 0u);
  v->Release();
  ASSERT_EQ(cb.sync->GetValue("/App/Types/d", &v), 0u);
  EXPECT_EQ(v->GetDouble(&d), 0u);
  v->Release();
  ASSERT_EQ(cb.sync->GetValue("/App/Types/b", &v), 0u);
  EXPECT_EQ(v->GetBoolean(&flag), 0u);
  v->Release();
  EXPECT_EQ(i, -7);
  EXPECT_EQ(u, 1ull << 40);
  EXPECT_EQ(d, 0.25);
  EXPECT_EQ(flag, 1);
  ASSERT_EQ(cb.sync->GetValue("/App/Types/bin", &v), 0u);
  ASSERT_EQ(v->GetBinary(&bytes, &length), 0u);
  EXPECT_EQ(std::string(bytes, length), std::string("a\0b", 3));
  v->Release();
  ASSERT_EQ(cb.sync->GetValue("/App/Types/p", &v), 0u);
  ASSERT_EQ(v->GetPassword(&bytes), 0u);
  EXPECT_STREQ(bytes, "pass-word");
  v->Release();
  // A variable made shared later travels from then on.
  EXPECT_EQ(ca.sync->SetAttributes("/App/Local", kShared), 0u);
  EXPECT_EQ(cb.Text("/App/Local"), "mine");
  // Removals go the same way.
  EXPECT_EQ(ca.sync->RemoveVariable("/App/Deep/Fresh"), 0u);
  EXPECT_EQ(cb.Get("/App/Deep/Fresh", &s), 2u);
  // The peer saw the changes as the user host.
  EXPECT_NE(b.Output().find("User 'host' from address '127.0.0.1"), std::string::npos);
}

TEST_F(MultiStoreSharing, RefusalOfOneHostRestoresTheOthersAndRefusesLocally) {
  Up(a, ca);
  Up(b, cb);
  Up(c, cc);
  // C keeps variables of its own under the same paths: a sharing peer may not
  // make them shared, so C refuses every change of them.
  ASSERT_EQ(cc.Set("/App/S", "c-own"), 0u);
  ASSERT_EQ(cc.Set("/App/New", "c-new"), 0u);
  ASSERT_EQ(ca.Set("/App/S", "one", kShared), 0u);
  Share(ca, b);
  Share(ca, c);
  ASSERT_TRUE(cb.WaitText("/App/S", "one"));

  // B takes the change, C refuses: B gets the old value back and the client
  // that asked hears C's refusal.
  EXPECT_EQ(ca.Set("/App/S", "two", kShared), 9u);
  EXPECT_EQ(ca.Text("/App/S"), "one");
  EXPECT_EQ(cb.Text("/App/S"), "one");
  std::string s;
  std::uint32_t attributes = 0;
  ASSERT_EQ(cc.Get("/App/S", &s, &attributes), 0u);
  EXPECT_EQ(s, "c-own");
  EXPECT_FALSE(attributes & kShared);
  // A refused creation goes again from the hosts that took it, and does not come about here.
  EXPECT_EQ(ca.Set("/App/New", "a-new", kShared), 9u);
  EXPECT_EQ(ca.Get("/App/New", &s), 2u);
  EXPECT_EQ(cb.Get("/App/New", &s), 2u);
  EXPECT_EQ(cc.Text("/App/New"), "c-new");
  EXPECT_NE(a.Output().find("Cannot change shared variable /App/S. ResultCode: "), std::string::npos);
  // Changes the hosts take still go through.
  EXPECT_EQ(ca.Set("/App/Other", "fine", kShared), 0u);
  EXPECT_EQ(cb.Text("/App/Other"), "fine");
  EXPECT_EQ(cc.Text("/App/Other"), "fine");
}

TEST_F(MultiStoreSharing, SharedGroupRemovalTravelsAndOrdinaryRemovalStaysLocal) {
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  ASSERT_EQ(ca.Set("/Grp/Sub/x", "1", kShared), 0u);
  ASSERT_EQ(ca.Set("/Keep/y", "2", kShared), 0u);
  ASSERT_EQ(cb.Text("/Grp/Sub/x"), "1");
  ASSERT_EQ(cb.Text("/Keep/y"), "2");
  EXPECT_EQ(ca.sync->SharedRemoveGroup("/Grp/"), 0u);
  EXPECT_FALSE(ca.HasGroup("/Grp/"));
  EXPECT_FALSE(cb.HasGroup("/Grp/"));
  EXPECT_EQ(ca.sync->RemoveGroup("/Keep/"), 0u);
  EXPECT_FALSE(ca.HasGroup("/Keep/"));
  EXPECT_EQ(cb.Text("/Keep/y"), "2");
}

TEST_F(MultiStoreSharing, SwitchingSharingOffClosesEveryConnection) {
  Up(a, ca);
  Up(b, cb);
  Up(c, cc);
  Share(ca, b);
  Share(ca, c);
  ASSERT_EQ(ca.sync->SetBooleanValue("/KVD_1.0/Shared/Enabled", 0, 0), 0u);
  EXPECT_TRUE(ca.WaitState("B", 0));
  EXPECT_TRUE(ca.WaitState("C", 0));
  std::string s;
  EXPECT_EQ(ca.Set("/App/Quiet", "q", kShared), 0u);
  EXPECT_EQ(cb.Get("/App/Quiet", &s), 2u);
  EXPECT_EQ(cc.Get("/App/Quiet", &s), 2u);
  // On again: every enabled entry connects and catches up.
  ASSERT_EQ(ca.sync->SetBooleanValue("/KVD_1.0/Shared/Enabled", 1, 0), 0u);
  EXPECT_TRUE(ca.WaitState("B", 3));
  EXPECT_TRUE(ca.WaitState("C", 3));
  EXPECT_TRUE(cb.WaitText("/App/Quiet", "q"));
  EXPECT_TRUE(cc.WaitText("/App/Quiet", "q"));
}

TEST_F(MultiStoreSharing, NewAddressOfAnEntryMovesItsConnection) {
  Up(a, ca);
  Up(b, cb);
  Up(c, cc);
  Share(ca, b);
  ASSERT_EQ(ca.Set("/App/S", "one", kShared), 0u);
  ASSERT_EQ(cb.Text("/App/S"), "one");
  ASSERT_EQ(ca.Set("/KVD_1.0/Shared/B/Address", c.Remote()), 0u);
  // The entry's connection goes to the new address, which catches up at once.
  EXPECT_TRUE(cc.WaitText("/App/S", "one"));
  EXPECT_TRUE(ca.WaitState("B", 3));
  EXPECT_EQ(ca.Set("/App/S", "two", kShared), 0u);
  EXPECT_EQ(cc.Text("/App/S"), "two");
  EXPECT_EQ(cb.Text("/App/S"), "one");
  // An empty address keeps the connection there is.
  EXPECT_EQ(ca.Set("/KVD_1.0/Shared/B/Address", ""), 0u);
  EXPECT_EQ(ca.Set("/App/S", "three", kShared), 0u);
  EXPECT_EQ(cc.Text("/App/S"), "three");
}

TEST_F(MultiStoreSharing, WrongPasswordIsRefusedOnceAndNotRetried) {
  Up(a, ca);
  Up(b, cb);
  ASSERT_TRUE(ca.AddHost(b, "not-the-password"));
  ASSERT_TRUE(testkit::WaitFor([&] { return a.Output().find("disconnected. Reason: Access denied") != std::string::npos; },
                               30s))
      << a.Output();
  // Several connect pauses later the host still saw one log-in only.
  std::this_thread::sleep_for(1500ms);
  const std::string refused = "login of user 'host' from address";
  EXPECT_EQ(Count(b.Output(), refused), 1u) << b.Output();
  EXPECT_EQ(ca.State("B"), 0u);
  // A new password applies at the next connect, which the switch asks for.
  ASSERT_EQ(ca.sync->SetPasswordValue("/KVD_1.0/Shared/B/Password", kHostPassword, 0), 0u);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ca.State("B"), 0u);
  ASSERT_EQ(ca.sync->SetBooleanValue("/KVD_1.0/Shared/B/Enabled", 0, 0), 0u);
  ASSERT_EQ(ca.sync->SetBooleanValue("/KVD_1.0/Shared/B/Enabled", 1, 0), 0u);
  EXPECT_TRUE(ca.WaitState("B", 3));
  EXPECT_EQ(a.Output().find("not-the-password"), std::string::npos);
  EXPECT_EQ(b.Output().find("not-the-password"), std::string::npos);
}

TEST_F(MultiStoreSharing, DroppedPeerIsConnectedAgainWhenItComesBack) {
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  ASSERT_EQ(ca.Set("/App/S", "one", kShared), 0u);
  ASSERT_EQ(cb.Text("/App/S"), "one");
  b.Kill();
  ASSERT_TRUE(testkit::WaitFor([&] { return ca.State("B") != 3; }, 30s));
  // Without the host a change goes through here at once.
  EXPECT_EQ(ca.Set("/App/S", "while-away", kShared), 0u);
  EXPECT_EQ(ca.Text("/App/S"), "while-away");
  ASSERT_TRUE(b.Start()) << b.Output();
  EXPECT_TRUE(ca.WaitState("B", 3)) << ca.State("B");
  Console again;
  ASSERT_EQ(again.Login(b), 0u);
  EXPECT_TRUE(again.WaitText("/App/S", "while-away"));
  EXPECT_EQ(ca.Set("/App/S", "back", kShared), 0u);
  EXPECT_EQ(again.Text("/App/S"), "back");
}

// A host that stops answering (stopped by a signal: its connection stays open) is noticed
// by the keep-alive within a few seconds, long before the pass time-out: the pass that waits
// for it ends, the host counts as disconnected, no later change waits for it, and it is
// brought up to date when it answers again.
TEST_F(MultiStoreSharing, SilentPeerCountsAsDisconnectedAndIsBroughtUpToDate) {
  a.passTimeoutMs = 120000;
  a.transferTimeoutTicks = 3000;  // the transport's own time-out notices nothing in the test's time
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  ASSERT_EQ(ca.Set("/App/S", "one", kShared), 0u);
  ASSERT_EQ(cb.Text("/App/S"), "one");
  b.Signal(SIGSTOP);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(ca.Set("/App/S", "while-silent", kShared), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60))
      << "the pass ended by the keep-alive, not by its time-out";
  EXPECT_TRUE(testkit::WaitFor([&] { return ca.State("B") != 3; }, 30s, 50ms)) << ca.State("B");
  // nothing waits for the silent host any more, shared or not
  EXPECT_EQ(ca.Set("/App/S", "later", kShared), 0u);
  EXPECT_EQ(ca.Set("/App/Local", "x"), 0u);
  EXPECT_EQ(ca.Text("/App/S"), "later");
  b.Signal(SIGCONT);
  EXPECT_TRUE(ca.WaitState("B", 3, 60s)) << ca.State("B");
  Console again;
  ASSERT_EQ(again.Login(b), 0u);
  EXPECT_TRUE(again.WaitText("/App/S", "later", 30s)) << again.Text("/App/S");
  EXPECT_EQ(ca.Set("/App/S", "back", kShared), 0u);
  EXPECT_TRUE(again.WaitText("/App/S", "back", 10s));
}

TEST_F(MultiStoreSharing, MutualSharingNeitherLoopsNorHangs) {
  a.passTimeoutMs = b.passTimeoutMs = 2000;
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  Share(cb, a);
  ASSERT_EQ(ca.Set("/M/x", "from-a", kShared), 0u);
  EXPECT_EQ(cb.Text("/M/x"), "from-a");
  ASSERT_EQ(cb.Set("/M/x", "from-b", kShared), 0u);
  EXPECT_EQ(ca.Text("/M/x"), "from-b");
  // Each change was made once on each side: nothing came back.
  for (const char* v : {"from-a", "from-b"}) {
    const std::string line = std::string("' has change variable \"/M/x\" to '") + v + "'.";
    EXPECT_EQ(Count(a.Output(), line), 1u) << line;
    EXPECT_EQ(Count(b.Output(), line), 1u) << line;
  }

  // Both sides change at the same time: a change that reaches a store busy
  // with a change of its own is refused at once, and both stores go on
  // sharing afterwards.
  std::atomic<int> answered{0};
  auto writer = [&](const StoreHost& s, const std::string& path) {
    Console w;
    if (w.Login(s) != 0) return;
    for (int i = 0; i < 3; ++i) {
      w.Set(path, std::to_string(i), kShared);
      ++answered;
    }
  };
  std::thread ta(writer, std::cref(a), "/M/a");
  std::thread tb(writer, std::cref(b), "/M/b");
  ta.join();
  tb.join();
  EXPECT_EQ(answered.load(), 6);
  ASSERT_TRUE(ca.WaitState("B", 3));
  ASSERT_TRUE(cb.WaitState("A", 3));
  ASSERT_EQ(ca.Set("/M/after", "a", kShared), 0u);
  EXPECT_TRUE(cb.WaitText("/M/after", "a"));
  ASSERT_EQ(cb.Set("/M/after", "b", kShared), 0u);
  EXPECT_TRUE(ca.WaitText("/M/after", "b"));
  // Both stop cleanly while connected to each other.
  EXPECT_EQ(a.process().Stop(), 0);
  EXPECT_EQ(b.process().Stop(), 0);
}

// Two stores that share with each other, changed at once from several
// threads on each side, the same variable and variables of their own. With a
// pass time-out far beyond the test's patience, a change that waited for the
// other store's change would show as a slow answer or a client time-out.
TEST_F(MultiStoreSharing, MutualChangesAtOnceAnswerPromptlyAndEndEqual) {
  a.passTimeoutMs = b.passTimeoutMs = 60000;
  // Nor may a host connection's request time-out end the wait.
  a.transferTimeoutTicks = b.transferTimeoutTicks = 600;
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  Share(cb, a);
  ASSERT_EQ(ca.Set("/Both/same", "init", kShared), 0u);
  ASSERT_TRUE(cb.WaitText("/Both/same", "init"));

  constexpr int kThreads = 2;  // per store
  constexpr int kRounds = 8;
  struct Outcome {
    std::string path, value;
    std::uint32_t result;
  };
  std::mutex m;
  std::vector<Outcome> outcomes;
  std::vector<std::string> failures;
  std::chrono::steady_clock::duration slowest{};
  auto writer = [&](const StoreHost& s, int thread) {
    Console w;
    if (w.Login(s) != 0) {
      std::lock_guard<std::mutex> g(m);
      failures.push_back("login to " + s.name());
      return;
    }
    for (int i = 0; i < kRounds; ++i) {
      const std::string tag = s.name() + std::to_string(thread) + "-" + std::to_string(i);
      // Every other round the same variable; else one of this thread's own.
      const std::string path = i % 2 == 0 ? "/Both/same" : "/Both/" + s.name() + std::to_string(thread);
      const auto start = std::chrono::steady_clock::now();
      const std::uint32_t r = w.Set(path, tag, kShared);
      const auto took = std::chrono::steady_clock::now() - start;
      std::lock_guard<std::mutex> g(m);
      slowest = std::max(slowest, took);
      outcomes.push_back({path, tag, r});
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(writer, std::cref(a), t);
    threads.emplace_back(writer, std::cref(b), t);
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(failures.empty()) << failures.front();
  ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(2 * kThreads * kRounds));
  // Far below the pass time-out: nobody waited for it.
  EXPECT_LT(slowest, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";

  // Every change went through on both stores or was refused (6) on both; the
  // value each store ends with is one whose change was accepted.
  std::map<std::string, std::set<std::string>> accepted;
  accepted["/Both/same"].insert("init");
  int ok = 0;
  for (auto& o : outcomes) {
    EXPECT_TRUE(o.result == 0 || o.result == 6) << o.path << " " << o.value << ": " << o.result;
    if (o.result == 0) {
      accepted[o.path].insert(o.value);
      ++ok;
    }
  }
  EXPECT_GT(ok, 0);
  std::set<std::string> paths{"/Both/same"};
  for (auto& o : outcomes) paths.insert(o.path);
  for (auto& path : paths) {
    EXPECT_TRUE(testkit::WaitFor([&] { return ca.Text(path) == cb.Text(path); }, 10s, 50ms))
        << path << ": A " << ca.Text(path) << ", B " << cb.Text(path);
    const std::string value = ca.Text(path);
    if (value == "<missing>") {
      EXPECT_EQ(accepted.count(path), 0u) << path;
    } else {
      EXPECT_EQ(accepted[path].count(value), 1u) << path << " holds " << value;
    }
  }
  // Both still share both ways.
  ASSERT_EQ(ca.Set("/Both/after", "a", kShared), 0u);
  EXPECT_EQ(cb.Text("/Both/after"), "a");
  ASSERT_EQ(cb.Set("/Both/after", "b", kShared), 0u);
  EXPECT_EQ(ca.Text("/Both/after"), "b");
}

TEST_F(MultiStoreSharing, ThreeStoreChain) {
  Up(a, ca);
  Up(b, cb);
  Up(c, cc);
  ASSERT_EQ(ca.Set("/Chain/early", "e", kShared), 0u);
  Share(ca, b);
  Share(cb, c);
  ASSERT_TRUE(cb.WaitText("/Chain/early", "e"));
  // A change reaches the next store; a change made there by its peer is not
  // passed on (a ring of stores would wait on itself), B's own changes are.
  std::string s;
  ASSERT_EQ(ca.Set("/Chain/a", "1", kShared), 0u);
  EXPECT_EQ(cb.Text("/Chain/a"), "1");
  EXPECT_EQ(cc.Get("/Chain/a", &s), 2u);
  ASSERT_EQ(cb.Set("/Chain/b", "2", kShared), 0u);
  EXPECT_EQ(cc.Text("/Chain/b"), "2");
  EXPECT_EQ(ca.Get("/Chain/b", &s), 2u);
  // C catches up with everything shared on B when it connects again.
  ASSERT_EQ(cb.sync->SetBooleanValue("/KVD_1.0/Shared/C/Enabled", 0, 0), 0u);
  ASSERT_TRUE(cb.WaitState("C", 0));
  ASSERT_EQ(cb.sync->SetBooleanValue("/KVD_1.0/Shared/C/Enabled", 1, 0), 0u);
  ASSERT_TRUE(cb.WaitState("C", 3));
  EXPECT_TRUE(cc.WaitText("/Chain/a", "1"));
  EXPECT_TRUE(cc.WaitText("/Chain/early", "e"));
}

// A ring of stores, each sharing with the next, all changing at once: each
// pass waits for the next store, which is busy with its own; nothing may
// wait around the ring for the pass time-out.
TEST_F(MultiStoreSharing, RingOfStoresChangingAtOnceAnswersPromptly) {
  for (StoreHost* s : {&a, &b, &c}) {
    s->passTimeoutMs = 60000;
    s->transferTimeoutTicks = 600;
  }
  Up(a, ca);
  Up(b, cb);
  Up(c, cc);
  Share(ca, b);
  Share(cb, c);
  Share(cc, a);
  std::mutex m;
  std::vector<std::uint32_t> results;
  std::chrono::steady_clock::duration slowest{};
  auto writer = [&](const StoreHost& s) {
    Console w;
    if (w.Login(s) != 0) return;
    for (int i = 0; i < 6; ++i) {
      const auto start = std::chrono::steady_clock::now();
      const std::uint32_t r = w.Set("/Ring/" + s.name(), std::to_string(i), kShared);
      std::lock_guard<std::mutex> g(m);
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      results.push_back(r);
    }
  };
  std::vector<std::thread> threads;
  for (StoreHost* s : {&a, &b, &c}) threads.emplace_back(writer, std::cref(*s));
  for (auto& t : threads) t.join();
  ASSERT_EQ(results.size(), 18u);
  for (std::uint32_t r : results) EXPECT_TRUE(r == 0 || r == 6) << r;
  EXPECT_LT(slowest, 20s) << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count() << " ms";
  // Each store's own variable stands on the next store as on itself.
  for (auto [from, to, name] : {std::make_tuple(&ca, &cb, "A"), std::make_tuple(&cb, &cc, "B"),
                                std::make_tuple(&cc, &ca, "C")}) {
    const std::string path = std::string("/Ring/") + name;
    if (from->Text(path) != "<missing>") {
      EXPECT_EQ(to->Text(path), from->Text(path)) << path;
    }
  }
}

TEST_F(MultiStoreSharing, SharingPeerChangesOnlySharedVariables) {
  Up(b, cb);
  ASSERT_EQ(cb.Set("/App/Own", "mine"), 0u);
  Console peer;
  ASSERT_EQ(peer.Login(b, "host", kHostPassword), 0u);
  std::string s;
  std::uint32_t attributes = 0;
  // Not shared: refused, nothing made.
  EXPECT_EQ(peer.Set("/App/Plain", "x"), 9u);
  EXPECT_EQ(cb.Get("/App/Plain", &s), 2u);
  // A new shared variable may be made and changed.
  EXPECT_EQ(peer.Set("/App/S", "x", kShared), 0u);
  EXPECT_EQ(peer.Set("/App/S", "y", kShared), 0u);
  ASSERT_EQ(cb.Get("/App/S", &s, &attributes), 0u);
  EXPECT_EQ(s, "y");
  EXPECT_TRUE(attributes & kShared);
  // An existing variable of the store's own is not made shared, changed or removed.
  EXPECT_EQ(peer.Set("/App/Own", "evil", kShared), 9u);
  EXPECT_EQ(peer.sync->SetAttributes("/App/Own", kShared), 9u);
  EXPECT_EQ(peer.sync->RemoveVariable("/App/Own"), 9u);
  EXPECT_EQ(peer.sync->RemoveGroup("/App/"), 9u);
  ASSERT_EQ(cb.Get("/App/Own", &s, &attributes), 0u);
  EXPECT_EQ(s, "mine");
  EXPECT_FALSE(attributes & kShared);
  // A shared removal takes no variable of the store's own along, and none of
  // the store's own group; a group of shared variables goes.
  EXPECT_NE(peer.sync->SharedRemoveGroup("/App/"), 0u);
  EXPECT_EQ(cb.Text("/App/Own"), "mine");
  EXPECT_NE(peer.sync->SharedRemoveGroup("/KVD_1.0/Shared/"), 0u);
  EXPECT_TRUE(cb.HasGroup("/KVD_1.0/Shared/"));
  ASSERT_EQ(peer.Set("/Peer/G/v", "1", kShared), 0u);
  EXPECT_EQ(peer.sync->SharedRemoveGroup("/Peer/G/"), 0u);
  EXPECT_FALSE(cb.HasGroup("/Peer/G/"));
  // Users and sharing settings are out of reach.
  EXPECT_NE(peer.sync->CreateGroup("/KVD_1.0/Security/Users/intruder/"), 0u);
  EXPECT_NE(peer.sync->CreateGroup("/KVD_1.0/Shared/evil/"), 0u);
  EXPECT_NE(peer.sync->SetPasswordValue("/KVD_1.0/Security/Users/root/Password", "taken", kShared), 0u);
  Console root;
  EXPECT_EQ(root.Login(b), 0u);
  // A shared variable the peer made may be removed by it.
  EXPECT_EQ(peer.sync->RemoveVariable("/App/S"), 0u);
  EXPECT_EQ(cb.Get("/App/S", &s), 2u);
}

// An application on a store that answers the store's change questions.
class VetoingApp : public QVN::MB::VariableEventsListener {
 public:
  std::atomic<bool> allow{true};
  std::atomic<int> asked{0};
  bool OnChangingValue(QVN::MB::Variable*, QVN::MB::Value*) override {
    ++asked;
    return allow.load();
  }
  void OnChangeValue(QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override {}

  // Joins the store on its application address and listens to the variable.
  ::testing::AssertionResult Join(const StoreHost& s, const char* group, const char* name) {
    ::setenv("KVD_LOCAL_ADDRESS", s.Local().c_str(), 1);
    container_ = CreateMBContainer();
    if (!container_) return ::testing::AssertionFailure() << "no container";
    QVN::IBase* b = nullptr;
    if (container_->GetInterface(QVN::MB::IID_Instance, &b) != 0) return ::testing::AssertionFailure() << "instance";
    instance_ = static_cast<QVN::MB::Instance*>(b);
    std::uint32_t r = instance_->Register("SharingVeto", 1, 0, 0, 0);
    if (r != 0) return ::testing::AssertionFailure() << "register: " << r;
    if (container_->GetInterface(QVN::MB::IID_DataBaseManager, &b) != 0)
      return ::testing::AssertionFailure() << "database manager";
    db_ = static_cast<QVN::MB::DataBaseManager*>(b);
    QVN::MB::Group* root = nullptr;
    QVN::MB::Group* g = nullptr;
    if ((r = db_->GetRootGroup(&root)) != 0) return ::testing::AssertionFailure() << "root: " << r;
    r = root->GetGroup(group, &g);
    root->Release();
    if (r != 0) return ::testing::AssertionFailure() << "group: " << r;
    r = g->GetVariable(name, &variable_);
    g->Release();
    if (r != 0) return ::testing::AssertionFailure() << "variable: " << r;
    if ((r = variable_->AddListener(this)) != 0) return ::testing::AssertionFailure() << "listener: " << r;
    return ::testing::AssertionSuccess();
  }
  ~VetoingApp() override {
    if (variable_) {
      variable_->RemoveListener(this);
      variable_->Release();
    }
    if (db_) db_->Release();
    if (instance_) {
      instance_->Unregister();
      instance_->Release();
    }
    if (container_) container_->Release();
    ::unsetenv("KVD_LOCAL_ADDRESS");
  }

 private:
  QVN::MB::Container* container_ = nullptr;
  QVN::MB::Instance* instance_ = nullptr;
  QVN::MB::DataBaseManager* db_ = nullptr;
  QVN::MB::Variable* variable_ = nullptr;
};

TEST_F(MultiStoreSharing, ApplicationOnThePeerVetoesTheChange) {
  Up(a, ca);
  Up(b, cb);
  Share(ca, b);
  ASSERT_EQ(ca.Set("/Vetoed/V", "v0", kShared), 0u);
  ASSERT_EQ(cb.Text("/Vetoed/V"), "v0");
  VetoingApp app;
  ASSERT_TRUE(app.Join(b, "Vetoed", "V")) << b.Output();
  app.allow = false;
  // The peer's application refuses: the change is refused here as well.
  EXPECT_NE(ca.Set("/Vetoed/V", "v1", kShared), 0u);
  EXPECT_GE(app.asked.load(), 1);
  EXPECT_EQ(ca.Text("/Vetoed/V"), "v0");
  EXPECT_EQ(cb.Text("/Vetoed/V"), "v0");
  app.allow = true;
  EXPECT_EQ(ca.Set("/Vetoed/V", "v2", kShared), 0u);
  EXPECT_EQ(cb.Text("/Vetoed/V"), "v2");
}

}  // namespace
