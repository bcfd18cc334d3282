// The hourly update task written below the runtime root, run once at once, refused for
// a program others may change, and removed with the other product's task.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "instengine/factory.h"
#include "instengine/task_actions.h"
#include "instutils/settings.h"
#include "tasks/taskrun.h"
#include "tasks/tasks.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace setup;

namespace {

TEST(TaskActions, HourlyTaskWrittenRunAndRemoved) {
  testkit::TempRoot root;
  std::string kvd = root / "opt/kvd", script = kvd + "/updsvc.sh";
  ASSERT_TRUE(vxl::MakeDirs(kvd));
  ::chmod(kvd.c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(script, "#!/bin/sh\ndate > \"$(dirname \"$0\")/ran\"\n"));
  ::chmod(script.c_str(), 0755);
  InstallSettings settings;
  settings.Set(u"installdirKVD", Utf8ToWide(kvd));
  PluginData data(&settings);
  auto a = ClassFactory::Instance().MakeAction(u"AddUpdaterTaskAction", &data);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Install().status, Completed);
  std::string file = root / "etc/cron.d/vexlor-for-qrs-update-task";
  EXPECT_EQ(vxl::tasks::TaskFilePath(kUpdaterTaskName), file);
  // started through the task runner beside us, so that its scheduled runs are recorded
  EXPECT_EQ(testkit::ReadFile(file), "# Vexlor For QRS Update Task\nVXL_ROOT=" + root.path() + "\n40 * * * * root \"" +
                                         vxl::tasks::TaskRunnerPath() + "\" \"Vexlor For QRS Update Task\" \"" +
                                         script + "\"\n");
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(testkit::WaitFor([&] { return ::access((kvd + "/ran").c_str(), F_OK) == 0; }));

  // removal takes both products' tasks; none there is no failure
  ASSERT_TRUE(testkit::WriteFile(root / "etc/cron.d/vexlor-for-exchange-update-task", "x"));
  EXPECT_EQ(a->Uninstall().status, Completed);
  EXPECT_FALSE(vxl::tasks::TaskExists(kUpdaterTaskName));
  EXPECT_FALSE(vxl::tasks::TaskExists(kOtherUpdaterTaskName));
  EXPECT_EQ(a->Uninstall().status, Completed);

  // a program or folder others may write gets no task; the action still completes
  ::chmod(script.c_str(), 0757);
  EXPECT_EQ(a->Install().status, Completed);
  EXPECT_FALSE(vxl::tasks::TaskExists(kUpdaterTaskName));
  ::chmod(script.c_str(), 0755);
  ::chmod(kvd.c_str(), 0777);
  EXPECT_FALSE(CreateUpdaterTask(Utf8ToWide(kvd)));
  ::chmod(kvd.c_str(), 0755);
  settings.Set(u"installdirKVD", Utf8ToWide(kvd + "/../../etc"));
  EXPECT_FALSE(CreateUpdaterTask(settings[u"installdirKVD"].AsString()));
  std::string error;
  EXPECT_FALSE(vxl::tasks::WriteHourlyTask(kUpdaterTaskName, 40, {script, "a\"b"}, &error));
  EXPECT_FALSE(vxl::tasks::WriteHourlyTask("bad/name", 40, {script}, &error));
}

}  // namespace
