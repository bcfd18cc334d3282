#include "shell/component_shell.h"

#include <dlfcn.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/exception.hpp>

#include <exception>
#include <new>

#include "com/activation.h"
#include "qvn/common_ex.h"
#include "support/hrx.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace vxlshell {

namespace {

std::u16string Wide(const char* text) {
  if (!text) return std::u16string();
  return QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
}

CMBConnectorImpl& Connector() { return tvk::singleton<CMBConnectorImpl>::instance(); }

}  // namespace

bool RegisterContainer(const std::string& code, IVariableContainer* container) {
  return Connector().RegisterContainer(code, container);
}

void LogNotLoaded(const std::string& code, const char16_t* source, int line) {
  if (IsLogLevelEnabled0()) WriteLog0(source, line, u"Can not load " + WideFromUtf8(code) + u" settings.");
}

CaughtException ClassifyCurrentException(HrxRule rule) noexcept {
  try {
    try {
      throw;
    } catch (const QVN::CCommonEx& e) {
      return {Wide(e.GetMessage()), E_FAIL};
    } catch (const boost::exception& e) {
      std::string text;
      try {
        text = boost::diagnostic_information(e);
      } catch (...) {
      }
      if (text.empty()) text = "Failed to produce boost::diagnostic_information_what()";
      return {Wide(text.c_str()), E_FAIL};
    } catch (const std::exception& e) {
      return {Wide(e.what()), E_FAIL};
    } catch (const HRXEx& e) {
      if (rule == HrxRule::kUnknown) return {u"Unknown fatal error!", E_FAIL};
      return {Wide(std::to_string(static_cast<long>(e.Code())).c_str()), e.Code()};
    } catch (...) {
      return {u"Unknown fatal error!", E_FAIL};
    }
  } catch (...) {
    // Out of memory while making the text.
    return {std::u16string(), E_FAIL};
  }
}

HRESULT LogCurrentException(const char16_t* source, int line, HrxRule rule) noexcept {
  CaughtException c = ClassifyCurrentException(rule);
  try {
    if (IsLogLevelEnabled0()) WriteLog0(source, line, c.text);
  } catch (...) {
  }
  return c.result;
}

HRESULT CComponentState::Initialize(const char* applicationCode, const char16_t* source, const char16_t* scopeName,
                                    const std::function<void()>& onConnected, IVariableContainer* settings) {
  boost::upgrade_lock<boost::upgrade_mutex> lk(lock_);
  if (state_ == kRunning) return S_OK;
  if (state_ == kShutDown) return E_ABORT;
  {
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (state_ == kCreated) {
      if (!Connector().Connect(applicationCode, settings, std::u16string())) return kConnectFailed;
      if (onConnected) onConnected();
      state_ = kRunning;
    }
  }
  { CTraceScope scope(source, __LINE__, scopeName); }
  return state_ == kShutDown ? E_ABORT : S_OK;
}

void CComponentState::ShutDown(const char16_t* source, const std::function<void()>& cleanup) {
  boost::unique_lock<boost::upgrade_mutex> lk(lock_);
  if (state_ != kRunning) return;
  state_ = kShutDown;
  if (cleanup) cleanup();
  if (IsLogLevelEnabled2()) WriteLog2(source, __LINE__, u"Disconnecting..");
  Connector().Disconnect();
}

int CComponentState::GetState() {
  boost::shared_lock<boost::upgrade_mutex> lk(lock_);
  return state_;
}

std::string NarrowFromBstr(BSTR b) {
  if (!b) return std::string();
  const char* bytes = reinterpret_cast<const char*>(b);
  const UINT n = SysStringByteLen(b);
  UINT len = 0;
  while (len < n && bytes[len] != '\0') ++len;
  return std::string(bytes, len);
}

BSTR BstrFromNarrow(const std::string& text) {
  BSTR b = SysAllocStringByteLen(text.data(), static_cast<UINT>(text.size()));
  if (!b) throw std::bad_alloc();
  return b;
}

std::u16string WideFromBstr(BSTR b) {
  if (!b) return std::u16string();
  const UINT n = SysStringLen(b);
  UINT len = 0;
  while (len < n && b[len] != u'\0') ++len;
  return std::u16string(b, len);
}

std::u16string WideFromUtf8(const std::string& text) {
  return QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
}

std::string Utf8FromWide(const std::u16string& text) {
  return QVN::StringHelpers::ConvertToNarrow(text, QVN::StringHelpers::GetUtf8Locale());
}

std::string ModulePathOf(const void* addressInModule) {
  Dl_info info{};
  if (!::dladdr(addressInModule, &info) || !info.dli_fname) return std::string();
  return info.dli_fname;
}

namespace {

vxl::com::ClassRegistration Registration(const ComponentClass& c, const void* addressInModule) {
  vxl::com::ClassRegistration r;
  r.clsid = c.clsid;
  r.description = c.description;
  r.prog_id = c.prog_id;
  r.version_independent_prog_id = c.version_independent_prog_id;
  r.app_id = c.app_id;
  r.app_name = c.app_name;
  r.type_lib = vxl::com::GuidToWString(c.type_lib);
  const std::string path = ModulePathOf(addressInModule);
  r.inproc_path = QVN::StringHelpers::ConvertToWide(path, QVN::StringHelpers::GetUtf8Locale());
  r.threading_model = u"Free";
  r.component = true;
  return r;
}

}  // namespace

HRESULT RegisterComponentClass(const ComponentClass& c, const void* addressInModule) {
  try {
    vxl::com::ClassRegistration r = Registration(c, addressInModule);
    // Only a module found by its absolute path can be activated.
    if (r.inproc_path.empty() || r.inproc_path[0] != u'/') return E_UNEXPECTED;
    return vxl::com::RegisterClassEntry(r);
  } catch (...) {
    return E_FAIL;
  }
}

HRESULT UnregisterComponentClass(const ComponentClass& c, const void* addressInModule) {
  try {
    return vxl::com::UnregisterClassEntry(Registration(c, addressInModule));
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace vxlshell
