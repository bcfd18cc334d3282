// The container, its ids and listener registration, and the result objects.
#include <gtest/gtest.h>

#include "address.h"
#include "client.h"
#include "instance_info.h"
#include "ref_list.h"
#include "string_list.h"
#include "trace_filter.h"
#include "value.h"

using namespace QVN::MS;

namespace {

// Counts state reports and ignores the rest; states tells the tests whether a registration is
// live.
struct Listener : ClientEventsListener {
  void OnStateChanged(Client*, std::uint32_t, std::uint32_t) override { ++states; }
  void OnInstancesList(Client*, std::uint64_t, std::uint32_t, InstanceInfoList*) override {}
  void OnGroupsList(Client*, std::uint64_t, std::uint32_t, StringList*) override {}
  void OnCreateGroup(Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveGroup(Client*, std::uint64_t, std::uint32_t) override {}
  void OnSharedRemoveGroup(Client*, std::uint64_t, std::uint32_t) override {}
  void OnVariablesList(Client*, std::uint64_t, std::uint32_t, StringList*) override {}
  void OnGetValue(Client*, std::uint64_t, std::uint32_t, Value*) override {}
  void OnSetValue(Client*, std::uint64_t, std::uint32_t) override {}
  void OnSetAttributes(Client*, std::uint64_t, std::uint32_t) override {}
  void OnResetStatisticsVariable(Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveVariable(Client*, std::uint64_t, std::uint32_t) override {}
  void OnSetNotify(Client*, std::uint64_t, std::uint32_t) override {}
  void OnRemoveNotify(Client*, std::uint64_t, std::uint32_t) override {}
  void OnGetServerTime(Client*, std::uint64_t, std::uint32_t, std::uint64_t, std::int32_t) override {}
  int states = 0;
};

}  // namespace

TEST(ConfClientContainer, InterfacesByIdAndErrors) {
  Container* c = CreateContainer();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetInterface(IID_Client, nullptr), 1u);

  // A marker address, compared but not dereferenced: a failed lookup must leave the caller's
  // pointer alone.
  QVN::IBase* untouched = reinterpret_cast<QVN::IBase*>(0x1234);
  const GUID other = {0x00000001, 0x0002, 0x0003, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(c->GetInterface(other, &untouched), 4u);
  EXPECT_EQ(untouched, reinterpret_cast<QVN::IBase*>(0x1234));
  // Listener ids are not interfaces.
  EXPECT_EQ(c->GetInterface(IID_ClientEventsListener, &untouched), 4u);

  for (const GUID& id : {IID_Client, IID_ConnectionPointContainer, IID_TraceManager, IID_SyncClient,
                         IID_SyncTraceManager}) {
    QVN::IBase* a = nullptr;
    QVN::IBase* b = nullptr;
    ASSERT_EQ(c->GetInterface(id, &a), 0u);
    ASSERT_EQ(c->GetInterface(id, &b), 0u);
    // Both calls return one shared object, not a new one each. That is why its count stands at 3
    // here and falls to 2 and 1 below.
    EXPECT_EQ(a, b);
    // The container's own reference, and the two of ours.
    EXPECT_EQ(a->Release(), 2u);
    EXPECT_EQ(b->Release(), 1u);
  }
  c->Release();
}

TEST(ConfClientContainer, AdviseAndUnadvise) {
  Container* c = CreateContainer();
  QVN::IBase* b = nullptr;
  ASSERT_EQ(c->GetInterface(IID_ConnectionPointContainer, &b), 0u);
  auto* cp = static_cast<ConnectionPointContainer*>(b);
  Listener l;
  EXPECT_EQ(cp->Advise(IID_ClientEventsListener, nullptr), 1u);
  EXPECT_EQ(cp->Unadvise(IID_ClientEventsListener, nullptr), 1u);
  // IID_Client names an interface, not a listener, so it is refused with 4, as GetInterface
  // refuses a listener id.
  EXPECT_EQ(cp->Advise(IID_Client, static_cast<ClientEventsListener*>(&l)), 4u);
  EXPECT_EQ(cp->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&l)), 0u);
  // The second Advise of the same listener succeeds but adds no second entry: the single Unadvise
  // below is enough to silence it.
  EXPECT_EQ(cp->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&l)), 0u);
  EXPECT_EQ(cp->Unadvise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&l)), 0u);

  // Registered once, removed once: a state report reaches nobody.
  QVN::IBase* cb = nullptr;
  ASSERT_EQ(c->GetInterface(IID_Client, &cb), 0u);
  // Calls the state callback directly, with no store involved. The pointer goes back through
  // Client, the type it was asked for as, before it becomes ClientImpl.
  static_cast<ClientImpl*>(static_cast<Client*>(cb))->OnControlState(1, 0);
  EXPECT_EQ(l.states, 0);
  // After the new registration one report raises the count by exactly one, so the earlier double
  // Advise left nothing behind.
  EXPECT_EQ(cp->Advise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&l)), 0u);
  static_cast<ClientImpl*>(static_cast<Client*>(cb))->OnControlState(1, 0);
  EXPECT_EQ(l.states, 1);
  cp->Unadvise(IID_ClientEventsListener, static_cast<ClientEventsListener*>(&l));
  cb->Release();
  cp->Release();
  c->Release();
}

TEST(ConfClientObjects, InstanceInfoVersionTexts) {
  auto* i = new InstanceInfoImpl("App_7.1", "App", 7, 1, 2, 345);
  EXPECT_STREQ(i->GetVersionMajorMinor(), "7.1");
  EXPECT_STREQ(i->GetVersionMajorMinorRevision(), "7.1.2");
  EXPECT_STREQ(i->GetVersion(), "7.1.2.345");
  EXPECT_EQ(i->GetVersionBuild(), 345u);
  auto* list = new InstanceInfoListImpl();
  // The list takes over the creation reference. The count is 1 after new, 2 after GetItem, 1 once
  // the list is released and 0 at the final Release, which the check on got confirms.
  list->Add(i);
  EXPECT_EQ(list->GetCount(), 1u);
  // An index equal to the count is already past the end and gives null.
  EXPECT_EQ(list->GetItem(1), nullptr);
  InstanceInfo* got = list->GetItem(0);
  ASSERT_EQ(got, i);
  list->Release();  // the element lives on with our reference
  EXPECT_STREQ(got->GetInstanceName(), "App_7.1");
  EXPECT_EQ(got->Release(), 0u);

  auto* s = new StringListImpl();
  s->Add("a");
  EXPECT_STREQ(s->GetItem(0), "a");
  EXPECT_EQ(s->GetItem(1), nullptr);
  s->Release();
}

TEST(ConfClientObjects, ValueGettersByType) {
  QVN::KVD::ValuePacket section(nullptr, QVN::KVD::ATTR_STATISTICS);
  section.SetInt32(-5);
  auto* v = new ValueImpl(section);
  // An Int32 value has type 0, which is why a value without content reports -1 and not 0.
  EXPECT_EQ(v->GetType(), 0);
  EXPECT_EQ(v->GetAttributes(), 2u);
  std::int32_t i = 0;
  EXPECT_EQ(v->GetInt32(&i), 0u);
  EXPECT_EQ(i, -5);
  const char* text = "untouched";
  // A getter of the wrong type returns 5 and must not write its output.
  EXPECT_EQ(v->GetString(&text), 5u);
  EXPECT_STREQ(text, "untouched");
  std::uint32_t u = 9;
  EXPECT_EQ(v->GetUInt32(&u), 5u);
  EXPECT_EQ(u, 9u);
  v->SetAttributes(8);
  EXPECT_EQ(v->GetAttributes(), 8u);
  v->Release();

  auto* empty = new ValueImpl();
  EXPECT_EQ(empty->GetType(), -1);
  EXPECT_EQ(empty->GetInt32(&i), 5u);
  empty->Release();

  QVN::KVD::ValuePacket bin;
  // The explicit length 3 keeps the leading zero byte, which would otherwise end the literal at
  // once.
  bin.SetBinary(std::string("\0\1\2", 3));
  auto* b = new ValueImpl(bin);
  const char* data = nullptr;
  std::uint32_t len = 0;
  EXPECT_EQ(b->GetBinary(&data, &len), 0u);
  EXPECT_EQ(std::string(data, len), std::string("\0\1\2", 3));
  b->Release();
}

TEST(ConfClientObjects, AddressesAndHosts) {
  EXPECT_EQ(WithDefaultPort("10.0.0.5"), "10.0.0.5:2056");
  // A port already given is kept; 2056 is added only when none is there.
  EXPECT_EQ(WithDefaultPort("10.0.0.5:3000"), "10.0.0.5:3000");
  EXPECT_EQ(HostOf("127.0.0.1:4000"), "127.0.0.1");
  // The brackets that set an IPv6 host apart from its port are stripped along with the port.
  EXPECT_EQ(HostOf("[::1]:4000"), "::1");
}

TEST(ConfClientObjects, TraceFilterLevelsOnceNamesEachTime) {
  auto* f = new TraceFilterImpl();
  f->AddLogLevel(3);
  f->AddLogLevel(3);
  f->AddInstanceName("A");
  f->AddInstanceName("A");
  f->SetTimeFrom(10);
  const std::string bytes = f->Serialize();
  // The bytes are a copy, so the filter may go before they are parsed.
  f->Release();
  QVN::KVD::GetTraceRequestPacket p;
  ASSERT_TRUE(p.Parse(bytes));
  std::vector<int> levels;
  p.GetLevels(levels);
  // Level 3 was added twice and is kept once, while both equal names below stay.
  EXPECT_EQ(levels, std::vector<int>{3});
  std::vector<std::string> names;
  p.GetInstanceNames(names);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(p.GetTimeFrom(), 10u);
  // The upper time was not set and reads back as 0.
  EXPECT_EQ(p.GetTimeTo(), 0u);
}
