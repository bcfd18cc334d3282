// Two real store programs sharing with each other while the link between them
// is cut without a word and comes back: writes and removals made on both sides
// meanwhile, also after a restart, end as the later change on both, and none
// acknowledged is undone.
//
// The test program runs in a network namespace of its own; each store runs in
// a namespace of its own beside it, joined to the test's by a veth pair. The
// stores reach each other only through the test's namespace, which forwards
// between the two pairs; the cut stops the forwarding (every packet between
// the stores is dropped, nothing is reported to either), while the test's own
// consoles go on reaching both stores.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "confclient/confclient.h"
#include "store_fixture.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace QVN::MS;
using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "root-pw-test";
const char kHostPassword[] = "host-pw-test";
const std::uint32_t kShared = 16;

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

bool Forwarding(bool on) {
  std::ofstream f("/proc/sys/net/ipv4/ip_forward");
  f << (on ? "1" : "0");
  f.flush();
  return static_cast<bool>(f);
}

// Before any thread exists: every socket of this program lives in the namespace made here.
const bool kOwnNetwork = [] {
  if (unshare(CLONE_NEWNET) != 0) return false;
  return Run("ip link set lo up") && Forwarding(true);
}();

const bool kClientSettings = [] {
  setenv("VXL_XFER_TICK_MS", "100", 1);
  setenv("VXL_XFER_TIMEOUT_TICKS", "100", 1);
  setenv("VXL_XFER_RECONNECT_MS", "100", 1);
  return true;
}();

// A namespace beside the test's, joined to it by a veth pair on 10.77.N.0/24
// (the test's end .1, the namespace's .2, its default route the test's end).
class Side {
 public:
  explicit Side(int n) : n_(n), name_("vxlshare-" + std::to_string(getpid()) + "-" + std::to_string(n)) {
    const std::string net = "10.77." + std::to_string(n) + ".";
    const std::string here = "vxs" + std::to_string(n), there = "vxs" + std::to_string(n) + "p";
    ok_ = Run("ip netns add " + name_) && Run("ip link add " + here + " type veth peer name " + there +
                                              " netns " + name_) &&
          Run("ip addr add " + net + "1/24 dev " + here) && Run("ip link set " + here + " up") &&
          Run("ip -n " + name_ + " link set lo up") && Run("ip -n " + name_ + " addr add " + net + "2/24 dev " + there) &&
          Run("ip -n " + name_ + " link set " + there + " up") &&
          Run("ip -n " + name_ + " route add default via " + net + "1");
  }
  ~Side() { Run("ip netns del " + name_); }
  bool ok() const { return ok_; }
  std::string Ip() const { return "10.77." + std::to_string(n_) + ".2"; }
  // Runs f on a thread that has joined the namespace: what it starts lives there.
  template <class F>
  bool Inside(F f) {
    bool result = false;
    std::thread t([&] {
      const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      const bool joined = setns(fd, CLONE_NEWNET) == 0;
      close(fd);
      if (joined) result = f();
    });
    t.join();
    return result;
  }

 private:
  int n_;
  std::string name_;
  bool ok_ = false;
};

class StoreHost : public testkit::Store {
 public:
  StoreHost(const testkit::TempRoot& root, const std::string& name, Side& side)
      : testkit::Store(root / name, Setup(side)), name_(name), side_(side) {
    installed_ = SeedHostUser();
  }
  bool Start() {
    return installed_ && side_.Inside([this] { return testkit::Store::Start(); });
  }
  const std::string& name() const { return name_; }
  // The settings database made anew (with the user "host"), the store stopped.
  bool NewDatabase() {
    for (const char* f : {"/kvddb", "/kvddb-journal", "/kvddb-wal"}) std::remove((dir() + f).c_str());
    return installed_ = SeedHostUser();
  }

 private:
  static testkit::StoreOptions Setup(const Side& side) {
    testkit::StoreOptions o;
    o.password = kRootPassword;
    o.managementIp = side.Ip();
    o.env = {{"KVD_LOG_LEVEL", "3"},
             {"KVD_SHARING_CONNECT_PAUSE_MS", "200"},
             {"KVD_SHARING_KEEPALIVE_MS", "500"},
             {"KVD_SHARING_PASS_TIMEOUT_MS", "5000"},
             {"VXL_XFER_TICK_MS", "100"}};
    return o;
  }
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
  Side& side_;
  bool installed_ = false;
};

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

  std::uint32_t Login(const StoreHost& s) {
    return sync ? sync->Connect(s.Remote().c_str(), "root", kRootPassword) : 7u;
  }
  std::uint32_t Set(const std::string& path, const std::string& value, std::uint32_t attributes = kShared) {
    return sync->SetStringValue(path.c_str(), value.c_str(), attributes);
  }
  std::uint32_t Remove(const std::string& path) { return sync->RemoveVariable(path.c_str()); }
  std::uint32_t RemoveShared(const std::string& group) { return sync->SharedRemoveGroup(group.c_str()); }
  std::string Text(const std::string& path) {
    Value* v = nullptr;
    if (sync->GetValue(path.c_str(), &v) != 0) return "<missing>";
    const char* s = nullptr;
    std::string out = v->GetString(&s) == 0 && s ? s : "<unreadable>";
    v->Release();
    return out;
  }
  bool WaitText(const std::string& path, const std::string& expected, std::chrono::milliseconds wait = 30s) {
    return testkit::WaitFor([&] { return Text(path) == expected; }, wait, 50ms);
  }
  std::uint32_t State(const std::string& host) {
    Value* v = nullptr;
    const std::string path = "/KVD_1.0/Application Statistics/Shared/" + host + "/ConnectionState";
    if (sync->GetValue(path.c_str(), &v) != 0) return 0;
    std::uint32_t s = 0;
    v->GetUInt32(&s);
    v->Release();
    return s;
  }
  bool WaitState(const std::string& host, bool up, std::chrono::milliseconds wait = 60s) {
    return testkit::WaitFor([&] { return (State(host) == 3) == up; }, wait, 50ms);
  }
  ::testing::AssertionResult AddHost(const StoreHost& peer) {
    const std::string entry = "/KVD_1.0/Shared/" + peer.name() + "/";
    std::uint32_t r = sync->CreateGroup(entry.c_str());
    if (r != 0) return ::testing::AssertionFailure() << "create " << entry << ": " << r;
    Value* v = nullptr;
    if (!testkit::WaitFor([&] { return sync->GetValue((entry + "Password").c_str(), &v) == 0; }, 20s, 50ms))
      return ::testing::AssertionFailure() << "no Password in " << entry;
    v->Release();
    if ((r = sync->SetPasswordValue((entry + "Password").c_str(), kHostPassword, 0)) != 0 ||
        (r = sync->SetStringValue((entry + "Address").c_str(), peer.Remote().c_str(), 0)) != 0 ||
        (r = sync->SetBooleanValue((entry + "Enabled").c_str(), 1, 0)) != 0)
      return ::testing::AssertionFailure() << "setting up " << entry << ": " << r;
    return ::testing::AssertionSuccess();
  }

  SyncClient* sync = nullptr;

 private:
  Container* container_ = nullptr;
};

// Writes to its own variables of one store without pause and keeps the last
// value each store acknowledged; a refused or unanswered write counts for nothing.
class Load {
 public:
  Load(const StoreHost& s, const std::string& prefix) : store_(s), prefix_(prefix) {}
  ~Load() { Stop(); }
  void Start() {
    thread_ = std::thread([this] {
      Console c;
      if (c.Login(store_) != 0) return;
      for (int n = 0; !stop_; ++n) {
        const std::string path = prefix_ + std::to_string(n % 8);
        const std::string value = prefix_ + "#" + std::to_string(n);
        if (c.Set(path, value) == 0) {
          std::lock_guard<std::mutex> g(m_);
          acked_[path] = value;
        } else {
          std::this_thread::sleep_for(20ms);
          if (c.Login(store_) != 0) std::this_thread::sleep_for(200ms);
        }
      }
    });
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::map<std::string, std::string> Acked() {
    std::lock_guard<std::mutex> g(m_);
    return acked_;
  }

 private:
  const StoreHost& store_;
  std::string prefix_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, std::string> acked_;
};

class SharingPartition : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kOwnNetwork) GTEST_SKIP() << "needs network namespaces of its own (run as root)";
    ASSERT_TRUE(sideA.ok() && sideB.ok());
  }
  void Up(StoreHost& s, std::unique_ptr<Console>& c) {
    ASSERT_TRUE(s.Start()) << s.Output();
    c = std::make_unique<Console>();
    ASSERT_EQ(c->Login(s), 0u) << s.Output();
  }
  // Both stores, sharing with each other.
  void Pair() {
    Up(a, ca);
    Up(b, cb);
    ASSERT_TRUE(ca->AddHost(b));
    ASSERT_TRUE(cb->AddHost(a));
    ASSERT_TRUE(ca->WaitState("B", true) && cb->WaitState("A", true));
  }
  void CutLink(bool on) {
    ASSERT_TRUE(Forwarding(!on));
    // Each side notices on its own (keep-alive) or connects again.
    ASSERT_TRUE(ca->WaitState("B", !on)) << ca->State("B");
    ASSERT_TRUE(cb->WaitState("A", !on)) << cb->State("A");
  }
  // The same value on both stores, within the wait.
  ::testing::AssertionResult Both(const std::string& path, const std::string& expected) {
    if (!ca->WaitText(path, expected) || !cb->WaitText(path, expected))
      return ::testing::AssertionFailure() << path << ": A " << ca->Text(path) << ", B " << cb->Text(path)
                                           << ", expected " << expected;
    return ::testing::AssertionSuccess();
  }

  testkit::TempRoot root;
  Side sideA{1}, sideB{2};
  StoreHost a{root, "A", sideA}, b{root, "B", sideB};
  std::unique_ptr<Console> ca, cb;
};

TEST_F(SharingPartition, WritesOnBothSidesOfACutEndAsTheLaterChangeOnBoth) {
  Pair();
  ASSERT_EQ(ca->Set("/App/Before", "a-before"), 0u);
  ASSERT_EQ(cb->Set("/App/FromB", "b-before"), 0u);
  ASSERT_TRUE(Both("/App/Before", "a-before"));
  ASSERT_TRUE(Both("/App/FromB", "b-before"));
  // Variables that one side removes during the cut.
  const char* removedLater[] = {"/App/GoneA", "/App/GoneB", "/App/GoneThenB", "/App/BThenGone",
                                "/App/GoneBeforeRestart", "/App/BThenGoneAfterRestart", "/App/GoneThenBAfterRestart",
                                "/App/Grp/One", "/App/Grp/Two"};
  for (const char* path : removedLater) ASSERT_EQ(ca->Set(path, "before"), 0u) << path;
  for (const char* path : removedLater) ASSERT_TRUE(Both(path, "before"));

  Load la(a, "/App/LoadA/"), lb(b, "/App/LoadB/");
  la.Start();
  lb.Start();
  std::this_thread::sleep_for(300ms);
  CutLink(true);
  // Different variables on each side, one written on B that A wrote before,
  // and the same variable on both (the later write is B's, then A's).
  EXPECT_EQ(ca->Set("/App/OnlyA", "a-cut"), 0u);
  EXPECT_EQ(cb->Set("/App/OnlyB", "b-cut"), 0u);
  EXPECT_EQ(cb->Set("/App/Before", "b-over-a"), 0u);
  EXPECT_EQ(ca->Set("/App/Same", "a-earlier"), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cb->Set("/App/Same", "b-later"), 0u);
  EXPECT_EQ(cb->Set("/App/Same2", "b-earlier"), 0u);
  // Removals: on one side alone; on A, then changed later on B; changed on B, then
  // removed later on A; removed on A before its restart.
  EXPECT_EQ(ca->Remove("/App/GoneA"), 0u);
  EXPECT_EQ(cb->Remove("/App/GoneB"), 0u);
  EXPECT_EQ(ca->Remove("/App/GoneThenB"), 0u);
  EXPECT_EQ(cb->Set("/App/BThenGone", "b-earlier"), 0u);
  EXPECT_EQ(cb->Set("/App/BThenGoneAfterRestart", "b-earlier"), 0u);
  EXPECT_EQ(ca->Remove("/App/GoneBeforeRestart"), 0u);
  EXPECT_EQ(ca->Remove("/App/GoneThenBAfterRestart"), 0u);
  // A shared removal of a group on A, after B changed one of its variables.
  EXPECT_EQ(cb->Set("/App/Grp/Two", "b-earlier"), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ca->RemoveShared("/App/Grp/"), 0u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(cb->Set("/App/GoneThenB", "b-after-removal"), 0u);
  EXPECT_EQ(ca->Remove("/App/BThenGone"), 0u);

  // A restarts while the link is down; its write after the restart is the later one.
  la.Stop();
  ASSERT_EQ(a.Stop(), 0) << a.Output();
  Up(a, ca);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ca->Set("/App/Same2", "a-later-after-restart"), 0u);
  EXPECT_EQ(ca->Remove("/App/BThenGoneAfterRestart"), 0u);
  EXPECT_EQ(cb->Set("/App/GoneThenBAfterRestart", "b-after-restart"), 0u);
  EXPECT_NE(ca->State("B"), 3u);
  Load la2(a, "/App/LoadA/");
  la2.Start();
  std::this_thread::sleep_for(300ms);

  CutLink(false);
  la2.Stop();
  lb.Stop();
  EXPECT_TRUE(Both("/App/OnlyA", "a-cut"));
  EXPECT_TRUE(Both("/App/OnlyB", "b-cut"));
  EXPECT_TRUE(Both("/App/Before", "b-over-a"));
  EXPECT_TRUE(Both("/App/FromB", "b-before"));
  EXPECT_TRUE(Both("/App/Same", "b-later"));
  EXPECT_TRUE(Both("/App/Same2", "a-later-after-restart"));
  // A change later than the removal brings the variable back on both; a removal
  // later than the other side's last change takes it away on both.
  EXPECT_TRUE(Both("/App/GoneThenB", "b-after-removal"));
  EXPECT_TRUE(Both("/App/GoneThenBAfterRestart", "b-after-restart"));
  const char* gone[] = {"/App/GoneA", "/App/GoneB", "/App/BThenGone", "/App/GoneBeforeRestart",
                        "/App/BThenGoneAfterRestart", "/App/Grp/One", "/App/Grp/Two"};
  for (const char* path : gone) EXPECT_TRUE(Both(path, "<missing>"));
  // Every write each side acknowledged, with none after it, is held by both.
  std::map<std::string, std::string> acked = la.Acked();
  for (auto& e : la2.Acked()) acked[e.first] = e.second;
  for (auto& e : lb.Acked()) acked[e.first] = e.second;
  EXPECT_GE(acked.size(), 16u);
  for (auto& e : acked) EXPECT_TRUE(Both(e.first, e.second));
  // Both sides wrote the variables "Same" and "Same2": the conflict is in the trace.
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        const std::string out = a.Output() + b.Output();
        return out.find("\"/App/Same\" was changed on this host and on another host while they were apart") !=
                   std::string::npos &&
               out.find("\"/App/Same2\" was changed on this host and on another host while they were apart") !=
                   std::string::npos;
      },
      10s, 100ms))
      << a.Output() << b.Output();

  // A restart after the link came back undoes nothing either.
  ASSERT_EQ(b.Stop(), 0) << b.Output();
  Up(b, cb);
  ASSERT_TRUE(ca->WaitState("B", true) && cb->WaitState("A", true));
  EXPECT_EQ(cb->Set("/App/AfterAll", "b-last"), 0u);
  EXPECT_TRUE(Both("/App/AfterAll", "b-last"));
  EXPECT_TRUE(Both("/App/Same", "b-later"));
  EXPECT_TRUE(Both("/App/Same2", "a-later-after-restart"));
  EXPECT_TRUE(Both("/App/OnlyA", "a-cut"));
  for (auto& e : acked) EXPECT_TRUE(Both(e.first, e.second));
  // Neither side's catch-up brought a removed variable back.
  for (const char* path : gone) EXPECT_TRUE(Both(path, "<missing>"));
  EXPECT_TRUE(Both("/App/GoneThenB", "b-after-removal"));

  // A store whose settings database was made anew gets every shared variable again.
  ASSERT_EQ(b.Stop(), 0) << b.Output();
  ASSERT_TRUE(b.NewDatabase());
  Up(b, cb);
  ASSERT_TRUE(ca->WaitState("B", true));
  EXPECT_TRUE(Both("/App/FromB", "b-before"));
  EXPECT_TRUE(Both("/App/Same2", "a-later-after-restart"));
  EXPECT_TRUE(Both("/App/AfterAll", "b-last"));
}

}  // namespace
