/*
 * Turns events of the scanning service into texts for the event log. Callers post a message with
 * an event id and its data; the notifier's thread finds the event's name, fills a template from
 * the settings with the data, and passes name and text to a pool that delivers on a thread of its
 * own. initialize must come first, as it builds the event table, the notificator and the pool
 * before starting the thread; stop queues the stop event and then shuts down. Messages count
 * themselves while they live, and that count is published as the queue size.
 */
#include "events/notifier.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>
#include <boost/make_shared.hpp>

#include <stdexcept>

#include "qvn/common_ex.h"
#include "registry/registry.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

using VXLCORE::ScanDataInfo;
using VXLCORE::DetailDataInfo;
using VXLCORE::ProceedResultInfo;

const char16_t kSetupKey[] = u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings";

namespace {

const char16_t kLogFile[] = u"Notifications";

CMBApplicationSettings& Settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }

std::u16string Wide(const std::string& s) {
  return QVN::StringHelpers::ConvertToWide(s, QVN::StringHelpers::GetUtf8Locale());
}

}  // namespace

// An empty result covers a missing key, a wrong type and a malformed value alike; initialize then
// falls back to the install path from the settings.
std::u16string GetSetupInstallFolder() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSetupKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return std::u16string();
  // Room for 260 characters, 520 bytes. A longer value makes the query fail with ERROR_MORE_DATA,
  // so it is rejected and not cut short.
  char16_t buffer[260] = {};
  DWORD type = 0, size = sizeof buffer;
  LSTATUS rc = RegQueryValueExW(key, u"Installdir", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::u16string();
  // Must precede the next test, which would index before the buffer for a size of zero.
  if (size == 0) return std::u16string();
  // The registry does not guarantee a terminator, and the constructor below reads up to one. For
  // "/opt" the size is 10 bytes, so buffer[4] has to be the NUL.
  if (size % 2 != 0 || size > sizeof buffer || buffer[size / 2 - 1] != u'\0') return std::u16string();
  std::u16string folder(buffer);
  // Here folders are absolute paths: a relative one would name a folder of
  // whatever the current folder happens to be.
  if (!folder.empty() && folder[0] != u'/') {
    if (IsLogLevelEnabled1())
      WriteLog1(u"InstallFolder", __LINE__, u"The setup install folder is not an absolute path and is ignored: " + folder);
    return std::u16string();
  }
  return folder;
}

// Replaces %Name% by the record's value in one pass; inserted values are not searched again. With
// A = "x", "Hi %A%!" has its signs at 3 and 5: "Hi " is copied, "A" is looked up, and the rest
// from 6 gives "Hi x!". A name not in the record is replaced by nothing.
void CNotificationsBuilderImpl::Build(const std::u16string& tmpl, const TemplateVariables& record,
                                      std::u16string& out) const {
  out.clear();
  out.reserve(tmpl.size());
  std::size_t copied = 0;  // the template before this position is in the output
  std::size_t open = std::u16string::npos;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] != u'%') continue;
    // The signs pair up strictly from the left, so a literal percent sign opens a name too: "50%
    // of %A%" looks up " of " and ends as "50A%".
    if (open == std::u16string::npos) {
      open = i;
      continue;
    }
    out.append(tmpl, copied, open - copied);
    auto it = record.find(tmpl.substr(open + 1, i - open - 1));
    if (it != record.end()) out += it->second;
    copied = i + 1;
    open = std::u16string::npos;
  }
  // Also copies an opening sign that found no partner, with the text after it.
  out.append(tmpl, copied, std::u16string::npos);
}

namespace notifications {

namespace {

std::atomic<std::uint32_t> g_live{0};
std::mutex g_publishLock;
// Guarded by g_publishLock, unlike the atomic counter.
std::uint32_t g_lastWritten = 0;

// Written under one lock from the counter's current value, so the variable
// ends on the true count even when threads create and destroy messages at once.
void PublishLiveCount() {
  std::lock_guard<std::mutex> lk(g_publishLock);
  const std::uint32_t v = g_live.load();
  // Recorded even when no variable is bound, so LastWrittenQueueSize gives the last count offered
  // for publishing.
  g_lastWritten = v;
  auto& binding = Settings().NotifQueueSize;
  if (binding.m_variable) binding.m_variable->WriteUInt32(v);
}

// Has either a word, given as a pointer to member so that its text is read from the settings when
// the table is filled, or, where that is null, a fixed text.
struct EventDef {
  const char* name;
  std::int32_t id;
  unsigned long type;
  unsigned long category;
  mb_localized_word CMBApplicationSettings::Words::*word;
  const char16_t* fixed;
};

// The type and category become the attributes the event-log notificator reads. The row with id 0
// has an entry in the table, but event_name does not return it for a message.
const EventDef kEvents[] = {
    {"ApplicationStart", kApplicationStart, 0, 5, &CMBApplicationSettings::Words::ApplicationStart, nullptr},
    {"ApplicationStop", kApplicationStop, 0, 5, &CMBApplicationSettings::Words::ApplicationStop, nullptr},
    {"ApplicationInitFail", kApplicationInitFail, 3, 5, &CMBApplicationSettings::Words::ApplicationInitFailed,
     nullptr},
    {"UrlCategoryDetected", kUrlCategoryDetected, 2, 5, &CMBApplicationSettings::Words::UrlCategoryDetected, nullptr},
    {"FilteredObjectDetected", kFilteredObjectDetected, 2, 5, &CMBApplicationSettings::Words::FilteredObjectDetected,
     nullptr},
    {"SpamDetected", kSpamDetected, 2, 5, &CMBApplicationSettings::Words::SpamDetected, nullptr},
    {"InfectionDetected", kInfectionDetected, 2, 5, &CMBApplicationSettings::Words::InfectionDetected, nullptr},
    {"BadSE", kBadSE, 3, 4, &CMBApplicationSettings::Words::BadSE, nullptr},
    {"CNX9", 0, 0, 5, &CMBApplicationSettings::Words::HQMode, nullptr},
    {"HQMode", kHQMode, 0, 5, &CMBApplicationSettings::Words::HQMode, nullptr},
    {"BadBases", kBadBases, 2, 5, &CMBApplicationSettings::Words::BadBases, nullptr},
    {"FullProdInfo", kFullProdInfo, 0, 5, &CMBApplicationSettings::Words::UpdateBases, nullptr},
    {"KeepAliveSucceeded", kKeepAliveSucceeded, 0, 5, nullptr, u"Keepalive succeeded."},
    {"KeepAliveFailed", kKeepAliveFailed, 3, 5, nullptr, u"Keepalive failed."},
};

// Nothing ties an id to a message class when it is posted: notify(kBadBases) would queue a message
// without a text. The checked cast turns such a mismatch into an exception that OnMessage logs,
// and the message is dropped.
template <class T>
const T& As(const CEmptyMessage& m) {
  const T* p = dynamic_cast<const T*>(&m);
  if (!p)
    throw std::runtime_error("Notification message " + std::to_string(m.GetId()) +
                             " does not carry what its id needs; it is dropped.");
  return *p;
}

// Reads the template for each message, not once at start.
std::u16string Fill(CMBSingleSetting& tmpl, const TemplateVariables& record) {
  std::u16string out;
  tvk::singleton<CNotificationsBuilderImpl>::instance().Build(tmpl.ReadWString(), record, out);
  return out;
}

}  // namespace

std::uint32_t LiveMessages() { return g_live.load(); }

std::uint32_t LastWrittenQueueSize() {
  std::lock_guard<std::mutex> lk(g_publishLock);
  return g_lastWritten;
}

// Counts the derived messages as well, from construction to destruction, so the published number
// includes a message being handled and not just those waiting. The counter changes before it is
// published, because PublishLiveCount reads it afresh.
CEmptyMessage::CEmptyMessage(std::int32_t id) : QVN::CMessage(id, 2) {
  g_live.fetch_add(1);
  PublishLiveCount();
}

CEmptyMessage::~CEmptyMessage() {
  g_live.fetch_sub(1);
  PublishLiveCount();
}

void fill_event_table(EventTable& table) {
  auto& words = Settings().Word;
  for (const auto& e : kEvents) {
    std::map<std::string, boost::any> attributes;
    // Stored as unsigned long, the exact type GetNumericAttribute asks for; with another type the
    // event would not be reported.
    attributes["Type"] = e.type;
    attributes["Category"] = e.category;
    // The word's text is copied here, so a later change of it reaches the notificator with the
    // next initialize.
    std::u16string text = e.word ? (words.*(e.word)).GetValue() : std::u16string(e.fixed);
    table[e.name] = QVN::NotificationEntry(text, attributes);
  }
}

// A name without a row is skipped silently, and the pool then passes over events of that name.
void register_event(const boost::shared_ptr<QVN::CCommonNotificator>& notificator, const EventTable& table,
                    const std::string& name) {
  auto it = table.find(name);
  if (it != table.end()) notificator->SetEventEntry(name, it->second);
}

// Gives an empty name for an unknown id and for 0; no entry has that name, so the pool delivers
// nothing for it.
std::string event_name(std::int32_t id) {
  for (const auto& e : kEvents)
    if (e.id == id && id != 0) return e.name;
  return std::string();
}

// Only a file has a name and only a message a subject here. For other types neither variable is
// set, and a template that uses them gets nothing in their place.
void add_data_fields(const ScanDataInfo& request, const DetailDataInfo& details, TemplateVariables& record) {
  auto& s = Settings();
  const std::int32_t type = request.GetValue<VXLCORE::sdpDataType>();
  s.AddDataTypeTemplateVariable(type, record);
  record[u"DataSource"] = request.GetValue<VXLCORE::sdpDataSource>();
  record[u"DataDestination"] = request.GetValue<VXLCORE::sdpDataDestination>();
  record[u"TransProtocolName"] = request.GetValue<VXLCORE::sdpTransProtocolName>();
  if (type == VXLCORE::dtvFile)
    record[u"FileName"] = details.GetValue<VXLCORE::ddpFileName>();
  else if (type == VXLCORE::dtvMessage)
    record[u"MessageSubject"] = details.GetValue<VXLCORE::ddpMessageSubject>();
}

void add_scan_result(std::int32_t code, TemplateVariables& record) {
  auto& w = Settings().Word;
  // The order is the meaning of the codes: 1 gives Infected and 3 Curable, while -1 or 6 falls to
  // the unknown word. A new word needs the bound below raised as well.
  mb_localized_word* words[] = {&w.Clean, &w.Infected, &w.Suspicious, &w.Curable, &w.CurableByDeletion, &w.BadObject};
  mb_localized_word& word = code >= 0 && code <= 5 ? *words[code] : w.UnknownScanResult;
  record[u"ScanResult"] = word.GetValue();
}

// The score and the details come in one string with a NUL between them: "80", NUL, "links" gives
// "80" and "links". Without a NUL it is all score; a second NUL stays in the details.
void split_spam_text(const std::u16string& text, std::u16string& score, std::u16string& details) {
  const std::size_t nul = text.find(u'\0');
  score = text.substr(0, nul);
  details = nul == std::u16string::npos ? std::u16string() : text.substr(nul + 1);
}

// Gives the details the event-log notificator appends to the event's own text. Start, stop and
// failed start return nothing, so that text stands alone.
std::u16string build_event_text(const CEmptyMessage& message) {
  auto& s = Settings();
  const std::int32_t id = message.GetId();
  switch (id) {
    case kApplicationStart:
    case kApplicationStop:
    case kApplicationInitFail:
      return std::u16string();
    case kBadSE:
    case kHQMode:
    case kKeepAliveSucceeded:
    case kKeepAliveFailed:
      // These texts are finished when posted and pass through no template.
      return As<CStringMessage>(message).m_text;
    default:
      break;
  }
  TemplateVariables record;
  if (id == kBadBases || id == kFullProdInfo) {
    const auto& m = As<CStringMessage>(message);
    s.AddStandardTemplateVariables(record);
    if (id == kBadBases) {
      record[u"UpdateDateTime"] = m.m_text;
      return Fill(s.NotifBadBasesTmpl, record);
    }
    record[u"UpdateDetails"] = m.m_text;
    return Fill(s.NotifUpdateTmpl, record);
  }
  // Lets through just the scan events, whose ids lie between these two. The last switch relies on
  // it: its default takes what is left for an infection, so a new id inside the range needs a case
  // of its own there.
  if (id < kUrlCategoryDetected || id > kInfectionDetected)
    throw std::runtime_error("Notification message " + std::to_string(id) + " has no event.");
  const auto& info = As<CInfoMessage>(message);
  s.AddStandardTemplateVariables(record);
  add_data_fields(info.m_request, info.m_details, record);
  switch (id) {
    case kUrlCategoryDetected: {
      const auto& m = As<CInfoIntMessage>(message);
      s.AddScanActionTemplateVariable(info.m_results.GetValue<VXLCORE::prpUrlAction>(), record);
      record[u"UrlCategory"] = s.GetUrlCategoryWord(m.m_value);
      return Fill(s.NotifUrlChTmpl, record);
    }
    case kFilteredObjectDetected: {
      s.AddScanActionTemplateVariable(info.m_results.GetValue<VXLCORE::prpFilterAction>(), record);
      const std::int32_t type = info.m_request.GetValue<VXLCORE::sdpDataType>();
      if (type == VXLCORE::dtvMessage) return Fill(s.NotifFilterMsgTmpl, record);
      if (type == VXLCORE::dtvFile) return Fill(s.NotifFilterFileTmpl, record);
      // For other data types the event is still reported, with its own text and no details.
      return std::u16string();
    }
    case kSpamDetected: {
      const auto& m = As<CInfoStrMessage>(message);
      s.AddScanActionTemplateVariable(info.m_results.GetValue<VXLCORE::prpSpamAction>(), record);
      std::u16string score, details;
      split_spam_text(m.m_text, score, details);
      record[u"SpamScore"] = score;
      record[u"SpamDetails"] = details;
      return Fill(s.NotifSpamTmpl, record);
    }
    default: {  // kInfectionDetected
      const auto& m = As<CInfoStrMessage>(message);
      s.AddScanActionTemplateVariable(info.m_results.GetValue<VXLCORE::prpVirusAction>(), record);
      add_scan_result(info.m_results.GetValue<VXLCORE::prpVirusResult>(), record);
      record[u"Viruses"] = m.m_text;
      return Fill(s.NotifInfectTmpl, record);
    }
  }
}

// ---- the notifier ------------------------------------------------------------------------

CNotifier::CNotifier() : QVN::CQueueThread(std::string()) {
  // The settings object outlives the notifier: messages left in the queue at
  // exit still write the live count when they go.
  Settings();
}

CNotifier::~CNotifier() {
  // A thread still running ends after what it holds.
  if (IsStarted()) Stop();
  // After the thread has ended, because OnMessage uses the pool without a lock.
  m_pool.reset();
}

void CNotifier::Post(CEmptyMessage* message) { Push(message); }

void CNotifier::notify(std::int32_t id) { Post(new CEmptyMessage(id)); }

void CNotifier::notify_text(std::int32_t id, const std::u16string& text) { Post(new CStringMessage(id, text)); }

void CNotifier::notify_filtered(const ScanDataInfo& request, const DetailDataInfo& details,
                                const ProceedResultInfo& results) {
  Post(new CInfoMessage(kFilteredObjectDetected, request, details, results));
}

void CNotifier::notify_url_category(const ScanDataInfo& request, const DetailDataInfo& details,
                                    const ProceedResultInfo& results, std::int32_t category) {
  Post(new CInfoIntMessage(kUrlCategoryDetected, request, details, results, category));
}

void CNotifier::notify_scan_text(std::int32_t id, const ScanDataInfo& request, const DetailDataInfo& details,
                                 const ProceedResultInfo& results, const std::u16string& text) {
  Post(new CInfoStrMessage(id, request, details, results, text));
}

std::u16string CNotifier::MessageFilePath(const std::u16string& folder) { return folder + u"/eventmsgs.txt"; }

// Until this has run there is no pool, and OnMessage drops texts for want of one.
void CNotifier::initialize() {
  EventTable table;
  fill_event_table(table);
  std::u16string log;
  // A log name that cannot be read is not fatal: it stays empty, and SourceKey then picks the
  // Application log.
  try {
    log = Settings().EventLog.ReadWString();
  } catch (const std::exception& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.what()));
  } catch (...) {
    WriteLog0(kLogFile, __LINE__, u"EventLog variable is not found!");
  }
  std::u16string folder = GetSetupInstallFolder();
  // An exception from this read goes to the caller; at this point neither the pool nor the thread
  // has been touched.
  if (folder.empty()) folder = Settings().ProductInstallPath.ReadWString();
  auto notificator = boost::make_shared<QVN::CEventLogNotificator>(Settings().Word.FullAppName.GetValue(), log,
                                                                    MessageFilePath(folder));
  // A new event needs its name here as well as a row in kEvents, and its id inside the range
  // OnMessage accepts.
  for (const char* name : {"ApplicationStart", "ApplicationStop", "ApplicationInitFail", "UrlCategoryDetected",
                           "FilteredObjectDetected", "SpamDetected", "InfectionDetected", "BadSE", "CNX9", "HQMode",
                           "BadBases", "FullProdInfo", "KeepAliveSucceeded", "KeepAliveFailed"})
    register_event(notificator, table, name);
  // A separate step, so that an old pool and its thread are gone before the new one is made.
  m_pool.reset();
  m_pool.reset(new QVN::CNotificatorsPool);
  m_pool->AddNotificator(notificator);
  // Last, since the thread reads m_pool without a lock.
  Start();
}

void CNotifier::stop() {
  // Queued before the thread is told to stop, so that it is among the messages the thread still
  // handles.
  notify(kApplicationStop);
  shutdown();
}

void CNotifier::shutdown() {
  // The thread goes first: a message still being handled uses the pool.
  Stop();
  m_pool.reset();
}

void CNotifier::OnMessage(QVN::CMessage* message) {
  CTraceScope scope(kLogFile, __LINE__, u"notifications::CNotifier::OnHandleMessage");
  const std::int32_t id = message->GetId();
  if (id < kApplicationStart || id > kKeepAliveFailed) return;
  try {
    const auto* m = dynamic_cast<const CEmptyMessage*>(message);
    if (!m)
      throw std::runtime_error("Notification message " + std::to_string(id) +
                               " does not carry what its id needs; it is dropped.");
    const std::string name = event_name(id);
    const std::u16string text = build_event_text(*m);
    // Asynchronous, so a slow event log holds up the pool's thread and not this queue.
    if (m_pool) m_pool->Notify(name, text, false);
  } catch (const QVN::CCommonEx& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.GetErrorText()));
  } catch (const boost::exception& e) {
    // Caught before std::exception, because an error thrown through Boost can be both, and the
    // diagnostic text says more than what().
    WriteLog0(kLogFile, __LINE__, Wide(boost::diagnostic_information(e)));
  } catch (const std::exception& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.what()));
  } catch (...) {
    WriteLog0(kLogFile, __LINE__, u"Unknown fatal error!");
  }
}

}  // namespace notifications
