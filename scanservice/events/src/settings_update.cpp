/*
 * Copies settings changed on a central server into the local settings store. start_update connects
 * to the store and starts a timer and this object's thread; a timer message runs a cycle in which
 * the server's bit mask tells which rows of kExchangeTable to fetch, one bit to a row. A row's bit
 * stays pending until its value is written, so the next cycle takes up what an interrupted one
 * left. Writes go through CSyncSettingsAccessor, which guards the store's client with a lock.
 */
#include "events/settings_update.h"

#include <cstdlib>
#include <stdexcept>

#include "events/central_link.h"
#include "events/version_info.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace QVN {

namespace {

const char16_t kLogFile[] = u"SettingsSync";

std::u16string Wide(const std::string& s) { return StringHelpers::ConvertToWide(s, StringHelpers::GetUtf8Locale()); }

class COnTimerMessage : public CMessage {
 public:
  COnTimerMessage() : CMessage(CKVDSettingsUpdate::kTimerMessageId, 2) {}
};

// True when the text is well-formed UTF-8: shortest forms, no surrogates, at most U+10FFFF.
bool IsUtf8(const std::string& s) {
  std::u16string wide;
  return vxl::FromUtf8Checked(s, &wide);
}

// Each byte as the character of that number (nothing of the text is lost).
std::string Latin1ToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // Two bytes suffice up to 255: 0xE9 gives 0xC3 (0xC0 with the top two bits, 3) and 0xA9
      // (0x80 with the low six, 0x29).
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

const char* KindTag(ExchangeSetting::Kind kind) {
  switch (kind) {
    case ExchangeSetting::kInt: return "GET_FROM_HQ_TO_KVD_PROP_INT: ";
    case ExchangeSetting::kBool: return "GET_FROM_HQ_TO_KVD_PROP_BOOL: ";
    default: return "GET_FROM_HQ_TO_KVD_PROP_STR: ";
  }
}

}  // namespace

// Null or an object of another class is refused, and an earlier binding then stays in place.
bool CSyncSettingsAccessor::BindApplicationGroup(IBase* base) {
  auto* client = dynamic_cast<MS::SyncClient*>(base);
  std::lock_guard<std::mutex> lk(m_lock);
  if (!client) return false;
  m_client.Assign(client);
  return true;
}

void CSyncSettingsAccessor::Unbind() {
  std::lock_guard<std::mutex> lk(m_lock);
  m_client.Reset();
}

bool CSyncSettingsAccessor::IsBound() {
  std::lock_guard<std::mutex> lk(m_lock);
  return static_cast<bool>(m_client);
}

// Fetched anew for each write, so that a write uses the client bound at that moment and not one
// from an earlier connection.
ms_sync_single_setting CSyncSettingsAccessor::GetSingleSetting(const std::string& path) {
  std::lock_guard<std::mutex> lk(m_lock);
  return ms_sync_single_setting(m_client.Get(), path);
}


// The row must be below kExchangeSettings; it is not checked here. The path ends in profile, group
// and name, in that order.
std::string ExchangeVariablePath(const std::string& profile, std::size_t row) {
  return std::string("/VexlorScanSrv_1.0/Application Settings/Profiles/") + profile + "/" +
         kExchangeTable[row].group + "/" + kExchangeTable[row].name;
}

CKVDSettingsUpdate::CKVDSettingsUpdate() : CQueueThread(std::string()) {}

CKVDSettingsUpdate::~CKVDSettingsUpdate() { stop_update(); }

bool CKVDSettingsUpdate::start_update(const std::string& password) {
  CTraceScope scope(kLogFile, __LINE__, u"QVN::CKVDSettingsUpdate::start_update");
  // A second call while running changes nothing; its password is not looked at.
  if (m_running) return true;
  auto& accessor = tvk::singleton<CSyncSettingsAccessor>::instance();
  auto& connector = tvk::singleton<MSSyncConnectorImpl>::instance();
  if (!connector.Connect(&accessor, QVN::MS::LocalManagementAddress().c_str(), "root", password.c_str())) {
    // Clears what a failed attempt may have left, so that a later start_update begins from a
    // disconnected state.
    connector.Disconnect();
    WriteLog0(kLogFile, __LINE__, u"VXLScanAgent for HQ: MSSyncConnector initialization failed!");
    return false;
  }
  // A link that is already set is kept; the shared sender is the default.
  if (!m_link) m_link = &tvk::singleton<CHQInfoSenderCNX9>::instance().impl();
  m_settings = &accessor;
  // The timer has to exist before this object's thread starts, since OnInit adds its listener to
  // it.
  m_timer.reset(new CTimerThread(ServiceTimerTick()));
  m_timer->Start();
  Start();
  m_running = true;
  return true;
}

// The order matters: the timer stops first so that no more cycles are queued, then the store is
// disconnected and the thread ended. The timer object and m_settings go last, because OnDone and a
// cycle still running use them.
void CKVDSettingsUpdate::stop_update() {
  if (!m_running) return;
  CTraceScope scope(kLogFile, __LINE__, u"QVN::CKVDSettingsUpdate::stop_update");
  m_running = false;
  if (m_timer) m_timer->Stop();
  tvk::singleton<MSSyncConnectorImpl>::instance().Disconnect();
  Stop();
  m_timer.reset();
  m_settings = nullptr;
}

void CKVDSettingsUpdate::OnInit() {
  CTraceScope scope(kLogFile, __LINE__, u"QVN::CKVDSettingsUpdate::OnInit");
  if (m_timer) m_listener = m_timer->AddListener(this, kPeriodTicks, true);
}

std::uint32_t CKVDSettingsUpdate::OnDone() {
  CTraceScope scope(kLogFile, __LINE__, u"QVN::CKVDSettingsUpdate::OnDone");
  if (m_timer) m_timer->RemoveListener(m_listener);
  return 0;
}

std::int32_t CKVDSettingsUpdate::OnTimer(std::uint32_t id) {
  // Only posts: a cycle that takes longer delays the next instead of overlapping it.
  if (id == m_listener) {
    auto* m = new COnTimerMessage;
    // A message the queue did not take is still owned here and has to be released.
    if (GetQueue().Push(m) != 0) m->Release();
  }
  return 0;
}

void CKVDSettingsUpdate::OnMessage(CMessage* message) {
  if (message->GetId() == kTimerMessageId) CopyServerChanges();
}

// Uses whichever of the three values fits the row's kind and ignores the other two.
bool CKVDSettingsUpdate::Write(std::size_t row, std::int32_t number, bool flag, const std::string& text) {
  const std::string path = ExchangeVariablePath(m_profile, row);
  switch (kExchangeTable[row].kind) {
    case ExchangeSetting::kInt: SetInt32(path, number); break;
    case ExchangeSetting::kBool: SetBoolean(path, flag); break;
    default: SetString(path, text); break;
  }
  // The write succeeded when the setters did not report (they log and swallow).
  return m_lastWriteOk;
}

void CKVDSettingsUpdate::CopyServerChanges() {
  m_cycles.fetch_add(1);
  try {
    if (!m_link || !m_link->m_getSettingsChangesBitmask)
      throw std::runtime_error(HQSenderResultName(5));
    m_mask = 0;
    const std::int32_t rc = CHQInfoSenderCNX9::ConvertResultCode(m_link->m_getSettingsChangesBitmask(&m_mask));
    if (rc != 0) throw std::runtime_error(HQSenderResultName(rc));
    // Bits 20 to 31 mean nothing.
    std::uint32_t pending = m_pending.load() | (static_cast<std::uint32_t>(m_mask) & 0xFFFFFu);
    // Joined with what earlier cycles left and stored before the first fetch, so a later exception
    // loses no reported row: with 0x4 left over and 0x1 reported, 0x5 is worked through.
    m_pending = pending;
    for (std::size_t row = 0; row < kExchangeSettings; ++row) {
      const std::uint32_t bit = 1u << row;
      if (!(pending & bit)) continue;
      const ExchangeSetting& e = kExchangeTable[row];
      if (IsLogLevelEnabled3()) WriteLog3(kLogFile, __LINE__, Wide(std::string(KindTag(e.kind)) + e.name + " has been changed."));
      std::int32_t number = 0;
      bool flag = false;
      std::string text;
      void* getter = m_link->Getter(row);
      // Stays in place for a row without a getter and ends the cycle below, like the missing mask
      // function above.
      std::int32_t got = 5;
      if (getter) {
        switch (e.kind) {
          // The getter comes as an untyped pointer, so the kind in the table alone picks its
          // signature; a wrong kind there would call it with the wrong argument type.
          case ExchangeSetting::kInt: got = reinterpret_cast<CHQInfoSenderCNX9Impl::GetIntFn>(getter)(&number); break;
          case ExchangeSetting::kBool: got = reinterpret_cast<CHQInfoSenderCNX9Impl::GetBoolFn>(getter)(&flag); break;
          default: got = reinterpret_cast<CHQInfoSenderCNX9Impl::GetTextFn>(getter)(&text); break;
        }
      }
      got = CHQInfoSenderCNX9::ConvertResultCode(got);
      // Ends the whole cycle. Rows already written have lost their bits; this one and those after
      // it are tried again next time.
      if (got != 0) throw std::runtime_error(HQSenderResultName(got));
      if (e.kind == ExchangeSetting::kText && !IsUtf8(text)) {
        WriteLog1(kLogFile, __LINE__,
                  Wide(std::string("The central server's text of ") + e.name +
                       " is not UTF-8; its bytes above 127 are stored as the characters of those numbers."));
        text = Latin1ToUtf8(text);
      }
      // Announced before the write, because the store may report the change while the write is
      // still going on. The value is in text form, 10 as "10" and true as "1", and a text is the
      // converted one, as that is what gets stored.
      m_link->ExpectEcho(row, e.kind == ExchangeSetting::kInt    ? std::to_string(number)
                              : e.kind == ExchangeSetting::kBool ? std::string(flag ? "1" : "0")
                                                                 : text);
      if (Write(row, number, flag, text)) {
        pending &= ~bit;
        m_pending = pending;
      } else {
        // Nothing was written, so no echo comes: the store's next report of
        // the row is a change of its own and goes to the server.
        m_link->DropEcho(row);
      }
    }
  } catch (const std::runtime_error& e) {
    WriteLog0(kLogFile, __LINE__, u"HQ: CNX9-client error = " + Wide(e.what()));
  } catch (...) {
    WriteLog0(kLogFile, __LINE__, u"VXLScanAgent from HQ to KVD: unexpected error!");
  }
}

namespace {

// Turns failures into a logged false, which the setters keep in m_lastWriteOk for Write to return.
// The null check comes before f runs, since the setters' lambdas use m_settings unchecked.
template <class F>
bool Guarded(CSyncSettingsAccessor* settings, const std::string& path, F f) {
  if (IsLogLevelEnabled3()) WriteLog3(kLogFile, __LINE__, Wide("Set to KVD: " + path));
  try {
    if (!settings) throw std::runtime_error("Single setting value can not be written: no store connection; Path: " + path);
    f();
    return true;
  } catch (const std::exception& e) {
    WriteLog0(kLogFile, __LINE__, Wide(e.what()));
  } catch (...) {
    WriteLog0(kLogFile, __LINE__, u"Can not set a variable!");
  }
  return false;
}

}  // namespace

void CKVDSettingsUpdate::SetInt32(const std::string& path, std::int32_t value) {
  m_lastWriteOk = Guarded(m_settings, path, [&] { m_settings->GetSingleSetting(path).SetInt32(value); });
}

void CKVDSettingsUpdate::SetBoolean(const std::string& path, bool value) {
  m_lastWriteOk = Guarded(m_settings, path, [&] { m_settings->GetSingleSetting(path).SetBoolean(value); });
}

void CKVDSettingsUpdate::SetString(const std::string& path, const std::string& value) {
  m_lastWriteOk = Guarded(m_settings, path, [&] { m_settings->GetSingleSetting(path).SetString(value); });
}

}  // namespace QVN
