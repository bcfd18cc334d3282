// The start/stop manager's decisions that need no store: texts of result codes,
// command lines, the veto, the wait of a start or stop, the first action of a new
// application, and the checks before a process is started or killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "application.h"
#include "command_line.h"
#include "exception.h"
#include "fake_bus.h"
#include "manager.h"
#include "service_app.h"
#include "testkit/testkit.h"

using namespace QVN::SSM;
using ssmtest::FakeGroup;
using ssmtest::FakeValue;

namespace {

// Codes without an entry of their own fall back to the text of code 6: both 9 and 0xFFFFFFFF must
// give "Invalid operation!". The texts are compared in full, so a changed letter or exclamation
// mark fails here.
TEST(SSMResultText, EveryCodeHasItsText) {
  const std::vector<std::pair<std::uint32_t, std::string>> cases = {
      {0, "Ok!"},           {1, "Invalid parameter!"}, {2, "Not found!"},
      {3, "Already exists!"}, {4, "Unknown interface!"}, {5, "Type mismath!"},
      {6, "Invalid operation!"}, {7, "Initialization error!"}, {8, "Access denied!"},
      {9, "Invalid operation!"}, {0xFFFFFFFFu, "Invalid operation!"}};
  for (auto& c : cases) EXPECT_EQ(ResultText(c.first), c.second) << c.first;
}

// Whether a record has a code is kept apart from the code's value. The two-argument exception adds
// nothing, while an explicit 0 still adds " Result: Ok!", so zero must not be used to mean "no
// code".
TEST(SSMResultText, RecordCarriesTheCodeTextOnlyWithACode) {
  EXPECT_EQ(RecordText(Exception(kError, "Plain text.")), "Plain text.");
  EXPECT_EQ(RecordText(Exception(kFatal, 6, "With code.")), "With code. Result: Invalid operation!");
  EXPECT_EQ(RecordText(Exception(kError, 0, "Zero.")), "Zero. Result: Ok!");
}

TEST(SSMCommandLine, ScriptLinesParse) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"\"C:\\Program Files\\x\\tool.exe\" -a b", {"C:\\Program Files\\x\\tool.exe", "tool.exe", "-a", "b"}},
      {"tool.exe  -a", {"tool.exe", "tool.exe", "", "-a"}},
      {"\"a.exe\"", {"a.exe", "a.exe"}},
      {"\"a.exe\"x y", {"a.exe", "a.exe", "y"}},
      {"\"a.exe\" ", {"a.exe", "a.exe"}},
      {"\"a.exe\"  x", {"a.exe", "a.exe", "x"}},
      {"/opt/vxlgate/reqqueue -Service", {"/opt/vxlgate/reqqueue", "reqqueue", "-Service"}},
      {"true", {"true", "true"}},
      {"true ", {"true", "true"}},
      {"prog -a ", {"prog", "prog", "-a", ""}},
      {"dir\\sub\\p.exe x", {"dir\\sub\\p.exe", "p.exe", "x"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got;
    ASSERT_NO_THROW(ParseCommandLine(c.first, got)) << c.first;
    EXPECT_EQ(got, c.second) << c.first;
  }
}

// Refused are an empty line, leading white space, a quote left open, an empty quoted program, and
// a program path that ends in a separator, since no file name would remain for the second element.
TEST(SSMCommandLine, BadScriptLinesAreRefusedWithTheDoubledPrefix) {
  const std::string doubled =
      "Application::ParseCommandLine(): Application::ParseCommandLine(): Invalid command line format.";
  for (const std::string line : {"", " tool.exe", "\ttool", "\"", "\"a.exe", "\"\" x", "\"dir/\" x", "\"dir\\\"", "///",
                                 "\"/\""}) {
    std::vector<std::string> got;
    try {
      ParseCommandLine(line, got);
      // This records a failure without leaving the loop, so the remaining lines are still tried
      // and each accepted one is named.
      ADD_FAILURE() << "accepted: [" << line << "]";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), doubled) << "[" << line << "]";
      EXPECT_EQ(e.GetLevel(), kError);
      EXPECT_FALSE(e.HasCode());
    }
  }
}

// Unlike the script parser, this split leaves the first element empty as the program's place and
// puts the arguments after it. A quote also ends the argument before it: -n"a b"-x gives "-n", "a
// b" and "-x". An empty pair of quotes in front of quoted text yields no argument.
TEST(SSMCommandLine, RawLineSplit) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"-n \"Vexlor SSM\"", {"", "-n", "Vexlor SSM"}},
      {"", {""}},
      {"-d -m", {"", "-d", "-m"}},
      {"-s  -n\"a b\"-x y", {"", "-s", "-n", "a b", "-x", "y"}},
      {"\"\"\"quoted\"", {"", "quoted"}},
      {"plain words", {"", "plain words"}},
  };
  for (auto& c : cases) EXPECT_EQ(SplitRawCommandLine(c.first), c.second) << c.first;
}

// The check looks at the exact value type as well as the range: KeepAlive accepts Int32 0 and 2
// but refuses Int32 3, and also UInt32 1 although the number itself would fit. An unset value
// passes, and so does a string for Timeout. The rule applies to the path form
// /application/SSM/name, so an "SSM" group one level higher or deeper is left alone.
TEST(SSMVeto, SSMSettingsOfEveryApplicationAreChecked) {
  struct Case {
    std::string path;
    FakeValue* value;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"/App_1.0/SSM/KeepAlive", FakeValue::Int32(3), false},
      {"/App_1.0/SSM/KeepAlive", FakeValue::Int32(2), true},
      {"/App_1.0/SSM/KeepAlive", FakeValue::Int32(0), true},
      {"/App_1.0/SSM/KeepAlive", FakeValue::UInt32(1), false},
      {"/App_1.0/SSM/StartType", FakeValue::Int32(-1), false},
      {"/App_1.0/SSM/StartType", FakeValue::String("1"), false},
      {"/App_1.0/SSM/StartType", FakeValue::Int32(1), true},
      {"/App_1.0/SSM/Run", FakeValue::Int32(1), false},
      {"/App_1.0/SSM/Run", FakeValue::Bool(true), true},
      {"/App_1.0/SSM/Enabled", FakeValue::String("true"), false},
      {"/App_1.0/SSM/Enabled", FakeValue::Bool(false), true},
      {"/App_1.0/SSM/StartScript", FakeValue::Int32(1), false},
      {"/App_1.0/SSM/StopScript", FakeValue::String("x -b"), true},
      {"/App_1.0/SSM/ServiceName", FakeValue::Bool(true), false},
      {"/App_1.0/SSM/Timeout", FakeValue::String("any"), true},
      {"/App_1.0/SSM/Run", FakeValue::Unset(), true},
      // The same values outside an "SSM" group pass.
      {"/App_1.0/Settings/KeepAlive", FakeValue::Int32(3), true},
      {"/App_1.0/Other/SSM/KeepAlive", FakeValue::Int32(3), true},
      {"/SSM/KeepAlive", FakeValue::Int32(3), true},
      {"/KeepAlive", FakeValue::Int32(3), true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(AllowSSMChange(c.path, c.value), c.allowed) << c.path;
    // Each row's value was created with the table and is used once, so its reference is given back
    // here.
    c.value->Release();
  }
}

// An instance group with its "SSM" and "Application Status" variables.
class SSMApplication : public ::testing::Test {
 protected:
  SSMApplication() : instance_(new FakeGroup("App_1.0", "/App_1.0/")) {}
  ~SSMApplication() override {
    // Messages still queued are popped and released before the group goes; the members, service_
    // among them, are destroyed after this body.
    Drain();
    instance_->Release();
  }
  // The tests do not release a value they pass here, in contrast to values they give straight to
  // the code under test.
  void SSM(const std::string& n, FakeValue* v) { instance_->Child("SSM")->Var(n)->Set(v); }
  void Status(const std::string& n, FakeValue* v) { instance_->Child("Application Status")->Var(n)->Set(v); }
  // The ids of the messages posted so far, in order; the queue is emptied.
  std::vector<std::int32_t> Drain() {
    std::vector<std::int32_t> ids;
    auto& q = service_.GetManager().GetQueue();
    while (q.Count() > 0) {
      QVN::CMessage* m = q.Pop();
      // Pop may hand back null even though the count was above zero; the loop then asks for the
      // count again instead of using the pointer.
      if (!m) continue;
      // The id is copied before the release, because the message may be gone afterwards.
      ids.push_back(m->GetId());
      m->Release();
    }
    return ids;
  }

  // The tests read posted messages directly from this service's queue, so nothing else may consume
  // them while a test runs.
  ServiceApp service_;
  FakeGroup* instance_;
};

// Init compares the wanted state (Run) with the actual one (Active) and posts one message when
// they differ. When both are true, LogicCrash decides between a crash message and none; when both
// are false nothing is posted.
TEST_F(SSMApplication, InitDecidesTheFirstAction) {
  struct Case {
    bool run, active, logic_crash;
    std::vector<std::int32_t> posted;
  };
  const std::vector<Case> cases = {
      {true, false, false, {kOnRunApplication}},
      {false, true, false, {kOnStopApplication}},
      {true, true, true, {kOnLogicalCrash}},
      {true, true, false, {}},
      {false, false, false, {}},
  };
  // Each row sets the three variables anew and uses a fresh Application on the same group, so no
  // row depends on the one before it.
  for (auto& c : cases) {
    SSM("Run", FakeValue::Bool(c.run));
    Status("Active", FakeValue::Bool(c.active));
    Status("LogicCrash", FakeValue::Bool(c.logic_crash));
    auto* app = new Application(&service_);
    EXPECT_TRUE(app->Init(instance_));
    EXPECT_EQ(Drain(), c.posted) << c.run << c.active << c.logic_crash;
    EXPECT_EQ(instance_->Child("SSM")->listeners.count(app), 1u);
    EXPECT_EQ(instance_->Child("Application Status")->listeners.count(app), 1u);
    // Detach takes the application off the group's listener list; Release then gives up the test's
    // own reference. In this order the group is not left with a pointer to an object that has
    // gone.
    app->Detach();
    EXPECT_TRUE(instance_->Child("SSM")->listeners.empty());
    app->Release();
  }
}

TEST_F(SSMApplication, InitFailsWithoutItsGroupsVariablesOrRun) {
  // Active unreadable counts as false: Run true posts Run.
  SSM("Run", FakeValue::Bool(true));
  {
    auto* app = new Application(&service_);
    EXPECT_TRUE(app->Init(instance_));
    EXPECT_EQ(Drain(), std::vector<std::int32_t>{kOnRunApplication});
    app->Detach();
    app->Release();
  }
  for (const char* missing : {"SSM", "Application Status"}) {
    // The fake group refuses this one child by name. The refusal is cleared at the end of the
    // pass, so the two groups are tested separately.
    instance_->refused = {missing};
    auto* app = new Application(&service_);
    EXPECT_FALSE(app->Init(instance_)) << missing;
    // Detach and Release are called after a failed Init too, as Init may have got part of the way.
    app->Detach();
    app->Release();
    instance_->refused.clear();
  }
  // One variable that cannot be opened is enough to fail Init, even with both groups present.
  instance_->Child("SSM")->refused = {"Restart"};
  {
    auto* app = new Application(&service_);
    EXPECT_FALSE(app->Init(instance_));
    app->Detach();
    app->Release();
  }
  instance_->Child("SSM")->refused.clear();
  // Run must be a Bool: unlike Active, an unreadable Run is not taken as false but fails Init.
  SSM("Run", FakeValue::String("yes"));
  auto* app = new Application(&service_);
  EXPECT_FALSE(app->Init(instance_));
  // The queue was last emptied after the successful Init above, so this also shows that the failed
  // attempts with Run still true posted nothing.
  EXPECT_TRUE(Drain().empty());
  app->Detach();
  app->Release();
}

// Anything below 21, an unset value and a value of another type all give 21: UInt32 20 becomes 21,
// UInt32 22 stays 22, and Int32 60 becomes 21 because it is not a UInt32.
TEST_F(SSMApplication, TimeoutIsNeverBelow21) {
  SSM("Run", FakeValue::Bool(false));
  auto* app = new Application(&service_);
  ASSERT_TRUE(app->Init(instance_));
  const std::vector<std::pair<FakeValue*, std::uint32_t>> cases = {
      {FakeValue::UInt32(0), 21}, {FakeValue::UInt32(20), 21}, {FakeValue::Unset(), 21},
      {FakeValue::UInt32(22), 22}, {FakeValue::Int32(60), 21}, {FakeValue::UInt32(600), 600}};
  for (auto& c : cases) {
    SSM("Timeout", c.first);
    // Starting from 0, which is no valid result, shows a call that leaves the output untouched.
    std::uint32_t t = 0;
    app->ReadTimeout(t);
    EXPECT_EQ(t, c.second);
  }
  app->Detach();
  app->Release();
}

// Not each change posts a message: Restart acts on true but not on false, KeepAlive acts on 2 but
// not on 1 or 3, and a Run that is unset or an Int32 is ignored. KeepAlive 2 posts the run message
// although the group's Run variable still holds false.
TEST_F(SSMApplication, ChangesBecomeMessages) {
  SSM("Run", FakeValue::Bool(false));
  auto* app = new Application(&service_);
  ASSERT_TRUE(app->Init(instance_));
  Drain();
  auto* ssm = instance_->Child("SSM");
  auto* status = instance_->Child("Application Status");
  struct Case {
    QVN::MB::Variable* variable;
    FakeValue* value;
    std::vector<std::int32_t> posted;
  };
  const std::vector<Case> cases = {
      {ssm->Var("Run"), FakeValue::Bool(true), {kOnRunApplication}},
      {ssm->Var("Run"), FakeValue::Bool(false), {kOnStopApplication}},
      {status->Var("Active"), FakeValue::Bool(true), {kOnActivateApplication}},
      {status->Var("Active"), FakeValue::Bool(false), {kOnDeactivateApplication}},
      {ssm->Var("Restart"), FakeValue::Bool(true), {kRestartApplication}},
      {ssm->Var("Restart"), FakeValue::Bool(false), {}},
      {status->Var("LogicCrash"), FakeValue::Bool(true), {kOnLogicalCrash}},
      {ssm->Var("KeepAlive"), FakeValue::Int32(2), {kOnRunApplication}},
      {ssm->Var("KeepAlive"), FakeValue::Int32(1), {}},
      {ssm->Var("KeepAlive"), FakeValue::Int32(3), {}},
      {ssm->Var("Timeout"), FakeValue::UInt32(30), {}},
      {ssm->Var("Run"), FakeValue::Unset(), {}},
      {ssm->Var("Run"), FakeValue::Int32(1), {}},
  };
  for (auto& c : cases) {
    // The "SSM" group is passed even for variables of "Application Status", so the message has to
    // follow from the variable, not from the group argument. The old value is null, so the handler
    // must cope without one.
    app->OnChangeValue(ssm, c.variable, nullptr, c.value);
    EXPECT_EQ(Drain(), c.posted) << c.variable->GetPath();
    c.value->Release();
  }
  app->Detach();
  app->Release();
}

// A logical crash kills the hung process at once, as part of a restart: a stop through
// the service layer would wait for a process that serves no request.
TEST_F(SSMApplication, LogicalCrashKillsAtOnceAndRestarts) {
  SSM("Run", FakeValue::Bool(true));
  auto* app = new Application(&service_);
  ASSERT_TRUE(app->Init(instance_));
  Drain();
  app->OnLogicalCrash();
  // The list is compared whole: neither a stop nor a restart message may accompany the kill. That
  // a restart is under way shows in Restarting() alone.
  EXPECT_EQ(Drain(), (std::vector<std::int32_t>{kForceKillApplication}));
  EXPECT_TRUE(app->Restarting());
  app->Detach();
  app->Release();
}

// Detach ends the application's work but not its lifetime, as the test still holds a reference.
// Handlers called in that interval must neither post nor mark a restart as begun.
TEST_F(SSMApplication, RemovedApplicationIgnoresItsMessages) {
  SSM("Run", FakeValue::Bool(true));
  auto* app = new Application(&service_);
  ASSERT_TRUE(app->Init(instance_));
  Drain();
  app->Detach();
  app->Restart();
  app->OnLogicalCrash();
  app->OnRunApplication();
  EXPECT_TRUE(Drain().empty());
  EXPECT_FALSE(app->Restarting());
  app->Release();
}

TEST(SSMProcesses, OnlyTheVerifiedProcessMayBeKilled) {
  std::string why;
  // Process ids 0 and 1 are refused whatever the program: kill() takes 0 as the caller's whole
  // process group, and 1 is the init process. The caller's own id is refused as well.
  EXPECT_FALSE(MayKill(0, "/bin/sleep", &why));
  EXPECT_FALSE(MayKill(1, "/bin/sleep", &why));
  EXPECT_FALSE(MayKill(::getpid(), "/proc/self/exe", &why));
  testkit::Process sleeper("/bin/sleep", {{"30"}, {}, "", ""});
  ASSERT_GT(sleeper.pid(), 0);
  auto program = [&] {
    char buf[4096];
    // readlink adds no terminator and returns -1 on failure, so the string is built from the
    // returned length and is empty when the link cannot be read.
    ssize_t n = ::readlink(("/proc/" + std::to_string(sleeper.pid()) + "/exe").c_str(), buf, sizeof buf - 1);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  };
  // Once the child runs its own program (not ours between fork and exec).
  ASSERT_TRUE(testkit::WaitFor([&] { return program().find("sleep") != std::string::npos; }));
  // The expected path is taken from the /proc link, since /bin/sleep may itself lead through
  // symbolic links and then differ from the path the kernel reports.
  const std::string exe = program();
  EXPECT_TRUE(MayKill(sleeper.pid(), exe, &why)) << why;
  EXPECT_FALSE(MayKill(sleeper.pid(), "/bin/true", &why));
  EXPECT_NE(why.find("not \"/bin/true\""), std::string::npos) << why;
  // The full path has to match: the bare name is refused although the process does run sleep, and
  // so is an empty path.
  EXPECT_FALSE(MayKill(sleeper.pid(), "sleep", &why));
  EXPECT_FALSE(MayKill(sleeper.pid(), "", &why));
}

TEST(SSMProcesses, SpawnedChildIsDetachedQuietAndReaped) {
  testkit::TempRoot root;
  const std::string log = ChildLogPath("probe");
  EXPECT_EQ(log, root / "var/log/services/probe.log");
  // The name is reduced to one file name inside the log folder: the leading "../" is dropped and
  // the space becomes an underscore.
  EXPECT_EQ(ChildLogPath("../odd name"), root / "var/log/services/odd_name.log");
  // A descriptor of ours that a child must not get.
  const int mine = ::open("/dev/null", O_RDONLY);
  // The descriptor must lie above the standard three, otherwise the child's listing of 0 1 2 could
  // not show that it was closed.
  ASSERT_GE(mine, 3);
  // The vector has the layout ParseCommandLine produces: the program to run, then its argv from
  // argv[0] on. Field 6 of /proc/PID/stat is the session id, and $$ makes ls list the shell's
  // descriptors rather than its own.
  const pid_t pid = SpawnDetached(
      {"sh", "sh", "-c",
       "echo sid=$(cut -d' ' -f6 /proc/$$/stat); echo in=$(readlink /proc/$$/fd/0); ls /proc/$$/fd | tr '\\n' ' '; "
       "echo"},
      log);
  ::close(mine);
  ASSERT_GT(pid, 0);
  // The child writes in several steps, so the wait needs both a complete "in=" line and the end of
  // the descriptor list. While "in=" is absent the inner find gives npos, and the outer one then
  // finds nothing either.
  ASSERT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(log).find('\n', testkit::ReadFile(log).find("in=")) !=
                                            std::string::npos &&
                                            testkit::ReadFile(log).find(" \n") != std::string::npos; }));
  const std::string out = testkit::ReadFile(log);
  // A session id equal to the returned pid shows that the child leads a session of its own and
  // that the pid is the child's, not that of some process in between.
  EXPECT_NE(out.find("sid=" + std::to_string(pid)), std::string::npos) << out;
  EXPECT_NE(out.find("in=/dev/null"), std::string::npos) << out;
  EXPECT_NE(out.find("\n0 1 2 \n"), std::string::npos) << out;
  // Reaped: no zombie stays behind.
  EXPECT_TRUE(testkit::WaitFor([&] { return ::kill(pid, 0) != 0; }));
  // Output is appended.
  ASSERT_GT(SpawnDetached({"echo", "echo", "second"}, log), 0);
  EXPECT_TRUE(testkit::WaitFor([&] { return testkit::ReadFile(log).find("second") != std::string::npos; }));
  // The first run's text must still be there, which it would not be if the second start had
  // truncated the log.
  EXPECT_NE(testkit::ReadFile(log).find("sid="), std::string::npos);
}

TEST(SSMProcesses, MissingProgramIsNotStarted) {
  testkit::TempRoot root;
  // Cleared first, so that an ENOENT left by an earlier call cannot satisfy the check below.
  errno = 0;
  EXPECT_LT(SpawnDetached({"no-such-program-here", "x"}, ChildLogPath("x")), 0);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_LT(SpawnDetached({"/nonexistent/prog", "prog"}, ChildLogPath("prog")), 0);
  // A vector with a program but no argv[0] is refused too; at least two elements are needed.
  EXPECT_LT(SpawnDetached({"only"}, ChildLogPath("only")), 0);
}

// What a script's arguments name must be as safe as its program: the text an
// argument is checked as, and what is handed on (links resolved).
TEST(SSMProcesses, ArgumentsThatNameFilesAreChecked) {
  testkit::TempRoot root;
  // The mode is set explicitly because the parents of a path count as well: if other accounts
  // could write the root folder, the accepted cases below would fail.
  ASSERT_EQ(::chmod(root.path().c_str(), 0755), 0);
  const std::string mine = root / "mine.py";
  testkit::WriteFile(mine, "print(1)\n");
  ASSERT_EQ(::chmod(mine.c_str(), 0644), 0);
  const std::string open = root / "open";
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask, so chmod is needed to make the folder really writable
  // for other accounts.
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string planted = open + "/planted.py";
  testkit::WriteFile(planted, "print(2)\n");
  const std::string link = root / "link.py";
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  // A folder of root's with the sticky bit (as /tmp): what it holds stays, but every
  // account may add to it, a folder of its own included.
  const std::string sticky = root / "sticky";
  ASSERT_EQ(::mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string kept = sticky + "/kept";
  // Other accounts cannot add to this folder although its parent is open to them, so a file yet to
  // be made is accepted here but refused directly in the sticky folder.
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  const std::string folderLink = root / "folder-link";
  ASSERT_EQ(::symlink(kept.c_str(), folderLink.c_str()), 0);
  const std::string writable = "other accounts can write \"" + open + "\"";
  const struct {
    std::string argument;
    bool trusted;
    std::string handed;  // what the program gets when trusted, else a part of the reason
  } cases[] = {
      {"-s", true, "-s"},
      {"600", true, "600"},
      {"--verbose", true, "--verbose"},
      {"print(1)", true, "print(1)"},
      {mine, true, mine},
      {link, true, mine},
      {"--config=" + mine, true, "--config=" + mine},
      {root.path(), true, root.path()},
      {"/dev/null", true, "/dev/null"},
      {root / "not-yet.log", true, root / "not-yet.log"},
      {kept + "/not-yet.py", true, kept + "/not-yet.py"},
      {folderLink + "/not-yet.py", true, kept + "/not-yet.py"},
      {"--log=" + folderLink + "/not-yet.log", true, "--log=" + kept + "/not-yet.log"},
      {planted, false, writable},
      {"--config=" + planted, false, writable},
      {open, false, writable},
      {open + "/not-yet.py", false, writable},
      // Not there yet: another account could make it (or a folder on its way) first.
      {sticky + "/not-yet.py", false, "does not exist, and other accounts can add to \"" + sticky + "\""},
      {sticky + "/made-later/run.py", false, "does not exist, nor does every folder on its way"},
      {root / "made-later/run.py", false, "does not exist, nor does every folder on its way"},
      {"--config=" + sticky + "/made-later/x", false, "does not exist, nor does every folder on its way"},
      {mine + "/below-a-file", false, "is not a folder"},
  };
  for (const auto& c : cases) {
    std::string handed, why;
    // For "--name=path" the part after the equals sign is checked and resolved and the prefix is
    // kept, so "--log=" with a path through folder-link comes back with the real folder. Text that
    // names no file, such as "600" or "print(1)", passes unchanged. A missing file is accepted
    // when its folder exists and is closed to others; a missing folder on the way is refused even
    // below the closed root.
    EXPECT_EQ(IsTrustedArgument(c.argument, &handed, &why), c.trusted) << c.argument << ": " << why;
    if (c.trusted) {
      EXPECT_EQ(handed, c.handed) << c.argument;
    } else {
      // The reason may hold more than the expected words, so it is searched for them, while an
      // accepted argument is compared whole.
      EXPECT_NE(why.find(c.handed), std::string::npos) << c.argument << ": " << why;
    }
  }
}

}  // namespace
