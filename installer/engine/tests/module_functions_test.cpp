// The pre-install check runner: the list per mode, the log lines and results, a mode
// switch seen by the later conditions only, unknown return codes, missing classes.
#include <gtest/gtest.h>

#include "doubles.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testdouble;

namespace {

using Strings = std::vector<std::string>;

const Strings kChecks = {"DisableRunningDistribCopiesFunction", "CompatibilityProductsCheckFunction",
                         "CheckKVDQRSFunction", "AdminPrivilegesCheckFunction", "OsRequirementsCheckFunction",
                         "CheckWindowsBitnessFunction", "FindBigProductFunction", "FreeSpaceCheckFunction",
                         "CheckOldSettingsFunction", "CompareRepoTimestampFunction", "MaintenanceModeCheckFunction",
                         "PowerShellFailAttentionFunction"};

class RecordingCheck : public ModuleFunction {
 public:
  RecordingCheck(PluginData* c, std::string cls, Journal* j) : ModuleFunction(c), cls_(std::move(cls)), j_(j) {}
  int Action() override { return j_->Call(cls_).status; }
  wstr ClassName() const override { return u"class " + Utf8ToWide(cls_); }

 private:
  std::string cls_;
  Journal* j_;
};

class ModuleFunctionsTest : public ::testing::Test {
 protected:
  ModuleFunctionsTest() : saved_(ClassFactory::Instance().Save()) {
    for (const std::string& n : kChecks)
      ClassFactory::Instance().RegisterFunction(Utf8ToWide(n), [this, n](PluginData* c) {
        return std::unique_ptr<ModuleFunction>(new RecordingCheck(c, n, &journal_));
      });
  }
  ~ModuleFunctionsTest() override { ClassFactory::Instance().Restore(saved_); }

  // A check's result: its status in the journal is the real "Failed" only through the
  // journal's own path, other values as they are.
  void Result(const std::string& check, int status) { journal_.results[check] = status; }

  testkit::TempRoot root_;
  ClassFactory::Table saved_;
  Journal journal_;
  InstallSettings settings_;
  PluginData data_{&settings_};
};

Strings Pick(std::initializer_list<int> numbers) {
  Strings out;
  for (int n : numbers) out.push_back(kChecks[n - 1]);
  return out;
}

}  // namespace

TEST_F(ModuleFunctionsTest, ChecksPerMode) {
  struct Case {
    const char16_t* mode;
    Strings called;
  };
  const Case cases[] = {
      {u"install", Pick({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
      {u"maintenance", Pick({1, 2, 3, 4, 7, 9, 10, 11, 12})},
      {u"remove", Pick({1, 2, 3, 4, 7, 10, 11, 12})},
      {u"change", Pick({1, 2, 3, 4, 7, 10, 11, 12})},
      {u"recovery", Pick({1, 2, 3, 4, 7, 10, 11, 12})},
      {u"switch", Pick({1, 2, 3, 4, 7, 10, 11, 12})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.mode));
    journal_.calls.clear();
    settings_.Set(param::INST_MODE, c.mode);
    ModuleFunctionList list(&data_);
    ASSERT_TRUE(BuildModuleFunctions(&list));
    ASSERT_EQ(list.pairs.size(), 12u);
    LogReader log;
    EXPECT_EQ(RunModuleFunctions(&list), 0);
    EXPECT_EQ(journal_.calls, c.called);
    Strings expected;
    for (const std::string& n : kChecks) {
      bool called = std::find(c.called.begin(), c.called.end(), n) != c.called.end();
      expected.push_back("INFO {PRE_INSTALL_API}: " + n + " module function starting...");
      expected.push_back("INFO {PRE_INSTALL_API}: " + n + (called ? " module function completed." : " module function not called."));
    }
    EXPECT_EQ(log.Lines("PRE_INSTALL_API"), expected);
  }
}

TEST_F(ModuleFunctionsTest, ResultsLinesAndStops) {
  struct Case {
    int status;
    std::string line;
    int result;
    size_t calls;
  };
  const Case cases[] = {
      {Failed, "ERROR {PRE_INSTALL_API}: CheckKVDQRSFunction module function failed.", 1, 3},
      {FailedNotCritical, "WARNING {PRE_INSTALL_API}: CheckKVDQRSFunction module function failed (not critical).", 0, 10},
      {CanceledBySetup, "INFO {PRE_INSTALL_API}: CheckKVDQRSFunction module function canceled the installation (by setup).", 2, 3},
      {CanceledByUser, "INFO {PRE_INSTALL_API}: CheckKVDQRSFunction module function canceled the installation (by user).", 3, 3},
      {NotCalled, "INFO {PRE_INSTALL_API}: CheckKVDQRSFunction module function not called.", 0, 10},
      {7, "WARNING {PRE_INSTALL_API}: CheckKVDQRSFunction module function return code = 7", 0, 10},
      {-2, "WARNING {PRE_INSTALL_API}: CheckKVDQRSFunction module function return code = -2", 0, 10},
  };
  settings_.Set(param::INST_MODE, u"install");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    journal_.calls.clear();
    Result("CheckKVDQRSFunction", c.status);
    ModuleFunctionList list(&data_);
    ASSERT_TRUE(BuildModuleFunctions(&list));
    LogReader log;
    EXPECT_EQ(RunModuleFunctions(&list), c.result);
    EXPECT_EQ(journal_.calls.size(), c.calls);
    Strings lines = log.Lines("PRE_INSTALL_API");
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], c.line);
    if (c.result != 0) {
      EXPECT_EQ(lines.size(), 6u);
    }
  }
}

TEST_F(ModuleFunctionsTest, AModeSwitchIsSeenByLaterConditionsOnly) {
  settings_.Set(param::INST_MODE, u"maintenance");
  journal_.hooks["MaintenanceModeCheckFunction"] = [this] { settings_.Set(param::INST_MODE, u"install"); };
  ModuleFunctionList list(&data_);
  ASSERT_TRUE(BuildModuleFunctions(&list));
  EXPECT_EQ(RunModuleFunctions(&list), 0);
  EXPECT_EQ(journal_.calls, Pick({1, 2, 3, 4, 7, 9, 10, 11}));

  // The compatibility check switching to install lets the install-only checks run.
  journal_.calls.clear();
  journal_.hooks.clear();
  settings_.Set(param::INST_MODE, u"remove");
  journal_.hooks["CompatibilityProductsCheckFunction"] = [this] { settings_.Set(param::INST_MODE, u"install"); };
  ModuleFunctionList second(&data_);
  ASSERT_TRUE(BuildModuleFunctions(&second));
  EXPECT_EQ(RunModuleFunctions(&second), 0);
  EXPECT_EQ(journal_.calls, Pick({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST_F(ModuleFunctionsTest, EmptyListAndMissingClass) {
  ModuleFunctionList empty(&data_);
  EXPECT_EQ(RunModuleFunctions(&empty), 0);

  auto table = ClassFactory::Instance().Save();
  table.functions.erase(u"FreeSpaceCheckFunction");
  ClassFactory::Instance().Restore(table);
  ModuleFunctionList list(&data_);
  LogReader log;
  EXPECT_FALSE(BuildModuleFunctions(&list));
  EXPECT_TRUE(list.pairs.empty());
  EXPECT_EQ(log.Texts("PRE_INSTALL_API"), Strings{"No constructor for the class FreeSpaceCheckFunction."});

  RecordingCheck check(&data_, "AdminPrivilegesCheckFunction", &journal_);
  EXPECT_EQ(U8(check.GetName()), "AdminPrivilegesCheckFunction");
  EXPECT_EQ(check.scope, u"MODULE_FUNCTION");
}
