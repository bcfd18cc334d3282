#include "support/system_info.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "registry/registry.h"

CSystemFacts::~CSystemFacts() = default;

namespace {

class HostFacts : public CSystemFacts {
 public:
  BOOL GetVersionExW(OSVERSIONINFOEXW* info) override {
    if (!info) return FALSE;
    DWORD size = info->dwOSVersionInfoSize;
    if (size != kOsVersionInfoSize && size != kOsVersionInfoExSize) return FALSE;
    OSVERSIONINFOEXW v{};
    v.dwOSVersionInfoSize = size;
    v.dwMajorVersion = 6;
    v.dwMinorVersion = 1;
    v.dwBuildNumber = 7601;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    const char16_t sp[] = u"Service Pack 1";
    std::memcpy(v.szCSDVersion, sp, sizeof sp);
    v.wServicePackMajor = 1;
    v.wProductType = VER_NT_SERVER;
    std::memcpy(info, &v, size);
    return TRUE;
  }
  void GetNativeSystemInfo(SYSTEM_INFO* info) override {
    *info = SYSTEM_INFO{};
    info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
    info->dwPageSize = 4096;
    info->dwNumberOfProcessors = 1;
    info->dwAllocationGranularity = 65536;
  }
  int GetSystemMetrics(int) override { return 0; }
};

std::mutex g_instance_mutex;
std::unique_ptr<CSystemFacts> g_instance_facts;

bool EqualsNoCase(const std::u16string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char16_t c = a[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
    char d = b[i];
    if (d >= 'a' && d <= 'z') d = static_cast<char>(d - 32);
    if (c != static_cast<unsigned char>(d)) return false;
  }
  return true;
}

bool KeyPresent(const std::u16string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

}  // namespace

std::unique_ptr<CSystemFacts> HostSystemFacts() { return std::unique_ptr<CSystemFacts>(new HostFacts); }

CSystemInfo::CSystemInfo(std::unique_ptr<CSystemFacts> facts) : facts_(std::move(facts)) {
  if (!facts_) facts_ = HostSystemFacts();
  detection_error_ = DetectOs();
  DetectExchange();
}

CSystemInfo& CSystemInfo::Instance() {
  // Built once on first use (thread-safe), destroyed at process exit.
  static std::unique_ptr<CSystemInfo> instance([] {
    std::lock_guard<std::mutex> lock(g_instance_mutex);
    return new CSystemInfo(g_instance_facts ? std::move(g_instance_facts) : HostSystemFacts());
  }());
  return *instance;
}

void CSystemInfo::SetFactsForInstance(std::unique_ptr<CSystemFacts> facts) {
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  g_instance_facts = std::move(facts);
}

DWORD CSystemInfo::DetectOs() {
  os_kind_ = 0;
  sp_text_[0] = 0;
  version_ = OSVERSIONINFOEXW{};
  version_.dwOSVersionInfoSize = kOsVersionInfoExSize;
  extended_ = facts_->GetVersionExW(&version_) != FALSE;
  if (!extended_) {
    version_ = OSVERSIONINFOEXW{};
    version_.dwOSVersionInfoSize = kOsVersionInfoSize;
    if (!facts_->GetVersionExW(&version_)) return 0;
  }
  version_.szCSDVersion[127] = 0;
  facts_->GetNativeSystemInfo(&system_);

  const DWORD major = version_.dwMajorVersion, minor = version_.dwMinorVersion;
  const WORD suite = extended_ ? version_.wSuiteMask : 0;
  const BYTE product = extended_ ? version_.wProductType : 0;
  const bool workstation = product == VER_NT_WORKSTATION;
  const bool server = product == VER_NT_DOMAIN_CONTROLLER || product == VER_NT_SERVER;
  const WORD arch = system_.wProcessorArchitecture;
  const bool x64 = arch == PROCESSOR_ARCHITECTURE_AMD64;
  const bool ia64 = arch == PROCESSOR_ARCHITECTURE_IA64;
  const bool datacenter = (suite & VER_SUITE_DATACENTER) != 0;
  const bool enterprise = (suite & VER_SUITE_ENTERPRISE) != 0;
  const bool personal = (suite & VER_SUITE_PERSONAL) != 0;
  const char16_t sp1 = version_.szCSDVersion[0] ? version_.szCSDVersion[1] : 0;

  switch (version_.dwPlatformId) {
    case VER_PLATFORM_WIN32s:
      os_kind_ = 71;
      break;
    case VER_PLATFORM_WIN32_WINDOWS:
      if (major == 4 && minor == 0) os_kind_ = (sp1 == u'B' || sp1 == u'C') ? 2 : 1;
      else if (major == 4 && minor == 10) os_kind_ = sp1 == u'A' ? 4 : 3;
      else if (major == 4 && minor == 90) os_kind_ = 5;
      return 0;  // no text for this platform
    case VER_PLATFORM_WIN32_NT: {
      if (major < 5) os_kind_ = 6;
      else if (major == 5 && minor == 0) os_kind_ = 11;
      else if (major == 5 && minor == 1) os_kind_ = 16;
      else if (major == 5 && minor == 2) {
        if (suite == VER_SUITE_WH_SERVER) os_kind_ = 53;
        else if (workstation && x64) os_kind_ = 19;
        else os_kind_ = facts_->GetSystemMetrics(SM_SERVERR2) ? 30 : 20;
      } else if (major == 6 && minor == 0) os_kind_ = workstation ? 31 : 40;
      else if (major == 6 && minor == 1) os_kind_ = workstation ? 54 : 63;
      else if (major == 6 && minor == 2) os_kind_ = workstation ? 67 : 68;
      else if (major == 6 && minor == 3) os_kind_ = workstation ? 69 : 70;

      if (extended_) {
        if (workstation && !x64) {
          if (major == 4) os_kind_ = 8;
          else if (major == 5 && minor == 0) os_kind_ = 12;
          else if (major == 5 && minor == 1) os_kind_ = personal ? 17 : 18;
          else if (major == 6 && personal) os_kind_ = 36;
        } else if (server) {
          if (major == 6 && minor == 0) os_kind_ = datacenter ? 46 : enterprise ? 42 : 49;
          else if (major == 6 && minor == 1) os_kind_ = datacenter ? 64 : enterprise ? 65 : 66;
          else if (major == 5 && minor == 2) {
            if (ia64) os_kind_ = datacenter ? 26 : enterprise ? 25 : 24;
            else if (x64) os_kind_ = datacenter ? 29 : enterprise ? 28 : 27;
            else os_kind_ = datacenter ? 22 : enterprise ? 21 : suite == VER_SUITE_BLADE ? 23 : 20;
          } else if (major == 5 && minor == 0) os_kind_ = datacenter ? 14 : enterprise ? 15 : 13;
          else if (!(major == 6 && (minor == 2 || minor == 3))) os_kind_ = enterprise ? 10 : 9;
        }
      } else {
        HKEY k = nullptr;
        LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0,
                                   KEY_QUERY_VALUE, &k);
        if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
        BYTE buf[80] = {0};
        DWORD size = sizeof buf;
        rc = RegQueryValueExW(k, u"ProductType", nullptr, nullptr, buf, &size);
        RegCloseKey(k);
        if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
        std::u16string type(size / 2, u'\0');
        if (!type.empty()) std::memcpy(&type[0], buf, type.size() * 2);
        size_t nul = type.find(u'\0');
        if (nul != std::u16string::npos) type.resize(nul);
        if (EqualsNoCase(type, "WINNT")) {
          if (major < 5) os_kind_ = 8;
        } else if (EqualsNoCase(type, "LANMANNT")) {
          if (major == 5 && minor == 2) os_kind_ = 20;
          else if (major == 5 && minor == 0) os_kind_ = 13;
          else if (major < 5) os_kind_ = 9;
        } else if (EqualsNoCase(type, "SERVERNT")) {
          if (major == 5 && minor == 2) os_kind_ = 21;
          else if (major == 5 && minor == 0) os_kind_ = 15;
          else if (major < 5) os_kind_ = 10;
        }
      }
      break;
    }
    default:
      return 0;
  }

  // "<service pack> (Build <n>)\n", with the 6a hot fix told apart on version 4.
  std::string sp = vxl::reg::ToUtf8(std::u16string(version_.szCSDVersion));
  char text[256];
  if (major == 4 && sp == "Service Pack 6" &&
      KeyPresent(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Hotfix\\Q246009")) {
    std::snprintf(text, sizeof text, "Service Pack 6a (Build %d)\n", static_cast<int>(version_.dwBuildNumber & 0xFFFF));
  } else {
    std::snprintf(text, sizeof text, "%s (Build %d)\n", sp.c_str(), static_cast<int>(version_.dwBuildNumber & 0xFFFF));
  }
  std::u16string wide = vxl::reg::FromUtf8(text);
  if (wide.size() > 127) wide.resize(127);
  std::memcpy(sp_text_, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return 0;
}

void CSystemInfo::DetectExchange() {
  struct Version {
    const char16_t* key;
    DWORD flag;
  };
  static const Version kVersions[] = {
      {u"Software\\Microsoft\\ExchangeServer\\v14", kExchange2010},
      {u"Software\\Microsoft\\Exchange\\v8.0", kExchange2007},
  };
  for (const auto& v : kVersions) {
    if (!KeyPresent(v.key)) continue;
    exchange_flags_ = v.flag;
    std::u16string base(v.key);
    if (KeyPresent(base + u"\\EdgeTransportRole")) exchange_flags_ |= kExchangeEdgeRole;
    if (KeyPresent(base + u"\\HubTransportRole")) exchange_flags_ |= kExchangeHubRole;
    if (KeyPresent(base + u"\\MailboxRole")) exchange_flags_ |= kExchangeMailboxRole;
    return;
  }
  exchange_flags_ = kExchangeNone;
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Microsoft\\Exchange\\Setup", 0, KEY_QUERY_VALUE, &k)) return;
  DWORD type = 0, value = 0, size = sizeof value;
  LSTATUS rc = RegQueryValueExW(k, u"Services version", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(k);
  if (rc != ERROR_SUCCESS || type != REG_DWORD || size != sizeof value) return;
  if (value == 60) exchange_flags_ = kExchange2000;
  else if (value == 65) exchange_flags_ = kExchange2003;
}
