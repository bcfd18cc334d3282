#include "events/central_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits.h>

#include "events/notifier.h"
#include "registry/registry.h"
#include "support/singleton.h"
#include "support/string_helpers.h"
#include "support/trace.h"

namespace QVN {

namespace {

const char16_t kLogFile[] = u"CentralLink";
const char16_t kAgentKey[] = u"SOFTWARE\\Norvik\\Fleetcenter\\Vexlor (R) Fleet Agent\\Settings";

std::string Narrow(const std::u16string& s) {
  return StringHelpers::ConvertToNarrow(s, StringHelpers::GetUtf8Locale(), '?');
}
std::u16string Wide(const std::string& s) { return StringHelpers::ConvertToWide(s, StringHelpers::GetUtf8Locale()); }

// Loads a library file only when it may be trusted; throws CDynamicLibraryEx 1 otherwise.
void LoadTrusted(CDynamicLibrary& library, const std::string& path) {
  std::string reason;
  if (path.empty() || path[0] != '/') {
    CDynamicLibraryExImpl(0).Raise(1);
  }
  if (!IsTrustedLibraryFile(path, &reason)) {
    WriteLog0(kLogFile, __LINE__, u"The library " + Wide(path) + u" is refused: " + Wide(reason));
    CDynamicLibraryExImpl(0).Raise(1);
  }
  library.Load(path);
}

}  // namespace

bool IsTrustedLibraryFile(const std::string& path, std::string* reason) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) {
    *reason = "the file does not exist";
    return false;
  }
  struct stat st {};
  if (::stat(resolved, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    *reason = "it belongs to another account (uid " + std::to_string(st.st_uid) + ")";
    return false;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    *reason = "other accounts can write it";
    return false;
  }
  return true;
}

const ExchangeSetting kExchangeTable[kExchangeSettings] = {
    {"Antivirus", "AntivirusIncurableAction", ExchangeSetting::kInt},
    {"Antivirus", "AntivirusCurableAction", ExchangeSetting::kInt},
    {"Antivirus", "AntivirusSuspiciousAction", ExchangeSetting::kInt},
    {"Antispam", "AntispamEnable", ExchangeSetting::kBool},
    {"Antispam", "AntispamBWLEnable", ExchangeSetting::kBool},
    {"Antispam", "AntispamDefaultAction", ExchangeSetting::kInt},
    {"Antispam", "AntispamExactlyAction", ExchangeSetting::kInt},
    {"Antispam", "AntispamProbablyAction", ExchangeSetting::kInt},
    {"Antispam", "AntispamRedirectAddress", ExchangeSetting::kText},
    {"Antispam", "AntispamSubjectPrefix", ExchangeSetting::kText},
    {"Antispam", "AntispamBWL", ExchangeSetting::kText},
    {"Scanner", "ScannerActionsDialer", ExchangeSetting::kInt},
    {"Scanner", "ScannerActionsAdware", ExchangeSetting::kInt},
    {"Scanner", "ScannerActionsHacktool", ExchangeSetting::kInt},
    {"Scanner", "ScannerActionsJoke", ExchangeSetting::kInt},
    {"Scanner", "ScannerActionsRiskware", ExchangeSetting::kInt},
    {"Scanner", "ScannerUseHeuristic", ExchangeSetting::kBool},
    {"Scanner", "ScannerCheckArchives", ExchangeSetting::kBool},
    {"Scanner", "ScannerCheckContainers", ExchangeSetting::kBool},
    {"Scanner", "ScannerTreatPswrdArchivesAsBad", ExchangeSetting::kBool},
};

// ---- the IPC link ------------------------------------------------------------------------

std::array<unsigned char, 160> StatisticsRecord(std::int32_t verdict, std::int32_t action, std::uint32_t r1,
                                                std::uint32_t r2) {
  std::array<unsigned char, 160> rec{};
  auto put64 = [&](std::size_t off, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) rec[off + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  auto put32 = [&](std::size_t off, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) rec[off + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put32(0, 0xFEEDF001u);
  put32(4, 433);
  put64(8, 1);
  put64(16, verdict == 1 ? 1 : 0);
  put64(32, verdict == 2 ? 1 : 0);
  put64(80, (verdict == 3 ? 1 : 0) + (action == 3 ? 1 : 0));
  put64(88, action == 1 ? 1 : 0);
  put64(104, action == 0 ? 1 : 0);
  put64(120, action == 5 ? 1 : 0);
  put64(136, verdict == 5 ? 1 : 0);
  put64(144, 150000000u + (r1 % 150000000u));
  put64(152, 3u * (r2 % 15u) + 3u);
  return rec;
}

std::int32_t VirusEventType(std::int32_t virusType) {
  switch (virusType) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 5;
    case 5: return 6;
    case 6: return 7;
    case 7: return 8;
    case 8: return 9;
    default: return -1;
  }
}

std::int32_t VirusEventAction(std::int32_t action) {
  switch (action) {
    case 0: return 0x400;
    case 1: return 0x200;
    case 2: return 0x800;
    case 3: return 0x8;
    case 5: return 0x1000000;
    default: return action;
  }
}

std::int32_t TranslateIpcResult(std::int32_t r) {
  switch (r) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    case 5: return 4;
    case 7: return 5;
    case -8: return 6;
    case -9999: return -9999;
    default: return 7;
  }
}

std::string ConsoleConfigText(const std::string& component, const std::string& url) {
  return "[" + component + "]\nAdminURL=" + url + "\n\n";
}

CHQInfoSenderImpl::~CHQInfoSenderImpl() {
  std::lock_guard<std::mutex> lk(m_lock);
  try {
    m_ipc.Destroy();
  } catch (...) {
  }
}

std::string CHQInfoSenderImpl::LibraryPath() {
  std::u16string home;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, kAgentKey, u"Home", &home) != ERROR_SUCCESS &&
      vxl::reg::GetString(HKEY_LOCAL_MACHINE, kAgentKey, u"Home", &home, KEY_WOW64_64KEY) != ERROR_SUCCESS)
    return std::string();
  std::string folder = Narrow(home);
  folder = folder.substr(0, folder.find('\0'));
  if (folder.size() >= 260) folder.resize(259);
  return folder.empty() ? std::string() : folder + "/libipcbridge.so";
}

void CHQInfoSenderImpl::Initialize(std::int32_t appCode) {
  try {
    if (m_library.IsLoaded()) return;
    LoadTrusted(m_library, LibraryPath());
    m_putStat = reinterpret_cast<PutStatFn>(m_library.GetSymbol("vxl_component_put_stat"));
    m_freeMemory = reinterpret_cast<FreeMemoryFn>(m_library.GetSymbol("vxl_free_memory"));
    m_putCfg = reinterpret_cast<PutCfgFn>(m_library.GetSymbol("vxl_component_put_cfg"));
    m_requestCfg = reinterpret_cast<RequestCfgFn>(m_library.GetSymbol("vxl_component_request_cfg"));
    m_version = reinterpret_cast<VersionFn>(m_library.GetSymbol("vxl_component_version"));
    m_virusEvent = reinterpret_cast<VirusEventFn>(m_library.GetSymbol("vxl_component_virus_event"));
    auto dtor = reinterpret_cast<CIPCHandle::DestroyFn>(m_library.GetSymbol("vxl_component_dtor"));
    auto ctor = reinterpret_cast<CIPCHandle::CreateFn>(m_library.GetSymbol("vxl_component_ctor"));
    std::lock_guard<std::mutex> lk(m_lock);
    m_ipc.Create(ctor, dtor, static_cast<std::uint32_t>(appCode));
  } catch (...) {
    // The link stays as far as it got; its calls answer that.
  }
}

template <class F>
std::int32_t CHQInfoSenderImpl::Call(F f) {
  try {
    unsigned char context[96];
    std::lock_guard<std::mutex> lk(m_lock);
    m_ipc.GetContext(context);
    return TranslateIpcResult(f(context));
  } catch (...) {
    return kIpcFailed;
  }
}

std::int32_t CHQInfoSenderImpl::SendVersion(std::uint32_t component, std::uint32_t engine,
                                            const std::u16string& user) {
  if (!m_version) return kIpcNotBound;
  const std::string u = Narrow(user);
  return Call([&](void* c) { return m_version(c, component, engine, u.c_str()); });
}

std::int32_t CHQInfoSenderImpl::SendConsoleUrl(const std::u16string& component, const std::u16string& url) {
  if (!m_putCfg) return kIpcNotBound;
  const std::string text = ConsoleConfigText(Narrow(component), Narrow(url));
  return Call([&](void* c) { return m_putCfg(c, text.c_str(), static_cast<std::uint32_t>(text.size())); });
}

std::int32_t CHQInfoSenderImpl::SendStatistics(std::int32_t verdict, std::int32_t action) {
  if (!m_putStat) return kIpcNotBound;
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const std::uint32_t r2 = static_cast<std::uint32_t>(std::rand());
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  const std::uint32_t r1 = static_cast<std::uint32_t>(std::rand());
  const auto record = StatisticsRecord(verdict, action, r1, r2);
  return Call([&](void* c) { return m_putStat(c, record.data()); });
}

std::int32_t CHQInfoSenderImpl::SendVirusEvent(const std::u16string& object, const std::u16string& viruses,
                                               std::int32_t virusType, std::int32_t action,
                                               const std::u16string& source, const std::u16string& user) {
  if (!m_virusEvent) return kIpcNotBound;
  const std::string o = Narrow(object), v = Narrow(viruses), u = Narrow(user), s = Narrow(source);
  const std::int32_t type = VirusEventType(virusType), code = VirusEventAction(action);
  return Call([&](void* c) { return m_virusEvent(c, o.c_str(), v.c_str(), u.c_str(), s.c_str(), type, code); });
}

// ---- the management-client link ----------------------------------------------------------

std::string CHQInfoSenderCNX9Impl::LibraryPath() {
  std::u16string folder = GetSetupInstallFolder();
  if (folder.empty()) {
    // A failed read is recorded: the link is not loaded then, and its calls answer so.
    try {
      folder = tvk::singleton<CMBApplicationSettings>::instance().ProductInstallPath.GetWString();
    } catch (const std::exception& e) {
      WriteLog0(kLogFile, __LINE__, u"The install folder cannot be read: " + Wide(e.what()));
    } catch (...) {
      WriteLog0(kLogFile, __LINE__, u"The install folder cannot be read");
    }
    if (folder.empty()) WriteLog0(kLogFile, __LINE__, u"No install folder: the management-client link is not loaded");
  }
  return folder.empty() ? std::string() : Narrow(folder) + "/libmgmtlink.so";
}

void CHQInfoSenderCNX9Impl::Initialize() {
  if (m_library.IsLoaded()) return;
  LoadTrusted(m_library, LibraryPath());
  m_free = reinterpret_cast<cnx9_Free_fn>(m_library.GetSymbol("cnx9_Free"));
  m_disconnect = reinterpret_cast<cnx9_Disconnect_fn>(m_library.GetSymbol("cnx9_Disconnect"));
  m_connect = reinterpret_cast<cnx9_Connect_fn>(m_library.GetSymbol("cnx9_Connect"));
  m_isHQMode = reinterpret_cast<cnx9_IsHQMode_fn>(m_library.GetSymbol("cnx9_IsHQMode"));
  m_sendUrlUtf8 = reinterpret_cast<cnx9_SendUrlUtf8_fn>(m_library.GetSymbol("cnx9_SendUrlUtf8"));
  m_getSettingsChangesBitmask =
      reinterpret_cast<cnx9_GetSettingsChangesBitmask_fn>(m_library.GetSymbol("cnx9_GetSettingsChangesBitmask"));
  for (std::size_t i = 0; i < kExchangeSettings; ++i) {
    m_set[i] = m_library.GetSymbol(std::string("cnx9_Set_") + kExchangeTable[i].name);
    m_get[i] = m_library.GetSymbol(std::string("cnx9_Get_") + kExchangeTable[i].name);
  }
}

void CHQInfoSenderCNX9Impl::ExpectEcho(std::size_t row, const std::string& value) {
  std::lock_guard<std::mutex> lk(m_echoLock);
  m_echo[row].active = true;
  m_echo[row].value = value;
  m_echo[row].until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
}

void CHQInfoSenderCNX9Impl::DropEcho(std::size_t row) {
  std::lock_guard<std::mutex> lk(m_echoLock);
  m_echo[row].active = false;
}

bool CHQInfoSenderCNX9Impl::PassEcho(std::size_t row, const std::string& value) {
  std::lock_guard<std::mutex> lk(m_echoLock);
  Echo& e = m_echo[row];
  if (!e.active) return true;
  if (value == e.value || std::chrono::steady_clock::now() > e.until) {
    e.active = false;
    return true;
  }
  if (IsLogLevelEnabled3())
    WriteLog3(kLogFile, __LINE__,
              Wide(std::string("Not sent to HQ: ") + kExchangeTable[row].name +
                   " is being written from HQ; the store reported its earlier value."));
  return false;
}

std::int32_t CHQInfoSenderCNX9Impl::SetInt(const char* function, std::int32_t value) {
  for (std::size_t i = 0; i < kExchangeSettings; ++i) {
    if (std::string("cnx9_Set_") + kExchangeTable[i].name != function) continue;
    if (!m_set[i] || kExchangeTable[i].kind == ExchangeSetting::kText) return 8;
    if (!PassEcho(i, std::to_string(value))) return 0;
    return reinterpret_cast<SetIntFn>(m_set[i])(value);
  }
  return 8;
}

std::int32_t CHQInfoSenderCNX9Impl::SetText(const char* function, const char* value) {
  for (std::size_t i = 0; i < kExchangeSettings; ++i) {
    if (std::string("cnx9_Set_") + kExchangeTable[i].name != function) continue;
    if (!m_set[i] || kExchangeTable[i].kind != ExchangeSetting::kText) return 8;
    if (!PassEcho(i, value ? value : "")) return 0;
    return reinterpret_cast<SetTextFn>(m_set[i])(value ? value : "");
  }
  return 8;
}

}  // namespace QVN
