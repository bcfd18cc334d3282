// Notificators carry the scanning service's events out of the process. Each
// keeps its own table of the events it handles (a text and attributes per
// event name), drops a notification that follows its previous delivery too
// soon, and writes the others its own way. The event-log notificator writes
// one event-log record per notification. The pool delivers a notification to
// every notificator that knows its event, on a queue thread of its own.
#pragma once

#include <boost/any.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace QVN {

// What a notificator knows of one event: its text (a std::u16string, or a
// std::string taken as UTF-8) and its attributes ("Type" and "Category" as
// unsigned long for the event log).
struct NotificationEntry {
  NotificationEntry() = default;
  NotificationEntry(const boost::any& text, const std::map<std::string, boost::any>& attributes)
      : m_text(text), m_attributes(attributes) {}

  boost::any m_text;
  std::map<std::string, boost::any> m_attributes;
};

class CCommonNotificatorImpl;

class CCommonNotificator {
 public:
  CCommonNotificator();
  virtual ~CCommonNotificator();
  CCommonNotificator(const CCommonNotificator&) = delete;
  CCommonNotificator& operator=(const CCommonNotificator&) = delete;

  // Seconds that must pass after a delivery before the next one is written
  // (whatever its event); 0, the initial value, drops nothing.
  virtual void SetMinInterval(std::uint32_t seconds);
  // Applies the interval rule, then DoNotify.
  virtual void Notify(const std::string& event, const std::u16string& details);
  // Stores a copy of the entry under the name (replacing an earlier one).
  virtual void SetEventEntry(const std::string& event, const NotificationEntry& entry);
  virtual void DoNotify(const std::string& event, const std::u16string& details) = 0;

  bool HasEvent(const std::string& event) const;
  bool GetEventValue(const std::string& event, boost::any& value) const;
  bool GetEventAttribute(const std::string& event, const std::string& name, boost::any& value) const;
  // The text up to its first NUL character (a narrow text widened from UTF-8).
  bool GetEventText(const std::string& event, std::u16string& text) const;
  // True when the attribute exists and holds an unsigned long.
  bool GetNumericAttribute(const std::string& event, const std::string& name, unsigned long& value) const;

  // The calendar clock of the interval rule, in seconds since 1970 (the
  // system clock unless a test sets another).
  void SetClock(std::function<std::int64_t()> clock);

 private:
  CCommonNotificatorImpl* m_impl;
};

class CEventLogNotificatorImpl;

class CEventLogNotificator : public CCommonNotificator {
 public:
  // The event identifier of every record: message 1000, informational severity.
  static constexpr std::uint32_t kEventId = 0x400003E8;

  // Registers the source for the log (the Application log when `log` is
  // empty) with its message file, then opens it with the event log.
  CEventLogNotificator(const std::u16string& source, const std::u16string& log, const std::u16string& messageFile);
  ~CEventLogNotificator() override;

  void DoNotify(const std::string& event, const std::u16string& details) override;

  // The registry key the source is registered under.
  static std::u16string SourceKey(const std::u16string& source, const std::u16string& log);

 private:
  CEventLogNotificatorImpl* m_elImpl;
};

class CNotificatorsPoolImpl;

class CNotificatorsPool {
 public:
  CNotificatorsPool();
  // Stops the pool thread (after the deliveries queued to it) when it runs.
  virtual ~CNotificatorsPool();
  CNotificatorsPool(const CNotificatorsPool&) = delete;
  CNotificatorsPool& operator=(const CNotificatorsPool&) = delete;

  void AddNotificator(const boost::shared_ptr<CCommonNotificator>& notificator);
  // Delivers to every notificator that knows the event: on the calling thread
  // when `synchronous`, else queued to the pool's thread (started by the first
  // queued notification; the caller waits while 1024 are pending).
  void Notify(const std::string& event, const std::u16string& details, bool synchronous);
  // True once the pool thread has been started.
  bool Started() const;

 private:
  CNotificatorsPoolImpl* m_impl;
};

}  // namespace QVN
