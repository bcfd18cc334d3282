// The per-host settings client against a real store: reads, writes by level, copies that
// share one connection, and calls after the connection was closed.
#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include <Wt/WEnvironment.h>
#include <Wt/WValidator.h>
#include <sys/wait.h>

#include "adminconsole/console.h"
#include "adminconsole/groups/pages.h"
#include "testkit/store.h"
#include "testkit/testkit.h"

using namespace std::chrono_literals;

namespace {

const char kRootPassword[] = "admin-client-root-pw";
// Both variables lie in one group, written by the fixture before each test; the text one is also
// reachable as kBase + "Text".
const char kPath[] = "/AdminWebConsole_1.0/Client Test/Text";
const char kNumber[] = "/AdminWebConsole_1.0/Client Test/Number";

// Each test gets its own store. rc is a second login beside the client under test, so it shows
// what the store holds and not what the client believes. Members die in reverse order: the console
// first, then the store, then the folder it runs in.
struct ClientTest : ::testing::Test {
  testkit::TempRoot root;
  std::unique_ptr<testkit::Store> store;
  testkit::StoreConsole rc;
  void SetUp() override {
    testkit::StoreOptions so;
    so.password = kRootPassword;
    // Built here and not in a constructor, because the ASSERT macros return from the function,
    // which a constructor does not allow.
    store.reset(new testkit::Store(root, so));
    ASSERT_TRUE(store->Start()) << store->Output();
    ASSERT_TRUE(rc.Connect(*store));
    // The starting values "first" and 5; the tests compare against them to prove that a refused
    // write changed nothing.
    ASSERT_EQ(rc.SetString(kPath, "first"), 0u);
    ASSERT_EQ(rc.SetUInt32(kNumber, 5), 0u);
  }
};

}  // namespace

TEST_F(ClientTest, WritesFollowTheLevel) {
  struct Case {
    // Signed, so that -1 can be tried as well.
    std::int32_t level;
    bool writes;
  };
  // The writing levels 0 and 2 have the refused level 1 between them, so a plain comparison such
  // as "at most 2" would fail here: it would let 1 and -1 write.
  for (const Case& k : {Case{0, true}, Case{1, false}, Case{2, true}, Case{7, false}, Case{-1, false}}) {
    SCOPED_TRACE(k.level);
    // A new client for each level, so no login or level carries over from the case before.
    ADMIN_WC::MSSettingsClient client;
    ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
    client.SetUserLevel(k.level);
    // A copy shares the connection and the level.
    ADMIN_WC::MSSettingsClient copy(client);
    // Reading must work at every level tried, including those that may not write.
    std::string text;
    ASSERT_TRUE(copy.GetSetting(kPath, &text));
    EXPECT_EQ(text, "first");
    std::uint32_t n = 0;
    ASSERT_TRUE(copy.GetSetting(kNumber, &n));
    EXPECT_EQ(n, 5u);
    // 8 is the answer to a write the level forbids, 0 the answer to one that reached the store.
    const std::uint32_t want = k.writes ? 0u : 8u;
    EXPECT_EQ(copy.SetSetting(kPath, std::string("by ") + std::to_string(k.level)), want);
    EXPECT_EQ(copy.SetSetting(kNumber, 9u), want);
    // Read back through the other connection: level 2 must leave "by 2", level 1 must leave
    // "first".
    EXPECT_EQ(rc.Value(kPath), k.writes ? "by " + std::to_string(k.level) : "first");
    // Restores the starting values. Without this the level 1 case would read "by 0", left by level
    // 0, and fail its first comparison.
    ASSERT_EQ(rc.SetString(kPath, "first"), 0u);
    ASSERT_EQ(rc.SetUInt32(kNumber, 5), 0u);
  }
}

TEST_F(ClientTest, LoginResults) {
  ADMIN_WC::MSSettingsClient client;
  // A refused password answers 8 and an unreachable address 7, so the login code tells the two
  // apart. The same client object may be tried again after a failure.
  EXPECT_EQ(client.Initialize(store->Remote(), "root", "wrong"), 8u);
  EXPECT_FALSE(client.IsConnected());
  EXPECT_EQ(client.Initialize("127.0.0.1:" + std::to_string(testkit::FreePort()), "root", kRootPassword), 7u);
  std::string text;
  // With no connection a read is a plain false, while a write gives the connection code 7.
  EXPECT_FALSE(client.GetSetting(kPath, &text));
  EXPECT_EQ(client.SetSetting(kPath, std::string("x")), 7u);
}

// After Disconnect every copy fails at once, on any thread, and writes nothing.
TEST_F(ClientTest, CallsAfterDisconnect) {
  ADMIN_WC::MSSettingsClient client;
  ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
  client.SetUserLevel(0);
  ADMIN_WC::MSSettingsClient copy(client);
  std::atomic<int> reads{0};
  // Reads race with Disconnect on purpose. Those before it may succeed and those after it fail, so
  // the loop asserts nothing about single results; it has to come to its end while the connection
  // closes under it.
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      std::string t;
      if (copy.GetSetting(kPath, &t)) ++reads;
    }
  });
  client.Disconnect();
  // The thread uses copy by reference, so it must be finished before the function leaves.
  reader.join();
  EXPECT_FALSE(copy.IsConnected());
  std::string text;
  EXPECT_FALSE(copy.GetSetting(kPath, &text));
  // The level is 0, which may write, so 7 can come only from the closed connection and not from
  // the level check, which would give 8.
  EXPECT_EQ(copy.SetSetting(kPath, std::string("late")), 7u);
  std::thread other([&] { EXPECT_EQ(copy.SetSetting(kNumber, 1u), 7u); });
  other.join();
  // rc has its own connection and still works; the "late" write left no trace.
  EXPECT_EQ(rc.Value(kPath), "first");
}

namespace {

// Group paths end with a slash, so a variable's name or a child group is simply appended.
const char kBase[] = "/AdminWebConsole_1.0/Client Test/";

// The stored value's type and attributes, or -1 when it cannot be read.
std::pair<std::int32_t, std::uint32_t> TypeOf(testkit::StoreConsole& rc, const std::string& path) {
  // The value is handed out with a reference the caller must give back, so type and attributes are
  // copied out before Release.
  QVN::MS::Value* v = nullptr;
  if (rc.sync()->GetValue(path.c_str(), &v) != 0 || !v) return {-1, 0};
  std::pair<std::int32_t, std::uint32_t> r{v->GetType(), v->GetAttributes()};
  v->Release();
  return r;
}

// Names of the child groups, bare and without slashes ("Gated"). A failed listing and a group
// without children both give an empty vector.
std::vector<std::string> Groups(testkit::StoreConsole& rc, const std::string& path) {
  std::vector<std::string> out;
  QVN::MS::StringList* list = nullptr;
  if (rc.sync()->GetGroupsList(path.c_str(), &list) != 0 || !list) return out;
  // Each item is copied into its own string, so the result outlives the list released below.
  for (std::uint32_t i = 0; i < list->GetCount(); ++i) out.push_back(list->GetItem(i));
  list->Release();
  return out;
}

struct LoggedIn : ClientTest {
  ADMIN_WC::MSSettingsClient client;
  void SetUp() override {
    // The override hides the fixture's own SetUp, which must run first: the login needs a started
    // store.
    ClientTest::SetUp();
    ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
    client.SetUserLevel(0);
  }
};

}  // namespace

// Each typed write stores its type with the Shared attribute; each typed read takes only its
// own type and leaves the value alone otherwise.
TEST_F(LoggedIn, TypedSettings) {
  const std::string p = kBase;
  // The explicit types choose the overload, and with it the type that is stored.
  EXPECT_EQ(client.SetSetting(p + "I", std::int32_t(-42)), 0u);
  EXPECT_EQ(client.SetSetting(p + "U", std::uint32_t(42)), 0u);
  // 2 to the 40th does not fit in 32 bits; a write cut to 32 bits would store 0.
  EXPECT_EQ(client.SetSetting(p + "Q", std::uint64_t(1) << 40), 0u);
  EXPECT_EQ(client.SetSetting(p + "B", true), 0u);
  // A string literal converts to bool more readily than to std::string when no closer overload
  // takes it. Row "S" below expects type 6 and "plain", so a write that ended up as a boolean
  // would show.
  EXPECT_EQ(client.SetSetting(p + "S", "plain"), 0u);
  // The middle unit is half of a surrogate pair and has no UTF-8 form. It is stored as "?",
  // between the two bytes of U+0436 and the "z".
  EXPECT_EQ(client.SetSetting(p + "W", std::u16string(u"\u0436\xd800z")), 0u);
  struct Case {
    const char* name;
    std::int32_t type;
    const char* shown;
  };
  for (const Case& k : {Case{"I", 0, "-42"}, Case{"U", 2, "42"}, Case{"Q", 3, "1099511627776"}, Case{"B", 7, "true"},
                        Case{"S", 6, "plain"}, Case{"W", 6, "\xd0\xb6?z"}}) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(rc.Value(p + k.name), k.shown);
    // 16 is the Shared attribute, which the typed writes add without being asked.
    EXPECT_EQ(TypeOf(rc, p + k.name), std::make_pair(k.type, 16u));
  }
  std::int32_t i = 0;
  std::uint32_t u = 0;
  std::uint64_t q = 0;
  bool b = false;
  std::string s;
  std::u16string w;
  EXPECT_TRUE(client.GetSetting(p + "I", &i));
  EXPECT_TRUE(client.GetSetting(p + "U", &u));
  EXPECT_TRUE(client.GetSetting(p + "Q", &q));
  EXPECT_TRUE(client.GetSetting(p + "B", &b));
  EXPECT_TRUE(client.GetSetting(p + "S", &s));
  EXPECT_TRUE(client.GetSetting(p + "W", &w));
  EXPECT_EQ(i, -42);
  EXPECT_EQ(u, 42u);
  EXPECT_EQ(q, std::uint64_t(1) << 40);
  EXPECT_TRUE(b);
  EXPECT_EQ(s, "plain");
  // The lone surrogate does not come back: it was replaced when written.
  EXPECT_EQ(w, u"\u0436?z");
  // Another type or no variable: false, the value kept.
  i = 7;
  // Values that differ from the stored ones, so a read that fails but still writes its target is
  // noticed.
  u = 7;
  q = 7;
  b = false;
  s = "kept";
  EXPECT_FALSE(client.GetSetting(p + "S", &i));
  EXPECT_FALSE(client.GetSetting(p + "I", &u));
  // 42 would fit into 64 bits without loss, yet the read is refused: types must match exactly,
  // with no widening.
  EXPECT_FALSE(client.GetSetting(p + "U", &q));
  // The stored 42 would turn b true if it were converted.
  EXPECT_FALSE(client.GetSetting(p + "U", &b));
  EXPECT_FALSE(client.GetSetting(p + "B", &s));
  // A missing variable gives the same false as a wrong type; the caller cannot tell them apart.
  EXPECT_FALSE(client.GetSetting(p + "Missing", &s));
  EXPECT_EQ(i, 7);
  EXPECT_EQ(u, 7u);
  EXPECT_EQ(q, 7u);
  EXPECT_FALSE(b);
  EXPECT_EQ(s, "kept");
}


// A group copy takes the child groups and every variable with its type, value and attributes;
// a destination that exists gets nothing; a rename removes the source only after a whole copy.
TEST_F(LoggedIn, CopyRenameRemoveGroups) {
  const std::string src = std::string(kBase) + "Src/";
  auto* s = rc.sync();
  ASSERT_EQ(rc.CreateGroups(src + "Child/Deeper/"), 0u);
  // One variable for each typed setter, some with attribute 0 and some with 16. A copy made
  // through SetSetting would turn each 0 into 16 and fail the comparison below.
  ASSERT_EQ(s->SetInt32Value((src + "i").c_str(), -5, 0), 0u);
  ASSERT_EQ(s->SetInt64Value((src + "l").c_str(), -(std::int64_t(1) << 40), 16), 0u);
  ASSERT_EQ(s->SetUInt32Value((src + "u").c_str(), 5, 0), 0u);
  ASSERT_EQ(s->SetUInt64Value((src + "q").c_str(), 6, 16), 0u);
  ASSERT_EQ(s->SetFloatValue((src + "f").c_str(), 1.5f, 0), 0u);
  ASSERT_EQ(s->SetDoubleValue((src + "d").c_str(), 2.25, 16), 0u);
  ASSERT_EQ(s->SetStringValue((src + "s").c_str(), "text", 0), 0u);
  ASSERT_EQ(s->SetBooleanValue((src + "b").c_str(), 1, 16), 0u);
  ASSERT_EQ(s->SetTimeValue((src + "t").c_str(), 1700000000ull, 0), 0u);
  // The data begins with a zero byte, so code that treats it as a C string would copy nothing; the
  // length 3 has to travel with it.
  ASSERT_EQ(s->SetBinaryValue((src + "x").c_str(), "\0\1\2", 3, 16), 0u);
  ASSERT_EQ(s->SetPasswordValue((src + "p").c_str(), "secret", 16), 0u);
  ASSERT_EQ(s->SetStringValue((src + "Child/Deeper/leaf").c_str(), "deep", 0), 0u);
  ASSERT_EQ(s->SetUInt32Value((src + "Child/n").c_str(), 1, 0), 0u);

  const std::string dst = std::string(kBase) + "Dst/";
  ASSERT_EQ(client.CopyGroup(src, dst), 0u);
  // Names relative to the group, so the same list serves source and destination, nested variables
  // included.
  const std::vector<std::string> names = {"i", "l", "u", "q", "f", "d", "s", "b", "t", "x", "p", "Child/Deeper/leaf", "Child/n"};
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(TypeOf(rc, dst + n), TypeOf(rc, src + n));
    EXPECT_EQ(rc.Value(dst + n), rc.Value(src + n));
  }
  // The loop only compares the two sides; this pins the copied password to its own type, 10, so it
  // has not become ordinary text.
  EXPECT_EQ(TypeOf(rc, dst + "p"), std::make_pair(10, 16u));
  {
    QVN::MS::Value* v = nullptr;
    ASSERT_EQ(s->GetValue((dst + "x").c_str(), &v), 0u);
    const char* data = nullptr;
    std::uint32_t len = 0;
    // The pointer belongs to the value, so the bytes are compared before Release.
    ASSERT_EQ(v->GetBinary(&data, &len), 0u);
    EXPECT_EQ(std::string(data, len), std::string("\0\1\2", 3));
    v->Release();
  }
  std::vector<std::string> listed;
  EXPECT_EQ(client.GetVariablesList(dst, &listed), 0u);
  // The 13 names above less the two below Child: the listing does not descend.
  EXPECT_EQ(listed.size(), 11u);
  EXPECT_EQ(client.GetGroupsList(dst, &listed), 0u);
  // The vector still held 11 variable names; the call replaces its content and does not append.
  // Deeper is missing because just direct children are listed.
  EXPECT_EQ(listed, std::vector<std::string>{"Child"});

  // The destination exists: its creation's code, nothing copied, nothing removed on a rename.
  ASSERT_EQ(rc.CreateGroups(std::string(kBase) + "Taken/"), 0u);
  // The code itself is not fixed here, only that it is an error and that the rename reports the
  // same one.
  const std::uint32_t taken = client.CopyGroup(src, std::string(kBase) + "Taken/");
  EXPECT_NE(taken, 0u);
  EXPECT_EQ(client.RenameGroup(src, std::string(kBase) + "Taken/"), taken);
  EXPECT_TRUE(client.IsGroupExists(src));
  // "-" is what rc.Value shows for a variable that does not exist.
  EXPECT_EQ(rc.Value(std::string(kBase) + "Taken/s"), "-");

  // A single variable keeps its type and attributes.
  EXPECT_EQ(client.CopyVariable(src + "p", std::string(kBase) + "Taken/p2"), 0u);
  EXPECT_EQ(TypeOf(rc, std::string(kBase) + "Taken/p2"), std::make_pair(10, 16u));
  // A missing source variable answers 2.
  EXPECT_EQ(client.CopyVariable(src + "nothing", std::string(kBase) + "Taken/n"), 2u);

  const std::string renamed = std::string(kBase) + "Renamed/";
  EXPECT_EQ(client.RenameGroup(src, renamed), 0u);
  EXPECT_FALSE(client.IsGroupExists(src));
  EXPECT_EQ(rc.Value(renamed + "Child/Deeper/leaf"), "deep");
  EXPECT_EQ(client.RemoveGroup(renamed), 0u);
  EXPECT_FALSE(client.IsGroupExists(renamed));
  // Creating the group again at the same path succeeds, so the removal left nothing in the way,
  // although the group had held variables and nested groups.
  EXPECT_EQ(client.CreateGroup(renamed), 0u);
  EXPECT_TRUE(client.IsGroupExists(renamed));
}

// Statistics resets, the host's time offset and trace queries.
TEST_F(LoggedIn, StatisticsTimeAndTraces) {
  const std::string counter = std::string(kBase) + "Hits";
  ASSERT_EQ(rc.sync()->SetUInt64Value(counter.c_str(), 12, 2), 0u);  // a statistics variable
  // The reset writes 0 over the 12 and needs a writing level, as any change does.
  EXPECT_EQ(client.ResetStatisticsVariable(counter), 0u);
  EXPECT_EQ(rc.Value(counter), "0");
  // The fixture's ordinary text variable is no counter, and the reset refuses it.
  EXPECT_NE(client.ResetStatisticsVariable(std::string(kBase) + "Text"), 0u);

  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Whole hours, cut toward zero: 19800 seconds east of UTC give 5, and 12600 seconds west give
  // -3.
  EXPECT_EQ(client.GetServerTimeOffset(), static_cast<std::int32_t>(local.tm_gmtoff / 3600));

  EXPECT_EQ(client.SetNotify(), 0u);
  // The caller owns the filter and releases it after the query.
  QVN::MS::TraceFilter* filter = client.CreateFilter();
  ASSERT_NE(filter, nullptr);
  QVN::MS::TraceList* list = nullptr;
  const std::uint32_t rc2 = client.GetTrace(filter, &list);
  // Either code counts as an answer, and the list may stay null, hence the test before its
  // Release.
  EXPECT_TRUE(rc2 == 0 || rc2 == 2) << rc2;
  if (list) list->Release();
  filter->Release();
  EXPECT_EQ(client.RemoveNotify(), 0u);
}

// Below the writing levels no change reaches the store; a client never logged in answers
// quietly; after Disconnect every copy answers the same and reaches nothing.
TEST_F(ClientTest, AnswersWithoutWrites) {
  const std::string g = std::string(kBase) + "Gated/";
  ASSERT_EQ(rc.CreateGroups(g), 0u);
  ASSERT_EQ(rc.SetUInt64(g + "Hits", 3), 0u);
  {
    ADMIN_WC::MSSettingsClient reader;
    ASSERT_EQ(reader.Initialize(store->Remote(), "root", kRootPassword), 0u);
    reader.SetUserLevel(1);
    // The new paths used here do not exist yet, so 8 comes from the level and not from a
    // destination already taken.
    EXPECT_EQ(reader.CreateGroup(g + "New/"), 8u);
    EXPECT_EQ(reader.RemoveGroup(g), 8u);
    EXPECT_EQ(reader.CopyGroup(g, std::string(kBase) + "Copy/"), 8u);
    EXPECT_EQ(reader.RenameGroup(g, std::string(kBase) + "Copy/"), 8u);
    EXPECT_EQ(reader.CopyVariable(g + "Hits", g + "Hits2"), 8u);
    EXPECT_EQ(reader.ResetStatisticsVariable(g + "Hits"), 8u);
    EXPECT_EQ(reader.SetSetting(g + "B", true), 8u);
    EXPECT_EQ(reader.SetSetting(g + "Q", std::uint64_t(1)), 8u);
    std::vector<std::string> names;
    EXPECT_EQ(reader.GetVariablesList(g, &names), 0u);
    // Just "Hits" is left, so Hits2, B and Q were not written.
    EXPECT_EQ(names, std::vector<std::string>{"Hits"});
    // Neither the copy nor the rename created "Copy".
    EXPECT_EQ(Groups(rc, kBase), std::vector<std::string>{"Gated"});
    EXPECT_EQ(rc.Value(g + "Hits"), "3");
  }
  ADMIN_WC::MSSettingsClient never;
  std::vector<std::string> names;
  std::string text;
  bool b = true;
  // The group calls answer 9 without a connection, where SetSetting answers 7; a caller that
  // checks for a lost connection has to know both.
  EXPECT_EQ(never.GetGroupsList(g, &names), 9u);
  EXPECT_EQ(never.CreateGroup(g + "N/"), 9u);
  EXPECT_EQ(never.CopyGroup(g, g + "N/"), 9u);
  EXPECT_EQ(never.ResetStatisticsVariable(g + "Hits"), 9u);
  // True although there is no such group: without a connection the question cannot be asked. A
  // true result is proof of a group only while the client is connected.
  EXPECT_TRUE(never.IsGroupExists(g + "Nowhere/"));
  EXPECT_EQ(never.GetServerTimeOffset(), 0);
  EXPECT_EQ(never.SetNotify(), 9u);
  // Callers must check for null before they use the filter.
  EXPECT_EQ(never.CreateFilter(), nullptr);
  EXPECT_FALSE(never.GetSetting(g + "Hits", &text));
  EXPECT_FALSE(never.GetSetting(g + "Hits", &b));

  ADMIN_WC::MSSettingsClient client;
  ASSERT_EQ(client.Initialize(store->Remote(), "root", kRootPassword), 0u);
  client.SetUserLevel(0);
  ADMIN_WC::MSSettingsClient copy;
  // Here the sharing goes through assignment into an existing client, where the earlier tests used
  // the copy constructor.
  copy = client;
  client.Disconnect();
  EXPECT_TRUE(copy.IsGroupExists(g + "Nowhere/"));
  EXPECT_EQ(copy.GetServerTimeOffset(), 0);
  EXPECT_EQ(copy.CreateGroup(g + "Late/"), 9u);
  EXPECT_EQ(copy.RemoveGroup(g), 9u);
  // Null for both arguments: the connection is checked before either is used.
  EXPECT_EQ(copy.GetTrace(nullptr, nullptr), 9u);
  EXPECT_EQ(rc.Value(g + "Hits"), "3");
  EXPECT_TRUE(Groups(rc, g).empty());
}

// The setting's path brings its own leading slash, so the parts are joined without adding one: "P"
// and "/X" give "/Application Settings/Profiles/P/X", and the second function puts a slash and the
// component's name in front.
TEST(ProfilePaths, Joined) {
  EXPECT_EQ(ADMIN_WC::MakeProfilePath("Default", "/Antispam/Enable"), "/Application Settings/Profiles/Default/Antispam/Enable");
  EXPECT_EQ(ADMIN_WC::MakeSettingPath("VexlorScanSrv_1.0", ADMIN_WC::MakeProfilePath("P", "/X")),
            "/VexlorScanSrv_1.0/Application Settings/Profiles/P/X");
  EXPECT_EQ(ADMIN_WC::MakeSettingPath("App_1.0", "/Application Settings/UseMultipleProfiles"),
            "/App_1.0/Application Settings/UseMultipleProfiles");
}

// The office-control page is read-only while URL filtering is off, and not built without the
// setting; a page of two sections counts as edited while either is.
TEST_F(LoggedIn, HolderPagesByTheirSettings) {
  const std::string flag = "/VexlorScanSrv_1.0/Application Settings/UrlFilteringEnable";
  Wt::WEnvironment env;
  // Widgets need a current application, so it is made before them and without a server; env is
  // declared first because the application refers to it.
  std::unique_ptr<Wt::WApplication> app(new Wt::WApplication(env));
  int built = 0;
  // The builders are a table shared by the whole process, keyed by node type. This one counts its
  // calls and passes on the read-only flag, so the page shows what the holder decided.
  ADMIN_WC::PageBuilders()[6] = [&](const ADMIN_WC::NodeData&, const ADMIN_WC::MSSettingsClient&, bool ro) {
    ++built;
    return new ADMIN_WC::ViewWidget(ro);
  };
  auto* holder = new ADMIN_WC::ViewWidgetHolder();
  app->root()->addWidget(holder);
  holder->SetSettingsClient(client);
  ADMIN_WC::NodeData office;
  office.type = 6;
  struct Case {
    const char* stored;  // "-": no such variable
    bool holderReadOnly;
    bool page;
    bool pageReadOnly;
  };
  // The page is read-only when the holder is or when the setting is false; a missing setting
  // prevents the page altogether.
  for (const Case& k : {Case{"true", false, true, false}, Case{"false", false, true, true}, Case{"true", true, true, true},
                        Case{"-", false, false, false}}) {
    SCOPED_TRACE(std::string(k.stored) + (k.holderReadOnly ? " read-only" : ""));
    if (std::string(k.stored) == "-")
      rc.RemoveVariable(flag);
    else
      ASSERT_EQ(rc.SetBoolean(flag, std::string(k.stored) == "true"), 0u);
    // The holder keeps its state between cases, so the flag is set or cleared each time; otherwise
    // the third case would make the next one read-only too.
    if (k.holderReadOnly)
      holder->SetReadOnly();
    else
      holder->ResetReadOnly();
    const int before = built;
    holder->BuildNewViewWidget(office);
    EXPECT_EQ(built - before, k.page ? 1 : 0);
    // In the last case the page of the case before must be gone although no new one replaces it.
    // An ASSERT, since the next line uses the pointer.
    ASSERT_EQ(holder->GetViewWidget() != nullptr, k.page);
    if (k.page) { EXPECT_EQ(holder->GetViewWidget()->IsReadOnly(), k.pageReadOnly); }
  }
  // The builder refers to the local counter, so it must leave the shared table before this
  // function returns.
  ADMIN_WC::PageBuilders().erase(6);

  auto* page = new ADMIN_WC::ViewWidget(false);
  app->root()->addWidget(page);
  page->SetChanged(0);
  page->SetChanged(1);
  // Section 1 is still edited, so the page as a whole stays changed.
  page->ResetChanged(0);
  EXPECT_TRUE(page->IsChanged());
  page->ResetChanged(1);
  EXPECT_FALSE(page->IsChanged());
  page->SetChanged(2);  // no such section
  EXPECT_FALSE(page->IsChanged());
  // Takes the root and the widgets added to it along; the current-application pointer is then
  // cleared so that later tests do not find the deleted one.
  app.reset();
  Wt::WApplication::setInstance(nullptr);
}

// A stored tree deeper than any the console makes is taken as damaged: the copy stops with 6
// instead of recursing without bound.
TEST_F(LoggedIn, CopyOfAnOverDeepTreeStops) {
  std::string deep = std::string(kBase) + "Deep/";
  for (int i = 0; i < 300; ++i) deep += "d/";
  const std::uint32_t made = rc.CreateGroups(deep);
  // Without the deep tree there is nothing to test, so a store with its own lower limit skips the
  // rest.
  if (made != 0) GTEST_SKIP() << "the store refuses a tree this deep: " << made;
  EXPECT_EQ(client.CopyGroup(std::string(kBase) + "Deep/", std::string(kBase) + "DeepCopy/"), 6u);
  // The copy works from the top down and keeps what it had made when it stopped. After a 6 the
  // destination exists in part, so a second copy to it would be refused as taken.
  EXPECT_TRUE(client.IsGroupExists(std::string(kBase) + "DeepCopy/d/d/"));
}

// The address pattern of the add-host dialog and those of the group item dialogs: the
// validator (a whole-text match) and grep -xP read the same pattern text alike.
TEST(ConsolePatterns, ValidatorAndGrepAgree) {
  struct Case {
    const char* pattern;
    const char* input;
    bool valid;
  };
  const char* host = ADMIN_WC::AddHostDialog::kAddressPattern;
  // Each part goes up to 255 and may have leading zeros within three digits: "010" passes, "0400"
  // does not.
  const char* ip = ADMIN_WC::kIpv4Pattern;
  // The domain needs a dot and an ending that is neither one letter nor very long: "museum"
  // passes, "toolongtld" does not.
  const char* mail = ADMIN_WC::kEmailPattern;
  const Case cases[] = {
      {host, "192.168.0.10:2056", true}, {host, "server_1.local:2056", true}, {host, "300.1.1.1:80", true},
      {host, "host:12", true},           {host, "1.2.3.4:65535", true},       {host, "my-host:2056", false},
      {host, "host:1", false},           {host, "host:123456", false},        {host, "host", false},
      {host, "host:", false},            {host, "a b:80", false},             {host, ":2056", false},
      {host, "1.2.3.4:80 ", false},      {host, "host:80\nx", false},
      {ip, "10.0.0.1", true},            {ip, "255.255.255.255", true},       {ip, "010.001.0.99", true},
      {ip, "256.1.1.1", false},          {ip, "1.2.3", false},                {ip, "1.2.3.4.5", false},
      {ip, "1.2.3.4 ", false},           {ip, "a.b.c.d", false},              {ip, "1.2.3.0400", false},
      {mail, "user@example.org", true},  {mail, "first.last@mail.example.co", true}, {mail, "a-b_c@x-y.museum", true},
      {mail, "user@localhost", false},   {mail, "user@example.o", false},     {mail, "user@example.toolongtld", false},
      {mail, "us er@example.org", false}, {mail, ".user@example.org", false}, {mail, "user@@example.org", false},
      {mail, "user@example.org\nx", false},
  };
  testkit::TempRoot root;
  const std::string patternFile = root.path() + "/pattern", input = root.path() + "/input";
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.pattern == host ? "host " : k.pattern == ip ? "ip " : "mail ") + k.input);
    Wt::WRegExpValidator validator(k.pattern);
    EXPECT_EQ(validator.validate(k.input) == Wt::WValidator::Valid, k.valid);
    // grep reads lines: a text with a line break goes in as one line that must match whole.
    std::string one = k.input;
    // With the break left in, grep would see "host:80" as a line of its own and accept it; as
    // "host:80 x" it is refused, like the validator's answer.
    for (char& ch : one)
      if (ch == '\n') ch = ' ';
    // The pattern goes through a file, so the shell does not get to interpret its special
    // characters.
    ASSERT_TRUE(testkit::WriteFile(patternFile, std::string(k.pattern) + "\n"));
    ASSERT_TRUE(testkit::WriteFile(input, one + "\n"));
    const int rc = system(("grep -qxP -f '" + patternFile + "' '" + input + "'").c_str());
    // grep answers 0 for a match, 1 for none and more for an error. An error, such as a pattern it
    // cannot read, must not pass as "not valid".
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) <= 1) << rc;
    EXPECT_EQ(WEXITSTATUS(rc) == 0, k.valid);
  }
}
