// The scanning service's notifications: the message family posted to the
// notifier, the event table (names, event-log types and categories,
// descriptions), the event record built for one notification and the filler
// of the notification templates, and the notifier itself, one queue thread
// that turns each message into an event and hands it to the notificators
// pool (which writes the event log on a thread of its own).
//
// Use the notifier through tvk::singleton<notifications::CNotifier>::instance().
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "events/notificators.h"
#include "qvn/queue_thread.h"
#include "records/data_info.h"
#include "scanservice/app_settings.h"

// The install folder the installer recorded ("Installdir" of the setup key),
// or the empty text when the key, the value or its form is not acceptable.
// Never fails.
std::u16string GetSetupInstallFolder();
// The setup key below HKEY_LOCAL_MACHINE.
extern const char16_t kSetupKey[];

// Fills a template: each field, a name between two "%" signs, becomes the
// record's value of that name (nothing when the record lacks it); a value is
// never expanded again, and an unpaired "%" stays with the text after it.
class CNotificationsBuilderImpl {
 public:
  virtual ~CNotificationsBuilderImpl() = default;
  void Build(const std::u16string& tmpl, const TemplateVariables& record, std::u16string& out) const;
};

namespace notifications {

enum NotificationId : std::int32_t {
  kApplicationStart = 10001,
  kApplicationStop = 10002,
  kApplicationInitFail = 10003,
  kUrlCategoryDetected = 10004,
  kFilteredObjectDetected = 10005,
  kSpamDetected = 10006,
  kInfectionDetected = 10007,
  kBadSE = 10008,
  kHQMode = 10009,
  kBadBases = 10010,
  kFullProdInfo = 10011,
  kKeepAliveSucceeded = 10012,
  kKeepAliveFailed = 10013,
};

// Notification messages in existence (constructed and not yet destroyed).
std::uint32_t LiveMessages();
// The last value written to the statistics variable "NotifQueueSize".
std::uint32_t LastWrittenQueueSize();

// Every notification message derives from this once, virtually; priority 2.
class CEmptyMessage : public QVN::CMessage {
 public:
  explicit CEmptyMessage(std::int32_t id);
  ~CEmptyMessage() override;
};

class CIntMessage : public virtual CEmptyMessage {
 public:
  CIntMessage(std::int32_t id, std::int32_t value) : CEmptyMessage(id), m_value(value) {}
  std::int32_t m_value;
};

class CStringMessage : public virtual CEmptyMessage {
 public:
  CStringMessage(std::int32_t id, const std::u16string& text) : CEmptyMessage(id), m_text(text) {}
  std::u16string m_text;
};

class CInfoMessage : public virtual CEmptyMessage {
 public:
  CInfoMessage(std::int32_t id, const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
               const VXLCORE::ProceedResultInfo& results)
      : CEmptyMessage(id), m_request(request), m_details(details), m_results(results) {}
  VXLCORE::ScanDataInfo m_request;
  VXLCORE::DetailDataInfo m_details;
  VXLCORE::ProceedResultInfo m_results;
};

class CInfoIntMessage : public CInfoMessage, public CIntMessage {
 public:
  CInfoIntMessage(std::int32_t id, const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                  const VXLCORE::ProceedResultInfo& results, std::int32_t value)
      : CEmptyMessage(id), CInfoMessage(id, request, details, results), CIntMessage(id, value) {}
};

class CInfoStrMessage : public CInfoMessage, public CStringMessage {
 public:
  CInfoStrMessage(std::int32_t id, const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                  const VXLCORE::ProceedResultInfo& results, const std::u16string& text)
      : CEmptyMessage(id), CInfoMessage(id, request, details, results), CStringMessage(id, text) {}
};

// Event name -> definition (description and the attributes "Type" and "Category").
using EventTable = std::map<std::string, QVN::NotificationEntry>;

// The fourteen definitions; descriptions from the localized words now.
// Throws the settings' error when a word cannot be read.
void fill_event_table(EventTable& table);
void register_event(const boost::shared_ptr<QVN::CCommonNotificator>& notificator, const EventTable& table,
                    const std::string& name);
// The event name of a message id; empty for any other id.
std::string event_name(std::int32_t id);
// "DataType", "DataSource", "DataDestination", "TransProtocolName", and
// "FileName" (files) or "MessageSubject" (mail). Throws for an absent property.
void add_data_fields(const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                     TemplateVariables& record);
void add_scan_result(std::int32_t code, TemplateVariables& record);
// A spam text: the score before the first NUL character, the details after
// it; a text without NUL is all score.
void split_spam_text(const std::u16string& text, std::u16string& score, std::u16string& details);

// The event text of one message (ids 10004-10007, 10010, 10011 filled from
// their templates; 10008, 10009, 10012, 10013 their own text; 10001-10003
// empty). Throws when the message's class does not fit its id, a record
// lacks a property, or a template or word cannot be read.
std::u16string build_event_text(const CEmptyMessage& message);

class CNotifier : public QVN::CQueueThread {
 public:
  CNotifier();
  ~CNotifier() override;

  void notify(std::int32_t id);
  void notify_text(std::int32_t id, const std::u16string& text);
  void notify_filtered(const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                       const VXLCORE::ProceedResultInfo& results);
  void notify_url_category(const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                           const VXLCORE::ProceedResultInfo& results, std::int32_t category);
  void notify_scan_text(std::int32_t id, const VXLCORE::ScanDataInfo& request, const VXLCORE::DetailDataInfo& details,
                        const VXLCORE::ProceedResultInfo& results, const std::u16string& text);

  // Builds the event table, the event-log notificator and a new pool, and
  // starts the thread. Throws when a description cannot be read.
  void initialize();
  // Posts "ApplicationStop", then shutdown().
  void stop();
  // Stops the thread after the messages posted before and destroys the pool
  // after its queued deliveries. Messages posted later are never handled.
  void shutdown();

  // The message file registered with the event source, from the install folder.
  static std::u16string MessageFilePath(const std::u16string& folder);

 protected:
  void OnMessage(QVN::CMessage* message) override;

 private:
  void Post(CEmptyMessage* message);
  std::unique_ptr<QVN::CNotificatorsPool> m_pool;
};

}  // namespace notifications
