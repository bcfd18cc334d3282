// The installer's one text log (UTF-16LE with a byte-order mark, CRLF lines) and its
// trace scopes. Lines go to a randomly named file in the logs folder until the start-up
// gives the log its final name (RenameLogFile); later runs append to that file.
//
// Logs folder: <common application data>/Vexlor/Logs (<root>/var/lib/Vexlor/Logs). A
// folder on that path that is a symbolic link, or that others than its owner (and root)
// may write, is refused: lines are then dropped.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "instutils/strings.h"

namespace setup {

enum LogLevel : int { LOG_ERROR = 1, LOG_WARNING = 2, LOG_INFO = 4 };

wstr LevelToString(int level);
// Local time of day, "hh:mm:ss".
wstr GetLogTime();
// Seven characters of the name alphabet (the generator is seeded once from the clock).
wstr RandomLogName();
// The logs folder with a trailing "/".
std::string LogsFolder();
// Creates every folder above the last separator of the path (errors ignored).
void CreateLogFolders(const std::string& path);
// True when the file's first two bytes are FF FE.
bool HasUnicodeBom(const std::string& path);
// Turns a log written in single bytes into UTF-16LE: each byte one unit, behind FF FE.
void ConvertAnsiFileToUnicode(const std::string& path);

struct LogEntry {
  LogEntry(const wstr& scope, int level) : level(level), scope(scope) {}
  int level;
  wstr scope;
};

class TextLogger {
 public:
  static std::shared_ptr<TextLogger> Instance();
  // One log line: "[pid|tid] [LEVEL] hh:mm:ss - {scope}: message".
  static void WriteLine(const LogEntry& entry, const wstr& message);
  static void WriteLine(int level, const wstr& scope, const wstr& message) {
    WriteLine(LogEntry(scope, level), message);
  }

  // Appends a composed line (without its line break).
  void Write(const wstr& line);
  // Moves the current log to a new full path (merging into an existing file); 0 or the
  // Win32 code of the step that failed.
  DWORD Rename(const std::string& new_path);
  std::string Path();

  TextLogger();
  ~TextLogger();

 private:
  std::mutex mutex_;
  const std::string logs_;  // the logs folder of the runtime root it was started in
  std::string path_;
  int folder_ = -1;  // the judged folder of path_
};

// Gives the log its final name in the logs folder.
DWORD RenameLogFile(const wstr& file_name);

// Shorthands of the modules.
inline void Log(const wstr& scope, int level, const wstr& message) {
  TextLogger::WriteLine(level, scope, message);
}

class ScopeTracer {
 public:
  ScopeTracer(const wstr& scope, const wstr& name);
  ~ScopeTracer();
  ScopeTracer(const ScopeTracer&) = delete;
  ScopeTracer& operator=(const ScopeTracer&) = delete;

  bool SetResult(bool value) {
    result_ = BoolToString(value);
    return value;
  }
  int SetResult(int value) {
    result_ = IntToString(value);
    return value;
  }
  DWORD SetResult(DWORD value) {
    result_ = IntToString(static_cast<int>(value));
    return value;
  }
  const wstr& SetResult(const wstr& value) {
    result_ = value;
    return value;
  }

 private:
  wstr result_;
  const wstr& scope_;
  wstr name_;
};

// The installer's one sleeper: every wait of the installer's polling loops. The
// environment variable VXL_SETUP_TIME_SCALE (a factor, e.g. 0.01) shortens them in tests.
void SetupSleep(unsigned milliseconds);

// Process-wide log scopes of the modules.
extern const wstr kScopeUtils;          // "UTILS"
extern const wstr kScopeSetupUtils;     // "SETUP_UTILS"
extern const wstr kScopePreInstall;     // "PRE_INSTALL_API"
extern const wstr kScopePostInstall;    // "POST_INSTALL_API"
extern const wstr kScopeUpdaterMutex;   // "UpdaterMutexHandler"
extern const wstr kScopeUpdaterThread;  // "UPDATER_THREAD"

}  // namespace setup
