#include "instwizard/product_detection.h"

#include <mutex>
#include <optional>

namespace setup {
namespace {

const wstr kSetupKey = u"SOFTWARE\\Vexlor\\Setup";
const wstr kUninstallKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

REGSAM ViewFlag(RegistryView v) {
  switch (v) {
    case RegistryView::View64: return KEY_WOW64_64KEY;
    case RegistryView::View32: return KEY_WOW64_32KEY;
    default: return 0;
  }
}

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h) RegCloseKey(h);
  }
};

std::mutex g_agent_mutex;
std::function<int()> g_agent_search;
std::optional<int> g_agent_result;

}  // namespace

DWORD EnumerateRegistrySubkeys(const wstr& key, const std::function<bool(const wstr&)>& callback, RegistryView view) {
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | ViewFlag(view), &k.h);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD len = 256;
    rc = RegEnumKeyExW(k.h, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return 0;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (callback(wstr(name, len))) return 0;
  }
}

DWORD EnumerateRegistryValues(const wstr& key, const std::function<bool(const wstr&, DWORD)>& callback,
                              RegistryView view) {
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | ViewFlag(view), &k.h);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  std::vector<char16_t> name(32767);
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(name.size());
    DWORD type = 0;
    rc = RegEnumValueW(k.h, i, name.data(), &len, nullptr, &type, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return 0;
    if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
    if (callback(wstr(name.data(), len), type)) return 0;
  }
}

DWORD ReadRegistryData(const wstr& key, const wstr& value, DWORD* type, std::vector<BYTE>* data) {
  Key k;
  LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &k.h);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  DWORD size = 0;
  rc = RegQueryValueExW(k.h, value.c_str(), nullptr, nullptr, nullptr, &size);
  if (rc != ERROR_SUCCESS) return static_cast<DWORD>(rc);
  data->assign(size, 0);
  if (size == 0) return 0;
  rc = RegQueryValueExW(k.h, value.c_str(), nullptr, type, data->data(), &size);
  if (rc == ERROR_SUCCESS) data->resize(size);
  return static_cast<DWORD>(rc);
}

wstr ReadRegistryValueText(const wstr& key, const wstr& value, DWORD expected_type) {
  DWORD type = 0;
  std::vector<BYTE> data;
  if (ReadRegistryData(key, value, &type, &data) != ERROR_SUCCESS) return wstr();
  if (expected_type == REG_SZ) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) return wstr();
    wstr text;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) break;
      text.push_back(c);
    }
    return text;
  }
  if (expected_type == REG_DWORD) {
    if (type != REG_DWORD || data.size() < 4) return wstr();
    uint32_t v = static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
                 (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
    std::string s = std::to_string(v);
    return wstr(s.begin(), s.end());
  }
  return wstr();
}

namespace Compatibility {

InfoProvider::InfoProvider(std::set<wstr> arp_guids, std::function<bool(const wstr&)> custom_detector)
    : arp_guids_(std::move(arp_guids)), custom_(std::move(custom_detector)) {}

std::vector<ProductInfo> InfoProvider::Detect() {
  std::set<wstr> names;
  EnumerateRegistrySubkeys(kSetupKey, [&](const wstr& n) {
    names.insert(n);
    return false;
  });
  std::vector<ProductInfo> out;
  out.reserve(names.size());
  wstr compatible = ReadRegistryValueText(kSetupKey, u"CompatibleVersion", REG_DWORD);
  for (const wstr& name : names) {
    if (name.empty() || name == u"Vexlor KVD for QRS" || name == u"Features" || name == u"not_optional_reboot_key")
      continue;
    ProductInfo p;
    p.setup = name;
    p.compatibleVersion = compatible;
    wstr settings = kSetupKey + u"\\" + name + u"\\Settings";
    EnumerateRegistryValues(settings, [&](const wstr& value, DWORD type) {
      p.params[value] = ReadRegistryValueText(settings, value, type);
      return false;
    });
    out.push_back(std::move(p));
  }
  for (RegistryView view : {RegistryView::View64, RegistryView::View32})
    EnumerateRegistrySubkeys(kUninstallKey, [&](const wstr& n) {
      if (arp_guids_.count(n)) {
        ProductInfo p;
        p.guid = n;
        out.push_back(std::move(p));
      }
      return false;
    }, view);
  return out;
}

bool InfoProvider::IsCustomDetected(const wstr& id) { return custom_ && custom_(id); }

}  // namespace Compatibility

bool DetectOldAgent(const wstr& product_id) {
  int result;
  {
    std::lock_guard<std::mutex> lock(g_agent_mutex);
    if (!g_agent_result) g_agent_result = g_agent_search ? g_agent_search() : 0;
    result = *g_agent_result;
  }
  if (product_id == u"agent_hq_old") return result == 1 || result == 2;
  if (product_id == u"agent_tqs_old") return result == 3;
  return false;
}

void SetOldAgentSearch(std::function<int()> search) {
  std::lock_guard<std::mutex> lock(g_agent_mutex);
  g_agent_search = std::move(search);
}

void ResetOldAgentSearchForTest() {
  std::lock_guard<std::mutex> lock(g_agent_mutex);
  g_agent_result.reset();
}

void InstallInfoProvider() {
  SetInfoProviderFactory([](const std::set<wstr>& guids) -> std::shared_ptr<IInfoProvider> {
    return std::make_shared<Compatibility::InfoProvider>(guids, DetectOldAgent);
  });
}

}  // namespace setup
