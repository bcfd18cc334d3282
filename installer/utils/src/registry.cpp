// Registry access of the installer.
#include "instutils/registry.h"

#include "instutils/log.h"

namespace setup {

const wstr kSetupRegistryBranch = u"SOFTWARE\\Vexlor\\Setup";

namespace {

void Fail(const wstr& call, LONG rc, int level = LOG_WARNING) {
  Log(kScopeUtils, level, call);
  Log(kScopeUtils, level, FormatErrorMessage(rc));
}

wstr Q(const wstr& s) { return u"\"" + s + u"\""; }

// The process-wide depth of RegistryDeleteTree.
int g_delete_depth = 0;

}  // namespace

wstr RegistryHiveName(HKEY hive) {
  auto v = reinterpret_cast<std::uintptr_t>(hive);
  switch (v) {
    case 0x80000000u: return u"HKEY_CLASSES_ROOT";
    case 0x80000001u: return u"HKEY_CURRENT_USER";
    case 0x80000002u: return u"HKEY_LOCAL_MACHINE";
    case 0x80000003u: return u"HKEY_USERS";
    case 0x80000004u: return u"HKEY_PERFORMANCE_DATA";
    case 0x80000005u: return u"HKEY_CURRENT_CONFIG";
    case 0x80000006u: return u"HKEY_DYN_DATA";
    case 0x80000050u: return u"HKEY_PERFORMANCE_TEXT";
    case 0x80000060u: return u"HKEY_PERFORMANCE_NLSTEXT";
  }
  return ToString(static_cast<unsigned long long>(v));
}

wstr RegistryTypeName(DWORD type) {
  static const char16_t* names[] = {u"REG_NONE", u"REG_SZ", u"REG_EXPAND_SZ", u"REG_BINARY",
                                    u"REG_DWORD", u"REG_DWORD_BIG_ENDIAN", u"REG_LINK", u"REG_MULTI_SZ",
                                    u"REG_RESOURCE_LIST", u"REG_FULL_RESOURCE_DESCRIPTOR",
                                    u"REG_RESOURCE_REQUIREMENTS_LIST", u"REG_QWORD"};
  if (type < 12) return names[type];
  return ToString(type);
}

// As the installer is the 32-bit one on a 64-bit system, the 32-bit view is asked for
// explicitly (KEY_WOW64_32KEY) and the native one with KEY_WOW64_64KEY.
REGSAM RegistryReadRights(bool wow6432) { return KEY_READ | (wow6432 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY); }
REGSAM RegistryWriteRights(bool wow6432) {
  return KEY_READ | KEY_WRITE | (wow6432 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
}
REGSAM RegistryDeleteRights(bool wow6432) {
  return KEY_READ | KEY_WRITE | DELETE | (wow6432 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY);
}

LONG RegistrySetValue(HKEY hive, const wstr& subkey, const wstr& name, DWORD type,
                      const std::vector<BYTE>& data, bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistrySetValue(" + RegistryHiveName(hive) + u", " + Q(subkey) + u", " + Q(name) + u", " +
          RegistryTypeName(type) + u", ..., " + BoolToString(wow6432) + u")");
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(hive, subkey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, RegistryWriteRights(wow6432),
                            nullptr, &key, nullptr);
  if (rc != 0) {
    Fail(u"System::RegCreateKeyEx failed:", rc);
    return rc;
  }
  rc = RegSetValueExW(key, name.c_str(), 0, type, data.empty() ? nullptr : data.data(),
                      static_cast<DWORD>(data.size()));
  if (rc != 0) Fail(u"System::RegSetValueEx failed:", rc);
  RegCloseKey(key);
  return rc;
}

LONG RegistrySetValue(HKEY hive, const wstr& subkey, const wstr& name, const wstr& text, bool expandable,
                      bool wow6432) {
  std::vector<BYTE> data((text.size() + 1) * 2, 0);
  for (size_t i = 0; i < text.size(); ++i) {
    data[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
    data[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
  }
  return RegistrySetValue(hive, subkey, name, expandable ? REG_EXPAND_SZ : REG_SZ, data, wow6432);
}

LONG RegistrySetPowerShellFailFlag(const wstr& subkey) {
  return RegistrySetValue(HKEY_LOCAL_MACHINE, subkey, u"powershell_fail_flag", REG_DWORD, {1, 0, 0, 0}, false);
}

LONG RegistryGetValue(HKEY hive, const wstr& subkey, const wstr& name, DWORD* type, std::vector<BYTE>* data,
                      bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistryGetValue(" + RegistryHiveName(hive) + u", " + Q(subkey) + u", " + Q(name) + u", ..., " +
          BoolToString(wow6432) + u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(hive, subkey.c_str(), 0, RegistryReadRights(wow6432), &key);
  if (rc != 0) {
    Fail(u"System::RegOpenKeyEx failed:", rc);
    return rc;
  }
  DWORD size = 0;
  rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, &size);
  if (rc == 0 || rc == static_cast<LONG>(ERROR_MORE_DATA)) {
    data->assign(size, 0);
    rc = 0;
    if (size != 0) {
      rc = RegQueryValueExW(key, name.c_str(), nullptr, type, data->data(), &size);
      if (rc != 0)
        Fail(u"System::RegQueryValueEx failed:", rc);
      else
        data->resize(size);
    }
  }
  RegCloseKey(key);
  return rc;
}

LONG RegistryGetValue(HKEY hive, const wstr& subkey, const wstr& name, wstr* text, bool wow6432) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = RegistryGetValue(hive, subkey, name, &type, &data, wow6432);
  if (rc == 0 && (type == REG_SZ || type == REG_EXPAND_SZ)) {
    wstr t;
    for (size_t i = 0; i + 1 < data.size(); i += 2) {
      char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
      if (c == 0) break;
      t.push_back(c);
    }
    *text = t;
  }
  return rc;
}

LONG RegistryGetFlavour(DWORD* number, bool wow6432) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LONG rc = RegistryGetValue(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvik\\Fleetcenter", u"Flavour", &type, &data, wow6432);
  if (rc == 0 && type == REG_DWORD && data.size() >= 4)
    *number = data[0] | (data[1] << 8) | (data[2] << 16) | (static_cast<DWORD>(data[3]) << 24);
  return rc;
}

LONG RegistryDeleteKey(const wstr& subkey, bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistryDeleteKey(HKEY_LOCAL_MACHINE, " + Q(subkey) + u", " + BoolToString(wow6432) + u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, RegistryDeleteRights(wow6432), &key);
  if (rc != 0) {
    Fail(u"System::RegOpenKeyEx failed:", rc);
    return rc;
  }
  rc = RegDeleteKeyW(key, u"");
  if (rc != 0) Fail(u"System::RegDeleteKey failed:", rc);
  RegCloseKey(key);
  return rc;
}

void RegistryDeleteTree(HKEY hive, const wstr& subkey, bool wow6432) {
  struct Depth {
    Depth() { ++g_delete_depth; }
    ~Depth() { --g_delete_depth; }
  } depth;
  if (g_delete_depth == 1)
    Log(kScopeUtils, LOG_INFO,
        u"RegistryDeleteTree(" + RegistryHiveName(hive) + u", " + Q(subkey) + u", " + BoolToString(wow6432) + u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(hive, subkey.c_str(), 0, RegistryDeleteRights(wow6432), &key);
  if (rc != 0) {
    Fail(u"System::RegOpenKeyEx failed:", rc);
    return;
  }
  // Each round removes the subkey at the index; one that cannot be removed (its own
  // call has logged why) is stepped past.
  DWORD index = 0;
  while (true) {
    char16_t name[512];
    DWORD len = 512;
    if (RegEnumKeyExW(key, index, name, &len, nullptr, nullptr, nullptr, nullptr) != 0) break;
    wstr child(name, len);
    RegistryDeleteTree(key, child, wow6432);
    HKEY still = nullptr;
    if (RegOpenKeyExW(key, child.c_str(), 0, RegistryReadRights(wow6432), &still) == 0) {
      RegCloseKey(still);
      ++index;
    }
  }
  rc = RegDeleteKeyW(key, u"");
  if (rc != 0) Fail(u"System::RegDeleteKey failed:", rc);
  RegCloseKey(key);
}

LONG RegistryDeleteValue(const wstr& subkey, const wstr& name, bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistryDeleteValue(HKEY_LOCAL_MACHINE, " + Q(subkey) + u", " + Q(name) + u", " + BoolToString(wow6432) +
          u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, RegistryWriteRights(wow6432), &key);
  if (rc != 0) {
    Fail(u"System::RegOpenKeyEx failed:", rc);
    return rc;
  }
  rc = RegDeleteValueW(key, name.c_str());
  if (rc != 0) Fail(u"System::RegDeleteValue failed:", rc);
  RegCloseKey(key);
  return rc;
}

LONG RegistryEnumKeys(bool wow6432, const std::function<bool(const wstr&)>& callback) {
  const wstr& branch = kSetupRegistryBranch;
  Log(kScopeUtils, LOG_INFO,
      u"RegistryEnumKeys(HKEY_LOCAL_MACHINE, " + Q(branch) + u", ..., " + BoolToString(wow6432) + u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, branch.c_str(), 0, RegistryReadRights(wow6432), &key);
  if (rc == static_cast<LONG>(ERROR_FILE_NOT_FOUND)) {
    Log(kScopeUtils, LOG_WARNING, branch + u" registry key does not exist.");
    return rc;
  }
  if (rc != 0) {
    Log(kScopeUtils, LOG_ERROR, u"Cannot open " + branch + u" registry key.");
    Log(kScopeUtils, LOG_ERROR, FormatErrorMessage(rc));
    return rc;
  }
  for (DWORD i = 0;; ++i) {
    char16_t name[256];
    DWORD len = 256;
    rc = RegEnumKeyExW(key, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc != 0) break;
    if (callback(wstr(name, len))) {
      rc = 0;
      break;
    }
  }
  RegCloseKey(key);
  return rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS) ? 0 : rc;
}

bool RegistryIsKeyExist(HKEY hive, const wstr& subkey, bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistryIsKeyExist(" + RegistryHiveName(hive) + u", " + Q(subkey) + u", " +
          (wow6432 ? u"wow6432 node" : u"native node") + u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(hive, subkey.c_str(), 0, RegistryReadRights(wow6432), &key);
  if (rc == 0) {
    RegCloseKey(key);
    return true;
  }
  if (rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) Fail(u"System::RegOpenKeyEx failed:", rc);
  return false;
}

bool RegistryIsValueExist(const wstr& subkey, const wstr& name, bool wow6432) {
  Log(kScopeUtils, LOG_INFO,
      u"RegistryIsValueExist(HKEY_LOCAL_MACHINE, " + Q(subkey) + u", " + Q(name) + u", " + BoolToString(wow6432) +
          u")");
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey.c_str(), 0, RegistryReadRights(wow6432), &key);
  if (rc != 0) {
    if (rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) Fail(u"System::RegOpenKeyEx failed:", rc);
    return false;
  }
  rc = RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr);
  RegCloseKey(key);
  if (rc != 0 && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND)) Fail(u"System::RegQueryValueEx failed:", rc);
  return rc == 0;
}

}  // namespace setup
