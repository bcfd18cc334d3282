#include "tasks/scheduler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>

#include "tasks/taskrun.h"
#include "tasks/tasks.h"
#include "win/runtime_root.h"
#include "win/utf8.h"

namespace vxl {
namespace tasks {

namespace {

constexpr std::size_t kMaxRecord = 256 * 1024;
constexpr HRESULT kInvalidData = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
constexpr HRESULT kNotConnected = HRESULT_FROM_WIN32(1251);  // ERROR_ONLY_IF_CONNECTED

// Strict UTF-8 to UTF-16: false for an invalid sequence or a control character.
bool Decode(const std::string& s, std::u16string* out) {
  out->clear();
  if (!vxl::FromUtf8Checked(s, out)) return false;
  for (char16_t c : *out)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// A decimal number with an optional minus sign, within [low, high].
bool Number(const std::string& s, long long low, long long high, long long* value) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') negative = true, ++i;
  if (i == s.size() || s.size() - i > 12) return false;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  if (negative) v = -v;
  if (v < low || v > high) return false;
  *value = v;
  return true;
}

bool ParseTrigger(const std::string& rest, RecordedTrigger* t, std::string* what) {
  std::map<std::string, std::string> seen;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == ' ') {
      ++i;
      continue;
    }
    std::size_t end = rest.find(' ', i);
    if (end == std::string::npos) end = rest.size();
    std::string item = rest.substr(i, end - i);
    i = end;
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return *what = "'" + item + "' is no key=value", false;
    std::string key = item.substr(0, eq), value = item.substr(eq + 1);
    if (!seen.emplace(key, value).second) return *what = "'" + key + "' twice", false;
    long long n = 0;
    auto number = [&](long long low, long long high) {
      if (Number(value, low, high, &n)) return true;
      *what = "'" + key + "' is no number from " + std::to_string(low) + " to " + std::to_string(high);
      return false;
    };
    auto text = [&](std::optional<std::u16string>* field) {
      std::u16string v;
      if (!Decode(value, &v)) return *what = "'" + key + "' is no valid text", false;
      *field = v;
      return true;
    };
    if (key == "enabled") {
      if (!number(0, 1)) return false;
      t->enabled = n != 0;
    } else if (key == "kind") {
      if (!number(INT32_MIN, INT32_MAX)) return false;
      t->kind = static_cast<std::int32_t>(n);
    } else if (key == "start") {
      if (!text(&t->start)) return false;
    } else if (key == "interval") {
      if (!text(&t->interval)) return false;
    } else if (key == "duration") {
      if (!text(&t->duration)) return false;
    } else if (key == "days") {
      if (!number(INT16_MIN, INT16_MAX)) return false;
      t->daysInterval = static_cast<std::int16_t>(n);
    } else if (key == "weeks") {
      if (!number(INT16_MIN, INT16_MAX)) return false;
      t->weeksInterval = static_cast<std::int16_t>(n);
    } else if (key == "weekdays") {
      if (!number(0, UINT16_MAX)) return false;
      t->daysOfWeek = static_cast<std::uint16_t>(n);
    } else if (key == "monthdays") {
      if (!number(0, UINT32_MAX)) return false;
      t->daysOfMonth = static_cast<std::uint32_t>(n);
    } else if (key == "months") {
      if (!number(0, UINT16_MAX)) return false;
      t->monthsOfYear = static_cast<std::uint16_t>(n);
    } else if (key == "weeksofmonth") {
      if (!number(0, UINT16_MAX)) return false;
      t->weeksOfMonth = static_cast<std::uint16_t>(n);
    } else if (key == "lastday") {
      if (!number(0, 1)) return false;
      t->lastDayOfMonth = n != 0;
    } else if (key == "lastweek") {
      if (!number(0, 1)) return false;
      t->lastWeekOfMonth = n != 0;
    } else {
      return *what = "unknown key '" + key + "'", false;
    }
  }
  return true;
}

std::string Base(const std::string& name) {
  std::string p = TaskFilePath(name);
  return p.empty() ? std::string() : p.substr(p.rfind('/') + 1);
}

}  // namespace

std::string TaskTriggersPath(const std::string& name) {
  std::string b = Base(name);
  return b.empty() ? b : RootPath("var/lib/vxltasks/" + b + ".triggers");
}

bool ParseTaskTriggers(const std::string& text, RecordedTriggers* out, std::string* error) {
  *out = RecordedTriggers();
  std::size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string what;
    if (line.empty() || line[0] == '#') continue;
    std::size_t blank = line.find(' ');
    std::string word = line.substr(0, blank);
    std::string rest = blank == std::string::npos ? std::string() : line.substr(blank + 1);
    if (word == "scheduler") {
      if (rest == "2") out->newerOnly = true;
      else if (rest != "1") what = "the scheduler is 1 or 2";
    } else if (word == "text") {
      std::u16string t;
      if (out->texts.size() >= kMaxTriggers) what = "more than " + std::to_string(kMaxTriggers) + " triggers";
      else if (!Decode(rest, &t)) what = "the text is no valid text";
      else out->texts.push_back(t);
    } else if (word == "trigger") {
      RecordedTrigger t;
      if (out->triggers.size() >= kMaxTriggers) what = "more than " + std::to_string(kMaxTriggers) + " triggers";
      else if (ParseTrigger(rest, &t, &what)) out->triggers.push_back(t);
    } else {
      what = "unknown entry";
    }
    if (!what.empty()) {
      *error = "line " + std::to_string(number) + ": " + what;
      *out = RecordedTriggers();
      return false;
    }
  }
  return true;
}

HRESULT ReadTaskTriggers(const std::string& name, RecordedTriggers* out) {
  *out = RecordedTriggers();
  std::string path = TaskTriggersPath(name);
  if (path.empty()) return kTaskNotFound;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == EACCES) return E_ACCESSDENIED;
    // No record, or a name too long for any file: the task file alone decides.
    if (errno == ENOENT || errno == ENOTDIR || errno == ENAMETOOLONG) return TaskExists(name) ? S_OK : kTaskNotFound;
    return kInvalidData;
  }
  struct stat st;
  std::string text;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= off_t(kMaxRecord);
  if (ok) {
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ok = got == text.size();
  }
  ::close(fd);
  std::string error;
  if (!ok || !ParseTaskTriggers(text, out, &error)) return kInvalidData;
  return S_OK;
}

// ---- Task Scheduler 2.0

HRESULT IRepetitionPattern::get_Interval(std::optional<std::u16string>* interval) const {
  if (!interval) return E_POINTER;
  *interval = t_.interval;
  return S_OK;
}

HRESULT IRepetitionPattern::get_Duration(std::optional<std::u16string>* duration) const {
  if (!duration) return E_POINTER;
  *duration = t_.duration;
  return S_OK;
}

HRESULT ITrigger::get_Enabled(VARIANT_BOOL* enabled) const {
  if (!enabled) return E_POINTER;
  *enabled = t_.enabled ? VARIANT_BOOL(-1) : VARIANT_BOOL(0);
  return S_OK;
}

HRESULT ITrigger::get_StartBoundary(std::optional<std::u16string>* start) const {
  if (!start) return E_POINTER;
  *start = t_.start;
  return S_OK;
}

HRESULT ITrigger::get_Repetition(std::unique_ptr<IRepetitionPattern>* pattern) const {
  if (!pattern) return E_POINTER;
  pattern->reset(new IRepetitionPattern(t_));
  return S_OK;
}

HRESULT ITrigger::get_Type(TASK_TRIGGER_TYPE2* type) const {
  if (!type) return E_POINTER;
  if (!t_.kind) return E_FAIL;
  *type = static_cast<TASK_TRIGGER_TYPE2>(*t_.kind);
  return S_OK;
}

HRESULT ITrigger::QueryInterface(TASK_TRIGGER_TYPE2 type) {
  if (!t_.kind || *t_.kind != type || type < TASK_TRIGGER_DAILY || type > TASK_TRIGGER_MONTHLYDOW)
    return E_NOINTERFACE;
  as_ = type;
  return S_OK;
}

HRESULT ITrigger::Reached(std::initializer_list<TASK_TRIGGER_TYPE2> types) const {
  for (auto t : types)
    if (as_ == t) return S_OK;
  return E_NOINTERFACE;
}

#define VXL_TRIGGER_GET(method, type, field, ...)          \
  HRESULT ITrigger::method(type* value) const {            \
    if (!value) return E_POINTER;                          \
    HRESULT hr = Reached({__VA_ARGS__});                   \
    if (SUCCEEDED(hr)) *value = static_cast<type>(field);  \
    return hr;                                             \
  }

VXL_TRIGGER_GET(get_DaysInterval, std::int16_t, t_.daysInterval, TASK_TRIGGER_DAILY)
VXL_TRIGGER_GET(get_DaysOfWeek, std::uint16_t, t_.daysOfWeek, TASK_TRIGGER_WEEKLY, TASK_TRIGGER_MONTHLYDOW)
VXL_TRIGGER_GET(get_WeeksInterval, std::int16_t, t_.weeksInterval, TASK_TRIGGER_WEEKLY)
VXL_TRIGGER_GET(get_DaysOfMonth, std::uint32_t, t_.daysOfMonth, TASK_TRIGGER_MONTHLY)
VXL_TRIGGER_GET(get_RunOnLastDayOfMonth, VARIANT_BOOL, t_.lastDayOfMonth ? -1 : 0, TASK_TRIGGER_MONTHLY)
VXL_TRIGGER_GET(get_MonthsOfYear, std::uint16_t, t_.monthsOfYear, TASK_TRIGGER_MONTHLY, TASK_TRIGGER_MONTHLYDOW)
VXL_TRIGGER_GET(get_WeeksOfMonth, std::uint16_t, t_.weeksOfMonth, TASK_TRIGGER_MONTHLYDOW)
VXL_TRIGGER_GET(get_RunOnLastWeekOfMonth, VARIANT_BOOL, t_.lastWeekOfMonth ? -1 : 0, TASK_TRIGGER_MONTHLYDOW)

#undef VXL_TRIGGER_GET

HRESULT ITriggerCollection::get_Count(LONG* count) const {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(t_.size());
  return S_OK;
}

HRESULT ITriggerCollection::get_Item(LONG index, std::unique_ptr<ITrigger>* trigger) const {
  if (!trigger) return E_POINTER;
  if (index < 1 || index > static_cast<LONG>(t_.size())) return E_INVALIDARG;
  trigger->reset(new ITrigger(t_[static_cast<std::size_t>(index - 1)]));
  return S_OK;
}

HRESULT ITaskDefinition::get_Triggers(std::unique_ptr<ITriggerCollection>* triggers) const {
  if (!triggers) return E_POINTER;
  triggers->reset(new ITriggerCollection(t_));
  return S_OK;
}

HRESULT IRegisteredTask::get_Definition(std::unique_ptr<ITaskDefinition>* definition) const {
  if (!definition) return E_POINTER;
  definition->reset(new ITaskDefinition(t_));
  return S_OK;
}

HRESULT ITaskFolder::GetTask(const std::u16string& name, std::unique_ptr<IRegisteredTask>* task) const {
  if (!task) return E_POINTER;
  task->reset();
  for (char16_t c : name)
    if (c > 0x7E) return kTaskNotFound;
  RecordedTriggers r;
  HRESULT hr = ReadTaskTriggers(std::string(name.begin(), name.end()), &r);
  if (FAILED(hr)) return hr;
  task->reset(new IRegisteredTask(std::move(r.triggers)));
  return S_OK;
}

HRESULT ITaskService::Connect(const std::u16string& server, const std::u16string& user,
                              const std::u16string& domain, const std::u16string& password) {
  // Another machine or account is not reached from here.
  if (!server.empty() || !user.empty() || !domain.empty() || !password.empty()) return E_ACCESSDENIED;
  connected_ = true;
  return S_OK;
}

HRESULT ITaskService::GetFolder(const std::u16string& path, std::unique_ptr<ITaskFolder>* folder) const {
  if (!folder) return E_POINTER;
  folder->reset();
  if (!connected_) return kNotConnected;
  if (path != u"\\") return kTaskNotFound;
  folder->reset(new ITaskFolder());
  return S_OK;
}

HRESULT CreateTaskService(std::unique_ptr<ITaskService>* service) {
  if (!service) return E_POINTER;
  service->reset(new ITaskService());
  return S_OK;
}

}  // namespace tasks
}  // namespace vxl
