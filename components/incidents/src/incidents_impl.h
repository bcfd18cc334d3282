// The incidents registrator: each incident becomes one tagged text written as
// a level -2 trace record under the component's own application code.
#pragma once

#include <chrono>
#include <string>

#include "shell/component_shell.h"

namespace vxlincidents {

inline constexpr char kApplicationCode[] = "VexlorIncidentsRegistrator_1.0";

// The incident text: the nine values between their tags, in order. "<" and "&"
// in a value are written as "&lt;" and "&amp;", so no value can make a tag.
std::u16string IncidentText(const std::u16string& application, const std::u16string& profile,
                            const std::u16string& name, const std::u16string& source,
                            const std::u16string& destination, const std::u16string& protocol,
                            const std::u16string& threat, const std::u16string& action,
                            const std::u16string& date_time);

// How long an incident the store did not take is tried again (once a second):
// VXL_INCIDENT_RETRY_MS, or 30 s.
std::chrono::milliseconds RetryWindow();

}  // namespace vxlincidents

class CVXLIncidentsRegistratorImpl {
 public:
  HRESULT Initialize();
  void ShutDown();
  // 87 when not running; S_OK when written (or when there is no trace writer
  // or level -2 is off); E_FAIL when the store did not take it within the retry window.
  HRESULT RegisterIncident(const std::u16string& application, const std::u16string& profile,
                           const std::u16string& name, const std::u16string& source,
                           const std::u16string& destination, const std::u16string& protocol,
                           const std::u16string& threat, const std::u16string& action,
                           const std::u16string& date_time);

 private:
  vxlshell::CComponentState state_;
};
