// The bus connector, the typed settings and the store synchronisation
// connector against the store program itself: confstore runs in console mode
// in the test's own runtime root on free ports; the settings are written
// through its management address with the store client, and the log records
// are read back from its trace database the same way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "confclient/confclient.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/ms_sync_connector.h"
#include "support/string_helpers.h"
#include "testkit/store.h"
#include "testkit/testkit.h"
#include "win/types.h"
#include "app_settings.h"

using namespace std::chrono_literals;

namespace {

// Given both to the store at its start and to Console for its login, so the two have to agree.
const char kPassword[] = "connector-test-pw";
const char kCode[] = "VexlorScanSrv_1.0";
// The three paths below are built from this string when the program starts. Objects in one source
// file are initialised from top to bottom, so it has to stay above them.
const std::string kApp = "/VexlorScanSrv_1.0/";
const std::string kSettings = kApp + "Application Settings/";
const std::string kLocalization = kApp + "Application Localization/";
const std::string kStatistics = kApp + "Application Statistics/";

// Copies byte by byte into UTF-16 units, so the build's path has to be plain ASCII.
std::u16string BinFolder() {
  const std::string s = VXL_BUILD_BIN_DIR;
  return std::u16string(s.begin(), s.end());
}

std::string Utf8(const std::u16string& s) {
  return QVN::StringHelpers::ConvertToNarrow(s, QVN::StringHelpers::GetUtf8Locale());
}

// Gives a test the exact error text to compare, or "no error" if the call went through.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no error";
}

// The store program in the root (the one store fixture): root's password is
// the test's; restarts keep the ports.
testkit::StoreOptions StoreSetup() {
  testkit::StoreOptions o;
  o.password = kPassword;
  return o;
}

// A management session as root: writes the settings and reads the traces.
class Console {
 public:
  // Takes two interfaces from one container. A failed query shows up later: Connect tests both
  // pointers before it uses them.
  Console() {
    container_.Attach(CreateContainer());
    QueryContainer(container_.Get(), QVN::MS::IID_SyncClient, sync);
    QueryContainer(container_.Get(), QVN::MS::IID_SyncTraceManager, traces);
  }
  // Ends the session in the destructor's body, where the interface pointers are still held; the
  // members are released after it.
  ~Console() {
    if (sync) sync->Disconnect();
  }
  bool Connect(const std::string& remote) {
    // A refused login is final; a connection that failed is tried again.
    std::uint32_t r = 7;
    // Code 7 stands for a connection that failed and is the one result that is tried again, for up
    // to 30 seconds. Any other code ends the wait, and only 0 counts as success. If an interface
    // is missing, r keeps its 7 and the result is false.
    testkit::WaitFor([&] { return sync && traces && (r = sync->Connect(remote.c_str(), "root", kPassword)) != 7; },
                     30s, 200ms);
    return r == 0;
  }
  // Creates the groups above a variable's path (those already there are fine).
  void Groups(const std::string& path) {
    // The search starts at 1 to skip the leading slash. For "/A/B/V" it creates "/A/" and then
    // "/A/B/"; V itself is left to the setter. The result of CreateGroup is ignored because an
    // existing group is no error here.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      sync->CreateGroup(path.substr(0, slash + 1).c_str());
  }
  // The setters return the store's code, 0 for success, and pass 0 as the option. The
  // synchronisation test looks for an attribute bit that comes with the connector's own option, so
  // these plain writes must not ask for one.
  std::uint32_t SetString(const std::string& path, const std::string& v) {
    Groups(path);
    return sync->SetStringValue(path.c_str(), v.c_str(), 0);
  }
  std::uint32_t SetUInt32(const std::string& path, std::uint32_t v) {
    Groups(path);
    return sync->SetUInt32Value(path.c_str(), v, 0);
  }
  std::uint32_t SetInt32(const std::string& path, std::int32_t v) {
    Groups(path);
    return sync->SetInt32Value(path.c_str(), v, 0);
  }
  std::uint32_t SetBoolean(const std::string& path, bool v) {
    Groups(path);
    return sync->SetBooleanValue(path.c_str(), v ? 1 : 0, 0);
  }
  // The value at a path, or null.
  CKVDPtr<QVN::MS::Value> Get(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    // A failed read gives an empty pointer whatever the code was, so callers have one thing to
    // test.
    if (sync->GetValue(path.c_str(), v.Receive()) != 0) v.Reset();
    return v;
  }
  struct Record {
    int level;
    std::string instance;
    std::string text;
  };
  // The trace database's records of one instance that contain the text.
  std::vector<Record> Traces(const std::string& instance, const std::string& text) {
    std::vector<Record> out;
    CKVDPtr<QVN::MS::TraceFilter> f(traces->CreateFilter());
    f->AddInstanceName(instance.c_str());
    f->AddIncludedText(text.c_str());
    CKVDPtr<QVN::MS::TraceList> list;
    if (traces->GetTrace(f.Get(), list.Receive()) != 0 || !list) return out;
    for (std::uint32_t i = 0; i < list->GetCount(); ++i) {
      CKVDPtr<QVN::MS::Trace> t(list->GetItem(i));
      // The list item is released at the end of each round, so its strings are copied into the
      // record.
      out.push_back({t->GetLogLevel(), t->GetInstanceName(), t->GetText()});
    }
    return out;
  }
  // Waits until `count` records with the text are stored (the store writes its
  // trace database in batches).
  std::vector<Record> WaitTraces(const std::string& instance, const std::string& text, std::size_t count) {
    std::vector<Record> found;
    testkit::WaitFor(
        [&] {
          found = Traces(instance, text);
          return found.size() >= count;
        },
        60s, 100ms);
    return found;
  }

  CKVDPtr<QVN::MS::SyncClient> sync;
  CKVDPtr<QVN::MS::SyncTraceManager> traces;

 private:
  CKVDPtr<QVN::MS::Container> container_;
};

using supporttest::AppSettings;

// The synchronisation's settings object: takes the store client.
class SyncSettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* client) override {
    ++binds;
    // The cast is not checked: MSSyncConnectorImpl passes a SyncClient, while the bus connector
    // would pass a Group. The object is for the former alone.
    bound.Assign(static_cast<QVN::MS::SyncClient*>(client));
    return true;
  }
  void Unbind() override {
    ++unbinds;
    bound.Reset();
  }
  CKVDPtr<QVN::MS::SyncClient> bound;
  int binds = 0;
  int unbinds = 0;
};

// Each test runs its own store process. The bus connector reaches it through the address in the
// environment, and console_ through its management address, so a test can write on one side and
// check on the other.
class StoreConnectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store starts first, as the address set below is read from it.
    ASSERT_TRUE(store_.Start()) << store_.Address() << " " << store_.Remote() << "\n" << store_.Output();
    ::setenv("KVD_LOCAL_ADDRESS", store_.Address().c_str(), 1);
    ::setenv("VXL_XFER_RECONNECT_MS", "100", 1);
    ASSERT_TRUE(console_.Connect(store_.Remote())) << store_.Output();
  }
  void TearDown() override {
    // The connector outlives the fixture, so it has to let go of settings_ and the store before
    // these members are destroyed.
    connector().Disconnect();
    ::unsetenv("KVD_LOCAL_ADDRESS");
    ::unsetenv("VXL_XFER_RECONNECT_MS");
  }
  static CMBConnectorImpl& connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }
  bool Connect() { return connector().Connect(kCode, &settings_, BinFolder()); }
  CKVDPtr<QVN::MB::Group> AppGroup(const char* name) {
    // Empty both when no application group is bound and when the group cannot be opened.
    CKVDPtr<QVN::MB::Group> g;
    if (!settings_.app || settings_.app->GetGroup(name, g.Receive()) != 0) g.Reset();
    return g;
  }
  // Builds the line that a record of this test should have in the database. It uses the calling
  // thread's id and a fixed file name, so it fits only records written on the same thread with
  // that file name.
  static std::string Line(int line, const std::u16string& text) {
    return Utf8(FormatLogLine(static_cast<std::uint32_t>(GetCurrentThreadId()), u".\\StoreConnector.cpp", line,
                              text.c_str()));
  }

  // The order of these members matters: the store is built in root_, and members are destroyed in
  // reverse, so the console's session ends before the store and the store before its folder.
  testkit::TempRoot root_;
  testkit::Store store_{root_, StoreSetup()};
  Console console_;
  AppSettings settings_;
};

TEST_F(StoreConnectorTest, RegistersBindsAndReadsEveryTypedSetting) {
  // Written before Connect, so the values are in place when the accessors first read them.
  ASSERT_EQ(console_.SetInt32(kSettings + "Int", -7), 0u);
  ASSERT_EQ(console_.SetUInt32(kSettings + "UInt", 4000000000u), 0u);
  ASSERT_EQ(console_.SetBoolean(kSettings + "Flag", true), 0u);
  ASSERT_EQ(console_.SetString(kSettings + "Deep/Er/Text", "gr\xc3\xbc\xc3\x9f"), 0u);

  ASSERT_TRUE(Connect()) << store_.Output();
  ASSERT_TRUE(settings_.root && settings_.app);
  EXPECT_STREQ(settings_.root->GetPath(), "/");
  EXPECT_EQ(settings_.app->GetPath(), kApp);

  // The store knows the instance under the name and version of the code.
  const std::string status = kApp + "Application Status/";
  const char* text = nullptr;
  // Starts at a value that no check expects, so a read that leaves n untouched cannot pass. By the
  // time the minor version is read n holds 1, which differs from the expected 0 too.
  std::uint32_t n = 99;
  CKVDPtr<QVN::MS::Value> v = console_.Get(status + "InstanceName");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetString(&text), 0u);
  EXPECT_STREQ(text, "VexlorScanSrv");
  v = console_.Get(status + "VersionMajor");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetUInt32(&n), 0u);
  EXPECT_EQ(n, 1u);
  v = console_.Get(status + "VersionMinor");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->GetUInt32(&n), 0u);
  EXPECT_EQ(n, 0u);
  CKVDPtr<QVN::MS::InstanceInfoList> instances;
  ASSERT_EQ(console_.sync->GetInstancesList(instances.Receive()), 0u);
  std::vector<std::string> listed;
  for (std::uint32_t k = 0; k < instances->GetCount(); ++k) {
    CKVDPtr<QVN::MS::InstanceInfo> info(instances->GetItem(k));
    // Joins application, instance and version with spaces, so one comparison covers all three: the
    // application keeps the version in its name, the instance does not.
    listed.push_back(std::string(info->GetApplicationName()) + " " + info->GetInstanceName() + " " +
                     info->GetVersionMajorMinor());
  }
  EXPECT_NE(std::find(listed.begin(), listed.end(), "VexlorScanSrv_1.0 VexlorScanSrv 1.0"), listed.end());

  CMBSingleSetting i("Int", settings_.app.Get(), "Application Settings");
  CMBSingleSetting u("UInt", settings_.app.Get(), "Application Settings");
  CMBSingleSetting b("Flag", settings_.app.Get(), "Application Settings");
  CMBSingleSetting s("Text", settings_.app.Get(), "Application Settings/Deep/Er");
  EXPECT_EQ(i.GetInt32(), -7);
  EXPECT_EQ(u.GetUInt32(), 4000000000u);
  EXPECT_TRUE(b.GetBoolean());
  EXPECT_EQ(s.GetString(), "gr\xc3\xbc\xc3\x9f");
  EXPECT_EQ(s.GetWString(), u"gr\u00fc\u00df");
  EXPECT_EQ(GetVariablePath(s.m_variable), kSettings + "Deep/Er/Text");
  // The root's password, read through the root group as the scanning service does.
  EXPECT_EQ(settings_.password.GetPassword(), kPassword);

  // The failure texts, as the store answers them.
  CMBSingleSetting missing("Missing", settings_.app.Get(), "Application Settings");
  // Each accessor is read as a type it does not hold. The store's program has to give the same
  // code 5 and the same texts as the scripted store in the settings tests.
  EXPECT_EQ(ErrorOf([&] { b.GetInt32(); }),
            "Single setting value can not be read. Type: Int32; Path: " + kSettings + "Flag; RC = 5");
  EXPECT_EQ(ErrorOf([&] { i.GetString(); }),
            "Single setting value can not be read. Type: String; Path: " + kSettings + "Int; RC = 5");
  EXPECT_EQ(ErrorOf([&] { s.GetUInt32(); }),
            "Single setting value can not be read. Type: UInt32; Path: " + kSettings + "Deep/Er/Text; RC = 5");
  EXPECT_EQ(ErrorOf([&] { u.GetBoolean(); }),
            "Single setting value can not be read. Type: Boolean; Path: " + kSettings + "UInt; RC = 5");
  EXPECT_EQ(ErrorOf([&] { s.GetPassword(); }),
            "Single setting value can not be read. Type: Password; Path: " + kSettings + "Deep/Er/Text; RC = 5");
  // A missing value is told apart from a mistyped one by its text and by RC = 0.
  EXPECT_EQ(ErrorOf([&] { missing.GetInt32(); }),
            "Single setting value is not presented. Path: " + kSettings + "Missing; RC = 0");

  connector().Disconnect();
  // One connection, one Unbind.
  EXPECT_EQ(settings_.unbinds, 1);
  EXPECT_FALSE(IsLogLevelEnabled0());
}

TEST_F(StoreConnectorTest, LocalizedWordFollowsTheStoresCurrentLocale) {
  ASSERT_EQ(console_.SetString(kLocalization + "CurrentLocale", "en"), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "en/Blocked", "Blocked"), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "de/Blocked", "Gesperrt"), 0u);
  ASSERT_TRUE(Connect()) << store_.Output();
  CKVDPtr<QVN::MB::Group> localization = AppGroup("Application Localization");
  ASSERT_TRUE(localization);
  mb_localized_word word;
  // Bound while CurrentLocale is "en"; the later changes must reach this same object without a new
  // Bind.
  word.Bind("Blocked", localization.Get());
  EXPECT_EQ(word.GetValue(), u"Blocked");

  ASSERT_EQ(console_.SetString(kLocalization + "CurrentLocale", "de"), 0u);
  // No event is sent by hand here: the store itself announces the change, and the word follows a
  // little later.
  EXPECT_TRUE(testkit::WaitFor([&] { return word.GetValue() == u"Gesperrt"; }, 30s));
  // A locale without the word: the word is not presented any more.
  ASSERT_EQ(console_.SetString(kLocalization + "fr/Other", "Autre"), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "CurrentLocale", "fr"), 0u);
  // The path in the text already names "fr", which shows that the word was looked up under the new
  // locale and did not keep its German text.
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        return ErrorOf([&] { word.GetValue(); }) ==
               "Localized word value is not presented. Path: " + kLocalization + "fr/Blocked; RC = 0";
      },
      30s));
  word.Unbind();
}

TEST_F(StoreConnectorTest, StatisticsRulesAddedInListOrderAndMirroredIntoTheStore) {
  // Gamma, Alpha, Beta written in this order; Beta has no "Window".
  for (const char* rule : {"Gamma", "Alpha", "Beta"}) {
    const std::string g = kStatistics + "Rules/CountRulesSet/" + rule + "/";
    // Type 0 adds up the values written, which the check for 7 further down relies on.
    ASSERT_EQ(console_.SetUInt32(g + "Type", 0), 0u);  // sum
    ASSERT_EQ(console_.SetUInt32(g + "Interval", 1), 0u);
    ASSERT_EQ(console_.SetUInt32(g + "Rate", 0), 0u);
    if (std::string(rule) != "Beta") { ASSERT_EQ(console_.SetUInt32(g + "Window", 0), 0u); }
  }
  ASSERT_EQ(console_.sync->CreateGroup((kStatistics + "Variables/").c_str()), 0u);
  ASSERT_TRUE(Connect()) << store_.Output();
  CKVDPtr<QVN::MB::Group> stats = AppGroup("Application Statistics");
  ASSERT_TRUE(stats);
  CKVDPtr<QVN::MB::Group> rules, set;
  ASSERT_EQ(stats->GetGroup("Rules", rules.Receive()), 0u);
  ASSERT_EQ(rules->GetGroup("CountRulesSet", set.Receive()), 0u);
  const auto read = CMBStatisticsBinding::ReadRules(set.Get());
  // Beta was created like the others but lacks one value, so it is left out and not filled with a
  // default.
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].name, "Alpha");  // the store lists the subgroups sorted
  EXPECT_EQ(read[1].name, "Gamma");
  EXPECT_EQ(read[1].interval, 1u);

  CMBStatisticsBinding scanned;
  // Bind has to set this back to 0.
  scanned.m_counter = 9;
  scanned.Bind("ScannedObjects", "CountRulesSet", stats.Get());
  ASSERT_TRUE(scanned.m_variable);
  EXPECT_EQ(scanned.m_counter, 0u);
  EXPECT_EQ(scanned.m_variable->GetType(), 2);
  CKVDPtr<QVN::statman::StringList> names;
  ASSERT_EQ(scanned.m_variable->GetSettingNames(names.Receive()), 0);
  // Two names for the two complete rules; Beta must not be attached to the variable either.
  ASSERT_EQ(names->GetCount(), 2u);

  // The rules count: their results reach the store beside the variable.
  scanned.m_variable->WriteUInt32(3);
  scanned.m_variable->WriteUInt32(4);
  // Each rule writes its result under the variable's name, an underscore and the rule's name. Both
  // rules sum, so the values 3 and 4 give 7 in each.
  for (const char* rule : {"Alpha", "Gamma"}) {
    const std::string path = kStatistics + "Variables/ScannedObjects_" + rule;
    std::uint32_t n = 0;
    EXPECT_TRUE(testkit::WaitFor(
        [&] {
          CKVDPtr<QVN::MS::Value> v = console_.Get(path);
          // The order of the tests matters: v may still be null while the result is under way. n
          // keeps the last value read, which the failure message prints.
          return v && v->GetUInt32(&n) == 0 && n == 7;
        },
        30s))
        << path << " = " << n;
  }
  // Checked after the other two results have arrived, so its absence is not just a matter of time.
  EXPECT_FALSE(console_.Get(kStatistics + "Variables/ScannedObjects_Beta"));

  CMBStatisticsBinding version;
  version.BindVersionInfo(stats.Get());
  ASSERT_TRUE(version.m_variable);
  EXPECT_EQ(version.m_variable->GetType(), 6);
}

TEST_F(StoreConnectorTest, SyncConnectorWritesWithOption16AndRefusesAWrongPassword) {
  SyncSettings refused;
  MSSyncConnectorImpl sync;
  EXPECT_FALSE(sync.Connect(&refused, store_.Remote().c_str(), "root", "not-the-password"));
  // Connect binds the settings only after the login, so a wrong password leaves the object
  // untouched. It was never taken, so the Disconnect below must not unbind it either.
  EXPECT_EQ(refused.binds, 0);
  EXPECT_FALSE(refused.bound);
  sync.Disconnect();
  EXPECT_EQ(refused.unbinds, 0);

  // The password as the scanning service gets it: read from the store over the bus.
  ASSERT_TRUE(Connect()) << store_.Output();
  const std::string password = settings_.password.GetPassword();
  SyncSettings settings;
  ASSERT_TRUE(sync.Connect(&settings, store_.Remote().c_str(), "root", password.c_str()));
  ASSERT_TRUE(settings.bound);
  EXPECT_NE(sync.GetTraceManager(), nullptr);
  // The accessors write values and create no groups, so the console makes the group they write
  // into.
  ASSERT_EQ(console_.sync->CreateGroup((kSettings + "Synced/").c_str()), 0u);
  {
    // The accessors go before the connector lets its client go.
    ms_sync_single_setting count(settings.bound.Get(), kSettings + "Synced/Count");
    ms_sync_single_setting on(settings.bound.Get(), kSettings + "Synced/On");
    ms_sync_single_setting name(settings.bound.Get(), kSettings + "Synced/Name");
    count.SetInt32(-42);
    on.SetBoolean(true);
    name.SetString("caf\xc3\xa9");

    CKVDPtr<QVN::MS::Value> v = console_.Get(kSettings + "Synced/Count");
    ASSERT_TRUE(v);
    std::int32_t n = 0;
    EXPECT_EQ(v->GetInt32(&n), 0u);
    EXPECT_EQ(n, -42);
    // The console reads the value over its own session. Bit 16 of the attributes comes from the
    // option that the accessor sends with each write.
    EXPECT_EQ(v->GetAttributes() & 16u, 16u);
    v = console_.Get(kSettings + "Synced/On");
    ASSERT_TRUE(v);
    std::uint8_t flag = 0;
    EXPECT_EQ(v->GetBoolean(&flag), 0u);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(v->GetAttributes() & 16u, 16u);
    v = console_.Get(kSettings + "Synced/Name");
    ASSERT_TRUE(v);
    const char* text = nullptr;
    EXPECT_EQ(v->GetString(&text), 0u);
    EXPECT_STREQ(text, "caf\xc3\xa9");
    EXPECT_EQ(v->GetAttributes() & 16u, 16u);

    // The application sees the synchronised value through the bus.
    CMBSingleSetting synced("Count", settings_.app.Get(), "Application Settings/Synced");
    // The value went in through the management side and comes out through the bus, so both
    // connectors meet at the same path.
    EXPECT_EQ(synced.GetInt32(), -42);

    // A mistyped write gives the store's code; a write once the session has
    // ended gives the client's.
    const std::string mistyped = ErrorOf([&] { name.SetInt32(1); });
    const std::string prefix = "Single setting value can not be written. Type: Int32; Path: " + kSettings + "Synced/Name; RC = ";
    // rfind with position 0 tests whether the text starts with the prefix. The code after it is
    // left open, and the next check only asks that it is not 0.
    EXPECT_EQ(mistyped.rfind(prefix, 0), 0u) << mistyped;
    EXPECT_NE(mistyped, prefix + "0");
    // Ends the session but releases nothing: the accessors still hold a usable client, which
    // answers the next write with code 6.
    sync.GetClient()->Disconnect();
    EXPECT_EQ(ErrorOf([&] { count.SetInt32(1); }),
              "Single setting value can not be written. Type: Int32; Path: " + kSettings + "Synced/Count; RC = 6");
  }
  sync.Disconnect();
  // The connector still unbinds the settings once, although the session was already closed by
  // hand.
  EXPECT_EQ(settings.unbinds, 1);
  EXPECT_FALSE(settings.bound);
}

TEST_F(StoreConnectorTest, RecordsReachTheTraceDatabaseAtTheDefaultLevel) {
  // Written before there is a connection. It must be dropped and not kept for the session that
  // follows.
  WriteLog0(u".\\StoreConnector.cpp", 1, u"marker-early before connect");
  ASSERT_TRUE(Connect()) << store_.Output();
  EXPECT_TRUE(IsLogLevelEnabled2());
  EXPECT_FALSE(IsLogLevelEnabled3());
  { CTraceScope scope(u".\\StoreConnector.cpp", 10, u"VXLCORE::CVXLScanAgentImpl::MakeScan"); }
  WriteLog2(u".\\StoreConnector.cpp", 26, u"marker-a mode switched on");
  // The last character takes two UTF-16 units that form one pair. It must arrive as one character,
  // unlike the lone halves below.
  WriteLog0(u".\\StoreConnector.cpp", 27, u"marker-b failed \u00e9\U0001F600");
  WriteLog3(u".\\StoreConnector.cpp", 28, u"marker-c too verbose");
  WriteLog1(u".\\StoreConnector.cpp", 29, u"marker-d notice");
  // The first half of a pair followed by an ordinary letter. A string literal cannot hold a lone
  // half, so the text is an array and needs its own closing 0.
  const char16_t unpaired[] = {u'm', u'a', u'r', u'k', u'e', u'r', u'-', u'e', u' ', 0xD800, u'x', 0};
  WriteLog0(u".\\StoreConnector.cpp", 30, unpaired);
  // Here the lone half is the last unit, so the conversion must not look for its partner beyond
  // the end.
  const char16_t tail[] = {u'm', u'a', u'r', u'k', u'e', u'r', u'-', u'f', u' ', 0xDBFF, 0};
  WriteLog0(u".\\StoreConnector.cpp", 31, tail);
  connector().Disconnect();  // the queued records are sent first

  // Five of the marked records should arrive: a, b, d, e and f. The early one came before the
  // connection and c is above the default level.
  const auto found = console_.WaitTraces(kCode, "marker-", 5);
  ASSERT_EQ(found.size(), 5u);
  std::map<std::string, int> byText;
  for (const auto& r : found) {
    EXPECT_EQ(r.instance, kCode);
    byText[r.text] = r.level;
  }
  // count comes before the level check because operator[] adds a missing text with level 0, and 0
  // is the very level expected of marker-b.
  EXPECT_EQ(byText.count(Line(26, u"marker-a mode switched on")), 1u);
  EXPECT_EQ(byText[Line(26, u"marker-a mode switched on")], 2);
  EXPECT_EQ(byText.count(Line(27, u"marker-b failed \u00e9\U0001F600")), 1u);
  EXPECT_EQ(byText[Line(27, u"marker-b failed \u00e9\U0001F600")], 0);
  EXPECT_EQ(byText.count(Line(29, u"marker-d notice")), 1u);
  // A unit that has no UTF-8 form reaches the store as "?".
  EXPECT_EQ(byText.count(Line(30, u"marker-e ?x")), 1u);
  EXPECT_EQ(byText.count(Line(31, u"marker-f ?")), 1u);
  // These searches for nothing mean something only because the records written after those two are
  // already in the database.
  EXPECT_TRUE(console_.Traces(kCode, "MakeScan").empty());
  EXPECT_TRUE(console_.Traces(kCode, "marker-early").empty());
}

TEST_F(StoreConnectorTest, TraceScopesWriteOnlyAtLevelThree) {
  // Stored before Connect, so the session starts at level 3.
  ASSERT_EQ(console_.SetUInt32(kApp + "Settings/LogLevel", 3), 0u);
  ASSERT_TRUE(Connect()) << store_.Output();
  ASSERT_TRUE(IsLogLevelEnabled3());
  { CTraceScope scope(u".\\StoreConnector.cpp", 10, u"VXLCORE::CVXLScanAgentImpl::MakeScan"); }
  connector().Disconnect();
  const auto found = console_.WaitTraces(kCode, "VXLCORE::CVXLScanAgentImpl::MakeScan", 2);
  ASSERT_EQ(found.size(), 2u);
  std::map<std::string, int> byText;
  for (const auto& r : found) byText[r.text] = r.level;
  // Both records carry the line number given to the scope. A missing text would read as level 0
  // here and fail against 3.
  EXPECT_EQ(byText[Line(10, u"Entering VXLCORE::CVXLScanAgentImpl::MakeScan")], 3);
  EXPECT_EQ(byText[Line(10, u"Exiting VXLCORE::CVXLScanAgentImpl::MakeScan")], 3);
}

TEST_F(StoreConnectorTest, LogLevelChangedInTheStoreWhileConnected) {
  ASSERT_EQ(console_.SetUInt32(kApp + "Settings/LogLevel", 2), 0u);
  ASSERT_TRUE(Connect()) << store_.Output();
  EXPECT_FALSE(IsLogLevelEnabled3());
  ASSERT_EQ(console_.SetUInt32(kApp + "Settings/LogLevel", 3), 0u);
  // The new level reaches the process in the background, so the scope below must not open before
  // it is seen.
  ASSERT_TRUE(testkit::WaitFor([] { return IsLogLevelEnabled3(); }, 30s));
  { CTraceScope scope(u".\\StoreConnector.cpp", 11, u"VXLCORE::Level::Raised"); }
  // The level is tested again when a record is sent: both go before it drops.
  ASSERT_TRUE(testkit::WaitFor([] { return connector().QueuedRecords() == 0; }, 30s));
  ASSERT_EQ(console_.SetUInt32(kApp + "Settings/LogLevel", 0), 0u);
  // Level 1 turning off shows that the 0 has arrived; level 0 itself stays on.
  ASSERT_TRUE(testkit::WaitFor([] { return !IsLogLevelEnabled1(); }, 30s));
  EXPECT_TRUE(IsLogLevelEnabled0());
  WriteLog1(u".\\StoreConnector.cpp", 12, u"level-one dropped");
  WriteLog0(u".\\StoreConnector.cpp", 13, u"level-zero kept");
  connector().Disconnect();
  // The two records are the scope's entry and exit.
  EXPECT_EQ(console_.WaitTraces(kCode, "VXLCORE::Level::Raised", 2).size(), 2u);
  EXPECT_EQ(console_.WaitTraces(kCode, "level-zero kept", 1).size(), 1u);
  // Asked after "level-zero kept" has arrived. That record was written later, so the missing one
  // is not merely late.
  EXPECT_TRUE(console_.Traces(kCode, "level-one dropped").empty());
}

TEST_F(StoreConnectorTest, LoggingAndSettingsGoOnAcrossAStoreRestart) {
  ASSERT_EQ(console_.SetInt32(kSettings + "Int", 5), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "CurrentLocale", "en"), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "en/Blocked", "Blocked"), 0u);
  ASSERT_EQ(console_.SetString(kLocalization + "de/Blocked", "Gesperrt"), 0u);
  ASSERT_TRUE(Connect()) << store_.Output();
  CKVDPtr<QVN::MB::Group> localization = AppGroup("Application Localization");
  ASSERT_TRUE(localization);
  mb_localized_word word;
  word.Bind("Blocked", localization.Get());
  CMBSingleSetting i("Int", settings_.app.Get(), "Application Settings");
  EXPECT_EQ(i.GetInt32(), 5);
  WriteLog0(u".\\StoreConnector.cpp", 1, u"restart-before");
  // The record has to be in the database before the store stops, so that the first part of the
  // test does not depend on the restart.
  ASSERT_EQ(console_.WaitTraces(kCode, "restart-before", 1).size(), 1u);

  console_.sync->Disconnect();
  ASSERT_EQ(store_.Stop(), 0) << store_.Output();
  // No check follows for these; they keep the connector busy while there is no store to take them.
  for (int n = 0; n < 20; ++n) WriteLog0(u".\\StoreConnector.cpp", 2, u"restart-while-gone");
  ASSERT_TRUE(store_.Start()) << store_.Output();
  // A session of its own for the restarted store, since console_ was logged out before the stop.
  Console console;
  ASSERT_TRUE(console.Connect(store_.Remote()));

  // Records written once the bus is back reach the new store's trace database.
  int sent = 0;
  EXPECT_TRUE(testkit::WaitFor(
      [&] {
        // Each try writes a new record, as earlier ones may be lost while the bus reconnects. The
        // ending runs from 'a' to 'z' and starts again, so neighbouring tries differ.
        WriteLog0(u".\\StoreConnector.cpp", 3, u"restart-after " + std::u16string(1, u'a' + (sent++ % 26)));
        return !console.Traces(kCode, "restart-after").empty();
      },
      60s, 200ms));
  EXPECT_TRUE(IsLogLevelEnabled2());
  // Settings follow the store: a value changed there after the restart is read.
  ASSERT_EQ(console.SetInt32(kSettings + "Int", 6), 0u);
  // The read can still throw while the bus is on its way back. ErrorOf takes that as "not yet",
  // and the value is compared only after a read that went through.
  EXPECT_TRUE(testkit::WaitFor([&] { return ErrorOf([&] { (void)i.GetInt32(); }) == "no error" && i.GetInt32() == 6; },
                               30s));
  // The accessor is made before the value exists, and its first read must still find what is
  // written on the next line.
  CMBSingleSetting fresh("Fresh", settings_.app.Get(), "Application Settings");
  ASSERT_EQ(console.SetBoolean(kSettings + "Fresh", true), 0u);
  EXPECT_TRUE(fresh.GetBoolean());
  // A localized word bound before the restart follows a locale change after it.
  EXPECT_EQ(word.GetValue(), u"Blocked");
  ASSERT_EQ(console.SetString(kLocalization + "CurrentLocale", "de"), 0u);
  // The word was bound before the restart, so its watch on CurrentLocale must have been set up
  // again with the new store process.
  EXPECT_TRUE(testkit::WaitFor([&] { return word.GetValue() == u"Gesperrt"; }, 30s));
  word.Unbind();
}

class CountingHandler : public QVN::MB::KeepAliveHandler {
 public:
  // Counts the questions. The counter is atomic because the test reads it while the bus may be
  // asking.
  bool IsAlive() override {
    ++asked;
    return true;
  }
  std::atomic<int> asked{0};
};

TEST_F(StoreConnectorTest, KeepAliveQuestionsReachTheFirstHandler) {
  ASSERT_TRUE(Connect()) << store_.Output();
  CountingHandler first, second;
  // The shortest period the bus takes; the store's tick is shortened here.
  EXPECT_TRUE(connector().SetKeepAliveHandler(&first, 15));
  // Waits for a real question from the store, not just for the call to be accepted.
  EXPECT_TRUE(testkit::WaitFor([&] { return first.asked > 0; }, 60s)) << store_.Output();
  EXPECT_TRUE(connector().SetKeepAliveHandler(&second, 20));
  const int before = first.asked;
  // After the second call the questions still go to the first handler: the call succeeds, but the
  // handler it names is never asked.
  EXPECT_TRUE(testkit::WaitFor([&] { return first.asked > before; }, 60s));
  EXPECT_EQ(second.asked, 0);
  // Done here and not left to TearDown, because the handlers are locals and must outlive the
  // session that may call them.
  connector().Disconnect();
}

TEST_F(StoreConnectorTest, ConnectToAStoreThatIsGoneFailsAndTheNextOneSucceeds) {
  console_.sync->Disconnect();
  ASSERT_EQ(store_.Stop(), 0) << store_.Output();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(Connect());
  // The failure may take some time, but it has to come within 50 seconds and not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  EXPECT_FALSE(IsLogLevelEnabled0());
  // Connect failed before any group was handed out, so the settings object holds nothing.
  EXPECT_FALSE(settings_.app);
  WriteLog0(u".\\StoreConnector.cpp", 1, u"nobody listens");
  // The store back: the next connect succeeds and records reach it.
  ASSERT_TRUE(store_.Start()) << store_.Output();
  // The same connector and settings object are used again; the failed attempt must leave both fit
  // for a new one.
  ASSERT_TRUE(Connect()) << store_.Output();
  WriteLog0(u".\\StoreConnector.cpp", 2, u"gone-and-back");
  connector().Disconnect();
  Console console;
  ASSERT_TRUE(console.Connect(store_.Remote()));
  EXPECT_EQ(console.WaitTraces(kCode, "gone-and-back", 1).size(), 1u);
  // The record written while there was no connection is not delivered later, even though the next
  // session works.
  EXPECT_TRUE(console.Traces(kCode, "nobody listens").empty());
}

// A disconnect while the bus is trying to get back to a stopped store
// returns: the reconnect attempt gives way to the unregistration.
TEST_F(StoreConnectorTest, DisconnectWhileTheStoreIsGone) {
  ASSERT_TRUE(Connect()) << store_.Output();
  console_.sync->Disconnect();
  ASSERT_EQ(store_.Stop(), 0) << store_.Output();
  // SetUp sets the reconnect interval to 100 ms, so after 2 seconds the bus is well into its
  // attempts when Disconnect is called.
  std::this_thread::sleep_for(2s);  // the bus is trying to get back
  const auto t0 = std::chrono::steady_clock::now();
  connector().Disconnect();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  // The settings are unbound once, even though the store is not there to answer the
  // unregistration.
  EXPECT_EQ(settings_.unbinds, 1);
  EXPECT_FALSE(IsLogLevelEnabled0());
}

}  // namespace
