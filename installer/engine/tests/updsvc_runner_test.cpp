// The updater program itself driven by the updater actions through the real runner: a
// small zone in a temporary root, the updater's configuration in the registry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <dirent.h>
#include <sstream>
#include <thread>

#include "doubles.h"
#include "instengine/features.h"
#include "instengine/updater_actions.h"
#include "instengine/updater_cmd.h"
#include "instengine/updater_run.h"
#include "instutils/registry.h"
#include "instutils/updater.h"
#include "registry/registry.h"
#include "testkit/alone.h"
#include "testkit/testkit.h"
#include "win/named_mutex.h"

using namespace setup;
using namespace testdouble;
using Strings = std::vector<std::string>;

namespace {

// Runs the real updater program on a small zone written to disk, first through RunUpdaterAction
// and ExecuteUpdater and at the end straight from the shell. The fixture lays out the zone, points
// the program path hook at the binary and starts capturing the updater mutex. Tests and updater
// meet in the files below the temporary root and in the registry configuration. UPDSVC_FAIL
// reaches the updater through the inherited environment and must be unset after use. The mutex
// changes hands in the background, so tests poll for it with a time limit.
const std::string kUpdsvc = VXL_TEST_UPDSVC;

// Creates the parent folders through the shell; the single quotes let paths with blanks through,
// but a path must not hold a single quote itself. The stream is a temporary, closed at the end of
// its statement, so the text is written out before the caller goes on.
void Write(const std::string& path, const std::string& text) {
  std::string dir = path.substr(0, path.rfind('/'));
  std::system(("mkdir -p '" + dir + "'").c_str());
  std::ofstream(path) << text;
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Gives the exit status of the shell, or -1 when it did not exit normally, so a death by signal
// cannot pass for an expected code.
int Sh(const std::string& cmd) {
  int r = std::system(cmd.c_str());
  return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// A missing value and an empty one both come back as an empty string, which the tests take as
// nothing installed.
std::string Config() {
  std::vector<BYTE> data;
  if (vxl::reg::GetBinary(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Settings\\Updater", u"config", &data) != 0)
    return std::string();
  return std::string(data.begin(), data.end());
}

class UpdsvcRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    // The updater's mutex is registered for the process and never let go.
    if (!testkit::RunsAlone()) GTEST_SKIP() << "ran in a process of its own";
    setenv("VXL_SETUP_TIME_SCALE", "0.01", 1);
    // A setting left in the environment would make the runs of every test fail.
    unsetenv("UPDSVC_FAIL");
    // The folder name 90 must agree with the zoneVersion setting below; its parent is the
    // repository passed with -r.
    zone_ = root_ / "var/lib/Vexlor/Updater/repo/90";
    // a zone of three components; the engine ships one file, its signatures a folder
    Write(zone_ + "/products.xml", R"(<?xml version="1.0"?>
<products version="90" revision="9">
  <component name="scan-engine" revision="scan-engine/9/revision.xml"/>
  <component name="av-engine" revision="av-engine/9/revision.xml"/>
  <component name="isa-and-tmg-plugin-setup" revision="isa-and-tmg-plugin-setup/9/revision.xml"/>
  <product name="ISATMGSetup"><component name="isa-and-tmg-plugin-setup"/><component name="scan-engine"/></product>
  <product name="BasesForISATMGPlugin"><component name="av-engine"/></product>
  <product name="AntispamForISATMGPlugin"/>
  <product name="ParentalControlForISATMGPlugin"/>
</products>)");
    Write(zone_ + "/scan-engine/9/revision.xml", R"(<revision component="scan-engine" revision="9">
  <place kind="commonfiles" folder="Vexlor/Scanning Engine"/>
  <file name="x64/engine.bin" size="6"/>
</revision>)");
    // The text has 6 bytes, the size given in revision.xml, as "sigs" below has the 4 given there.
    // Change text and size together.
    Write(zone_ + "/scan-engine/9/x64/engine.bin", "engine");
    Write(zone_ + "/av-engine/9/revision.xml", R"(<revision component="av-engine" revision="9">
  <place kind="commonfiles" folder="Vexlor/Scanning Engine"/>
  <file name="x64/signatures/main.ndb" size="4"/>
</revision>)");
    Write(zone_ + "/av-engine/9/x64/signatures/main.ndb", "sigs");
    // The updater fills ${installdir} from the parameter of that name, so the registry value shows
    // that the parameters got through to the program.
    Write(zone_ + "/isa-and-tmg-plugin-setup/9/revision.xml", R"(<revision component="isa-and-tmg-plugin-setup" revision="9">
  <value key="SOFTWARE\Vexlor\Setup\Vexlor for ROR eda ZAR\Settings" name="installdir" data="${installdir}"/>
  <value key="SOFTWARE\Vexlor\Setup" name="CompatibleVersion" type="dword" data="9"/>
</revision>)");
    std::string xml;
    std::ifstream in(VXL_TEST_FEATURES_XML);
    std::stringstream ss;
    ss << in.rdbuf();
    // No product counts as installed at first, so an undo of an install covers all four.
    features_ = setupfeatures::CreateFeaturesDataFromText(ss.str(), nullptr, [] { return ProductSet(); });
    features_->isServer = [] { return true; };
    data_ = std::make_unique<PluginData>(&settings_, features_);
    settings_.Set(u"zoneVersion", u"90");
    settings_.Set(u"zoneRevision", u"9");
    settings_.Set(u"installdirKVD", Utf8ToWide(root_ / "opt/kvd"));
    settings_.Set(u"installdir", Utf8ToWide(root_ / "opt/isa"));
    settings_.Set(u"instMode", u"install");
    SetUpdaterProgramPathFunction([](PluginData*) { return Utf8ToWide(kUpdsvc); });
    // Capturing starts last and goes on in the background; tests that depend on holding the mutex
    // wait for IsCaptured first.
    mutex_ = SetupUtils::UpdaterMutexHandler::Instance();
    mutex_->StartCapture();
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, where mutex_ is still null.
    if (mutex_) mutex_->StopCaptureAndRelease();
    SetUpdaterProgramPathFunction(nullptr);
    unsetenv("UPDSVC_FAIL");
  }
  // Sets the flag on each product, to false as well as to true. The features were loaded once with
  // nothing installed and a removal goes by these flags, so they have to be brought up to date by
  // hand after an install.
  void MarkInstalled(const ProductSet& set) {
    for (auto& p : features_->products) p.second.installed = set.count(p.first) != 0;
  }
  // The x64 folder of the zone does not appear in the installed path.
  std::string Engine() const { return root_ / "usr/lib/Vexlor/Scanning Engine/engine.bin"; }
  std::string Sigs() const { return root_ / "usr/lib/Vexlor/Scanning Engine/signatures/main.ndb"; }
  // a third process trying the updater mutex without waiting
  int TryMutex() const {
    // flock -n gives up at once, so 0 means the lock was free and anything else that it is held.
    // When it does get the lock it runs true and lets go again straight away.
    return Sh("flock -n '" + vxl::MutexLockPath(u"Global\\VexlorUpdater_WatchDogEvent") + "' true");
  }

  testkit::TempRoot root_;
  std::string zone_;
  InstallSettings settings_;
  std::shared_ptr<setupfeatures::FeaturesData> features_;
  std::unique_ptr<PluginData> data_;
  std::shared_ptr<SetupUtils::UpdaterMutexHandler> mutex_;
  RecordingGUI gui_;
};

}  // namespace

TEST_F(UpdsvcRunner, StaleComponentCleanedThenInstalledAndPostUpdated) {
  // the configuration still names a component the zone no longer lists: add-product 20
  std::string stale = root_ / "usr/lib/Vexlor/old/file";
  Write(stale, "x");
  // The record of the placed file tells the updater what belongs to "old", so cleaning the
  // component must also delete that file.
  std::string cfg = "<config version=\"90\" revision=\"9\"><component name=\"old\" state=\"ok\">"
                    "<placed kind=\"file\" a=\"" + stale + "\" b=\"\"/></component></config>";
  ASSERT_EQ(vxl::reg::SetBinary(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Settings\\Updater", u"config",
                                std::vector<BYTE>(cfg.begin(), cfg.end())), 0);
  // Waits at most 200 times 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && !mutex_->IsCaptured(); ++i) usleep(10000);
  ASSERT_TRUE(mutex_->IsCaptured());
  EXPECT_NE(TryMutex(), 0);  // the installer holds it between runs

  RunUpdaterAction a(data_.get());
  LogReader log;
  EXPECT_EQ(a.Install().status, Completed);
  EXPECT_EQ(a.installedProducts.size(), 4u);
  Strings t = log.Texts("INSTALL_ACTION");
  auto has = [&](const std::string& s) {
    return std::any_of(t.begin(), t.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
  };
  // the order of the runs: add-product, clean-components, install, post-update
  std::vector<size_t> order;
  // Takes the position of the first log line with each command. Rising positions prove the order,
  // and a command that did not run ends the test at once.
  for (const char* c : {"-c add-product", "-c clean-components", "-c install", "-c postupdate"}) {
    Strings lines = log.Lines();
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(std::string("cmd line: ")) != std::string::npos &&
                                                              l.find(c) != std::string::npos; });
    ASSERT_NE(it, lines.end()) << c;
    order.push_back(static_cast<size_t>(it - lines.begin()));
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_FALSE(has("failed"));
  EXPECT_FALSE(Exists(stale));
  EXPECT_EQ(Sh("test \"$(cat '" + Engine() + "')\" = engine"), 0);
  EXPECT_TRUE(Exists(Sigs()));
  std::u16string dir;
  EXPECT_EQ(vxl::reg::GetString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor for ROR eda ZAR\\Settings",
                                u"installdir", &dir), 0);
  EXPECT_EQ(WideToUtf8(dir), root_ / "opt/isa");
  // the installer's own reading of the configuration: every product installed
  EXPECT_EQ(GetInstalledUpdaterProducts().size(), 4u);
  EXPECT_EQ(Config().find("name=\"old\""), std::string::npos);
  // a post-update through the runner: its split counter lines parse to the last component
  struct Recorder : SetupUtils::IUpdaterCallback {
    void OnProgress(uint32_t c, uint32_t n, uint32_t, uint32_t, bool, bool, bool, int op) override {
      last = {c, n, static_cast<uint32_t>(op)};
    }
    std::shared_ptr<IUpdaterCallback> CreateSubCallback(float, float) override { return nullptr; }
    std::vector<uint32_t> last;
  } rec;
  EXPECT_EQ(ExecuteUpdater(Utf8ToWide(kUpdsvc), u"-r \"" + Utf8ToWide(root_ / "var/lib/Vexlor/Updater/repo") +
                                                    u"\" -c postupdate -v debug -l", &rec), 0);
  // Component 3 of the 3 in the zone, at stage 3, which is post_update.
  EXPECT_EQ(rec.last, (std::vector<uint32_t>{3, 3, 3}));
  for (int i = 0; i < 200 && !mutex_->IsCaptured(); ++i) usleep(10000);
  EXPECT_NE(TryMutex(), 0);  // held again after the runs

  // removal of everything installed
  settings_.Set(u"instMode", u"remove");
  // Without this the flags would still say that nothing is installed and the removal would have no
  // products to name.
  MarkInstalled(GetInstalledUpdaterProducts());
  RunUpdaterAction r(data_.get());
  EXPECT_EQ(r.Uninstall().status, Completed);
  EXPECT_FALSE(Exists(Engine()));
  // The folder shared by the engine and its signatures has to go as well once both are removed.
  EXPECT_FALSE(Exists(root_ / "usr/lib/Vexlor/Scanning Engine"));
  EXPECT_TRUE(Config().empty());
  EXPECT_FALSE(RegistryIsValueExist(u"SOFTWARE\\Vexlor\\Setup", u"CompatibleVersion", false));
}

TEST_F(UpdsvcRunner, FailuresRollBack) {
  // The failure is written as command:code or command:kill. Exit code 5 and a killed updater both
  // end as 900, and 3 ends as 904. The engine file tells whether the undo worked: gone after a
  // failed install, back after a failed removal.
  struct Case {
    const char* fail;
    const char* mode;
    int code;
    bool installedAfter;
  } cases[] = {
      {"install:5", "install", 900, false},
      {"install:kill", "install", 900, false},
      {"uninstall:3", "remove", 904, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail);
    // Each case starts from an empty configuration, whatever the one before left behind.
    vxl::reg::DeleteTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Settings\\Updater");
    if (std::string(c.mode) == "remove") {
      // installed first, without failures
      settings_.Set(u"instMode", u"install");
      RunUpdaterAction first(data_.get());
      ASSERT_EQ(first.Install().status, Completed);
      MarkInstalled(GetInstalledUpdaterProducts());
    } else {
      MarkInstalled(ProductSet());
    }
    settings_.Set(u"instMode", Utf8ToWide(c.mode));
    // Set after the preparing install, which has to succeed. It stays set during the undo too, but
    // that runs other commands: a failed install is undone by uninstall, a failed removal by
    // add-product, install and postupdate.
    setenv("UPDSVC_FAIL", c.fail, 1);
    RunUpdaterAction a(data_.get());
    ActionResult r = std::string(c.mode) == "remove" ? a.Uninstall() : a.Install();
    unsetenv("UPDSVC_FAIL");
    EXPECT_EQ(r.status, Failed);
    EXPECT_EQ(r.errorCode, c.code);
    EXPECT_EQ(Exists(Engine()), c.installedAfter);
    EXPECT_TRUE(a.installedProducts.empty());
    EXPECT_TRUE(a.removedProducts.empty());
  }
}

// The pid of a child of this process whose command line holds the text.
pid_t ChildRunning(const std::string& text) {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  // When the folder cannot be opened e is null at once and the function answers 0, the same as for
  // no match.
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    // Names that are not numbers, such as "self", turn into 0 and are skipped.
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself hold blanks or a closing one, so the
    // fields are read from after the last: in "12 (a) b) S 7" that leaves state S and parent 7. A
    // process that ended meanwhile gives an empty line and is passed over.
    size_t close = line.rfind(')');
    int ppid = 0;
    char state;
    if (close == std::string::npos || std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 ||
        ppid != ::getpid())
      continue;
    // The arguments are separated by zero bytes here, so the text sought must lie within a single
    // argument.
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
    std::string c((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (c.find(text) != std::string::npos) found = pid;
  }
  if (d) ::closedir(d);
  return found;
}

TEST_F(UpdsvcRunner, MutexLeftToTheUpdaterOnlyWhileItRunsAndADeathIsAFailure) {
  for (int i = 0; i < 200 && !mutex_->IsCaptured(); ++i) usleep(10000);
  ASSERT_TRUE(mutex_->IsCaptured());
  setenv("UPDSVC_FAIL", "postupdate:hang", 1);
  int code = 0;
  // ExecuteUpdater returns when the updater has ended, so it needs a thread of its own while the
  // updater hangs. code is read after the join and so needs no lock.
  std::thread run([&] {
    code = ExecuteUpdater(Utf8ToWide(kUpdsvc),
                          u"-r \"" + Utf8ToWide(root_ / "var/lib/Vexlor/Updater/repo") + u"\" -c postupdate -l", nullptr);
  });
  pid_t pid = 0;
  for (int i = 0; i < 1000 && !(pid = ChildRunning("postupdate")); ++i) usleep(10000);
  ASSERT_NE(pid, 0);
  // the hanging updater holds it once the installer has let it go
  bool updater_holds = false;
  // Both halves are needed: a held lock alone could still be the installer's, and a released
  // capture alone does not show that the updater took the mutex.
  for (int i = 0; i < 500 && !updater_holds; ++i, usleep(10000)) updater_holds = !mutex_->IsCaptured() && TryMutex() != 0;
  EXPECT_TRUE(updater_holds);
  ::kill(pid, SIGKILL);
  run.join();
  unsetenv("UPDSVC_FAIL");
  EXPECT_EQ(ActionResultByUpdaterError(code).errorCode, 900) << code;
  for (int i = 0; i < 300 && !mutex_->IsCaptured(); ++i) usleep(10000);
  EXPECT_TRUE(mutex_->IsCaptured());  // taken back after the run
}

// Starts the program without the fixture, so neither the actions nor the mutex handler are
// involved.
TEST(Updsvc, BadCommandLinesAndPathsExitOne) {
  testkit::TempRoot root;
  const std::string outside = "/tmp/../etc";
  struct Case {
    const char* what;
    std::string args;
  } cases[] = {
      {"no command", ""},
      {"unknown command", "-c fly"},
      {"unknown option", "-c postupdate -r '" + root / "r" + "' --fly"},
      {"missing value", "-c install -r"},
      {"add-product without a list", "-c add-product -p A -a '" + root / "a" + "' --version=90 --rev=9"},
      {"repository outside the root", "-c postupdate -r /etc"},
      {"a step up", "-c postupdate -r '" + root / "r/../../x" + "'"},
      {"bad failure setting", "-c postupdate -r '" + root / "r" + "' #UPDSVC_FAIL=install"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string args = c.args, env;
    // Text after " #" is moved in front of the command as an environment setting, giving
    // UPDSVC_FAIL=install '...updsvc' -c postupdate. That value lacks the part after the colon and
    // must be refused.
    size_t at = args.find(" #");
    if (at != std::string::npos) {
      env = args.substr(at + 2) + " ";
      args = args.substr(0, at);
    }
    // Exactly 1 is expected, which tells a refusal apart from a crash. The error text is thrown
    // away to keep the test output readable.
    EXPECT_EQ(Sh(env + "'" + kUpdsvc + "' " + args + " 2>/dev/null"), 1);
  }
  // a product list that is no XML
  Write(root / "l.xml", "<products><component");
  EXPECT_EQ(Sh("'" + kUpdsvc + "' -c add-product -p A --list '" + root / "l.xml" + "' -a '" + root / "a" +
               "' --version=90 --rev=9 2>/dev/null"),
            1);
  // None of the refused runs may leave a configuration behind.
  EXPECT_TRUE(Config().empty());
}
