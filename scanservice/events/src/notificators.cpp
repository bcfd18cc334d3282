/*
 * Delivers named events to a pool of notificators, one kind of which writes to the event log. A
 * notificator holds a table of entries (a text and named attributes) and drops what comes sooner
 * than its minimum interval; what passes goes to DoNotify, which the event-log notificator turns
 * into a ReportEventW call. The pool runs its notificators on the caller's thread or queues the
 * event for a thread of its own, started by the first queued event. Entries have to be set before
 * an event is sent, since the pool skips a notificator that does not know the event's name.
 */
#include "events/notificators.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <mutex>
#include <vector>

#include "eventlog/eventlog.h"
#include "qvn/queue_thread.h"
#include "registry/registry.h"
#include "support/string_helpers.h"

namespace QVN {

namespace {

std::int64_t SystemSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// ---- the common notificator ------------------------------------------------------------

class CCommonNotificatorImpl {
 public:
  virtual ~CCommonNotificatorImpl() = default;

  bool HasEvent(const std::string& event) const {
    boost::shared_lock<boost::shared_mutex> lk(m_lock);
    return m_events.count(event) != 0;
  }
  // Copies the value out under the shared lock, so the caller holds nothing that points into the
  // table. For an unknown event the caller's value stays as it was.
  bool GetEventValue(const std::string& event, boost::any& value) const {
    boost::shared_lock<boost::shared_mutex> lk(m_lock);
    auto it = m_events.find(event);
    if (it == m_events.end()) return false;
    value = it->second.m_text;
    return true;
  }
  // An unknown event and a known event without this attribute give the same false.
  bool GetEventAttribute(const std::string& event, const std::string& name, boost::any& value) const {
    boost::shared_lock<boost::shared_mutex> lk(m_lock);
    auto it = m_events.find(event);
    if (it == m_events.end()) return false;
    auto a = it->second.m_attributes.find(name);
    if (a == it->second.m_attributes.end()) return false;
    value = a->second;
    return true;
  }
  // Takes no lock itself: GetEventValue locks and copies, and the conversion works on that copy. A
  // wide text is cut at its first NUL, a narrow one is converted from UTF-8, and a value of
  // another type counts as missing.
  bool GetEventText(const std::string& event, std::u16string& text) const {
    boost::any value;
    if (!GetEventValue(event, value)) return false;
    try {
      if (const auto* w = boost::any_cast<std::u16string>(&value)) {
        text = w->substr(0, w->find(u'\0'));
        return true;
      }
      if (const auto* n = boost::any_cast<std::string>(&value)) {
        text = StringHelpers::ConvertToWide(*n, StringHelpers::GetUtf8Locale());
        return true;
      }
    } catch (...) {
      // A text that cannot be converted counts as missing.
    }
    return false;
  }
  // Replaces the whole entry: attributes of an earlier entry under the same name are not merged
  // in.
  void SetEventEntry(const std::string& event, const NotificationEntry& entry) {
    boost::unique_lock<boost::shared_mutex> lk(m_lock);
    m_events[event] = entry;
  }

  std::uint32_t m_minInterval = 0;
  // Zero until the first delivery. With a clock that counts from 1970 the first difference is then
  // huge, so an interval of minutes or hours does not hold the first event back.
  std::int64_t m_lastDelivery = 0;
  std::function<std::int64_t()> m_clock = SystemSeconds;

 private:
  std::map<std::string, NotificationEntry> m_events;
  // Mutable because the const lookups lock it too.
  mutable boost::shared_mutex m_lock;
};

CCommonNotificator::CCommonNotificator() : m_impl(new CCommonNotificatorImpl) {}
CCommonNotificator::~CCommonNotificator() { delete m_impl; }

void CCommonNotificator::SetMinInterval(std::uint32_t seconds) { m_impl->m_minInterval = seconds; }

// One interval holds for the notificator as a whole, not per event name. With an interval of 60
// and a delivery at 1000, an event at 1059 is dropped, whatever its name, and one at 1060 goes
// out. Dropped events are not kept for later.
void CCommonNotificator::Notify(const std::string& event, const std::u16string& details) {
  const std::int64_t now = m_impl->m_clock();
  // A clock set back makes the difference negative: dropped until the clock
  // passes the last delivery plus the interval again.
  if (now - m_impl->m_lastDelivery < static_cast<std::int64_t>(m_impl->m_minInterval)) return;
  DoNotify(event, details);
  // Set after DoNotify, so a delivery that throws does not start a new interval. The time is the
  // one read on entry, so time spent delivering counts towards the interval.
  m_impl->m_lastDelivery = now;
}

void CCommonNotificator::SetEventEntry(const std::string& event, const NotificationEntry& entry) {
  m_impl->SetEventEntry(event, entry);
}

bool CCommonNotificator::HasEvent(const std::string& event) const { return m_impl->HasEvent(event); }
bool CCommonNotificator::GetEventValue(const std::string& event, boost::any& value) const {
  return m_impl->GetEventValue(event, value);
}
bool CCommonNotificator::GetEventAttribute(const std::string& event, const std::string& name,
                                           boost::any& value) const {
  return m_impl->GetEventAttribute(event, name, value);
}
bool CCommonNotificator::GetEventText(const std::string& event, std::u16string& text) const {
  return m_impl->GetEventText(event, text);
}

// The cast asks for exactly unsigned long: an attribute stored as int or as a 32-bit type fails
// here and is treated like a missing one.
bool CCommonNotificator::GetNumericAttribute(const std::string& event, const std::string& name,
                                             unsigned long& value) const {
  boost::any a;
  if (!GetEventAttribute(event, name, a)) return false;
  const auto* v = boost::any_cast<unsigned long>(&a);
  if (!v) return false;
  value = *v;
  return true;
}

void CCommonNotificator::SetClock(std::function<std::int64_t()> clock) {
  // An empty function would throw when Notify calls it, so it selects the system clock instead.
  m_impl->m_clock = clock ? std::move(clock) : std::function<std::int64_t()>(SystemSeconds);
}

// ---- the event-log notificator ---------------------------------------------------------

class CEventLogNotificatorImpl {
 public:
  explicit CEventLogNotificatorImpl(CEventLogNotificator* owner) : m_owner(owner) {}
  virtual ~CEventLogNotificatorImpl() {
    if (m_source) DeregisterEventSource(m_source);
  }

  // Failures here are silent: the constructor goes on and opens the source without the values.
  void RegisterSource(const std::u16string& source, const std::u16string& log, const std::u16string& messageFile) {
    const std::u16string key = CEventLogNotificator::SourceKey(source, log);
    HKEY h = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &h, nullptr) != ERROR_SUCCESS)
      return;
    // The length is in bytes and counts the terminator, as REG_SZ data needs: a path of 10
    // characters gives 22.
    const DWORD bytes = static_cast<DWORD>(messageFile.size() * 2 + 2);
    // The types value is a bit set: error (1), warning (2) and information (4) make 7.
    const DWORD categories = 5, types = 7;
    // Each value only when the one before it was written.
    (void)(RegSetValueExW(h, u"EventMessageFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                          bytes) == ERROR_SUCCESS &&
           RegSetValueExW(h, u"CategoryMessageFile", 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(messageFile.c_str()), bytes) == ERROR_SUCCESS &&
           RegSetValueExW(h, u"CategoryCount", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&categories),
                          sizeof categories) == ERROR_SUCCESS &&
           RegSetValueExW(h, u"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                          sizeof types) == ERROR_SUCCESS);
    RegCloseKey(h);
  }

  // Reports nothing unless the entry has both numeric attributes and a readable text.
  virtual void Report(const std::string& event, const std::u16string& details) {
    unsigned long type = 0, category = 0;
    if (!m_owner->GetNumericAttribute(event, "Type", type)) return;
    if (!m_owner->GetNumericAttribute(event, "Category", category)) return;
    std::u16string text;
    if (!m_owner->GetEventText(event, text)) return;
    if (!details.empty()) text += u" " + details;
    WORD eventType;
    // The table's numbers are not the event log's own: 3 becomes the error type, whose value is 1.
    // A number without a case is passed on unchanged, so 4 would be logged as information.
    switch (type) {
      case 0: eventType = EVENTLOG_INFORMATION_TYPE; break;
      case 2: eventType = EVENTLOG_WARNING_TYPE; break;
      case 3: eventType = EVENTLOG_ERROR_TYPE; break;
      default: eventType = static_cast<WORD>(type); break;
    }
    LPCWSTR strings[] = {text.c_str()};
    ReportEventW(m_source, eventType, static_cast<WORD>(category & 0xFFFF), m_eventId, nullptr, 1, 0, strings,
                 nullptr);
  }

  HANDLE m_source = nullptr;
  std::uint32_t m_eventId = CEventLogNotificator::kEventId;
  CEventLogNotificator* m_owner;
};

CEventLogNotificator::CEventLogNotificator(const std::u16string& source, const std::u16string& log,
                                           const std::u16string& messageFile)
    : m_elImpl(new CEventLogNotificatorImpl(this)) {
  // The key is written before the source is opened, because Windows puts the events of a source
  // name it cannot find into the Application log.
  m_elImpl->RegisterSource(source, log, messageFile);
  m_elImpl->m_source = RegisterEventSourceW(nullptr, source.c_str());
}

CEventLogNotificator::~CEventLogNotificator() { delete m_elImpl; }

void CEventLogNotificator::DoNotify(const std::string& event, const std::u16string& details) {
  m_elImpl->Report(event, details);
}

// An empty log name selects the Application log; with log "L" and source "S" the key ends in
// "EventLog\L\S".
std::u16string CEventLogNotificator::SourceKey(const std::u16string& source, const std::u16string& log) {
  if (log.empty()) return u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
  return u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\" + log + u"\\" + source;
}

// ---- the pool ---------------------------------------------------------------------------

class CNotificatorsPoolImpl : public CQueueThread {
 public:
  class NotifyAllMessage : public CMessage {
   public:
    static constexpr std::int32_t kId = 541;
    // Copies both strings, because the caller of an asynchronous Notify may be gone before the
    // pool thread reads them.
    NotifyAllMessage(const std::string& event, const std::u16string& details)
        : CMessage(kId, 2), m_event(event), m_details(details) {}
    std::string m_event;
    std::u16string m_details;
  };

  CNotificatorsPoolImpl() : CQueueThread(std::string()) {}
  ~CNotificatorsPoolImpl() override {
    {
      // Under this lock a Post that is just starting the thread finishes first. Setting the flag
      // afterwards, even if no thread ever ran, keeps a later Post from starting one.
      std::lock_guard<std::mutex> lk(m_startLock);
      if (m_started) Stop();
      m_started = true;
    }
    // Taken after Stop and not around it: the pool thread needs the same lock in NotifyAll to
    // finish what it is doing.
    std::lock_guard<std::mutex> lk(m_listLock);
    m_notificators.clear();
  }

  // The list lock is held through the deliveries, so they run one at a time and Notify's
  // last-delivery time needs no lock here. A DoNotify must therefore not add to this pool or
  // notify it synchronously. Exceptions go to the caller; for queued events that is OnMessage,
  // which catches them.
  void NotifyAll(const std::string& event, const std::u16string& details) {
    std::lock_guard<std::mutex> lk(m_listLock);
    for (auto& n : m_notificators)
      if (n->HasEvent(event)) n->Notify(event, details);
  }

  void Post(const std::string& event, const std::u16string& details) {
    // Checked without the lock first and again under it, so that two first callers start one
    // thread. The flag is set after Start, so whoever reads it as true can push at once.
    if (!m_started.load()) {
      std::lock_guard<std::mutex> lk(m_startLock);
      if (!m_started.load()) {
        Start();
        m_started = true;
      }
    }
    Push(new NotifyAllMessage(event, details));
  }

  std::vector<boost::shared_ptr<CCommonNotificator>> m_notificators;
  std::mutex m_listLock;
  std::atomic<bool> m_started{false};
  std::mutex m_startLock;

 protected:
  void OnMessage(CMessage* message) override {
    // The id is what makes the static_cast below valid, so no other message class may use it in
    // this queue.
    if (message->GetId() != NotifyAllMessage::kId) return;
    auto* m = static_cast<NotifyAllMessage*>(message);
    try {
      NotifyAll(m->m_event, m->m_details);
    } catch (...) {
      // One notificator's failure does not end the pool thread.
    }
  }
};

CNotificatorsPool::CNotificatorsPool() : m_impl(new CNotificatorsPoolImpl) {}
CNotificatorsPool::~CNotificatorsPool() { delete m_impl; }

void CNotificatorsPool::AddNotificator(const boost::shared_ptr<CCommonNotificator>& notificator) {
  // NotifyAll uses the pointers without a check, so a null one must not get into the list.
  if (!notificator) return;
  std::lock_guard<std::mutex> lk(m_impl->m_listLock);
  m_impl->m_notificators.push_back(notificator);
}

void CNotificatorsPool::Notify(const std::string& event, const std::u16string& details, bool synchronous) {
  if (synchronous) {
    m_impl->NotifyAll(event, details);
    return;
  }
  m_impl->Post(event, details);
}

bool CNotificatorsPool::Started() const { return m_impl->IsStarted(); }

}  // namespace QVN
