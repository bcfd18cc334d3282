// The triggers of a scheduled task, as the two scheduler generations read them.
//
// Nothing on this host schedules by these triggers: a task's triggers are a record in
// ROOT/var/lib/vxltasks/<task file>.triggers that whoever sets the task up writes. The
// record is UTF-8 text, one entry a line; blank lines and lines starting with "#" are
// skipped:
//   scheduler 2             the task exists for the newer scheduler only
//   text <line>             a trigger of the older scheduler, worded as that scheduler says it
//   trigger key=value ...   a trigger of the newer scheduler, its values separated by blanks:
//     enabled (0/1, default 1), kind (its type; left out, the type cannot be read),
//     start, interval, duration (texts without blanks; left out, they are null),
//     days (days interval), weeks (weeks interval), weekdays, monthdays, months,
//     weeksofmonth (masks), lastday, lastweek (0/1)
// A task exists when its task file or its trigger record exists.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/taskrun.h"
#include "win/types.h"

namespace vxl {
namespace tasks {

constexpr std::size_t kMaxTriggers = 1024;  // of each generation in one record

// Task Scheduler 2.0's trigger types.
enum TASK_TRIGGER_TYPE2 : std::int32_t {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
  TASK_TRIGGER_SESSION_STATE_CHANGE = 11,
};

// A newer-scheduler trigger as recorded.
struct RecordedTrigger {
  bool enabled = true;
  std::optional<std::int32_t> kind;
  std::optional<std::u16string> start, interval, duration;
  std::int16_t daysInterval = 0, weeksInterval = 0;
  std::uint16_t daysOfWeek = 0, monthsOfYear = 0, weeksOfMonth = 0;
  std::uint32_t daysOfMonth = 0;
  bool lastDayOfMonth = false, lastWeekOfMonth = false;
};

struct RecordedTriggers {
  bool newerOnly = false;
  std::vector<std::u16string> texts;         // the older scheduler's triggers
  std::vector<RecordedTrigger> triggers;     // the newer scheduler's
};

std::string TaskTriggersPath(const std::string& name);  // empty for a refused name

// The record's text; false, with the line and what is wrong in *error, for a damaged one
// (an unknown entry or key, a key twice, a number out of its type, a flag not 0 or 1,
// invalid UTF-8 or a control character, more than kMaxTriggers of a kind).
bool ParseTaskTriggers(const std::string& text, RecordedTriggers* out, std::string* error);

// Reads the task's record: S_OK (no record but a task file gives an empty one), the
// not-found code of tasks.h, E_ACCESSDENIED, or HRESULT_FROM_WIN32(ERROR_INVALID_DATA)
// for a record that is damaged, too long or no plain file.
HRESULT ReadTaskTriggers(const std::string& name, RecordedTriggers* out);

// The older scheduler reads the "text" triggers through ITask (comscheduler.h).

// ---- Task Scheduler 2.0 (only what is read of a task's triggers)

class IRepetitionPattern {
 public:
  explicit IRepetitionPattern(const RecordedTrigger& t) : t_(t) {}
  HRESULT get_Interval(std::optional<std::u16string>* interval) const;
  HRESULT get_Duration(std::optional<std::u16string>* duration) const;

 private:
  RecordedTrigger t_;
};

// One trigger with the values of every type; the values of a type are reached after
// QueryInterface for that type succeeded.
class ITrigger {
 public:
  explicit ITrigger(const RecordedTrigger& t) : t_(t) {}
  HRESULT get_Enabled(VARIANT_BOOL* enabled) const;
  HRESULT get_StartBoundary(std::optional<std::u16string>* start) const;
  HRESULT get_Repetition(std::unique_ptr<IRepetitionPattern>* pattern) const;
  // E_FAIL when the type is not recorded.
  HRESULT get_Type(TASK_TRIGGER_TYPE2* type) const;
  // S_OK when the trigger is of that type (daily, weekly, monthly, monthly on weekdays),
  // else E_NOINTERFACE.
  HRESULT QueryInterface(TASK_TRIGGER_TYPE2 type);
  HRESULT get_DaysInterval(std::int16_t* days) const;        // daily
  HRESULT get_DaysOfWeek(std::uint16_t* mask) const;         // weekly, monthly on weekdays
  HRESULT get_WeeksInterval(std::int16_t* weeks) const;      // weekly
  HRESULT get_DaysOfMonth(std::uint32_t* mask) const;        // monthly
  HRESULT get_RunOnLastDayOfMonth(VARIANT_BOOL* last) const; // monthly
  HRESULT get_MonthsOfYear(std::uint16_t* mask) const;       // monthly, monthly on weekdays
  HRESULT get_WeeksOfMonth(std::uint16_t* mask) const;       // monthly on weekdays
  HRESULT get_RunOnLastWeekOfMonth(VARIANT_BOOL* last) const;

 private:
  HRESULT Reached(std::initializer_list<TASK_TRIGGER_TYPE2> types) const;
  RecordedTrigger t_;
  std::optional<TASK_TRIGGER_TYPE2> as_;
};

class ITriggerCollection {
 public:
  explicit ITriggerCollection(std::vector<RecordedTrigger> t) : t_(std::move(t)) {}
  HRESULT get_Count(LONG* count) const;
  // Counted from 1; E_INVALIDARG outside 1 to the count.
  HRESULT get_Item(LONG index, std::unique_ptr<ITrigger>* trigger) const;

 private:
  std::vector<RecordedTrigger> t_;
};

class ITaskDefinition {
 public:
  explicit ITaskDefinition(std::vector<RecordedTrigger> t) : t_(std::move(t)) {}
  HRESULT get_Triggers(std::unique_ptr<ITriggerCollection>* triggers) const;

 private:
  std::vector<RecordedTrigger> t_;
};

class IRegisteredTask {
 public:
  explicit IRegisteredTask(std::vector<RecordedTrigger> t) : t_(std::move(t)) {}
  HRESULT get_Definition(std::unique_ptr<ITaskDefinition>* definition) const;

 private:
  std::vector<RecordedTrigger> t_;
};

class ITaskFolder {
 public:
  // The not-found code for a missing task; the record's error for a damaged one.
  HRESULT GetTask(const std::u16string& name, std::unique_ptr<IRegisteredTask>* task) const;
};

class ITaskService {
 public:
  // The local machine and the caller's account: every argument empty.
  HRESULT Connect(const std::u16string& server = {}, const std::u16string& user = {},
                  const std::u16string& domain = {}, const std::u16string& password = {});
  // Only the root folder "\" exists; before Connect, the not-connected code.
  HRESULT GetFolder(const std::u16string& path, std::unique_ptr<ITaskFolder>* folder) const;

 private:
  bool connected_ = false;
};

HRESULT CreateTaskService(std::unique_ptr<ITaskService>* service);

}  // namespace tasks
}  // namespace vxl
