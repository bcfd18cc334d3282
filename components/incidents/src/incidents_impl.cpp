/*
 * Turns the nine values of an incident into one escaped, tagged text and hands it to the shared
 * trace connector, repeating the attempt until the store takes it or the retry window ends.
 * Initialize has to come first: an incident outside the running state is turned away before any
 * text is built. The calling thread does the writing and the waiting, so the order of incidents
 * depends on callers that send them one after another.
 */
#include "incidents_impl.h"

#include <cstdlib>
#include <thread>

#include "support/mb_connector.h"
#include "support/singleton.h"
#include "support/trace.h"

namespace {

const char16_t kSource[] = u".\\VXLIncidentsRegistratorImpl.cpp";

// Appends one tagged value to out. Each character is looked at once, so an ampersand added by
// escaping is not escaped again: "<nm>" becomes "&lt;nm>", while a value that already reads "&lt;"
// becomes "&amp;lt;" and stays distinct. A lone ">" can't open a tag and is kept.
void Tagged(std::u16string& out, const char16_t* tag, const std::u16string& value) {
  out += u"<";
  out += tag;
  out += u">";
  for (char16_t c : value) {
    if (c == u'<')
      out += u"&lt;";
    else if (c == u'&')
      out += u"&amp;";
    else
      out += c;
  }
  out += u"</";
  out += tag;
  out += u">";
}

}  // namespace

namespace vxlincidents {

std::u16string IncidentText(const std::u16string& application, const std::u16string& profile,
                            const std::u16string& name, const std::u16string& source,
                            const std::u16string& destination, const std::u16string& protocol,
                            const std::u16string& threat, const std::u16string& action,
                            const std::u16string& date_time) {
  std::u16string t;
  // Tags are written for empty values too, so each text has the same nine elements in the same
  // order.
  Tagged(t, u"app", application);
  Tagged(t, u"prf", profile);
  Tagged(t, u"nm", name);
  Tagged(t, u"sc", source);
  Tagged(t, u"ds", destination);
  Tagged(t, u"prt", protocol);
  Tagged(t, u"thr", threat);
  Tagged(t, u"act", action);
  Tagged(t, u"dt", date_time);
  return t;
}

// The variable is read again for each incident, so a change applies without a restart.
std::chrono::milliseconds RetryWindow() {
  if (const char* v = std::getenv("VXL_INCIDENT_RETRY_MS")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The whole text must be a number from 0 to 3600000, one hour at most. "1500" gives 1.5 s;
    // "15s" stops at the "s" and falls back to 30 s, as do negative and overflowing numbers.
    if (end && *end == 0 && n >= 0 && n <= 3600000) return std::chrono::milliseconds(n);
  }
  return std::chrono::seconds(30);
}

}  // namespace vxlincidents

HRESULT CVXLIncidentsRegistratorImpl::Initialize() {
  return state_.Initialize(vxlincidents::kApplicationCode, kSource, u"CVXLIncidentsRegistratorImpl::Initialize");
}

void CVXLIncidentsRegistratorImpl::ShutDown() { state_.ShutDown(kSource); }

HRESULT CVXLIncidentsRegistratorImpl::RegisterIncident(const std::u16string& application,
                                                       const std::u16string& profile, const std::u16string& name,
                                                       const std::u16string& source,
                                                       const std::u16string& destination,
                                                       const std::u16string& protocol, const std::u16string& threat,
                                                       const std::u16string& action,
                                                       const std::u16string& date_time) {
  // Lives until the method returns, so the operation also spans the waits between attempts.
  vxlshell::CComponentState::Operation op(state_);
  if (!op.Running()) return vxlshell::kNotRunning;
  CTraceScope scope(kSource, __LINE__, u"CVXLIncidentsRegistratorImpl::RegisterIncident");
  try {
    const std::u16string text = vxlincidents::IncidentText(application, profile, name, source, destination,
                                                          protocol, threat, action, date_time);
    // An incident the store did not take (it may be restarting) is sent again
    // once a second; the ordered queue keeps the later ones waiting meanwhile.
    auto& connector = tvk::singleton<CMBConnectorImpl>::instance();
    // The steady clock keeps a change of the system time from stretching or cutting the window.
    const auto deadline = std::chrono::steady_clock::now() + vxlincidents::RetryWindow();
    for (;;) {
      const std::uint32_t result = connector.WriteIncident(text);
      if (result == 0) return S_OK;
      // Checked after the attempt, so even a window of 0 gives one try. With 1500 ms and quick
      // failures the tries fall at about 0, 1 and 2 s, and the third one ends the call.
      if (std::chrono::steady_clock::now() >= deadline) {
        if (IsLogLevelEnabled0())
          WriteLog0(kSource, __LINE__,
                    u"The incident was not written. Result: " + vxlshell::WideFromUtf8(std::to_string(result)));
        return E_FAIL;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  } catch (...) {
    return vxlshell::LogCurrentException(kSource, __LINE__, vxlshell::HrxRule::kUnknown);
  }
}
