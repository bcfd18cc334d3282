// Helpers shared by the scan agent's sources: its log lines, the text of a
// caught exception, the profile a check needs and the counters.
#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <stdexcept>
#include <string>

#include "qvn/common_ex.h"
#include "scanservice/app_settings.h"
#include "support/hrx.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace VXLCORE {
namespace agent {

inline constexpr char16_t kSource[] = u".\\VXLScanAgentImpl.cpp";
// The reason a notice names for a file its filter could not check.
inline constexpr char16_t kUncheckedObject[] = u"Impossible to check: the object could not be scanned";

inline std::u16string Wide(const std::string& text) {
  return QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
}

inline void LogError(int line, const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(kSource, line, text);
}
inline void LogWarning(int line, const char16_t* text) {
  if (IsLogLevelEnabled1()) WriteLog1(kSource, line, text);
}
inline void LogInfo(int line, const std::u16string& text) {
  if (IsLogLevelEnabled2()) WriteLog2(kSource, line, text);
}
inline void LogDebug(int line, const std::u16string& text) {
  if (IsLogLevelEnabled3()) WriteLog3(kSource, line, text);
}

// The text of the exception being handled, chosen by its type; `unknown`
// for anything of no known type.
inline std::u16string CaughtText(const char16_t* unknown) {
  try {
    throw;
  } catch (const QVN::CCommonEx& e) {
    return Wide(e.GetMessage());
  } catch (const boost::exception& e) {
    return Wide(boost::diagnostic_information(e));
  } catch (const std::exception& e) {
    return Wide(e.what());
  } catch (const HRXEx& e) {
    return Wide(std::to_string(static_cast<long>(e.Code())));
  } catch (...) {
    return unknown;
  }
}

// A profile entry without its profile fails the check or action that needs it.
inline const CMBApplicationSettings::ProfilePtr& Require(const CMBApplicationSettings::ProfileEntry& e) {
  if (!e.second) throw std::runtime_error("The security profile \"" + e.first + "\" is not presented.");
  return e.second;
}

inline CMBApplicationSettings& Settings() { return tvk::singleton<CMBApplicationSettings>::instance(); }

inline void Count(CMBStatisticsBinding& counter) {
  if (counter.m_variable) counter.m_variable->WriteUInt32(1);
}

}  // namespace agent
}  // namespace VXLCORE
