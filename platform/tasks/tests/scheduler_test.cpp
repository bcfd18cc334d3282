#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "com/activation.h"
#include "tasks/comscheduler.h"
#include "tasks/scheduler.h"
#include "tasks/tasks.h"
#include "testkit/testkit.h"
#include "win/runtime_root.h"

using namespace vxl::tasks;

namespace {

const char kName[] = "Background Task Of Tests";
const char16_t kWideName[] = u"Background Task Of Tests";

struct Com {
  Com() { EXPECT_GE(CoInitialize(nullptr), 0); }
  ~Com() { CoUninitialize(); }
};

// The older scheduler's task; its code in *hr.
vxl::com::ComPtr<::ITask> Activate(::ITaskScheduler* s, const char16_t* name, HRESULT* hr) {
  vxl::com::ComPtr<IUnknown> u;
  *hr = s->Activate(name, IID_ITask, u.Put());
  vxl::com::ComPtr<::ITask> t;
  t.Attach(static_cast<::ITask*>(u.Detach()));
  return t;
}

void Record(const std::string& text) {
  std::string path = TaskTriggersPath(kName);
  ASSERT_TRUE(vxl::MakeDirs(path.substr(0, path.rfind('/'))));
  ASSERT_TRUE(testkit::WriteFile(path, text));
}

}  // namespace

TEST(TaskTriggers, RecordRead) {
  RecordedTriggers r;
  std::string error;
  ASSERT_TRUE(ParseTaskTriggers("# set up by the tests\n\nscheduler 2\r\n"
                                "text At 2:00 AM every day, starting 5/3/2012\n"
                                "trigger kind=2 start=2012-05-03T02:00:00 days=1 interval=PT1H duration=P1D\n"
                                "trigger  enabled=0 kind=5 weekdays=65535 monthdays=4294967295 months=4095 "
                                "weeksofmonth=16 lastday=1 lastweek=1 weeks=-32768 interval=\n"
                                "trigger\n"
                                "text caf\xc3\xa9 \xf0\x9f\x98\x80",
                                &r, &error))
      << error;
  EXPECT_TRUE(r.newerOnly);
  ASSERT_EQ(r.texts.size(), 2u);
  EXPECT_EQ(r.texts[0], u"At 2:00 AM every day, starting 5/3/2012");
  EXPECT_EQ(r.texts[1], u"caf\u00e9 \U0001F600");
  ASSERT_EQ(r.triggers.size(), 3u);
  const RecordedTrigger& a = r.triggers[0];
  EXPECT_TRUE(a.enabled);
  EXPECT_EQ(a.kind, 2);
  EXPECT_EQ(a.start, u"2012-05-03T02:00:00");
  EXPECT_EQ(a.daysInterval, 1);
  EXPECT_EQ(a.interval, u"PT1H");
  EXPECT_EQ(a.duration, u"P1D");
  const RecordedTrigger& b = r.triggers[1];
  EXPECT_FALSE(b.enabled);
  EXPECT_EQ(b.daysOfWeek, 65535);
  EXPECT_EQ(b.daysOfMonth, 4294967295u);
  EXPECT_EQ(b.monthsOfYear, 4095);
  EXPECT_EQ(b.weeksOfMonth, 16);
  EXPECT_TRUE(b.lastDayOfMonth && b.lastWeekOfMonth);
  EXPECT_EQ(b.weeksInterval, -32768);
  EXPECT_FALSE(b.start.has_value());
  EXPECT_EQ(b.interval, u"");  // present, empty
  EXPECT_FALSE(b.duration.has_value());
  EXPECT_FALSE(r.triggers[2].kind.has_value());
}

TEST(TaskTriggers, DamagedRecordsLeaveNothing) {
  struct Case {
    std::string text, says;
  } cases[] = {
      {"texts x", "line 4: unknown entry"},
      {"\ntrigger kind=1 colour=red", "line 5: unknown key 'colour'"},
      {"trigger kind=1 kind=2", "'kind' twice"},
      {"trigger kind", "'kind' is no key=value"},
      {"trigger days=32768", "'days' is no number"},
      {"trigger kind=2147483648", "'kind' is no number"},
      {"trigger months=-1", "'months' is no number"},
      {"trigger monthdays=4294967296", "'monthdays' is no number"},
      {"trigger enabled=2", "'enabled' is no number from 0 to 1"},
      {"trigger weeks=1x", "'weeks' is no number"},
      {"trigger weeks=", "'weeks' is no number"},
      {"trigger weeks=-", "'weeks' is no number"},
      {"trigger start=2012\x7f", "'start' is no valid text"},
      {"text a\tb", "the text is no valid text"},
      {"text \xc3", "the text is no valid text"},
      {"text \xc0\xaf", "the text is no valid text"},
      {"text \xed\xa0\x80", "the text is no valid text"},
      {"text \xf4\x90\x80\x80", "the text is no valid text"},
      {"scheduler 3", "the scheduler is 1 or 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RecordedTriggers r;
    std::string error;
    EXPECT_FALSE(ParseTaskTriggers("scheduler 2\ntext kept\ntrigger kind=1\n" + c.text, &r, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    EXPECT_FALSE(r.newerOnly);
    EXPECT_TRUE(r.texts.empty() && r.triggers.empty());
  }
  std::string many;
  for (std::size_t i = 0; i < kMaxTriggers; ++i) many += "text t\ntrigger kind=1\n";
  RecordedTriggers r;
  std::string error;
  EXPECT_TRUE(ParseTaskTriggers(many, &r, &error)) << error;
  EXPECT_FALSE(ParseTaskTriggers(many + "text one more", &r, &error));
  EXPECT_NE(error.find("more than 1024 triggers"), std::string::npos) << error;
  EXPECT_FALSE(ParseTaskTriggers(many + "trigger kind=1", &r, &error));
}

// The older scheduler's ITask gives the worded triggers of a task it knows; the newer one
// the recorded values, from its root folder alone.
TEST(TaskTriggers, BothSchedulers) {
  testkit::TempRoot root;
  Com com;
  vxl::com::ComPtr<::ITaskScheduler> v1;
  ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskScheduler, v1.PutVoid()),
            S_OK);
  HRESULT hr = S_OK;
  std::unique_ptr<ITaskService> v2;
  ASSERT_EQ(CreateTaskService(&v2), S_OK);
  std::unique_ptr<ITaskFolder> folder;
  EXPECT_EQ(v2->GetFolder(u"\\", &folder), HRESULT_FROM_WIN32(1251)) << "not connected yet";
  EXPECT_EQ(v2->Connect(u"other-host"), E_ACCESSDENIED);
  ASSERT_EQ(v2->Connect(), S_OK);
  EXPECT_EQ(v2->GetFolder(u"\\Elsewhere", &folder), kTaskNotFound);
  ASSERT_EQ(v2->GetFolder(u"\\", &folder), S_OK);

  vxl::com::ComPtr<::ITask> task;
  std::unique_ptr<IRegisteredTask> registered;
  Activate(v1.Get(), kWideName, &hr);
  EXPECT_EQ(hr, kTaskNotFound);
  EXPECT_EQ(folder->GetTask(kWideName, &registered), kTaskNotFound);
  Activate(v1.Get(), u"Bad/Name", &hr);
  EXPECT_EQ(hr, kTaskNotFound);
  EXPECT_EQ(folder->GetTask(u"T\u00e2che", &registered), kTaskNotFound);

  // A task file alone: a task without triggers.
  std::string prog = root / "opt/prog";
  vxl::MakeDirs(root / "opt");
  ::chmod((root / "opt").c_str(), 0755);
  ::chmod(root.path().c_str(), 0755);
  ASSERT_TRUE(testkit::WriteFile(prog, "#!/bin/sh\n"));
  ::chmod(prog.c_str(), 0755);
  std::string error;
  ASSERT_TRUE(WriteHourlyTask(kName, 1, {prog}, &error)) << error;
  task = Activate(v1.Get(), kWideName, &hr);
  ASSERT_EQ(hr, S_OK);
  WORD count = 9;
  EXPECT_EQ(task->GetTriggerCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(DeleteTask(kName));

  Record("text first\ntext second\ntrigger kind=3 weekdays=2 weeks=1\ntrigger enabled=0\n");
  task = Activate(v1.Get(), kWideName, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(task->GetTriggerCount(&count), S_OK);
  ASSERT_EQ(count, 2);
  LPWSTR text = nullptr;
  EXPECT_EQ(task->GetTriggerString(1, &text), S_OK);
  EXPECT_EQ(std::u16string(text ? text : u""), u"second");
  SysFreeString(text);
  EXPECT_EQ(task->GetTriggerString(2, &text), E_INVALIDARG);
  EXPECT_EQ(text, nullptr);

  ASSERT_EQ(folder->GetTask(kWideName, &registered), S_OK);
  std::unique_ptr<ITaskDefinition> definition;
  ASSERT_EQ(registered->get_Definition(&definition), S_OK);
  std::unique_ptr<ITriggerCollection> triggers;
  ASSERT_EQ(definition->get_Triggers(&triggers), S_OK);
  LONG n = 0;
  ASSERT_EQ(triggers->get_Count(&n), S_OK);
  ASSERT_EQ(n, 2);
  std::unique_ptr<ITrigger> t;
  EXPECT_EQ(triggers->get_Item(0, &t), E_INVALIDARG);
  EXPECT_EQ(triggers->get_Item(3, &t), E_INVALIDARG);
  ASSERT_EQ(triggers->get_Item(1, &t), S_OK);
  VARIANT_BOOL on = 0;
  EXPECT_EQ(t->get_Enabled(&on), S_OK);
  EXPECT_EQ(on, VARIANT_BOOL(-1));
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_EVENT;
  EXPECT_EQ(t->get_Type(&type), S_OK);
  EXPECT_EQ(type, TASK_TRIGGER_WEEKLY);
  std::uint16_t mask = 0;
  std::int16_t weeks = 0;
  EXPECT_EQ(t->get_DaysOfWeek(&mask), E_NOINTERFACE) << "before its interface was asked for";
  EXPECT_EQ(t->QueryInterface(TASK_TRIGGER_DAILY), E_NOINTERFACE);
  ASSERT_EQ(t->QueryInterface(TASK_TRIGGER_WEEKLY), S_OK);
  EXPECT_EQ(t->get_DaysOfWeek(&mask), S_OK);
  EXPECT_EQ(mask, 2);
  EXPECT_EQ(t->get_WeeksInterval(&weeks), S_OK);
  EXPECT_EQ(weeks, 1);
  std::uint32_t days = 0;
  EXPECT_EQ(t->get_DaysOfMonth(&days), E_NOINTERFACE);
  std::unique_ptr<IRepetitionPattern> pattern;
  ASSERT_EQ(t->get_Repetition(&pattern), S_OK);
  std::optional<std::u16string> interval = u"x";
  EXPECT_EQ(pattern->get_Interval(&interval), S_OK);
  EXPECT_FALSE(interval.has_value());
  ASSERT_EQ(triggers->get_Item(2, &t), S_OK);
  EXPECT_EQ(t->get_Enabled(&on), S_OK);
  EXPECT_EQ(on, 0);
  EXPECT_EQ(t->get_Type(&type), E_FAIL) << "no type recorded";
  EXPECT_EQ(t->QueryInterface(TASK_TRIGGER_EVENT), E_NOINTERFACE);

  // Marked for the newer scheduler: the older one does not find it.
  Record("scheduler 2\ntext hidden\ntrigger kind=8\n");
  EXPECT_FALSE(Activate(v1.Get(), kWideName, &hr));
  EXPECT_EQ(hr, kTaskNotFound);
  ASSERT_EQ(folder->GetTask(kWideName, &registered), S_OK);

  // Damaged, too long, or no plain file: invalid data from both.
  const HRESULT invalid = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  for (const std::string& bad : {std::string("text \x01"), std::string(300 * 1024, '#')}) {
    Record(bad);
    Activate(v1.Get(), kWideName, &hr);
    EXPECT_EQ(hr, invalid);
    EXPECT_EQ(folder->GetTask(kWideName, &registered), invalid);
  }
  ::unlink(TaskTriggersPath(kName).c_str());
  ASSERT_EQ(::mkdir(TaskTriggersPath(kName).c_str(), 0700), 0);
  Activate(v1.Get(), kWideName, &hr);
  EXPECT_EQ(hr, invalid);
  ::rmdir(TaskTriggersPath(kName).c_str());
  if (::geteuid() != 0) {
    Record("text x\n");
    ::chmod(TaskTriggersPath(kName).c_str(), 0);
    Activate(v1.Get(), kWideName, &hr);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    EXPECT_EQ(folder->GetTask(kWideName, &registered), E_ACCESSDENIED);
  }
}
