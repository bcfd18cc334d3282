/*
 * Collects the state of the antivirus bases from the scan engine on a timer and turns it into a
 * product report and notifications. init starts the timer thread; its tick, OnTimer, counts down
 * and, when the count comes due, calls CheckBaseUpdate, which asks the engine and hands the answer
 * to DescribeProduct. The outcome decides how many ticks pass before the next try. The tick holds
 * m_mutex through the whole collection, so RequestPublication, SetClock and free can wait for a
 * slow engine.
 */
#include "events/version_info.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <cstdlib>
#include <ctime>

#include "engine/engine_manager.h"
#include "engine/version_strings.h"
#include "events/notifier.h"
#include "qvn/common_ex.h"
#include "scanservice/app_settings.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace {

const char16_t kLogFile[] = u"VersionInfo";
// Serves twice: as the lowest update time that is believed, and as the age at which unchanged
// bases count as old.
constexpr std::int64_t kDay = 86400;

CMBApplicationSettings& Settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}
std::u16string Decimal(long long v) { return Wide(std::to_string(v)); }

std::int64_t SystemSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The text of what was caught, by the in-house, boost and standard families.
std::u16string CaughtText() {
  try {
    // Rethrows the exception being handled, so this may be called only from inside a catch block;
    // elsewhere the bare throw ends the process.
    throw;
  } catch (const QVN::CCommonEx& e) {
    return Wide(e.GetErrorText());
  } catch (const boost::exception& e) {
    // Stands before std::exception because an exception can derive from both, and the first
    // matching handler wins; the boost text carries more detail.
    return Wide(boost::diagnostic_information(e));
  } catch (const std::exception& e) {
    return Wide(e.what());
  } catch (...) {
    return u"Unknown fatal error!";
  }
}

// The "ProductVersion" of a file; empty when it has none or cannot be read.
std::u16string ProductVersion(const std::u16string& folder, const std::u16string& name) {
  try {
    FileVersionStringsW v;
    v.Load(folder, name);
    return v.GetValue(kProductVersion);
  } catch (...) {
    // A missing module must not cost the whole report, so the failure ends here and the module
    // gets an empty version.
    return std::u16string();
  }
}

// Cuts the text at semicolons and drops empty pieces: "a;;b;" gives "a" and "b". At the last piece
// end is text.size(), so start moves one past it and the loop ends.
std::vector<std::u16string> SplitModules(const std::u16string& text) {
  std::vector<std::u16string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(u';', start);
    if (end == std::u16string::npos) end = text.size();
    if (end > start) out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

std::chrono::microseconds ServiceTimerTick() {
  // The environment is read on the first call and the result kept for the process, so a later
  // change has no effect. "50" gives 50000 microseconds; "50ms", "0" and "60001" all fall back to
  // one second.
  static const std::chrono::microseconds tick = [] {
    const char* v = std::getenv("VXL_SCANSRV_TICK_MS");
    if (v && *v) {
      char* end = nullptr;
      long ms = std::strtol(v, &end, 10);
      if (end && *end == '\0' && ms >= 1 && ms <= 60000) return std::chrono::microseconds(ms * 1000);
    }
    return std::chrono::microseconds(std::chrono::seconds(1));
  }();
  return tick;
}

// Keeps the setting within 4 to 32: 0 becomes 4, 10 stays 10, 100 becomes 32.
std::uint32_t BoundedClientCount(std::uint32_t setting) { return setting < 4 ? 4 : setting > 32 ? 32 : setting; }

CVersionInfo::CVersionInfo() : m_clock(SystemSeconds) {
  // The settings object outlives this one (the timer's last collection reads it).
  Settings();
}

CVersionInfo::~CVersionInfo() { free(); }

// An empty function puts the system clock back, so m_clock can be called without a test. The clock
// serves only to find the age of the bases.
void CVersionInfo::SetClock(std::function<std::int64_t()> clock) {
  std::lock_guard<std::mutex> lk(m_mutex);
  m_clock = clock ? std::move(clock) : std::function<std::int64_t()>(SystemSeconds);
}

// The pending collection is a countdown of ticks kept under the mutex, so
// that arming never calls into the timer while the mutex is held (the timer
// calls OnTimer holding its own lock, which would wait on ours).
void CVersionInfo::Arm(std::uint32_t period) {
  // A period that is 0 or negative as a signed count never comes due.
  const std::int32_t ticks = static_cast<std::int32_t>(period);
  // The largest unsigned value marks a parked countdown, which OnTimer leaves alone.
  m_countdown = ticks > 0 ? static_cast<std::uint32_t>(ticks) : static_cast<std::uint32_t>(-1);
}

void CVersionInfo::init(std::uint32_t startPeriod) {
  CTraceScope scope(kLogFile, __LINE__, u"CVersionInfo::init");
  try {
    QVN::CTimerThread* timer = nullptr;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      // A second call while the timer exists changes nothing, not even the start period. After
      // free the pointer is null, and init can start again.
      if (m_timer) return;
      m_stopped = false;
      m_startPeriod = startPeriod;
      // The start period bounds the wait for the engine's first answer: until it has
      // passed, a collection is tried every tick, so the first answer ends the wait.
      m_firstWindow = startPeriod;
      // The first tick already collects, without waiting for the start period.
      Arm(1);
      m_timer.reset(new QVN::CTimerThread(ServiceTimerTick()));
      timer = m_timer.get();
    }
    // The timer's lock is never taken while the mutex is held (its tick
    // holds the timer's lock and takes the mutex).
    timer->AddListener(this, 1, true);
    timer->Start();
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kLogFile, __LINE__, CaughtText());
  }
}

void CVersionInfo::free() {
  CTraceScope scope(kLogFile, __LINE__, u"CVersionInfo::free");
  try {
    std::unique_ptr<QVN::CTimerThread> timer;
    {
      std::lock_guard<std::mutex> lk(m_mutex);
      // Set before the timer stops, so a tick that gets the mutex after this point returns without
      // starting a collection.
      m_stopped = true;
      timer = std::move(m_timer);
    }
    // Outside the mutex: the timer thread may be in a collection that waits
    // for the engine; it ends that collection and then stops.
    if (timer) timer->Stop();
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kLogFile, __LINE__, CaughtText());
  }
}

void CVersionInfo::RequestPublication() {
  std::lock_guard<std::mutex> lk(m_mutex);
  // Stays set after the request, so later collections publish as well. Arm replaces the running
  // countdown, and the start period counts from now.
  m_publish = true;
  Arm(m_startPeriod);
}

// Reads the flag without the mutex, so a caller does not wait while a collection is held up by the
// engine.
bool CVersionInfo::IsCollected() { return m_collectedFlag.load(); }

std::int32_t CVersionInfo::OnTimer(std::uint32_t) {
  std::lock_guard<std::mutex> lk(m_mutex);
  if (m_stopped) return 0;
  if (m_firstWindow > 0) --m_firstWindow;
  if (m_countdown == static_cast<std::uint32_t>(-1)) return 0;
  if (--m_countdown != 0) return 0;
  m_countdown = static_cast<std::uint32_t>(-1);
  if (CheckBaseUpdate()) {
    if (IsLogLevelEnabled3())
      WriteLog3(kLogFile, __LINE__, u"The information on antivirus bases is collected succesfully.");
    std::uint32_t period = 0;
    try {
      period = Settings().UpdatePeriodInSec.GetUInt32();
    } catch (...) {
      if (IsLogLevelEnabled0()) WriteLog0(kLogFile, __LINE__, CaughtText());
      // Without a readable period the start period keeps collections going.
      period = m_startPeriod;
    }
    // The period is used as a count of ticks: 60 is a minute with the default tick, but 3 seconds
    // with a tick of 50 ms.
    Arm(period);
  } else {
    if (IsLogLevelEnabled1())
      WriteLog1(kLogFile, __LINE__, u"The information on antivirus bases is not ready yet. Waiting..");
    // With a start period of 5 and a silent engine, ticks 1 to 4 each arm the next tick. At tick 5
    // the window is 0, so the next try comes at tick 10.
    Arm(!m_collected && m_firstWindow > 0 ? 1 : m_startPeriod);
  }
  return 0;
}

bool CVersionInfo::CheckBaseUpdate() {
  CTraceScope scope(kLogFile, __LINE__, u"CVersionInfo::CheckBaseUpdate");
  try {
    QVN::CScanEngineManager manager(BoundedClientCount(Settings().RpcSEClients.GetUInt32()));
    // Having no client gives a nonzero status too, so it takes the same path as a failed
    // reconnect.
    const std::uint32_t status = manager.HasClient() ? manager.Reconnect() : 21;
    if (status != 0) {
      if (IsLogLevelEnabled1()) WriteLog1(kLogFile, __LINE__, u"RPC status = " + Decimal(status));
      return false;
    }
    const std::int64_t update = static_cast<std::int64_t>(manager.GetLastUpdate());
    // A time within the first day of 1970, zero or negative is taken as no answer, and the
    // collection is tried again.
    if (update < kDay) {
      if (IsLogLevelEnabled1()) WriteLog1(kLogFile, __LINE__, u"Can't get an Update time!");
      return false;
    }
    std::u16string description;
    const std::uint32_t described = manager.client()->GetDescription(&description);
    if (described != 0) {
      if (IsLogLevelEnabled1())
        WriteLog1(kLogFile, __LINE__, u"Can't get the Scanner Description! RPC status = " + Decimal(described));
      return false;
    }
    // Set before the report is built: the engine has answered, so an error in DescribeProduct is
    // logged but still counts as a collection. The plain field serves the tick under the mutex,
    // the flag serves IsCollected.
    m_collected = true;
    m_collectedFlag = true;
    try {
      DescribeProduct(update, description);
    } catch (...) {
      if (IsLogLevelEnabled0()) WriteLog0(kLogFile, __LINE__, u"DescribeProduct error: " + CaughtText());
    }
    return true;
  } catch (...) {
    if (IsLogLevelEnabled0()) WriteLog0(kLogFile, __LINE__, CaughtText());
    return false;
  }
}

std::u16string CVersionInfo::DescribeProductModules() {
  CMBApplicationSettings& s = Settings();
  std::u16string text = u"Build: " + s.ProductBuild.GetWString() + u";\nFile versions:\n";
  const std::vector<std::u16string> modules = SplitModules(s.ProductModules.GetWString());
  if (modules.empty()) return text;
  std::u16string folder = GetSetupInstallFolder();
  if (folder.empty()) folder = s.ProductInstallPath.GetWString();
  for (std::size_t i = 0; i < modules.size(); ++i) {
    text += modules[i] + u": " + ProductVersion(folder, modules[i]);
    // Two modules give "a: 1;", a line break and "b: 2;", so the last entry has no line break
    // after it.
    text += i + 1 < modules.size() ? u";\n" : u";";
  }
  return text;
}

// Runs with the mutex held, from the tick. What it throws is caught in CheckBaseUpdate, and the
// remaining steps are then skipped until the next collection.
void CVersionInfo::DescribeProduct(std::int64_t updateTime, const std::u16string& description) {
  CMBApplicationSettings& s = Settings();
  std::u16string report = u"\n\n[Product]\n" + DescribeProductModules();
  report += u"\n\n[Quarantine]\n" +
            ProductVersion(s.QuarantineInstallPath.GetWString(), s.QuarantineModule.GetWString());
  report += u"\n\n[Updater]\n" + ProductVersion(s.UpdaterInstallPath.GetWString(), s.UpdaterModule.GetWString());
  report += u"\n\n[Engine]\n" + description;
  if (m_publish && s.FullVersionInfo.m_variable) {
    const std::string utf8 = QVN::StringHelpers::ConvertToNarrow(report, QVN::StringHelpers::GetUtf8Locale(), '?');
    s.FullVersionInfo.m_variable->PublishString(utf8.c_str());
  }
  auto& notifier = tvk::singleton<notifications::CNotifier>::instance();
  if (updateTime != m_lastUpdate) {
    // Noted before the notification is tried, so one update time is announced at most once, even
    // when the notification is disabled or the report lacks the text.
    m_lastUpdate = updateTime;
    if (s.NotifUpdateEnabled.GetBoolean()) {
      // Sends the report from its start up to the first semicolon after "LastUpdate", leaving out
      // the semicolon and the rest of the engine's description.
      const std::size_t at = report.find(u"LastUpdate");
      const std::size_t semi = at == std::u16string::npos ? at : report.find(u';', at);
      if (semi != std::u16string::npos) notifier.notify_text(notifications::kFullProdInfo, report.substr(0, semi));
    }
  } else if (s.NotifBadBasesEnabled.GetBoolean() && m_clock() - m_lastUpdate >= kDay) {
    // Reached when the update time is the same as last time and at least 86400 seconds old. It is
    // notified again at each such collection until newer bases arrive.
    const std::time_t t = static_cast<std::time_t>(m_lastUpdate);
    char buffer[64] = {};
    std::u16string when;
    if (ctime_r(&t, buffer)) when = Wide(buffer);
    // ctime_r ends its text with a line break, which is dropped here.
    if (!when.empty()) when.pop_back();
    notifier.notify_text(notifications::kBadBases, when);
  }
}
