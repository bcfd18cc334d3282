// The store client against a scripted store on loopback: login, every
// request, change and trace notifications, trace queries, and what happens
// when the store misbehaves or goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "confclient/confclient.h"
#include "fake_store.h"
#include "testkit/testkit.h"

using namespace QVN::MS;
namespace K = QVN::KVD;
using fakestore::FakeStore;
using fakestore::TraceRecord;

namespace {

// Short session periods for the tests: a request unanswered for 2 s fails,
// failed connects are retried after 200 ms.
const bool kSettings = [] {
  // Set while the program's statics are initialised, before a test makes its container. A tick of
  // 50 ms times 40 ticks gives the 2 s; the last argument 1 replaces values already in the
  // environment.
  setenv("VXL_XFER_TICK_MS", "50", 1);
  setenv("VXL_XFER_TIMEOUT_TICKS", "40", 1);
  setenv("VXL_XFER_RECONNECT_MS", "200", 1);
  return true;
}();

using Clock = std::chrono::steady_clock;

// Records what the client reports, for all four listener kinds at once. Callbacks come on the
// client's threads while the test reads on its own, so the vectors are guarded by m; a test that
// reads them directly must hold it too.
struct Events : ClientEventsListener, NotificationsEventsListener, TraceEventsListener, TraceManagerEventsListener {
  std::mutex m;
  std::vector<std::uint32_t> states;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> answers;  // id, result
  std::vector<std::string> changes;
  std::vector<std::string> traces;
  std::vector<std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, bool>> parts;  // id, result, count, last

  // Shared by the callbacks that carry only an id and a result worth checking. Blocking calls end
  // up here as well, since their answers are reported to listeners too.
  void Add(std::uint64_t id, std::uint32_t r) {
    std::lock_guard<std::mutex> g(m);
    answers.emplace_back(id, r);
  }
  std::size_t AnswerCount() {
    std::lock_guard<std::mutex> g(m);
    return answers.size();
  }
  // Looks through the whole history and not just the newest state, so a short-lived state is still
  // found after the client has moved on.
  bool SawState(std::uint32_t s) {
    std::lock_guard<std::mutex> g(m);
    return std::find(states.begin(), states.end(), s) != states.end();
  }
  void OnStateChanged(Client*, std::uint32_t n, std::uint32_t) override {
    std::lock_guard<std::mutex> g(m);
    states.push_back(n);
  }
  void OnInstancesList(Client*, std::uint64_t id, std::uint32_t r, InstanceInfoList*) override { Add(id, r); }
  void OnGroupsList(Client*, std::uint64_t id, std::uint32_t r, StringList* l) override {
    // A list object is expected whatever the result is, so a listener may use it without a null
    // check.
    EXPECT_NE(l, nullptr);
    Add(id, r);
  }
  void OnCreateGroup(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnSharedRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnVariablesList(Client*, std::uint64_t id, std::uint32_t r, StringList*) override { Add(id, r); }
  void OnGetValue(Client*, std::uint64_t id, std::uint32_t r, Value* v) override {
    // A failed read still hands over a value object, but an empty one: type -1, whose getters all
    // refuse.
    if (r != 0) {
      EXPECT_EQ(v->GetType(), -1);
    }
    Add(id, r);
  }
  void OnSetValue(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnSetAttributes(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnResetStatisticsVariable(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnRemoveVariable(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnSetNotify(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnRemoveNotify(Client*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnGetServerTime(Client*, std::uint64_t id, std::uint32_t r, std::uint64_t, std::int32_t) override {
    Add(id, r);
  }
  // notifications
  void OnVariableChanged(Client*, const char* path, Value* v) override {
    std::lock_guard<std::mutex> g(m);
    // Builds one line per change, which lets a test compare the whole history at once. A string
    // "new" reported for /A/ becomes "var /A/ type 6 new".
    std::string s = std::string("var ") + path + " type " + std::to_string(v->GetType());
    const char* text = nullptr;
    // At most one of the two getters accepts the value, and a refusing one leaves text alone.
    // Other types add no text, so the line ends after the type number.
    if (v->GetString(&text) == 0 || v->GetPassword(&text) == 0) s += std::string(" ") + text;
    changes.push_back(s);
  }
  void OnGroupCreated(Client*, const char* parent, const char* name) override {
    std::lock_guard<std::mutex> g(m);
    changes.push_back(std::string("created ") + parent + " " + name);
  }
  void OnGroupRemoved(Client*, const char* parent, const char* name) override {
    std::lock_guard<std::mutex> g(m);
    changes.push_back(std::string("removed ") + parent + " " + name);
  }
  // traces
  void OnTraces(TraceManager*, TraceList* l) override {
    std::lock_guard<std::mutex> g(m);
    for (std::uint32_t i = 0; i < l->GetCount(); ++i) {
      // GetItem adds a reference for the caller, so each record has to be released here; the list
      // itself belongs to the client.
      Trace* t = l->GetItem(i);
      traces.push_back(std::string(t->GetInstanceName()) + ":" + t->GetText());
      t->Release();
    }
  }
  void OnSetNotify(TraceManager*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnRemoveNotify(TraceManager*, std::uint64_t id, std::uint32_t r) override { Add(id, r); }
  void OnGetTrace(TraceManager*, std::uint64_t id, std::uint32_t r, TraceList* l, bool last) override {
    std::lock_guard<std::mutex> g(m);
    // The list is used without a null check: parts that are empty or report a failure come with a
    // list object too.
    parts.emplace_back(id, r, l->GetCount(), last);
  }
};

// Returns the interface with a reference that the caller must release. T has to be the type that
// belongs to id, since the cast is not checked. A plain EXPECT is used because ASSERT cannot stand
// in a function that returns a value.
template <class T>
T* Get(Container* c, const GUID& id) {
  QVN::IBase* b = nullptr;
  EXPECT_EQ(c->GetInterface(id, &b), 0u);
  return static_cast<T*>(b);
}

// Gives each test a container with its five interfaces and one listener object registered for all
// four kinds. The store is not started here: some tests need an address where nothing listens,
// others a store with its own configuration.
class ConfClientSession : public ::testing::Test {
 protected:
  void SetUp() override {
    container = CreateContainer();
    ASSERT_NE(container, nullptr);
    client = Get<Client>(container, IID_Client);
    sync = Get<SyncClient>(container, IID_SyncClient);
    traces = Get<TraceManager>(container, IID_TraceManager);
    syncTraces = Get<SyncTraceManager>(container, IID_SyncTraceManager);
    points = Get<ConnectionPointContainer>(container, IID_ConnectionPointContainer);
    // Each registration passes the base that belongs to the id. The bases of Events lie at
    // different addresses, so the cast decides which one the client will call.
    points->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&events));
    points->Advise(IID_NotificationsEventsListener, static_cast<NotificationsEventsListener*>(&events));
    points->Advise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(&events));
    points->Advise(IID_TraceManagerEventsListener, static_cast<TraceManagerEventsListener*>(&events));
    // Chosen once per test and kept, so that a store started again later appears at the same
    // address, as after a restart.
    port = testkit::FreePort();
    address = "127.0.0.1:" + std::to_string(port);
  }
  // Ends the session before the listeners are removed, and removes them before events is
  // destroyed. Each interface gives back the reference from SetUp, and the store goes last.
  void TearDown() override {
    sync->Disconnect();
    points->Unadvise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&events));
    points->Unadvise(IID_NotificationsEventsListener, static_cast<NotificationsEventsListener*>(&events));
    points->Unadvise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(&events));
    points->Unadvise(IID_TraceManagerEventsListener, static_cast<TraceManagerEventsListener*>(&events));
    points->Release();
    syncTraces->Release();
    traces->Release();
    sync->Release();
    client->Release();
    container->Release();
    store.reset();
  }
  // Can be called again after store.reset(), which is how the tests restart the store. A failing
  // ASSERT in here leaves only this helper, not the test that called it.
  void StartStore(FakeStore::Config config = {}) {
    store = std::make_unique<FakeStore>(config);
    ASSERT_EQ(store->Start(address), 0u);
  }
  void Login() { ASSERT_EQ(sync->Connect(address.c_str(), "admin", "secret"), 0u); }

  testkit::TempRoot root;
  Events events;
  Container* container = nullptr;
  Client* client = nullptr;
  SyncClient* sync = nullptr;
  TraceManager* traces = nullptr;
  SyncTraceManager* syncTraces = nullptr;
  ConnectionPointContainer* points = nullptr;
  int port = 0;
  std::string address;
  std::unique_ptr<FakeStore> store;
};

// A refused login is told apart from an unreachable store: Connect returns 8 here and 7 there.
// Without a session, the asynchronous and the blocking request both fail with 6.
TEST_F(ConfClientSession, LoginRefusedGivesStateFourAndResultEight) {
  StartStore();
  EXPECT_EQ(sync->Connect(address.c_str(), "admin", "wrong"), 8u);
  // The listener may hear of the state slightly after the blocking call has returned, so the test
  // waits for it and does not look just once.
  EXPECT_TRUE(testkit::WaitFor([&] { return events.SawState(StateAuthorizationFailed); }));
  std::uint64_t id = 0;
  EXPECT_EQ(client->CreateGroup("/A/", &id), 6u);
  EXPECT_EQ(sync->CreateGroup("/A/"), 6u);
}

// StartStore is left out on purpose: the port is free and nobody listens on it. The blocking
// Connect gives up with 7 and does not wait for ever.
TEST_F(ConfClientSession, UnreachableStoreEndsConnectWithSeven) {
  EXPECT_EQ(sync->Connect(address.c_str(), "admin", "secret"), 7u);
  EXPECT_TRUE(testkit::WaitFor([&] { return events.SawState(StateConnectFailed); }));
}

TEST_F(ConfClientSession, OneFailedAttemptThenTheStoreComesUp) {
  // A client of its own with a long pause between attempts, so that the
  // store is surely up before the second one.
  setenv("VXL_XFER_RECONNECT_MS", "3000", 1);
  // The long pause must be in the environment while the container is made. The next line puts 200
  // ms back, so containers made later are not slowed down.
  Container* slow = CreateContainer();
  setenv("VXL_XFER_RECONNECT_MS", "200", 1);
  SyncClient* client = Get<SyncClient>(slow, IID_SyncClient);
  ConnectionPointContainer* cp = Get<ConnectionPointContainer>(slow, IID_ConnectionPointContainer);
  Events seen;
  cp->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&seen));
  // -1 is not a result the client returns, so it shows a call that has not finished.
  std::atomic<int> result{-1};
  // Connect blocks across the failed attempt, so it runs on its own thread while the test waits
  // for the failure and then starts the store.
  std::thread connecting([&] { result = static_cast<int>(client->Connect(address.c_str(), "admin", "secret")); });
  ASSERT_TRUE(testkit::WaitFor([&] { return seen.SawState(StateConnectFailed); }));
  StartStore();
  connecting.join();
  // One failed attempt is not the end of the call: the same Connect still returns 0. If it does
  // not, the message lists the states seen, which tells how far the login came.
  EXPECT_EQ(result.load(), 0) << [&] {
    std::lock_guard<std::mutex> g(seen.m);
    std::string s;
    for (auto x : seen.states) s += std::to_string(x) + " ";
    return s;
  }();
  EXPECT_EQ(client->CreateGroup("/up/"), 0u);
  client->Disconnect();
  // The listener is a local object, so it must be unregistered before the test returns.
  cp->Unadvise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&seen));
  cp->Release();
  client->Release();
  slow->Release();
}

// Two containers log in to one store. Dropping the second without Disconnect must end its session
// and leave the fixture's session working.
TEST_F(ConfClientSession, ReleaseWithoutDisconnectStopsTheSession) {
  StartStore();
  Login();
  Container* other = CreateContainer();
  SyncClient* second = Get<SyncClient>(other, IID_SyncClient);
  ASSERT_EQ(second->Connect(address.c_str(), "admin", "secret"), 0u);
  second->Release();
  other->Release();
  // Two sessions were open, so a count of 1 means that exactly one ended. The request after it
  // shows that the remaining one is the fixture's.
  ASSERT_TRUE(testkit::WaitFor([&] { return store->Sessions() == 1; }));
  EXPECT_EQ(sync->CreateGroup("/alive/"), 0u);
}

TEST_F(ConfClientSession, InterfacesOutliveTheContainerTheyCameFrom) {
  // Each interface carries its own reference: the container may go first.
  StartStore();
  Container* other = CreateContainer();
  SyncClient* second = Get<SyncClient>(other, IID_SyncClient);
  SyncTraceManager* secondTraces = Get<SyncTraceManager>(other, IID_SyncTraceManager);
  TraceManager* asyncTraces = Get<TraceManager>(other, IID_TraceManager);
  ConnectionPointContainer* cp = Get<ConnectionPointContainer>(other, IID_ConnectionPointContainer);
  // From here on only the four interfaces keep the objects alive, and everything below runs
  // without the container pointer.
  other->Release();

  Events seen;
  EXPECT_EQ(cp->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&seen)), 0u);
  EXPECT_EQ(cp->Advise(IID_TraceManagerEventsListener, static_cast<TraceManagerEventsListener*>(&seen)), 0u);
  ASSERT_EQ(second->Connect(address.c_str(), "admin", "secret"), 0u);
  // The listener hears of the state on the session's thread, maybe just after Connect returns.
  EXPECT_TRUE(testkit::WaitFor([&] { return seen.SawState(StateAuthorized); }));
  EXPECT_EQ(second->CreateGroup("/kept/"), 0u);
  EXPECT_EQ(secondTraces->SetNotify(), 0u);
  TraceFilter* filter = asyncTraces->CreateFilter();
  std::uint64_t id = 0;
  // No trace parts are scripted, so the store sends nothing for this query. The part marked last
  // that the wait below looks for comes from the client itself when the request times out after
  // about 2 s.
  ASSERT_EQ(asyncTraces->GetTrace(filter, &id), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] {
    std::lock_guard<std::mutex> g(seen.m);
    return !seen.parts.empty() && std::get<3>(seen.parts.back());
  }));
  filter->Release();
  // Both registrations are removed while cp is still held, because seen is a local object that the
  // remaining interfaces must not call later.
  cp->Unadvise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&seen));
  cp->Unadvise(IID_TraceManagerEventsListener, static_cast<TraceManagerEventsListener*>(&seen));
  cp->Release();
  asyncTraces->Release();
  secondTraces->Release();
  // The last interface goes without Disconnect: the session ends with it.
  second->Release();
  EXPECT_TRUE(testkit::WaitFor([&] { return store->Sessions() == 0; }));

  // Only the asynchronous client kept: it connects, and its release ends the session.
  Container* third = CreateContainer();
  Client* async = Get<Client>(third, IID_Client);
  // The asynchronous interface is now the only reference into this container, which checks that it
  // keeps the session alive by itself and not with the help of the blocking one.
  third->Release();
  ASSERT_EQ(async->Connect(address.c_str(), "admin", "secret"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return store->Sessions() == 1; }));
  async->Release();
  EXPECT_TRUE(testkit::WaitFor([&] { return store->Sessions() == 0; }));
}

// Calls that cannot be sent are refused by their return value alone. 1 stands for a bad argument
// and 6 for a missing session, and no answer may reach the listener for either.
TEST_F(ConfClientSession, RequestsBeforeConnectAndBadArguments) {
  std::uint64_t id = 0;
  EXPECT_EQ(client->GetValue("/x", &id), 6u);
  // There is no session yet, but the result is 1 and not 6: the arguments are checked before the
  // connection.
  EXPECT_EQ(client->GetValue(nullptr, &id), 1u);
  StartStore();
  Login();
  // Data with length 0 and null data with length 3 are both refused, by the asynchronous and the
  // blocking client alike.
  EXPECT_EQ(client->SetBinaryValue("/b", "x", 0, &id, 0), 1u);
  EXPECT_EQ(client->SetBinaryValue("/b", nullptr, 3, &id, 0), 1u);
  EXPECT_EQ(sync->SetBinaryValue("/b", "x", 0, 0), 1u);
  EXPECT_EQ(client->SetStringValue("/s", nullptr, &id, 0), 1u);
  EXPECT_EQ(traces->GetTrace(nullptr, &id), 1u);
  // A second Connect while connected creates nothing.
  EXPECT_EQ(client->Connect(address.c_str(), "admin", "secret"), 7u);
  // Each refused call has to leave the listener untouched. An answer here would belong to a
  // request whose caller was already told that it failed.
  EXPECT_EQ(events.AnswerCount(), 0u);
}

TEST_F(ConfClientSession, AddressWithoutPortGetsTheStorePort) {
  // Nothing listens on 2056 in the tests' network namespace normally; the
  // attempt must go there, not to the port of some other default.
  std::uint64_t id = 0;
  // The asynchronous Connect returns 0 as soon as the attempt is started; whether a store is there
  // shows only in the states that follow.
  EXPECT_EQ(client->Connect("127.0.0.1", "a", "b"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return events.SawState(StateConnecting); }, std::chrono::seconds(10)));
  // Ends the attempt while it may still be under way. A request afterwards gets 6, like one made
  // before any Connect.
  client->Disconnect();
  EXPECT_EQ(client->GetInstancesList(&id), 6u);
}

// Walks through the requests in the order a console would use them, each step building on the tree
// the earlier ones left. The expected results 2 for missing and 3 for existing are those the
// scripted store returns.
TEST_F(ConfClientSession, ConsoleSessionEveryRequest) {
  StartStore();
  Login();

  InstanceInfoList* instances = nullptr;
  ASSERT_EQ(sync->GetInstancesList(&instances), 0u);
  ASSERT_EQ(instances->GetCount(), 2u);
  InstanceInfo* first = instances->GetItem(0);
  EXPECT_STREQ(first->GetInstanceName(), "ScanService_1.0");
  // The text is put together from the four numbers 7, 1, 2 and 345 that the store sends for this
  // instance.
  EXPECT_STREQ(first->GetVersion(), "7.1.2.345");
  first->Release();
  instances->Release();

  EXPECT_EQ(sync->CreateGroup("/A/"), 0u);
  EXPECT_EQ(sync->CreateGroup("/A/B/"), 0u);
  EXPECT_EQ(sync->CreateGroup("/A/"), 3u);
  StringList* groups = nullptr;
  ASSERT_EQ(sync->GetGroupsList("/A/", &groups), 0u);
  // The list holds direct children only, by their bare names: "/A/B/" is reported as B, without
  // parent or slash.
  ASSERT_EQ(groups->GetCount(), 1u);
  EXPECT_STREQ(groups->GetItem(0), "B");
  groups->Release();
  // A marker address that is only compared. It proves that a failed call leaves the output alone,
  // so a caller must not release what it finds there after an error.
  StringList* untouched = reinterpret_cast<StringList*>(0x1);
  EXPECT_EQ(sync->GetGroupsList("/missing/", &untouched), 2u);
  EXPECT_EQ(untouched, reinterpret_cast<StringList*>(0x1));

  // Holds a zero byte and bytes above 127, which would be damaged if the value were treated as
  // text on its way.
  const std::string binary("\0\xff\x01", 3);
  EXPECT_EQ(sync->SetInt32Value("/A/i32", -7, 0), 0u);
  // The numbers are picked to fail if a width or sign is lost: minus 2^40 does not fit 32 bits,
  // 4000000000 is above the signed 32-bit maximum, and 2^63 is above the signed 64-bit maximum.
  EXPECT_EQ(sync->SetInt64Value("/A/i64", -(1ll << 40), 0), 0u);
  EXPECT_EQ(sync->SetUInt32Value("/A/u32", 4000000000u, 0), 0u);
  // Needs the statistics attribute here, because the reset further down is accepted only for such
  // a variable.
  EXPECT_EQ(sync->SetUInt64Value("/A/u64", 1ull << 63, K::ATTR_STATISTICS), 0u);
  EXPECT_EQ(sync->SetFloatValue("/A/f", 1.5f, 0), 0u);
  EXPECT_EQ(sync->SetDoubleValue("/A/d", -2.25, 0), 0u);
  EXPECT_EQ(sync->SetStringValue("/A/s", "text", 0), 0u);
  EXPECT_EQ(sync->SetBooleanValue("/A/b", 1, 0), 0u);
  EXPECT_EQ(sync->SetTimeValue("/A/t", 1700000001ull, 0), 0u);
  EXPECT_EQ(sync->SetBinaryValue("/A/bin", binary.data(), 3, 0), 0u);
  EXPECT_EQ(sync->SetPasswordValue("/A/pw", "p4ss", 0), 0u);

  StringList* vars = nullptr;
  ASSERT_EQ(sync->GetVariablesList("/A/", &vars), 0u);
  // One variable for each of the eleven types set above. The group /A/B/ is not among them.
  EXPECT_EQ(vars->GetCount(), 11u);
  vars->Release();

  // Hands back a reference, so each value read through it is released before v is used for the
  // next one.
  auto value = [&](const char* path) {
    Value* v = nullptr;
    EXPECT_EQ(sync->GetValue(path, &v), 0u) << path;
    return v;
  };
  {
    Value* v = value("/A/i32");
    std::int32_t x = 0;
    EXPECT_EQ(v->GetInt32(&x), 0u);
    EXPECT_EQ(x, -7);
    v->Release();
    v = value("/A/i64");
    std::int64_t y = 0;
    EXPECT_EQ(v->GetInt64(&y), 0u);
    EXPECT_EQ(y, -(1ll << 40));
    v->Release();
    v = value("/A/u32");
    std::uint32_t u = 0;
    EXPECT_EQ(v->GetUInt32(&u), 0u);
    EXPECT_EQ(u, 4000000000u);
    v->Release();
    v = value("/A/u64");
    std::uint64_t w = 0;
    EXPECT_EQ(v->GetUInt64(&w), 0u);
    EXPECT_EQ(w, 1ull << 63);
    EXPECT_EQ(v->GetAttributes(), static_cast<std::uint32_t>(K::ATTR_STATISTICS));
    v->Release();
    v = value("/A/f");
    float f = 0;
    // Comparing exactly is fine: 1.5 and, further down, -2.25 have exact binary forms, so nothing
    // is rounded on the way.
    EXPECT_EQ(v->GetFloat(&f), 0u);
    EXPECT_EQ(f, 1.5f);
    v->Release();
    v = value("/A/d");
    double d = 0;
    EXPECT_EQ(v->GetDouble(&d), 0u);
    EXPECT_EQ(d, -2.25);
    v->Release();
    v = value("/A/s");
    const char* s = nullptr;
    EXPECT_EQ(v->GetString(&s), 0u);
    EXPECT_STREQ(s, "text");
    v->Release();
    v = value("/A/b");
    std::uint8_t b = 0;
    EXPECT_EQ(v->GetBoolean(&b), 0u);
    EXPECT_EQ(b, 1);
    v->Release();
    v = value("/A/t");
    std::uint64_t t = 0;
    EXPECT_EQ(v->GetTime(&t), 0u);
    EXPECT_EQ(t, 1700000001ull);
    v->Release();
    v = value("/A/bin");
    const char* data = nullptr;
    std::uint32_t len = 0;
    EXPECT_EQ(v->GetBinary(&data, &len), 0u);
    EXPECT_EQ(std::string(data, len), binary);
    v->Release();
    v = value("/A/pw");
    const char* pw = nullptr;
    EXPECT_EQ(v->GetPassword(&pw), 0u);
    EXPECT_STREQ(pw, "p4ss");
    v->Release();
  }
  // The password went encrypted: its text is nowhere in what the store received.
  const auto requests = store->Requests();
  // Keeps the loop below from passing on an empty log. By now 29 requests were made: 1 for
  // instances, 3 creating groups, 2 listing groups, 11 sets, 1 listing variables and 11 reads.
  ASSERT_GT(requests.size(), 20u);
  for (const auto& r : requests) EXPECT_EQ(r.find("p4ss"), std::string::npos);

  Value* missing = reinterpret_cast<Value*>(0x1);
  EXPECT_EQ(sync->GetValue("/A/none", &missing), 2u);
  EXPECT_EQ(missing, reinterpret_cast<Value*>(0x1));

  // Replaces the attributes without touching the value. The new ones have to be read back from the
  // store, as earlier Value objects are separate copies.
  EXPECT_EQ(sync->SetAttributes("/A/s", K::ATTR_HIDDEN), 0u);
  Value* s = value("/A/s");
  EXPECT_EQ(s->GetAttributes(), static_cast<std::uint32_t>(K::ATTR_HIDDEN));
  s->Release();
  EXPECT_EQ(sync->ResetStatisticsVariable("/A/u64"), 0u);
  // /A/s exists but lacks the statistics attribute, so the store answers 6 and not the 2 of a
  // missing variable.
  EXPECT_EQ(sync->ResetStatisticsVariable("/A/s"), 6u);
  EXPECT_EQ(sync->RemoveVariable("/A/s"), 0u);
  EXPECT_EQ(sync->RemoveVariable("/A/s"), 2u);
  EXPECT_EQ(sync->RemoveGroup("/A/B/"), 0u);
  // The shared removal really takes the group away in this store, which the plain removal after it
  // proves by returning 2.
  EXPECT_EQ(sync->SharedRemoveGroup("/A/"), 0u);
  EXPECT_EQ(sync->RemoveGroup("/A/"), 2u);

  std::uint64_t time = 0;
  std::int32_t offset = 0;
  EXPECT_EQ(sync->GetServerTime(&time, &offset), 0u);
  EXPECT_EQ(time, 1700000000ull);
  EXPECT_EQ(offset, 2);

  EXPECT_EQ(sync->Disconnect(), 0u);
  // The refusal comes from the client, which has no session any more. The same request succeeds
  // after the new login, so Disconnect leaves the container usable.
  EXPECT_EQ(sync->CreateGroup("/C/"), 6u);
  // And again on the same container.
  Login();
  EXPECT_EQ(sync->CreateGroup("/C/"), 0u);
}

// Sends changes over the connect-back session and compares everything the listener got in one go
// at the end, so both the order and the absence of extra calls are checked.
TEST_F(ConfClientSession, ChangeNotificationsReachListeners) {
  StartStore();
  Login();
  EXPECT_EQ(sync->SetNotify("/A/"), 0u);

  K::OnChangeNotificationRequestPacket created(nullptr, "/A/B/", K::EVENT_CREATED, K::ENTITY_GROUP, "/A/");
  ASSERT_TRUE(created.Write());
  // Waits for the client's answer, so the changes are sent strictly one after the other and their
  // order in the list is fixed.
  auto answer = store->Notify(created.GetBuffer());
  EXPECT_EQ(answer.result, 0u);
  ASSERT_FALSE(answer.data.empty());
  EXPECT_EQ(static_cast<unsigned char>(answer.data[0]), K::ON_CHANGE_NOTIFICATION_RESPONSE);

  K::OnChangeNotificationRequestPacket removed(nullptr, "/A/B/", K::EVENT_REMOVED, K::ENTITY_GROUP, "/A/");
  ASSERT_TRUE(removed.Write());
  store->Notify(removed.GetBuffer());

  // Packets that carry a value are built with the context of the connect-back session, because
  // that is the session they travel on. The group events and the removal carry none and pass null.
  K::OnChangeNotificationRequestPacket changed(store->BackContext(), "/A/v", K::EVENT_CHANGED, K::ENTITY_VARIABLE,
                                               "/A/");
  changed.SetString("new");
  ASSERT_TRUE(changed.Write());
  store->Notify(changed.GetBuffer());

  K::OnChangeNotificationRequestPacket secret(store->BackContext(), "/A/pw", K::EVENT_CHANGED, K::ENTITY_VARIABLE,
                                              "/A/");
  secret.SetPassword("hush");
  ASSERT_TRUE(secret.Write());
  store->Notify(secret.GetBuffer());

  // A removed variable has no event of its own on the listener. It arrives as a change whose value
  // is empty, seen below as type -1.
  K::OnChangeNotificationRequestPacket gone(nullptr, "/A/v", K::EVENT_REMOVED, K::ENTITY_VARIABLE, "/A/");
  ASSERT_TRUE(gone.Write());
  store->Notify(gone.GetBuffer());

  // Undecodable: neither delivered nor answered (the store's own watch ends it).
  auto bad = store->Notify(std::string("\x16\x00", 2));
  EXPECT_NE(bad.result, 0u);

  // There is no wait before this check, so it relies on each change reaching the listener before
  // the answer to it goes back to the store.
  std::lock_guard<std::mutex> g(events.m);
  // Variables are reported with the group path, /A/, and not with their own path /A/v. Group
  // events give the parent and the bare name: /A/B/ becomes "/A/ B". Five valid packets make five
  // entries, so the undecodable one added nothing.
  EXPECT_EQ(events.changes, (std::vector<std::string>{"created /A/ B", "removed /A/ B", "var /A/ type 6 new",
                                                      "var /A/ type 10 hush", "var /A/ type -1"}));
  EXPECT_EQ(sync->RemoveNotify("/A/"), 0u);
}

TEST_F(ConfClientSession, TraceSubscriptionAndNotifications) {
  StartStore();
  Login();
  EXPECT_EQ(syncTraces->SetNotify(), 0u);
  // Joins after the subscription was made, to show that the store's records go to each registered
  // listener and not just to the one present at that time.
  Events second;
  points->Advise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(&second));
  K::OnTraceNotificationRequestPacket p;
  p.AddTrace(1, 2, "App_1.0", "hello");
  p.AddTrace(2, 2, "App_1.0", "world");
  ASSERT_TRUE(p.Write());
  auto answer = store->Notify(p.GetBuffer());
  ASSERT_FALSE(answer.data.empty());
  EXPECT_EQ(static_cast<unsigned char>(answer.data[0]), K::ON_TRACE_NOTIFICATION_RESPONSE);
  {
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_EQ(events.traces, (std::vector<std::string>{"App_1.0:hello", "App_1.0:world"}));
  }
  {
    // Each listener read and released the records of the same list, so one listener's releases
    // must not take the records from the next.
    std::lock_guard<std::mutex> g(second.m);
    EXPECT_EQ(second.traces, (std::vector<std::string>{"App_1.0:hello", "App_1.0:world"}));
  }
  // The second listener is a local object and has to be unregistered before it is destroyed.
  points->Unadvise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(&second));
  EXPECT_EQ(syncTraces->RemoveNotify(), 0u);
}

// The blocking call joins all parts into one list, while the asynchronous listener gets them one
// by one. Both views of the same queries are checked.
TEST_F(ConfClientSession, TraceQueryInParts) {
  StartStore();
  std::vector<TraceRecord> hundred;
  // 101 records, r0 to r100, so one part alone already holds more than a hundred.
  for (int i = 0; i < 101; ++i) hundred.push_back({std::uint64_t(i), 1, "App_1.0", "r" + std::to_string(i)});
  store->SetTraceParts({{hundred, false}, {{{200, 1, "App_1.0", "tail"}}, false}, {{}, true}});
  Login();
  TraceFilter* f = syncTraces->CreateFilter();
  ASSERT_NE(f, nullptr);
  f->AddLogLevel(1);
  // The last part is empty (the store ends an answer that fills whole parts so): the
  // query found what the earlier parts hold.
  TraceList* list = nullptr;
  ASSERT_EQ(syncTraces->GetTrace(f, &list), 0u);
  ASSERT_NE(list, nullptr);
  // 101 records from the first part, 1 from the second and 0 from the last make 102.
  EXPECT_EQ(list->GetCount(), 102u);
  list->Release();
  // Our listener may hear the last part just after the blocking call returned.
  EXPECT_TRUE(testkit::WaitFor([&] {
    std::lock_guard<std::mutex> g(events.m);
    return events.parts.size() >= 3;
  }));
  {
    std::lock_guard<std::mutex> g(events.m);
    ASSERT_EQ(events.parts.size(), 3u);
    EXPECT_EQ(std::get<1>(events.parts[0]), 0u);
    EXPECT_EQ(std::get<2>(events.parts[0]), 101u);
    EXPECT_FALSE(std::get<3>(events.parts[0]));
    EXPECT_EQ(std::get<1>(events.parts[1]), 0u);
    // The listener sees 2 for the empty last part, while the blocking call returned 0 for the
    // whole query. A listener therefore cannot judge a query by its last part alone.
    EXPECT_EQ(std::get<1>(events.parts[2]), 2u);
    EXPECT_TRUE(std::get<3>(events.parts[2]));
  }

  // Exactly one full part, then the empty last one.
  std::vector<TraceRecord> exactly(hundred.begin(), hundred.begin() + 100);
  // Here the found records all sit in the first part. The empty last one must not turn the result
  // into "nothing found".
  store->SetTraceParts({{exactly, false}, {{}, true}});
  list = nullptr;
  ASSERT_EQ(syncTraces->GetTrace(f, &list), 0u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetCount(), 100u);
  list->Release();
  // Nothing at all: 2 and no list.
  store->SetTraceParts({{{}, true}});
  // A marker again: with nothing found no list is made, and the pointer has to stay as it was.
  list = reinterpret_cast<TraceList*>(0x1);
  EXPECT_EQ(syncTraces->GetTrace(f, &list), 2u);
  EXPECT_EQ(list, reinterpret_cast<TraceList*>(0x1));

  store->SetTraceParts({{hundred, false}, {{{200, 1, "App_1.0", "tail"}}, true}});
  list = nullptr;
  ASSERT_EQ(syncTraces->GetTrace(f, &list), 0u);
  ASSERT_EQ(list->GetCount(), 102u);
  // Index 101 is the first record of the second part, as the first part fills 0 to 100. Parts are
  // joined in the order they arrive.
  Trace* last = list->GetItem(101);
  EXPECT_STREQ(last->GetText(), "tail");
  EXPECT_EQ(last->GetTime(), 200u);
  last->Release();
  list->Release();

  // A foreign filter object is refused.
  struct Foreign : TraceFilter {
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    void SetTimeFrom(std::uint64_t) override {}
    void SetTimeTo(std::uint64_t) override {}
    void AddLogLevel(std::int32_t) override {}
    void AddInstanceName(const char*) override {}
    void AddIncludedText(const char*) override {}
    void AddExcludedText(const char*) override {}
  } foreign;
  EXPECT_EQ(syncTraces->GetTrace(&foreign, &list), 1u);
  f->Release();
}

// The store sends one part that is not marked last and then falls silent. The query must end by
// time-out, and records already received do not make it a success.
TEST_F(ConfClientSession, TraceQueryWhoseLastPartNeverComesFails) {
  StartStore();
  store->SetTraceParts({{{{1, 1, "App_1.0", "only"}}, false}});
  Login();
  TraceFilter* f = traces->CreateFilter();
  TraceList* list = nullptr;
  const auto start = Clock::now();
  EXPECT_EQ(syncTraces->GetTrace(f, &list), 6u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  f->Release();
  EXPECT_TRUE(testkit::WaitFor([&] {
    std::lock_guard<std::mutex> g(events.m);
    // Two reports for one query: the part that came, then one made by the client with result 6 and
    // the last flag set. A listener can thus rely on last to end its waiting.
    return events.parts.size() >= 2;
  }));
  std::lock_guard<std::mutex> g(events.m);
  ASSERT_EQ(events.parts.size(), 2u);
  EXPECT_EQ(std::get<1>(events.parts[1]), 6u);
  EXPECT_TRUE(std::get<3>(events.parts[1]));
}

TEST_F(ConfClientSession, MalformedAndWrongAnswersFailTheRequestAtOnce) {
  StartStore();
  Login();
  struct Case {
    int request;
    std::string answer;
  };
  // A well-formed packet of another kind, used to answer a request for a value.
  K::CreateGroupResponsePacket wrongKind(0);
  ASSERT_TRUE(wrongKind.Write());
  std::string huge = "\x0d";  // groups list claiming four billion names
  // The zero byte is added with an explicit length, as a plain literal would end there.
  huge += std::string("\x00", 1) + std::string("\xff\xff\xff\xff", 4);
  for (const Case& c : {Case{K::GET_VALUE_REQUEST, "\x0b\x00\x00"}, Case{K::GET_VALUE_REQUEST, wrongKind.GetBuffer()},
                        Case{K::GET_GROUPS_LIST_REQUEST, huge}, Case{K::GET_SERVER_TIME_REQUEST, "\x31\x01"}}) {
    store->SetRawAnswer(c.request, c.answer);
  }
  // Timed across all three calls together. The limit of 1500 ms is below a single time-out of 2 s,
  // so not one of them can have waited for it.
  const auto start = Clock::now();
  Value* v = nullptr;
  EXPECT_EQ(sync->GetValue("/x", &v), 6u);
  StringList* l = nullptr;
  EXPECT_EQ(sync->GetGroupsList("/", &l), 6u);
  // Preset to 5 so that a write on failure would show: the store's normal answer would put
  // 1700000000 and 2 here.
  std::uint64_t t = 5;
  std::int32_t o = 5;
  EXPECT_EQ(sync->GetServerTime(&t, &o), 6u);
  EXPECT_EQ(t, 5u);
  EXPECT_EQ(o, 5);
  // Well under the 2 s request time-out each.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  // The session is still good.
  EXPECT_EQ(sync->CreateGroup("/ok/"), 0u);
}

// Counts the answers to make sure that a request given up by time-out is reported once, with its
// own id and result 6.
TEST_F(ConfClientSession, UnansweredRequestFailsOnceAndLateAnswersAreDropped) {
  StartStore();
  store->SetSilent(K::CREATE_GROUP_REQUEST);
  Login();
  std::uint64_t id = 0;
  ASSERT_EQ(client->CreateGroup("/slow/", &id), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return events.AnswerCount() == 1; }, std::chrono::seconds(30)));
  {
    std::lock_guard<std::mutex> g(events.m);
    EXPECT_EQ(events.answers[0], std::make_pair(id, 6u));
  }
  // The blocking request times out as well and is also heard by the listener, which makes the
  // second of the two answers expected below.
  EXPECT_EQ(sync->CreateGroup("/slow2/"), 6u);
  // Leaves time for a surplus report to show up; checking at once could miss it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(events.AnswerCount(), 2u);
}

TEST_F(ConfClientSession, DisconnectWakesWaitingCalls) {
  StartStore();
  store->SetSilent(K::GET_GROUPS_LIST_REQUEST);
  Login();
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    StringList* l = nullptr;
    result = static_cast<int>(sync->GetGroupsList("/", &l));
  });
  // The store must have the request before Disconnect is called. Otherwise the waiter could find
  // the session already closed and get 6 without ever having waited.
  ASSERT_TRUE(store->WaitRequestsOf(K::GET_GROUPS_LIST_REQUEST, 1));
  sync->Disconnect();
  waiter.join();
  EXPECT_EQ(result.load(), 6);
}

// The login itself is accepted, but a session without its connect-back counts as failed: Connect
// returns 7, and later requests are refused as if there were no session.
TEST_F(ConfClientSession, StoreThatNeverConnectsBackEndsTheLogin) {
  FakeStore::Config config;
  config.connectBack = false;
  StartStore(config);
  const auto start = Clock::now();
  EXPECT_EQ(sync->Connect(address.c_str(), "admin", "secret"), 7u);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(testkit::WaitFor([&] { return events.SawState(StateNotificationsFailed); }));
  std::uint64_t id = 0;
  EXPECT_EQ(client->GetServerTime(&id), 6u);
}

TEST_F(ConfClientSession, WaitForTheConnectBackEndsWhenTheSessionBreaks) {
  // A client of its own with a long request time-out (20 s): the wait must
  // end with the session, not with the time-out.
  setenv("VXL_XFER_TIMEOUT_TICKS", "400", 1);
  Container* patient = CreateContainer();
  setenv("VXL_XFER_TIMEOUT_TICKS", "40", 1);
  SyncClient* client = Get<SyncClient>(patient, IID_SyncClient);
  FakeStore::Config config;
  config.connectBack = false;
  StartStore(config);
  std::atomic<int> result{-1};
  std::thread connecting([&] { result = static_cast<int>(client->Connect(address.c_str(), "admin", "secret")); });
  // The store has to go only after it accepted the login, because then the client is waiting for
  // the connect-back and no longer for the login.
  ASSERT_TRUE(testkit::WaitFor([&] { return store->LoginsAccepted() >= 1; }));
  const auto stop = Clock::now();
  store.reset();
  connecting.join();
  EXPECT_EQ(result.load(), 7);
  // The limit of 10 s is half the request time-out, so meeting it shows that the lost session
  // ended the wait.
  EXPECT_LT(Clock::now() - stop, std::chrono::seconds(10));
  client->Disconnect();
  client->Release();
  patient->Release();
}

// First a store whose connect-back announces the wrong name: it is refused, so the login as a
// whole fails with 7 although the password was right.
TEST_F(ConfClientSession, NotificationServerRefusesOtherPeers) {
  FakeStore::Config config;
  config.backName = "NotTheStore";
  StartStore(config);
  EXPECT_EQ(sync->Connect(address.c_str(), "admin", "secret"), 7u);
  // Clears the failed attempt before the same client logs in to a proper store at the same
  // address.
  sync->Disconnect();
  store.reset();

  StartStore();
  Login();
  // A second session, even one announcing the store's name, is refused while
  // the store's own is open.
  auto* extra = store->ExtraBack("KVD");
  // Waits for the refusal as the extra session itself sees it, so the test does not depend on how
  // the client reports it.
  EXPECT_TRUE(testkit::WaitFor([&] {
    auto s = extra->States();
    return std::find(s.begin(), s.end(), QVN::TRANSFERLIB::AuthorizationFailed) != s.end();
  }, std::chrono::seconds(20)));
  // The refused session must not have disturbed the real one.
  EXPECT_EQ(sync->CreateGroup("/still/"), 0u);
}

TEST_F(ConfClientSession, StoreRestartIsNoticedAndTheClientReconnects) {
  StartStore();
  // Keeps the removal unanswered, so that it is still pending when the store goes away.
  store->SetSilent(K::REMOVE_GROUP_REQUEST);
  Login();
  EXPECT_EQ(sync->CreateGroup("/before/"), 0u);
  ASSERT_EQ(syncTraces->SetNotify(), 0u);

  // A request under way when the store goes ends with 6 at once.
  std::atomic<int> pending{-1};
  std::thread waiter([&] { pending = static_cast<int>(sync->RemoveGroup("/before/")); });
  // Makes sure the request was sent and is waiting. Stopping the store earlier would test a
  // request that never left.
  ASSERT_TRUE(store->WaitRequestsOf(K::REMOVE_GROUP_REQUEST, 1));
  const auto stop = Clock::now();
  store.reset();
  waiter.join();
  EXPECT_EQ(pending.load(), 6);
  // 1900 ms is just under the 2 s time-out, so the result 6 has to come from the broken session.
  EXPECT_LT(Clock::now() - stop, std::chrono::milliseconds(1900));

  // While the store is away, requests fail at once and listeners know.
  ASSERT_TRUE(testkit::WaitFor([&] { return events.SawState(StateReconnecting); })) << [&] {
    std::lock_guard<std::mutex> g(events.m);
    std::string s;
    for (auto x : events.states) s += std::to_string(x) + " ";
    return s;
  }();
  std::uint64_t id = 0;
  // The client is still trying to reconnect, yet it refuses the request at once and does not queue
  // it for later.
  EXPECT_EQ(client->CreateGroup("/during/", &id), 6u);

  // This is a new object with an empty tree and an empty request log. A trace subscription found
  // in it can only come from the new session.
  StartStore();
  // Used as a probe: the call returns 0 only once requests can be sent again, so polling it waits
  // for the reconnect without another Connect.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        std::uint64_t i = 0;
        return client->GetServerTime(&i) == 0;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(sync->CreateGroup("/after/"), 0u);
  // The trace records asked for before are asked for again in the new session.
  EXPECT_TRUE(store->WaitRequestsOf(K::SET_TRACE_NOTIFY_REQUEST, 1));
  // Notifications come over the new connect-back session.
  K::OnChangeNotificationRequestPacket created(nullptr, "/after/x/", K::EVENT_CREATED, K::ENTITY_GROUP, "/after/");
  ASSERT_TRUE(created.Write());
  EXPECT_EQ(store->Notify(created.GetBuffer()).result, 0u);
  std::lock_guard<std::mutex> g(events.m);
  // The listener was registered once in SetUp and still gets changes after the restart, with
  // exactly one entry for the one packet sent.
  EXPECT_EQ(events.changes, std::vector<std::string>{"created /after/ x"});
}

// Eight threads with 50 rounds of one set and one get send 800 requests over one session. A mix-up
// of answers between threads would show as a wrong value or a wrong type.
TEST_F(ConfClientSession, ManyThreadsShareOneConnection) {
  StartStore();
  Login();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own variable, so the value read back must be the one just written.
      // With a shared path another thread could change it in between.
      const std::string path = "/v" + std::to_string(t);
      for (int i = 0; i < 50; ++i) {
        if (sync->SetInt32Value(path.c_str(), i, 0) != 0) ++failures;
        Value* v = nullptr;
        std::int32_t x = -1;
        if (sync->GetValue(path.c_str(), &v) != 0) {
          ++failures;
          // A failed read gives no value object, so the round ends before v is used.
          continue;
        }
        if (v->GetInt32(&x) != 0 || x != i) ++failures;
        v->Release();
      }
    });
  }
  // Failures are only counted in the threads and judged here, after all of them have ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
