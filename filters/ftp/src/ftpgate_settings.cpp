/*
 * Gives the FTP parsers of the process their settings and their heartbeat, each through one
 * singleton. EnsureBound registers the settings object with the bus connector,
 * BindApplicationGroup opens the variables, and Read turns them into a ParserSettings; Read does
 * not bind by itself, so binding has to come first. On the timer side one counted thread serves
 * all listeners, and OnTimer routes a tick to its listener by id. There lock_ guards the thread
 * pointer and the user count, table_ the id map, and the two are never held together.
 */
#include "ftpgate_settings.h"

#include "framework/isa_data_filter_impl.h"
#include "support/singleton.h"

namespace {

constexpr int kCount = 11;
// The order is a contract: Read picks values by index, so a name moved here must move there too,
// and kCount must match the size of values_ in the header.
const char* const kNames[kCount] = {"ScanningType",   "MaxFwdDataPerc",       "MaxMemBuffer",  "DataChunkSize",
                                    "KeepAliveDataChunk", "KeepAliveTimeout", "DataAccumulationTime",
                                    "EnforceModeOn",  "SilentModeOn",         "ReservedDataSize",
                                    "GreetingTimeout"};

}  // namespace

ftpgateSettings& FtpSettings() { return tvk::singleton<ftpgateSettings>::instance(); }

bool ftpgateSettings::BindApplicationGroup(QVN::IBase* root) {
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
  if (!settings) return false;
  std::lock_guard<std::mutex> lk(lock_);
  for (int i = 0; i < kCount; ++i) values_[i].Open(kNames[i], settings.Get());
  return true;
}

// Clearing bound_ makes the next EnsureBound register again.
void ftpgateSettings::Unbind() {
  std::lock_guard<std::mutex> lk(lock_);
  for (auto& v : values_) v.m_variable.Reset();
  bound_ = false;
}

bool ftpgateSettings::EnsureBound() {
  static std::mutex once;
  std::lock_guard<std::mutex> g(once);
  {
    std::lock_guard<std::mutex> lk(lock_);
    if (bound_) return true;
  }
  // Called without lock_, which BindApplicationGroup and Unbind take themselves: a call back into
  // either would otherwise deadlock. The static mutex still keeps two sessions from registering at
  // once.
  const bool ok = tvk::singleton<CMBConnectorImpl>::instance().RegisterContainer(isa::ModuleApplicationCode(), this);
  std::lock_guard<std::mutex> lk(lock_);
  bound_ = ok;
  return ok;
}

FTP::ParserSettings ftpgateSettings::Read() {
  CMBSingleSetting v[kCount];
  {
    std::lock_guard<std::mutex> lk(lock_);
    // Only the handles are taken under the lock; the reads below run without it, on this call's
    // own set.
    for (int i = 0; i < kCount; ++i) v[i].m_variable = values_[i].m_variable;
  }
  FTP::ParserSettings s;
  s.scanningType = v[0].GetUInt32();
  s.maxFwdDataPerc = v[1].GetUInt32();
  s.maxMemBuffer = v[2].GetUInt32();
  s.dataChunkSize = v[3].GetUInt32();
  s.keepAliveDataChunk = v[4].GetUInt32();
  s.keepAliveTimeout = v[5].GetUInt32();
  s.dataAccumulationTime = v[6].GetUInt32();
  s.enforceModeOn = v[7].GetBoolean();
  s.silentModeOn = v[8].GetBoolean();
  s.reservedDataSize = v[9].GetUInt32();
  // Newer than the other ten: a store that lacks it (or holds no number there) gets the default.
  try {
    s.greetingTimeout = v[10].GetUInt32();
  } catch (const std::exception&) {
  }
  return s;
}

// ---------------------------------------------------------------------------

CParserTimer& ParserTimer() { return tvk::singleton<CParserTimer>::instance(); }

CParserTimer::CParserTimer() : thread_(nullptr) {}

CParserTimer::~CParserTimer() {
  std::lock_guard<std::mutex> lk(lock_);
  if (thread_) {
    thread_->Stop();
    delete thread_;
    thread_ = nullptr;
  }
}

void CParserTimer::StartTimer() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!started_) {
    if (!thread_) thread_ = new QVN::CTimerThread();
    thread_->Start();
    started_ = true;
  }
  ++users_;
}

void CParserTimer::StopTimer() {
  std::lock_guard<std::mutex> lk(lock_);
  if (!started_) return;
  // Two starts give users_ 2: the first stop leaves 1 and the thread runs on, the second reaches 0
  // and stops it. The thread object stays for the next StartTimer.
  if (--users_ <= 0) {
    users_ = 0;
    thread_->Stop();
    started_ = false;
  }
}

int CParserTimer::Users() {
  std::lock_guard<std::mutex> lk(lock_);
  return users_;
}

bool CParserTimer::Started() {
  std::lock_guard<std::mutex> lk(lock_);
  return started_;
}

std::uint32_t CParserTimer::AddListener(FTP::TimerListener* listener, std::int32_t ticks, bool repeat) {
  QVN::CTimerThread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock_);
    // A listener may be added before any StartTimer, so the thread object is created here too, but
    // not started.
    if (!thread_) thread_ = new QVN::CTimerThread();
    t = thread_;
  }
  const std::uint32_t id = t->AddListener(this, ticks <= 0 ? 0 : ticks, repeat);
  std::lock_guard<std::mutex> lk(table_);
  listeners_[id] = listener;
  return id;
}

// table_ is taken only after the thread's removal has returned: OnTimer needs it, so holding it
// during that wait could deadlock.
void CParserTimer::RemoveListener(std::uint32_t id) {
  QVN::CTimerThread* t = nullptr;
  {
    std::lock_guard<std::mutex> lk(lock_);
    t = thread_;
  }
  // Removing waits for a tick that is calling the entry.
  if (t) t->RemoveListener(id);
  std::lock_guard<std::mutex> lk(table_);
  listeners_.erase(id);
}

std::int32_t CParserTimer::OnTimer(std::uint32_t id) {
  FTP::TimerListener* l = nullptr;
  {
    std::lock_guard<std::mutex> lk(table_);
    auto it = listeners_.find(id);
    if (it != listeners_.end()) l = it->second;
  }
  // Called with table_ released, as the listener may add or remove timers from within the event.
  // An id without an entry is ignored.
  if (l) l->OnTimerEvent(id);
  return 0;
}
