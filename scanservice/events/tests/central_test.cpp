// The central links: the tables of the IPC records and codes, and, with the
// real scan agent and the store program, the management-client link and the
// settings synchronisation over the management client stand-in, and the IPC
// link over the ipcbridge stand-in. Each case runs in a process of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "testkit/alone.h"
#include "engine/engine_manager.h"
#include "engine_fixture.h"
#include "eventlog/eventlog.h"
#include "events/central_link.h"
#include "events/events_services.h"
#include "events/notifier.h"
#include "events/settings_update.h"
#include "registry/registry.h"
#include "scan_store.h"
#include "scanservice/scan_agent.h"
#include "win/runtime_root.h"

using namespace scantest;
using namespace std::chrono_literals;

namespace {

std::u16string BinFolder() { return vxl::reg::FromUtf8(VXL_BUILD_BIN_DIR); }

// Puts the bytes together lowest first, so the result does not depend on the byte order of the
// machine. off + width must stay within 160; the last field read, at 152, ends exactly there.
std::uint64_t Field(const std::array<unsigned char, 160>& r, std::size_t off, std::size_t width = 8) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>(r[off + i]) << (8 * i);
  return v;
}

// Takes two digits at a time, so "4142" gives "AB". A last single digit is ignored, and a pair
// that does not start with a hex digit makes std::stoi throw and fails the test.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(testkit::ReadFile(path));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(CentralTables, StatisticsRecord) {
  // A row lists the offsets that must count for its verdict and action, together with some
  // neighbours that must stay 0. Offsets that vary between rows but are not listed in a row are
  // not checked for it.
  struct Case {
    std::int32_t verdict, action;
    std::vector<std::pair<std::size_t, std::uint64_t>> fields;
  } cases[] = {
      {3, 3, {{80, 2}, {88, 0}, {120, 0}, {16, 0}}},
      {0, 5, {{120, 1}, {80, 0}}},
      {1, 1, {{16, 1}, {88, 1}, {32, 0}}},
      {2, 0, {{32, 1}, {104, 1}}},
      {5, 2, {{136, 1}, {88, 0}, {104, 0}}},
  };
  for (const auto& c : cases) {
    // The two last arguments are the random inputs, fixed here: 150000007 mod 150000000 is 7,
    // which gives 150000007 again, and 17 mod 15 is 2, which gives 3 x 2 + 3 = 9.
    const auto r = QVN::StatisticsRecord(c.verdict, c.action, 150000007u, 17u);
    EXPECT_EQ(0xFEEDF001u, Field(r, 0, 4));
    EXPECT_EQ(433u, Field(r, 4, 4));
    EXPECT_EQ(1u, Field(r, 8));
    EXPECT_EQ(150000007u, Field(r, 144));  // 150000000 + (r1 mod 150000000)
    EXPECT_EQ(9u, Field(r, 152));          // 3 x (r2 mod 15) + 3
    // These offsets are 0 whatever the verdict and action, so they are checked outside the rows.
    for (std::size_t off : {24, 40, 48, 56, 64, 72, 96, 112, 128}) EXPECT_EQ(0u, Field(r, off)) << off;
    for (const auto& f : c.fields) EXPECT_EQ(f.second, Field(r, f.first)) << c.verdict << "/" << c.action << " @" << f.first;
  }
}

TEST(CentralTables, CodesAndTexts) {
  // The event numbers leave out 3, so from type 3 on they run one ahead. 0 and 9 lie just outside
  // the range and give -1.
  const std::pair<int, int> types[] = {{1, 1}, {2, 2}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}, {0, -1}, {9, -1}};
  for (const auto& t : types) EXPECT_EQ(t.second, QVN::VirusEventType(t.first)) << t.first;
  // 4 and 7 have no translation and come back as they are.
  const std::pair<int, int> actions[] = {{0, 0x400}, {1, 0x200}, {2, 0x800}, {3, 0x8}, {5, 0x1000000}, {7, 7}, {4, 4}};
  for (const auto& a : actions) EXPECT_EQ(a.second, QVN::VirusEventAction(a.first)) << a.first;
  // -9999 passes through unchanged, while unknown results such as 1 and 99 fall together on 7.
  const std::pair<int, int> ipc[] = {{0, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {7, 5}, {-8, 6}, {-9999, -9999}, {1, 7}, {99, 7}};
  for (const auto& r : ipc) EXPECT_EQ(r.second, QVN::TranslateIpcResult(r.first)) << r.first;
  // 0 to 7 are kept, and codes on either side of that range become 9. The synchronisation test
  // meets the same rule with the code 12.
  const std::pair<int, int> codes[] = {{0, 0}, {7, 7}, {8, 9}, {-1, 9}, {12, 9}};
  for (const auto& c : codes) EXPECT_EQ(c.second, QVN::CHQInfoSenderCNX9::ConvertResultCode(c.first)) << c.first;
  const std::string text = QVN::ConsoleConfigText("Vexlor for QRS", "https://h:2080/admin");
  EXPECT_EQ("[Vexlor for QRS]\nAdminURL=https://h:2080/admin\n\n", text);
  // 14 characters of name, 20 of address and 14 of frame: two brackets, three line breaks and the
  // 9 of "AdminURL=".
  EXPECT_EQ(14u + 20u + 14u, text.size());
  EXPECT_EQ("/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antivirus/AntivirusIncurableAction",
            QVN::ExchangeVariablePath("Default", 0));
  EXPECT_EQ("/VexlorScanSrv_1.0/Application Settings/Profiles/Default/Scanner/ScannerTreatPswrdArchivesAsBad",
            QVN::ExchangeVariablePath("Default", 19));
  const std::pair<std::uint32_t, std::string> masks[] = {{0x1, "AntivirusIncurableAction"},
                                                         {0x8, "AntispamEnable"},
                                                         {0x400, "AntispamBWL"},
                                                         {0x10000, "ScannerUseHeuristic"},
                                                         {0x80000, "ScannerTreatPswrdArchivesAsBad"}};
  for (const auto& m : masks) {
    // The number of the mask's bit is the row in the exchange table: 0x400 is bit 10, so row 10.
    // The search ends only for a mask with exactly one bit set.
    std::size_t row = 0;
    while ((1u << row) != m.first) ++row;
    EXPECT_EQ(m.second, QVN::kExchangeTable[row].name);
  }
}

TEST(CentralTables, OnlyTrustedLibraryFiles) {
  testkit::TempRoot root;
  const std::string file = root.path() + "/libx.so";
  ASSERT_TRUE(testkit::WriteFile(file, "x"));
  // The mode is set with chmod before each check, so the umask of the test run has no say. 0775
  // opens the file to its group, 0757 to everyone else, and both must be refused.
  std::string reason;
  ::chmod(file.c_str(), 0755);
  EXPECT_TRUE(QVN::IsTrustedLibraryFile(file, &reason)) << reason;
  ::chmod(file.c_str(), 0775);
  EXPECT_FALSE(QVN::IsTrustedLibraryFile(file, &reason));
  EXPECT_EQ("other accounts can write it", reason);
  ::chmod(file.c_str(), 0757);
  EXPECT_FALSE(QVN::IsTrustedLibraryFile(file, &reason));
  EXPECT_FALSE(QVN::IsTrustedLibraryFile(root.path() + "/missing.so", &reason));
  // A directory exists and can be looked up, so it needs a refusal of its own, apart from the
  // missing file.
  EXPECT_FALSE(QVN::IsTrustedLibraryFile(root.path(), &reason));
  EXPECT_EQ("not a regular file", reason);
}

// The agent with the events services against the store; the central links'
// libraries installed from the build.
class Central : public ::testing::Test {
 protected:
  // The tick length is kept from its first use, so the environment has to be complete before the
  // agent starts. A skip or a failed ASSERT here leaves out the test body, but TearDown still
  // runs.
  void SetUp() override {
    // The agent starts once per process.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    ::setenv("VXL_SCANSRV_TICK_MS", "50", 1);
    ::setenv("VXL_SCANSRV_CONNECT_DELAY_MS", "50", 1);
    ::setenv("VXL_ENGINE_TIMEOUT_MS", "2000", 1);
    ::setenv("TZ", "UTC", 1);
    vxl::eventlog::SetSyslog(false);
    // The services have to be in place before a test calls Init.
    scanevents::InstallEventsServices();
    folder_ = root_.path() + "/opt/vxlgate";
    vxl::MakeDirs(folder_);
    // The store has to run before the settings below can be written, and its address is known only
    // then.
    ASSERT_TRUE(store_.Start()) << store_.Output();
    // The synchronisation logs in on the store's management port.
    ::setenv("KVD_REMOTE_ADDRESS", store_.Remote().c_str(), 1);
    // The tests follow the agent by its traces in the store, so the level is fixed before Init.
    ASSERT_EQ(0u, store_.SetUInt32(kApp + "Settings/LogLevel", 3));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "WaitSETimeout", 6));
    ASSERT_EQ(0u, store_.SetInt32(kSettings + "CentralManagementMode", 1));
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQClientTimeout", 1));
    // Points the agent at the folder where InstallManagementClient puts the library.
    ASSERT_EQ(ERROR_SUCCESS,
              vxl::reg::SetString(HKEY_LOCAL_MACHINE, kSetupKey, u"Installdir", vxl::reg::FromUtf8(folder_)));
  }
  // Also runs after a skipped SetUp, so Shutdown has to cope with an agent that had no Init. The
  // agent stops first, while the store and its services are still there.
  void TearDown() override {
    agent().Shutdown();
    VXLCORE::SetAgentServices(nullptr);
  }
  static VXLCORE::CVXLScanAgentImpl& agent() { return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl(); }
  bool Init() { return agent().Init("VexlorScanSrv_1.0", nullptr, nullptr, nullptr, nullptr, BinFolder()); }
  // The build chooses the variant, but the file gets the same name each time. Mode 0755 keeps
  // others from writing it, which the loader insists on. A failed ASSERT leaves only this helper,
  // not the calling test.
  void InstallManagementClient(const char* build = "libmgmtlink_standin_test.so") {
    ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile(build), folder_ + "/libmgmtlink.so", 0755));
  }
  // The stand-in's "server".
  void Server(const std::map<std::string, std::string>& state) {
    vxl::MakeDirs(root_.path() + "/var/mgmtlink-standin");
    std::ostringstream s;
    for (const auto& kv : state) s << kv.first << "=" << kv.second << "\n";
    const std::string tmp = root_.path() + "/var/mgmtlink-standin/state.new";
    ASSERT_TRUE(testkit::WriteFile(tmp, s.str()));
    ASSERT_EQ(0, std::rename(tmp.c_str(), (root_.path() + "/var/mgmtlink-standin/state").c_str()));
  }
  std::vector<std::string> Calls() { return ReadLines(root_.path() + "/var/mgmtlink-standin/calls.log"); }
  // Counts lines that contain the text, so a short text also matches longer lines:
  // "cnx9_Set_AntispamEnable 1" finds both "sent" and "unchanged".
  std::size_t CountCalls(const std::string& text) {
    std::size_t n = 0;
    for (const auto& c : Calls()) n += c.find(text) != std::string::npos;
    return n;
  }
  // Gives "-" for a variable that is missing or is no text, so that a stored empty text can be
  // told from it.
  std::string Text(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    const char* text = nullptr;
    if (store_.console()->GetValue(path.c_str(), v.Receive()) != 0 || !v || v->GetString(&text) != 0 || !text)
      return "-";
    return text;
  }
  // False also stands for a missing or unreadable variable, so a true result is the stronger
  // proof.
  bool Boolean(const std::string& path) {
    CKVDPtr<QVN::MS::Value> v;
    std::uint8_t b = 0;
    return store_.console()->GetValue(path.c_str(), v.Receive()) == 0 && v && v->GetBoolean(&b) == 0 && b;
  }
  bool Logged(const std::string& text, std::size_t count = 1, std::chrono::milliseconds t = 30s) {
    return store_.WaitTraces(text, count, t).size() >= count;
  }
  std::string CallsText() {
    std::string out;
    for (const auto& c : Calls()) out += c + "\n";
    return out;
  }
  std::string Dump() {
    std::string out;
    for (const auto& r : store_.Traces("")) out += std::to_string(r.level) + " " + r.text + "\n";
    return out;
  }
  static std::uint32_t Cycles() { return tvk::singleton<QVN::CKVDSettingsUpdate>::instance().Cycles(); }
  // Waits for two more cycles than now (so one full cycle ran after the call).
  bool NextCycles(std::uint32_t n = 2) {
    const std::uint32_t until = Cycles() + n;
    return testkit::WaitFor([&] { return Cycles() >= until; }, 30s, 20ms);
  }
  static const std::string Default() { return kProfiles + "Default/"; }

  // The order matters: the store is built on the root folder and, as members go in reverse, is
  // gone before the folder is.
  testkit::TempRoot root_;
  ScanStore store_{root_};
  std::string folder_;
};

// Takes one running agent through several server states in turn. Each step starts from the values
// the step before it left in the store.
TEST_F(Central, ServerChangesReachTheDefaultProfile) {
  ASSERT_EQ(0u, store_.SetBoolean(kSettings + "HQDefaultControlEnable", true));
  // 900 selects the management-client link; the IPC tests use 899 to get the other one.
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
  InstallManagementClient();
  // Set before Init because the agent connects while it starts. There is no mask yet, so nothing
  // is reported as changed.
  Server({{"mode", "1"}, {"value.AntivirusIncurableAction", "0"}, {"value.AntispamEnable", "1"}});
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Logged("HQ: CNX9-client is initialized."));
  ASSERT_TRUE(Logged("HQ: CNX9-client synchronization is started.")) << Dump();
  EXPECT_EQ(1u, CountCalls("cnx9_SendUrlUtf8 https://localhost:2080/admin -> 0"));
  EXPECT_EQ(1u, CountCalls("cnx9_Connect 1 -> 0"));

  // Mask 0x80009: three settings, in bit order.
  Server({{"mode", "1"},
          {"mask", "0x80009"},
          {"value.AntivirusIncurableAction", "3"},
          {"value.AntispamEnable", "0"},
          {"value.ScannerTreatPswrdArchivesAsBad", "1"},
          {"value.AntispamBWL", "+a@example.com"}});
  // The log has the mask in decimal: 0x80009 is 524288 + 8 + 1 = 524297, the bits 19, 3 and 0.
  ASSERT_TRUE(testkit::WaitFor([&] { return CountCalls("cnx9_GetSettingsChangesBitmask 524297") == 1; }, 30s, 50ms));
  // The mask is fetched before the values are written, so seeing the call is not enough; a full
  // cycle has to pass.
  ASSERT_TRUE(NextCycles());
  EXPECT_EQ(3, store_.Number(Default() + "Antivirus/AntivirusIncurableAction"));
  EXPECT_FALSE(Boolean(Default() + "Antispam/AntispamEnable"));
  EXPECT_TRUE(Boolean(Default() + "Scanner/ScannerTreatPswrdArchivesAsBad"));
  EXPECT_NE("+a@example.com", Text(Default() + "Antispam/AntispamBWL"));  // not in the mask
  EXPECT_TRUE(Logged("GET_FROM_HQ_TO_KVD_PROP_INT: AntivirusIncurableAction has been changed."));
  EXPECT_TRUE(Logged("Set to KVD: /VexlorScanSrv_1.0/Application Settings/Profiles/Default/Antispam/AntispamEnable"));
  // What the cycle wrote goes back to the link's setters and stops there.
  ASSERT_TRUE(testkit::WaitFor([&] { return CountCalls("cnx9_Set_AntivirusIncurableAction 3 -> 0 unchanged") == 1; },
                               20s, 50ms))
      << CallsText() << Dump();
  // A line with "sent" would mean that the server's own change was sent back to it as a new one.
  EXPECT_EQ(0u, CountCalls("sent"));

  // A store change of AntispamEnable reaches the server once.
  ASSERT_EQ(0u, store_.SetBoolean(Default() + "Antispam/AntispamEnable", true));
  ASSERT_TRUE(testkit::WaitFor([&] { return CountCalls("cnx9_Set_AntispamEnable 1 -> 0 sent") == 1; }, 20s, 50ms));
  // Gives a repeated send the time to show up. The count below leaves out the ending, so an
  // "unchanged" echo would be noticed too.
  ASSERT_TRUE(NextCycles());
  EXPECT_EQ(1u, CountCalls("cnx9_Set_AntispamEnable 1")) << CallsText();

  // 0x19 with the getter of bit 3 failing: bit 0 is written, bits 3 and 4 follow next cycle.
  Server({{"mode", "1"},
          {"mask", "0x19"},
          {"value.AntivirusIncurableAction", "1"},
          {"value.AntispamEnable", "0"},
          {"value.AntispamBWLEnable", "1"},
          {"result.cnx9_Get_AntispamEnable", "5"}});
  ASSERT_TRUE(Logged("HQ: CNX9-client error = HQINFO_SENDER_API_CLIENT_NOT_CONNECTED"));
  // Bit 0 comes before the failing bit 3, so its value is in the store by the time the error is
  // logged. Bit 4 comes after it and must still be unset.
  EXPECT_EQ(1, store_.Number(Default() + "Antivirus/AntivirusIncurableAction"));
  EXPECT_FALSE(Boolean(Default() + "Antispam/AntispamBWLEnable"));
  // This state has no mask, so bits 3 and 4 can come only from what the agent kept pending after
  // the failure.
  Server({{"mode", "1"}, {"value.AntivirusIncurableAction", "1"}, {"value.AntispamEnable", "0"},
          {"value.AntispamBWLEnable", "1"}});
  ASSERT_TRUE(testkit::WaitFor([&] { return Boolean(Default() + "Antispam/AntispamBWLEnable"); }, 30s, 50ms));
  // The store held true here since the change above, so false shows that bit 3 was written now. It
  // comes before bit 4, for which the test has just waited.
  EXPECT_FALSE(Boolean(Default() + "Antispam/AntispamEnable"));

  // A code outside 0 to 7, a text that is not UTF-8, an empty text.
  Server({{"mode", "1"}, {"result.cnx9_GetSettingsChangesBitmask", "12"}});
  ASSERT_TRUE(Logged("HQ: CNX9-client error = HQINFO_SENDER_API_UNEXPECTED_ERROR"));
  // 0x300 is bits 8 and 9. The prefix holds the single byte E9 twice, which is not valid UTF-8;
  // the store must receive it as C3 A9.
  Server({{"mode", "1"}, {"mask", "0x300"}, {"value.AntispamSubjectPrefix", "\\xe9t\\xe9 "},
          {"value.AntispamRedirectAddress", ""}});
  // Bit 9's value is written after bit 8's: the wait is for both.
  ASSERT_TRUE(testkit::WaitFor(
      [&] {
        // An empty text is a value to be written. Text gives "-" for a missing variable, so
        // empty() holds only once the empty text is stored.
        return Text(Default() + "Antispam/AntispamSubjectPrefix") == "\xc3\xa9t\xc3\xa9 " &&
               Text(Default() + "Antispam/AntispamRedirectAddress").empty();
      },
      30s, 50ms))
      << Text(Default() + "Antispam/AntispamSubjectPrefix") << " / " << Text(Default() + "Antispam/AntispamRedirectAddress");
  EXPECT_TRUE(Logged("The central server's text of AntispamSubjectPrefix is not UTF-8"));

  // Cycles go on after the store comes back.
  ASSERT_EQ(0, store_.program().Stop());
  ASSERT_TRUE(store_.program().Start());
  Server({{"mode", "1"}, {"mask", "0x4"}, {"value.AntivirusSuspiciousAction", "7"}});
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Number(Default() + "Antivirus/AntivirusSuspiciousAction") == 7; },
                               60s, 100ms));
}

// Unlike a getter that fails, a store write that fails does not end the cycle: bit 1 is still
// written and only bit 0 stays pending.
TEST_F(Central, FailedStoreWriteIsTriedAgainNextCycle) {
  ASSERT_EQ(0u, store_.SetBoolean(kSettings + "HQDefaultControlEnable", true));
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
  InstallManagementClient();
  Server({{"mode", "1"}});
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Logged("HQ: CNX9-client synchronization is started."));
  // The store holds bit 0's variable as a text now: the Int32 write fails.
  const std::string incurable = Default() + "Antivirus/AntivirusIncurableAction";
  // Removed first so that the variable can be made anew with another type.
  ASSERT_EQ(0u, store_.RemoveVariable(incurable));
  ASSERT_EQ(0u, store_.SetString(incurable, "not a number"));
  Server({{"mode", "1"}, {"mask", "0x3"}, {"value.AntivirusIncurableAction", "5"},
          {"value.AntivirusCurableAction", "6"}});
  ASSERT_TRUE(Logged("Single setting value can not be written. Type: Int32; Path: " + QVN::ExchangeVariablePath("Default", 0)));
  // Bit 1 arrives although bit 0 failed before it in the same cycle.
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Number(Default() + "Antivirus/AntivirusCurableAction") == 6; }, 20s));
  // The cycle takes the written bit off its pending mask just after the store has the value.
  EXPECT_TRUE(testkit::WaitFor([&] { return tvk::singleton<QVN::CKVDSettingsUpdate>::instance().PendingMask() == 0x1; },
                               20s))
      << tvk::singleton<QVN::CKVDSettingsUpdate>::instance().PendingMask();
  // The variable takes a number again: the administrator's change, no echo of the
  // write that failed, reaches the server.
  ASSERT_EQ(0u, store_.RemoveVariable(incurable));
  // 0 differs from the server's 5, so the link has something to send and logs "sent".
  ASSERT_EQ(0u, store_.SetInt32(incurable, 0));
  ASSERT_TRUE(testkit::WaitFor([&] { return CountCalls("cnx9_Set_AntivirusIncurableAction 0 -> 0 sent") == 1; }, 20s))
      << CallsText();
  // The server's next change of it is written.
  Server({{"mode", "1"}, {"mask", "0x1"}, {"value.AntivirusIncurableAction", "5"}, {"value.AntivirusCurableAction", "6"}});
  EXPECT_TRUE(testkit::WaitFor([&] { return store_.Number(incurable) == 5; }, 20s));
  // The bit is cleared a little after the value is stored, hence a wait and not a plain
  // comparison.
  EXPECT_TRUE(testkit::WaitFor([&] { return tvk::singleton<QVN::CKVDSettingsUpdate>::instance().PendingMask() == 0; }));
}

TEST_F(Central, WrongRootPasswordStartsNoSynchronisation) {
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
  InstallManagementClient();
  Server({{"mode", "1"}, {"mask", "0x1"}, {"value.AntivirusIncurableAction", "4"}});
  ASSERT_TRUE(Init());
  // The test leaves HQDefaultControlEnable alone, and the agent does not start the
  // synchronisation. That lets the call below be the one that tries, with a password of the test's
  // choice.
  ASSERT_TRUE(Logged("HQ: CNX9-client synchronization is disabled."));
  auto& sync = tvk::singleton<QVN::CKVDSettingsUpdate>::instance();
  EXPECT_FALSE(sync.start_update("not-the-root-password"));
  EXPECT_TRUE(Logged("VXLScanAgent for HQ: MSSyncConnector initialization failed!"));
  // With the tick of 50 ms, 30 ticks are 1.5 seconds, so a synchronisation that had started would
  // have run a cycle by now.
  std::this_thread::sleep_for(2s);  // more than one period of 30 ticks
  EXPECT_EQ(0u, sync.Cycles());
  EXPECT_EQ(0u, CountCalls("cnx9_GetSettingsChangesBitmask"));
  // Neither the wrong password nor the real one may show up in the traces.
  EXPECT_TRUE(store_.Traces("not-the-root-password").empty());
  EXPECT_TRUE(store_.Traces(kRootPassword).empty());
}

TEST_F(Central, MissingExportLeavesCentralManagementOff) {
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
  InstallManagementClient("libmgmtlink_standin_nouseheuristic_test.so");
  Server({{"mode", "1"}});
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Logged("HQ: CNX9-client library initialization error = Can't get procedure's address!"));
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
  EXPECT_EQ(0u, CountCalls("cnx9_Connect"));
  // With central management off the agent must still become usable for outside callers.
  EXPECT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedExternal() != E_ABORT; }));
}

TEST_F(Central, LibraryOthersCanWriteIsRefused) {
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 900));
  // Installs with 0755 first; the chmod that follows opens the file to everyone and has to come
  // before Init, which loads it.
  InstallManagementClient();
  ::chmod((folder_ + "/libmgmtlink.so").c_str(), 0777);
  Server({{"mode", "1"}});
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Logged("is refused: other accounts can write it"));
  EXPECT_TRUE(Logged("HQ: CNX9-client library initialization error = Can't load dynamic library!"));
  // The bare prefix matches any call of the link's functions, so the refusal has to come before
  // the library is used at all.
  EXPECT_EQ(0u, CountCalls("cnx9_"));
}

TEST_F(Central, AgentUnreachableExhaustsTheRetries) {
  // Read as a signed number this would be -1, below 900, and would select the IPC link. The
  // messages expected below belong to the client link.
  ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 0xFFFFFFFFu));  // very large: the client link
  InstallManagementClient();
  // The short pause keeps the run through the retries brief.
  Server({{"mode", "1"}, {"agent", "down"}, {"connect_pause_ms", "10"}});
  ASSERT_TRUE(Init());
  EXPECT_TRUE(Logged("HQ: CNX9-client initialization error = HQINFO_SENDER_API_CLIENT_WAIT_TIME_OUT"));
  EXPECT_TRUE(Logged("HQ: mode is OFF."));
}

class CentralIpc : public Central {
 protected:
  // Needed before Init, as both the engine and the version setting are looked at while the agent
  // starts.
  void SetUpEngine() {
    ASSERT_TRUE(engine_.Install(engine_.DefaultOptions()) && engine_.StartService()) << engine_.ServiceLog();
    ASSERT_EQ(0u, store_.SetUInt32(kSettings + "HQComponentVersion", 899));
  }
  // The library goes where the registry value Home points, as the agent finds it through that
  // value. Without this step the link stays unbound, which another test uses.
  void InstallBridge() {
    home_ = root_.path() + "/opt/agent";
    vxl::MakeDirs(home_);
    ASSERT_TRUE(testkit::CopyFile(testkit::BuildFile("libipcbridge_standin_test.so"), home_ + "/libipcbridge.so", 0755));
    ASSERT_EQ(ERROR_SUCCESS, vxl::reg::SetString(HKEY_LOCAL_MACHINE,
                                                 u"SOFTWARE\\Norvik\\Fleetcenter\\Vexlor (R) Fleet Agent\\Settings",
                                                 u"Home", vxl::reg::FromUtf8(home_)));
  }
  bool ScanEicar() {
    // data only points into this string, so it has to live until ProceedData has returned.
    const std::string eicar = enginetest::Eicar();
    VXLCORE::DataObject data;
    data.Data = eicar.data();
    data.Size = eicar.size();
    VXLCORE::ScanDataInfo info;
    info.SetValue<VXLCORE::sdpDataType>(VXLCORE::dtvFile);
    // The source and the file name come back in the virus event, where the first IPC test looks
    // for them.
    info.SetValue<VXLCORE::sdpDataSource>(u"192.0.2.7");
    info.SetValue<VXLCORE::sdpDataDestination>(u"user@example.com");
    info.SetValue<VXLCORE::sdpTransProtocolName>(u"HTTP");
    info.SetValue<VXLCORE::sdpDataScanningType>(VXLCORE::dstAntivirus);
    VXLCORE::DetailDataInfo details;
    details.SetValue<VXLCORE::ddpFileName>(u"eicar.com");
    details.SetValue<VXLCORE::ddpFileSize>(eicar.size());
    std::uint32_t executed = 0;
    VXLCORE::ProceedResultInfo results;
    VXLCORE::UpdatedDataInfo updated;
    bool notReady = false;
    const bool ok = agent().ProceedData(data, info, details, executed, results, updated, &notReady);
    // True takes all of this together: the call succeeded, the engine was ready, the virus scan
    // was carried out, and the verdict was not clean.
    return ok && !notReady && (executed & VXLCORE::kScanVirus) &&
           results.GetValue<VXLCORE::prpVirusResult>() != QVN::Clean;
  }
  std::vector<std::string> Bridge() { return ReadLines(root_.path() + "/var/ipcbridge/calls.log"); }

  // Shares the root folder of the base class and is destroyed before it. TearDown has already shut
  // the agent down by then.
  enginetest::Stand engine_{root_};
  std::string home_;
};

TEST_F(CentralIpc, VersionConfigurationStatisticsAndVirusEvents) {
  SetUpEngine();
  InstallBridge();
  ASSERT_TRUE(Init());
  ASSERT_TRUE(Logged("HQ: mode is ON."));
  auto calls = Bridge();
  // Init alone makes three calls in this order: the constructor, the version and the
  // configuration.
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("ctor 0 1000 -> 0", calls[0]);
  std::istringstream version(calls[1]);
  std::string name, context, user;
  std::uint32_t component = 0, engine = 0;
  version >> name >> context >> component >> engine >> user;
  EXPECT_EQ("version", name);
  EXPECT_EQ(899u, component);
  // The second value is the engine's version number, not its count of virus records.
  {
    // Asks the engine directly over a connection of the test's own, which gives a value to compare
    // with. The records are fetched to prove that the two numbers differ here.
    QVN::CScanEngineManager manager(4);
    ASSERT_TRUE(manager.HasClient());
    std::uint32_t expected = 0, records = 0;
    manager.client()->CheckEngineVersion(0, &expected);
    manager.client()->GetTotalRecords(&records);
    EXPECT_NE(0u, expected);
    EXPECT_EQ(expected, engine);
    EXPECT_NE(records, engine);
  }
  EXPECT_EQ("495043535441", context.substr(0, 12));  // the context the constructor filled
  std::istringstream cfg(calls[2]);
  std::size_t length = 0;
  std::string text;
  cfg >> name >> context >> length >> text;
  EXPECT_EQ("put_cfg", name);
  EXPECT_EQ("[Vexlor for QRS]\nAdminURL=https://localhost:2080/admin\n\n", Unhex(text));
  // 14 + 28 + 14 = 56. The text itself is logged in hex, because its blanks and line breaks would
  // split the field.
  EXPECT_EQ(std::string("Vexlor for QRS").size() + std::string("https://localhost:2080/admin").size() + 14, length);

  // Init returns before the engine is ready for scans, so the scan has to wait for it.
  ASSERT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedInternal(); }, 60s, 50ms));
  ASSERT_TRUE(ScanEicar());
  calls = Bridge();
  // One scan adds exactly two calls to the three from the start.
  ASSERT_EQ(5u, calls.size());
  // The anti-virus action reports the virus first, then the action step the statistics.
  std::istringstream stat(calls[4]);
  std::string record;
  stat >> name >> context >> record;
  EXPECT_EQ("put_stat", name);
  const std::string bytes = Unhex(record);
  // Has to be an ASSERT: the copy below fills an array of 160 bytes and does not check the length.
  ASSERT_EQ(160u, bytes.size());
  std::array<unsigned char, 160> r{};
  std::copy(bytes.begin(), bytes.end(), r.begin());
  EXPECT_EQ(0xFEEDF001u, Field(r, 0, 4));
  EXPECT_EQ(1u, Field(r, 8));
  std::istringstream virus(calls[3]);
  std::string object, names, source;
  int type = 0, action = 0;
  virus >> name >> context >> object >> names >> user >> source >> type >> action;
  EXPECT_EQ("virus_event", name);
  EXPECT_EQ("eicar.com", Unhex(object));
  EXPECT_NE(std::string::npos, Unhex(names).find("Eicar")) << Unhex(names);
  EXPECT_EQ("192.0.2.7", Unhex(source));
  EXPECT_EQ(1, type);
}

// InstallBridge is left out, so there is no Home value. Both calls must say that the link is not
// bound, and scanning must find the virus as before.
TEST_F(CentralIpc, NoAgentKeyLeavesScanningUnchanged) {
  SetUpEngine();
  ASSERT_TRUE(Init());
  EXPECT_EQ(QVN::kIpcNotBound, tvk::singleton<QVN::CHQInfoSender>::instance()->SendStatistics(1, 0));
  EXPECT_EQ(QVN::kIpcNotBound,
            tvk::singleton<QVN::CHQInfoSender>::instance()->SendVirusEvent(u"o", u"v", 1, 0, u"s", u"u"));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedInternal(); }, 60s, 50ms));
  EXPECT_TRUE(ScanEicar());
  // No bridge library was loaded, so nothing wrote to its log.
  EXPECT_TRUE(Bridge().empty());
}

TEST_F(CentralIpc, ConstructorFailingMakesEveryCallFail) {
  SetUpEngine();
  InstallBridge();
  vxl::MakeDirs(root_.path() + "/var/ipcbridge");
  ASSERT_TRUE(testkit::WriteFile(root_.path() + "/var/ipcbridge/ctor_result", "3"));
  ASSERT_TRUE(Init());
  // Here the library was found but its constructor failed, which gives another code than a link
  // that was never bound.
  EXPECT_EQ(QVN::kIpcFailed, tvk::singleton<QVN::CHQInfoSender>::instance()->SendStatistics(1, 0));
  ASSERT_TRUE(testkit::WaitFor([&] { return agent().IsReadyToProceedInternal(); }, 60s, 50ms));
  EXPECT_TRUE(ScanEicar());
  const auto calls = Bridge();
  // Only the constructor's line may be there: neither the direct call above nor the scan may reach
  // a library that did not start.
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("ctor 0 1000 -> 3", calls[0]);
}

}  // namespace
