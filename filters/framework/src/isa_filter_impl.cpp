// The filter object's state and the module facts every filter derives from its own
// file: application code, install folder.
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>

#include "framework/isa_filter.h"
#include "win/env_number.h"
#include "qvn/common_ex.h"
#include "registry/registry.h"
#include "support/mb_connector.h"
#include "support/singleton.h"
#include "win/utf8.h"

namespace isa {

namespace {

// Holds what the filters of a module share: process-wide numbering, retry settings, exception
// logging, facts drawn from the module's own path, and the filter object's life cycle. FilterInit
// connects to the message bus under a code made from the module's file name, using the install
// folder; FilterShutdown disconnects. state_ goes from 0 to 1 on connecting and to 2 on shutdown,
// and does not go back. A filter that was shut down therefore refuses a new start.
std::atomic<std::uint32_t> g_sessions{0};
std::atomic<std::uint32_t> g_dataFilters{0};

int EnvInt(const char* name, int fallback, int least) {
  return static_cast<int>(vxl::EnvNumber(name, fallback, least, 100000));
}

std::u16string Wide(const std::string& s) { return vxl::FromUtf8(s); }

}  // namespace

// Numbers start at 1, as the increment comes before the value is returned.
std::uint32_t NextSessionNumber() { return ++g_sessions; }
std::uint32_t NextDataFilterNumber() { return ++g_dataFilters; }
int ConnectAttempts() { return EnvInt("VXL_FILTER_CONNECT_ATTEMPTS", 52, 1); }
int ConnectDelayMs() { return EnvInt("VXL_FILTER_CONNECT_DELAY_MS", 200, 0); }

// Call it only inside a catch block: it rethrows the current exception to find its type, and with
// none active that ends the process. HRXEx keeps its own code; everything else returns E_FAIL.
HRESULT LogCurrentException(const char16_t* file, int line) {
  HRESULT hr = E_FAIL;
  std::u16string text;
  try {
    throw;
  } catch (HRXEx& e) {
    hr = e.Code();
    text = u"Error: " + Wide(std::to_string(static_cast<long>(hr)));
    if (const OLECHAR* d = e.Description()) text += u" " + std::u16string(d);
  } catch (const QVN::CCommonEx& e) {
    text = Wide(e.GetErrorText());
  } catch (const boost::exception& e) {
    std::string d;
    // Building the text may itself throw, which must not escape from a function that callers use
    // inside their handlers.
    try {
      d = boost::diagnostic_information_what(e);
    } catch (...) {
      d = "Failed to produce boost::diagnostic_information_what()";
    }
    text = Wide(d);
  } catch (const std::exception& e) {
    text = Wide(e.what());
  } catch (...) {
    text = u"Unknown fatal error!";
  }
  if (IsLogLevelEnabled0()) WriteLog0(file, line, text);
  return hr;
}

void LogCompletionError(DWORD code) {
  if (!IsLogLevelEnabled3()) return;
  std::u16string text = u"Win32ErrorCode = " + Wide(std::to_string(code));
  switch (code) {
    case 64: text += u" The specified network name is no longer available."; break;
    case 995: text += u" The I/O operation has been aborted because of either a thread exit or an application request."; break;
    case 10053: text += u" An established connection was aborted by the software in your host machine."; break;
    case 10054: text += u" An existing connection was forcibly closed by the remote host."; break;
    default: break;
  }
  WriteLog3(u"ISADataFilterObj", __LINE__, text);
}

std::string ModulePath() {
  Dl_info info{};
  // Looks up the address of this very function, so the answer is the library that contains this
  // code and not the host program.
  if (!::dladdr(reinterpret_cast<const void*>(&ModulePath), &info) || !info.dli_fname) return std::string();
  std::string p = info.dli_fname;
  // A relative name depends on the current folder, so it is made absolute. If that fails, the name
  // stays as it was.
  if (!p.empty() && p[0] != '/') {
    if (char* real = ::realpath(p.c_str(), nullptr)) {
      p = real;
      std::free(real);
    }
  }
  return p;
}

// "/opt/app/libmail.so" becomes "mail_1.0". Only the last extension is cut, so renaming the
// library file changes the code sent to the bus.
std::string ModuleApplicationCode() {
  std::string name = ModulePath();
  const size_t slash = name.rfind('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name = name.substr(0, dot);
  if (name.compare(0, 3, "lib") == 0) name = name.substr(3);
  return name + "_1.0";
}

std::u16string GetInstallDir() {
  std::string path = ModulePath();
  const size_t slash = path.rfind('/');
  std::u16string folder = Wide(slash == std::string::npos ? std::string() : path.substr(0, slash));
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Vexlor\\Setup\\Vexlor KVD for QRS\\Settings", 0, KEY_READ,
                    &key) != ERROR_SUCCESS)
    return folder;
  // Room for 260 UTF-16 units with the terminator; a longer value makes the query fail, and the
  // module's folder is used.
  BYTE buffer[520];
  DWORD size = sizeof buffer, type = 0;
  const LSTATUS rc = RegQueryValueExW(key, u"Installdir", nullptr, &type, buffer, &size);
  RegCloseKey(key);
  // The size is in bytes: an odd one cannot be UTF-16 text, and one below 2 would leave no last
  // character to look at.
  if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || size % 2 != 0 || size < 2) return folder;
  std::u16string value(reinterpret_cast<const char16_t*>(buffer), size / 2);
  if (value.back() != u'\0') return folder;
  value.pop_back();
  // An empty value means the module's own folder: the bus library is never
  // looked up through a search path.
  if (value.empty()) return folder;
  while (value.size() > 1 && (value.back() == u'/' || value.back() == u'\\')) value.pop_back();
  return value;
}

CISAFilterImpl::~CISAFilterImpl() {
  if (firewall_) firewall_->Release();
}

HRESULT CISAFilterImpl::FilterInit(IFWXFirewall* firewall, FwxFilterHookEvents* hook) {
  try {
    {
      // The new pointer is stored on every call, also when the filter is already connected.
      boost::unique_lock<boost::upgrade_mutex> lk(lock_);
      if (firewall) firewall->AddRef();
      if (firewall_) firewall_->Release();
      firewall_ = firewall;
    }
    if (hook) hook->dwGlobalEvents = events_;
    // Only one thread at a time can hold the upgrade lock, so a second caller waits here during a
    // connect and then finds state_ already changed.
    boost::upgrade_lock<boost::upgrade_mutex> lk(lock_);
    if (state_ == 1) return S_OK;
    if (state_ == 2) return E_ABORT;
    boost::upgrade_to_unique_lock<boost::upgrade_mutex> ex(lk);
    if (state_ == 0) {
      const std::string code = ModuleApplicationCode();
      const int attempts = ConnectAttempts();
      const int delay = ConnectDelayMs();
      bool connected = false;
      for (int i = 0; i < attempts && !connected; ++i) {
        // The wait comes before the first try too. With the defaults, 52 tries at 200 ms add up to
        // at least 10.4 seconds, with the lock held exclusively.
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        connected = tvk::singleton<CMBConnectorImpl>::instance().Connect(code, nullptr, GetInstallDir());
      }
      // state_ is still 0, so a later call tries again from the start.
      if (!connected) return E_FAIL;
      state_ = 1;
      if (started_) {
        CTraceScope scope(u"ISAFilterImpl", __LINE__, u"CISAFilterImpl::FilterInit");
        try {
          // A failing start hook is only logged: the filter stays connected and the call still
          // succeeds.
          started_();
        } catch (...) {
          if (IsLogLevelEnabled0()) WriteLog0(u"ISAFilterImpl", __LINE__, startFailed_);
        }
        return S_OK;
      }
    }
    CTraceScope scope(u"ISAFilterImpl", __LINE__, u"CISAFilterImpl::FilterInit");
    return S_OK;
  } catch (...) {
    // Never S_OK: a filter that did not connect must not be used.
    const HRESULT hr = LogCurrentException(u"ISAFilterImpl", __LINE__);
    // An HRXEx can carry a success code, which must not reach the caller as success.
    return SUCCEEDED(hr) ? E_FAIL : hr;
  }
}

HRESULT CISAFilterImpl::FilterShutdown() {
  try {
    boost::unique_lock<boost::upgrade_mutex> lk(lock_);
    if (state_ != 1) return S_OK;
    // Set before disconnecting, so that even if that throws, the filter counts as shut down and
    // FilterInit returns E_ABORT.
    state_ = 2;
    if (IsLogLevelEnabled2()) WriteLog2(u"ISAFilterImpl", __LINE__, u"Disconnecting..");
    tvk::singleton<CMBConnectorImpl>::instance().Disconnect();
    if (stopped_) stopped_();
  } catch (...) {
  }
  return S_OK;
}

}  // namespace isa
