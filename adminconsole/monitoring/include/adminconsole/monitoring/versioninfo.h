// Reading the scanning service's version report (its FullVersionInfo text) and
// the texts the versions page shows for the update task's last run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ADMIN_WC {

class VersionInfoParser {
 public:
  explicit VersionInfoParser(std::string text) : text_(std::move(text)) {}
  virtual ~VersionInfoParser() = default;

  // The trimmed text between the first prefix and the next terminator after it;
  // "" when either is missing. The text counts up to its first NUL. A report that
  // is "Waiting!" as a whole gives "Waiting!" for every field.
  std::string GetValue(const std::string& prefix, const std::string& terminator) const;
  // Everything after the first ";" that follows "LastUpdate: ", untrimmed.
  std::string GetBasesList() const;

 private:
  std::string text_;
};

// One row of the versions page: caption key, the field's prefix and terminator.
struct VersionRow {
  const char* caption;
  const char* prefix;
  const char* terminator;
};
// Six product rows, then the two virus-base rows ("Records:", "Last Update:").
const std::vector<VersionRow>& VersionRows();

// The bases list as the page lists it: split at line feeds, a run of them one
// separator; an empty first or last piece stays, an empty text is one empty item.
// At most maxItems items: what is past them is dropped.
std::vector<std::string> SplitBasesList(const std::string& list, std::size_t maxItems = 10000);

// Local time of a task's last run as the page shows it.
struct TaskTime {
  unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// "07.03.2011 14:05:09": the form the Incidents and Quarantine pages show times in.
std::string FormatTaskTime(const TaskTime& t);
// The detail of a failed run: "Connection Error!" for 9, otherwise
// "Look at vxupdater.log on Exit code = " and the code in lower-case hexadecimal.
std::string TaskFailureDetail(std::uint32_t exitCode);
// "Start Schedule Task Error: " and the code in lower-case hexadecimal.
std::string TaskStartErrorText(std::int32_t hr);

}  // namespace ADMIN_WC
