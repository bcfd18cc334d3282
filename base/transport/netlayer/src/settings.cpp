// Process-wide transport settings and the log line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "internal.h"
#include "netlayer/peer_lines.h"

namespace QVN {
namespace TLI {

namespace {
std::mutex& SettingsLock() {
  static std::mutex lock;
  return lock;
}
// Changes value only when the whole text parses as a number that fits 32 bits: "250" is taken,
// while "10s", an empty string or "4294967296" leave the default standing.
void FromEnvironment(const char* name, std::uint32_t& value) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (end && *end == '\0' && n <= 0xFFFFFFFFull) value = static_cast<std::uint32_t>(n);
}
// The environment is read once, on the first call. Callers hold SettingsLock while they use the
// reference, because it points at the shared object itself.
Settings& Stored() {
  static Settings settings = [] {
    Settings s;
    FromEnvironment("VXL_NET_LOGIN_TIMEOUT_MS", s.loginTimeoutMs);
    FromEnvironment("VXL_NET_MAX_UNTRUSTED", s.maxUntrustedPerAddress);
    return s;
  }();
  return settings;
}
}  // namespace

Settings CurrentSettings() {
  std::lock_guard<std::mutex> guard(SettingsLock());
  return Stored();
}

void Log(const std::string& line) {
  // The sink is copied under the lock but called after its release, so a sink may itself get or
  // set the settings without deadlock.
  void (*sink)(const char*) = CurrentSettings().logSink;
  const std::string text = "netlayer: " + line;
  if (sink) {
    sink(text.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

bool AdmitPeerLine(const std::string& kind, const std::string& source, std::string* countText) {
  static const std::chrono::milliseconds period = [] {
    std::uint32_t ms = 1000;
    FromEnvironment("VXL_NET_PEER_LOG_MS", ms);
    return std::chrono::milliseconds(ms);
  }();
  // used by I/O threads until the end
  static auto* lines = new netlayer::PeerLineLimit(period, 4096, "line", " like it");
  return lines->Admit(kind, source, countText);
}

void LogFromPeer(const std::string& kind, const std::string& source, const std::string& line) {
  std::string count;
  if (AdmitPeerLine(kind, source, &count)) Log(line + count);
}

}  // namespace TLI
}  // namespace QVN

extern "C" void SetQVNTLISettings(const QVN::TLI::Settings* settings) {
  if (!settings) return;
  std::lock_guard<std::mutex> guard(QVN::TLI::SettingsLock());
  // Replaces the whole struct, including values that came from the environment. To change one
  // field, get the settings first, edit the copy and set it back.
  QVN::TLI::Stored() = *settings;
}

extern "C" void GetQVNTLISettings(QVN::TLI::Settings* settings) {
  if (!settings) return;
  *settings = QVN::TLI::CurrentSettings();
}
