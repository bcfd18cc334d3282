// The container, instance manager, statistics managers and variables on their
// real threads, with a short timer tick (and once with the library's own
// one-second timer through its export).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "counters/statman.h"
#include "manager.h"
#include "testkit/testkit.h"

namespace {

using namespace QVN::statman;
using namespace std::chrono_literals;

// Keeps each error report as a pair of code and text, in order of arrival. The mutex lets a test
// read the list while another thread reports, and the tests compare the texts word for word, so a
// change of wording in the library shows up here.
struct Errors : StatisticsErrorHandler {
  std::mutex m;
  std::vector<std::pair<std::uint32_t, std::string>> seen;
  void OnError(std::uint32_t code, const char* text) override {
    std::lock_guard<std::mutex> l(m);
    seen.emplace_back(code, text);
  }
  // Calling back() on an empty vector is undefined, so with no report yet this gives code 0 and an
  // empty text, which match none of the codes and messages the tests expect.
  std::pair<std::uint32_t, std::string> Last() {
    std::lock_guard<std::mutex> l(m);
    return seen.empty() ? std::pair<std::uint32_t, std::string>{} : seen.back();
  }
  // Tests take this number before and after a call; the difference shows whether the call reported
  // nothing, once or more than once.
  std::size_t Count() {
    std::lock_guard<std::mutex> l(m);
    return seen.size();
  }
};

// A flat copy of one report, so that a test can examine it after OnValue has returned without
// keeping the value's pointer. The field kind holds the type code, which tells which of the other
// fields carries the value; thread is the thread that delivered it.
struct Seen {
  std::string name;
  int kind;
  std::uint64_t u64;
  std::uint32_t u32;
  std::int64_t i64;
  std::int32_t i32;
  double d;
  std::string s;
  std::thread::id thread;
};

// Collects reports from whichever thread delivers them: the caller's own for published values, the
// result thread for settings. The test reads meanwhile, so both sides take the mutex.
struct Listener : StatisticsVariableEventsListener {
  std::mutex m;
  std::vector<Seen> values;
  std::vector<std::string> removed;
  void OnValue(StatisticsVariable*, const StatisticsValue* v) override {
    std::lock_guard<std::mutex> l(m);
    // Seen is filled by position, so the getters must stay in the order of its fields. The float
    // and bool values are not copied; for a bool report a test can check only the kind.
    values.push_back({v->GetName(), v->GetType(), v->GetUInt64(), v->GetUInt32(), v->GetInt64(), v->GetInt32(), v->GetDouble(),
                      v->GetString(), std::this_thread::get_id()});
  }
  void OnSettingRemoved(StatisticsVariable*, const char* setting) override {
    std::lock_guard<std::mutex> l(m);
    removed.push_back(setting);
  }
  // Returns a copy, so the caller can walk through it without the lock while reports go on
  // arriving. Two calls can give lists of different length; checks that belong together should use
  // one copy.
  std::vector<Seen> Values() {
    std::lock_guard<std::mutex> l(m);
    return values;
  }
  // The values reported under one setting name.
  std::vector<Seen> Named(const std::string& name) {
    // Goes through Values(), which takes the lock itself. Locking m here as well would lock a
    // std::mutex twice on one thread, which is undefined.
    std::vector<Seen> out;
    for (auto& v : Values())
      if (v.name == name) out.push_back(v);
    return out;
  }
};

// A container with a fast tick, its instance manager and one manager "app".
class Statistics : public ::testing::Test {
 protected:
  void SetUp() override {
    // The argument is the length of a tick, so one "second" of a setting lasts about 10 ms here
    // and an interval of 60 takes roughly 0.6 s. The object is reference counted: TearDown gives
    // it back with Release, not with delete.
    container = new ContainerImpl(std::chrono::milliseconds(10));
    ASSERT_EQ(0, container->GetInterface(IID_InstanceManager, &instances));
    ASSERT_EQ(0, instances->GetStatisticsManager("app", &manager));
    ASSERT_EQ(0, manager->AddErrorHandler(&errors));
  }
  void TearDown() override {
    // The references go back from the inside out: variables, manager, instance manager, container.
    // The error handler is taken off while the manager's reference is still held, because errors
    // is a member of the fixture and is destroyed soon after.
    for (auto* v : held) v->Release();
    manager->RemoveErrorHandler(&errors);
    manager->Release();
    instances->Release();
    container->Release();
  }
  // The reference goes into held and TearDown releases it, so a test must not release what it gets
  // here. Tests that need a variable's reference gone earlier call GetStatisticsVariable
  // themselves.
  StatisticsVariable* Var(const char* name, int type) {
    StatisticsVariable* v = nullptr;
    EXPECT_EQ(0, manager->GetStatisticsVariable(name, type, &v));
    if (v) held.push_back(v);
    return v;
  }

  Container* container = nullptr;
  InstanceManager* instances = nullptr;
  StatisticsManager* manager = nullptr;
  Errors errors;
  std::vector<StatisticsVariable*> held;
};

// The result codes expected throughout these tests are 0 for success, 1 for an invalid parameter
// or name, 2 for not found, 4 for an unknown interface, 5 for a type mismatch and 6 for an
// operation the type does not support.
TEST_F(Statistics, ContainerLookupAndSharedObjects) {
  // The address 0x1 is a marker that is compared but not dereferenced. It tells an output left
  // alone from one set to null: an unknown interface must leave it as it was, while a bad manager
  // name must overwrite it with null.
  InstanceManager* out = reinterpret_cast<InstanceManager*>(0x1);
  EXPECT_EQ(1, container->GetInterface(IID_InstanceManager, nullptr));
  GUID other = IID_InstanceManager;
  // Flips one bit in the last byte of the identifier, so a lookup that compared only the leading
  // part would wrongly find the interface.
  other.Data4[7] ^= 1;
  EXPECT_EQ(4, container->GetInterface(other, &out));
  EXPECT_EQ(reinterpret_cast<InstanceManager*>(0x1), out);

  InstanceManager* again = nullptr;
  ASSERT_EQ(0, container->GetInterface(IID_InstanceManager, &again));
  EXPECT_EQ(instances, again);
  again->Release();

  StatisticsManager* same = nullptr;
  ASSERT_EQ(0, instances->GetStatisticsManager("app", &same));
  EXPECT_EQ(manager, same);
  EXPECT_STREQ("app", same->GetName());
  same->Release();

  StatisticsManager* bad = reinterpret_cast<StatisticsManager*>(0x1);
  EXPECT_EQ(1, instances->GetStatisticsManager("a,b", &bad));
  EXPECT_EQ(nullptr, bad);
  EXPECT_EQ(1, instances->GetStatisticsManager("", &bad));

  StatisticsManager* second = nullptr;
  ASSERT_EQ(0, instances->GetStatisticsManager("Second (2)", &second));
  StringList* names = nullptr;
  ASSERT_EQ(0, instances->GetStatisticsManagerNames(&names));
  ASSERT_EQ(2u, names->GetCount());
  // Collected in a set because the order of the names is not part of what is checked.
  std::set<std::string> got{names->GetAt(0), names->GetAt(1)};
  EXPECT_EQ((std::set<std::string>{"app", "Second (2)"}), got);
  EXPECT_EQ(nullptr, names->GetAt(2));
  names->Release();
  second->Release();
  // The test's own reference is already released, yet the name is still found, so the instance
  // manager keeps the manager until it is removed by name. The second removal finds nothing and
  // gives 2.
  EXPECT_EQ(0, instances->RemoveStatisticsManager("Second (2)"));
  EXPECT_EQ(2, instances->RemoveStatisticsManager("Second (2)"));
}

TEST_F(Statistics, VariableNamesTypesAndTheirReports) {
  struct {
    const char* name;
    bool valid;
  } names[] = {{"Requests", true},     {"Scan_Objects", true}, {"a b\t@<>&!.[]()-/", true},
               {"", false},            {"a,b", false},         {"a:b", false},
               {"caf\xC3\xA9", false}, {"x=1", false}};
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    StatisticsVariable* v = reinterpret_cast<StatisticsVariable*>(0x1);
    // A valid name must add no report, so the count is compared with this one. For an invalid name
    // the last report's code and full text are checked instead.
    std::size_t before = errors.Count();
    int rc = manager->GetStatisticsVariable(n.name, QVN_DATA_TYPE_UINT32, &v);
    if (n.valid) {
      EXPECT_EQ(0, rc);
      ASSERT_NE(nullptr, v);
      EXPECT_STREQ(n.name, v->GetName());
      v->Release();
      EXPECT_EQ(before, errors.Count());
    } else {
      EXPECT_EQ(1, rc);
      EXPECT_EQ(nullptr, v);
      EXPECT_EQ(1u, errors.Last().first);
      EXPECT_EQ(std::string("Statistics Manager app: StatisticsManagerImpl::GetStatisticsVariable() - "
                            "incorrect variable name ") + n.name + ".",
                errors.Last().second);
    }
  }

  StatisticsVariable* first = Var("Typed", QVN_DATA_TYPE_INT64);
  StatisticsVariable* other = nullptr;
  // Asking for an existing name with another type gives 5 but still hands out the existing
  // variable, with its first type and a reference of its own. The caller has to release it despite
  // the error code.
  EXPECT_EQ(5, manager->GetStatisticsVariable("Typed", QVN_DATA_TYPE_DOUBLE, &other));
  EXPECT_EQ(first, other);
  EXPECT_EQ(QVN_DATA_TYPE_INT64, other->GetType());
  other->Release();
  int type = -1;
  EXPECT_EQ(0, manager->GetVariableType("Typed", &type));
  EXPECT_EQ(QVN_DATA_TYPE_INT64, type);
  // Asking for the type of an unknown name does not create the variable; the count of four below
  // would otherwise be five.
  EXPECT_EQ(2, manager->GetVariableType("Untyped", &type));

  StringList* list = nullptr;
  // The loop released its three valid variables, and they are still listed: the manager holds them
  // itself. The rejected names left no entry behind.
  ASSERT_EQ(0, manager->GetVariableNames(&list));
  EXPECT_EQ(4u, list->GetCount());  // the three valid names and "Typed"
  EXPECT_EQ(nullptr, list->GetAt(list->GetCount()));
  list->Release();
}

TEST_F(Statistics, RemovingVariablesAndHandlers) {
  StatisticsVariable* v = nullptr;
  ASSERT_EQ(0, manager->GetStatisticsVariable("Gone", QVN_DATA_TYPE_UINT32, &v));
  v->Release();
  EXPECT_EQ(0, manager->RemoveStatisticsVariable("Gone"));
  // An unknown name is not a success.
  EXPECT_EQ(2, manager->RemoveStatisticsVariable("Gone"));
  EXPECT_EQ(2u, errors.Last().first);
  EXPECT_EQ("Statistics Manager app: StatisticsManagerImpl::GetStatisticsVariable() - variable Gone "
            "was not found.",
            errors.Last().second);
  int type;
  EXPECT_EQ(2, manager->GetVariableType("Gone", &type));

  EXPECT_EQ(1, manager->AddErrorHandler(nullptr));
  EXPECT_EQ("Statistics Manager app: StatisticsManagerImpl::AddErrorHandler() - invalid parameter.",
            errors.Last().second);
  EXPECT_EQ(1, manager->RemoveErrorHandler(nullptr));
  EXPECT_EQ("Statistics Manager app: StatisticsManagerImpl::RemoveErrorHandler() - invalid parameter.",
            errors.Last().second);
  EXPECT_EQ(0, manager->AddErrorHandler(&errors));  // again: no second call per report
  Errors other;
  // Removing a handler that was not added counts as success, unlike removing an unknown variable,
  // which gives 2.
  EXPECT_EQ(0, manager->RemoveErrorHandler(&other));
  std::size_t before = errors.Count();
  manager->RemoveStatisticsVariable("nothing");
  EXPECT_EQ(before + 1, errors.Count());
}

TEST_F(Statistics, SettingNamesTypesAndWriteMismatch) {
  StatisticsVariable* v = Var("Scan_Count", QVN_DATA_TYPE_INT32);
  // The underscore is accepted in the variable's name and refused in the setting's, so the two
  // names need separate checks.
  EXPECT_EQ(1, v->AddSetting("Per_Minute", Sum, 1, 0, 0));
  EXPECT_EQ(1u, errors.Last().first);
  EXPECT_EQ("Variable Scan_Count: StatisticsVariableImpl::AddSetting() - incorrect setting name "
            "\"Per_Minute\".",
            errors.Last().second);
  EXPECT_EQ(1, v->AddSetting("", Sum, 1, 0, 0));

  v->WriteFloat(1.5f);
  EXPECT_EQ(5u, errors.Last().first);
  EXPECT_EQ("Variable Scan_Count: StatisticsVariableImpl::WriteFloat() - variable type mismatch. "
            "Variable type is QVN_DATA_TYPE_INT32",
            errors.Last().second);
  StatisticsVariable* u = Var("Bytes", QVN_DATA_TYPE_UINT64);
  // The types must match exactly: a 32-bit value is refused by a 64-bit variable although it would
  // fit. The mismatch is observed through the error handler.
  u->WriteUInt32(1);
  EXPECT_EQ("Variable Bytes: StatisticsVariableImpl::WriteUInt32() - variable type mismatch. "
            "Variable type is QVN_DATA_TYPE_UINT64",
            errors.Last().second);

  // A type without settings: refuses settings and writes, publishes fine.
  StatisticsVariable* text = Var("FullVersionInfo", 6);
  EXPECT_EQ(6, text->AddSetting("Sum", Sum, 1, 0, 0));
  EXPECT_EQ(6u, errors.Last().first);
  EXPECT_EQ("Variable FullVersionInfo: StatisticsVariableImpl::AddSetting() - operation is not support "
            "for this variable type \"Sum\".",
            errors.Last().second);
  text->WriteUInt64(3);
  EXPECT_EQ("Variable FullVersionInfo: StatisticsVariableImpl::WriteUInt64() - variable type mismatch. "
            "Variable type is QVN_DATA_TYPE_UNKNOWN",
            errors.Last().second);
  Listener l;
  EXPECT_EQ(0, text->AddEventsListener(&l));
  text->PublishString("1.2.3.4");
  ASSERT_EQ(1u, l.Values().size());
  EXPECT_EQ("1.2.3.4", l.Values()[0].s);
  EXPECT_EQ(6, l.Values()[0].kind);
  // The listener is a local object while the variable is held until TearDown, so it has to leave
  // before the test ends.
  EXPECT_EQ(0, text->RemoveEventsListener(&l));

  EXPECT_EQ(1, v->AddEventsListener(nullptr));
  EXPECT_EQ("Variable Scan_Count: StatisticsVariableImpl::AddEventsListener() - invalid parameter.",
            errors.Last().second);
  EXPECT_EQ(1, v->RemoveEventsListener(nullptr));
  EXPECT_EQ("Variable Scan_Count: StatisticsVariableImpl::RemoveEventsListener() - invalid parameter.",
            errors.Last().second);
  // This listener was not added to this variable, and the removal still succeeds.
  EXPECT_EQ(0, v->RemoveEventsListener(&l));
}

TEST_F(Statistics, PublishedValuesReachListenersAtOnceOnCallerThread) {
  StatisticsVariable* v = Var("Load", QVN_DATA_TYPE_DOUBLE);
  Listener a, b;
  ASSERT_EQ(0, v->AddEventsListener(&a));
  // Adding the same listener twice must not double its reports: four publishes give four values
  // below, not eight.
  ASSERT_EQ(0, v->AddEventsListener(&a));
  ASSERT_EQ(0, v->AddEventsListener(&b));
  // Publishing is not bound to the variable's type: this double variable passes on a string, a
  // double, an integer and a bool, each report carrying the kind of its own value. The name is
  // empty because no setting produced it, and no wait is needed because delivery happens within
  // the call.
  v->PublishString("busy");
  v->PublishDouble(0.25);
  v->PublishInt32(-7);
  v->PublishBool(true);
  auto got = a.Values();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(6, got[0].kind);
  EXPECT_EQ("", got[0].name);
  EXPECT_EQ("busy", got[0].s);
  EXPECT_EQ(5, got[1].kind);
  EXPECT_EQ(0.25, got[1].d);
  EXPECT_EQ(0, got[2].kind);
  EXPECT_EQ(-7, got[2].i32);
  EXPECT_EQ(7, got[3].kind);
  for (auto& s : got) EXPECT_EQ(std::this_thread::get_id(), s.thread);
  EXPECT_EQ(4u, b.Values().size());
}

TEST_F(Statistics, SettingResultsComeFromResultThreadEveryInterval) {
  StatisticsVariable* v = Var("Served", QVN_DATA_TYPE_UINT32);
  Listener l;
  ASSERT_EQ(0, v->AddEventsListener(&l));
  ASSERT_EQ(0, v->AddSetting("Counter", Counter, 1, 0, 0));
  ASSERT_EQ(0, v->AddSetting("Total", Counter, 3, 0, 0));
  for (int i = 0; i < 5; ++i) v->WriteUInt32(2);
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Named("Total").size() >= 3; }, 20s));
  // "Counter" reports every tick; "Total", which stands still after the writes, at its
  // first tick, where it moved, and every third (one snapshot of both).
  std::vector<Seen> counter, total;
  const auto all = l.Values();
  for (const auto& s : all) (s.name == "Counter" ? counter : total).push_back(s);
  // At rest "Counter" reports three times for each report of "Total". With Total at ticks 1, 3 and
  // 6 that is 6 + 4 >= 2 * 3. If the writes spread over ticks 1 to 3, Total reports at each of
  // them, and 3 + 4 >= 6 still holds; the 4 allows for that start.
  EXPECT_GE(counter.size() + 4, 2 * total.size());
  EXPECT_EQ(10u, counter.back().u32);
  EXPECT_EQ(10u, total.back().u32);
  for (auto& s : all) {
    EXPECT_NE(std::this_thread::get_id(), s.thread);
    EXPECT_EQ(QVN_DATA_TYPE_UINT32, s.kind);
  }

  StringList* names = nullptr;
  ASSERT_EQ(0, v->GetSettingNames(&names));
  EXPECT_EQ(2u, names->GetCount());
  names->Release();

  EXPECT_EQ(0, v->RemoveSetting("Total"));
  // Checked without a wait, so the listener must have been told by the time RemoveSetting returns.
  EXPECT_EQ(std::vector<std::string>{"Total"}, l.removed);
  EXPECT_EQ(2, v->RemoveSetting("Total"));
  EXPECT_EQ("Variable Served: StatisticsVariableImpl::RemoveSetting() - setting Total was not found.",
            errors.Last().second);
  EXPECT_EQ(2, v->ResetSetting("Total"));
  EXPECT_EQ("Variable Served: StatisticsVariableImpl::ResetSetting() - setting Total was not found.",
            errors.Last().second);
  EXPECT_EQ(0, v->RemoveEventsListener(&l));
}

// A listener of several variables hears once per step that the step's results were all
// delivered, after them, so that it can hand a second's results on together; a listener
// that left every variable hears nothing more.
TEST_F(Statistics, EachStepEndsOnceForEveryListenerAfterItsResults) {
  // Notes how many values had arrived at each end of a step. It uses the same mutex as OnValue, so
  // the count fits the list.
  struct StepListener : Listener {
    std::vector<std::size_t> ends;  // how many values had come at each end
    void OnStepDelivered() override {
      std::lock_guard<std::mutex> l(m);
      ends.push_back(values.size());
    }
    std::vector<std::size_t> Ends() {
      std::lock_guard<std::mutex> l(m);
      return ends;
    }
  };
  StatisticsVariable* a = Var("Scanned", QVN_DATA_TYPE_UINT32);
  StatisticsVariable* b = Var("Infected", QVN_DATA_TYPE_UINT32);
  StepListener l;
  ASSERT_EQ(0, a->AddEventsListener(&l));
  // The listener is on two variables but must hear one end per step. One end per variable would
  // give a second end with no new values, and the check for at least two would fail.
  ASSERT_EQ(0, b->AddEventsListener(&l));
  ASSERT_EQ(0, a->AddSetting("Count", Counter, 1, 0, 0));
  ASSERT_EQ(0, b->AddSetting("Count", Counter, 1, 0, 0));
  ASSERT_EQ(0, b->AddSetting("SumForMin", Sum, 60, 60, 1));
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Ends().size() >= 5; }, 20s));
  ASSERT_EQ(0, a->RemoveEventsListener(&l));
  ASSERT_EQ(0, b->RemoveEventsListener(&l));
  const std::vector<std::size_t> ends = l.Ends();
  const std::size_t values = l.Values().size();
  // Each step brings both counts (and the minute's sum at its first second) before its end.
  std::size_t before = 0;
  // With ends at 3, 5, 7, 9 and 11 the steps brought 3, 2, 2, 2 and 2 values: the two counts each
  // time, and the minute's sum in the first.
  for (std::size_t i = 0; i < ends.size(); ++i) {
    EXPECT_GE(ends[i] - before, 2u) << "step " << i;
    EXPECT_LE(ends[i] - before, 3u) << "step " << i;
    before = ends[i];
  }
  // (A step under way while the listener left may have brought values without its end.)
  EXPECT_LE(values - ends.back(), 3u);
  // About ten ticks at 10 ms, enough for a wrongly continued delivery to show as a further end.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ends.size(), l.Ends().size());
}

TEST_F(Statistics, AddingASettingAgainRestartsItAndResetClearsIt) {
  StatisticsVariable* v = Var("Mail", QVN_DATA_TYPE_INT64);
  Listener l;
  ASSERT_EQ(0, v->AddEventsListener(&l));
  ASSERT_EQ(0, v->AddSetting("Counter", Counter, 1, 0, 0));
  v->WriteInt64(40);
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto c = l.Named("Counter");
    return !c.empty() && c.back().i64 == 40;
  }));
  // The second call replaces the setting instead of adding another: one name remains, and the
  // running total starts again. The write of 2 must therefore be reported as 2, not 42.
  ASSERT_EQ(0, v->AddSetting("Counter", Counter, 1, 0, 0));
  StringList* names = nullptr;
  ASSERT_EQ(0, v->GetSettingNames(&names));
  EXPECT_EQ(1u, names->GetCount());
  names->Release();
  v->WriteInt64(2);
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Named("Counter").back().i64 == 2; }));

  // The setting stays and only its total is cleared, so the next write gives 5, not 7. The list of
  // reports is not empty by now, which is why back() needs no check here.
  ASSERT_EQ(0, v->ResetSetting("Counter"));
  v->WriteInt64(5);
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Named("Counter").back().i64 == 5; }));
  EXPECT_EQ(0, v->RemoveEventsListener(&l));
}

// Many writer threads; every value is counted exactly once.
TEST_F(Statistics, ConcurrentWritersAreAllCounted) {
  StatisticsVariable* v = Var("Requests", QVN_DATA_TYPE_UINT64);
  Listener l;
  ASSERT_EQ(0, v->AddEventsListener(&l));
  ASSERT_EQ(0, v->AddSetting("Counter", Counter, 1, 0, 0));
  ASSERT_EQ(0, v->AddSetting("Sum", Sum, 1, 0, 0));
  ASSERT_EQ(0, v->AddSetting("Max", Maximum, 1, 0, 0));
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([v, t] {
      // Thread t writes t + 1 two thousand times, so the total is 2000 * 36 = 72000 and the
      // largest value is 8. A single lost or doubled write changes the total.
      for (int i = 0; i < 2000; ++i) v->WriteUInt64(static_cast<std::uint64_t>(t + 1));
    });
  // Settings come and go meanwhile.
  for (int i = 0; i < 50; ++i) {
    v->AddSetting("Temp", Average, 1, 1, 3);
    v->RemoveSetting("Temp");
  }
  for (auto& w : writers) w.join();
  const std::uint64_t total = 2000ull * (1 + 2 + 3 + 4 + 5 + 6 + 7 + 8);
  ASSERT_TRUE(testkit::WaitFor([&] {
    auto c = l.Named("Counter");
    auto s = l.Named("Sum");
    return !c.empty() && c.back().u64 == total && !s.empty() && s.back().u64 == total;
  }, 20s));
  EXPECT_EQ(8u, l.Named("Max").back().u64);
  EXPECT_EQ(0, v->RemoveEventsListener(&l));
}

// Releasing everything while results are being produced.
TEST(StatisticsLifecycle, TearDownWhileReporting) {
  for (int round = 0; round < 3; ++round) {
    Container* c = new ContainerImpl(std::chrono::milliseconds(2));
    InstanceManager* im = nullptr;
    ASSERT_EQ(0, c->GetInterface(IID_InstanceManager, &im));
    Listener l;
    std::vector<StatisticsManager*> managers;
    for (const char* name : {"one", "two"}) {
      StatisticsManager* m = nullptr;
      ASSERT_EQ(0, im->GetStatisticsManager(name, &m));
      managers.push_back(m);
      for (const char* var : {"a", "b", "c"}) {
        StatisticsVariable* v = nullptr;
        ASSERT_EQ(0, m->GetStatisticsVariable(var, QVN_DATA_TYPE_INT32, &v));
        v->AddEventsListener(&l);
        v->AddSetting("Counter", Counter, 1, 0, 0);
        v->AddSetting("Max", Maximum, 1, 2, 3);
        v->WriteInt32(1);
        // The variable goes on reporting after this, because its manager keeps it.
        v->Release();
      }
    }
    // Two managers with three variables of two settings each make twelve, so reporting is well
    // under way when the teardown starts.
    ASSERT_TRUE(testkit::WaitFor([&] { return l.Values().size() >= 12; }));
    // Removes the manager by name while the test still holds a reference to it, so it has to stay
    // usable until the Release below. The listener is not taken off; it lives until the end of the
    // round, after the container's release.
    EXPECT_EQ(0, im->RemoveStatisticsManager("one"));
    for (auto* m : managers) m->Release();
    im->Release();
    c->Release();
  }
}

// The library as the store and the bus load it: by path, through its export,
// with its own one-second timer.
TEST(StatisticsLibrary, ExportedContainerReportsOnceASecond) {
  // RTLD_NOW resolves the library's functions at once, so a missing one fails here with a message
  // instead of at its first call. RTLD_LOCAL keeps its symbols from serving libraries loaded
  // later.
  void* lib = ::dlopen(testkit::BuildFile("libcounters.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << ::dlerror();
  auto create = reinterpret_cast<Container* (*)()>(::dlsym(lib, "CreateSMContainer"));
  ASSERT_NE(nullptr, create);
  Container* c = create();
  ASSERT_NE(nullptr, c);
  InstanceManager* im = nullptr;
  ASSERT_EQ(0, c->GetInterface(IID_InstanceManager, &im));
  StatisticsManager* m = nullptr;
  ASSERT_EQ(0, im->GetStatisticsManager("KVD_1.0", &m));
  StatisticsVariable* v = nullptr;
  ASSERT_EQ(0, m->GetStatisticsVariable("Connections", QVN_DATA_TYPE_UINT32, &v));
  Listener l;
  ASSERT_EQ(0, v->AddEventsListener(&l));
  ASSERT_EQ(0, v->AddSetting("Counter", Counter, 1, 0, 0));
  v->WriteUInt32(3);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(testkit::WaitFor([&] { return l.Values().size() >= 2; }, 20s));
  // Two reports take at least one whole second between them.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
  EXPECT_EQ("Counter", l.Values()[0].name);
  EXPECT_EQ(3u, l.Values()[0].u32);
  v->RemoveEventsListener(&l);
  v->Release();
  m->Release();
  im->Release();
  // A count of 0 shows that the variable, manager and instance manager left no reference to the
  // container. That matters before dlclose, since an object outliving the unload would have its
  // code taken away.
  EXPECT_EQ(0u, c->Release());
  ::dlclose(lib);
}

}  // namespace
