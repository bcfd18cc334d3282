// The boundary of the scanning service's COM methods: a trace scope around
// the body, and what escapes the body turned into the method's result (the
// HRESULT an HRXEx carries, E_FAIL for anything else), logged at error level.
#pragma once

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <exception>
#include <string>

#include "qvn/common_ex.h"
#include "scanservice/scan_agent.h"
#include "support/hrx.h"
#include "support/singleton.h"
#include "support/trace.h"
#include "win/utf8.h"

namespace scansvc {

inline constexpr char16_t kObjSource[] = u".\\VXLScanServiceObj.cpp";
inline constexpr char16_t kProceededSource[] = u".\\VXLProceededObjectObj.cpp";

inline VXLCORE::CVXLScanAgentImpl& Agent() { return tvk::singleton<VXLCORE::CVXLScanAgent>::instance().Impl(); }

// A narrow text for the log; one that is not UTF-8 is logged as empty.
inline std::u16string WidenForLog(const std::string& text) {
  std::u16string w = vxl::FromUtf8(text);
  if (w.find(u'\xFFFD') != std::u16string::npos && text.find("\xEF\xBF\xBD") == std::string::npos) return {};
  return w;
}

inline void LogError(const char16_t* file, int line, const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(file, line, text);
}

// Runs body() under the trace scope `name`; `full` catches every kind,
// otherwise only std::exception and anything else.
template <class F>
HRESULT Guarded(const char16_t* file, int line, const char16_t* name, F&& body, bool full = true) {
  CTraceScope scope(file, line, name);
  try {
    try {
      return body();
    } catch (const QVN::CCommonEx& e) {
      if (!full) throw;
      LogError(file, line, WidenForLog(e.GetMessage()));
    } catch (const boost::exception& e) {
      if (!full) throw;
      LogError(file, line, WidenForLog(boost::diagnostic_information_what(e)));
    } catch (const std::exception& e) {
      LogError(file, line, WidenForLog(e.what()));
    } catch (const HRXEx& e) {
      if (!full) throw;
      LogError(file, line, vxl::FromUtf8(std::to_string(static_cast<long>(e.Code()))));
      return e.Code();
    }
  } catch (...) {
    LogError(file, line, u"Unknown fatal error!");
  }
  return E_FAIL;
}

}  // namespace scansvc
