/*
 * Cuts labelled values out of a plain-text version report and words task times and error codes for
 * display. VersionRows supplies the prefix and terminator that GetValue searches for, while
 * GetBasesList returns the tail of the same report for SplitBasesList to break into items. A label
 * that is not found gives an empty string, not an error. The formatting functions at the end use
 * no parser state.
 */
#include "adminconsole/monitoring/versioninfo.h"

#include <cstdio>
#include <cstring>

namespace ADMIN_WC {

namespace {
const char kWaiting[] = "Waiting!";
const char kSpaces[] = " \t\n\v\f\r";

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string::npos) return std::string();
  std::size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// The report as a C string: what follows a NUL is never looked at.
std::string Visible(const std::string& text) {
  return std::string(text.c_str(), std::strlen(text.c_str()));
}
}  // namespace

std::string VersionInfoParser::GetValue(const std::string& prefix, const std::string& terminator) const {
  if (text_.empty()) return std::string();
  // A report that is nothing but the waiting text is the answer for any label, so all rows show it
  // at once.
  if (text_ == kWaiting) return kWaiting;
  const std::string text = Visible(text_);
  std::size_t at = text.find(prefix);
  if (at == std::string::npos) return std::string();
  std::size_t begin = at + prefix.size();
  // The search starts behind the prefix: "Build: 7.1 ;" with terminator ";" gives "7.1" after
  // trimming. Without a terminator the value is empty, not the rest of the report.
  std::size_t end = text.find(terminator, begin);
  if (end == std::string::npos) return std::string();
  return Trim(text.substr(begin, end - begin));
}

std::string VersionInfoParser::GetBasesList() const {
  if (text_.empty() || text_ == kWaiting) return std::string();
  const std::string text = Visible(text_);
  std::size_t at = text.find("LastUpdate: ");
  if (at == std::string::npos) return std::string();
  // The list starts behind the first semicolon after the label and is not trimmed, so a line feed
  // right there makes the first split item empty.
  std::size_t semi = text.find(';', at);
  if (semi == std::string::npos) return std::string();
  return text.substr(semi + 1);
}

// The order is part of the contract: VersionWidget shows the first six rows as product data and
// the last two as bases data, by index.
const std::vector<VersionRow>& VersionRows() {
  static const std::vector<VersionRow> rows{
      {"Product build", "Build: ", ";"},
      {"Quarantine:", "[Quarantine]\n", "\n"},
      {"Updater:", "[Updater]\n", "\n"},
      {"ScanClient:", "ScanClient: ", ";"},
      {"ScanEngine:", "ScanEngine: ", ";"},
      {"Anti-spam:", "Anti-Spam: ", ";"},
      {"Records:", "Records: ", ";"},
      {"Last Update:", "LastUpdate: ", "\n"},
  };
  return rows;
}

std::vector<std::string> SplitBasesList(const std::string& list, std::size_t maxItems) {
  std::vector<std::string> items;
  std::size_t pos = 0;
  for (;;) {
    if (items.size() >= maxItems) break;
    std::size_t lf = list.find('\n', pos);
    if (lf == std::string::npos) {
      items.push_back(list.substr(pos));
      break;
    }
    items.push_back(list.substr(pos, lf - pos));
    // A run of line feeds is one break: "a", two line feeds and "b" give two items, not three.
    pos = list.find_first_not_of('\n', lf);
    if (pos == std::string::npos) {
      // The text ends in line feeds: the last piece is empty.
      if (items.size() < maxItems) items.emplace_back();
      break;
    }
  }
  return items;
}

std::string FormatTaskTime(const TaskTime& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04u %02u:%02u:%02u", t.day, t.month, t.year, t.hour, t.minute, t.second);
  return buf;
}

std::string TaskFailureDetail(std::uint32_t exitCode) {
  if (exitCode == 9) return "Connection Error!";
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", exitCode);
  return std::string("Look at vxupdater.log on Exit code = ") + buf;
}

std::string TaskStartErrorText(std::int32_t hr) {
  char buf[16];
  // The cast prints a negative code as its 32-bit pattern: -2147024894 becomes 80070002.
  std::snprintf(buf, sizeof buf, "%x", static_cast<std::uint32_t>(hr));
  return std::string("Start Schedule Task Error: ") + buf;
}

}  // namespace ADMIN_WC
