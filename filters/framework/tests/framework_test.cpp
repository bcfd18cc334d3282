// The framework: its states in process, and through fwhost with the test
// protocol class (libisatestfilter.so): addresses, user names, tags, the install
// folder, and the trace lines as the store received them.
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "com/activation.h"
#include "firewall/fwx.h"
#include "framework/isa_data_filter_impl.h"
#include "gtest/gtest.h"
#include "registry/registry.h"
#include "win/runtime_root.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

namespace {

// {6B0E7F41-2C39-4D55-9A0B-3E1F7C2D8A64}
constexpr CLSID kTestFilter = {0x6B0E7F41, 0x2C39, 0x4D55, {0x9A, 0x0B, 0x3E, 0x1F, 0x7C, 0x2D, 0x8A, 0x64}};
// InstallFolder writes the Installdir value under this key in HKEY_LOCAL_MACHINE to steer where
// the module looks for the bus library.
const std::u16string kSetupKey = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";

// The kind of a completion is read off its tag alone: 3999999999 is still a read of the internal
// side, 4000000005 already one of the external side, 8000000000 an internal write and 12000000001
// an external write.
TEST(IsaFramework, TagRanges) {
  struct {
    std::uint64_t tag;
    isa::TagKind kind;
  } cases[] = {{0, isa::TagKind::kReadIn},           {3, isa::TagKind::kReadIn},
               {3999999999ull, isa::TagKind::kReadIn}, {4000000005ull, isa::TagKind::kReadEx},
               {8000000000ull, isa::TagKind::kWriteIn}, {11999999999ull, isa::TagKind::kWriteIn},
               {12000000001ull, isa::TagKind::kWriteEx}};
  for (auto& c : cases) EXPECT_EQ(isa::KindOfTag(c.tag), c.kind) << c.tag;
}

// The filter object in this process, made through the module's class factory.
class FilterInProcess : public ::testing::Test {
 protected:
  // Two attempts 10 ms apart keep the failing connect in States short. The variables are set
  // before the module is loaded, so they are in place whenever it reads them.
  void SetUp() override {
    ::setenv("VXL_FILTER_CONNECT_ATTEMPTS", "2", 1);
    ::setenv("VXL_FILTER_CONNECT_DELAY_MS", "10", 1);
    // RTLD_LOCAL keeps the module's symbols out of the test program's own lookups; its entry point
    // is reached through dlsym only.
    module_ = ::dlopen(testkit::BuildFile("libisatestfilter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << ::dlerror();
    auto get = reinterpret_cast<HRESULT (*)(REFCLSID, REFIID, void**)>(::dlsym(module_, "DllGetClassObject"));
    ASSERT_NE(get, nullptr);
    vxl::com::ComPtr<IClassFactory> factory;
    ASSERT_EQ(get(kTestFilter, IID_IClassFactory, factory.PutVoid()), S_OK);
    ASSERT_EQ(factory->CreateInstance(nullptr, vxl::com::IidOf<IFWXFilter>(), filter_.PutVoid()), S_OK);
  }
  // The filter's code lies in the module, so the last reference goes while the module is still
  // loaded.
  void TearDown() override { filter_.Reset(); }

  testkit::TempRoot root_;
  void* module_ = nullptr;
  vxl::com::ComPtr<IFWXFilter> filter_;
};

// Walks one filter object through its states in order: not connected, connect failed, connected,
// shut down. A shutdown before any connection leaves FilterInit usable, while one after a
// connection ends the object for good, so the steps cannot be reordered.
TEST_F(FilterInProcess, States) {
  FwxFilterHookEvents hook{};
  vxl::com::ComPtr<IFWXSessionFilter> session;
  // Not connected: no session, and a shutdown changes nothing.
  EXPECT_EQ(filter_->AttachToSession(nullptr, session.Put(), &hook), E_ABORT);
  EXPECT_FALSE(session);
  EXPECT_EQ(filter_->FilterShutdown(), S_OK);
  // No store on the store's ports (a store another program runs on the
  // default port must not answer): the attempts run out.
  testkit::Store store(root_);
  // Joined but not started: FilterInit looks at this store's ports, finds nobody there and gives
  // up after its two attempts.
  store.Join();
  EXPECT_EQ(filter_->FilterInit(nullptr, &hook), E_FAIL);
  // The event mask is filled in even though the connect failed. The value is the second template
  // argument of CISAFilter in testfilter.cpp, so the two must change together.
  EXPECT_EQ(hook.dwGlobalEvents, 0xC0000023u);
  EXPECT_EQ(filter_->AttachToSession(nullptr, session.Put(), &hook), E_ABORT);

  ASSERT_TRUE(store.Start()) << store.Output();
  // A failed FilterInit is not final: the same object connects once a store answers.
  EXPECT_EQ(filter_->FilterInit(nullptr, &hook), S_OK);
  EXPECT_EQ(filter_->FilterInit(nullptr, &hook), S_OK);  // connected already
  // Cleared so that the mask checked after the attach must come from AttachToSession and not from
  // the FilterInit before it.
  hook = {};
  ASSERT_EQ(filter_->AttachToSession(nullptr, session.Put(), &hook), S_OK);
  EXPECT_EQ(hook.dwGlobalEvents, 0xC0000023u);
  ASSERT_TRUE(session);
  // Events other than the two TCP ones are refused.
  FwxFirewallEvent ev{};
  ev.EventType = fwx_Udp_Destination;
  EXPECT_EQ(session->FirewallEventHandler(&ev), E_FAIL);
  EXPECT_EQ(session->Detach(), S_OK);
  EXPECT_EQ(filter_->FilterShutdown(), S_OK);
  // Shut down is final.
  EXPECT_EQ(filter_->FilterInit(nullptr, &hook), E_ABORT);
  EXPECT_EQ(filter_->AttachToSession(nullptr, session.Put(), &hook), E_ABORT);
}

// A connection that takes a reference on the data filter it is given and then
// answers the attach with the result set, so the test can count what is left.
struct HoldingConnection : IFWXConnection {
  HRESULT answer = S_OK;
  // Carries the reference AttachDataFilter took; the test gives it back itself.
  IFWXDataFilter* given = nullptr;
  STDMETHODIMP QueryInterface(REFIID, void** out) override {
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The object lives on the test's stack, so the count is a constant and no Release can delete it.
  STDMETHODIMP_(ULONG) AddRef() override { return 1; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // The reference is taken before the answer is given, also when the answer is a failure, so both
  // passes of the test expect the same count.
  STDMETHODIMP AttachDataFilter(IFWXDataFilter* f, FwxDataFilterPriority, IUnknown*) override {
    given = f;
    f->AddRef();
    return answer;
  }
  STDMETHODIMP GetExternalPeerName(PSOCKADDR, INT*) override { return E_NOTIMPL; }
  STDMETHODIMP GetSession(IFWXSession**) override { return E_NOTIMPL; }
};

// Whether the attach succeeds or fails, the session filter keeps no reference on
// the data filter: the one the connection took is the last.
TEST_F(FilterInProcess, DataFilterKeepsNoReferenceOfTheSessionFilter) {
  testkit::Store store(root_);
  store.Join();
  ASSERT_TRUE(store.Start()) << store.Output();
  FwxFilterHookEvents hook{};
  ASSERT_EQ(filter_->FilterInit(nullptr, &hook), S_OK);
  vxl::com::ComPtr<IFWXSessionFilter> session;
  ASSERT_EQ(filter_->AttachToSession(nullptr, session.Put(), &hook), S_OK);
  for (HRESULT answer : {S_OK, E_FAIL}) {
    SCOPED_TRACE(answer);
    // A new connection for each pass, so that a filter left in given by the first pass cannot
    // satisfy the check in the second.
    HoldingConnection c;
    c.answer = answer;
    FwxFirewallEvent ev{};
    ev.EventType = fwx_Connect_Tcp;
    ev.Parameters.Connect.piConnection = &c;
    HRESULT hr = session->FirewallEventHandler(&ev);
    // Only success or failure has to match; the handler may report another failure code than the
    // connection's.
    EXPECT_EQ(SUCCEEDED(hr), SUCCEEDED(answer));
    ASSERT_NE(c.given, nullptr);
    // Release returns the count that is left. 0 shows that the session filter kept nothing, and
    // the data filter is gone from here on, so given must not be used again.
    EXPECT_EQ(c.given->Release(), 0u);
  }
  EXPECT_EQ(filter_->FilterShutdown(), S_OK);
}

int Connect(int port) { return testkit::ConnectLoopback(port); }

// Reads one byte at a time up to and including the newline, so nothing of the next line is
// swallowed. If the peer closes or 10 seconds pass, it returns what has come so far, possibly an
// empty string.
std::string ReadLine(int fd) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((s.empty() || s.back() != '\n') && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // A short wait, so that the 10-second limit is looked at again at least every 100 ms on a
    // silent connection.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    s += c;
  }
  return s;
}

// A greeting server: sends "hello" CRLF and echoes.
class Echo {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns.
  Echo() : port_(testkit::FreePort()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 50 ms limit bounds how long the destructor waits for this loop to notice stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        // One detached thread per client. It owns the socket c and touches no member of Echo, so
        // it may outlive the object.
        std::thread([c] {
          ::send(c, "hello\r\n", 7, MSG_NOSIGNAL);
          char b[4096];
          // Ends when the client closes (0) or the socket fails (-1). MSG_NOSIGNAL turns a write
          // to a closed peer into an error instead of a SIGPIPE that would end the test program.
          for (ssize_t n; (n = ::recv(c, b, sizeof b, 0)) > 0;) ::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  // The accept thread polls fd_, so it is joined before the socket is closed.
  ~Echo() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int port_, fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the whole chain with real processes: a store, fwhost with the registered test module, and
// the Echo server behind each rule. A test writes its rules with Start and then talks through
// ports_, where entry i belongs to option i.
class FrameworkThroughFwhost : public ::testing::Test {
 protected:
  void SetUp() override {
    testkit::StoreOptions so;
    so.tickMs = 50;
    store_ = std::make_unique<testkit::Store>(root_, so);
    ASSERT_TRUE(store_->Start()) << store_->Output();
    store_->Join();
    // Stored before any host process starts, so the module finds the level from its first
    // connection on.
    ASSERT_TRUE(testkit::StoreSet({{"/isatestfilter_1.0/Settings/LogLevel", 3}}));
    folder_ = root_ / "opt/firewall";
    ASSERT_TRUE(testkit::InstallPrograms(folder_, {"fwhost"}));
    Run(folder_ + "/fwhost", {"--register"});
    Run(testkit::BuildFile("vxlregmodule"), {testkit::BuildFile("libisatestfilter.so")});
  }
  // The host is stopped before its log is read, so a sanitizer report written while it ends also
  // fails the test.
  void TearDown() override {
    if (host_.pid() > 0 && host_.Running()) host_.Stop(std::chrono::seconds(20));
    EXPECT_EQ(Log().find("Sanitizer"), std::string::npos) << Log();
  }
  // A failed ASSERT leaves only this helper: the test is marked failed, but the caller goes on.
  void Run(const std::string& program, std::vector<std::string> args) {
    testkit::Process p(program, {args, {}, "", ""});
    ASSERT_EQ(p.Wait(std::chrono::seconds(60)), 0) << p.Output();
  }
  // One rule per user option; waits for the filter unless told not to.
  void Start(const std::vector<std::string>& options, bool wait = true) {
    std::string conf;
    // InstallFolder calls Start twice in one test, so the ports of the earlier rules are dropped
    // first.
    ports_.clear();
    for (size_t i = 0; i < options.size(); ++i) {
      ports_.push_back(testkit::FreePort());
      // For option "user=bob" at index 1 the line is: r1, the listening address, the Echo server's
      // address, the protocol's GUID, outbound, user=bob.
      conf += "r" + std::to_string(i) + " 127.0.0.1:" + std::to_string(ports_.back()) + " 127.0.0.1:" +
              std::to_string(echo_.port()) + " {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} outbound " + options[i] + "\n";
    }
    ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", conf));
    ASSERT_TRUE(host_.Start(folder_ + "/fwhost", {{"--init-retry-ms", "200"},
                                                  {{"VXL_FILTER_CONNECT_ATTEMPTS", "2"}, {"VXL_FILTER_CONNECT_DELAY_MS", "10"}},
                                                  folder_,
                                                  root_ / "fwhost.log"}));
    // The host process runs before its filter does; a client that connected earlier could be
    // refused, so the log's ready line is awaited.
    if (wait) {
      ASSERT_TRUE(testkit::WaitFor([&] { return Log().find(" ready (events") != std::string::npos; },
                                   std::chrono::seconds(30)))
          << Log();
    }
  }
  // Reads the greeting before it sends WHO. That fixes the order of the filter's reads, first the
  // server's side and then the client's, which the expected tags rely on.
  std::string Who(int port) {
    int fd = Connect(port);
    // This text holds neither a greeting nor "ip=", so it fails a comparison and also counts as a
    // refusal in InstallFolder.
    if (fd < 0) return "no connection";
    std::string hello = ReadLine(fd);
    ::send(fd, "WHO\r\n", 5, MSG_NOSIGNAL);
    std::string who = ReadLine(fd);
    ::close(fd);
    return hello + who;
  }
  std::string Log() { return testkit::ReadFile(root_ / "fwhost.log"); }

  testkit::TempRoot root_;
  std::unique_ptr<testkit::Store> store_;
  Echo echo_;
  std::string folder_;
  std::vector<int> ports_;
  testkit::Process host_;
};

TEST_F(FrameworkThroughFwhost, AddressesUserNamesAndTags) {
  // A domain before the backslash is cut off (alice), a bare name stays (bob), a domain with no
  // name after it is kept whole, and no option gives an empty user.
  Start({"user=CORP\\alice", "user=bob", "user=CORP\\", ""});
  // 4000000000 is the read that brought the greeting from the server and 0 the read that brought
  // WHO. The list starts afresh on each port because each connection has its own data filter.
  const std::string tail = " tags=4000000000,0\r\n";
  EXPECT_EQ(Who(ports_[0]), "hello\r\nip=127.0.0.1 ext=127.0.0.1 user=alice" + tail);
  EXPECT_EQ(Who(ports_[1]), "hello\r\nip=127.0.0.1 ext=127.0.0.1 user=bob" + tail);
  EXPECT_EQ(Who(ports_[2]), "hello\r\nip=127.0.0.1 ext=127.0.0.1 user=CORP\\" + tail);
  EXPECT_EQ(Who(ports_[3]), "hello\r\nip=127.0.0.1 ext=127.0.0.1 user=" + tail);
  // The data-filter lines reached the store under the module's application code.
  EXPECT_TRUE(store_->WaitTrace("isatestfilter_1.0", ")::SetSockets ***", 4, std::chrono::seconds(20)));
  // Four rules were used once each, so each kind of line is due at least four times. More is fine:
  // a connection writes to its client twice, the greeting and the answer.
  EXPECT_GE(store_->CountTraces("isatestfilter_1.0", "*** SF("), 4u);
  EXPECT_GE(store_->CountTraces("isatestfilter_1.0", ")::WriteToIn ***"), 4u);
}

TEST_F(FrameworkThroughFwhost, InstallFolder) {
  // Empty: the module's own folder, where the bus library lies.
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", u""), ERROR_SUCCESS);
  Start({""});
  // Only the first 10 characters are compared, as the point is that the filter answered at all.
  EXPECT_EQ(Who(ports_[0]).compare(0, 10, "hello\r\nip="), 0);
  host_.Stop(std::chrono::seconds(20));
  // A folder without the bus library: the filter does not start and its rule refuses clients.
  ASSERT_TRUE(testkit::WriteFile(root_ / "fwhost.log", ""));
  const std::string empty = root_ / "nobus";
  ASSERT_TRUE(vxl::MakeDirs(empty));
  ASSERT_EQ(vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(empty)), ERROR_SUCCESS);
  // Does not wait for the ready line, which cannot come with this folder; the refusal is awaited
  // in the log instead. The log was emptied before, so lines of the first host cannot match.
  Start({""}, false);
  ASSERT_TRUE(testkit::WaitFor([&] { return Log().find("did not start (0x80004005)") != std::string::npos; },
                               std::chrono::seconds(20)))
      << Log();
  EXPECT_EQ(Who(ports_[0]).find("ip="), std::string::npos);
}

}  // namespace

namespace {

// 16 threads make 5 connections each, so 16 * 5 = 80 exact answers are due. A tag list or user
// name shared between two connections would change the text and lower the count.
TEST_F(FrameworkThroughFwhost, ParallelConnectionsEachKeepTheirOwnDataFilter) {
  Start({"user=CORP\\alice"});
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 16; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (Who(ports_[0]) == "hello\r\nip=127.0.0.1 ext=127.0.0.1 user=alice tags=4000000000,0\r\n") ++good;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 80);
}

}  // namespace
