// The system registry: hives, keys and typed values, kept in one SQLite file below
// the runtime root (<root>/var/lib/registry.db) and shared by every process of the
// system. The calls keep the usual Win32 shape over UTF-16 names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"
#include "win/utf8.h"

struct HKEY__;
typedef HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef LONG LSTATUS;
typedef DWORD REGSAM;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<std::uintptr_t>(0x80000002u)))

// Value types.
constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD REG_QWORD = 11;

// Access rights and view flags.
constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr REGSAM KEY_NOTIFY = 0x0010;
constexpr REGSAM KEY_CREATE_LINK = 0x0020;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_EXECUTE = KEY_READ;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
constexpr REGSAM DELETE = 0x00010000;

// Options and dispositions of RegCreateKeyExW.
constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr DWORD ERROR_KEY_DELETED = 1018;
constexpr DWORD ERROR_BADKEY = 1010;

struct REG_FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

// Names are case-insensitive (ASCII letters), kept with the case they were created
// with. A key's values enumerate in creation order, its subkeys in name order.
//
// Views: with KEY_WOW64_32KEY, HKLM "Software\..." and everything under HKCR are
// redirected to their "Wow6432Node" subkey; other keys are shared by both views.
// KEY_WOW64_64KEY (or neither flag) names the native view.
LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass,
                        DWORD dwOptions, REGSAM samDesired, void* lpSecurityAttributes,
                        PHKEY phkResult, DWORD* lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
// The narrow form: the subkey's name in UTF-8.
LSTATUS RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                      PHKEY phkResult);
LSTATUS RegCloseKey(HKEY hKey);

// Size rules: lpData null with lpcbData set answers the size; a buffer smaller than the
// value answers ERROR_MORE_DATA (234) with the needed size in *lpcbData; a missing value
// answers ERROR_FILE_NOT_FOUND (2).
LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD* lpReserved, DWORD* lpType,
                         BYTE* lpData, DWORD* lpcbData);
LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
                       const BYTE* lpData, DWORD cbData);
LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED when it has some).
LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);
// Deletes the subkey with everything below it; with a null or empty subkey, deletes the
// values and subkeys of hKey itself and keeps the key.
LSTATUS RegDeleteTreeW(HKEY hKey, LPCWSTR lpSubKey);

// Enumeration answers ERROR_NO_MORE_ITEMS (259) past the end, ERROR_MORE_DATA when the
// name (counted in characters, with room for the final NUL) or the data does not fit.
LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD* lpcchName,
                      DWORD* lpReserved, LPWSTR lpClass, DWORD* lpcchClass,
                      REG_FILETIME* lpftLastWriteTime);
LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, DWORD* lpcchValueName,
                      DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                         DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                         DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                         DWORD* lpcbSecurityDescriptor, REG_FILETIME* lpftLastWriteTime);

namespace vxl {
namespace reg {

// The file that holds the registry of the current runtime root.
std::string DatabasePath();
// The value `name` of the key `path` under a predefined hive, read in one
// look-up; ERROR_SUCCESS only when the value is there (any other answer says
// nothing about why: open the key and query it to know).
LSTATUS ReadValueOnce(HKEY hive, const std::u16string& path, const std::u16string& name, REGSAM sam,
                      DWORD* type, std::vector<BYTE>* data);

// Convenience layer over the calls above (hive + path + view flags). Each answers
// the Win32 code of the call that failed, ERROR_SUCCESS on success.
LSTATUS SetString(HKEY hive, const std::u16string& path, const std::u16string& name,
                  const std::u16string& value, REGSAM view = 0, DWORD type = REG_SZ);
LSTATUS SetDword(HKEY hive, const std::u16string& path, const std::u16string& name,
                 DWORD value, REGSAM view = 0);
LSTATUS SetQword(HKEY hive, const std::u16string& path, const std::u16string& name,
                 ULONGLONG value, REGSAM view = 0);
LSTATUS SetBinary(HKEY hive, const std::u16string& path, const std::u16string& name,
                  const std::vector<BYTE>& value, REGSAM view = 0);
LSTATUS SetMultiString(HKEY hive, const std::u16string& path, const std::u16string& name,
                       const std::vector<std::u16string>& value, REGSAM view = 0);
// Reads REG_SZ or REG_EXPAND_SZ (no expansion); the final NUL is not part of the result.
LSTATUS GetString(HKEY hive, const std::u16string& path, const std::u16string& name,
                  std::u16string* value, REGSAM view = 0);
LSTATUS GetDword(HKEY hive, const std::u16string& path, const std::u16string& name,
                 DWORD* value, REGSAM view = 0);
LSTATUS GetQword(HKEY hive, const std::u16string& path, const std::u16string& name,
                 ULONGLONG* value, REGSAM view = 0);
LSTATUS GetBinary(HKEY hive, const std::u16string& path, const std::u16string& name,
                  std::vector<BYTE>* value, DWORD* type = nullptr, REGSAM view = 0);
LSTATUS GetMultiString(HKEY hive, const std::u16string& path, const std::u16string& name,
                       std::vector<std::u16string>* value, REGSAM view = 0);
bool KeyExists(HKEY hive, const std::u16string& path, REGSAM view = 0);
LSTATUS CreateKey(HKEY hive, const std::u16string& path, REGSAM view = 0);
LSTATUS DeleteTree(HKEY hive, const std::u16string& path, REGSAM view = 0);
// Names of the direct subkeys, in name order.
LSTATUS SubKeys(HKEY hive, const std::u16string& path, std::vector<std::u16string>* names,
                REGSAM view = 0);

// UTF-8 <-> UTF-16 used by the layer (win/utf8.h; invalid sequences become U+FFFD).
inline std::string ToUtf8(const std::u16string& s) { return vxl::ToUtf8(s); }
inline std::u16string FromUtf8(const std::string& s) { return vxl::FromUtf8(s); }

}  // namespace reg
}  // namespace vxl
