#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "../src/frame.h"
#include "../src/internal.h"
#include "pipe/pipe.h"
#include "rpc/coder.h"
#include "rpc/rpc.h"
#include "rpc/server.h"
#include "test_interface.h"
#include "testkit/testkit.h"
#include "win/endpoints.h"
#include "win/peer_access.h"
#include "win/runtime_root.h"

using namespace vxl::rpc;
using rpctest::TestIf;
namespace frame = vxl::rpc::frame;

namespace {


RPC_BINDING_HANDLE Bind(const std::string& protseq, const std::string& endpoint,
                        RPC_STATUS* status = nullptr) {
  RPC_CSTR text = nullptr;
  EXPECT_EQ(0, RpcStringBindingComposeA(nullptr, (RPC_CSTR)protseq.c_str(), nullptr,
                                        endpoint.empty() ? nullptr : (RPC_CSTR)endpoint.c_str(), nullptr,
                                        &text));
  RPC_BINDING_HANDLE b = nullptr;
  RPC_STATUS st = RpcBindingFromStringBindingA(text, &b);
  RpcStringFreeA(&text);
  if (status) *status = st;
  return b;
}

struct BindingGuard {
  explicit BindingGuard(RPC_BINDING_HANDLE h) : b(h) {}
  ~BindingGuard() {
    if (b) RpcBindingFree(&b);
  }
  RPC_BINDING_HANDLE b;
};

std::string PeerProgram() { return testkit::BuildFile("rpc_peer"); }

testkit::Process::Options PeerArgs(std::vector<std::string> args) {
  testkit::Process::Options o;
  o.args = std::move(args);
  return o;
}

class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vxl::SetAllowedUids({0u, static_cast<uint32_t>(::geteuid())});
    SetMaxFrameSize(0);
  }
  void TearDown() override {
    vxl::SetAllowedUids({0u, static_cast<uint32_t>(::geteuid())});
    SetMaxFrameSize(0);
  }
  testkit::TempRoot root_;
};

// ---------------------------------------------------------------------------
// Every parameter kind, on both local endpoints and on TCP.

struct Transport {
  const char* protseq;
  const char* endpoint;
};

class RpcKinds : public RpcTest, public ::testing::WithParamInterface<Transport> {};

TEST_P(RpcKinds, EveryParameterKindCrossesBothWays) {
  Server server;
  rpctest::RegisterTestInterface(server);
  std::string protseq = GetParam().protseq;
  std::string endpoint = GetParam().endpoint;
  if (protseq == "ncacn_ip_tcp") {
    uint16_t port = 0;
    ASSERT_EQ(0, server.ListenTcp(0, &port));
    endpoint = std::to_string(port);
  } else {
    ASSERT_EQ(0, server.ListenLocal(protseq, endpoint));
  }
  BindingGuard g(Bind(protseq, endpoint));
  ASSERT_NE(nullptr, g.b);

  rpctest::EchoArgs a;
  a.u8 = 200;
  a.u16 = 60000;
  a.u32 = 4000000000u;
  a.i32 = -5;
  a.u64 = 1ull << 40;
  a.i64 = -(1ll << 33);
  for (int i = 0; i < 12; ++i) a.record.a[i] = i - 3;
  std::strcpy(a.record.name, "record");
  a.record.b[1] = 77;
  a.bytes = {1, 2, 3, 0, 255};
  a.text = std::string("na\0rrow", 7);
  a.wide = u"wide \u00e9\u4e2d";
  a.chars = {u'a', u'\0', u'z'};
  a.maybe = u"present";
  a.counter = 41;
  rpctest::Entry e1;
  e1.name = u"one";
  e1.value = 1;
  rpctest::Entry e2;  // a null name inside an array element
  e2.value = 21;
  a.entries = {e1, e2};
  ASSERT_EQ(0, Call(g.b, TestIf(), 3, a));
  EXPECT_EQ((std::vector<uint8_t>{255, 0, 3, 2, 1}), a.reversed);
  EXPECT_EQ(u"WIDE \u00e9\u4e2d", a.upper);
  EXPECT_EQ(200u + 60000u + 4000000000ull - 5 + (1ull << 40) - (1ull << 33) + 7, a.sum);
  EXPECT_EQ(-2, a.record.a[0]);
  EXPECT_EQ('S', a.record.name[0]);
  EXPECT_EQ(77, a.record.b[1]);
  EXPECT_EQ((std::vector<char16_t>{u'b', u'\1', u'{'}), a.chars);
  ASSERT_TRUE(a.counter.has_value());
  EXPECT_EQ(42u, *a.counter);
  ASSERT_TRUE(a.echoed.has_value());
  EXPECT_EQ(u"present", *a.echoed);
  ASSERT_EQ(2u, a.entries_out.size());
  EXPECT_EQ(u"one", *a.entries_out[0].name);
  EXPECT_EQ(2u, a.entries_out[0].value);
  EXPECT_FALSE(a.entries_out[1].name.has_value());
  EXPECT_EQ(42u, a.entries_out[1].value);

  // Null pointers stay null both ways.
  rpctest::EchoArgs b;
  ASSERT_EQ(0, Call(g.b, TestIf(), 3, b));
  EXPECT_FALSE(b.counter.has_value());
  EXPECT_FALSE(b.echoed.has_value());
  EXPECT_TRUE(b.entries_out.empty());
}

// Large request bodies go in a memory file over Unix sockets and on the socket
// over TCP; either way the server reads them whole, and the binding's memory
// file serves the calls after it (a small one after a large one too).
TEST_P(RpcKinds, LargeInArraysArriveWhole) {
  Server server;
  rpctest::RegisterTestInterface(server);
  std::string protseq = GetParam().protseq;
  std::string endpoint = GetParam().endpoint;
  if (protseq == "ncacn_ip_tcp") {
    uint16_t port = 0;
    ASSERT_EQ(0, server.ListenTcp(0, &port));
    endpoint = std::to_string(port);
  } else {
    ASSERT_EQ(0, server.ListenLocal(protseq, endpoint));
  }
  BindingGuard g(Bind(protseq, endpoint));
  ASSERT_NE(nullptr, g.b);
  const size_t sizes[] = {0, 5, frame::kMemoryBodyMin - 40, frame::kMemoryBodyMin, (1u << 20) + 3, 100, 6u << 20,
                          (1u << 20) + 3, 300000};
  uint32_t seed = 7;
  for (size_t size : sizes) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    rpctest::ViewArgs a;
    a.data.data = bytes.data();
    a.data.size = bytes.size();
    ASSERT_EQ(0, Call(g.b, TestIf(), 7, a)) << size;
    EXPECT_EQ(size, a.size);
    EXPECT_EQ(rpctest::Checksum(bytes.data(), bytes.size()), a.sum) << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, RpcKinds,
                         ::testing::Values(Transport{"ncalrpc", "Vexlor"}, Transport{"ncacn_np", "\\pipe\\Vexlor"},
                                           Transport{"ncacn_ip_tcp", ""}),
                         [](const ::testing::TestParamInfo<Transport>& i) {
                           return std::string(i.param.protseq);
                         });

// ---------------------------------------------------------------------------
// Endpoint names and string bindings.

TEST_F(RpcTest, EndpointNamesMapToSocketsBelowTheRoot) {
  using vxl::EndpointKind;
  EXPECT_EQ(root_.path() + "/var/run/lrpc/vexlor.sock", vxl::EndpointSocketPath(EndpointKind::kLocalRpc, "Vexlor"));
  // Named pipes go through the pipe layer's rule (platform/pipe has its own tests).
  std::string pipe;
  ASSERT_TRUE(vxl::PipeSocketPath("\\pipe\\Vexlor", &pipe));
  EXPECT_EQ(root_.path() + "/var/run/pipe/vexlor.sock", pipe);
  EXPECT_EQ(pipe, vxl::rpc::internal::LocalSocketPath("ncacn_np", "\\\\.\\pipe\\VEXLOR"));
  EXPECT_EQ("", vxl::rpc::internal::LocalSocketPath("ncacn_np", "\\pipe\\"));
  // Odd and long names become one short hashed name, the same every time.
  std::string odd = vxl::EndpointSocketPath(EndpointKind::kLocalRpc, "a b/../c");
  EXPECT_EQ(odd, vxl::EndpointSocketPath(EndpointKind::kLocalRpc, "A B/../C"));
  EXPECT_EQ(0u, odd.find(root_.path() + "/var/run/lrpc/h"));
  EXPECT_EQ(std::string::npos, odd.find("..", root_.path().size()));
  std::string lng = vxl::EndpointSocketPath(EndpointKind::kLocalRpc, std::string(300, 'x'));
  EXPECT_LT(lng.size(), sizeof(sockaddr_un{}.sun_path));
  EXPECT_NE(lng, vxl::EndpointSocketPath(EndpointKind::kLocalRpc, std::string(301, 'x')));
}

// A local endpoint's socket has its mode whatever the umask, and the umask that other
// threads' files get stays the process's own while the server listens.
TEST_F(RpcTest, ListeningLeavesTheProcessUmaskAlone) {
  const mode_t before = ::umask(0);
  std::atomic<bool> stop{false};
  std::atomic<int> changed{0};
  std::thread watcher([&] {
    while (!stop.load())
      if (testkit::CurrentUmask() != 0) ++changed;
  });
  for (int i = 0; i < 100; ++i) {
    Server server;
    const char* protseq = i % 2 ? "ncacn_np" : "ncalrpc";
    const char* endpoint = i % 2 ? "\\pipe\\umask" : "umask";
    EXPECT_EQ(0, server.ListenLocal(protseq, endpoint));
    struct stat st {};
    EXPECT_EQ(0, ::stat(vxl::rpc::internal::LocalSocketPath(protseq, endpoint).c_str(), &st));
    EXPECT_EQ(0660u, st.st_mode & 0777);
  }
  stop = true;
  watcher.join();
  ::umask(before);
  EXPECT_EQ(0, changed.load());
}

TEST_F(RpcTest, StringBindingsComposeAndParse) {
  RPC_CSTR text = nullptr;
  ASSERT_EQ(0, RpcStringBindingComposeA(nullptr, (RPC_CSTR) "ncacn_np", nullptr, (RPC_CSTR) "\\pipe\\Vexlor",
                                        nullptr, &text));
  EXPECT_STREQ("ncacn_np:[\\\\pipe\\\\Vexlor]", reinterpret_cast<char*>(text));
  RPC_BINDING_HANDLE b = nullptr;
  ASSERT_EQ(0, RpcBindingFromStringBindingA(text, &b));
  RpcStringFreeA(&text);
  EXPECT_EQ(nullptr, text);
  BindingInfo info;
  ASSERT_TRUE(GetBindingInfo(b, &info));
  EXPECT_EQ("ncacn_np", info.protseq);
  EXPECT_EQ("\\pipe\\Vexlor", info.endpoint);
  EXPECT_FALSE(info.connected);
  ASSERT_EQ(0, RpcBindingFree(&b));
  EXPECT_EQ(nullptr, b);
  EXPECT_EQ(RPC_S_INVALID_BINDING, RpcBindingFree(&b));

  struct Case {
    const char* text;
    RPC_STATUS status;
  } cases[] = {
      {"ncalrpc:[Vexlor]", 0},
      {"NCALRPC:[Vexlor]", 0},
      {"ncacn_ip_tcp:127.0.0.1[31197]", 0},
      {"ncacn_ip_tcp:localhost[31197]", 0},
      {"ncacn_ip_tcp:", 0},
      {"ncacn_ip_tcp:10.1.2.3[31197]", RPC_S_INVALID_NET_ADDR},
      {"ncacn_np:otherhost[\\\\pipe\\\\x]", RPC_S_INVALID_NET_ADDR},
      {"ncacn_ip_tcp:[70000]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {"ncacn_ip_tcp:[port]", RPC_S_INVALID_ENDPOINT_FORMAT},
      {"ncadg_ip_udp:[1]", RPC_S_PROTSEQ_NOT_SUPPORTED},
      {"no colon", RPC_S_INVALID_STRING_BINDING},
      {"ncalrpc:[unclosed", RPC_S_INVALID_STRING_BINDING},
      {"ncalrpc:[a]tail", RPC_S_INVALID_STRING_BINDING},
  };
  for (const Case& c : cases) {
    RPC_BINDING_HANDLE h = nullptr;
    EXPECT_EQ(c.status, RpcBindingFromStringBindingA((RPC_CSTR)c.text, &h)) << c.text;
    if (h) RpcBindingFree(&h);
  }
}

// ---------------------------------------------------------------------------
// Context handles.

TEST_F(RpcTest, ContextHandlesAreServerIdsOfTheirConnection) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "ctx"));
  BindingGuard g(Bind("ncalrpc", "ctx"));
  int live0 = rpctest::TestCounters().live;

  rpctest::OpenArgs open;
  open.start = 10;
  ASSERT_EQ(0, Call(g.b, TestIf(), 0, open));
  EXPECT_NE(0u, open.context.id);
  rpctest::AddArgs add;
  add.context = open.context;
  add.add = 5;
  ASSERT_EQ(0, Call(g.b, TestIf(), 2, add));
  EXPECT_EQ(15u, add.total);

  rpctest::AddArgs unknown;
  unknown.context.id = open.context.id + 1000;
  EXPECT_EQ(RPC_S_INVALID_HANDLE, Call(g.b, TestIf(), 2, unknown));
  rpctest::AddArgs null_ctx;
  EXPECT_EQ(RPC_S_INVALID_HANDLE, Call(g.b, TestIf(), 2, null_ctx));

  // Another connection does not see the handle.
  BindingGuard other(Bind("ncalrpc", "ctx"));
  rpctest::AddArgs foreign;
  foreign.context = open.context;
  EXPECT_EQ(RPC_S_INVALID_HANDLE, Call(other.b, TestIf(), 2, foreign));

  rpctest::CloseArgs close;
  close.context = open.context;
  ASSERT_EQ(0, Call(g.b, TestIf(), 1, close));
  EXPECT_EQ(0u, close.context.id);
  rpctest::CloseArgs again;
  again.context = open.context;
  EXPECT_EQ(RPC_S_INVALID_HANDLE, Call(g.b, TestIf(), 1, again));
  EXPECT_EQ(live0, rpctest::TestCounters().live);
}

TEST_F(RpcTest, HandlesStillOpenAreRunDownWhenTheConnectionCloses) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "rundown"));
  int rundowns0 = rpctest::TestCounters().rundowns;
  int live0 = rpctest::TestCounters().live;
  RPC_BINDING_HANDLE b = Bind("ncalrpc", "rundown");
  for (int i = 0; i < 3; ++i) {
    rpctest::OpenArgs open;
    ASSERT_EQ(0, Call(b, TestIf(), 0, open));
  }
  EXPECT_EQ(live0 + 3, rpctest::TestCounters().live);
  RpcBindingFree(&b);
  EXPECT_TRUE(testkit::WaitFor([&] { return rpctest::TestCounters().rundowns == rundowns0 + 3; }));
  EXPECT_EQ(live0, rpctest::TestCounters().live);
  EXPECT_TRUE(testkit::WaitFor([&] { return server.ConnectionCount() == 0; }));
}

// ---------------------------------------------------------------------------
// Posted calls and calls in pairs.

TEST_F(RpcTest, APostedCallIsServedAndItsReplyIsDroppedByTheNextCall) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "post"));
  BindingGuard g(Bind("ncalrpc", "post"));
  const int live0 = rpctest::TestCounters().live;
  for (int round = 0; round < 3; ++round) {
    rpctest::OpenArgs open;
    open.start = 7;
    ASSERT_EQ(0, Call(g.b, TestIf(), 0, open));
    rpctest::CloseArgs close;
    close.context = open.context;
    ASSERT_EQ(0, Post(g.b, TestIf(), 1, close));
    // Two posted in a row, the second answered with a fault (the handle is gone by then).
    rpctest::CloseArgs again;
    again.context = open.context;
    ASSERT_EQ(0, Post(g.b, TestIf(), 1, again));
  }
  rpctest::EchoArgs a;
  a.bytes = {1, 2};
  ASSERT_EQ(0, Call(g.b, TestIf(), 3, a));
  EXPECT_EQ((std::vector<uint8_t>{2, 1}), a.reversed);
  EXPECT_EQ(live0, rpctest::TestCounters().live);
  EXPECT_EQ(1u, server.ConnectionCount());  // all of it on one connection
}

TEST_F(RpcTest, APostedCallWhoseReplyNeverComesCostsOnlyItsConnection) {
  // The server ends while serving the posted call: the next call connects anew.
  testkit::Process peer(PeerProgram(), PeerArgs({"serve", "ncalrpc", "postvanish"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("listening") != std::string::npos; }));
  BindingGuard g(Bind("ncalrpc", "postvanish"));
  rpctest::VanishArgs v;
  v.code = 4;
  ASSERT_EQ(0, Post(g.b, TestIf(), 4, v));
  EXPECT_EQ(4, peer.Wait());
  rpctest::EchoArgs a;
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, Call(g.b, TestIf(), 3, a));
  testkit::Process again(PeerProgram(), PeerArgs({"serve", "ncalrpc", "postvanish"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return again.Output().find("listening") != std::string::npos; }));
  EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
}

TEST_F(RpcTest, TheSecondCallOfAPairSeesWhatTheFirstDid) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "pair"));
  BindingGuard g(Bind("ncalrpc", "pair"));
  rpctest::OpenArgs open;
  open.start = 10;
  ASSERT_EQ(0, Call(g.b, TestIf(), 0, open));

  struct Case {
    const char* what;
    uint16_t first_proc;  // 2 adds 5 to the context, 5 is no procedure, 7 reads a large array
    RPC_STATUS first_status;
    uint32_t total;  // what the second call, adding 1, answers
  };
  const Case cases[] = {
      {"both made", 2, 0, 16},
      {"the first refused, the second still made", 5, RPC_S_PROCNUM_OUT_OF_RANGE, 17},
      {"the first's body in a memory file", 7, 0, 18},
  };
  std::vector<uint8_t> big(256 * 1024, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RPC_STATUS second_status = -1;
    rpctest::AddArgs second;
    second.context = open.context;
    second.add = 1;
    if (c.first_proc == 7) {
      rpctest::ViewArgs first;
      first.data.data = big.data();
      first.data.size = big.size();
      EXPECT_EQ(c.first_status, CallPair(g.b, TestIf(), 7, first, 2, second, &second_status));
      EXPECT_EQ(big.size(), first.size);
      EXPECT_EQ(rpctest::Checksum(big.data(), big.size()), first.sum);
    } else {
      rpctest::AddArgs first;
      first.context = open.context;
      first.add = 5;
      EXPECT_EQ(c.first_status, CallPair(g.b, TestIf(), c.first_proc, first, 2, second, &second_status));
      if (c.first_status == 0) { EXPECT_EQ(15u, first.total); }
    }
    EXPECT_EQ(0, second_status);
    EXPECT_EQ(c.total, second.total);
  }
  // A posted call's reply ahead of a pair is dropped too.
  rpctest::AddArgs posted;
  posted.context = open.context;
  posted.add = 100;
  ASSERT_EQ(0, Post(g.b, TestIf(), 2, posted));
  rpctest::AddArgs first, second;
  first.context = second.context = open.context;
  first.add = second.add = 1;
  RPC_STATUS second_status = -1;
  ASSERT_EQ(0, CallPair(g.b, TestIf(), 2, first, 2, second, &second_status));
  EXPECT_EQ(0, second_status);
  EXPECT_EQ(119u, first.total);
  EXPECT_EQ(120u, second.total);
  EXPECT_EQ(1u, server.ConnectionCount());
}

TEST_F(RpcTest, TheRepliesOfRequestsThatCameTogetherGoOutInOneWrite) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "together"));
  const std::string path = vxl::EndpointSocketPath(vxl::EndpointKind::kLocalRpc, "together");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  std::vector<uint8_t> both;
  for (uint32_t id : {7u, 8u}) {
    rpctest::EchoArgs a;
    a.bytes = {static_cast<uint8_t>(id), 1, 2};
    std::vector<uint8_t> params;
    Coder c(Pass::kRequestWrite, &params);
    a.Code(c);
    const std::vector<uint8_t> f = frame::MakeRequest(id, TestIf(), 3, params);
    both.insert(both.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(frame::WriteAll(fd, both.data(), both.size()));
  // The caller wakes once: the first read has both replies, in order.
  uint8_t got[4096];
  const ssize_t n = ::recv(fd, got, sizeof got, 0);
  ASSERT_GE(n, 32);
  const size_t first = 16 + frame::GetU32(got + 4);
  ASSERT_LE(first + 16, static_cast<size_t>(n));
  EXPECT_EQ(7u, frame::GetU32(got + 12));
  EXPECT_EQ(8u, frame::GetU32(got + first + 12));
  EXPECT_EQ(static_cast<size_t>(n), first + 16 + frame::GetU32(got + first + 4));
  ::close(fd);
}

TEST_F(RpcTest, APairWhosePeerVanishesFailsBothCalls) {
  testkit::Process peer(PeerProgram(), PeerArgs({"serve", "ncalrpc", "pairvanish"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("listening") != std::string::npos; }));
  BindingGuard g(Bind("ncalrpc", "pairvanish"));
  rpctest::VanishArgs v;
  v.code = 5;
  rpctest::EchoArgs a;
  RPC_STATUS second_status = -1;
  EXPECT_EQ(RPC_S_CALL_FAILED, CallPair(g.b, TestIf(), 4, v, 3, a, &second_status));
  EXPECT_NE(0, second_status);
  EXPECT_EQ(5, peer.Wait());
}

// ---------------------------------------------------------------------------
// Statuses.

TEST_F(RpcTest, UnknownInterfacesVersionsAndProceduresAreRefused) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "status"));
  BindingGuard g(Bind("ncalrpc", "status"));
  rpctest::EchoArgs a;
  const Interface other("00000000-1111-2222-3333-444444444444", 2, 3);
  const Interface older_major("6c1e9a2b-7d3f-4b1a-9c5e-0a1b2c3d4e5f", 1, 3);
  const Interface lower_minor("6c1e9a2b-7d3f-4b1a-9c5e-0a1b2c3d4e5f", 2, 1);
  const Interface higher_minor("6c1e9a2b-7d3f-4b1a-9c5e-0a1b2c3d4e5f", 2, 4);
  EXPECT_EQ(RPC_S_UNKNOWN_IF, Call(g.b, other, 3, a));
  EXPECT_EQ(RPC_S_UNKNOWN_IF, Call(g.b, older_major, 3, a));
  EXPECT_EQ(RPC_S_UNKNOWN_IF, Call(g.b, higher_minor, 3, a));
  EXPECT_EQ(0, Call(g.b, lower_minor, 3, a));
  EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE, Call(g.b, TestIf(), 5, a));   // a gap in the table
  EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE, Call(g.b, TestIf(), 8, a));   // beyond it
  EXPECT_EQ(RPC_S_PROCNUM_OUT_OF_RANGE, Call(g.b, TestIf(), 65535, a));
  // Parameters that do not fit the procedure.
  rpctest::VanishArgs wrong;
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 3, wrong));
  // The binding still works afterwards.
  EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
}

TEST_F(RpcTest, NoServerGives1722AndTheSameBindingWorksOnceOneListens) {
  BindingGuard g(Bind("ncalrpc", "later"));
  rpctest::EchoArgs a;
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, Call(g.b, TestIf(), 3, a));
  BindingGuard t(Bind("ncacn_ip_tcp", std::to_string(testkit::FreePort())));
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, Call(t.b, TestIf(), 3, a));
  {
    Server server;
    rpctest::RegisterTestInterface(server);
    ASSERT_EQ(0, server.ListenLocal("ncalrpc", "later"));
    EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
    EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
  }
  // The server stopped: the closed connection is noticed before sending and the
  // new one cannot be made.
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, Call(g.b, TestIf(), 3, a));
  {
    Server server;
    rpctest::RegisterTestInterface(server);
    ASSERT_EQ(0, server.ListenLocal("ncalrpc", "later"));
    EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
  }
}

TEST_F(RpcTest, AServerThatRestartsIsReconnectedBeforeTheNextCall) {
  testkit::Process peer(PeerProgram(), PeerArgs({"serve", "ncacn_np", "\\pipe\\restart"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("listening") != std::string::npos; }));
  BindingGuard g(Bind("ncacn_np", "\\pipe\\restart"));
  rpctest::EchoArgs a;
  ASSERT_EQ(0, Call(g.b, TestIf(), 3, a));
  peer.Stop();
  testkit::Process again(PeerProgram(), PeerArgs({"serve", "ncacn_np", "\\pipe\\restart"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return again.Output().find("listening") != std::string::npos; }));
  EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
}

TEST_F(RpcTest, APeerThatVanishesMidCallGives1726) {
  testkit::Process peer(PeerProgram(), PeerArgs({"serve", "ncalrpc", "vanish"}));
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("listening") != std::string::npos; }));
  BindingGuard g(Bind("ncalrpc", "vanish"));
  rpctest::VanishArgs v;
  v.code = 3;
  EXPECT_EQ(RPC_S_CALL_FAILED, Call(g.b, TestIf(), 4, v));
  EXPECT_EQ(3, peer.Wait());
  rpctest::EchoArgs a;
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE, Call(g.b, TestIf(), 3, a));
}

// A scripted peer for what the real server never does: it reads one request and
// answers with the bytes given, then closes.
class ScriptedPeer {
 public:
  // Answers the first request of each of `connections` connections, one after the other.
  ScriptedPeer(const std::string& endpoint, std::vector<uint8_t> answer, bool keep_reading = false,
               int connections = 1)
      : answer_(std::move(answer)) {
    std::string path = vxl::EndpointSocketPath(vxl::EndpointKind::kLocalRpc, endpoint);
    vxl::MakeDirs(path.substr(0, path.rfind('/')));
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path.c_str());
    ::unlink(path.c_str());
    EXPECT_EQ(0, ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a));
    EXPECT_EQ(0, ::listen(fd_, 4));
    thread_ = std::thread([this, keep_reading, connections] {
      for (int k = 0; k < connections; ++k) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        uint8_t h[16];
        if (vxl::rpc::frame::ReadAll(c, h, 16, 5000) == 1) {
          std::vector<uint8_t> body(vxl::rpc::frame::GetU32(h + 4));
          vxl::rpc::frame::ReadAll(c, body.data(), body.size(), 5000);
          uint32_t id = vxl::rpc::frame::GetU32(h + 12);
          if (answer_.size() >= 16 && vxl::rpc::frame::GetU32(answer_.data()) == vxl::rpc::frame::kMagic)
            std::memcpy(&answer_[12], &id, 4);  // the answer belongs to the call
          vxl::rpc::frame::WriteAll(c, answer_.data(), answer_.size());
          if (keep_reading) {
            uint8_t x;
            vxl::rpc::frame::ReadAll(c, &x, 1, 5000);
          }
        }
        ::close(c);
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  std::vector<uint8_t> answer_;
  int fd_ = -1;
  std::thread thread_;
};

TEST_F(RpcTest, RepliesCutShortOrOversizedFailTheCall) {
  rpctest::EchoArgs a;
  {
    // The header promises 100 bytes, 10 come.
    std::vector<uint8_t> reply;
    vxl::rpc::frame::AppendHeader(&reply, vxl::rpc::frame::kReply, 0, 100);
    reply.resize(reply.size() + 10);
    ScriptedPeer peer("cut", reply);
    BindingGuard g(Bind("ncalrpc", "cut"));
    EXPECT_EQ(RPC_S_CALL_FAILED, Call(g.b, TestIf(), 3, a));
  }
  {
    // A header only, then the end.
    std::vector<uint8_t> reply(7, 0);
    ScriptedPeer peer("cut2", reply);
    BindingGuard g(Bind("ncalrpc", "cut2"));
    EXPECT_EQ(RPC_S_CALL_FAILED, Call(g.b, TestIf(), 3, a));
  }
  {
    // A huge length: refused before anything is read or allocated.
    std::vector<uint8_t> reply;
    vxl::rpc::frame::AppendHeader(&reply, vxl::rpc::frame::kReply, 0, 0xFFFFFFF0u);
    ScriptedPeer peer("huge", reply, true);
    BindingGuard g(Bind("ncalrpc", "huge"));
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 3, a));
  }
  {
    // Results that do not decode: a count beyond the bytes that follow.
    std::vector<uint8_t> body = {0xFF, 0xFF, 0xFF, 0x7F};
    std::vector<uint8_t> reply;
    vxl::rpc::frame::AppendHeader(&reply, vxl::rpc::frame::kReply, 0, body.size());
    reply.insert(reply.end(), body.begin(), body.end());
    ScriptedPeer peer("baddata", reply, true);
    BindingGuard g(Bind("ncalrpc", "baddata"));
    rpctest::BigArgs big;
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 6, big));
  }
  {
    // Garbage.
    ScriptedPeer peer("garbage", std::vector<uint8_t>(64, 0xAB), true);
    BindingGuard g(Bind("ncalrpc", "garbage"));
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 3, a));
  }
}

TEST_F(RpcTest, BytesAfterAReplyThatNoCallAskedForCostOnlyTheirConnection) {
  // The reply and a frame no call asked for come in one write: the call has its
  // reply, and the binding's next call goes out on a new connection.
  rpctest::EchoArgs a;
  a.bytes = {1, 2};
  std::vector<uint8_t> results;
  {
    rpctest::EchoArgs out = a;
    out.reversed = {2, 1};
    Coder c(Pass::kReplyWrite, &results);
    out.Code(c);
  }
  std::vector<uint8_t> answer = frame::MakeReply(0, results);
  const std::vector<uint8_t> stray = frame::MakeReply(99, {});
  answer.insert(answer.end(), stray.begin(), stray.end());
  // The peer holds each connection open after its answer (on the first one the next
  // request would meet the stray frame) and answers a second connection the same.
  ScriptedPeer peer("stray", answer, true, 2);
  BindingGuard g(Bind("ncalrpc", "stray"));
  for (int call = 0; call < 2; ++call) {
    a.reversed.clear();
    ASSERT_EQ(0, Call(g.b, TestIf(), 3, a)) << call;
    EXPECT_EQ((std::vector<uint8_t>{2, 1}), a.reversed);
  }
}

// Sends raw bytes to a server and reads its answer frame.
std::vector<uint8_t> RawExchange(const std::string& endpoint, const std::vector<uint8_t>& bytes) {
  std::string path = vxl::EndpointSocketPath(vxl::EndpointKind::kLocalRpc, endpoint);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path.c_str());
  EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  vxl::rpc::frame::WriteAll(fd, bytes.data(), bytes.size());
  std::vector<uint8_t> out(16);
  if (vxl::rpc::frame::ReadAll(fd, out.data(), 16, 5000) != 1) {
    ::close(fd);
    return {};
  }
  out.resize(16 + vxl::rpc::frame::GetU32(&out[4]));
  vxl::rpc::frame::ReadAll(fd, out.data() + 16, out.size() - 16, 5000);
  // The server ends the connection after a bad frame.
  uint8_t x;
  EXPECT_EQ(0, vxl::rpc::frame::ReadAll(fd, &x, 1, 5000));
  ::close(fd);
  return out;
}

RPC_STATUS FaultOf(const std::vector<uint8_t>& f) {
  if (f.size() != 20 || f[8] != vxl::rpc::frame::kFault) return -1;
  return static_cast<RPC_STATUS>(vxl::rpc::frame::GetU32(&f[16]));
}

TEST_F(RpcTest, BadAndOversizedRequestFramesAreRefusedUnread) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "raw"));
  std::vector<uint8_t> garbage(16, 0x11);
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(RawExchange("raw", garbage)));

  SetMaxFrameSize(1024);
  std::vector<uint8_t> big;
  vxl::rpc::frame::AppendHeader(&big, vxl::rpc::frame::kRequest, 9, 1025);
  auto answer = RawExchange("raw", big);  // only the header is sent: nothing else is read
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(answer));
  EXPECT_EQ(9u, vxl::rpc::frame::GetU32(&answer[12]));

  // The client refuses to send a frame the limit does not admit.
  BindingGuard g(Bind("ncalrpc", "raw"));
  rpctest::EchoArgs a;
  a.bytes.assign(2000, 1);
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 3, a));
  // A reply above the limit is refused by the server before it is sent.
  rpctest::BigArgs big_reply;
  big_reply.size = 4096;
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, Call(g.b, TestIf(), 6, big_reply));
  SetMaxFrameSize(0);
  EXPECT_EQ(0, Call(g.b, TestIf(), 6, big_reply));
  EXPECT_EQ(4096u, big_reply.data.size());

  // The default limit admits buffers of 100 MB.
  EXPECT_GE(MaxFrameSize(), size_t(100) << 20);
}

// A request whose body is to lie in a memory file: a missing descriptor, a file
// that is not sealed against shrinking (its sender could cut it under the
// server's mapping) or one shorter than the body fail that call with 1783;
// the connection serves the next request.
TEST_F(RpcTest, MemoryFilesOfRequestBodiesAreCheckedBeforeTheyAreRead) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "memfile"));
  const std::string path = vxl::EndpointSocketPath(vxl::EndpointKind::kLocalRpc, "memfile");
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strcpy(sa.sun_path, path.c_str());
  ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));

  // The body of a procedure-7 request of 1000 bytes.
  std::vector<uint8_t> body(TestIf().uuid.bytes, TestIf().uuid.bytes + 16);
  frame::PutU16(&body, TestIf().major);
  frame::PutU16(&body, TestIf().minor);
  frame::PutU16(&body, 7);
  frame::PutU16(&body, 0);
  frame::PutU32(&body, 1000);
  body.resize(body.size() + 1000, 0x33);
  auto memory_file = [&](bool sealed, size_t size) {
    int m = ::memfd_create("test-body", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    EXPECT_GE(m, 0);
    EXPECT_EQ(static_cast<ssize_t>(std::min(size, body.size())), ::pwrite(m, body.data(), std::min(size, body.size()), 0));
    EXPECT_EQ(0, ::ftruncate(m, static_cast<off_t>(size)));
    if (sealed) { EXPECT_EQ(0, ::fcntl(m, F_ADD_SEALS, F_SEAL_SHRINK)); }
    return m;
  };
  auto exchange = [&](uint32_t call_id, int passed) {
    std::vector<uint8_t> head;
    frame::AppendHeader(&head, frame::kRequest, call_id, body.size(), frame::kBodyInMemory);
    EXPECT_TRUE(passed >= 0 ? frame::WriteWithDescriptor(fd, head.data(), head.size(), passed)
                            : frame::WriteAll(fd, head.data(), head.size()));
    if (passed >= 0) ::close(passed);
    std::vector<uint8_t> out(16);
    if (frame::ReadAll(fd, out.data(), 16, 5000) != 1) return std::vector<uint8_t>();
    out.resize(16 + frame::GetU32(&out[4]));
    EXPECT_EQ(1, frame::ReadAll(fd, out.data() + 16, out.size() - 16, 5000));
    EXPECT_EQ(call_id, frame::GetU32(&out[12]));
    return out;
  };
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(exchange(1, -1)));
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(exchange(2, memory_file(false, body.size()))));
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(exchange(3, memory_file(true, body.size() - 1))));
  auto reply = exchange(4, memory_file(true, body.size() + 4096));
  ASSERT_EQ(16u + 16u, reply.size());
  EXPECT_EQ(frame::kReply, reply[8]);
  rpctest::ViewArgs a;
  ASSERT_EQ(0, Decode(Pass::kReplyRead, reply.data() + 16, 16, a));
  EXPECT_EQ(1000u, a.size);
  EXPECT_EQ(rpctest::Checksum(body.data() + 28, 1000), a.sum);
  ::close(fd);

  // Nothing else may carry the flag: not a reply, not a frame handed over as bytes.
  std::vector<uint8_t> flagged;
  frame::AppendHeader(&flagged, frame::kReply, 5, 0, frame::kBodyInMemory);
  frame::Header h;
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, frame::ParseHeader(flagged.data(), 1024, &h));
  std::vector<uint8_t> whole;
  frame::AppendHeader(&whole, frame::kRequest, 6, body.size(), frame::kBodyInMemory);
  whole.insert(whole.end(), body.begin(), body.end());
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, FaultOf(server.HandleFrame(whole.data(), whole.size())));
}

TEST_F(RpcTest, TheFrameLimitComesFromTheEnvironment) {
  ::setenv("VXL_RPC_MAX_FRAME", "4096", 1);
  EXPECT_EQ(4096u, MaxFrameSize());
  ::setenv("VXL_RPC_MAX_FRAME", "junk", 1);
  EXPECT_EQ(size_t(128) << 20, MaxFrameSize());
  ::unsetenv("VXL_RPC_MAX_FRAME");
  EXPECT_EQ(size_t(128) << 20, MaxFrameSize());
}

TEST_F(RpcTest, ManyThreadsCallAtOnceOnTheirOwnBindings) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "threads"));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      BindingGuard g(Bind("ncalrpc", "threads"));
      for (int i = 0; i < 20; ++i) {
        rpctest::EchoArgs a;
        a.u32 = static_cast<uint32_t>(t * 100 + i);
        if (Call(g.b, TestIf(), 3, a) == 0 && a.sum == a.u32) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(160, ok);
}

// ---------------------------------------------------------------------------
// The endpoint map.

TEST_F(RpcTest, EndpointResolveReadsTheMapServersWrite) {
  BindingGuard g(Bind("ncalrpc", ""));
  EXPECT_EQ(EPT_S_NOT_REGISTERED, RpcEpResolveBinding(g.b, &TestIf()));
  rpctest::EchoArgs a;
  EXPECT_EQ(EPT_S_NOT_REGISTERED, Call(g.b, TestIf(), 3, a));
  {
    Server server;
    rpctest::RegisterTestInterface(server);
    uint16_t port = 0;
    ASSERT_EQ(0, server.ListenLocal("ncalrpc", "mapped"));
    ASSERT_EQ(0, server.ListenTcp(0, &port));
    ASSERT_EQ(0, server.RegisterEndpoints());
    ASSERT_EQ(0, RpcEpResolveBinding(g.b, &TestIf()));
    BindingInfo info;
    GetBindingInfo(g.b, &info);
    EXPECT_EQ("mapped", info.endpoint);
    EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));

    BindingGuard t(Bind("ncacn_ip_tcp", ""));
    ASSERT_EQ(0, RpcEpResolveBinding(t.b, &TestIf()));
    GetBindingInfo(t.b, &info);
    EXPECT_EQ(std::to_string(port), info.endpoint);
    EXPECT_EQ(0, Call(t.b, TestIf(), 3, a));

    // A protocol sequence the server does not listen on, and a newer minor version.
    BindingGuard np(Bind("ncacn_np", ""));
    EXPECT_EQ(EPT_S_NOT_REGISTERED, RpcEpResolveBinding(np.b, &TestIf()));
    const Interface newer("6c1e9a2b-7d3f-4b1a-9c5e-0a1b2c3d4e5f", 2, 9);
    BindingGuard n(Bind("ncalrpc", ""));
    EXPECT_EQ(EPT_S_NOT_REGISTERED, RpcEpResolveBinding(n.b, &newer));
  }
  // The entry goes with the server.
  BindingGuard after(Bind("ncalrpc", ""));
  EXPECT_EQ(EPT_S_NOT_REGISTERED, RpcEpResolveBinding(after.b, &TestIf()));
}

// ---------------------------------------------------------------------------
// Access control.

TEST_F(RpcTest, TheSocketIsNotWritableByOthers) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncacn_np", "\\pipe\\modes"));
  struct stat st {};
  std::string path;
  ASSERT_TRUE(vxl::PipeSocketPath("\\pipe\\modes", &path));
  ASSERT_EQ(0, ::stat(path.c_str(), &st));
  EXPECT_EQ(0660u, st.st_mode & 0777);
  ASSERT_EQ(0, ::stat(path.substr(0, path.rfind('/')).c_str(), &st));
  EXPECT_EQ(0755u, st.st_mode & 0777);
}

TEST_F(RpcTest, AServerOfAForeignAccountIsNotCalled) {
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "foreign"));
  BindingGuard g(Bind("ncalrpc", "foreign"));
  vxl::SetAllowedUids({12345u});  // our own server's uid is no longer trusted
  rpctest::EchoArgs a;
  EXPECT_EQ(RPC_S_ACCESS_DENIED, Call(g.b, TestIf(), 3, a));
  vxl::SetAllowedUids({0u, static_cast<uint32_t>(::geteuid())});
  EXPECT_EQ(0, Call(g.b, TestIf(), 3, a));
}

TEST_F(RpcTest, ACallerOfAForeignAccountIsRefused) {
  // A server that trusts another account only refuses us.
  testkit::Process::Options o;
  o.args = {"serve", "ncalrpc", "picky"};
  o.env["VXL_COM_ALLOWED_UIDS"] = "12345";
  testkit::Process peer(PeerProgram(), o);
  ASSERT_TRUE(testkit::WaitFor([&] { return peer.Output().find("listening") != std::string::npos; }));
  vxl::SetAllowedUids({0u, static_cast<uint32_t>(::geteuid()), 12345u});
  BindingGuard g(Bind("ncalrpc", "picky"));
  rpctest::EchoArgs a;
  EXPECT_EQ(RPC_S_ACCESS_DENIED, Call(g.b, TestIf(), 3, a));
  EXPECT_EQ(RPC_S_ACCESS_DENIED, Call(g.b, TestIf(), 3, a));
}

TEST_F(RpcTest, AProcessOfAnotherUidIsRefusedEvenWhenItReachesTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another account";
  Server server;
  rpctest::RegisterTestInterface(server);
  ASSERT_EQ(0, server.ListenLocal("ncalrpc", "nobody"));
  const std::string path = vxl::EndpointSocketPath(vxl::EndpointKind::kLocalRpc, "nobody");
  // Let the other account reach the program and the socket at all.
  const std::string prog = root_ / "rpc_peer";
  ASSERT_TRUE(testkit::CopyFile(PeerProgram(), prog, 0755));
  ::chmod(root_.path().c_str(), 0755);
  auto run_as_nobody = [&]() {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setgroups(0, nullptr);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) std::_Exit(100);
      ::setenv("VXL_COM_ALLOWED_UIDS", "0", 1);
      ::execl(prog.c_str(), prog.c_str(), "call", "ncalrpc", "nobody", static_cast<char*>(nullptr));
      std::_Exit(101);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  // As made, the socket cannot even be connected to.
  EXPECT_EQ(RPC_S_SERVER_UNAVAILABLE % 256, run_as_nobody());
  // Opened up, the server's own check refuses the call.
  ::chmod(path.c_str(), 0666);
  EXPECT_EQ(RPC_S_ACCESS_DENIED, run_as_nobody());
}

// ---------------------------------------------------------------------------
// The coder on its own.

TEST(RpcCoder, ReadersNeverTrustCountsBeyondTheData) {
  struct Case {
    std::vector<uint8_t> bytes;
  };
  // A byte string, a wide string and an array claiming more than there is.
  for (auto bytes : {std::vector<uint8_t>{5, 0, 0, 0, 1, 2}, std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}}) {
    Coder r(Pass::kRequestRead, bytes.data(), bytes.size());
    std::vector<uint8_t> v;
    r.Bytes(In, v);
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, r.status());
    Coder w(Pass::kRequestRead, bytes.data(), bytes.size());
    std::u16string s;
    w.WString(In, s);
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, w.status());
    Coder view(Pass::kRequestRead, bytes.data(), bytes.size());
    ByteView in;
    view.BytesIn(in);
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, view.status());
    Coder a(Pass::kRequestRead, bytes.data(), bytes.size());
    std::vector<rpctest::Entry> e;
    a.Array(In, e, 8, [](Coder& c, rpctest::Entry& x) { c.U32(In, x.value); });
    EXPECT_EQ(RPC_X_BAD_STUB_DATA, a.status());
  }
  // A presence mark other than 0 or 1.
  std::vector<uint8_t> mark = {2, 0, 0, 0, 0, 0, 0, 0};
  Coder p(Pass::kRequestRead, mark.data(), mark.size());
  std::optional<uint32_t> v;
  p.Pointer(In, v, [](Coder& c, uint32_t& x) { c.U32(In, x); });
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, p.status());
  // Bytes left over.
  std::vector<uint8_t> extra = {1, 0, 0, 0, 9};
  Coder x(Pass::kRequestRead, extra.data(), extra.size());
  uint32_t n = 0;
  x.U32(In, n);
  EXPECT_EQ(1u, n);
  EXPECT_EQ(RPC_X_BAD_STUB_DATA, x.Finish());
}

TEST(RpcCoder, NumbersAreLittleEndianInTheGivenOrder) {
  std::vector<uint8_t> out;
  Coder w(Pass::kRequestWrite, &out);
  uint32_t a = 0x01020304;
  uint16_t b = 0x0506;
  int32_t c = -2;
  std::u16string s = u"A";
  std::optional<uint32_t> none;
  uint32_t reply_only = 7;
  w.U32(In, a);
  w.U16(InOut, b);
  w.I32(In, c);
  w.U32(Out, reply_only);  // not part of the request
  w.WString(In, s);
  w.Pointer(In, none, [](Coder& k, uint32_t& v) { k.U32(In, v); });
  EXPECT_EQ((std::vector<uint8_t>{4, 3, 2, 1, 6, 5, 0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0, 'A', 0, 0, 0, 0, 0}), out);
}

}  // namespace
