// The scheduler's COM classes: a task opened by name, started and read as the
// scheduler answers, on a thread that has initialised COM.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include "com/activation.h"
#include "tasks/comscheduler.h"
#include "tasks/tasks.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

namespace {

const char16_t kName[] = u"Vexlor Update Task Of Tests";

struct Com {
  Com() { EXPECT_GE(CoInitialize(nullptr), 0); }
  ~Com() { CoUninitialize(); }
};

vxl::com::ComPtr<ITaskScheduler> Scheduler() {
  vxl::com::ComPtr<ITaskScheduler> s;
  EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, s.PutVoid()),
            S_OK);
  return s;
}

vxl::com::ComPtr<ITask> Open(ITaskScheduler* s, const char16_t* name, HRESULT expected = S_OK) {
  vxl::com::ComPtr<IUnknown> u;
  EXPECT_EQ(s->Activate(name, IID_ITask, u.Put()), expected);
  vxl::com::ComPtr<ITask> t;
  t.Attach(static_cast<ITask*>(u.Detach()));
  return t;
}

void WriteTask(const testkit::TempRoot& root, const std::string& body) {
  vxl::MakeDirs(root / "opt");
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root / "opt").c_str(), 0755);
  std::string prog = root / "opt/task.sh";
  ASSERT_TRUE(testkit::WriteFile(prog, "#!/bin/sh\n" + body + "\n"));
  ::chmod(prog.c_str(), 0755);
  std::string error;
  ASSERT_TRUE(vxl::tasks::WriteHourlyTask("Vexlor Update Task Of Tests", 40, {prog}, &error)) << error;
}

}  // namespace

TEST(TaskScheduler, NeedsComAndOpensOnlyTasks) {
  testkit::TempRoot root;
  vxl::com::ComPtr<ITaskScheduler> none;
  EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, none.PutVoid()),
            CO_E_NOTINITIALIZED);
  Com com;
  auto s = Scheduler();
  ASSERT_TRUE(s);
  for (const char16_t* name : {kName, u"", u"../../etc/passwd", u"a/b", u"T\u00e4sk"}) {
    auto t = Open(s.Get(), name, static_cast<HRESULT>(0x80070002u));
    EXPECT_FALSE(t);
  }
  std::u16string longName(10240, u'x');
  EXPECT_FALSE(Open(s.Get(), longName.c_str(), static_cast<HRESULT>(0x80070002u)));
  WriteTask(root, "exit 0");
  vxl::com::ComPtr<IUnknown> u;
  EXPECT_EQ(s->Activate(kName, IID_ITaskScheduler, u.Put()), E_NOINTERFACE);
  EXPECT_FALSE(u);
  EXPECT_EQ(s->Activate(kName, IID_ITask, nullptr), E_POINTER);
}

TEST(TaskScheduler, NeverRunThenRunAndRunning) {
  testkit::TempRoot root;
  Com com;
  auto s = Scheduler();
  ASSERT_TRUE(s);
  std::string gate = root / "gate";
  WriteTask(root, "while [ ! -e '" + gate + "' ]; do sleep 0.05; done; exit 7");
  auto t = Open(s.Get(), kName);
  ASSERT_TRUE(t);

  SYSTEMTIME time;
  time.year = 9;
  EXPECT_EQ(t->GetMostRecentRunTime(&time), SCHED_S_TASK_HAS_NOT_RUN);
  EXPECT_EQ(time.year + time.month + time.day + time.hour + time.minute, 0);
  HRESULT status = 0;
  EXPECT_EQ(t->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_READY);
  DWORD code = 1234;
  EXPECT_EQ(t->GetExitCode(&code), SCHED_S_TASK_HAS_NOT_RUN);
  EXPECT_EQ(code, 1234u);

  ASSERT_EQ(t->Run(), S_OK);
  EXPECT_EQ(t->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_RUNNING);  // reported once the runner holds the task
  EXPECT_EQ(Open(s.Get(), kName)->Run(), SCHED_E_ALREADY_RUNNING);
  ASSERT_TRUE(testkit::WriteFile(gate, "x"));
  ASSERT_TRUE(testkit::WaitFor([&] { return t->GetStatus(&status) == S_OK && status == SCHED_S_TASK_READY; },
                               std::chrono::seconds(30)));
  EXPECT_EQ(t->GetExitCode(&code), S_OK);
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(t->GetMostRecentRunTime(&time), S_OK);
  EXPECT_GE(time.year, 2020);

  // The task's file removed: an opened task answers as the scheduler does for a name it lacks.
  ASSERT_TRUE(vxl::tasks::DeleteTask("Vexlor Update Task Of Tests"));
  EXPECT_EQ(t->GetExitCode(&code), static_cast<HRESULT>(0x80070002u));
  EXPECT_EQ(t->Run(), static_cast<HRESULT>(0x80070002u));
}
