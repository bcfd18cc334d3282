// fwhost carrying real TCP between loopback clients and a TCP server of the test,
// through the test filter (installed through the administration class) or as a
// plain relay.
#include "fixture.h"

namespace fwtest {
namespace {

std::string Tag(unsigned long long t) { return "tag=" + std::to_string(t); }

// The order of the calls for one connection, in both modes: the event, its
// protocol and the side of the client; the tags come back with their completions.
TEST_F(FwhostTest, CallOrderInBothModes) {
  struct Case {
    const char* mode;
    GUID protocol;
    const char* event;
    unsigned long long client_read, server_send, server_read, client_send;
  } cases[] = {
      {"outbound", FWX_PROTOCOL_POP3_OUTBOUND, "type=1", 0, 12000000000ull, 4000000000ull, 8000000000ull},
      {"published", FWX_PROTOCOL_POP3_PUBLISHED, "type=32", 4000000000ull, 8000000000ull, 0, 12000000000ull},
  };
  InstallTestFilter();
  Upstream up;
  RuleSpec out{"out", 0, up.port(), cases[0].protocol, "outbound"};
  RuleSpec pub{"pub", 0, up.port(), cases[1].protocol, "published"};
  StartHost({&out, &pub});
  int done = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    RuleSpec& r = std::string(c.mode) == "outbound" ? out : pub;
    int base = static_cast<int>(FilterLines().size());
    {
      Client cl = Client::Connect(r.listen);
      ASSERT_TRUE(cl.ok());
      ASSERT_TRUE(cl.Send("hello\r\n"));
      std::string got;
      EXPECT_EQ(cl.Read(&got, 7), Client::kData);
      EXPECT_EQ(got, "hello\r\n");
    }
    ++done;
    ASSERT_TRUE(WaitLines("SessionDetach", done)) << testkit::ReadFile(filter_log());
    const std::string guid = "guid=" + vxl::com::GuidToString(c.protocol);
    int attach = Find({"AttachToSession session="}, base);
    int event = Find({"FirewallEventHandler", c.event, guid, "source=0x80000000"}, base);
    int sockets = Find({"SetSockets"}, base);
    int client_data = Find({"Complete", "ok=1", "bytes=7", Tag(c.client_read)}, base);
    int forward = Find({"Posted", "op=Send", Tag(c.server_send)}, base);
    int forward_done = Find({"Complete", "ok=1", Tag(c.server_send)}, base);
    int echo = Find({"Complete", "ok=1", "bytes=7", Tag(c.server_read)}, base);
    int back = Find({"Complete", "ok=1", Tag(c.client_send)}, base);
    int eof = Find({"Complete", "ok=1", "bytes=0"}, base);
    int detach = Find({"Detach df="}, base);
    int session_detach = Find({"SessionDetach"}, base);
    for (int i : {attach, event, sockets, client_data, forward, forward_done, echo, back, eof, detach,
                  session_detach})
      ASSERT_GE(i, 0) << testkit::ReadFile(filter_log());
    EXPECT_LT(attach, event);
    EXPECT_LT(event, sockets);
    EXPECT_LT(sockets, client_data);
    EXPECT_LT(client_data, forward);
    EXPECT_LT(forward, forward_done);
    EXPECT_LT(forward, echo) << "the echo can only come after the send";
    EXPECT_LT(echo, back);
    EXPECT_LT(back, detach);
    EXPECT_LT(eof, detach);
    EXPECT_LT(detach, session_detach);
    // Both first receives are posted in SetSockets, internal first.
    EXPECT_GE(Find({"Posted", "op=Recv", "tag=0 "}, base), 0);
    EXPECT_GE(Find({"Posted", "op=Recv", "tag=4000000000 "}, base), 0);
  }
  EXPECT_EQ(CountLines("FilterInit"), 1u);
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(CountLines("FilterShutdown"), 1u);
  auto unload = FilterLines("DllCanUnloadNow");
  ASSERT_EQ(unload.size(), 1u);
  EXPECT_EQ(unload[0], "DllCanUnloadNow objects=0");
  EXPECT_NE(Output().find("module can unload"), std::string::npos) << Output();
  // The call log has the firewall's side of it.
  std::string calls = testkit::ReadFile(call_log());
  for (const char* s : {"-> IFWXFilter::FilterInit", "IFWXConnection::AttachDataFilter", "priority=3",
                        "IFWXSocket(internal)::Recv buffer=null tag=0 -> 0x00000000",
                        "IFWXSocket(external)::Recv buffer=null tag=4000000000", "-> IFWXDataFilter::SetSockets",
                        "-> IFWXIOCompletion::CompleteAsyncIO", "-> IFWXDataFilter::Detach",
                        "-> IFWXSessionFilter::Detach", "-> IFWXFilter::FilterShutdown", "-> DllCanUnloadNow"})
    EXPECT_NE(calls.find(s), std::string::npos) << s;
}

// What the filter does with a client's buffer, as the upstream (an echo) and the
// client see it.
TEST_F(FwhostTest, PassHoldRewriteAndTwoSends) {
  InstallTestFilter();
  std::string seen;
  std::mutex seen_mu;
  Upstream up([&](Client& c) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lk(seen_mu);
        seen.append(buf, static_cast<size_t>(n));
      }
      ::send(c.fd(), buf, static_cast<size_t>(n), MSG_NOSIGNAL);
    }
  });
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.ok());
  // Reads from the client (the internal side): tags below 4,000,000,000.
  auto client_reads = [&] {
    size_t n = 0;
    for (const auto& l : FilterLines("Complete")) {
      size_t t = l.find("tag=");
      if (l.find("ok=1") != std::string::npos && l.find("bytes=0") == std::string::npos &&
          std::stoull(l.substr(t + 4)) < 4000000000ull)
        ++n;
    }
    return n;
  };
  auto step = [&](const std::string& send, const std::string& expect) {
    size_t before = client_reads();
    ASSERT_TRUE(cl.Send(send));
    ASSERT_TRUE(testkit::WaitFor([&] { return client_reads() > before; }));
    std::string got;
    if (!expect.empty()) {
      EXPECT_EQ(cl.Read(&got, expect.size()), Client::kData);
      EXPECT_EQ(got, expect);
    }
  };
  step("plain\r\n", "plain\r\n");
  step("HOLD one\r\n", "");
  step("HOLD two\r\n", "");
  {
    std::lock_guard<std::mutex> lk(seen_mu);
    EXPECT_EQ(seen, "plain\r\n") << "held bytes do not reach the server";
  }
  step("RELEASE\r\n", "HOLD one\r\nHOLD two\r\n");
  step("REWRITE xyz\r\n", "rewritten: xyz\r\n");
  step("TWO\r\n", "first\r\nsecond\r\n");
  {
    std::lock_guard<std::mutex> lk(seen_mu);
    EXPECT_EQ(seen, "plain\r\nHOLD one\r\nHOLD two\r\nrewritten: xyz\r\nfirst\r\nsecond\r\n");
  }
  // The two sends were posted back to back and complete in their order.
  int first = Find({"Posted", "op=Send", "tag=12000000003"});
  int second = Find({"Posted", "op=Send", "tag=12000000004"});
  // The second completion may be logged just after the client read its bytes.
  EXPECT_TRUE(testkit::WaitFor([&] { return Find({"Complete", "tag=12000000004"}) >= 0; }));
  int first_done = Find({"Complete", "tag=12000000003"});
  int second_done = Find({"Complete", "tag=12000000004"});
  ASSERT_GE(first, 0);
  EXPECT_LT(first, second);
  EXPECT_LT(first_done, second_done);
}

// An abortive close reaches the client (and the server) as RST, a graceful one as FIN.
TEST_F(FwhostTest, AbortiveCloseResetsAndGracefulCloseFinishes) {
  InstallTestFilter();
  std::atomic<int> server_fin{0}, server_reset{0};
  Upstream up([&](Client& c) {
    std::string got;
    Client::End e = c.ReadToEnd(&got);
    if (e == Client::kFin) ++server_fin;
    if (e == Client::kReset) ++server_reset;
  });
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  {
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(cl.Send("ABORT\r\n"));
    std::string got;
    EXPECT_EQ(cl.ReadToEnd(&got), Client::kReset);
    EXPECT_EQ(got, "");
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return server_reset == 1; }));
  {
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(cl.Send("GRACEFUL\r\n"));
    std::string got;
    EXPECT_EQ(cl.ReadToEnd(&got), Client::kFin);
    EXPECT_EQ(got, "bye\r\n");
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return server_fin == 1; }));
  ASSERT_TRUE(WaitLines("Detach df=", 2));
}

// A client that resets: the filter's pending read fails with 10054, a send on that
// socket is refused with 0x80072746, and the server is reset too.
TEST_F(FwhostTest, ClientResetAndSendAfterReset) {
  InstallTestFilter();
  std::atomic<int> server_reset{0};
  Upstream up([&](Client& c) {
    std::string got;
    if (c.ReadToEnd(&got) == Client::kReset) ++server_reset;
  });
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  {
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(testkit::WaitFor([&] { return up.accepted() == 1 && CountLines("SetSockets") == 1; }));
    cl.Reset();
  }
  ASSERT_TRUE(WaitLines("Detach df=", 1)) << testkit::ReadFile(filter_log());
  EXPECT_GE(Find({"Complete", "ok=0", "err=10054", "tag=0"}), 0) << testkit::ReadFile(filter_log());
  EXPECT_GE(Find({"SendAfterReset hr=0x80072746"}), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return server_reset == 1; }));
}

// A local close: the read pending on that socket ends with 995, a send on it is
// refused with 0x80072745, and the other side goes on.
TEST_F(FwhostTest, LocalCloseEndsPendingReadAndRefusesSends) {
  InstallTestFilter();
  std::atomic<int> server_fin{0};
  Upstream up([&](Client& c) {
    std::string got;
    if (c.ReadToEnd(&got) == Client::kFin) ++server_fin;
  });
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.Send("CLOSESEND\r\n"));
  EXPECT_EQ(cl.ReadLine(), "closed\r\n");
  EXPECT_TRUE(testkit::WaitFor([&] { return server_fin == 1; }));
  EXPECT_GE(Find({"SendAfterClose hr=0x80072745"}), 0) << testkit::ReadFile(filter_log());
  // The read posted around the close either is cancelled (its completion may be
  // handed over just after the FIN went out) or, posted once the socket is
  // closed, fails at once.
  EXPECT_TRUE(testkit::WaitFor([&] {
    return Find({"Complete", "ok=0", "err=995", "tag=4000000000"}) >= 0 ||
           Find({"PostFailed", "tag=4000000000", "hr=0x80072745"}) >= 0;
  })) << testkit::ReadFile(filter_log());
  cl.Close();
  ASSERT_TRUE(WaitLines("Detach df=", 1));
}

// A refused upstream resets the client before any filter call of the connection.
TEST_F(FwhostTest, RefusedUpstreamResetsTheClientWithoutAnEvent) {
  InstallTestFilter();
  RuleSpec r{"r", 0, testkit::FreePort()};  // nothing listens there
  StartHost({&r});
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.ok());
  std::string got;
  EXPECT_EQ(cl.ReadToEnd(&got), Client::kReset);
  EXPECT_TRUE(testkit::WaitFor([&] { return Output().find("not reached") != std::string::npos; }));
  EXPECT_EQ(CountLines("AttachToSession"), 0u);
  EXPECT_EQ(CountLines("FirewallEventHandler"), 0u);
}

// Completions of the two sockets of one connection run at the same time.
TEST_F(FwhostTest, CompletionsOfBothSocketsRunConcurrently) {
  InstallTestFilter();
  Upstream up([](Client& c) {
    c.Send("greeting\r\n");
    Upstream::Echo(c);
  });
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r}, {{"FWX_TEST_FILTER_SLOW_MS", "400"}});
  {
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(cl.Send("x\r\n"));
    std::string got;
    EXPECT_EQ(cl.Read(&got, 13), Client::kData);
  }
  ASSERT_TRUE(WaitLines("Detach df=", 1));
  EXPECT_GE(Find({"Detach", "maxconcurrent=2"}), 0) << testkit::ReadFile(filter_log());
}

// 200 connections at once, each with its own data; one session for their address.
TEST_F(FwhostTest, TwoHundredParallelConnections) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r}, {}, {"--threads", "8"});
  constexpr int kN = 200;
  std::vector<Client> clients;
  for (int i = 0; i < kN; ++i) {
    clients.push_back(Client::Connect(r.listen));
    ASSERT_TRUE(clients.back().ok());
  }
  for (int i = 0; i < kN; ++i) ASSERT_TRUE(clients[i].Send("connection " + std::to_string(i) + "\r\n"));
  for (int i = 0; i < kN; ++i) {
    std::string want = "connection " + std::to_string(i) + "\r\n", got;
    EXPECT_EQ(clients[i].Read(&got, want.size()), Client::kData);
    EXPECT_EQ(got, want);
  }
  clients.clear();
  ASSERT_TRUE(WaitLines("Detach df=", kN, 30));
  ASSERT_TRUE(WaitLines("SessionDetach", CountLines("AttachToSession")));
  EXPECT_LT(CountLines("AttachToSession"), static_cast<size_t>(kN)) << "connections of one address share a session";
}

// A tiny receive size splits the client's data over many reads; all of it arrives in order.
TEST_F(FwhostTest, TinyReceiveSizeSplitsReads) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port(), FWX_PROTOCOL_POP3_OUTBOUND, "outbound", "recv=3"};
  StartHost({&r});
  Client cl = Client::Connect(r.listen);
  std::string data;
  for (int i = 0; i < 200; ++i) data += "line " + std::to_string(i) + "\r\n";
  ASSERT_TRUE(cl.Send(data));
  std::string got;
  EXPECT_EQ(cl.Read(&got, data.size()), Client::kData);
  EXPECT_EQ(got, data);
  EXPECT_EQ(Find({"Complete", "bytes=4"}), -1) << "no read is larger than the receive size";
  EXPECT_GT(CountLines("Complete"), data.size() / 3);
}

// The session's address, the external peer and the user, as the filter reads them.
TEST_F(FwhostTest, AddressesAndUser) {
  InstallTestFilter();
  Upstream up;
  RuleSpec with{"with", 0, up.port(), FWX_PROTOCOL_POP3_OUTBOUND, "outbound", "user=CORP\\alice"};
  RuleSpec without{"without", 0, up.port(), FWX_PROTOCOL_POP3_PUBLISHED, "published"};
  StartHost({&with, &without});
  {
    Client cl = Client::Connect(with.listen);
    ASSERT_TRUE(cl.Send("WHO\r\n"));
    EXPECT_EQ(cl.ReadLine(), "client=127.0.0.1:" + std::to_string(cl.LocalPort()) + " len=16 external=127.0.0.1:" +
                                 std::to_string(up.port()) +
                                 " user=CORP\\alice small=0x8007007A future=0x80070057\r\n");
  }
  {
    // Published: the client is the external peer; no user.
    Client cl = Client::Connect(without.listen);
    ASSERT_TRUE(cl.Send("WHO\r\n"));
    std::string port = std::to_string(cl.LocalPort());
    EXPECT_EQ(cl.ReadLine(), "client=127.0.0.1:" + port + " len=16 external=127.0.0.1:" + port +
                                 " user=0xC004000C small=0x8007007A future=0x80070057\r\n");
  }
  std::string calls = testkit::ReadFile(call_log());
  EXPECT_NE(calls.find("IFWXImpersonator::Impersonate user=CORP\\alice"), std::string::npos);
  EXPECT_NE(calls.find("IFWXImpersonator::RevertToSelf user=CORP\\alice"), std::string::npos);
}

// A filter that fails a call or throws loses that connection (reset, log line);
// the host goes on with the next one.
TEST_F(FwhostTest, FailingOrThrowingFilterLosesOnlyTheConnection) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  for (const char* what : {"FAIL\r\n", "THROW\r\n"}) {
    SCOPED_TRACE(what);
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(cl.Send(what));
    std::string got;
    EXPECT_EQ(cl.ReadToEnd(&got), Client::kReset);
    Client next = Client::Connect(r.listen);
    ASSERT_TRUE(next.Send("still here\r\n"));
    EXPECT_EQ(next.ReadLine(), "still here\r\n");
  }
  EXPECT_NE(Output().find("the filter failed a completion (0x80004005)"), std::string::npos) << Output();
  EXPECT_NE(Output().find("filter threw in CompleteAsyncIO: the test filter throws"), std::string::npos);
}

// Failures before the data filter: the session refused (E_ABORT), the event failed
// or thrown; each resets the client. An event that attaches nothing is a relay.
TEST_F(FwhostTest, SessionAndEventFailures) {
  InstallTestFilter();
  Upstream up;
  struct Case {
    const char* env;
    const char* value;
    bool relayed;
    const char* log;
  } cases[] = {
      {"FWX_TEST_FILTER_ATTACH", "abort", false, "refused the session"},
      {"FWX_TEST_FILTER_EVENT", "fail", false, "failed the connection event"},
      {"FWX_TEST_FILTER_EVENT", "throw", false, "filter threw in FirewallEventHandler"},
      {"FWX_TEST_FILTER_EVENT", "none", true, "running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.env) + "=" + c.value);
    RuleSpec r{"r", 0, up.port()};
    StartHost({&r}, {{c.env, c.value}});
    Client cl = Client::Connect(r.listen);
    // The reset may come before the data is out.
    const bool sent = cl.Send("data\r\n");
    std::string got;
    if (c.relayed) {
      ASSERT_TRUE(sent);
      EXPECT_EQ(cl.Read(&got, 6), Client::kData);
      EXPECT_EQ(got, "data\r\n");
    } else if (sent) {  // else the failed send has seen the reset
      EXPECT_EQ(cl.ReadToEnd(&got), Client::kReset);
    }
    EXPECT_EQ(CountLines("SetSockets"), 0u);
    EXPECT_TRUE(testkit::WaitFor([&] { return Output().find(c.log) != std::string::npos; })) << Output();
    cl.Close();
    EXPECT_EQ(StopHost(), 0);
    ::unlink((root_ / "fwhost.log").c_str());
  }
}

// A filter whose FilterInit fails keeps its rules closed and is tried again; once
// it starts, traffic flows.
TEST_F(FwhostTest, FilterInitRetriedWhileItsRulesRefuse) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r}, {{"FWX_TEST_FILTER_INIT_FAILS", "2"}}, {"--init-retry-ms", "1500"}, false);
  ASSERT_TRUE(testkit::WaitFor([&] { return Output().find("did not start") != std::string::npos; }));
  if (Output().find(" ready (events") == std::string::npos) {
    Client refused = Client::Connect(r.listen);
    std::string got;
    EXPECT_EQ(refused.ReadToEnd(&got), Client::kReset);
  }
  ASSERT_TRUE(testkit::WaitFor([&] { return Output().find(" ready (events") != std::string::npos; },
                               std::chrono::seconds(15)));
  EXPECT_EQ(CountLines("FilterInit"), 3u);
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.Send("after\r\n"));
  EXPECT_EQ(cl.ReadLine(), "after\r\n");
}

// A mask without the event: the connection is relayed and no data filter is made.
TEST_F(FwhostTest, MaskWithoutTheEventRelays) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port(), FWX_PROTOCOL_POP3_PUBLISHED, "published"};
  StartHost({&r}, {{"FWX_TEST_FILTER_MASK", "C0000001"}});  // fwx_Connect_Tcp only
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.Send("relayed\r\n"));
  EXPECT_EQ(cl.ReadLine(), "relayed\r\n");
  EXPECT_EQ(CountLines("FirewallEventHandler"), 0u);
  cl.Close();
  ASSERT_TRUE(WaitLines("SessionDetach", 1));
}

// Install, uninstall, and what fwhost takes up at start.
TEST_F(FwhostTest, TakesUpInstalledFiltersAtStart) {
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  EXPECT_NE(Output().find("as a plain relay"), std::string::npos) << Output();
  EXPECT_EQ(StopHost(), 0);
  InstallTestFilter();
  ::unlink((root_ / "fwhost.log").c_str());
  StartHost({&r});
  EXPECT_NE(Output().find("through filter {3C1D2A90-5B7E-4F11-9A63-0D4E8B2C7F15}"), std::string::npos) << Output();
  EXPECT_EQ(CountLines("FilterInit"), 1u);
  EXPECT_EQ(StopHost(), 0);
  vxl::com::ComPtr<IFWXFilterAdmin> admin;
  ASSERT_EQ(CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER, vxl::com::IidOf<IFWXFilterAdmin>(),
                             admin.PutVoid()),
            S_OK);
  EXPECT_EQ(static_cast<DWORD>(admin->InstallFilter(kTestFilter, u"x", u"x", u"x", u"x", 0, nullptr, 0)),
            0x800700B7u);
  EXPECT_EQ(admin->UninstallFilter(kTestFilter), S_OK);
  ::unlink((root_ / "fwhost.log").c_str());
  StartHost({&r});
  EXPECT_NE(Output().find("as a plain relay"), std::string::npos) << Output();
  EXPECT_EQ(CountLines("FilterInit"), 1u) << "the uninstalled filter is not loaded again";
}

// A plain relay passes bytes both ways and a half close as a FIN.
TEST_F(FwhostTest, PlainRelayPassesDataAndHalfClose) {
  std::atomic<bool> server_saw_fin{false};
  Upstream up([&](Client& c) {
    std::string got;
    if (c.ReadToEnd(&got) == Client::kFin) {
      server_saw_fin = true;
      c.Send("after your FIN: " + got);
    }
  });
  RuleSpec r{"r", 0, up.port(), kPlainProtocol};
  StartHost({&r});
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.Send("question"));
  cl.ShutdownWrite();
  std::string got;
  EXPECT_EQ(cl.ReadToEnd(&got), Client::kFin);
  EXPECT_EQ(got, "after your FIN: question");
  EXPECT_TRUE(server_saw_fin);
}

// Clients that connect and send nothing, or vanish: the host keeps going, and at
// stop every connection is detached and no filter object is left.
TEST_F(FwhostTest, IdleAndVanishingClientsAreCleanedUpAtStop) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r});
  constexpr int kIdle = 1000;
  std::vector<Client> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Client::Connect(r.listen));
  for (int i = 0; i < 1000; ++i) {
    Client c = Client::Connect(r.listen);
    if (i % 2) c.Send("half a li");
    c.Reset();
  }
  // Every vanished client is detached; the idle ones are attached and wait.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        size_t set = CountLines("SetSockets");
        return set >= static_cast<size_t>(kIdle) && CountLines("Detach df=") + kIdle == set;
      },
      std::chrono::seconds(30)));
  Client cl = Client::Connect(r.listen);
  ASSERT_TRUE(cl.Send("alive\r\n"));
  EXPECT_EQ(cl.ReadLine(), "alive\r\n");
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(CountLines("Detach df="), CountLines("SetSockets"));
  EXPECT_EQ(CountLines("SessionDetach"), CountLines("AttachToSession"));
  EXPECT_EQ(FilterLines("DllCanUnloadNow").back(), "DllCanUnloadNow objects=0");
  for (auto& c : idle) {
    std::string got;
    EXPECT_EQ(c.ReadToEnd(&got, 5000), Client::kReset);
  }
}

// Clients beyond the connection limit are reset at once; the others go on.
TEST_F(FwhostTest, ClientsBeyondTheLimitAreReset) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  StartHost({&r}, {}, {"--max-connections", "3", "--max-connections-per-rule", "3", "--max-connections-per-account", "3"});
  std::vector<Client> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(Client::Connect(r.listen));
    ASSERT_TRUE(open.back().Send("x\r\n"));
    EXPECT_EQ(open.back().ReadLine(), "x\r\n");
  }
  Client extra = Client::Connect(r.listen);
  std::string got;
  EXPECT_EQ(extra.ReadToEnd(&got), Client::kReset);
  EXPECT_NE(Output().find("3 connections open; client reset"), std::string::npos) << Output();
  open.pop_back();
  ASSERT_TRUE(WaitLines("Detach df=", 1));
  Client again = Client::Connect(r.listen);
  ASSERT_TRUE(again.Send("y\r\n"));
  EXPECT_EQ(again.ReadLine(), "y\r\n");
}

// fwhost as a service of the service layer: installed, started, stopped.
TEST_F(FwhostTest, RunsAsAService) {
  InstallTestFilter();
  Upstream up;
  RuleSpec r{"r", 0, up.port()};
  ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf", RuleLine(r)));
  // The service also runs the web proxy it was installed with.
  const std::string proxy = "127.0.0.1:" + std::to_string(testkit::FreePort());
  testkit::Process install;
  ASSERT_TRUE(install.Start(folder_ + "/fwhost", {{"--install-service", "--linger-ms", "500", "--web-proxy", proxy},
                                                  {},
                                                  folder_,
                                                  root_ / "install.log"}));
  ASSERT_EQ(install.Wait(), 0) << install.Output();
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, u"fwsrv", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  ::setenv("FWX_TEST_FILTER_LOG", filter_log().c_str(), 1);  // the service inherits the environment
  ASSERT_TRUE(StartServiceW(svc, 0, nullptr));
  auto state = [&] {
    SERVICE_STATUS st{};
    QueryServiceStatus(svc, &st);
    return st.dwCurrentState;
  };
  EXPECT_TRUE(testkit::WaitFor([&] { return state() == SERVICE_RUNNING; }));
  ASSERT_TRUE(WaitLines("FilterInit", 1)) << testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv"));
  {
    Client cl = Client::Connect(r.listen);
    ASSERT_TRUE(cl.Send("through the service\r\n"));
    EXPECT_EQ(cl.ReadLine(), "through the service\r\n");
  }
  EXPECT_TRUE(testkit::WaitFor([&] {
    return testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv")).find("web proxy listening on " + proxy) !=
           std::string::npos;
  })) << testkit::ReadFile(vxl::svc::LogFilePath(u"fwsrv"));
  SERVICE_STATUS st{};
  EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_STOP, &st));
  EXPECT_TRUE(testkit::WaitFor([&] { return state() == SERVICE_STOPPED; }, std::chrono::seconds(20)));
  EXPECT_EQ(CountLines("FilterShutdown"), 1u);
  EXPECT_TRUE(DeleteService(svc));
  ::unsetenv("FWX_TEST_FILTER_LOG");
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

// A bad rules line stops fwhost with its line number.
TEST_F(FwhostTest, BadRulesLineStopsWithItsNumber) {
  ASSERT_TRUE(testkit::WriteFile(folder_ + "/fwhost.conf",
                                 "# comment\nok 127.0.0.1:2 127.0.0.1:3 {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} "
                                 "outbound\nbad 10.0.0.1:5 127.0.0.1:3 {0584FBE0-D4A5-11D2-BBC4-00A0C9D785A6} outbound\n"));
  testkit::Process p;
  ASSERT_TRUE(p.Start(folder_ + "/fwhost", {{}, {}, folder_, root_ / "bad.log"}));
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Output().find("line 3: listen address \"10.0.0.1:5\" is not a loopback address"), std::string::npos)
      << p.Output();
}

}  // namespace
}  // namespace fwtest
