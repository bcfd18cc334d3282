// Instances, the instance manager and the store's own instance on a real
// settings database and trace database in a private runtime root.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <map>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "instance_fixture.h"
#include "kvdstore/core_impl.h"
#include "testkit/testkit.h"

using namespace QVN::KVD;

namespace {

// Runs the instance classes on a real store in a temporary folder and checks what they leave in
// the tree, the trace database and the manager. SetUp makes one folder per test, and every App
// from NewApp uses it, so a test plays a restart by stopping one App and starting another on the
// same files. The static helpers look a variable up by path and read it under its own lock, each
// with a fallback result for a missing one. Set writes through the store fixture, standing in for
// a party other than the instance under test.
class KvdInstancesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = root.path() + "/store";
    ASSERT_EQ(0, ::mkdir(dir.c_str(), 0755));
  }
  // The App comes back not started, so each test calls Start itself and checks its result.
  std::unique_ptr<kvdtest::App> NewApp() { return std::make_unique<kvdtest::App>(dir); }

  static VariablePtr Var(kvdtest::App& app, const std::string& path) { return app.store.Find(path); }
  // A missing variable is reported as a failure here, but the test goes on with 0xFFFFFFFF, which
  // no caller expects.
  static std::uint32_t U32(kvdtest::App& app, const std::string& path) {
    VariablePtr v = Var(app, path);
    std::uint32_t out = 0xFFFFFFFF;
    if (v) {
      std::shared_lock<EntityMutex> l(v->GetLock());
      EXPECT_EQ(0u, v->GetUInt32(out)) << path;
    } else {
      ADD_FAILURE() << "missing " << path;
    }
    return out;
  }
  // A missing variable adds no failure of its own; the caller's comparison fails and shows
  // "<missing>".
  static std::string Str(kvdtest::App& app, const std::string& path) {
    VariablePtr v = Var(app, path);
    std::string out = "<missing>";
    if (v) {
      std::shared_lock<EntityMutex> l(v->GetLock());
      EXPECT_EQ(0u, v->GetString(out)) << path;
    }
    return out;
  }
  // Returns an int so that a missing variable (-1) differs from false (0) and true (1). The preset
  // 2 marks a value that was never filled in.
  static int Bool(kvdtest::App& app, const std::string& path) {
    VariablePtr v = Var(app, path);
    std::uint8_t out = 2;
    if (!v) return -1;
    std::shared_lock<EntityMutex> l(v->GetLock());
    EXPECT_EQ(0u, v->GetBoolean(out)) << path;
    return out;
  }
  // A missing variable gives 0, so an upper bound alone would pass; callers need a lower bound as
  // well to prove that the time exists.
  static std::uint64_t Time(kvdtest::App& app, const std::string& path) {
    VariablePtr v = Var(app, path);
    std::uint64_t out = 0;
    if (!v) return 0;
    std::shared_lock<EntityMutex> l(v->GetLock());
    EXPECT_EQ(0u, v->GetTime(out)) << path;
    return out;
  }
  // With attrs left at 0 the variable gets no ATTR_SYSTEM, which is how a test makes one that no
  // registration wrote.
  template <class F>
  static std::uint32_t Set(kvdtest::App& app, const std::string& path, std::int32_t type, F f,
                           std::uint32_t attrs = 0) {
    return app.store.Set(path, type, f, attrs);
  }
  static testkit::Process::Options Args(std::vector<std::string> args) {
    testkit::Process::Options o;
    o.args = std::move(args);
    return o;
  }
  static std::uint64_t Now() { return static_cast<std::uint64_t>(std::time(nullptr)); }

  testkit::TempRoot root;
  std::string dir;
};

TEST_F(KvdInstancesTest, RegistrationWritesTheStatusVariables) {
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  kvdtest::TestAppInstance x(app.get(), "X");
  // Taken before Register, so StartedOn must lie between this and a later Now(). Both ends are
  // allowed to be equal because the clock counts whole seconds.
  const std::uint64_t before = Now();
  ASSERT_EQ(0u, x.Register(Version(2, 5, 3, 7), 4242, "/opt/x/bin/x", "x", "/opt/x/bin/", "/var/x/"));
  EXPECT_EQ("X_2.5", x.GetInstanceName());
  const std::string s = "/X_2.5/Application Status/";
  EXPECT_EQ(4242u, U32(*app, s + "PID"));
  EXPECT_EQ("X", Str(*app, s + "InstanceName"));
  EXPECT_EQ("2.5.3.7", Str(*app, s + "Version"));
  EXPECT_EQ(2u, U32(*app, s + "VersionMajor"));
  EXPECT_EQ(5u, U32(*app, s + "VersionMinor"));
  EXPECT_EQ(3u, U32(*app, s + "VersionRevision"));
  EXPECT_EQ(7u, U32(*app, s + "VersionBuild"));
  EXPECT_GE(Time(*app, s + "StartedOn"), before);
  EXPECT_LE(Time(*app, s + "StartedOn"), Now());
  EXPECT_EQ("/opt/x/bin/", Str(*app, s + "HomeDir"));
  EXPECT_EQ("x", Str(*app, s + "ModuleName"));
  EXPECT_EQ("/opt/x/bin/x", Str(*app, s + "ModulePath"));
  EXPECT_EQ("/var/x/", Str(*app, s + "WorkDir"));
  EXPECT_EQ(1, Bool(*app, s + "Active"));
  EXPECT_EQ(0, Bool(*app, s + "Crash"));
  EXPECT_EQ(0, Bool(*app, s + "LogicCrash"));
  EXPECT_EQ(2u, U32(*app, "/X_2.5/Settings/LogLevel"));
  // ATTR_SYSTEM on these variables is what tells a real registration from a look-alike in the
  // instance list. LogLevel carries no attribute.
  for (const char* n : {"PID", "InstanceName", "Version", "StartedOn", "Active", "Crash", "LogicCrash"})
    EXPECT_EQ(static_cast<std::uint32_t>(ATTR_SYSTEM), Var(*app, s + n)->GetAttributes()) << n;
  EXPECT_EQ(0u, Var(*app, "/X_2.5/Settings/LogLevel")->GetAttributes());
  // StoppedOn does not exist until an end has been recorded for the first time.
  EXPECT_FALSE(Var(*app, s + "StoppedOn"));
  // Identities: non-zero and distinct; the store's own is 0.
  kvdtest::TestAppInstance y(app.get(), "Y");
  EXPECT_NE(0u, x.GetId());
  EXPECT_NE(x.GetId(), y.GetId());
  EXPECT_EQ(0u, app->StoreInstance()->GetId());
}

TEST_F(KvdInstancesTest, ARestartKeepsCrashAndLogLevelAndTheEndIsRecorded) {
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  {
    kvdtest::TestAppInstance x(app.get(), "X");
    ASSERT_EQ(0u, x.Register(Version(1, 0, 0, 1), 1, "", "", "", ""));
  }
  const std::string s = "/X_1.0/Application Status/";
  // Four values are changed behind the instance's back. The next registration must keep Crash (1)
  // and LogLevel (0), and must overwrite Active (0) and StartedOn (5).
  ASSERT_EQ(0u, Set(*app, s + "Crash", VT_BOOLEAN, [](Variable& v) { return v.SetBoolean(1, nullptr, 0); }));
  ASSERT_EQ(0u, Set(*app, "/X_1.0/Settings/LogLevel", VT_UINT32, [](Variable& v) { return v.SetUInt32(0, nullptr, 0); }));
  ASSERT_EQ(0u, Set(*app, s + "Active", VT_BOOLEAN, [](Variable& v) { return v.SetBoolean(0, nullptr, 0); }));
  ASSERT_EQ(0u, Set(*app, s + "StartedOn", VT_TIME, [](Variable& v) { return v.SetTime(5, nullptr, 0); }));

  // Build 2 instead of 1 still leads to X_1.0, so this registration meets the group left by the
  // first one.
  kvdtest::TestAppInstance again(app.get(), "X");
  ASSERT_EQ(0u, again.Register(Version(1, 0, 0, 2), 2, "", "", "", ""));
  EXPECT_EQ(1, Bool(*app, s + "Crash"));
  EXPECT_EQ(0u, U32(*app, "/X_1.0/Settings/LogLevel"));
  EXPECT_EQ(1, Bool(*app, s + "Active"));
  // 5 is a time far in the past, so any current clock value proves that StartedOn was written
  // again.
  EXPECT_GT(Time(*app, s + "StartedOn"), 5u);
  EXPECT_EQ("1.0.0.2", Str(*app, s + "Version"));
  // A repeated registration on the same object refreshes it again.
  ASSERT_EQ(0u, again.Register(Version(1, 0, 0, 3), 3, "", "", "", ""));
  EXPECT_EQ(3u, U32(*app, s + "PID"));

  // The end: StoppedOn and Active false, the group stays.
  again.Start();
  // TestAppInstance::Stop acts only on a started thread, so without the Start before it no end
  // would be recorded.
  again.Stop();
  EXPECT_EQ(0, Bool(*app, s + "Active"));
  EXPECT_GE(Time(*app, s + "StoppedOn"), Time(*app, s + "StartedOn"));
  EXPECT_EQ(static_cast<std::uint32_t>(ATTR_SYSTEM), Var(*app, s + "StoppedOn")->GetAttributes());
  // The instance lets go of its group at the end, although the group itself stays in the tree.
  EXPECT_FALSE(again.GetInstanceGroup());
  // Everything is in the settings database after a restart.
  app->Stop();
  // The old App is destroyed before the new one opens the same folder. Its destructor does not
  // stop it a second time, since Stop has already set the stopped flag.
  app.reset();
  app = NewApp();
  ASSERT_EQ(0u, app->Start());
  EXPECT_EQ(1, Bool(*app, s + "Crash"));
  EXPECT_EQ(0, Bool(*app, s + "Active"));
  EXPECT_EQ(3u, U32(*app, s + "PID"));
}

// The manager holds at most one application session per name. A name becomes free again through
// RemoveAppInstance or StopAll.
TEST_F(KvdInstancesTest, ManagerKeepsOneSessionPerKey) {
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  InstanceManager& m = *app->manager;
  Instance* a = m.GetOrCreateAppInstance("A");
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("A", a->GetBaseName());
  // A name in use gives null, not the session already there, so a caller must treat null as a
  // refusal.
  EXPECT_EQ(nullptr, m.GetOrCreateAppInstance("A"));
  Instance* b = m.GetOrCreateAppInstance("a");  // names compare exactly
  ASSERT_NE(nullptr, b);
  // Removing a name or number the manager does not know must do no harm.
  m.RemoveAppInstance("nobody");
  m.RemoveManagementInstance(77);
  m.RemoveAppInstance("a");
  EXPECT_NE(nullptr, m.GetOrCreateAppInstance("a"));
  // This application serves no management sessions.
  EXPECT_EQ(nullptr, m.GetOrCreateManagementInstance(1, "console"));
  EXPECT_EQ(nullptr, m.GetOrCreateManagementInstance(1, "console"));
  // Only A gets a running thread, so StopAll has to cope with a started session and one that never
  // ran.
  static_cast<kvdtest::TestAppInstance*>(a)->Start();
  m.StopAll();
  // After StopAll the keys are free again.
  EXPECT_NE(nullptr, m.GetOrCreateAppInstance("A"));
}

TEST_F(KvdInstancesTest, StopAllRecordsNormalEnds) {
  // Overriding the factory makes the manager hold Session objects, whose SetNormalDone notes the
  // name in the App instead of setting a flag on an object that StopAll gives up.
  struct Recording : kvdtest::App {
    using App::App;
    std::unique_ptr<Instance> CreateAppInstance(const std::string& name) override {
      struct Session : kvdtest::TestAppInstance {
        Session(Recording* r, const std::string& n) : TestAppInstance(r, n), rec(r) {}
        void SetNormalDone() override {
          std::lock_guard<std::mutex> g(rec->m);
          rec->normal.push_back(GetBaseName());
        }
        Recording* rec;
      };
      return std::make_unique<Session>(this, name);
    }
    std::mutex m;
    std::vector<std::string> normal;
  } app(dir);
  ASSERT_EQ(0u, app.Start());
  ASSERT_NE(nullptr, app.manager->GetOrCreateAppInstance("one"));
  ASSERT_NE(nullptr, app.manager->GetOrCreateAppInstance("two"));
  app.manager->RemoveAppInstance("two");
  // Called here and not left to the App destructor: m and normal belong to the derived struct and
  // are already destroyed when that destructor runs.
  app.manager->StopAll();
  // "two" is absent because it was removed earlier; a plain removal does not count as a normal
  // end.
  EXPECT_EQ((std::vector<std::string>{"one"}), app.normal);
}

// Builds one group for each reason to be left out: a version number gone, no status group, a name
// without ATTR_SYSTEM, and a system name without version numbers. Only the complete registrations
// may be listed.
TEST_F(KvdInstancesTest, InstanceListHasRegisteredApplicationsOnly) {
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  kvdtest::TestAppInstance a(app.get(), "Alpha"), b(app.get(), "Beta");
  ASSERT_EQ(0u, a.Register(Version(1, 2, 3, 4), 1, "", "", "", ""));
  ASSERT_EQ(0u, b.Register(Version(5, 6, 7, 8), 2, "", "", "", ""));
  // A registered group whose version was removed since.
  kvdtest::TestAppInstance gone(app.get(), "Gone");
  ASSERT_EQ(0u, gone.Register(Version(9, 9, 9, 9), 3, "", "", "", ""));
  ASSERT_EQ(0u, app->store.Remove("/Gone_9.9/Application Status/VersionBuild"));
  ASSERT_EQ(0u, Set(*app, "/Plain/value", VT_UINT32, [](Variable& v) { return v.SetUInt32(1, nullptr, 0); }));
  // A look-alike whose name was not written by a registration.
  ASSERT_EQ(0u, Set(*app, "/Fake/Application Status/InstanceName", VT_STRING,
                    [](Variable& v) { return v.SetString("Fake", nullptr, 0); }));
  // Fake gets all four version numbers, so the missing ATTR_SYSTEM alone has to keep it out.
  for (const char* n : {"VersionMajor", "VersionMinor", "VersionRevision", "VersionBuild"})
    ASSERT_EQ(0u, Set(*app, std::string("/Fake/Application Status/") + n, VT_UINT32,
                      [](Variable& v) { return v.SetUInt32(1, nullptr, 0); }));
  // A registered group with a part missing.
  ASSERT_EQ(0u, Set(*app, "/Half/Application Status/InstanceName", VT_STRING,
                    [](Variable& v) { return v.SetString("Half", nullptr, 0); }, ATTR_SYSTEM));
  GetInstanceInfoListResponsePacket packet;
  app->manager->GetInstanceInfoList(packet);
  std::vector<InstanceInfo> infos;
  packet.GetInstanceInfos(infos);
  std::map<std::string, std::string> got;
  for (auto& i : infos)
    got[i.GetApplicationName()] = i.GetInstanceName() + " " + std::to_string(i.GetVersionMajor()) + "." +
                                  std::to_string(i.GetVersionMinor()) + "." + std::to_string(i.GetVersionRevision()) + "." +
                                  std::to_string(i.GetVersionBuild());
  EXPECT_EQ((std::map<std::string, std::string>{
                {"Alpha_1.2", "Alpha 1.2.3.4"}, {"Beta_5.6", "Beta 5.6.7.8"}, {"KVD_1.0", "KVD 1.0.0.0"}}),
            got);
}

// Follows the flag __Crashed__, which is 1 while the store runs. A clean stop clears it; a start
// that finds it still set reports Crash as 1. The starts below expect 0, 0, 1 after the kill, 1 no
// longer after a clean run.
TEST_F(KvdInstancesTest, StoreInstanceRecordsCleanAndUncleanEnds) {
  {
    auto app = NewApp();
    ASSERT_EQ(0u, app->Start());
    EXPECT_EQ(0, Bool(*app, "/KVD_1.0/Application Status/Crash"));
    EXPECT_EQ(1, Bool(*app, "/KVD_1.0/Application Status/__Crashed__"));
    EXPECT_EQ(static_cast<std::uint32_t>(ATTR_HIDDEN | ATTR_SYSTEM),
              Var(*app, "/KVD_1.0/Application Status/__Crashed__")->GetAttributes());
    EXPECT_EQ("KVD", Str(*app, "/KVD_1.0/Application Status/InstanceName"));
    EXPECT_EQ("1.0.0.0", Str(*app, "/KVD_1.0/Application Status/Version"));
    EXPECT_EQ(static_cast<std::uint32_t>(::getpid()), U32(*app, "/KVD_1.0/Application Status/PID"));
    // Hidden: not among the group's children.
    EntityPtr e;
    EntityList children;
    {
      // The tree is held shared while the group is found and its children are copied; the checks
      // then work on the copy without the lock.
      boost::shared_lock<TreeMutex> lock(app->store.core->GetLock());
      ASSERT_EQ(0u, app->store.core->FindEntity("/KVD_1.0/Application Status/", &e));
      std::dynamic_pointer_cast<Group>(e)->GetChildren(children);
    }
    // An empty list would let the loop below pass without checking anything.
    EXPECT_FALSE(children.empty());
    for (auto& c : children) EXPECT_NE("__Crashed__", c->GetName());
    app->Stop();
  }
  {
    auto app = NewApp();
    ASSERT_EQ(0u, app->Start());
    EXPECT_EQ(0, Bool(*app, "/KVD_1.0/Application Status/Crash"));
    EXPECT_EQ(1, Bool(*app, "/KVD_1.0/Application Status/__Crashed__"));
    app->Stop();
  }
  // A store process that is killed leaves the flag set; the next start tells.
  testkit::Process p(testkit::BuildFile("kvdinstances_crash_helper"), Args({dir, "wait"}));
  // Also ends when the process exits early, so a failed start shows its output at once instead of
  // using up the whole minute.
  ASSERT_TRUE(testkit::WaitFor([&] { return p.Output().find("ready") != std::string::npos || !p.Running(); },
                               std::chrono::seconds(60)));
  ASSERT_NE(std::string::npos, p.Output().find("ready")) << p.Output();
  // The helper prints "ready" only after WaitSaved, so the set flag is already on disk. Killed
  // earlier, it could leave no trace of its run and the next start would look clean. SIGKILL
  // cannot be caught, so no stop code runs.
  p.Signal(SIGKILL);
  // The process must be gone before this one opens the same databases.
  p.Wait();
  {
    auto app = NewApp();
    ASSERT_EQ(0u, app->Start());
    EXPECT_EQ(1, Bool(*app, "/KVD_1.0/Application Status/Crash"));
    app->Stop();
  }
  // A clean stop of the process: the next start is clean again.
  testkit::Process clean(testkit::BuildFile("kvdinstances_crash_helper"), Args({dir, "stop"}));
  // The helper returns 0 only after app.Stop(); its failures return 2, 3 or 4.
  ASSERT_EQ(0, clean.Wait(std::chrono::seconds(60))) << clean.Output();
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  // The store works its Crash value out anew at each start, unlike an application's, which a new
  // registration keeps.
  EXPECT_EQ(0, Bool(*app, "/KVD_1.0/Application Status/Crash"));
}

TEST_F(KvdInstancesTest, StoreStartMarksOtherApplicationsInactive) {
  {
    auto app = NewApp();
    ASSERT_EQ(0u, app->Start());
    // Made outside the manager and never started, so neither app->Stop() nor its own destructor's
    // Stop call records an end. Active is still 1 when the store closes, and the next start has to
    // correct it.
    kvdtest::TestAppInstance scan(app.get(), "VexlorScanSrv");
    ASSERT_EQ(0u, scan.Register(Version(1, 0, 0, 0), 9, "", "", "", ""));
    // A group without a status group must not make the next start fail.
    ASSERT_EQ(0u, Set(*app, "/NoStatus/x", VT_UINT32, [](Variable& v) { return v.SetUInt32(1, nullptr, 0); }));
    EXPECT_EQ(1, Bool(*app, "/VexlorScanSrv_1.0/Application Status/Active"));
    app->Stop();
  }
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  EXPECT_EQ(0, Bool(*app, "/VexlorScanSrv_1.0/Application Status/Active"));
  EXPECT_EQ(1, Bool(*app, "/KVD_1.0/Application Status/Active"));
}

// A line is kept when its level is not above the log level, so lower numbers are more important.
// Each change to the variable takes effect at once, with no restart.
TEST_F(KvdInstancesTest, StoreLogLevelFiltersItsLines) {
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  KVDInstance& kvd = *app->StoreInstance();
  EXPECT_EQ(2, kvd.GetLogLevel());
  const std::string level = "/KVD_1.0/Settings/LogLevel";
  ASSERT_EQ(0u, Set(*app, level, VT_UINT32, [](Variable& v) { return v.SetUInt32(0, nullptr, 0); }));
  EXPECT_EQ(0, kvd.GetLogLevel());
  for (int l : {3, 2, 1, 0, -1, -2, -3}) kvd.WriteTrace(l, "at " + std::to_string(l));
  ASSERT_EQ(0u, Set(*app, level, VT_UINT32, [](Variable& v) { return v.SetUInt32(3, nullptr, 0); }));
  kvd.WriteTrace(3, "debug now");
  ASSERT_EQ(0u, Set(*app, level, VT_UINT32, [](Variable& v) { return v.SetUInt32(0xFFFFFFFFu, nullptr, 0); }));
  // A stored value too large for the signed result is capped. A plain conversion would turn
  // 0xFFFFFFFF into -1 and drop nearly everything instead of keeping it.
  EXPECT_EQ(INT32_MAX, kvd.GetLogLevel());
  ASSERT_EQ(0u, app->store.Remove(level));
  // With the variable removed the level falls back to 2, so the level 3 line below is dropped and
  // the level 2 line stays.
  EXPECT_EQ(2, kvd.GetLogLevel());
  kvd.WriteTrace(3, "debug dropped");
  kvd.WriteTrace(2, "information kept");
  // An application's lines carry its instance name and are not filtered here.
  kvdtest::TestAppInstance x(app.get(), "X");
  ASSERT_EQ(0u, x.Register(Version(3, 1, 0, 0), 1, "", "", "", ""));
  // X was registered with log level 2, yet its level 3 line is stored.
  x.WriteTrace(3, "from x");
  // StoredTraces stops the logger to get its lines written, so it has to come after the last
  // WriteTrace. Rows come back in the order of their trace ids.
  EXPECT_EQ((std::vector<std::string>{"0 KVD_1.0 at 0", "-1 KVD_1.0 at -1", "-2 KVD_1.0 at -2", "-3 KVD_1.0 at -3",
                                      "3 KVD_1.0 debug now", "2 KVD_1.0 information kept", "3 X_3.1 from x"}),
            app->StoredTraces());
}

TEST_F(KvdInstancesTest, StoreLogLevelIsReadAtStart) {
  {
    auto app = NewApp();
    ASSERT_EQ(0u, app->Start());
    ASSERT_EQ(0u, Set(*app, "/KVD_1.0/Settings/LogLevel", VT_UINT32,
                      [](Variable& v) { return v.SetUInt32(1, nullptr, 0); }));
    app->Stop();
  }
  auto app = NewApp();
  ASSERT_EQ(0u, app->Start());
  // The stored 1 must win over the default 2, both in the instance and in the tree, so the start
  // may not write the default over an existing level.
  EXPECT_EQ(1, app->StoreInstance()->GetLogLevel());
  EXPECT_EQ(1u, U32(*app, "/KVD_1.0/Settings/LogLevel"));
}

TEST_F(KvdInstancesTest, ModulePathsUseForwardSlashesAndATrailingSlash) {
  std::string path, name, home, work;
  KVDInstance::GetModulePaths(path, name, home, work);
  // This is the file name of the test program, so renaming the program means changing this line.
  EXPECT_EQ("kvdinstances_test", name);
  EXPECT_EQ(path, home + name);
  ASSERT_FALSE(work.empty());
  EXPECT_EQ('/', work.back());
  char cwd[4096];
  ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
  // getcwd gives no trailing slash except for the root: "/tmp" must become "/tmp/", while "/" must
  // not become "//".
  EXPECT_EQ(std::string(cwd) + (std::string(cwd) == "/" ? "" : "/"), work);
}

}  // namespace
