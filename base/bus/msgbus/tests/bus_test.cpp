// The bus against a scripted store on loopback: registration, values of every
// type, group lists, listeners and notifications, keep-alive, traces, the
// store going away and coming back, and bad input from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_store.h"
#include "database_manager.h"
#include "entity_core.h"
#include "group.h"
#include "instance.h"
#include "keep_alive_manager.h"
#include "kvd_watcher.h"
#include "trace_manager.h"
#include "value.h"
#include "variable.h"
#include "testkit/testkit.h"

using namespace QVN;
using namespace QVN::MB;
using msgbustest::Event;
using msgbustest::FakeStore;
using msgbustest::StoredValue;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Runs the real bus container against a scripted store on a loopback port and checks both ends:
// what the bus returns and what the store received. The fixture starts the store, opens the
// container, registers the application and keeps the references that the helpers obtain until
// TearDown. Events are pushed from the store's side and heard by small recording handlers, often
// on other threads, so the tests poll with a time limit where a result arrives later. Settings
// that affect registration must be made on the store before the bus registers.
template <class T>
T* Get(Container* c, const GUID& iid) {
  IBase* out = nullptr;
  if (c->GetInterface(iid, &out) != 0) return nullptr;
  return dynamic_cast<T*>(out);
}

StoredValue U32(std::uint32_t v) {
  StoredValue s;
  s.type = KVD::VT_UINT32;
  s.u32 = v;
  return s;
}
StoredValue I32(std::int32_t v) {
  StoredValue s;
  s.type = KVD::VT_INT32;
  s.i32 = v;
  return s;
}

// A bus container with its services, registered against a fake store.
class BusTest : public ::testing::Test {
 protected:
  // The port is kept in port_ so that a test can stop the store and start it again at the address
  // the bus already uses. Both variables are set before Open creates the container.
  void SetUp() override {
    port_ = testkit::FreePort();
    ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(port_)).c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    ASSERT_EQ(store_.Start(port_), 0u);
  }
  // Unregistering comes first, while the store still runs, and is repeated harmlessly when a test
  // has already done it. Then the held objects, the container and at last the store go.
  void TearDown() override {
    if (instance_) {
      instance_->Unregister();
      instance_->Release();
    }
    for (IBase* o : held_) o->Release();
    if (container_) container_->Release();
    store_.Stop();
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }

  // Kept apart from registering, so that a test can prepare the store or the address first and
  // then check the result of Register itself.
  void Open() {
    container_ = CreateMBContainer();
    ASSERT_NE(container_, nullptr);
    // Not put into held_ like the others, because TearDown must unregister through this pointer
    // before it gives the reference back.
    instance_ = Get<InstanceImpl>(container_, IID_Instance);
    db_ = Hold(Get<DataBaseManagerImpl>(container_, IID_DataBaseManager));
    ka_ = Hold(Get<KeepAliveManagerImpl>(container_, IID_KeepAliveManager));
    trace_ = Hold(Get<TraceManagerImpl>(container_, IID_TraceManager));
    watcher_ = Hold(Get<KVDWatcherImpl>(container_, IID_KVDWatcher));
    ASSERT_TRUE(instance_ && db_ && ka_ && trace_ && watcher_);
  }
  void OpenAndRegister() {
    Open();
    ASSERT_EQ(instance_->Register("App", 1, 0, 0, 0), 0u);
    // Register can return before the store's connection for notifications is ready. Tests push
    // events right after this helper, so it waits for that connection.
    ASSERT_TRUE(store_.WaitNotificationsReady());
  }
  // Takes over the reference that a lookup has handed out, without adding one. The pointer stays
  // usable until TearDown, and null passes through unrecorded.
  template <class T>
  T* Hold(T* p) {
    if (p) held_.push_back(static_cast<IBase*>(p));
    return p;
  }
  GroupImpl* AppGroup() {
    Group* g = nullptr;
    EXPECT_EQ(db_->GetApplicationGroup(&g), 0u);
    return Hold(static_cast<GroupImpl*>(g));
  }
  GroupImpl* Child(Group* parent, const char* name) {
    Group* g = nullptr;
    EXPECT_EQ(parent->GetGroup(name, &g), 0u);
    return Hold(static_cast<GroupImpl*>(g));
  }
  VariableImpl* Var(Group* parent, const char* name) {
    Variable* v = nullptr;
    EXPECT_EQ(parent->GetVariable(name, &v), 0u);
    return Hold(static_cast<VariableImpl*>(v));
  }
  // The value is held even when the read fails, since GetValue also hands out an unset value with
  // result 6. Holding it also keeps two reads comparable by address, because the first object
  // cannot be freed and its address reused.
  ValueImpl* Read(Variable* v, std::uint32_t* result = nullptr) {
    Value* out = nullptr;
    const std::uint32_t r = v->GetValue(&out);
    if (result) *result = r;
    return Hold(static_cast<ValueImpl*>(out));
  }

  int port_ = 0;
  FakeStore store_;
  Container* container_ = nullptr;
  InstanceImpl* instance_ = nullptr;
  DataBaseManagerImpl* db_ = nullptr;
  KeepAliveManagerImpl* ka_ = nullptr;
  TraceManagerImpl* trace_ = nullptr;
  KVDWatcherImpl* watcher_ = nullptr;
  // One entry for each reference, so an object looked up twice stands here twice and is released
  // twice.
  std::vector<IBase*> held_;
};

TEST_F(BusTest, RegistersUnderTheStoresApplicationCodeAndUnregisters) {
  OpenAndRegister();
  InstanceInfo* info = instance_->GetInstanceInfo();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info->GetApplicationName(), "App");
  EXPECT_STREQ(info->GetApplicationCode(), "App_1.0");
  EXPECT_STREQ(info->GetVersion(), "1.0.0.0");
  EXPECT_STREQ(info->GetVersionMajorMinor(), "1.0");
  info->Release();
  // A second registration on the same instance is refused with 7, and the checks below show that
  // the first one goes on working.
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
  GroupImpl* app = AppGroup();
  EXPECT_STREQ(app->GetPath(), "/App_1.0/");
  // The application group is bound at once.
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Bound().count("/App_1.0/") == 1; }));
  EXPECT_FALSE(store_.LastModule().empty());
  EXPECT_EQ(instance_->Unregister(), 0u);
  EXPECT_EQ(store_.Count(KVD::DONE_REQUEST), 1u);
  EXPECT_EQ(instance_->GetInstanceInfo(), nullptr);
  // Unregistering does not make the instance usable again: a new registration needs a new
  // container.
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
}

TEST_F(BusTest, ARefusedInitEndsTheRegistration) {
  // Must be set before Register, which is where the store's refusal is met. The result is the same
  // 7 as for a store that cannot be reached.
  store_.RefuseInit(true);
  Open();
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
  EXPECT_EQ(instance_->GetInstanceInfo(), nullptr);
}

TEST_F(BusTest, NoStoreMeansRegisterFails) {
  // The store from SetUp is stopped and the address moved to another free port before Open, so
  // nothing answers there.
  store_.Stop();
  ::setenv("KVD_LOCAL_ADDRESS", ("127.0.0.1:" + std::to_string(testkit::FreePort())).c_str(), 1);
  Open();
  EXPECT_EQ(instance_->Register("App", 1, 0, 0, 0), 7u);
}


// Records what a listener hears, in order, with the calling thread.
struct Recorder : VariableEventsListener, GroupEventsListener {
  // Guards events and threads, which the bus's threads fill while the test thread reads them. The
  // tests set accept and onChanging between events.
  std::mutex m;
  std::vector<std::string> events;
  std::set<std::thread::id> threads;
  // The answer to every question, for values as well as for creating and removing groups. Reports
  // have no answer and ignore it.
  bool accept = true;
  std::function<void()> onChanging;
  // Counts the questions only, not the reports, so a test can tell that a listener was not asked
  // without searching the log.
  std::atomic<int> asked{0};

  void Note(const std::string& e) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(e);
    threads.insert(std::this_thread::get_id());
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> g(m);
    return events;
  }
  // Finds the type by trying getters in turn, which works because a getter for another type fails.
  // Types not tried here read as a question mark, and a Password gets a prefix that sets it apart
  // from a String.
  static std::string Text(Value* v) {
    if (!v || !v->IsSet()) return "unset";
    std::uint32_t u;
    std::int32_t i;
    const char* s;
    if (v->GetUInt32(&u) == 0) return std::to_string(u);
    if (v->GetInt32(&i) == 0) return std::to_string(i);
    if (v->GetString(&s) == 0) return s;
    if (v->GetPassword(&s) == 0) return std::string("pw:") + s;
    return "?";
  }
  bool OnChangingValue(Variable* var, Value* nv) override {
    ++asked;
    // Runs inside the question, before it is noted and answered, so a test can call back into the
    // bus at the moment it waits for the verdict.
    if (onChanging) onChanging();
    Note(std::string("var-changing ") + var->GetPath() + " " + Text(nv));
    return accept;
  }
  void OnChangeValue(Variable* var, Value* ov, Value* nv) override {
    Note(std::string("var ") + var->GetName() + " " + Text(ov) + "->" + Text(nv));
  }
  bool OnChangingValue(Group* g, Variable* var, Value* nv) override {
    ++asked;
    if (onChanging) onChanging();
    Note(std::string("group-changing ") + g->GetPath() + " " + var->GetName() + " " + Text(nv));
    return accept;
  }
  void OnChangeValue(Group* g, Variable* var, Value* ov, Value* nv) override {
    Note(std::string("group ") + g->GetPath() + " " + var->GetName() + " " + Text(ov) + "->" + Text(nv));
  }
  bool OnCreatingGroup(Group* g, Group* ng, const char* name) override {
    ++asked;
    Note(std::string("creating ") + g->GetPath() + " " + ng->GetPath() + " " + name);
    return accept;
  }
  void OnCreateGroup(Group* g, Group* ng) override { Note(std::string("created ") + g->GetPath() + " " + ng->GetPath()); }
  bool OnRemovingGroup(Group* g, Group* r) override {
    ++asked;
    Note(std::string("removing ") + g->GetPath() + " " + r->GetPath());
    return accept;
  }
  void OnRemoveGroup(Group* g, Group* parent, const char* name) override {
    Note(std::string("removed ") + g->GetPath() + " " + parent->GetPath() + " " + name);
  }
};

TEST(BusContainer, LooksUpItsFiveServicesById) {
  Container* c = CreateMBContainer();
  ASSERT_NE(c, nullptr);
  // A null output is refused with 1 even though the id is known.
  EXPECT_EQ(c->GetInterface(IID_Instance, nullptr), 1u);
  GUID other = IID_Instance;
  // Flips one bit of the last byte, so an id comparison that stops short of the whole GUID would
  // wrongly find the service.
  other.Data4[7] ^= 1;
  IBase* out = nullptr;
  EXPECT_EQ(c->GetInterface(other, &out), 4u);
  EXPECT_EQ(out, nullptr);
  for (const GUID* id : {&IID_Instance, &IID_KeepAliveManager, &IID_DataBaseManager, &IID_TraceManager, &IID_KVDWatcher}) {
    IBase* a = nullptr;
    IBase* b = nullptr;
    ASSERT_EQ(c->GetInterface(*id, &a), 0u);
    ASSERT_EQ(c->GetInterface(*id, &b), 0u);
    EXPECT_EQ(a, b);
    // One reference of the container's, one of each lookup (and more from
    // siblings for the instance).
    EXPECT_GE(a->AddRef(), 4u);
    // Three releases give back the two lookups and the AddRef of the check above. The container's
    // own reference goes with the container.
    a->Release();
    a->Release();
    b->Release();
  }
  c->Release();
}

TEST(BusValues, GettersCheckTheType) {
  // The false makes Ref adopt the reference the object is created with; adding another would leak
  // the value.
  Ref<ValueImpl> v(new ValueImpl(), false);
  EXPECT_FALSE(v->IsSet());
  EXPECT_EQ(v->GetType(), -1);
  v->SetUInt32(7);
  std::int32_t i = 42;
  // The failed getter must leave 42 in place, so that a caller may preset a default and ignore the
  // result.
  EXPECT_EQ(v->GetInt32(&i), 5u);
  EXPECT_EQ(i, 42);
  std::uint32_t u = 0;
  EXPECT_EQ(v->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 7u);
}

TEST(BusNames, OnePathComponentOfTheAllowedCharacters) {
  for (const char* ok : {"Settings", "App_1.0", "a b", "x@y", "[1](2)-<&>!:"}) EXPECT_TRUE(IsValidName(ok)) << ok;
  for (const char* bad : {"", "a/b", "/", "a*b", "a?b"}) EXPECT_FALSE(IsValidName(bad)) << bad;
}

// Takes one value of each type through both directions: from the store through a variable to the
// getters, then through FromPacket and SetValue back into the store.
TEST_F(BusTest, ReadsAndWritesValuesOfEveryType) {
  OpenAndRegister();
  GroupImpl* settings = Child(AppGroup(), "Settings");
  struct Case {
    const char* name;
    StoredValue value;
  };
  std::vector<Case> cases;
  auto add = [&](const char* name, int type, auto set) {
    StoredValue v;
    v.type = type;
    set(v);
    cases.push_back({name, v});
  };
  // The values are picked to expose a wrong width or sign: -(1 << 40) does not fit 32 bits,
  // 0xFFFFFFFF would read as -1 when signed, and 1 << 63 needs the top bit. 1.5 and -2.25 are
  // exact in binary, so plain equality is enough.
  add("i32", KVD::VT_INT32, [](StoredValue& v) { v.i32 = -5; });
  add("i64", KVD::VT_INT64, [](StoredValue& v) { v.i64 = -(1ll << 40); });
  add("u32", KVD::VT_UINT32, [](StoredValue& v) { v.u32 = 0xFFFFFFFFu; });
  add("u64", KVD::VT_UINT64, [](StoredValue& v) { v.u64 = 1ull << 63; });
  add("f", KVD::VT_FLOAT, [](StoredValue& v) { v.f = 1.5f; });
  add("d", KVD::VT_DOUBLE, [](StoredValue& v) { v.d = -2.25; });
  add("s", KVD::VT_STRING, [](StoredValue& v) { v.text = "text"; });
  add("b", KVD::VT_BOOLEAN, [](StoredValue& v) { v.b = true; });
  add("t", KVD::VT_TIME, [](StoredValue& v) { v.t = 1234567890123ull; });
  // The explicit length 3 keeps the zero byte in the middle. Code that treats the data as a C
  // string would return only "a".
  add("bin", KVD::VT_BINARY, [](StoredValue& v) { v.text = std::string("a\0b", 3); });
  add("pw", KVD::VT_PASSWORD, [](StoredValue& v) { v.text = "secret"; });
  for (auto& c : cases) store_.SetValue(std::string("/App_1.0/Settings/") + c.name, c.value);

  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ValueImpl* v = Read(Var(settings, c.name));
    ASSERT_TRUE(v && v->IsSet());
    // Compares the bus's type code with the packet's directly, so the test also fixes that both
    // enumerations use the same numbers.
    EXPECT_EQ(v->GetType(), c.value.type);
    std::int32_t i32;
    std::int64_t i64;
    std::uint32_t u32;
    std::uint64_t u64;
    float f;
    double d;
    bool b;
    const char* s;
    const char* bin;
    std::uint32_t n;
    switch (c.value.type) {
      case KVD::VT_INT32: EXPECT_EQ(v->GetInt32(&i32), 0u); EXPECT_EQ(i32, c.value.i32); break;
      case KVD::VT_INT64: EXPECT_EQ(v->GetInt64(&i64), 0u); EXPECT_EQ(i64, c.value.i64); break;
      case KVD::VT_UINT32: EXPECT_EQ(v->GetUInt32(&u32), 0u); EXPECT_EQ(u32, c.value.u32); break;
      case KVD::VT_UINT64: EXPECT_EQ(v->GetUInt64(&u64), 0u); EXPECT_EQ(u64, c.value.u64); break;
      case KVD::VT_FLOAT: EXPECT_EQ(v->GetFloat(&f), 0u); EXPECT_EQ(f, c.value.f); break;
      case KVD::VT_DOUBLE: EXPECT_EQ(v->GetDouble(&d), 0u); EXPECT_EQ(d, c.value.d); break;
      case KVD::VT_STRING: EXPECT_EQ(v->GetString(&s), 0u); EXPECT_STREQ(s, "text"); break;
      case KVD::VT_BOOLEAN: EXPECT_EQ(v->GetBoolean(&b), 0u); EXPECT_TRUE(b); break;
      case KVD::VT_TIME: EXPECT_EQ(v->GetTime(&u64), 0u); EXPECT_EQ(u64, c.value.t); break;
      case KVD::VT_BINARY:
        EXPECT_EQ(v->GetBinary(&bin, &n), 0u);
        // Built from pointer and size, as a comparison up to the first zero byte would miss the
        // last character.
        EXPECT_EQ(std::string(bin, n), c.value.text);
        break;
      case KVD::VT_PASSWORD: EXPECT_EQ(v->GetPassword(&s), 0u); EXPECT_STREQ(s, "secret"); break;
    }
    // Another type's getter fails and leaves the out-value alone.
    i32 = 99;
    if (c.value.type != KVD::VT_INT32) {
      EXPECT_EQ(v->GetInt32(&i32), 5u);
      EXPECT_EQ(i32, 99);
    }
  }

  // Writing: each value goes back under a new name and reads back equal.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<ValueImpl> v(new ValueImpl(), false);
    // Serves only to carry the value section: the stored value is written into it and FromPacket
    // reads it out, with no request involved.
    KVD::GetValueResponsePacket carrier;
    c.value.To(carrier);
    ASSERT_TRUE(v->FromPacket(carrier));
    const std::string path = std::string("/App_1.0/Written/") + c.name;
    EXPECT_EQ(db_->SetValue(path, v.get()), 0);
    StoredValue got;
    ASSERT_TRUE(store_.GetValue(path, &got));
    EXPECT_EQ(got.type, c.value.type);
    // The String, Binary and Password cases keep their content in text, so it is compared for
    // them. For the numeric, Boolean and Time cases only the type is checked here.
    if (c.value.type >= KVD::VT_STRING && c.value.type != KVD::VT_BOOLEAN && c.value.type != KVD::VT_TIME) {
      EXPECT_EQ(got.text, c.value.text);
    }
  }
  // An unset value cannot be written. The call returns 1, and the value stored at that path by the
  // loop is not the subject any more.
  EXPECT_EQ(db_->SetValue("/App_1.0/Written/i32", Hold(new ValueImpl()) /* unset */), 1);
}

TEST_F(BusTest, ValuesAreCachedButPasswordsAreAskedEveryTime) {
  OpenAndRegister();
  store_.SetValue("/App_1.0/Settings/Level", U32(3));
  StoredValue pw;
  pw.type = KVD::VT_PASSWORD;
  pw.text = "p";
  store_.SetValue("/App_1.0/Settings/Password", pw);
  GroupImpl* settings = Child(AppGroup(), "Settings");
  // While the first lookup's reference is held, a second lookup of the same name gives the same
  // object. Cached values and listeners are therefore shared between callers.
  EXPECT_EQ(Child(AppGroup(), "Settings"), settings);
  Variable* level = Var(settings, "Level");
  EXPECT_STREQ(level->GetPath(), "/App_1.0/Settings/Level");
  Group* bad = nullptr;
  EXPECT_EQ(settings->GetGroup("a/b", &bad), 1u);
  EXPECT_EQ(settings->GetVariable("", reinterpret_cast<Variable**>(&bad)), 1u);
  EXPECT_EQ(level->GetValue(nullptr), 1u);

  // Both reads must return the same object, not just equal ones, and the count below shows that
  // only the first went to the store.
  EXPECT_EQ(Read(level), Read(level));
  EXPECT_EQ(store_.Count(KVD::GET_VALUE_REQUEST), 1u);
  Variable* password = Var(settings, "Password");
  Read(password);
  Read(password);
  // One request for Level and one for each of the two Password reads: 1 + 2 = 3.
  EXPECT_EQ(store_.Count(KVD::GET_VALUE_REQUEST), 3u);

  // A path the store does not know reads as an unset value, cached.
  std::uint32_t r = 1;
  // r starts at 1, so the 0 checked next must come from the read. A missing path is an answer,
  // unlike the 6 of a request that got none.
  ValueImpl* none = Read(Var(settings, "Nothing"), &r);
  EXPECT_EQ(r, 0u);
  EXPECT_FALSE(none->IsSet());
  // A value of another type is refused by the store and the result comes back.
  EXPECT_EQ(db_->SetValue("/App_1.0/Settings/Level", Hold([] {
                            auto* v = new ValueImpl();
                            v->SetInt32(1);
                            return v;
                          }())),
            5);
}

TEST_F(BusTest, AReadWithoutAnswerIsNotCached) {
  OpenAndRegister();
  store_.SetValue("/App_1.0/Settings/Level", U32(3));
  Variable* level = Var(Child(AppGroup(), "Settings"), "Level");
  // An answer that does not read as a packet ends the wait at once.
  store_.AnswerRaw(KVD::GET_VALUE_REQUEST, std::string("\x0b\x00", 2));
  std::uint32_t r = 0;
  // The caller gets an unset value object together with the 6, so the result code is what tells
  // this from a missing path.
  ValueImpl* first = Read(level, &r);
  EXPECT_EQ(r, 6u);
  EXPECT_FALSE(first->IsSet());
  // Only a read that goes to the store again can bring the 3. Had the first value been cached,
  // this one would be unset too.
  ValueImpl* second = Read(level, &r);
  EXPECT_EQ(r, 0u);
  std::uint32_t u = 0;
  EXPECT_EQ(second->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 3u);
}

TEST_F(BusTest, GroupListsAreSortedAndAMissingGroupIsEmpty) {
  OpenAndRegister();
  // Added as b, then a, so that the sorted result cannot come from the order of creation. Group c
  // is never added and exists only through the variable c/y.
  store_.AddGroup("/App_1.0/b/");
  store_.AddGroup("/App_1.0/a/");
  store_.SetValue("/App_1.0/b/x", U32(1));
  store_.SetValue("/App_1.0/c/y", U32(1));
  StringList* list = nullptr;
  ASSERT_EQ(AppGroup()->GetGroupsList(&list), 0u);
  Hold(list);
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_STREQ(list->Get(0), "a");
  EXPECT_STREQ(list->Get(1), "b");
  EXPECT_STREQ(list->Get(2), "c");
  // An index equal to the count is past the end and gives null, so callers may also loop until
  // null.
  EXPECT_EQ(list->Get(3), nullptr);

  StringList* empty = nullptr;
  // A group can be looked up in the bus without existing in the store. Its list is then empty with
  // result 0, not an error.
  ASSERT_EQ(Child(AppGroup(), "Missing")->GetGroupsList(&empty), 0u);
  Hold(empty);
  EXPECT_EQ(empty->GetCount(), 0u);

  // A huge list.
  for (int i = 0; i < 20000; ++i) store_.AddGroup("/Big/g" + std::to_string(i) + "/");
  Group* root = nullptr;
  ASSERT_EQ(db_->GetRootGroup(&root), 0u);
  Hold(root);
  StringList* big = nullptr;
  ASSERT_EQ(Child(root, "Big")->GetGroupsList(&big), 0u);
  Hold(big);
  EXPECT_EQ(big->GetCount(), 20000u);
}

TEST_F(BusTest, OnlyTheHighestListenedEntityIsBound) {
  OpenAndRegister();
  Group* root = nullptr;
  ASSERT_EQ(db_->GetRootGroup(&root), 0u);
  Hold(root);
  // Taken outside /App_1.0/ on purpose: registration has already bound the application's group,
  // and below it no new binding would be seen.
  GroupImpl* other = Child(root, "Other");
  GroupImpl* inner = Child(other, "Inner");
  VariableImpl* x = Var(inner, "x");
  Recorder r;
  // A baseline, since registering has already sent a subscription of its own.
  const auto before = store_.Count(KVD::NOTIFICATIONS_SUBSCRIBE_REQUEST);
  ASSERT_EQ(other->AddListener(&r), 0u);
  ASSERT_EQ(x->AddListener(&r), 0u);
  // Two listeners but one more request: the variable lies below the bound group, whose binding
  // already reports its changes.
  EXPECT_EQ(store_.Count(KVD::NOTIFICATIONS_SUBSCRIBE_REQUEST), before + 1);
  EXPECT_EQ(store_.Bound().count("/Other/"), 1u);
  // The group's last listener goes: the variable binds itself, the group unbinds.
  ASSERT_EQ(other->RemoveListener(&r), 0u);
  EXPECT_EQ(store_.Bound().count("/Other/"), 0u);
  EXPECT_EQ(store_.Bound().count("/Other/Inner/x"), 1u);
  ASSERT_EQ(x->RemoveListener(&r), 0u);
  // The variable's last listener is gone and no group above it is bound, so its own binding must
  // go as well.
  EXPECT_EQ(store_.Bound().count("/Other/Inner/x"), 0u);
  EXPECT_EQ(other->AddListener(nullptr), 1u);
}

TEST_F(BusTest, ChangeQuestionsAreAskedUpTheTree) {
  OpenAndRegister();
  GroupImpl* app = AppGroup();
  GroupImpl* settings = Child(app, "Settings");
  VariableImpl* level = Var(settings, "Level");
  // Two recorders, so that a question to the variable can be told from one to its group.
  Recorder onVar, onGroup;
  ASSERT_EQ(level->AddListener(&onVar), 0u);
  ASSERT_EQ(settings->AddListener(&onGroup), 0u);

  Event e{"/App_1.0/Settings/Level", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, U32(4)};
  bool accepted = false;
  ASSERT_TRUE(store_.AskChanging(e, &accepted));
  EXPECT_TRUE(accepted);
  EXPECT_EQ(onVar.Events(), std::vector<std::string>{"var-changing /App_1.0/Settings/Level 4"});
  EXPECT_EQ(onGroup.Events(), std::vector<std::string>{"group-changing /App_1.0/Settings/ Level 4"});

  // The variable's listener refuses: the groups are not asked.
  onVar.accept = false;
  ASSERT_TRUE(store_.AskChanging(e, &accepted));
  EXPECT_FALSE(accepted);
  // Still 1 from the first round, which shows that the refusal of the variable's listener ended
  // the second round before it reached the group.
  EXPECT_EQ(onGroup.asked.load(), 1);

  // A group created below a listened group; refused, it is not kept.
  onGroup.accept = false;
  Event create{"/App_1.0/Settings/New/", "/App_1.0/", KVD::EVENT_CREATED, KVD::ENTITY_GROUP, {}};
  ASSERT_TRUE(store_.AskChanging(create, &accepted));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(onGroup.Events().back(), "creating /App_1.0/Settings/ /App_1.0/Settings/New/ New");
  // The question had to build an entity for the new group to show it to the listener. After the
  // refusal the path must not resolve to it.
  EntityCore* gone = db_->Lookup("/App_1.0/Settings/New/");
  EXPECT_EQ(gone, nullptr);

  // The root itself may not change.
  Event rootChange{"/", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_GROUP, {}};
  // The store delivers the question and gets a proper answer: AskChanging returns true while the
  // verdict is false.
  ASSERT_TRUE(store_.AskChanging(rootChange, &accepted));
  EXPECT_FALSE(accepted);
  // A question for a path nobody bound is accepted.
  Event unknown{"/Else/x", "/Else/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, U32(1)};
  ASSERT_TRUE(store_.AskChanging(unknown, &accepted));
  EXPECT_TRUE(accepted);
  // The recorders live on this function's stack, so they are taken off before it returns.
  level->RemoveListener(&onVar);
  settings->RemoveListener(&onGroup);
}

TEST_F(BusTest, AVetoListenerMayLookEntitiesUp) {
  OpenAndRegister();
  GroupImpl* app = AppGroup();
  Recorder r;
  // Looks up a group and a variable that the bus does not have yet, from inside the question. This
  // completes only if the bus holds no lock during the round that creating entities needs.
  r.onChanging = [&] {
    Group* g = nullptr;
    Variable* v = nullptr;
    ASSERT_EQ(app->GetGroup("Looked", &g), 0u);
    ASSERT_EQ(g->GetVariable("Up", &v), 0u);
    v->Release();
    g->Release();
  };
  ASSERT_EQ(app->AddListener(&r), 0u);
  Event e{"/App_1.0/Fresh/Var", "/App_1.0/", KVD::EVENT_CREATED, KVD::ENTITY_VARIABLE, U32(1)};
  bool accepted = false;
  // Asked on a second thread, so that the test thread can put a limit on the wait.
  auto f = std::async(std::launch::async, [&] { return store_.AskChanging(e, &accepted); });
  ASSERT_EQ(f.wait_for(seconds(20)), std::future_status::ready);
  EXPECT_TRUE(f.get());
  EXPECT_TRUE(accepted);
  EntityCore* looked = db_->Lookup("/App_1.0/Looked/Up");
  EXPECT_NE(looked, nullptr);
  // Lookup adds a reference, which is given back through Self() because EntityCore is not itself
  // an IBase.
  if (looked) looked->Self()->Release();
  app->RemoveListener(&r);
}

TEST_F(BusTest, ChangeReportsArriveInOrderOnOneThreadVariableFirst) {
  OpenAndRegister();
  GroupImpl* settings = Child(AppGroup(), "Settings");
  VariableImpl* level = Var(settings, "Level");
  Recorder onVar, onGroup;
  ASSERT_EQ(level->AddListener(&onVar), 0u);
  ASSERT_EQ(settings->AddListener(&onGroup), 0u);
  // Hears each change twice, once as the variable's listener and once as the group's, which gives
  // 40 entries for 20 changes and shows their relative order.
  Recorder all;  // both kinds into one log
  ASSERT_EQ(level->AddListener(&all), 0u);
  ASSERT_EQ(settings->AddListener(&all), 0u);
  for (std::uint32_t i = 1; i <= 20; ++i) {
    Event e{"/App_1.0/Settings/Level", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, U32(i)};
    ASSERT_TRUE(store_.TellChange(e));
  }
  // Waiting for the group's recorder is enough for both: the variable's listeners are called
  // before the groups, so onVar has its 20 entries by then.
  ASSERT_TRUE(testkit::WaitFor([&] { return onGroup.Events().size() == 20; }));
  auto ev = onVar.Events();
  ASSERT_EQ(ev.size(), 20u);
  // No read came before, so the cache was empty and the first old value is unset. From then on
  // each old value is the new one of the change before.
  EXPECT_EQ(ev[0], "var Level unset->1");
  EXPECT_EQ(ev[19], "var Level 19->20");
  EXPECT_EQ(onVar.threads.size(), 1u);
  // Both recorders saw the same single thread, and the next check shows that it is not the test's
  // own. Listeners may thus rely on calls of this kind not overlapping.
  EXPECT_EQ(onVar.threads, onGroup.threads);
  EXPECT_NE(*onVar.threads.begin(), std::this_thread::get_id());
  auto mixed = all.Events();
  ASSERT_EQ(mixed.size(), 40u);
  EXPECT_EQ(mixed[0].rfind("var ", 0), 0u);
  EXPECT_EQ(mixed[1].rfind("group ", 0), 0u);
  // The cache holds the last value.
  std::uint32_t u = 0;
  EXPECT_EQ(Read(level)->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 20u);
  // A Password arrives decrypted with the key of the notifications session.
  StoredValue pw;
  pw.type = KVD::VT_PASSWORD;
  pw.text = "hidden";
  Event p{"/App_1.0/Settings/Level", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, pw};
  ASSERT_TRUE(store_.TellChange(p));
  ASSERT_TRUE(testkit::WaitFor([&] { return onVar.Events().size() == 21; }));
  // The old value is the cached 20. The Password is passed to the listener although the cache does
  // not keep it.
  EXPECT_EQ(onVar.Events().back(), "var Level 20->pw:hidden");
  // Group creation and removal reports.
  Group* made = nullptr;
  ASSERT_EQ(settings->GetGroup("Made", &made), 0u);
  Hold(made);
  Event created{"/App_1.0/Settings/Made/", "/App_1.0/", KVD::EVENT_CREATED, KVD::ENTITY_GROUP, {}};
  ASSERT_TRUE(store_.TellChange(created));
  Event removed{"/App_1.0/Settings/Made/", "/App_1.0/", KVD::EVENT_REMOVED, KVD::ENTITY_GROUP, {}};
  ASSERT_TRUE(store_.TellChange(removed));
  // 20 changes, one Password and the two group reports make 23, so the reports stand at indexes 21
  // and 22.
  ASSERT_TRUE(testkit::WaitFor([&] { return onGroup.Events().size() == 23; }));
  EXPECT_EQ(onGroup.Events()[21], "created /App_1.0/Settings/ /App_1.0/Settings/Made/");
  // The removal names the listening group, the parent and the child's name. Here the first two are
  // the same group, because the listener sits on the direct parent.
  EXPECT_EQ(onGroup.Events()[22], "removed /App_1.0/Settings/ /App_1.0/Settings/ Made");
  for (Recorder* r : {&onVar, &all}) level->RemoveListener(r);
  for (Recorder* r : {&onGroup, &all}) settings->RemoveListener(r);
}

struct Alive : KeepAliveHandler {
  bool answer = true;
  // Atomic because the store's question is answered on a thread of the bus while the test reads
  // the count.
  std::atomic<int> asked{0};
  bool IsAlive() override {
    ++asked;
    return answer;
  }
};

TEST_F(BusTest, KeepAliveSubscriptionAndVerdict) {
  OpenAndRegister();
  bool alive = false;
  ASSERT_TRUE(store_.AskKeepAlive(&alive));
  EXPECT_TRUE(alive);  // no handler
  // 14 and 3601 lie just outside the accepted range and are refused with 1. The limits 15 and 3600
  // themselves are accepted further down.
  EXPECT_EQ(ka_->SetInterval(14), 1u);
  EXPECT_EQ(ka_->SetInterval(3601), 1u);
  // With no handler yet, and only refused intervals, nothing has been sent to the store.
  EXPECT_EQ(store_.Count(KVD::KEEP_ALIVE_SUBSCRIBE_REQUEST), 0u);
  Alive a, b;
  b.answer = false;
  EXPECT_EQ(ka_->AddHandler(&a), 0u);
  // 60 is the period in use when no interval has been accepted before.
  EXPECT_EQ(store_.KeepAlivePeriod(), 60u);
  EXPECT_EQ(ka_->AddHandler(&b), 0u);
  // The second handler joins the existing subscription instead of sending another request.
  EXPECT_EQ(store_.Count(KVD::KEEP_ALIVE_SUBSCRIBE_REQUEST), 1u);
  EXPECT_EQ(ka_->SetInterval(15), 0u);
  EXPECT_EQ(store_.KeepAlivePeriod(), 15u);
  EXPECT_EQ(ka_->SetInterval(3600), 0u);
  EXPECT_EQ(store_.KeepAlivePeriod(), 3600u);
  ASSERT_TRUE(store_.AskKeepAlive(&alive));
  // One handler says true and the other false, and a single false makes the verdict false.
  EXPECT_FALSE(alive);
  EXPECT_EQ(a.asked.load(), 1);
  EXPECT_EQ(b.asked.load(), 1);
  EXPECT_EQ(ka_->RemoveHandler(&b), 0u);
  EXPECT_EQ(ka_->RemoveHandler(&a), 0u);
  // Removing a handler that is already gone returns 0, and the count below shows that it sends no
  // second unsubscribe.
  EXPECT_EQ(ka_->RemoveHandler(&a), 0u);
  EXPECT_EQ(store_.Count(KVD::KEEP_ALIVE_UNSUBSCRIBE_REQUEST), 1u);
  EXPECT_EQ(ka_->AddHandler(nullptr), 1u);
}

TEST_F(BusTest, TracesFollowTheLogLevel) {
  OpenAndRegister();
  // The store has no LogLevel yet, so the threshold is 2. All four calls return 0, but level 3 is
  // filtered and only three records arrive.
  for (std::uint32_t level : {0u, 1u, 2u, 3u}) EXPECT_EQ(trace_->SendTrace(level, ("l" + std::to_string(level)).c_str()), 0u);
  auto traces = store_.Traces();
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[2], std::make_pair(2, std::string("l2")));
  // The store reports LogLevel = 3 as UInt32: level 3 goes out.
  Event three{"/App_1.0/Settings/LogLevel", "/App_1.0/", KVD::EVENT_CREATED, KVD::ENTITY_VARIABLE, U32(3)};
  ASSERT_TRUE(store_.TellChange(three));
  // Polled, because the change is delivered on another thread and the threshold moves only once
  // the cached LogLevel has been replaced.
  ASSERT_TRUE(testkit::WaitFor([&] { return trace_->IsEnabled(3); }));
  EXPECT_FALSE(trace_->IsEnabled(4));
  // Stored as Int32 the threshold is 2.
  Event asInt{"/App_1.0/Settings/LogLevel", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, I32(5)};
  ASSERT_TRUE(store_.TellChange(asInt));
  // Level 3 was enabled a moment ago, so its being refused shows that the new value is in place
  // and that the stored 5 was not used as the threshold.
  ASSERT_TRUE(testkit::WaitFor([&] { return !trace_->IsEnabled(3); }));
  EXPECT_TRUE(trace_->IsEnabled(2));
  Event zero{"/App_1.0/Settings/LogLevel", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, U32(0)};
  ASSERT_TRUE(store_.TellChange(zero));
  ASSERT_TRUE(testkit::WaitFor([&] { return !trace_->IsEnabled(1); }));
  // Threshold 0 lets only level 0 through, yet 0xFFFFFFFF is at or above 0xFFFFFFFD and skips the
  // comparison.
  EXPECT_EQ(trace_->SendTrace(0xFFFFFFFFu, "always"), 0u);
  EXPECT_EQ(store_.Traces().back().second, "always");
}

struct Watch : KVDWatcherHandler {
  std::atomic<int> alive{0}, died{0};
  void OnKVDAlive() override { ++alive; }
  void OnKVDDie() override { ++died; }
};

TEST_F(BusTest, TheStoreGoingAwayEndsWaitsAndTheBusComesBack) {
  OpenAndRegister();
  Watch w;
  EXPECT_EQ(watcher_->AddHandler(&w), 0u);
  // Adding the same handler again is accepted without effect: the checks below expect one call for
  // each event, not two.
  EXPECT_EQ(watcher_->AddHandler(&w), 0u);
  EXPECT_EQ(watcher_->AddHandler(nullptr), 1u);
  Alive a;
  ASSERT_EQ(ka_->AddHandler(&a), 0u);
  Group* root = nullptr;
  ASSERT_EQ(db_->GetRootGroup(&root), 0u);
  Hold(root);
  Recorder r;
  // A listener outside the application's group, so that its binding must be restored separately
  // after the restart.
  ASSERT_EQ(Child(root, "Other")->AddListener(&r), 0u);
  store_.SetValue("/App_1.0/Settings/Level", U32(3));
  VariableImpl* level = Var(Child(AppGroup(), "Settings"), "Level");
  // Fills the cache, so that the read at the end can show that the old 3 was dropped.
  ASSERT_TRUE(Read(level)->IsSet());

  // A read that the store never answers ends as soon as the store goes.
  store_.SetValue("/App_1.0/Settings/Slow", U32(1));
  store_.Silence(KVD::GET_VALUE_REQUEST);
  auto waiting = std::async(std::launch::async, [&] {
    Value* v = nullptr;
    const std::uint32_t res = Var(Child(AppGroup(), "Settings"), "Slow")->GetValue(&v);
    if (v) v->Release();
    return res;
  });
  // The read of Level was the first request, so the second is the one for Slow. Stopping earlier
  // could end the connection before that read is waiting.
  ASSERT_TRUE(store_.WaitCount(KVD::GET_VALUE_REQUEST, 2));
  const auto stopped = std::chrono::steady_clock::now();
  store_.Stop();
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(waiting.get(), 6u);
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, seconds(10));
  ASSERT_TRUE(testkit::WaitFor([&] { return w.died.load() == 1; }));
  store_.Silence(KVD::GET_VALUE_REQUEST, false);

  // A value set while the store is away fails, is kept and reaches the store later.
  Ref<ValueImpl> offline(new ValueImpl(), false);
  offline->SetString("later");
  // The result is 6 as for any request without answer, but the value is queued, which the offline
  // count shows.
  EXPECT_EQ(db_->SetValue("/App_1.0/Settings/Offline", offline.get()), 6);
  EXPECT_EQ(db_->OfflineCount(), 1u);

  // The same port as before, since the bus keeps trying the address it was given.
  ASSERT_EQ(store_.Start(port_), 0u);
  ASSERT_TRUE(testkit::WaitFor([&] { return w.alive.load() == 1; }, seconds(30)));
  EXPECT_EQ(w.died.load(), 1);
  StoredValue got;
  // Nothing is polled from here on, so the queued value, the bindings and the keep-alive
  // subscription must all be restored before the watcher hears that the store is alive.
  ASSERT_TRUE(store_.GetValue("/App_1.0/Settings/Offline", &got));
  EXPECT_EQ(got.text, "later");
  EXPECT_EQ(db_->OfflineCount(), 0u);
  auto bound = store_.Bound();
  EXPECT_EQ(bound.count("/App_1.0/"), 1u);
  EXPECT_EQ(bound.count("/Other/"), 1u);
  EXPECT_EQ(store_.KeepAlivePeriod(), 60u);
  // The cache was dropped: the next read asks the new store.
  store_.SetValue("/App_1.0/Settings/Level", U32(8));
  std::uint32_t u = 0;
  EXPECT_EQ(Read(level)->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 8u);
  watcher_->RemoveHandler(&w);
  ka_->RemoveHandler(&a);
}

TEST_F(BusTest, UnregisterEndsAWaitingRead) {
  OpenAndRegister();
  store_.Silence(KVD::GET_VALUE_REQUEST);
  VariableImpl* slow = Var(AppGroup(), "Slow");
  auto waiting = std::async(std::launch::async, [&] {
    Value* v = nullptr;
    const std::uint32_t res = slow->GetValue(&v);
    if (v) v->Release();
    return res;
  });
  // Makes sure the request has reached the silent store, so that Unregister meets a read that is
  // really waiting.
  ASSERT_TRUE(store_.WaitCount(KVD::GET_VALUE_REQUEST, 1));
  instance_->Unregister();
  ASSERT_EQ(waiting.wait_for(seconds(10)), std::future_status::ready);
  // The waiting caller is released with 6, the same result as when the store goes away.
  EXPECT_EQ(waiting.get(), 6u);
}

TEST_F(BusTest, TheNotificationServerTakesOnlyTheStore) {
  OpenAndRegister();
  const std::string address = store_.AppAddress();
  ASSERT_FALSE(address.empty());
  // The second name shows that calling itself KVD does not get a peer in: both attempts must end
  // in a failed authorization.
  for (const char* name : {"Intruder", "KVD"}) {
    SCOPED_TRACE(name);
    xferpeer::ScriptedClient::Options o;
    o.name = name;
    xferpeer::ScriptedClient peer(o);
    peer.Connect(address, "", "");
    ASSERT_TRUE(peer.WaitState(TRANSFERLIB::AuthorizationFailed));
  }
  // The store's own connection still works.
  bool alive = false;
  EXPECT_TRUE(store_.AskKeepAlive(&alive));
}

// The store connects back as soon as it accepts the login, before its answer
// reaches the application: the bus listens from the handshake on, so the
// first attempt is taken.
TEST_F(BusTest, TheConnectionBackIsTakenBeforeTheLoginIsAnswered) {
  // Set before registering, because it changes what the store does during the login.
  store_.ConnectBackBeforeAnswer(true);
  OpenAndRegister();
  const auto states = store_.BackStates();
  ASSERT_FALSE(states.empty());
  // Looks at every state passed through. A refused first attempt followed by a retry would also
  // end in Authorized, so the last state alone would prove nothing.
  for (const auto state : states) {
    EXPECT_NE(state, TRANSFERLIB::ConnectFailed);
    EXPECT_NE(state, TRANSFERLIB::Reconnecting);
  }
  EXPECT_EQ(states.back(), TRANSFERLIB::Authorized);
  bool alive = false;
  EXPECT_TRUE(store_.AskKeepAlive(&alive));
  EXPECT_TRUE(alive);
}

TEST_F(BusTest, MalformedNotificationsAreDropped) {
  OpenAndRegister();
  // Explicit lengths keep the bytes exactly as written, and the last case is an empty message.
  for (const std::string& bad : {std::string("\x14", 1), std::string("\x16\xff\xff\xff\xff", 5), std::string("\xfe", 1),
                                 std::string()}) {
    // Answered at once with a failure, not left for the store to time out.
    std::string answer = "none";
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_FALSE(store_.SendRaw(bad, &answer));
    // The preset text is unchanged, so the failure came without any answer content.
    EXPECT_EQ(answer, "none");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, seconds(15));
  }
  bool alive = false;
  // After four bad messages the same connection must still carry a normal question.
  EXPECT_TRUE(store_.AskKeepAlive(&alive));
  EXPECT_TRUE(alive);
}

TEST_F(BusTest, HandedOutObjectsOutliveTheContainer) {
  OpenAndRegister();
  store_.SetValue("/App_1.0/Settings/Level", U32(5));
  // Kept in a local instead of held_, because held_ is emptied below and this reference has to
  // survive that.
  Group* settings = nullptr;
  ASSERT_EQ(AppGroup()->GetGroup("Settings", &settings), 0u);
  for (IBase* o : held_) o->Release();
  // Cleared so that TearDown does not release the same references again. The container is set to
  // null for the same reason.
  held_.clear();
  container_->Release();
  container_ = nullptr;
  Variable* level = nullptr;
  // The lookup and the read are new work, not cached results, so the group must itself keep alive
  // what it needs to reach the store.
  ASSERT_EQ(settings->GetVariable("Level", &level), 0u);
  Value* v = nullptr;
  ASSERT_EQ(level->GetValue(&v), 0u);
  std::uint32_t u = 0;
  EXPECT_EQ(v->GetUInt32(&u), 0u);
  EXPECT_EQ(u, 5u);
  v->Release();
  level->Release();
  settings->Release();
}

TEST_F(BusTest, StatisticsAreMirroredIntoTheStore) {
  OpenAndRegister();
  GroupImpl* stats = Child(AppGroup(), "Statistics");
  statman::StatisticsVariable* scanned = nullptr;
  ASSERT_EQ(stats->GetStatisticsVariable("Scanned", statman::QVN_DATA_TYPE_UINT32, &scanned), 0u);
  statman::StatisticsVariable* again = nullptr;
  // The name already exists as UInt32, so asking for it as Int64 gives 5. A name with a slash is
  // refused with 1.
  EXPECT_EQ(stats->GetStatisticsVariable("Scanned", statman::QVN_DATA_TYPE_INT64, &again), 5u);
  EXPECT_EQ(stats->GetStatisticsVariable("a/b", statman::QVN_DATA_TYPE_UINT32, &again), 1u);
  scanned->PublishUInt32(17);
  // Polled, as the published value need not have reached the store when PublishUInt32 returns.
  ASSERT_TRUE(testkit::WaitFor([&] {
    StoredValue v;
    return store_.GetValue("/App_1.0/Statistics/Scanned", &v) && v.u32 == 17;
  }));
  scanned->Release();
}

// The settings' results of one second reach the store in one request, whatever the number
// of variables and settings that report in it; each value lands at its own path.
TEST_F(BusTest, OneSecondsStatisticsGoToTheStoreInOneRequest) {
  // Keeps the store from reporting the bus's own writes back, so that the counts below come from
  // the statistics alone.
  store_.NotifyOnSet(false);
  OpenAndRegister();
  GroupImpl* stats = Child(AppGroup(), "Statistics");
  const char* names[] = {"Scanned", "Clean", "Infected", "Spam", "Blocked"};
  std::vector<statman::StatisticsVariable*> vars;
  for (const char* name : names) {
    statman::StatisticsVariable* v = nullptr;
    ASSERT_EQ(stats->GetStatisticsVariable(name, statman::QVN_DATA_TYPE_UINT32, &v), 0u);
    ASSERT_EQ(v->AddSetting("Count", statman::Counter, 1, 0, 0), 0);
    ASSERT_EQ(v->AddSetting("SumForMin", statman::Sum, 60, 60, 1), 0);
    ASSERT_EQ(v->AddSetting("SumForHour", statman::Sum, 3600, 3600, 1), 0);
    ASSERT_EQ(v->AddSetting("SumForDay", statman::Sum, 86400, 86400, 1), 0);
    vars.push_back(v);
  }
  // Each variable gets its own number, from 1 for Scanned to 5 for Blocked, so a value stored at
  // another variable's path would show. After one write the count and the three sums all equal
  // that number.
  for (std::size_t i = 0; i < vars.size(); ++i) vars[i]->WriteUInt32(static_cast<std::uint32_t>(i + 1));
  auto all = [&] {
    for (std::size_t i = 0; i < vars.size(); ++i)
      for (const char* setting : {"Count", "SumForMin", "SumForHour", "SumForDay"}) {
        // For example, Infected is the third name, so /App_1.0/Statistics/Infected_SumForHour must
        // hold 3. There are 5 x 4 = 20 such paths.
        StoredValue v;
        if (!store_.GetValue(std::string("/App_1.0/Statistics/") + names[i] + "_" + setting, &v) ||
            v.u32 != i + 1)
          return false;
      }
    return true;
  };
  ASSERT_TRUE(testkit::WaitFor(all, seconds(20)));
  // Nothing moves: nothing is written.
  std::size_t before = store_.Count(KVD::SET_VALUE_REQUEST);
  // Three seconds cover several rounds of the once-a-second write, which must send nothing while
  // the results stay the same.
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(store_.Count(KVD::SET_VALUE_REQUEST) - before, 0u);
  // Five counts in every second, one request a second.
  before = store_.Count(KVD::SET_VALUE_REQUEST);
  const auto end = std::chrono::steady_clock::now() + seconds(3);
  while (std::chrono::steady_clock::now() < end) {
    for (auto* v : vars) v->WriteUInt32(1);
    std::this_thread::sleep_for(milliseconds(100));
  }
  // Three seconds at one request each, with one more or less depending on where the window begins.
  // A request for each of the 20 results would give far more than 4.
  const std::size_t sets = store_.Count(KVD::SET_VALUE_REQUEST) - before;
  EXPECT_GE(sets, 2u);
  EXPECT_LE(sets, 4u);
  for (auto* v : vars) v->Release();
}

TEST(BusAddress, TheStoresApplicationAddressOrTheEnvironments) {
  const char* old = std::getenv("KVD_LOCAL_ADDRESS");
  // Copied at once, because the pointer from getenv may no longer be valid after the environment
  // is changed.
  const std::string saved = old ? old : "";
  ::unsetenv("KVD_LOCAL_ADDRESS");
  {
    Ref<InstanceImpl> i(new InstanceImpl(nullptr), false);
    // Without the variable the address falls back to this fixed loopback address. Each case uses a
    // new instance in its own scope, created after the environment is set.
    EXPECT_EQ(i->address(), "127.0.0.1:2055");
    // No transfer library: registration fails cleanly.
    EXPECT_EQ(i->Register("App", 1, 0, 0, 0), 7u);
  }
  ::setenv("KVD_LOCAL_ADDRESS", "127.0.0.1:3000", 1);
  {
    Ref<InstanceImpl> i(new InstanceImpl(nullptr), false);
    EXPECT_EQ(i->address(), "127.0.0.1:3000");
  }
  // Puts back what was there before, and removes the variable if there was none, so that later
  // tests see the same environment.
  if (old) ::setenv("KVD_LOCAL_ADDRESS", saved.c_str(), 1);
  else ::unsetenv("KVD_LOCAL_ADDRESS");
}

TEST_F(BusTest, AStoreChangeOfAMirroredValueResetsIt) {
  store_.NotifyOnSet(false);  // the mirror's own writes are not questioned back
  OpenAndRegister();
  GroupImpl* stats = Child(AppGroup(), "Statistics");
  statman::StatisticsVariable* scanned = nullptr;
  ASSERT_EQ(stats->GetStatisticsVariable("Scanned", statman::QVN_DATA_TYPE_UINT32, &scanned), 0u);
  // A maximum makes the reset visible: after 40, writing 3 would leave 40 in place, so a stored 3
  // is possible only if the old maximum is gone.
  ASSERT_EQ(scanned->AddSetting("Max", statman::Maximum, 1, 0, 0), 0);
  scanned->WriteUInt32(40);
  ASSERT_TRUE(testkit::WaitFor([&] {
    StoredValue v;
    return store_.GetValue("/App_1.0/Statistics/Scanned_Max", &v) && v.u32 == 40;
  }, seconds(20)));
  // The console resets the value in the store: the statistics value is reset.
  Event reset{"/App_1.0/Statistics/Scanned_Max", "/App_1.0/", KVD::EVENT_CHANGED, KVD::ENTITY_VARIABLE, U32(0)};
  ASSERT_TRUE(store_.TellChange(reset));
  // Written without a wait, so the reset must already be in effect when TellChange returns. If it
  // came later it could wipe out this 3.
  scanned->WriteUInt32(3);
  EXPECT_TRUE(testkit::WaitFor([&] {
    StoredValue v;
    return store_.GetValue("/App_1.0/Statistics/Scanned_Max", &v) && v.u32 == 3;
  }, seconds(20)));
  // The same after the on-changing round that the store runs first for the change, as the
  // real store does: the round leaves the path's entity in the bus, and the value is still
  // reset.
  scanned->WriteUInt32(50);
  ASSERT_TRUE(testkit::WaitFor([&] {
    StoredValue v;
    return store_.GetValue("/App_1.0/Statistics/Scanned_Max", &v) && v.u32 == 50;
  }, seconds(20)));
  bool accepted = false;
  // The question must be accepted and must not reset anything by itself; the reset belongs to the
  // report that follows.
  ASSERT_TRUE(store_.AskChanging(reset, &accepted));
  EXPECT_TRUE(accepted);
  ASSERT_TRUE(store_.TellChange(reset));
  scanned->WriteUInt32(4);
  // As before, 4 can only appear if the maximum of 50 was reset, this time with an entity for the
  // path present in the bus.
  EXPECT_TRUE(testkit::WaitFor([&] {
    StoredValue v;
    return store_.GetValue("/App_1.0/Statistics/Scanned_Max", &v) && v.u32 == 4;
  }, seconds(20)));
  scanned->Release();
}

}  // namespace
