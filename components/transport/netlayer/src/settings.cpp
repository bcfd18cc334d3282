// Process-wide transport settings and the log line.
#include <cstdio>

#include "internal.h"

namespace QVN {
namespace TLI {

namespace {
// Both statics are built on first use, so settings can be read or logged from other static
// initialisers whatever their order.
std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}
Settings& Stored() {
  static Settings settings;
  return settings;
}
}  // namespace

Settings CurrentSettings() {
  std::lock_guard<std::mutex> guard(SettingsLock());
  return Stored();
}

void Log(const std::string& line) {
  // CurrentSettings has dropped its lock before the sink runs, so a sink may itself read or change
  // the settings.
  void (*sink)(const char*) = CurrentSettings().logSink;
  const std::string text = "netlayer: " + line;
  if (sink) {
    sink(text.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

}  // namespace TLI
}  // namespace QVN

extern "C" void SetQVNTLISettings(const QVN::TLI::Settings* settings) {
  if (!settings) return;
  std::lock_guard<std::mutex> guard(QVN::TLI::SettingsLock());
  // The whole structure is replaced under the lock, so a reader gets either the old settings or
  // the new ones.
  QVN::TLI::Stored() = *settings;
}

extern "C" void GetQVNTLISettings(QVN::TLI::Settings* settings) {
  if (!settings) return;
  *settings = QVN::TLI::CurrentSettings();
}
