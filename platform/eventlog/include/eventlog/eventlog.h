// Event log: event sources and ReportEvent. Each event goes to syslog and is appended
// as one line to <root>/var/log/eventlog/<log>.log ("Application" unless the source
// was registered for another log). Texts from the caller are cleaned of control
// characters, so an event is always exactly one line.
//
// A source registered with message files (the values "EventMessageFile" and
// "CategoryMessageFile" of its key, read when the source is opened) names its
// categories and formats its messages from them: text files of lines
// "category N = name" and "message N = text", where %1..%9 stand for the
// insertion strings and N of a message is the low 16 bits of the event id.
// The line then shows "category=N (name)" and the formatted message.
#pragma once

#include <string>

#include "win/types.h"

constexpr WORD EVENTLOG_SUCCESS = 0x0000;
constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// The server name must be null or empty (only the local log exists). Answers null
// with ERROR_INVALID_PARAMETER for an empty source or a remote server.
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
BOOL DeregisterEventSource(HANDLE hEventLog);

// Writes one event. Insertion strings are joined with " | "; raw data is shown as hex
// (at most 256 bytes). Answers FALSE with ERROR_INVALID_HANDLE for an unknown handle,
// ERROR_INVALID_PARAMETER for an unknown type or missing strings.
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, void* lpRawData);
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, void* lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, void* lpRawData);

namespace vxl {
namespace eventlog {

// The file sink of a log ("Application", "System", ...).
std::string LogFilePath(const std::string& log = "Application");

// Registers a source for a log other than "Application" (kept in the registry under
// HKLM "SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source>").
bool InstallSource(const std::u16string& source, const std::u16string& log = u"Application");
bool RemoveSource(const std::u16string& source, const std::u16string& log = u"Application");

// The text as it would be written: control characters become blanks.
std::string Clean(const std::string& text);

// Turns syslog output off or on (tests keep the system log quiet); on by default.
void SetSyslog(bool on);

}  // namespace eventlog
}  // namespace vxl
