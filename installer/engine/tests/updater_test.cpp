// The updater's command lines and parameter block, the installed products of its
// configuration, the output parser, the runners and the exit-code map, and the updater
// action over a scripted updater.
#include <gtest/gtest.h>

#include "doubles.h"
#include "instengine/features.h"
#include "instengine/install_module.h"
#include "instengine/updater_actions.h"
#include "instutils/paths.h"
#include "instutils/registry.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace testdouble;
using updaterwrapper::UpdaterCmdWrapper;

namespace {

using Strings = std::vector<std::string>;

// Checks the text the updater is called with, the reading of its configuration and output, and how
// exit codes turn into action results. The plain tests call the command builders, ParseOutput and
// the code map directly. The action tests put a ScriptedUpdater in place of the process runner:
// RunUpdaterAction builds a command line, the script records it, feeds canned output through
// ParseOutput to the callback and answers an exit code. The executor, the program path and the
// unpacked size are hooks set through free functions, so whoever sets one resets it with nullptr
// before the next test.
const UpdaterCmdWrapper kWrapper(u"/data/Vexlor/Updater/repo", u"90", u"9");
// Written out of alphabetical order, while the expected commands name BasesForISATMGPlugin first,
// so the command tests also pin the order of the products.
const ProductSet kTwo = {u"ISATMGSetup", u"BasesForISATMGPlugin"};

// The scripted updater: every run is recorded; the output blocks of its kind ("install",
// "add-product", ...) go through the real parser and the callback as the real runner
// passes them on, and it answers the scripted exit code.
struct ScriptedUpdater {
  // The lambda keeps this, so the object must stay where it was built for as long as the executor
  // is set. A copy would not record anything, because the runs go to the first object.
  ScriptedUpdater() {
    SetUpdaterExecutor([this](const wstr& path, const wstr& args, SetupUtils::IUpdaterCallback* cb) {
      std::string a = U8(args);
      runs.push_back(a);
      paths.push_back(U8(path));
      // The kind is the word after the first "-c ". In "-c install -p ..." c is 0, the next blank
      // is at 10, and the 7 characters from position 3 give "install". This needs a "-c " followed
      // later by a blank, which the commands of UpdaterCmdWrapper have.
      size_t c = a.find("-c ");
      std::string kind = a.substr(c + 3, a.find(' ', c + 3) - c - 3);
      // One record per run: stage and counters carry over from block to block, but not from one
      // command to the next.
      UpdaterProgress record;
      // The phases are read off the command line. The install command carries
      // --disable-postupdate, so it reports update true and post false, while a postupdate command
      // has neither switch and reports both true.
      bool download = false, update = a.find("--disable-update") == std::string::npos,
           post = a.find("--disable-postupdate") == std::string::npos;
      // A kind without scripted blocks makes no OnProgress call at all, so tests that only care
      // about the order of commands need not fill this in.
      for (const std::string& block : blocks[kind]) {
        ParseOutput(Utf8ToWide(block), &record);
        // Stays true once a download stage (0 or 1) was seen, so the later update stage of the
        // same run is still scaled as the last third.
        if (record.stage == 0 || record.stage == 1) download = true;
        cb->OnProgress(record.numbers[0], record.numbers[1], record.numbers[2], record.numbers[3], download, update,
                       post, record.stage);
      }
      // Looked up with find, so a kind without a scripted code answers 0, which counts as success.
      auto it = codes.find(kind);
      return it == codes.end() ? 0 : it->second;
    });
  }
  // Takes the executor away because the lambda points into this object. Two of these must not
  // overlap: the end of the first would also clear the hook of the second.
  ~ScriptedUpdater() { SetUpdaterExecutor(nullptr); }
  // Cuts the kind out of each recorded line the same way the executor does, in the order of the
  // runs, so a test can compare the whole sequence at once.
  Strings Kinds() const {
    Strings out;
    for (auto& r : runs) {
      size_t c = r.find("-c ");
      out.push_back(r.substr(c + 3, r.find(' ', c + 3) - c - 3));
    }
    return out;
  }
  Strings runs, paths;
  std::map<std::string, int> codes;
  std::map<std::string, Strings> blocks;
};

// The root is built before the members of a derived fixture and torn down after them, so their
// set-up and clean-up both happen inside it.
class UpdaterTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
};

}  // namespace

// Whole strings are compared, down to the double blank after the product list and the blank in
// front of "-r" when there is none. A change to the spacing in a builder therefore shows up here.
TEST_F(UpdaterTest, CommandLinesExactly) {
  // The empty value is deliberate input: change_mode comes out as --param="change_mode" without an
  // equals sign, while plugin comes out as --param="plugin=isa". Parameters appear sorted by name.
  UpdaterParams params = {{u"plugin", u"isa"}, {u"change_mode", u""}};
  // The path takes the version 90 as its folder but not the revision 9, which reaches the updater
  // through --rev.
  EXPECT_EQ(U8(kWrapper.GetProductsXmlPath()), "/data/Vexlor/Updater/repo/90/products.xml");
  EXPECT_EQ(U8(kWrapper.GetAddProductCmd(u"/l/products.xml", kTwo, u"/opt/KVD")),
            "-c add-product -p \"BasesForISATMGPlugin\" -p \"ISATMGSetup\"  --list \"/l/products.xml\" --merge "
            "--version=90 --rev=9 -a \"/opt/KVD\" -v debug");
  EXPECT_EQ(U8(kWrapper.GetInstallCmd(kTwo, params)),
            " -r \"/data/Vexlor/Updater/repo\" -c install -p \"BasesForISATMGPlugin\" -p \"ISATMGSetup\"  "
            "--disable-postupdate --param=\"change_mode\" --param=\"plugin=isa\" --interactive -v debug -l");
  EXPECT_EQ(U8(kWrapper.GetPostUpdateCmd(kTwo, params)),
            "-p \"BasesForISATMGPlugin\" -p \"ISATMGSetup\"  -r \"/data/Vexlor/Updater/repo\" -c postupdate "
            "--param=\"change_mode\" --param=\"plugin=isa\" --interactive -v debug -l");
  EXPECT_EQ(U8(kWrapper.GetPostUpdateCmd({}, {})),
            " -r \"/data/Vexlor/Updater/repo\" -c postupdate --interactive -v debug -l");
  EXPECT_EQ(U8(kWrapper.GetCleanComponentsCmd(params)),
            "-c clean-components  --param=\"change_mode\" --param=\"plugin=isa\" -v debug");
  // No parameters are passed in, yet remove_all=1 and remove_mode appear: the uninstall builder
  // adds them itself, with or without products.
  EXPECT_EQ(U8(kWrapper.GetUninstallCmd(kTwo, {})),
            "-c uninstall -p \"BasesForISATMGPlugin\" -p \"ISATMGSetup\"  -r \"/data/Vexlor/Updater/repo\" "
            "--param=\"remove_all=1\" --param=\"remove_mode\" --interactive -v debug -l");
  EXPECT_EQ(U8(kWrapper.GetUninstallCmd({}, {})),
            "-c uninstall  -r \"/data/Vexlor/Updater/repo\" --param=\"remove_all=1\" --param=\"remove_mode\" "
            "--interactive -v debug -l");
  EXPECT_EQ(U8(updaterwrapper::ProductArgs({})), "");
}

TEST_F(UpdaterTest, ParameterBlockPerMode) {
  InstallSettings s;
  PluginData d(&s);
  s.Set(u"distribVersion", u"10.0.0.00000");
  s.Set(u"lang", u"en");
  s.Set(u"installdir", u"/opt/Vexlor for ROR eda ZAR");
  // 5 GiB plus 1023 bytes checks two things at once: the sum does not fit in 32 bits, and the
  // division by 1024 rounds down. 5 * 1024 * 1024 is 5242880, and the odd 1023 bytes add nothing.
  SetTotalUnpackedSizeFunction([](PluginData*) { return uint64_t(5) * 1024 * 1024 * 1024 + 1023; });
  RunUpdaterAction action(&d);
  struct Case {
    const char16_t* mode;
    Strings keys;
  } cases[] = {
      {u"install",
       {"distrib_version", "estimated_size", "install_date", "install_mode", "install_source", "installdir", "lang",
        "plugin"}},
      {u"change", {"change_mode", "plugin"}},
      {u"remove", {"plugin"}},
      {u"recovery", {"plugin"}},
  };
  // One action serves all four modes, which shows that the mode is read when the block is built
  // and not when the action is constructed. The keys are compared as a full list, so a parameter
  // too many fails as well as one missing.
  for (const Case& c : cases) {
    s.Set(u"instMode", c.mode);
    UpdaterParams p = action.BuildUpdaterParams();
    Strings keys;
    for (auto& kv : p) keys.push_back(U8(kv.first));
    EXPECT_EQ(keys, c.keys) << U8(c.mode);
    if (U8(c.mode) == "install") {
      EXPECT_EQ(U8(p[u"estimated_size"]), "5242880");
      EXPECT_EQ(p[u"install_date"], GetCurrentDateString(u""));
      EXPECT_EQ(p[u"install_date"].size(), 8u);
      EXPECT_EQ(p[u"install_source"], GetModuleFilePath());
      EXPECT_EQ(U8(p[u"installdir"]), "/opt/Vexlor for ROR eda ZAR");
      // The key has to be there although its value is empty; on the command line it becomes a bare
      // --param="install_mode".
      EXPECT_EQ(U8(p[u"install_mode"]), "");
    }
  }
  // The size hook outlives this test unless it is cleared here.
  SetTotalUnpackedSizeFunction(nullptr);
}

TEST_F(UpdaterTest, InstalledProductsOfConfigTexts) {
  // A product drops out when one of its components has a record whose state is not ok. "Bad" fails
  // through "broken", and "NoState" through "blank", whose missing state counts as not ok. A
  // component without a record does not count against the product, so "UnknownOnly" stays, while
  // "UsesRef" still falls through "broken".
  const std::string config =
      "<?xml version=\"1.0\"?><config><components>"
      "<component name=\"av\" rev=\"1\" state=\"ok\"/><component name=\"as\" state=\"ok\"/>"
      "<component name=\"broken\" state=\"failed\"/><component name=\"blank\"/>"
      "</components><products>"
      "<product name=\"Good\"><component name=\"av\"/><component name=\"as\"/></product>"
      "<product name=\"Bad\"><component name=\"av\"/><component name=\"broken\"/></product>"
      "<product name=\"NoState\"><component name=\"blank\"/></product>"
      "<product name=\"Empty\"/>"
      "<product name=\"UnknownOnly\"><component name=\"nowhere\"/></product>"
      "<product name=\"RefOnly\"><component name=\"refonly\" state=\"ok\"/></product>"
      "<product name=\"UsesRef\"><component name=\"refonly\"/><component name=\"broken\"/></product>"
      "<product><component name=\"av\"/></product>"
      "</products></config>";
  auto got = InstalledProductsOfConfig(config);
  Strings names;
  for (auto& n : got) names.push_back(U8(n));
  // A component inside a product is a reference only: "refonly" is no record, so
  // "RefOnly" has no known component (installed); the nameless product counts too.
  EXPECT_EQ(names, (Strings{"", "Empty", "Good", "RefOnly", "UnknownOnly"}));

  // Empty, cut off, mismatched or non-XML text yields no products and no failure, so a damaged
  // configuration reads like a machine with nothing installed.
  for (const char* bad : {"", "<config><product name=\"x\"", "<<<>>>", "\x01\x02garbage", "<a></b>"}) {
    EXPECT_TRUE(InstalledProductsOfConfig(bad).empty()) << bad;
  }
  // The walk starts at the first element and a product is never looked into below.
  EXPECT_TRUE(InstalledProductsOfConfig("<!-- c --><product name=\"P\"><product name=\"Q\"/></product>").count(u"P"));
  EXPECT_FALSE(InstalledProductsOfConfig("<product name=\"P\"><product name=\"Q\"/></product>").count(u"Q"));
}

TEST_F(UpdaterTest, ConfigFromTheRegistry) {
  // With no configuration value stored the answer is an empty set, not an error.
  EXPECT_TRUE(GetInstalledUpdaterProducts().empty());
  std::string config = "<c><component name=\"a\" state=\"ok\"/><product name=\"P\"><component name=\"a\"/></product></c>";
  // The bytes are stored without a closing zero, and ReadUpdaterConfig must return exactly them.
  // The last argument picks the registry view; false is the native one.
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, u"config", REG_BINARY,
                             std::vector<BYTE>(config.begin(), config.end()), false),
            0);
  EXPECT_EQ(ReadUpdaterConfig(), config);
  EXPECT_EQ(GetInstalledUpdaterProducts(), ProductSet{u"P"});
  // Only the native view counts.
  RegistryDeleteValue(kUpdaterSettingsKey, u"config", false);
  // The same bytes now sit in the other view alone, so an empty result proves that the reader does
  // not fall back to it.
  ASSERT_EQ(RegistrySetValue(HKEY_LOCAL_MACHINE, kUpdaterSettingsKey, u"config", REG_BINARY,
                             std::vector<BYTE>(config.begin(), config.end()), true),
            0);
  EXPECT_TRUE(GetInstalledUpdaterProducts().empty());
}

TEST_F(UpdaterTest, ParseOutputCases) {
  struct Case {
    const char* what;
    int stageBefore;
    std::vector<uint32_t> before;
    std::string block;
    int stage;
    std::vector<uint32_t> after;  // current, total, subCurrent, subTotal
  };
  // Each row is one block applied to a prepared record. A counter pair is taken as a whole: a
  // missing or unreadable half, or a current of 0, leaves the old pair, while missing sub counters
  // go back to 1 and 1. An operation line resets counters read before it. In "past 32 bits" the
  // total is capped at 2147483647 and -3 wraps to 4294967293, which is 2^32 - 3.
  const Case cases[] = {
      {"download", 2, {1, 1, 1, 1},
       "operation=download\ntotal_size=1000;total_downloaded_size=500;file_size=10;file_downloaded_size=3", 1,
       {500, 1000, 3, 10}},
      {"operation after counters", 1, {5, 6, 7, 8}, "total_size=1000;total_downloaded_size=500\noperation=update", 2,
       {1, 1, 1, 1}},
      {"post-update counters", 3, {1, 1, 1, 1}, "components_total=4;component_current=2", 3, {2, 4, 1, 1}},
      {"update with steps", 2, {1, 1, 1, 1}, "x\ncomponents_total=4;component_current=3;total_steps=10;current_step=7\n",
       2, {3, 4, 7, 10}},
      {"current 0 keeps", 2, {2, 4, 1, 1}, "components_total=9;component_current=0", 2, {2, 4, 1, 1}},
      {"no number keeps", 2, {2, 4, 1, 1}, "components_total=;component_current=x", 2, {2, 4, 1, 1}},
      {"sub value missing", 2, {1, 1, 5, 6}, "components_total=4;component_current=2;total_steps=3", 2, {2, 4, 1, 1}},
      {"prefix is no marker", 3, {1, 1, 1, 1}, " operation=update\nxoperation=download", 3, {1, 1, 1, 1}},
      {"last marker wins", 2, {1, 1, 1, 1}, "operation=download\noperation=post_update\n", 3, {1, 1, 1, 1}},
      {"same line is not later", 2, {1, 1, 1, 1}, "operation=update;components_total=4;component_current=2", 2,
       {2, 4, 1, 1}},
      {"a key must begin its field", 2, {1, 1, 1, 1}, "operation=update components_total=4;component_current=2", 2,
       {1, 1, 1, 1}},
      {"later field overrides", 2, {1, 1, 1, 1},
       "components_total=4;component_current=2;components_total=8;component_current=  +5", 2, {5, 8, 1, 1}},
      {"prepare download", 2, {1, 1, 1, 1}, "operation=prepare_download\ncomponents_total=3;component_current=1", 0,
       {1, 3, 1, 1}},
      {"last counter line wins", 2, {1, 1, 1, 1},
       "components_total=4;component_current=1\r\ncomponents_total=4;component_current=3\r\n", 2, {3, 4, 1, 1}},
      {"past 32 bits", 2, {1, 1, 1, 1}, "components_total=99999999999999999999;component_current=-3", 2,
       {4294967293u, 2147483647u, 1, 1}},
      {"empty block", 1, {3, 4, 1, 1}, "", 1, {3, 4, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UpdaterProgress r;
    r.stage = c.stageBefore;
    for (int i = 0; i < 4; ++i) r.numbers[i] = c.before[i];
    // The parser answers true even for an empty block or one with unreadable numbers, so its
    // result cannot be used to tell whether the record changed.
    EXPECT_TRUE(ParseOutput(Utf8ToWide(c.block), &r));
    EXPECT_EQ(r.stage, c.stage);
    EXPECT_EQ(std::vector<uint32_t>(r.numbers, r.numbers + 4), c.after);
  }
}

TEST_F(UpdaterTest, ALineSplitAcrossBlocksIsTwoLines) {
  UpdaterProgress r;
  // The parser keeps no unfinished line between calls. The first block has a total without a
  // current and the second starts with "nent_current", which is no key, so all four counters stay
  // at 1.
  ParseOutput(u"components_total=4;compo", &r);
  EXPECT_EQ(r.numbers[1], 1u);
  ParseOutput(u"nent_current=2\n", &r);
  EXPECT_EQ(std::vector<uint32_t>(r.numbers, r.numbers + 4), (std::vector<uint32_t>{1, 1, 1, 1}));
  ParseOutput(u"operation=upd", &r);
  ParseOutput(u"ate\n", &r);
  EXPECT_EQ(r.stage, 2);
  // Stage 2 is also what a complete "operation=update" would give, so the check is repeated from
  // 3, where a cut marker taken for an update would be noticed.
  r.stage = 3;
  ParseOutput(u"operation=upd", &r);
  EXPECT_EQ(r.stage, 3);
}

TEST_F(UpdaterTest, Percentages) {
  // The counters name the component being worked on, which counts as begun and not as done: 2 of 4
  // is (2 - 1) / 4, or 25 percent. Sub steps work the same way inside the component.
  SetupUtils::CalculateCompletePercentUpdaterCallback c(0, 100);
  // Install command without download: the whole range is the update phase.
  EXPECT_FLOAT_EQ(c.CalculatePercent(2, 4, 1, 1, false, true, false, 2), 25);
  // After a download: thirds.
  EXPECT_NEAR(c.CalculatePercent(1, 1, 1, 1, true, true, false, 0), 0, 1e-4);
  EXPECT_NEAR(c.CalculatePercent(1, 2, 1, 1, true, true, false, 1), 33.333, 1e-3);
  EXPECT_NEAR(c.CalculatePercent(1, 1, 1, 1, true, true, false, 2), 66.667, 1e-3);
  // Post-update command: halves.
  EXPECT_FLOAT_EQ(c.CalculatePercent(1, 1, 1, 1, false, true, true, 3), 50);
  // Half the range belongs to the update phase. Component 2 of 2 at step 2 of 2 is (1 + 1/2) / 2 =
  // 0.75 of it, and 0.75 * 50 is 37.5.
  EXPECT_FLOAT_EQ(c.CalculatePercent(2, 2, 2, 2, false, true, true, 2), 37.5);
  SetupUtils::ISAUpdaterCallback base(0, 100);
  // Sub ranges are percentages of their parent: 50 to 100 of the range 0 to 66 is 33 to 66.
  // Component 2 of 2 is half of that, 33 + 16.5 = 49.5, the share ProgressOfTheInstallCommand
  // looks for.
  auto sub = std::dynamic_pointer_cast<SetupUtils::ISAUpdaterCallback>(base.CreateSubCallback(0, 66));
  auto install = std::dynamic_pointer_cast<SetupUtils::ISAUpdaterCallback>(sub->CreateSubCallback(50, 100));
  EXPECT_FLOAT_EQ(install->begin(), 33);
  EXPECT_FLOAT_EQ(install->end(), 66);
  EXPECT_FLOAT_EQ(install->CalculatePercent(2, 2, 1, 1, false, true, false, 2), 49.5);
}

// Exit codes 0, 8 and 20 are successes. 6, 7 and 19 are failures whose error code is still 0, so a
// caller has to look at the status and not at the error code. Codes without an entry of their own,
// 888 and -1 among them, become 900.
TEST_F(UpdaterTest, ExitCodeMap) {
  struct Row {
    int exit, code;
    bool failed;
  } rows[] = {{0, 0, false},   {8, 0, false},   {20, 0, false},  {6, 0, true},    {7, 0, true},    {19, 0, true},
              {2, 902, true},  {3, 904, true},  {4, 906, true},  {9, 912, true},  {10, 914, true}, {11, 916, true},
              {12, 918, true}, {13, 908, true}, {15, 910, true}, {1, 900, true},  {5, 900, true},  {14, 900, true},
              {16, 900, true}, {18, 900, true}, {21, 900, true}, {-1, 900, true}, {888, 900, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.exit);
    EXPECT_EQ(UpdaterErrorToErrorCode(r.exit), r.code);
    LogReader log;
    ActionResult a = ActionResultByUpdaterError(r.exit);
    EXPECT_EQ(a.status, r.failed ? Failed : Completed);
    EXPECT_EQ(a.errorCode, r.failed ? r.code : 0);
    if (r.failed) {
      EXPECT_EQ(U8(a.errorText), "ExecuteUpdater failed. exitCode = " + std::to_string(r.exit));
      Strings t = log.Texts("INSTALL_ACTION");
      EXPECT_NE(std::find(t.begin(), t.end(), "errorCode = " + std::to_string(r.code)), t.end());
    }
  }
}

// add-product decides what follows: 0 and 8 go straight to install, 20 puts clean-components in
// between, and 1 ends the sequence. add-product is not repeated after the cleaning. The result is
// the raw exit code of the command that stopped the sequence, not yet mapped by
// UpdaterErrorToErrorCode.
TEST_F(UpdaterTest, InstallProductsSequence) {
  struct Case {
    std::map<std::string, int> codes;
    int result;
    Strings kinds;
  } cases[] = {
      {{}, 0, {"add-product", "install"}},
      {{{"add-product", 8}}, 0, {"add-product", "install"}},
      {{{"add-product", 20}, {"clean-components", 3}}, 3, {"add-product", "clean-components"}},
      {{{"add-product", 20}, {"clean-components", 8}, {"install", 5}}, 5,
       {"add-product", "clean-components", "install"}},
      {{{"add-product", 1}}, 1, {"add-product"}},
  };
  for (const Case& c : cases) {
    // Made anew for each case, so the recorded runs and scripted codes of one row do not reach the
    // next.
    ScriptedUpdater u;
    u.codes = c.codes;
    auto cb = std::make_shared<SetupUtils::DefaultUpdaterCallback>();
    EXPECT_EQ(InstallProducts(u"/bin/updsvc", {{u"plugin", u"isa"}}, kWrapper, kTwo, cb, u"/opt/KVD"), c.result);
    EXPECT_EQ(u.Kinds(), c.kinds);
  }
}

TEST_F(UpdaterTest, UnsafeValuesStartNothing) {
  // Values are placed between double quotes, so a quote inside one would end the argument early:
  // the first product would read -p "A" -c uninstall -p "B", which is a different command.
  struct Case {
    const char* what;
    wstr path, product, value;
  } cases[] = {
      {"quote in a product", u"/bin/updsvc", u"A\" -c uninstall -p \"B", u"x"},
      {"quote in a value", u"/bin/updsvc", u"A", u"/opt/x\" --evil \""},
      {"newline in a value", u"/bin/updsvc", u"A", u"x\ny"},
      {"quote in the program", u"/bin/upd\"svc", u"A", u"x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedUpdater u;
    LogReader log;
    auto cb = std::make_shared<SetupUtils::DefaultUpdaterCallback>();
    // 888 can only come from the refusal here, since the scripted updater would have answered 0.
    // The value is tried as a parameter and then, in the next call, as the folder after -a.
    EXPECT_EQ(RunInstallCommand(c.path, kWrapper, {c.product}, {{u"installdir", c.value}}, cb), 888);
    EXPECT_EQ(RunAddProductCommand(c.path, kWrapper, {c.product}, c.value), 888);
    EXPECT_TRUE(u.runs.empty());
    Strings lines = log.Lines("INSTALL_ACTION");
    // rfind with position 0 matches at the start of the line alone, so the refusal must be logged
    // as an error and not just mentioned somewhere.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("ERROR", 0) == 0 && l.find("Refused") != std::string::npos; }));
  }
}

namespace {

class UpdaterActionTest : public UpdaterTest {
 protected:
  UpdaterActionTest() {
    std::string xml = testkit::ReadFile(VXL_TEST_FEATURES_XML);
    // The last function names the products installed beforehand. BasesForISATMGPlugin is the one
    // the rollbacks have to treat differently, which is why kNew is kAll without it.
    features_ = setupfeatures::CreateFeaturesDataFromText(xml, nullptr, [] {
      return ProductSet{u"BasesForISATMGPlugin"};
    });
    features_->isServer = [] { return true; };
    data_ = std::make_unique<PluginData>(&settings_, features_);
    settings_.Set(u"zoneVersion", u"90");
    settings_.Set(u"zoneRevision", u"9");
    settings_.Set(u"installdirKVD", u"/opt/Vexlor KVD for QRS");
    // The program need not exist, because the scripted executor receives the path as plain text.
    SetUpdaterProgramPathFunction([](PluginData*) { return wstr(u"/opt/updsvc"); });
  }
  ~UpdaterActionTest() override { SetUpdaterProgramPathFunction(nullptr); }

  // The products named in the run of the given kind.
  static Strings ProductsOf(const std::string& run) {
    Strings out;
    // The name starts 4 characters after the match, past -p, the blank and the quote, and runs to
    // the next quote. "--param=" does not match, since a blank must follow the p.
    for (size_t at = run.find("-p \""); at != std::string::npos; at = run.find("-p \"", at + 1)) {
      size_t end = run.find('"', at + 4);
      out.push_back(run.substr(at + 4, end - at - 4));
    }
    return out;
  }

  // PluginData is given the address of this member, so it is declared before data_ and destroyed
  // after it.
  InstallSettings settings_;
  std::shared_ptr<setupfeatures::FeaturesData> features_;
  std::unique_ptr<PluginData> data_;
  RecordingGUI gui_;
};

const Strings kAll = {"AntispamForISATMGPlugin", "BasesForISATMGPlugin", "ISATMGSetup",
                      "ParentalControlForISATMGPlugin"};
const Strings kNew = {"AntispamForISATMGPlugin", "ISATMGSetup", "ParentalControlForISATMGPlugin"};

}  // namespace

TEST_F(UpdaterActionTest, InstallSucceedsWithPostUpdate) {
  settings_.Set(u"instMode", u"install");
  ScriptedUpdater u;
  RunUpdaterAction a(data_.get());
  AlwaysCondition always(data_.get());
  EXPECT_EQ(a.Execute(&always).status, Completed);
  EXPECT_TRUE(gui_.cancelDisabled);
  EXPECT_EQ(u.Kinds(), (Strings{"add-product", "install", "postupdate"}));
  EXPECT_EQ(u.paths[0], "/opt/updsvc");
  // The product that was installed already is named in all three commands too; the difference
  // between old and new matters for the undo.
  for (auto& r : u.runs) EXPECT_EQ(ProductsOf(r), kAll);
  EXPECT_NE(u.runs[0].find("-a \"/opt/Vexlor KVD for QRS\""), std::string::npos);
  EXPECT_EQ(a.installedProducts.size(), 4u);
}

TEST_F(UpdaterActionTest, InstallFailureUninstallsTheNewProducts) {
  settings_.Set(u"instMode", u"install");
  ScriptedUpdater u;
  // Exit code 5 has no entry of its own in the code map, hence the 900 below.
  u.codes["install"] = 5;
  RunUpdaterAction a(data_.get());
  LogReader log;
  ActionResult r = a.Install();
  EXPECT_EQ(r.status, Failed);
  EXPECT_EQ(r.errorCode, 900);
  EXPECT_TRUE(a.installedProducts.empty());
  EXPECT_EQ(u.Kinds(), (Strings{"add-product", "install", "uninstall"}));
  // The undo runs inside Install() itself and names the new products alone. Uninstalling
  // BasesForISATMGPlugin here would take away something that was there before the run.
  EXPECT_EQ(ProductsOf(u.runs[2]), kNew);
  Strings t = log.Texts("INSTALL_ACTION");
  EXPECT_NE(std::find(t.begin(), t.end(), "Starting rollback..."), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "Install rollback successfully complete."), t.end());
}

TEST_F(UpdaterActionTest, RemovalFailureReinstalls) {
  settings_.Set(u"instMode", u"remove");
  ScriptedUpdater u;
  // Exit code 3 maps to 904. Install() later in this test is the way back in remove mode: it
  // reinstalls what removedProducts holds, and that set is already empty after the failed
  // Uninstall() has undone itself.
  u.codes["uninstall"] = 3;
  RunUpdaterAction a(data_.get());
  ActionResult r = a.Uninstall();
  EXPECT_EQ(r.errorCode, 904);
  EXPECT_EQ(u.Kinds(), (Strings{"uninstall", "add-product", "install", "postupdate"}));
  EXPECT_EQ(ProductsOf(u.runs[0]), Strings{"BasesForISATMGPlugin"});
  EXPECT_EQ(ProductsOf(u.runs[2]), Strings{"BasesForISATMGPlugin"});
  EXPECT_TRUE(a.removedProducts.empty());
  // The rollback of a removal that never reached the updater.
  u.runs.clear();
  LogReader log;
  EXPECT_EQ(a.Install().status, Completed);
  EXPECT_TRUE(u.runs.empty());
  Strings t = log.Texts("INSTALL_ACTION");
  EXPECT_NE(std::find(t.begin(), t.end(), "removedProducts empty: nothing to rollback."), t.end());
}

TEST_F(UpdaterActionTest, RollbacksPerModeAndDirection) {
  // Install mode: the undo of a completed install removes what it added.
  {
    // Each block has its own scope so that its ScriptedUpdater is gone before the next one sets
    // the executor.
    settings_.Set(u"instMode", u"install");
    ScriptedUpdater u;
    RunUpdaterAction a(data_.get());
    AlwaysCondition always(data_.get());
    ASSERT_EQ(a.Execute(&always).status, Completed);
    // Forgets the forward commands, so that the checks below see the undo alone.
    u.runs.clear();
    EXPECT_EQ(a.Rollback().status, Completed);
    EXPECT_EQ(u.Kinds(), Strings{"uninstall"});
    EXPECT_EQ(ProductsOf(u.runs[0]), kNew);
  }
  // Change mode: the same products are uninstalled.
  {
    settings_.Set(u"instMode", u"change");
    ScriptedUpdater u;
    RunUpdaterAction a(data_.get());
    AlwaysCondition always(data_.get());
    ASSERT_EQ(a.Execute(&always).status, Completed);
    u.runs.clear();
    EXPECT_EQ(a.Rollback().status, Completed);
    // All four products, unlike install mode, where the one installed before the run is spared.
    EXPECT_EQ(ProductsOf(u.runs[0]), kAll);
  }
  // The inverted action's forward step in install mode removes the products installed
  // before the run; its rollback is the plain install of the marked products.
  {
    settings_.Set(u"instMode", u"install");
    ScriptedUpdater u;
    InvertAction<RunUpdaterAction> a(data_.get());
    AlwaysCondition always(data_.get());
    ASSERT_EQ(a.Execute(&always).status, Completed);
    EXPECT_EQ(u.Kinds(), Strings{"uninstall"});
    EXPECT_EQ(ProductsOf(u.runs[0]), Strings{"BasesForISATMGPlugin"});
    u.runs.clear();
    EXPECT_EQ(a.Rollback().status, Completed);
    EXPECT_EQ(u.Kinds(), (Strings{"add-product", "install", "postupdate"}));
    // The way back names all marked products, although the forward step removed just one.
    EXPECT_EQ(ProductsOf(u.runs[1]), kAll);
  }
}

TEST_F(UpdaterActionTest, ProgressOfTheInstallCommand) {
  settings_.Set(u"instMode", u"install");
  Journal journal;
  ScopedDoubles doubles(&journal);
  // The real action goes in under its name after the doubles are set up, so the run of the module
  // reaches the scripted updater.
  ClassFactory::Instance().RegisterAction<RunUpdaterAction>(u"RunUpdaterAction");
  settings_.Set(u"needInstallPlugin", u"yes");
  settings_.Set(u"needInstallKVD", u"no");
  ScriptedUpdater u;
  // Component 2 of 2 has begun but is not done, so the update phase stands at one half.
  u.blocks["install"] = {"operation=update\ncomponents_total=2;component_current=2\n"};
  PluginInstallModule m(data_.get());
  EXPECT_EQ(m.Run(), 0);
  // Install filter only: seven entries of weight 1 in stage 2, the updater third; the
  // install command at half its run is 49.5 % of the action's share.
  std::lock_guard<std::mutex> lock(gui_.mutex);
  auto it = std::find_if(gui_.progress.begin(), gui_.progress.end(),
                         [](const ProgressCall& c) { return c.stage == 2 && std::abs(c.from - (2 + 0.495f)) < 1e-4; });
  EXPECT_NE(it, gui_.progress.end());
}

TEST_F(UpdaterActionTest, UnsafeSettingsFailTheActionWith900) {
  for (const char16_t* key : {u"installdir", u"distribVersion", u"lang", u"installdirKVD"}) {
    SCOPED_TRACE(U8(key));
    // Settings of its own for each key keep one bad value from causing the refusal of the next.
    InstallSettings s;
    PluginData d(&s, features_);
    s.Set(u"instMode", u"install");
    s.Set(key, u"a\"b");
    ScriptedUpdater u;
    RunUpdaterAction a(&d);
    ActionResult r = a.Install();
    EXPECT_EQ(r.status, Failed);
    EXPECT_EQ(r.errorCode, 900);
    // Nothing runs at all, not even add-product, whose command line does not carry the parameters,
    // and no uninstall follows as an undo.
    EXPECT_TRUE(u.runs.empty());
  }
}
