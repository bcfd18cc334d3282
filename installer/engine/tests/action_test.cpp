// Install actions and conditions: the conditions per mode and their caches, Execute and
// Rollback per mode and result, the names of plain and inverted classes, the class table.
#include <gtest/gtest.h>

#include "doubles.h"
#include "instutils/paths.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testdouble;

namespace {

class ActionTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
  InstallSettings settings_;
  PluginData data_{&settings_};
  Journal journal_;
  void Mode(const char16_t* mode) { settings_.Set(param::INST_MODE, mode); }
};

template <typename C>
std::pair<bool, bool> Tests(PluginData* d) {
  C c(d);
  return {c.CheckInstall(), c.CheckRemove()};
}

}  // namespace

TEST_F(ActionTest, ConditionsPerMode) {
  struct Row {
    const char16_t* mode;
    std::pair<bool, bool> always, installOnly, installOrRemove, updater, invUpdater, notInstallOnly, oldSettings;
  };
  const Row rows[] = {
      {u"install", {1, 1}, {1, 0}, {1, 1}, {1, 1}, {1, 1}, {0, 1}, {1, 0}},
      {u"remove", {1, 1}, {0, 0}, {1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}},
      {u"recovery", {1, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}},
      {u"change", {1, 1}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}, {0, 0}},
      {u"switch", {1, 1}, {0, 0}, {0, 1}, {0, 1}, {1, 0}, {1, 1}, {0, 0}},
      {u"maintenance", {1, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 0}},
      {u"Install", {1, 1}, {0, 0}, {0, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(U8(r.mode));
    Mode(r.mode);
    EXPECT_EQ(Tests<AlwaysCondition>(&data_), r.always);
    EXPECT_EQ(Tests<InstallOnlyCondition>(&data_), r.installOnly);
    EXPECT_EQ(Tests<InstallOrRemoveCondition>(&data_), r.installOrRemove);
    EXPECT_EQ(Tests<RunUpdaterCondition>(&data_), r.updater);
    EXPECT_EQ(Tests<InvertCondition<RunUpdaterCondition>>(&data_), r.invUpdater);
    EXPECT_EQ(Tests<NotCondition<InstallOnlyCondition>>(&data_), r.notInstallOnly);
    EXPECT_EQ(Tests<CheckOldSettingsCondition>(&data_), r.oldSettings);
    auto inv = Tests<InvertCondition<InstallOnlyCondition>>(&data_);
    EXPECT_EQ(inv, std::make_pair(r.installOnly.second, r.installOnly.first));
  }
}

TEST_F(ActionTest, OldStoreConditionNeedsBothSettingsExactly) {
  struct Row {
    const char16_t *exist, *apply;
    bool expected;
  } rows[] = {{u"yes", u"no", true}, {u"yes", u"yes", false}, {u"no", u"no", false},
              {u"Yes", u"no", false}, {u"yes", u"", false}, {u"", u"no", false}};
  for (const Row& r : rows) {
    settings_.Set(u"isOldSettingsExist", r.exist);
    settings_.Set(u"applyExistingSettings", r.apply);
    RemoveOldKvdDbCondition c(&data_);
    EXPECT_EQ(c.CheckInstall(), r.expected) << U8(r.exist) << "/" << U8(r.apply);
    EXPECT_FALSE(c.CheckRemove());
  }
}

TEST_F(ActionTest, CachesSurviveAChangeOfMode) {
  Mode(u"install");
  InstallOnlyCondition c(&data_);
  EXPECT_TRUE(c.InstallTest());
  EXPECT_FALSE(c.RemoveTest());
  Mode(u"remove");
  EXPECT_TRUE(c.InstallTest());
  EXPECT_EQ(c.installResult, 1);
  EXPECT_EQ(c.removeResult, 0);
  c.evaluateEachTime = true;
  EXPECT_FALSE(c.InstallTest());

  // An action executed in install mode keeps its condition's answer after the switch.
  Mode(u"change");
  RunUpdaterCondition updater(&data_);
  RecordingAction a(&data_, u"RunUpdaterAction", &journal_);
  EXPECT_EQ(a.Execute(&updater).status, NotCalled);
  Mode(u"install");
  EXPECT_EQ(a.Execute(&updater).status, NotCalled);
  EXPECT_TRUE(journal_.calls.empty());
}

TEST_F(ActionTest, ExecuteAndRollbackPerModeAndResult) {
  struct Row {
    const char16_t* mode;
    int condition;  // 0 Always, 1 InstallOnly
    int install, uninstall;  // scripted statuses
    int status, state;
    std::vector<std::string> calls;  // Execute then Rollback
  };
  const Row rows[] = {
      {u"install", 0, Completed, Completed, Completed, 1, {"A.Install", "A.Uninstall"}},
      {u"remove", 0, Completed, Completed, Completed, 2, {"A.Uninstall", "A.Install"}},
      {u"change", 0, Completed, Completed, Completed, 1, {"A.Install", "A.Uninstall"}},
      {u"remove", 1, Completed, Completed, NotCalled, 0, {}},
      {u"install", 0, Failed, Completed, Failed, 0, {"A.Install"}},
      {u"install", 0, FailedNotCritical, Completed, FailedNotCritical, 0, {"A.Install"}},
      {u"install", 0, CanceledByUser, Completed, CanceledByUser, 0, {"A.Install"}},
      {u"remove", 0, Completed, Failed, Failed, 0, {"A.Uninstall"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(U8(r.mode) + " " + std::to_string(r.install) + "/" + std::to_string(r.uninstall));
    Mode(r.mode);
    Journal j;
    j.results["A.Install"] = r.install;
    j.results["A.Uninstall"] = r.uninstall;
    RecordingAction a(&data_, u"A", &j);
    std::unique_ptr<ExecutionCondition> c;
    if (r.condition == 0) c.reset(new AlwaysCondition(&data_));
    else c.reset(new InstallOnlyCondition(&data_));
    LogReader log;
    EXPECT_EQ(a.Execute(c.get()).status, r.status);
    EXPECT_EQ(a.state, r.state);
    ActionResult back = a.Rollback();
    EXPECT_EQ(j.calls, r.calls);
    if (r.state == 0) {
      EXPECT_EQ(back.status, Completed);
    }
    std::vector<std::string> expected;
    if (r.status != NotCalled) expected = {"A execution started.", "A execution complete."};
    expected.push_back("A rollback started.");
    expected.push_back("A rollback complete.");
    EXPECT_EQ(log.Texts("INSTALL_ACTION"), expected);
  }
}

TEST_F(ActionTest, AnExcludedActionForgetsAnEarlierRun) {
  Mode(u"install");
  RecordingAction a(&data_, u"A", &journal_);
  AlwaysCondition always(&data_);
  a.Execute(&always);
  EXPECT_EQ(a.state, 1);
  InstallOnlyCondition only(&data_);
  Mode(u"remove");
  EXPECT_EQ(a.Execute(&only).status, NotCalled);
  EXPECT_EQ(a.state, 0);
}

TEST_F(ActionTest, NamesOfPlainAndInvertedClasses) {
  RecordingAction plain(&data_, u"fwtoolAction", &journal_);
  InvertAction<RecordingAction> inverted(&data_, u"fwtoolAction", &journal_);
  EXPECT_EQ(U8(plain.GetName()), "fwtoolAction");
  EXPECT_EQ(U8(inverted.GetName()), "InvertAction<class fwtoolAction>");
  EXPECT_EQ(U8(NameFromClassName(u"NoBlank")), "NoBlank");
  EXPECT_EQ(U8(InvertCondition<InstallOnlyCondition>(&data_).ClassName()),
            "class InvertCondition<class InstallOnlyCondition>");

  Mode(u"install");
  AlwaysCondition always(&data_);
  inverted.Execute(&always);
  inverted.Rollback();
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{"fwtoolAction.Uninstall", "fwtoolAction.Install"}));
  EXPECT_EQ(inverted.scope, u"INSTALL_ACTION");
}

TEST_F(ActionTest, FailedResultRecordsTheSetupError) {
  LogReader log;
  ActionResult r = MakeFailedResult(904, u"Updater failed.");
  EXPECT_EQ(r.status, Failed);
  EXPECT_EQ(r.errorCode, 904);
  EXPECT_EQ(GetSetupError(), 904);
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("ERROR", 0), 0u) << lines.back();
  EXPECT_NE(lines.back().find("Updater failed."), std::string::npos);
}

TEST_F(ActionTest, ClassTableKnowsTheEngineConditionsAndRegisteredActions) {
  auto& f = ClassFactory::Instance();
  for (const char16_t* n : {u"AlwaysCondition", u"InstallOnlyCondition", u"InstallOrRemoveCondition",
                            u"RunUpdaterCondition", u"RemoveOldKvdDbCondition", u"CheckOldSettingsCondition",
                            u"InvertCondition<RunUpdaterCondition>", u"InvertCondition<InstallOrRemoveCondition>",
                            u"InvertCondition<InstallOnlyCondition>", u"NotCondition<InstallOnlyCondition>"})
    EXPECT_TRUE(f.MakeCondition(n, &data_)) << U8(n);
  EXPECT_FALSE(f.MakeCondition(u"NoSuchCondition", &data_));
  EXPECT_FALSE(f.MakeAction(u"NoSuchAction", &data_));

  struct Plain : InstallAction {
    using InstallAction::InstallAction;
    ActionResult Install() override { return kCompletedResult; }
    ActionResult Uninstall() override { return kFailedNotCriticalResult; }
    wstr ClassName() const override { return u"class PlainAction"; }
  };
  auto saved = f.Save();
  f.RegisterAction<Plain>(u"PlainAction");
  auto inverted = f.MakeAction(u"InvertAction<PlainAction>", &data_);
  ASSERT_TRUE(inverted);
  EXPECT_EQ(U8(inverted->GetName()), "InvertAction<class PlainAction>");
  EXPECT_EQ(inverted->Install().status, FailedNotCritical);
  f.Restore(saved);
  EXPECT_FALSE(f.MakeAction(u"PlainAction", &data_));
}
