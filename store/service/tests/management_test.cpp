// The store program's management address end to end: confstore runs in its
// own runtime root on free ports and the store client logs in and drives it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"
#include "xferpeer/xferpeer.h"

using namespace QVN::MS;
using namespace std::chrono_literals;

namespace {

// The store program in the test's root (the one store fixture), root's
// password the test's own.
testkit::StoreOptions StoreSetup() {
  testkit::StoreOptions o;
  o.password = "s3cret-test";
  return o;
}

template <class T>
T* Get(Container* c, const GUID& id) {
  QVN::IBase* b = nullptr;
  EXPECT_EQ(c->GetInterface(id, &b), 0u);
  return static_cast<T*>(b);
}

class Console {
 public:
  Console() {
    container_ = CreateContainer();
    sync = Get<SyncClient>(container_, IID_SyncClient);
  }
  ~Console() {
    if (sync) {
      sync->Disconnect();
      sync->Release();
    }
    if (container_) container_->Release();
  }
  std::vector<std::string> Variables(const std::string& path, std::uint32_t* result) {
    StringList* l = nullptr;
    *result = sync->GetVariablesList(path.c_str(), &l);
    return Names(l);
  }
  std::vector<std::string> Groups(const std::string& path, std::uint32_t* result) {
    StringList* l = nullptr;
    *result = sync->GetGroupsList(path.c_str(), &l);
    return Names(l);
  }
  SyncClient* sync = nullptr;

 private:
  static std::vector<std::string> Names(StringList* l) {
    std::vector<std::string> out;
    if (!l) return out;
    for (std::uint32_t i = 0; i < l->GetCount(); ++i) out.push_back(l->GetItem(i));
    l->Release();
    return out;
  }
  Container* container_ = nullptr;
};

// Counts the occurrences of a text.
std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ManagementTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(store.Start()) << store.process().Output(); }
  testkit::TempRoot root;
  testkit::Store store{root, StoreSetup()};
};

TEST_F(ManagementTest, LoginIsCheckedAndRefusalsAreLoggedWithoutThePassword) {
  {
    Console wrong;
    EXPECT_EQ(wrong.sync->Connect(store.Remote().c_str(), "root", "not-the-password"), 8u);
    EXPECT_EQ(wrong.sync->CreateGroup("/Refused/"), 6u);
  }
  {
    Console nobody;
    EXPECT_EQ(nobody.sync->Connect(store.Remote().c_str(), "../root", "s3cret-test"), 8u);
  }
  Console console;
  ASSERT_EQ(console.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  std::uint32_t r = 1;
  console.Groups("/", &r);
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_NE(out.find("login of user 'root' from address '"), std::string::npos) << out;
  EXPECT_EQ(out.find("not-the-password"), std::string::npos);
  EXPECT_NE(out.find("Username 'root'"), std::string::npos);
  // Consoles that go are no crashed applications.
  EXPECT_EQ(out.find("crashed!"), std::string::npos) << out;
  EXPECT_EQ(out.find("unexpected shutdown!"), std::string::npos) << out;
}

// Users are run through the management address: root's password can be
// changed there (and the next log-in needs it), its level cannot.
TEST_F(ManagementTest, RootPasswordChangesThroughTheManagementAddress) {
  {
    Console c;
    ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
    EXPECT_EQ(c.sync->SetPasswordValue("/KVD_1.0/Security/Users/root/Password", "n3w-secret", 0), 0u);
    EXPECT_EQ(c.sync->SetUInt32Value("/KVD_1.0/Security/Users/root/UserLevel", 1, 0), 8u);
  }
  Console old;
  EXPECT_EQ(old.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 8u);
  Console fresh;
  ASSERT_EQ(fresh.sync->Connect(store.Remote().c_str(), "root", "n3w-secret"), 0u);
  Value* v = nullptr;
  ASSERT_EQ(fresh.sync->GetValue("/KVD_1.0/Security/Users/root/UserLevel", &v), 0u);
  std::uint32_t level = 9;
  EXPECT_EQ(v->GetUInt32(&level), 0u);
  EXPECT_EQ(level, 0u);
  v->Release();
}

TEST_F(ManagementTest, GroupsVariablesAttributesAndAudit) {
  Console c;
  ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  SyncClient* s = c.sync;
  EXPECT_EQ(s->CreateGroup("/Console/Deep/"), 0u);
  EXPECT_EQ(s->CreateGroup("/Console/Deep/"), 3u);
  std::uint32_t r = 1;
  EXPECT_EQ(c.Groups("/Console/", &r), std::vector<std::string>{"Deep"});
  EXPECT_EQ(r, 0u);

  // Values through the application requests, then the variable list sorted.
  EXPECT_EQ(s->SetInt32Value("/Console/b", -5, 0), 0u);
  EXPECT_EQ(s->SetStringValue("/Console/a", "text", 0), 0u);
  EXPECT_EQ(c.Variables("/Console/", &r), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r, 0u);
  EXPECT_TRUE(c.Variables("/Console/Deep/", &r).empty());
  EXPECT_EQ(r, 0u);
  c.Variables("/Console/a", &r);
  EXPECT_EQ(r, 5u);
  c.Variables("/Missing/", &r);
  EXPECT_EQ(r, 2u);
  Value* v = nullptr;
  ASSERT_EQ(s->GetValue("/Console/b", &v), 0u);
  std::int32_t n = 0;
  EXPECT_EQ(v->GetInt32(&n), 0u);
  EXPECT_EQ(n, -5);
  v->Release();

  // Attributes: a real change, the same again, the wrong kind.
  EXPECT_EQ(s->SetAttributes("/Console/b", 2), 0u);
  EXPECT_EQ(s->SetAttributes("/Console/b", 2), 0u);
  EXPECT_EQ(s->SetAttributes("/Console/", 2), 5u);
  EXPECT_EQ(s->SetAttributes("/Console/none", 2), 2u);

  // Statistics reset: only numbers marked as statistics.
  EXPECT_EQ(s->ResetStatisticsVariable("/Console/b"), 0u);
  ASSERT_EQ(s->GetValue("/Console/b", &v), 0u);
  EXPECT_EQ(v->GetInt32(&n), 0u);
  EXPECT_EQ(n, 0);
  v->Release();
  EXPECT_EQ(s->ResetStatisticsVariable("/Console/a"), 5u);
  EXPECT_EQ(s->SetAttributes("/Console/a", 2), 0u);
  EXPECT_EQ(s->ResetStatisticsVariable("/Console/a"), 5u);
  EXPECT_EQ(s->ResetStatisticsVariable("/Console/Deep/"), 5u);

  // Removals of the right and the wrong kind.
  EXPECT_EQ(s->RemoveVariable("/Console/Deep/"), 5u);
  EXPECT_EQ(s->RemoveGroup("/Console/a"), 5u);
  EXPECT_EQ(s->RemoveVariable("/Console/a"), 0u);
  EXPECT_EQ(s->RemoveVariable("/Console/a"), 2u);
  EXPECT_EQ(s->RemoveGroup("/Console/Deep/"), 0u);
  EXPECT_EQ(s->CreateGroup("/Shared/"), 0u);
  EXPECT_EQ(s->SharedRemoveGroup("/Shared/"), 0u);
  // The user root stays, and so do the groups above it.
  for (const char* path : {"/KVD_1.0/Security/Users/root/", "/KVD_1.0/Security/Users/", "/KVD_1.0/Security/",
                           "/KVD_1.0/"})
    EXPECT_EQ(s->RemoveGroup(path), 8u) << path;
  EXPECT_EQ(s->RemoveVariable("/KVD_1.0/Security/Users/root/Password"), 8u);
  EXPECT_EQ(c.Variables("/KVD_1.0/Security/Users/root/", &r), (std::vector<std::string>{"Password", "UserLevel"}));
  EXPECT_TRUE(c.Groups("/Console/", &r).empty());
  EXPECT_EQ(c.Variables("/Console/", &r), std::vector<std::string>{"b"});

  // Values in the audit: shown as read back, passwords and binaries never.
  EXPECT_EQ(s->SetDoubleValue("/Console/d", 0.1, 0), 0u);
  EXPECT_EQ(s->SetFloatValue("/Console/f", 1.5f, 0), 0u);
  EXPECT_EQ(s->SetBooleanValue("/Console/t", 1, 0), 0u);
  EXPECT_EQ(s->SetPasswordValue("/Console/p", "hidden-value", 0), 0u);
  EXPECT_EQ(s->SetBinaryValue("/Console/bin", "xyz", 3, 0), 0u);

  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_NE(out.find("User 'root' from address '127.0.0.1"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden-value"), std::string::npos);
  for (const char* line : {"' has change variable \"/Console/b\" to -5.", "' has change variable \"/Console/a\" to 'text'.",
                           "' has change variable \"/Console/d\" to 0.1.", "' has change variable \"/Console/f\" to 1.5.",
                           "' has change variable \"/Console/t\" to 1.", "' has change variable \"/Console/p\".",
                           "' has change variable \"/Console/bin\"."})
    EXPECT_NE(out.find(line), std::string::npos) << line;
  for (const char* line : {"' has create group \"/Console/Deep/\"", "' has change attributes for \"/Console/b\" from 0 to 2.",
                           "' has reset statistics for \"/Console/b\" variable.", "' has delete variable \"/Console/a\"",
                           "' has delete group \"/Console/Deep/\"", "' has shared delete group \"/Shared/\""})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // One attribute line: the unchanged second setting writes none.
  const std::string attr = "has change attributes for \"/Console/b\"";
  EXPECT_EQ(out.find(attr, out.find(attr) + 1), std::string::npos);
}

TEST_F(ManagementTest, ServerTime) {
  Console c;
  ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  std::uint64_t t = 0;
  std::int32_t offset = 99;
  const std::uint64_t before = static_cast<std::uint64_t>(std::time(nullptr));
  ASSERT_EQ(c.sync->GetServerTime(&t, &offset), 0u);
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 60);
  EXPECT_GE(offset, -14);
  EXPECT_LE(offset, 14);
}

TEST_F(ManagementTest, TraceQueryFindsTheAuditLines) {
  Container* container = CreateContainer();
  {
    Console c;
    ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
    ASSERT_EQ(c.sync->CreateGroup("/Traced/"), 0u);
  }
  // The store writes its traces to the database in batches; ask until the line is there.
  auto* traces = Get<SyncTraceManager>(container, IID_SyncTraceManager);
  auto* sync = Get<SyncClient>(container, IID_SyncClient);
  ASSERT_EQ(sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  auto query = [&](const char* text, std::uint32_t* r) {
    TraceFilter* f = traces->CreateFilter();
    f->AddIncludedText(text);
    TraceList* l = nullptr;
    *r = traces->GetTrace(f, &l);
    f->Release();
    std::vector<std::string> out;
    if (l) {
      for (std::uint32_t i = 0; i < l->GetCount(); ++i) {
        Trace* t = l->GetItem(i);
        out.push_back(std::string(t->GetInstanceName()) + ":" + t->GetText());
        t->Release();
      }
      l->Release();
    }
    return out;
  };
  std::uint32_t r = 1;
  std::vector<std::string> found;
  EXPECT_TRUE(testkit::WaitFor([&] {
    found = query("has create group \"/Traced/\"", &r);
    return r == 0 && !found.empty();
  }, 60s));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rfind("KVD_1.0:User 'root' from address '", 0), 0u) << found[0];
  EXPECT_TRUE(query("no such text anywhere", &r).empty());
  EXPECT_EQ(r, 2u);
  sync->Disconnect();
  sync->Release();
  traces->Release();
  container->Release();
}


// Writes the status variables an application's registration leaves behind.
void WriteStatus(SyncClient* s, const std::string& group, const char* name, std::uint32_t nameAttributes,
                 std::uint32_t major, std::uint32_t minor, std::uint32_t revision, std::uint32_t build,
                 bool withBuild = true) {
  const std::string status = "/" + group + "/Application Status/";
  ASSERT_EQ(s->SetStringValue((status + "InstanceName").c_str(), name, nameAttributes), 0u);
  ASSERT_EQ(s->SetUInt32Value((status + "VersionMajor").c_str(), major, 8), 0u);
  ASSERT_EQ(s->SetUInt32Value((status + "VersionMinor").c_str(), minor, 8), 0u);
  ASSERT_EQ(s->SetUInt32Value((status + "VersionRevision").c_str(), revision, 8), 0u);
  if (withBuild) {
    ASSERT_EQ(s->SetUInt32Value((status + "VersionBuild").c_str(), build, 8), 0u);
  }
}

TEST_F(ManagementTest, InstanceListHoldsTheGroupsWithAnApplicationStatus) {
  Console c;
  ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  SyncClient* s = c.sync;
  WriteStatus(s, "Scanner_2.5", "Scanner", 8, 2, 5, 3, 7);
  WriteStatus(s, "Mailer_1.0", "Mailer", 8, 1, 0, 0, 42);
  // Not instances: a plain group, a name without the System mark, a status
  // without its build number, a status whose name is not a string.
  ASSERT_EQ(s->CreateGroup("/Plain/"), 0u);
  WriteStatus(s, "Forged_1.0", "Forged", 0, 1, 0, 0, 1);
  WriteStatus(s, "Partial_1.0", "Partial", 8, 1, 0, 0, 1, false);
  ASSERT_EQ(s->SetUInt32Value("/Odd_1.0/Application Status/InstanceName", 5, 8), 0u);

  InstanceInfoList* list = nullptr;
  ASSERT_EQ(s->GetInstancesList(&list), 0u);
  ASSERT_NE(list, nullptr);
  std::map<std::string, std::string> found;  // group -> name and version
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
    InstanceInfo* info = list->GetItem(i);
    found[info->GetApplicationName()] = std::string(info->GetInstanceName()) + " " + info->GetVersion();
    info->Release();
  }
  list->Release();
  EXPECT_EQ(found["Scanner_2.5"], "Scanner 2.5.3.7");
  EXPECT_EQ(found["Mailer_1.0"], "Mailer 1.0.0.42");
  for (const char* group : {"Plain", "Forged_1.0", "Partial_1.0", "Odd_1.0"}) EXPECT_EQ(found.count(group), 0u) << group;

  // A refused client gets no list.
  Console wrong;
  EXPECT_EQ(wrong.sync->Connect(store.Remote().c_str(), "root", "wrong"), 8u);
  list = nullptr;
  EXPECT_NE(wrong.sync->GetInstancesList(&list), 0u);
  EXPECT_EQ(list, nullptr);
}


// A console that also listens to the live trace feed.
class FeedConsole : public TraceEventsListener {
 public:
  FeedConsole() {
    container_ = CreateContainer();
    sync = Get<SyncClient>(container_, IID_SyncClient);
    traces = Get<SyncTraceManager>(container_, IID_SyncTraceManager);
    points_ = Get<ConnectionPointContainer>(container_, IID_ConnectionPointContainer);
    EXPECT_EQ(points_->Advise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(this)), 0u);
  }
  ~FeedConsole() override {
    sync->Disconnect();
    points_->Unadvise(IID_TraceEventsListener, static_cast<TraceEventsListener*>(this));
    points_->Release();
    traces->Release();
    sync->Release();
    container_->Release();
  }
  void OnTraces(TraceManager*, TraceList* list) override {
    std::lock_guard<std::mutex> g(lock_);
    ++lists_;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      Trace* t = list->GetItem(i);
      texts_.push_back(std::string(t->GetInstanceName()) + "|" + std::to_string(t->GetLogLevel()) + "|" + t->GetText());
      t->Release();
    }
  }
  // Index of the first text holding `what`, or -1.
  int Find(const std::string& what) {
    std::lock_guard<std::mutex> g(lock_);
    for (std::size_t i = 0; i < texts_.size(); ++i)
      if (texts_[i].find(what) != std::string::npos) return static_cast<int>(i);
    return -1;
  }
  bool WaitFor(const std::string& what) {
    return testkit::WaitFor([&] { return Find(what) >= 0; }, 30s);
  }
  std::string Text(int i) {
    std::lock_guard<std::mutex> g(lock_);
    return texts_.at(static_cast<std::size_t>(i));
  }

  SyncClient* sync = nullptr;
  SyncTraceManager* traces = nullptr;

 private:
  Container* container_ = nullptr;
  ConnectionPointContainer* points_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> texts_;
  int lists_ = 0;
};

TEST_F(ManagementTest, LiveTraceFeedWhileSubscribed) {
  FeedConsole a, b;
  ASSERT_EQ(a.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(b.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  // Unsubscribing first finds nothing; a second subscription answers 3.
  EXPECT_EQ(a.traces->RemoveNotify(), 2u);
  ASSERT_EQ(a.traces->SetNotify(), 0u);
  EXPECT_EQ(a.traces->SetNotify(), 3u);
  ASSERT_EQ(b.traces->SetNotify(), 0u);

  // Changes write audit lines; both subscribers get them, in the order written.
  ASSERT_EQ(a.sync->CreateGroup("/Fed/First/"), 0u);
  ASSERT_EQ(a.sync->CreateGroup("/Fed/Second/"), 0u);
  for (FeedConsole* c : {&a, &b}) {
    ASSERT_TRUE(c->WaitFor("has create group \"/Fed/Second/\""));
    const int first = c->Find("has create group \"/Fed/First/\"");
    ASSERT_GE(first, 0);
    EXPECT_LT(first, c->Find("has create group \"/Fed/Second/\""));
    EXPECT_EQ(c->Text(first).rfind("KVD_1.0|", 0), 0u) << c->Text(first);
    EXPECT_NE(c->Text(first).find("|User 'root' from address '127.0.0.1"), std::string::npos) << c->Text(first);
  }

  // Traces an application sends come through the feed too.
  ASSERT_EQ(b.sync->SetStringValue("/Fed/value", "x", 0), 0u);
  EXPECT_TRUE(a.WaitFor("has change variable \"/Fed/value\" to 'x'."));

  // After unsubscribing, a gets nothing more while b still does.
  ASSERT_EQ(a.traces->RemoveNotify(), 0u);
  EXPECT_EQ(a.traces->RemoveNotify(), 2u);
  ASSERT_EQ(b.sync->CreateGroup("/Fed/Third/"), 0u);
  ASSERT_TRUE(b.WaitFor("has create group \"/Fed/Third/\""));
  // The feed runs once a tick (100 ms here); allow several before looking.
  std::this_thread::sleep_for(1s);
  EXPECT_LT(a.Find("has create group \"/Fed/Third/\""), 0);

  // Subscribed again, a gets the lines written from now on.
  ASSERT_EQ(a.traces->SetNotify(), 0u);
  ASSERT_EQ(b.sync->CreateGroup("/Fed/Fourth/"), 0u);
  EXPECT_TRUE(a.WaitFor("has create group \"/Fed/Fourth/\""));
}

TEST_F(ManagementTest, SubscribedConsolesThatGoAwayLeaveTheStoreServing) {
  {
    FeedConsole gone;
    ASSERT_EQ(gone.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
    ASSERT_EQ(gone.traces->SetNotify(), 0u);
    ASSERT_EQ(gone.sync->CreateGroup("/Gone/"), 0u);
    ASSERT_TRUE(gone.WaitFor("has create group \"/Gone/\""));
  }
  // A refused client cannot subscribe.
  FeedConsole refused;
  EXPECT_EQ(refused.sync->Connect(store.Remote().c_str(), "root", "wrong"), 8u);
  EXPECT_NE(refused.traces->SetNotify(), 0u);

  FeedConsole c;
  ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(c.traces->SetNotify(), 0u);
  ASSERT_EQ(c.sync->CreateGroup("/Still/"), 0u);
  EXPECT_TRUE(c.WaitFor("has create group \"/Still/\""));
  // The store stops while a client is subscribed, and stops cleanly.
  EXPECT_EQ(store.process().Stop(), 0);
}

class LoginLimitTest : public ManagementTest {
 protected:
  void SetUp() override {
    store.options().env = {{"KVD_LOGIN_FAILURE_LIMIT", "3"}, {"KVD_LOGIN_LOCKOUT_MS", "3000"}};
    ManagementTest::SetUp();
  }
  // The console stays until the end of the test (letting a client go takes
  // a while, which would stretch the time between the attempts).
  std::uint32_t Login(const char* password) {
    consoles_.push_back(std::make_unique<Console>());
    return consoles_.back()->sync->Connect(store.Remote().c_str(), "root", password);
  }
  std::vector<std::unique_ptr<Console>> consoles_;
};

TEST_F(LoginLimitTest, RepeatedFailuresSlowTheGuessingAccountDownForThatUserOnly) {
  Console before;
  ASSERT_EQ(before.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(before.sync->CreateGroup("/KVD_1.0/Security/Users/alice/"), 0u);
  std::uint32_t r = 1;
  ASSERT_TRUE(testkit::WaitFor([&] {
    const auto names = before.Variables("/KVD_1.0/Security/Users/alice/", &r);
    return std::find(names.begin(), names.end(), "Password") != names.end();
  }, 30s));
  ASSERT_EQ(before.sync->SetPasswordValue("/KVD_1.0/Security/Users/alice/Password", "alice-pw", 0), 0u);
  // Below the limit, a good log-in clears the count.
  EXPECT_EQ(Login("wrong-1"), 8u);
  EXPECT_EQ(Login("wrong-2"), 8u);
  EXPECT_EQ(Login("s3cret-test"), 0u);
  // The limit reached, this account's log-ins as root are refused for a
  // while, even with the right password...
  for (const char* p : {"wrong-3", "wrong-4", "wrong-5"}) EXPECT_EQ(Login(p), 8u) << p;
  EXPECT_EQ(Login("s3cret-test"), 8u);
  EXPECT_EQ(Login("s3cret-test"), 8u);
  // ...while its log-ins as another user are not, and a session logged in
  // before goes on.
  Console alice;
  EXPECT_EQ(alice.sync->Connect(store.Remote().c_str(), "alice", "alice-pw"), 0u);
  EXPECT_EQ(before.sync->CreateGroup("/StillServed/"), 0u);
  // The back-off ends on its own.
  EXPECT_TRUE(testkit::WaitFor([&] {
    Console c;
    return c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test") == 0;
  }, 60s, 100ms));

  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_EQ(out.find("wrong-"), std::string::npos);
  EXPECT_EQ(out.find("s3cret-test"), std::string::npos);
  const std::string source = "uid " + std::to_string(::geteuid());
  EXPECT_EQ(Count(out, "3 failed logins of user 'root' from " + source +
                           "; its logins from there are refused for 3000 ms."),
            1u)
      << out;
  // One line for the refusals of a lockout, however many there were.
  EXPECT_EQ(Count(out, "refused: too many failed logins of this user from " + source + "."), 1u) << out;
}

// What each user level may change through the management address: level 1
// (read-only in the consoles, as is any level but 0 and 2) nothing; level 2
// settings and its own password but no user; level 0 everything but its own
// level.
TEST_F(ManagementTest, UserLevelsLimitWhatAUserChanges) {
  const std::string users = "/KVD_1.0/Security/Users/";
  Console root;
  ASSERT_EQ(root.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  const std::map<std::string, std::uint32_t> levels = {{"reader", 1}, {"editor", 2}, {"admin", 0}, {"odd", 7}};
  for (const auto& [user, level] : levels) {
    ASSERT_EQ(root.sync->CreateGroup((users + user + "/").c_str()), 0u);
    std::uint32_t r = 1;
    ASSERT_TRUE(testkit::WaitFor([&] {
      const auto names = root.Variables(users + user + "/", &r);
      return std::find(names.begin(), names.end(), "UserLevel") != names.end();
    }, 30s));
    ASSERT_EQ(root.sync->SetUInt32Value((users + user + "/UserLevel").c_str(), level, 0), 0u);
    ASSERT_EQ(root.sync->SetPasswordValue((users + user + "/Password").c_str(), ("pw-" + user).c_str(), 0), 0u);
  }
  ASSERT_EQ(root.sync->SetUInt32Value("/LevelTest_1.0/Settings/Value", 1, 0), 0u);
  ASSERT_EQ(root.sync->SetUInt32Value("/LevelTest_1.0/Settings/Gone", 1, 0), 0u);
  ASSERT_EQ(root.sync->SetStringValue("/LevelTest_1.0/SSM/StartScript", "/bin/true", 0), 0u);
  // A host the web console logs in to with the log-in kept beside it.
  const std::string hosts = "/Vexlor KVD Web Console_1.0/Application Settings/Hosts/";
  ASSERT_EQ(root.sync->SetStringValue((hosts + "127.0.0.1:2056/Address").c_str(), "127.0.0.1:2056", 0), 0u);
  ASSERT_EQ(root.sync->SetPasswordValue((hosts + "127.0.0.1:2056/Password").c_str(), "s3cret-test", 0), 0u);

  enum Op { SetNumber, SetText, SetPassword, CreateGroup, RemoveGroup, RemoveVariable, SetAttributes, Register };
  struct Case {
    const char* user;
    Op op;
    std::string path;
    std::uint32_t result;
  };
  const Case cases[] = {
      // Level 1 (the attack of the probe: raise its own level, then take root's password) and level 7.
      {"reader", SetNumber, users + "reader/UserLevel", 8},
      {"reader", SetPassword, users + "root/Password", 8},
      {"reader", SetPassword, users + "reader/Password", 8},
      {"reader", SetNumber, "/LevelTest_1.0/Settings/Value", 8},
      {"reader", CreateGroup, "/LevelTest_1.0/New/", 8},
      {"reader", RemoveVariable, "/LevelTest_1.0/Settings/Gone", 8},
      {"reader", SetAttributes, "/LevelTest_1.0/Settings/Value", 8},
      {"odd", SetNumber, "/LevelTest_1.0/Settings/Value", 8},
      // Level 2: settings, its own password, no user.
      {"editor", SetNumber, "/LevelTest_1.0/Settings/Value", 0},
      {"editor", CreateGroup, "/LevelTest_1.0/New/", 0},
      {"editor", SetNumber, users + "editor/UserLevel", 8},
      {"editor", SetNumber, users + "reader/UserLevel", 8},
      {"editor", SetPassword, users + "root/Password", 8},
      {"editor", CreateGroup, users + "mallory/", 8},
      {"editor", RemoveVariable, users + "reader/UserLevel", 8},
      {"editor", SetPassword, users + "editor/Password", 0},
      // What the start/stop manager starts, as root, is level 0's (the probe's start script and program).
      {"editor", SetText, "/LevelTest_1.0/SSM/StartScript", 8},
      {"editor", SetNumber, "/LevelTest_1.0/SSM/StartType", 8},
      {"editor", CreateGroup, "/Other_1.0/SSM/", 8},
      {"editor", RemoveVariable, "/LevelTest_1.0/SSM/StartScript", 8},
      {"editor", SetText, "/LevelTest_1.0/Application Status/ModulePath", 8},
      {"editor", SetText, "/LevelTest_1.0/Application Status/ModuleName", 8},
      {"editor", SetText, "/LevelTest_1.0/Application Status/Note", 0},
      {"editor", SetText, "/LevelTest_1.0/Settings/SSM", 0},
      // A registration (an application's init) writes the instance's program path.
      {"editor", Register, "", 8},
      {"reader", Register, "", 8},
      {"reader", SetText, "/LevelTest_1.0/SSM/StartScript", 8},
      {"odd", SetText, "/LevelTest_1.0/SSM/StartScript", 8},
      // The console's stored host log-ins are level 0's: their address (where the console
      // sends the password), their log-in and the groups that hold them.
      {"editor", SetText, hosts + "127.0.0.1:2056/Address", 8},
      {"editor", SetText, hosts + "127.0.0.1:2056/Login", 8},
      {"editor", SetPassword, hosts + "127.0.0.1:2056/Password", 8},
      {"editor", SetAttributes, hosts + "127.0.0.1:2056/Address", 8},
      {"editor", CreateGroup, hosts + "127.0.0.9:2056/", 8},
      {"editor", RemoveVariable, hosts + "127.0.0.1:2056/Address", 8},
      {"editor", RemoveGroup, hosts + "127.0.0.1:2056/", 8},
      {"editor", RemoveGroup, "/Vexlor KVD Web Console_1.0/", 8},
      {"editor", RemoveGroup, "/Vexlor KVD Web Console_1.0/Application Settings/", 8},
      {"editor", SetText, "/Vexlor KVD Web Console_1.0/Application Settings/Theme", 0},
      {"editor", SetText, "/Vexlor KVD Web Console_2.0/Application Settings/Hosts/x/Address", 8},
      {"editor", SetText, "/Other_1.0/Application Settings/Hosts/x/Address", 0},
      {"reader", SetText, hosts + "127.0.0.1:2056/Address", 8},
      // Level 0: the users and what is started, but not its own level.
      {"admin", SetText, "/LevelTest_1.0/SSM/StartScript", 0},
      {"admin", SetText, "/LevelTest_1.0/Application Status/ModulePath", 0},
      {"admin", Register, "", 0},
      {"admin", SetNumber, users + "admin/UserLevel", 8},
      {"admin", SetNumber, users + "odd/UserLevel", 0},
      {"admin", SetPassword, users + "reader/Password", 0},
      {"admin", RemoveVariable, "/LevelTest_1.0/Settings/Gone", 0},
      {"admin", SetText, hosts + "127.0.0.1:2056/Login", 0},
  };
  std::map<std::string, std::string> passwords;
  for (const auto& [user, level] : levels) passwords[user] = "pw-" + user;
  for (const Case& c : cases) {
    Console console;
    ASSERT_EQ(console.sync->Connect(store.Remote().c_str(), c.user, passwords[c.user].c_str()), 0u) << c.user;
    std::uint32_t r = 99;
    switch (c.op) {
      case SetNumber: r = console.sync->SetUInt32Value(c.path.c_str(), 0, 0); break;
      case SetText: r = console.sync->SetStringValue(c.path.c_str(), "/tmp/theirs.py", 0); break;
      case SetPassword: r = console.sync->SetPasswordValue(c.path.c_str(), "taken-over", 0); break;
      case CreateGroup: r = console.sync->CreateGroup(c.path.c_str()); break;
      case RemoveGroup: r = console.sync->RemoveGroup(c.path.c_str()); break;
      case RemoveVariable: r = console.sync->RemoveVariable(c.path.c_str()); break;
      case SetAttributes: r = console.sync->SetAttributes(c.path.c_str(), 1); break;
      case Register: {
        // The store client has no init: the request as an application sends it.
        xferpeer::ScriptedClient raw(
            xferpeer::ScriptedClient::Options{"Console", QVN::TRANSFERLIB::Settings::FromEnvironment()});
        ASSERT_EQ(raw.Connect(store.Remote(), c.user, passwords[c.user]), 0u) << c.user;
        ASSERT_TRUE(raw.WaitState(QVN::TRANSFERLIB::Authorized, 30s)) << c.user;
        QVN::KVD::InitRequestPacket init(4242, 1, 0, 3, 7, "/tmp/theirs/app", "theirs", "/tmp/theirs/", "/tmp/");
        ASSERT_TRUE(init.Write());
        const xferpeer::Message m = raw.Call(init.GetBuffer());
        QVN::KVD::InitResponsePacket answer;
        r = m.result == 0 && answer.Parse(m.data) ? (answer.GetAccepted() ? 0u : 8u) : 99u;
        break;
      }
    }
    EXPECT_EQ(r, c.result) << c.user << " " << c.op << " " << c.path;
    if (r == 0 && c.op == SetPassword) passwords[c.path.substr(users.size(), c.path.find('/', users.size()) - users.size())] = "taken-over";
    // Reading stays open to every level.
    std::uint32_t listed = 1;
    console.Variables("/LevelTest_1.0/Settings/", &listed);
    EXPECT_EQ(listed, 0u) << c.user;
  }
  // The levels a refused change aimed at are as they were, and root still logs in.
  Value* v = nullptr;
  ASSERT_EQ(root.sync->GetValue((users + "reader/UserLevel").c_str(), &v), 0u);
  std::uint32_t level = 9;
  EXPECT_EQ(v->GetUInt32(&level), 0u);
  EXPECT_EQ(level, 1u);
  v->Release();
  Console again;
  EXPECT_EQ(again.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_NE(out.find("user 'reader' from address '127.0.0.1:"), std::string::npos) << out;
  EXPECT_NE(out.find("a user of level 1 changes nothing."), std::string::npos) << out;
  EXPECT_NE(out.find("no user changes its own level."), std::string::npos) << out;
  EXPECT_NE(out.find("only a user of level 0 changes the users."), std::string::npos) << out;
  EXPECT_NE(out.find("only a user of level 0 changes what the start/stop manager starts."), std::string::npos)
      << out;
  EXPECT_NE(out.find("only a user of level 0 changes the console's stored host log-ins."), std::string::npos) << out;
}

// A session holds only as long as its user stays as it was logged in: removing the user,
// or changing its password or level, ends its other sessions at once (an idle one too), and
// a user the store cannot find has no level at all.
TEST_F(ManagementTest, ALogInEndsWhenItsUserIsRemovedOrItsPasswordOrLevelChanges) {
  const std::string users = "/KVD_1.0/Security/Users/";
  const std::string value = "/LevelTest_1.0/Settings/Value";
  Console root;
  ASSERT_EQ(root.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(root.sync->SetUInt32Value(value.c_str(), 1, 0), 0u);
  enum Change { Removed, PasswordByRoot, LevelLowered, LevelRemoved, OwnPassword };
  const struct Case {
    const char* user;
    std::uint32_t level;
    Change change;
    std::uint32_t firstSet;   // the first session's set before the change
    bool oldPasswordLogsIn;   // after the change
    std::uint32_t freshSet;   // a new session's set after the change (when it logs in)
  } cases[] = {
      // Read-only, then removed: it was taken for level 2 and wrote.
      {"gone", 1, Removed, 8, false, 0},
      {"moved", 2, PasswordByRoot, 0, false, 0},
      {"lowered", 2, LevelLowered, 0, true, 8},
      // No level is level 2, as the consoles read it: a session of level 1 does not keep
      // level 1's log-in past it either.
      {"unlevelled", 1, LevelRemoved, 8, true, 0},
      // Her own change keeps the session that made it; her others end.
      {"self", 2, OwnPassword, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string group = users + c.user + "/";
    ASSERT_EQ(root.sync->CreateGroup(group.c_str()), 0u);
    std::uint32_t r = 1;
    ASSERT_TRUE(testkit::WaitFor([&] {
      const auto names = root.Variables(group, &r);
      return std::find(names.begin(), names.end(), "UserLevel") != names.end();
    }, 30s));
    ASSERT_EQ(root.sync->SetUInt32Value((group + "UserLevel").c_str(), c.level, 0), 0u);
    const std::string password = std::string("pw-") + c.user;
    ASSERT_EQ(root.sync->SetPasswordValue((group + "Password").c_str(), password.c_str(), 0), 0u);
    Console first, second;
    ASSERT_EQ(first.sync->Connect(store.Remote().c_str(), c.user, password.c_str()), 0u);
    ASSERT_EQ(second.sync->Connect(store.Remote().c_str(), c.user, password.c_str()), 0u);
    EXPECT_EQ(first.sync->SetUInt32Value(value.c_str(), 2, 0), c.firstSet);
    switch (c.change) {
      case Removed: ASSERT_EQ(root.sync->RemoveGroup(group.c_str()), 0u); break;
      case PasswordByRoot: ASSERT_EQ(root.sync->SetPasswordValue((group + "Password").c_str(), "new-pw", 0), 0u); break;
      case LevelLowered: ASSERT_EQ(root.sync->SetUInt32Value((group + "UserLevel").c_str(), 1, 0), 0u); break;
      case LevelRemoved: ASSERT_EQ(root.sync->RemoveVariable((group + "UserLevel").c_str()), 0u); break;
      case OwnPassword: ASSERT_EQ(first.sync->SetPasswordValue((group + "Password").c_str(), "new-pw", 0), 0u); break;
    }
    // The session that made no change is over: neither a write nor a read is served.
    EXPECT_NE(second.sync->SetUInt32Value(value.c_str(), 3, 0), 0u);
    EXPECT_NE(second.sync->SetUInt32Value(value.c_str(), 3, 0), 0u);
    std::uint32_t listed = 0;
    if (c.change == Removed) {
      second.Variables("/LevelTest_1.0/Settings/", &listed);
      EXPECT_NE(listed, 0u);
    }
    if (c.change == OwnPassword) {
      EXPECT_EQ(first.sync->SetUInt32Value(value.c_str(), 4, 0), 0u);
    } else if (c.change != LevelLowered && c.change != LevelRemoved) {
      EXPECT_NE(first.sync->SetUInt32Value(value.c_str(), 4, 0), 0u);
    }
    Console fresh;
    const std::uint32_t login = fresh.sync->Connect(store.Remote().c_str(), c.user, password.c_str());
    EXPECT_EQ(login == 0, c.oldPasswordLogsIn) << login;
    if (login == 0) {
      EXPECT_EQ(fresh.sync->SetUInt32Value(value.c_str(), 5, 0), c.freshSet);
    }
  }
  Value* v = nullptr;
  ASSERT_EQ(root.sync->GetValue(value.c_str(), &v), 0u);
  std::uint32_t now = 0;
  EXPECT_EQ(v->GetUInt32(&now), 0u);
  v->Release();
  EXPECT_NE(now, 3u);
  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_NE(out.find("the session of user 'gone' from address '127.0.0.1:"), std::string::npos) << out;
}

TEST_F(ManagementTest, SharingPeerCreatesNoGroups) {
  Console c;
  ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(c.sync->CreateGroup("/KVD_1.0/Security/Users/host/"), 0u);
  std::uint32_t r = 1;
  ASSERT_TRUE(testkit::WaitFor([&] {
    const auto names = c.Variables("/KVD_1.0/Security/Users/host/", &r);
    return std::find(names.begin(), names.end(), "Password") != names.end();
  }, 30s));
  ASSERT_EQ(c.sync->SetPasswordValue("/KVD_1.0/Security/Users/host/Password", "host-pw", 0), 0u);
  Console peer;
  ASSERT_EQ(peer.sync->Connect(store.Remote().c_str(), "host", "host-pw"), 0u);
  for (const char* path : {"/Peer/", "/KVD_1.0/Security/Users/intruder/", "/KVD_1.0/Shared/"})
    EXPECT_EQ(peer.sync->CreateGroup(path), 8u) << path;
  c.Groups("/Peer/", &r);
  EXPECT_EQ(r, 2u);
  // Root may.
  EXPECT_EQ(c.sync->CreateGroup("/Peer/"), 0u);
  EXPECT_EQ(store.process().Stop(), 0);
  EXPECT_EQ(store.process().Output().find("has create group \"/KVD_1.0/Security/Users/intruder/\""), std::string::npos);
}


TEST_F(ManagementTest, SessionLinesFollowTheLogLevelAuditLinesDoNot) {
  Console admin;
  ASSERT_EQ(admin.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  // The line comes when the store's connection back to the client is up.
  ASSERT_TRUE(testkit::WaitFor([&] { return Count(store.process().Output(), "connected. Username 'root'.") == 1; }, 30s));
  ASSERT_EQ(admin.sync->SetUInt32Value("/KVD_1.0/Settings/LogLevel", 1, 0), 0u);
  {
    Console c;
    ASSERT_EQ(c.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
    ASSERT_EQ(c.sync->CreateGroup("/Quiet/"), 0u);
  }
  admin.sync->Disconnect();
  EXPECT_EQ(store.process().Stop(), 0);
  const std::string out = store.process().Output();
  EXPECT_NE(out.find("' has create group \"/Quiet/\""), std::string::npos) << out;
  // Only the line of the first session, from before the change.
  EXPECT_EQ(Count(out, "connected. Username 'root'."), 1u) << out;
  EXPECT_EQ(Count(out, "client disconnected."), 0u) << out;
}


class ManagementStatisticsTest : public ManagementTest {
 protected:
  void SetUp() override {
    store.options().env = {{"KVD_STATISTICS_TICK_MS", "20"}};
    ManagementTest::SetUp();
  }
  // A published value of the management connections' statistics, or -1.
  static std::int64_t Number(SyncClient* s, const std::string& name) {
    Value* v = nullptr;
    if (s->GetValue(("/KVD_1.0/Application Statistics/Connections/MS/" + name).c_str(), &v) != 0) return -1;
    std::uint64_t big = 0;
    std::uint32_t small = 0;
    std::int64_t n = -1;
    if (v->GetUInt64(&big) == 0) n = static_cast<std::int64_t>(big);
    else if (v->GetUInt32(&small) == 0) n = small;
    v->Release();
    return n;
  }
  static bool WaitNumber(SyncClient* s, const std::string& name, const std::function<bool(std::int64_t)>& ok) {
    return testkit::WaitFor([&] { return ok(Number(s, name)); }, 30s, 50ms);
  }
};

TEST_F(ManagementStatisticsTest, TrafficAndSessionsOfTheManagementConnections) {
  FeedConsole a;
  ASSERT_EQ(a.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  SyncClient* s = a.sync;
  EXPECT_TRUE(WaitNumber(s, "Instances_Counter", [](std::int64_t n) { return n == 1; })) << Number(s, "Instances_Counter");
  {
    Console b;
    ASSERT_EQ(b.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
    EXPECT_TRUE(WaitNumber(s, "Instances_Counter", [](std::int64_t n) { return n == 2; }));
    // A refused log-in is never counted.
    Console refused;
    EXPECT_EQ(refused.sync->Connect(store.Remote().c_str(), "root", "wrong"), 8u);
  }
  EXPECT_TRUE(WaitNumber(s, "Instances_Counter", [](std::int64_t n) { return n == 1; }));

  // Requests and responses of the control connection.
  for (int i = 0; i < 50; ++i) {
    std::uint64_t t = 0;
    ASSERT_EQ(s->GetServerTime(&t, nullptr), 0u);
  }
  EXPECT_TRUE(WaitNumber(s, "Requests_Counter", [](std::int64_t n) { return n >= 50; }));
  for (const char* name : {"RequestsData_Sum", "ResponsesData_Sum", "DataSent_Sum", "DataRecieved_Sum", "AllData_Sum"})
    EXPECT_TRUE(WaitNumber(s, name, [](std::int64_t n) { return n > 0; })) << name;

  // Trace notifications and their answers.
  ASSERT_EQ(a.traces->SetNotify(), 0u);
  ASSERT_EQ(s->CreateGroup("/Counted/"), 0u);
  ASSERT_TRUE(a.WaitFor("has create group \"/Counted/\""));
  EXPECT_TRUE(WaitNumber(s, "Notifications_Counter", [](std::int64_t n) { return n >= 1; }));
  EXPECT_TRUE(WaitNumber(s, "NotificationsData_Sum", [](std::int64_t n) { return n > 0; }));
  EXPECT_TRUE(WaitNumber(s, "NotificationsResponsesData_Sum", [](std::int64_t n) { return n > 0; }));
  ASSERT_EQ(a.traces->RemoveNotify(), 0u);

  // A console's write resets the setting behind the value, and only that one.
  const std::int64_t sum = Number(s, "Requests_Sum");
  const std::int64_t counter = Number(s, "Requests_Counter");
  ASSERT_GE(sum, 50);
  ASSERT_EQ(s->SetUInt64Value("/KVD_1.0/Application Statistics/Connections/MS/Requests_Sum", 0, 0), 0u);
  EXPECT_TRUE(WaitNumber(s, "Requests_Sum", [&](std::int64_t n) { return n >= 0 && n < sum; }));
  EXPECT_GE(Number(s, "Requests_Counter"), counter);
  // Published values stay: no console removes them.
  EXPECT_EQ(s->RemoveVariable("/KVD_1.0/Application Statistics/Connections/MS/Requests_Sum"), 8u);
}


// A console that watches changes of subscribed paths.
class WatchingConsole : public NotificationsEventsListener {
 public:
  WatchingConsole() {
    container_ = CreateContainer();
    sync = Get<SyncClient>(container_, IID_SyncClient);
    points_ = Get<ConnectionPointContainer>(container_, IID_ConnectionPointContainer);
    EXPECT_EQ(points_->Advise(IID_NotificationsEventsListener, static_cast<NotificationsEventsListener*>(this)), 0u);
  }
  ~WatchingConsole() override {
    sync->Disconnect();
    points_->Unadvise(IID_NotificationsEventsListener, static_cast<NotificationsEventsListener*>(this));
    points_->Release();
    sync->Release();
    container_->Release();
  }
  void OnVariableChanged(Client*, const char* path, Value* value) override {
    std::string shown;
    if (value->GetType() == 10) {
      const char* text = nullptr;
      value->GetPassword(&text);
      shown = "password '" + std::string(text ? text : "") + "'";
    } else {
      std::int32_t n = 0;
      value->GetInt32(&n);
      shown = std::to_string(n);
    }
    std::lock_guard<std::mutex> g(lock_);
    changes_.push_back(std::string(path) + "=" + shown);
  }
  void OnGroupCreated(Client*, const char*, const char*) override {}
  void OnGroupRemoved(Client*, const char*, const char*) override {}
  bool Saw(const std::string& change) { return Times(change) > 0; }
  std::size_t Times(const std::string& change) {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<std::size_t>(std::count(changes_.begin(), changes_.end(), change));
  }
  SyncClient* sync = nullptr;

 private:
  Container* container_ = nullptr;
  ConnectionPointContainer* points_ = nullptr;
  std::mutex lock_;
  std::vector<std::string> changes_;
};

TEST_F(ManagementTest, ConsolesAreToldOfChangesAndNeverAskedFirst) {
  WatchingConsole watcher;
  ASSERT_EQ(watcher.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  Console writer;
  ASSERT_EQ(writer.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(writer.sync->SetInt32Value("/Watched/v", 1, 0), 0u);
  ASSERT_EQ(watcher.sync->SetNotify("/Watched/v"), 0u);
  // A console takes no part in the question before a change: the change
  // does not wait for it, and it hears of the change afterwards.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(writer.sync->SetInt32Value("/Watched/v", 2, 0), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(testkit::WaitFor([&] { return watcher.Saw("/Watched/v=2"); }, 30s));
}

// A statistics reset is a change the subscribers hear of each time, also when the value read
// zero already (the application behind it may hold counts it has not published yet); writing
// the same value again stays no change.
TEST_F(ManagementTest, AStatisticsResetIsToldEvenWhenTheValueReadsZero) {
  WatchingConsole watcher;
  ASSERT_EQ(watcher.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  Console writer;
  ASSERT_EQ(writer.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  const std::uint32_t statistics = 2;
  ASSERT_EQ(writer.sync->SetInt32Value("/Watched/s", 5, statistics), 0u);
  ASSERT_EQ(watcher.sync->SetNotify("/Watched/s"), 0u);
  ASSERT_EQ(writer.sync->ResetStatisticsVariable("/Watched/s"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return watcher.Times("/Watched/s=0") == 1; }, 30s));
  ASSERT_EQ(writer.sync->ResetStatisticsVariable("/Watched/s"), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return watcher.Times("/Watched/s=0") == 2; }, 30s));
  // The same value written again tells nobody: the next real change comes first.
  ASSERT_EQ(writer.sync->SetInt32Value("/Watched/s", 0, statistics), 0u);
  ASSERT_EQ(writer.sync->SetInt32Value("/Watched/s", 7, statistics), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return watcher.Saw("/Watched/s=7"); }, 30s));
  EXPECT_EQ(watcher.Times("/Watched/s=0"), 2u);
  Value* v = nullptr;
  ASSERT_EQ(writer.sync->GetValue("/Watched/s", &v), 0u);
  std::int32_t n = -1;
  EXPECT_EQ(v->GetInt32(&n), 0u);
  EXPECT_EQ(n, 7);
  v->Release();
}

// A logged-in user reads no password back: a Password value answers with
// its type and no text, whoever's it is (the users' passwords to nobody, a
// component's own secret to level 0 only), and change notifications carry
// none. The probe's read-only user asked for root's password this way.
TEST_F(ManagementTest, PasswordsAreNeverReadBack) {
  const std::string users = "/KVD_1.0/Security/Users/";
  const std::string secret = "/LevelTest_1.0/Application Settings/AccountPassword";
  Console root;
  ASSERT_EQ(root.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  for (const auto& [user, level] : std::map<std::string, std::uint32_t>{{"reader", 1}, {"editor", 2}, {"admin", 0}}) {
    ASSERT_EQ(root.sync->CreateGroup((users + user + "/").c_str()), 0u);
    std::uint32_t r = 1;
    ASSERT_TRUE(testkit::WaitFor([&] {
      const auto names = root.Variables(users + user + "/", &r);
      return std::find(names.begin(), names.end(), "UserLevel") != names.end();
    }, 30s));
    ASSERT_EQ(root.sync->SetUInt32Value((users + user + "/UserLevel").c_str(), level, 0), 0u);
    ASSERT_EQ(root.sync->SetPasswordValue((users + user + "/Password").c_str(), ("pw-" + user).c_str(), 0), 0u);
  }
  ASSERT_EQ(root.sync->SetPasswordValue(secret.c_str(), "the-account-secret", 0), 0u);

  const struct {
    const char* user;
    std::string path;
    const char* shown;
  } cases[] = {
      {"reader", users + "root/Password", ""},
      {"reader", users + "reader/Password", ""},
      {"reader", secret, ""},
      {"editor", users + "root/Password", ""},
      {"editor", users + "editor/Password", ""},
      {"editor", secret, ""},
      {"admin", users + "root/Password", ""},
      {"admin", users + "reader/Password", ""},
      {"admin", secret, "the-account-secret"},
      {"root", users + "root/Password", ""},
      {"root", secret, "the-account-secret"},
  };
  for (const auto& c : cases) {
    Console console;
    const std::string password = std::string(c.user) == "root" ? "s3cret-test" : "pw-" + std::string(c.user);
    ASSERT_EQ(console.sync->Connect(store.Remote().c_str(), c.user, password.c_str()), 0u) << c.user;
    Value* v = nullptr;
    ASSERT_EQ(console.sync->GetValue(c.path.c_str(), &v), 0u) << c.user << " " << c.path;
    EXPECT_EQ(v->GetType(), 10) << c.user << " " << c.path;
    const char* text = nullptr;
    EXPECT_EQ(v->GetPassword(&text), 0u);
    EXPECT_EQ(std::string(text ? text : "?"), c.shown) << c.user << " " << c.path;
    v->Release();
  }

  // A watching console hears that a password changed, not what to.
  WatchingConsole watcher;
  ASSERT_EQ(watcher.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(watcher.sync->SetNotify((users + "editor/Password").c_str()), 0u);
  Console editor;
  ASSERT_EQ(editor.sync->Connect(store.Remote().c_str(), "editor", "pw-editor"), 0u);
  ASSERT_EQ(editor.sync->SetPasswordValue((users + "editor/Password").c_str(), "pw-editor-2", 0), 0u);
  EXPECT_TRUE(testkit::WaitFor([&] { return watcher.Saw(users + "editor/Password=password ''"); }, 30s));
  // The changed password logs in.
  Console again;
  EXPECT_EQ(again.sync->Connect(store.Remote().c_str(), "editor", "pw-editor-2"), 0u);
}

// A new user has no password anybody knows (neither the store's
// default, which is root's first password, nor the built-in one) and gets the
// lowest level: the probe logged a new user in with the built-in password and
// took level 0 with it.
TEST_F(ManagementTest, NewUsersHaveNoKnownPasswordAndTheLowestLevel) {
  const std::string users = "/KVD_1.0/Security/Users/";
  Console root;
  ASSERT_EQ(root.sync->Connect(store.Remote().c_str(), "root", "s3cret-test"), 0u);
  ASSERT_EQ(root.sync->CreateGroup((users + "fresh/").c_str()), 0u);
  std::uint32_t r = 1;
  ASSERT_TRUE(testkit::WaitFor([&] {
    const auto names = root.Variables(users + "fresh/", &r);
    return std::find(names.begin(), names.end(), "UserLevel") != names.end() &&
           std::find(names.begin(), names.end(), "Password") != names.end();
  }, 30s));
  Value* v = nullptr;
  ASSERT_EQ(root.sync->GetValue((users + "fresh/UserLevel").c_str(), &v), 0u);
  std::uint32_t level = 9;
  EXPECT_EQ(v->GetUInt32(&level), 0u);
  EXPECT_EQ(level, 1u);
  v->Release();
  for (const char* guess : {"s3cret-test", "kqzpt", ""}) {
    Console c;
    EXPECT_EQ(c.sync->Connect(store.Remote().c_str(), "fresh", guess), 8u) << guess;
  }
  // Once a level-0 user gives it a password, it logs in with that.
  ASSERT_EQ(root.sync->SetPasswordValue((users + "fresh/Password").c_str(), "pw-fresh", 0), 0u);
  Console c;
  EXPECT_EQ(c.sync->Connect(store.Remote().c_str(), "fresh", "pw-fresh"), 0u);
}

}  // namespace
