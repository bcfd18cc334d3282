// The install module: the action list of every case, the weights, the walks forward and
// backward with their log, progress and rollback, cancel requests, progress reported from
// another thread.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "doubles.h"
#include "instengine/install_module.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testdouble;

namespace {

using Strings = std::vector<std::string>;

class InstallModuleTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
  InstallSettings settings_;
  PluginData data_{&settings_};
  Journal journal_;
  ScopedDoubles doubles_{&journal_};
  RecordingGUI gui_;

  void Set(std::initializer_list<std::pair<const char16_t*, const char16_t*>> values) {
    for (auto& v : values) settings_.Set(v.first, v.second);
  }
  static std::string Describe(const ActionEntry& e) {
    std::ostringstream s;
    s << U8(e.actionClass) << "|" << U8(e.conditionClass) << "|" << e.installStage << "|" << e.removeStage << "|"
      << e.weight << "|" << e.estimate;
    return s.str();
  }
  static Strings Describe(const PluginInstallModule& m) {
    Strings out;
    for (auto& e : m.entries()) out.push_back(Describe(e));
    return out;
  }
};

// A block of entries as "Action|Condition|weight" with the stages it gets.
Strings Stage(const Strings& block, int install, int remove) {
  Strings out;
  for (const std::string& row : block) {
    size_t bar = row.rfind('|');
    out.push_back(row.substr(0, bar) + "|" + std::to_string(install) + "|" + std::to_string(remove) + "|" +
                  row.substr(bar + 1) + "|0");
  }
  return out;
}
Strings Join(std::initializer_list<Strings> parts) {
  Strings out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const char* kIoR = "InstallOrRemoveCondition";

Strings OldFilterRemoval(bool rewrite) {
  Strings b = {"StopISAFirewallAction|AlwaysCondition|0", "InvertAction<fwtoolAction>|AlwaysCondition|0",
               "InvertAction<SetVXLSettingsAction>|InvertCondition<InstallOnlyCondition>|0",
               "InvertAction<RegisterPluginDLLAction>|InvertCondition<InstallOrRemoveCondition>|0"};
  if (rewrite) {
    b.push_back("ExtractUpdaterAction|InstallOnlyCondition|0");
    b.push_back("InvertAction<RunUpdaterAction>|InvertCondition<RunUpdaterCondition>|0");
  }
  b.push_back("InvertAction<UnpackPluginStuffAction>|InstallOrRemoveCondition|0");
  return b;
}

Strings OldKvdRemoval(bool disable_agent) {
  auto r = [](const std::string& a, int w, const std::string& c = kIoR) {
    return "InvertAction<" + a + ">|" + c + "|" + std::to_string(w);
  };
  Strings b = {r("CreateQuarantineShortcutAction", 1), r("CreateAdminConsoleShortcutAction", 1),
               r("CreateWebInterfaceShortcutAction", 1), r("AddUpdaterTaskAction", 1)};
  if (disable_agent) {
    b.push_back(r("StartMSExchangeISServiceAction", 4));
    b.push_back(r("DisableEnableTransportAgentAction", 78, "DisableEnableTransportAgentCondition"));
  }
  for (auto& x : Strings{r("StartSSMServiceAction", 1), r("StartRequestsQueueServiceAction", 2),
                         r("StartScanningServiceAction", 2), r("StartComponentsHostServiceAction", 3),
                         r("StartKVDWCServiceAction", 1), r("StartKVDServiceAction", 2),
                         r("RemoveOldKvdDbAction", 0, "RemoveOldKvdDbCondition"),
                         r("RegisterKVDQRSServicesAction", 0), r("RegisterKVDQRSDLLAction", 1),
                         r("WriteRegistrySettingsForKVDQRSAction", 0), r("UnpackKVDQRSStuffAction", 2)})
    b.push_back(x);
  return b;
}

Strings KvdInstall(bool enable_agent) {
  Strings b;
  for (const char* a : {"UnpackKVDQRSStuffAction", "WriteRegistrySettingsForKVDQRSAction", "RegisterKVDQRSDLLAction",
                        "RegisterKVDQRSServicesAction", "StartKVDServiceAction", "StartKVDWCServiceAction"})
    b.push_back(std::string(a) + "|" + kIoR + "|0");
  b.push_back("SetVXLSettingsAction|InstallOnlyCondition|0");
  for (const char* a : {"StartComponentsHostServiceAction", "StartScanningServiceAction",
                        "StartRequestsQueueServiceAction", "StartSSMServiceAction"})
    b.push_back(std::string(a) + "|" + kIoR + "|0");
  if (enable_agent) {
    b.push_back(std::string("StartMSExchangeISServiceAction|") + kIoR + "|0");
    b.push_back("DisableEnableTransportAgentAction|DisableEnableTransportAgentCondition|0");
  }
  return b;
}

Strings Shortcuts() {
  Strings b;
  for (const char* a : {"AddUpdaterTaskAction", "CreateWebInterfaceShortcutAction", "CreateAdminConsoleShortcutAction",
                        "CreateQuarantineShortcutAction"})
    b.push_back(std::string(a) + "|" + kIoR + "|0");
  return b;
}

Strings FilterInstall(bool rewrite) {
  Strings b = {std::string("UnpackPluginStuffAction|") + kIoR + "|0"};
  if (rewrite) b.push_back("UnpackRepoAction|InstallOnlyCondition|0");
  for (const char* r : {"ExtractUpdaterAction|InstallOnlyCondition|0", "RunUpdaterAction|RunUpdaterCondition|0",
                        "fwtoolAction|AlwaysCondition|0", "RegisterPluginDLLAction|InstallOrRemoveCondition|0",
                        "SetVXLSettingsAction|InstallOnlyCondition|0", "StartISAFirewallAction|AlwaysCondition|0"})
    b.push_back(r);
  return b;
}

// The full list: name, condition, stages, weight, estimate.
const Strings& FullList() {
  static const Strings full = {
      "UnpackPluginStuffAction|InstallOrRemoveCondition|1|5|40|7953",
      "UnpackKVDQRSStuffAction|InstallOrRemoveCondition|1|5|40|7953",
      "WriteRegistrySettingsForKVDQRSAction|InstallOrRemoveCondition|1|5|0|0",
      "UnpackRepoAction|InstallOnlyCondition|1|5|40|3844",
      "ExtractUpdaterAction|InstallOnlyCondition|1|5|0|391",
      "StopISAFirewallAction|InstallOrRemoveCondition|1|5|0|0",
      "RunUpdaterAction|RunUpdaterCondition|2|3|60|23453",
      "RegisterPluginDLLAction|InstallOrRemoveCondition|2|3|5|1610",
      "RegisterKVDQRSDLLAction|InstallOrRemoveCondition|2|3|5|1610",
      "RegisterKVDQRSServicesAction|InstallOrRemoveCondition|2|3|5|937",
      "RemoveOldKvdDbAction|RemoveOldKvdDbCondition|2|3|1|0",
      "StartKVDServiceAction|InstallOrRemoveCondition|2|3|1|5063",
      "SetVXLSettingsAction|InstallOnlyCondition|2|3|10|2781",
      "StartKVDWCServiceAction|InstallOrRemoveCondition|2|3|1|3141",
      "StartComponentsHostServiceAction|InstallOrRemoveCondition|2|3|1|4062",
      "StartScanningServiceAction|InstallOrRemoveCondition|2|3|1|3000",
      "StartRequestsQueueServiceAction|InstallOrRemoveCondition|2|3|1|3000",
      "StartSSMServiceAction|InstallOrRemoveCondition|2|3|1|3078",
      "fwtoolAction|AlwaysCondition|2|3|0|0",
      "StartISAFirewallAction|InstallOrRemoveCondition|5|1|0|0",
      "AddUpdaterTaskAction|InstallOrRemoveCondition|5|1|0|1750",
      "CreateWebInterfaceShortcutAction|InstallOrRemoveCondition|5|1|0|2063",
      "CreateAdminConsoleShortcutAction|InstallOrRemoveCondition|5|1|0|31",
      "CreateQuarantineShortcutAction|InstallOrRemoveCondition|5|1|0|31",
  };
  return full;
}

std::string Name(const std::string& described) { return described.substr(0, described.find('|')); }

}  // namespace

TEST_F(InstallModuleTest, ListOfEveryCase) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char16_t*, const char16_t*>> settings;
    const char* logLine;  // null: none
    Strings expected;
  };
  const Strings filterRemoval = {"StartISAFirewallAction|AlwaysCondition|0|5|0|0",
                                 "fwtoolAction|AlwaysCondition|0|5|0|0",
                                 "UnpackPluginStuffAction|InstallOrRemoveCondition|0|5|0|0",
                                 "RunUpdaterAction|RunUpdaterCondition|0|5|0|0",
                                 "RegisterPluginDLLAction|InstallOrRemoveCondition|0|3|0|0"};
  const std::vector<Case> cases = {
      {"filter removal",
       {{u"instMode", u"remove"}, {u"needUninstallPlugin", u"yes"}, {u"needUninstallKVD", u"no"}},
       "Remove Vexlor for ROR eda ZAR",
       filterRemoval},
      {"update all",
       {{u"instMode", u"install"}, {u"needUpdatePlugin", u"yes"}, {u"needUpdateKVD", u"yes"}},
       "Update All.",
       Join({Stage(OldFilterRemoval(false), 3, 0), Stage(OldKvdRemoval(false), 3, 0), Stage(KvdInstall(false), 4, 3),
             Stage(FilterInstall(false), 1, 3), Stage(Shortcuts(), 5, 1)})},
      {"update all, every optional entry",
       {{u"instMode", u"install"}, {u"needUpdatePlugin", u"yes"}, {u"needUpdateKVD", u"yes"},
        {u"needRewriteRepo", u"yes"}, {u"needDesableTA", u"yes"}, {u"needEnableTA", u"yes"}},
       "Update All.",
       Join({Stage(OldFilterRemoval(true), 3, 0), Stage(OldKvdRemoval(true), 3, 0), Stage(KvdInstall(true), 4, 3),
             Stage(FilterInstall(true), 1, 3), Stage(Shortcuts(), 5, 1)})},
      {"install filter, update store",
       {{u"instMode", u"install"}, {u"needInstallPlugin", u"yes"}, {u"needUpdateKVD", u"yes"}},
       "Install Vexlor for ROR eda ZAR and update KVD.",
       Join({Stage(OldKvdRemoval(false), 3, 0), Stage(KvdInstall(false), 4, 3), Stage(FilterInstall(false), 1, 3),
             Stage(Shortcuts(), 5, 1)})},
      {"update filter",
       {{u"instMode", u"install"}, {u"needUpdatePlugin", u"yes"}, {u"needUpdateKVD", u"no"},
        {u"needRewriteRepo", u"yes"}},
       "Update Vexlor for ROR eda ZAR",
       Join({Stage(OldFilterRemoval(true), 3, 5), Stage(FilterInstall(true), 2, 1)})},
      {"update store",
       {{u"instMode", u"install"}, {u"needUpdateKVD", u"yes"}, {u"needDesableTA", u"yes"}},
       "Update KVD for QRS.",
       Join({Stage(OldKvdRemoval(true), 3, 1), Stage(KvdInstall(false), 2, 3), Stage(Shortcuts(), 5, 1)})},
      {"install filter only",
       {{u"instMode", u"install"}, {u"needInstallPlugin", u"yes"}, {u"needInstallKVD", u"no"}},
       "Install Vexlor for ROR eda ZAR",
       Stage(FilterInstall(false), 2, 3)},
      {"full install", {{u"instMode", u"install"}}, nullptr, FullList()},
      {"full removal",
       {{u"instMode", u"remove"}, {u"needUninstallPlugin", u"yes"}, {u"needUninstallKVD", u"yes"}},
       nullptr,
       FullList()},
      {"values are exact", {{u"instMode", u"install"}, {u"needInstallPlugin", u"Yes"}, {u"needInstallKVD", u"no"}},
       nullptr, FullList()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallSettings s;
    PluginData d(&s);
    for (auto& kv : c.settings) s.Set(kv.first, kv.second);
    LogReader log;
    PluginInstallModule m(&d);
    EXPECT_TRUE(m.built());
    EXPECT_EQ(Describe(m), c.expected);
    Strings lines = log.Texts("INSTALLATION_MODULE");
    if (c.logLine) {
      EXPECT_EQ(lines, Strings{c.logLine});
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

TEST_F(InstallModuleTest, AClassWithoutConstructorFailsTheList) {
  auto table = ClassFactory::Instance().Save();
  table.actions.erase(u"InvertAction<RunUpdaterAction>");
  ClassFactory::Instance().Restore(table);
  Set({{u"instMode", u"install"}, {u"needUpdatePlugin", u"yes"}, {u"needUpdateKVD", u"no"},
       {u"needRewriteRepo", u"yes"}});
  LogReader log;
  PluginInstallModule m(&data_);
  EXPECT_FALSE(m.built());
  EXPECT_TRUE(m.entries().empty());
  EXPECT_EQ(m.Run(), 1);
  EXPECT_TRUE(journal_.calls.empty());
  Strings lines = log.Texts("INSTALLATION_MODULE");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "No constructor for the class InvertAction<RunUpdaterAction>."),
            lines.end());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PluginInstallModule::Run() completed with (1) result.");

  // Without the condition's constructor too.
  table.conditions.erase(u"InvertCondition<RunUpdaterCondition>");
  ClassFactory::Instance().Restore(table);
  settings_.Set(u"needRewriteRepo", u"no");
  EXPECT_TRUE(PluginInstallModule(&data_).built());
}

TEST_F(InstallModuleTest, FullInstallLogAndWeights) {
  Set({{u"instMode", u"install"}});
  LogReader log;
  PluginInstallModule m(&data_);
  EXPECT_EQ(m.Run(), 0);
  EXPECT_EQ(settings_[u"execType"].AsString(), u"");

  Strings expected = {"PluginInstallModule::Run() started.", std::string(41, '-'),
                      "List of actions and their conditions", "format: ActionName (install condition)"};
  for (const std::string& row : FullList()) {
    std::string n = Name(row);
    std::string padded = n.size() < 30 ? n + std::string(30 - n.size(), ' ') : n;
    expected.push_back(padded + (n == "RemoveOldKvdDbAction" ? " (false)" : " (true)"));
  }
  expected.push_back(std::string(41, '-'));
  expected.push_back("instMode = install");
  expected.push_back("Execution starting");
  for (const std::string& row : FullList()) {
    std::string n = Name(row);
    expected.push_back(n + " starting...");
    expected.push_back(n + (n == "RemoveOldKvdDbAction" ? " is not called." : " success."));
    if (n == "UnpackRepoAction") expected.push_back("UnpackRepoAction exceeded to 121%.");
    if (n == "StopISAFirewallAction") expected.push_back("StopISAFirewallAction exceeded to 101%.");
  }
  expected.push_back("Execution successful.");
  expected.push_back("PluginInstallModule::Run() completed with (0) result.");
  EXPECT_EQ(log.Texts("INSTALLATION_MODULE"), expected);
  // The exact line of a short and of a long name.
  EXPECT_EQ(expected[4], "UnpackPluginStuffAction        (true)");
  EXPECT_EQ(expected[6], "WriteRegistrySettingsForKVDQRSAction (true)");

  const auto& e = m.entries();
  EXPECT_FLOAT_EQ(e[2].weight, 1);
  EXPECT_FLOAT_EQ(e[4].weight, 0);
  EXPECT_FLOAT_EQ(e[5].weight, 1);
  EXPECT_FLOAT_EQ(e[19].weight, 1);
  EXPECT_NEAR(e[20].weight, 44.70, 0.01);
  EXPECT_NEAR(e[21].weight, 52.69, 0.01);
  EXPECT_NEAR(e[22].weight, 0.79, 0.01);
  EXPECT_NEAR(e[23].weight, 0.79, 0.01);
  // Stage 2: 60 + 5 + 5 + 5 + 1 (old store excluded) + 10 + 1 * 6 + fwtool's 1 = 93, so the
  // excluded entry keeps its weight and none is open.
  EXPECT_EQ(gui_.stageList, (std::vector<int32_t>{1, 2, 5}));

  // Stage 1's progress: clipped at 100 after the fourth entry and again after the sixth.
  std::ostringstream stage1;
  for (auto& p : gui_.progress)
    if (p.stage == 1) stage1 << p.from << "-" << p.to << " ";
  EXPECT_EQ(stage1.str(),
            "0.4-40 40-40 40.4-80 80-80 80.01-81 81-81 81.4-121 100-100 100-100 100-100 100.01-101 100-100 ");
  EXPECT_EQ(gui_.stageStates, (std::vector<std::pair<int, int>>{{0, NotCalled}, {1, Completed}, {2, Completed}}));
}

TEST_F(InstallModuleTest, ChangeModeLeavesOutTheUpdater) {
  Set({{u"instMode", u"change"}});
  LogReader log;
  PluginInstallModule m(&data_);
  EXPECT_EQ(m.Run(), 0);
  Strings lines = log.Texts("INSTALLATION_MODULE");
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("RunUpdaterAction               (false)"));
  EXPECT_TRUE(has("RunUpdaterAction is not called."));
  EXPECT_TRUE(has("fwtoolAction                   (true)"));
  EXPECT_TRUE(has("instMode = change"));
  EXPECT_EQ(journal_.calls, Strings{"fwtoolAction.Install"});
}

TEST_F(InstallModuleTest, FilterRemovalWalksBackwardWithItsProgress) {
  Set({{u"instMode", u"remove"}, {u"needUninstallPlugin", u"yes"}, {u"needUninstallKVD", u"no"}});
  LogReader log;
  PluginInstallModule m(&data_);
  ASSERT_EQ(m.entries().size(), 5u);
  EXPECT_EQ(m.Run(), 0);
  EXPECT_EQ(gui_.stageList, (std::vector<int32_t>{3, 5}));
  EXPECT_EQ(journal_.calls, (Strings{"RegisterPluginDLLAction.Uninstall", "RunUpdaterAction.Uninstall",
                                     "UnpackPluginStuffAction.Uninstall", "fwtoolAction.Uninstall",
                                     "StartISAFirewallAction.Uninstall"}));
  std::ostringstream calls;
  for (auto& p : gui_.progress) calls << p.stage << ":" << p.from << "-" << p.to << ":" << p.estimate << ":" << p.flag << " ";
  EXPECT_EQ(calls.str(),
            "3:0.01-1:0:0 3:1-1:0:0 5:0.01-1:0:0 5:1-1:0:0 5:1.01-2:0:0 5:2-2:0:0 5:2.01-3:0:0 5:3-3:0:0 "
            "5:3.01-4:0:0 5:4-4:0:0 ");
  EXPECT_EQ(gui_.stageStates, (std::vector<std::pair<int, int>>{{0, NotCalled}, {3, Completed}}));
  Strings lines = log.Texts("INSTALLATION_MODULE");
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], "Remove Vexlor for ROR eda ZAR");
  EXPECT_EQ(lines[4], "format: ActionName (uninstall condition)");
  EXPECT_EQ(lines[5], "RegisterPluginDLLAction        (true)");
  EXPECT_EQ(lines[9], "StartISAFirewallAction         (true)");
}

TEST_F(InstallModuleTest, StopsAndRollsBack) {
  struct Case {
    const char* what;
    const char16_t* mode;
    std::string failing;  // "Name.Install" scripted to fail
    int cancelAt;         // the cancel question answered yes
    int result;
    bool rollbackLines;
    Strings calls;
  };
  Strings installs;
  for (auto& r : FullList())
    if (Name(r) != "RemoveOldKvdDbAction") installs.push_back(Name(r) + ".Install");
  auto forward = [&](size_t n) { return Strings(installs.begin(), installs.begin() + n); };
  auto undo = [&](size_t n) {  // Uninstall of the first n executed installs, newest first
    Strings out;
    for (size_t i = n; i-- > 0;) out.push_back(installs[i].substr(0, installs[i].find(".Install")) + ".Uninstall");
    return out;
  };
  const std::vector<Case> cases = {
      {"failure of the first entry", u"install", "UnpackPluginStuffAction.Install", -1, 1, false,
       forward(1)},
      {"failure mid-list", u"install", "RegisterPluginDLLAction.Install", -1, 1, true,
       Join({forward(8), undo(7)})},
      // Entry 12 is the eleventh call: entry 11 is excluded (and its rollback calls nothing).
      {"cancel after entry 12", u"install", "", 12, 3, true, Join({forward(11), undo(11)})},
      {"cancel after entry 1", u"install", "", 1, 3, true, Join({forward(1), undo(1)})},
      {"cancel after the last entry", u"install", "", 24, 3, true, Join({forward(23), undo(23)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal j;
    ScopedDoubles doubles(&j);
    if (!c.failing.empty()) j.results[c.failing] = Failed;
    RecordingGUI gui;
    gui.cancelAt = c.cancelAt;
    InstallSettings s;
    s.Set(u"instMode", c.mode);
    s.Set(u"execType", u"execute");
    PluginData d(&s);
    LogReader log;
    PluginInstallModule m(&d);
    EXPECT_EQ(m.Run(), c.result);
    EXPECT_EQ(j.calls, c.calls);
    EXPECT_EQ(s[u"execType"].AsString(), u"rollback");
    Strings lines = log.Texts("INSTALLATION_MODULE");
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_EQ(has("Starting rollback"), c.rollbackLines);
    EXPECT_EQ(has("Rollback complete"), c.rollbackLines);
    EXPECT_TRUE(has(c.result == 1 ? "Execution failed." : "Execution canceled by user."));
    if (c.cancelAt == 1) {
      EXPECT_TRUE(has("UnpackPluginStuffAction rollback starting..."));
      // The rolled-back entry leaves the stage's progress at 0 with the rolling-back flag.
      ASSERT_FALSE(gui.progress.empty());
      EXPECT_EQ(gui.progress.back().flag, 1);
      EXPECT_EQ(gui.progress.back().to, 0);
    }
  }
}

TEST_F(InstallModuleTest, RemovalStopsAndRollsBackToTheLastEntry) {
  struct Case {
    const char* what;
    std::string failing;
    int cancelAt;
    int result;
    Strings calls;
  };
  const std::vector<Case> cases = {
      {"failure", "UnpackPluginStuffAction.Uninstall", -1, 1,
       {"RegisterPluginDLLAction.Uninstall", "RunUpdaterAction.Uninstall", "UnpackPluginStuffAction.Uninstall",
        "RunUpdaterAction.Install", "RegisterPluginDLLAction.Install"}},
      {"failure of the first entry run", "RegisterPluginDLLAction.Uninstall", -1, 1,
       {"RegisterPluginDLLAction.Uninstall"}},
      {"cancel", "", 2, 3,
       {"RegisterPluginDLLAction.Uninstall", "RunUpdaterAction.Uninstall", "RunUpdaterAction.Install",
        "RegisterPluginDLLAction.Install"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Journal j;
    ScopedDoubles doubles(&j);
    if (!c.failing.empty()) j.results[c.failing] = Failed;
    RecordingGUI gui;
    gui.cancelAt = c.cancelAt;
    InstallSettings s;
    s.Set(u"instMode", u"remove");
    s.Set(u"needUninstallPlugin", u"yes");
    s.Set(u"needUninstallKVD", u"no");
    PluginData d(&s);
    LogReader log;
    PluginInstallModule m(&d);
    EXPECT_EQ(m.Run(), c.result);
    EXPECT_EQ(j.calls, c.calls);
    EXPECT_EQ(s[u"execType"].AsString(), u"rollback");
    Strings lines = log.Texts("INSTALLATION_MODULE");
    bool rollback = c.calls.size() > 1;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Starting rollback"), rollback ? 1 : 0);
  }
}

TEST_F(InstallModuleTest, NotCriticalAndCanceledResultsGoOn) {
  Set({{u"instMode", u"install"}, {u"needInstallPlugin", u"yes"}, {u"needInstallKVD", u"no"}});
  journal_.results["RunUpdaterAction.Install"] = FailedNotCritical;
  journal_.results["fwtoolAction.Install"] = CanceledByUser;
  journal_.results["SetVXLSettingsAction.Install"] = 9;
  LogReader log;
  PluginInstallModule m(&data_);
  EXPECT_EQ(m.Run(), 0);
  EXPECT_EQ(journal_.calls.size(), 7u);
  auto lines = log.Lines("INSTALLATION_MODULE");
  auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
  EXPECT_TRUE(has("WARNING {INSTALLATION_MODULE}: RunUpdaterAction failed (not critical)."));
  EXPECT_TRUE(has("WARNING {INSTALLATION_MODULE}: fwtoolAction return code = 4"));
  EXPECT_TRUE(has("WARNING {INSTALLATION_MODULE}: SetVXLSettingsAction return code = 9"));
}

TEST_F(InstallModuleTest, ProgressReportedFromAnotherThread) {
  Set({{u"instMode", u"install"}});
  std::atomic<bool> stop{false};
  // A reporter that runs during the whole walk, as the updater's reader thread does.
  std::thread noise([&] {
    while (!stop) PluginInstallModule::ReportActionProgress(10);
  });
  journal_.hooks["RunUpdaterAction.Install"] = [] {
    std::thread t([] {
      PluginInstallModule::ReportActionProgress(-1);
      PluginInstallModule::ReportActionProgress(100);
      PluginInstallModule::ReportActionProgress(50);
    });
    t.join();
  };
  PluginInstallModule m(&data_);
  EXPECT_EQ(m.Run(), 0);
  stop = true;
  noise.join();

  std::lock_guard<std::mutex> lock(gui_.mutex);
  auto& p = gui_.progress;
  auto start = std::find_if(p.begin(), p.end(), [](const ProgressCall& c) { return c.estimate == 23453; });
  ASSERT_NE(start, p.end());
  EXPECT_EQ(start->stage, 2);
  EXPECT_FLOAT_EQ(start->from, 0.6f);
  EXPECT_FLOAT_EQ(start->to, 60);
  auto half = std::find_if(start, p.end(), [](const ProgressCall& c) { return c.stage == 2 && c.from == 30; });
  ASSERT_NE(half, p.end());
  EXPECT_FLOAT_EQ(half->to, 33);
  EXPECT_EQ(half->estimate, 0);
  for (auto& c : p) EXPECT_FALSE(c.from == 0 && c.to == 100) << "ignored values reached the wizard";
}
