// Trace scopes and log records of the scanning-side processes.
//
// A record is formatted on the caller's thread into one wide line
// ("tid  | file                     (line)   | text") and queued on the
// process-wide bus connector, whose queue thread hands it to the store's
// trace manager. Whether a level is written is the trace manager's decision.
// Level 0 carries failures, 1 and 2 notices, 3 the entry and exit lines of
// trace scopes.
#pragma once

#include <cstdint>
#include <string>

#include "qvn/message.h"

// Writes one finished record.
class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Write(int level, const std::u16string& text) = 0;
};

// One queued record; the connector's queue thread owns it once pushed.
class CLogMsg : public QVN::CMessage {
 public:
  static constexpr std::int32_t kMessageId = 10101;
  static constexpr std::int32_t kPriority = 2;

  // Formats the line at once with the calling thread's id.
  CLogMsg(ILogWriter* owner, int level, const char16_t* file, int line, const char16_t* text);

  ILogWriter* m_owner;
  int m_level;
  std::u16string m_text;

 protected:
  void OnFinalRelease() override {}
};

// The record line: the thread id fitted to 4 characters, " | ", the file name
// without its first two characters fitted to 25, " (" line ")" fitted to 8,
// " | " and the text. A part shorter than its width gets blanks at its end; a
// longer one keeps only its last characters. Null strings count as empty.
std::u16string FormatLogLine(std::uint32_t threadId, const char16_t* file, int line, const char16_t* text);

// True when the connector holds a trace manager whose level test passes.
bool IsLogLevelEnabled0();
bool IsLogLevelEnabled1();
bool IsLogLevelEnabled2();
bool IsLogLevelEnabled3();

// Formats and queues one record; returns at once.
void WriteLog0(const char16_t* file, int line, const char16_t* text);
void WriteLog1(const char16_t* file, int line, const char16_t* text);
void WriteLog2(const char16_t* file, int line, const char16_t* text);
void WriteLog3(const char16_t* file, int line, const char16_t* text);
inline void WriteLog0(const char16_t* file, int line, const std::u16string& text) { WriteLog0(file, line, text.c_str()); }
inline void WriteLog1(const char16_t* file, int line, const std::u16string& text) { WriteLog1(file, line, text.c_str()); }
inline void WriteLog2(const char16_t* file, int line, const std::u16string& text) { WriteLog2(file, line, text.c_str()); }
inline void WriteLog3(const char16_t* file, int line, const std::u16string& text) { WriteLog3(file, line, text.c_str()); }

// Opened at the top of a traced method: "Entering <name>" and, when it goes
// out of scope, "Exiting <name>", both at level 3 and only when level 3 is
// enabled. The strings are literals; they are not copied.
class CTraceScope {
 public:
  CTraceScope(const char16_t* file, int line, const char16_t* name);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;

 private:
  const char16_t* m_file;
  int m_line;
  const char16_t* m_name;
};
