// Registry access of the installer: every call names its view (true: the 32-bit
// view, false: the native view), logs its call at INFO and its failures at WARNING in
// the scope "UTILS", and answers the Win32 code of the call that failed (0 on success).
#pragma once

#include <functional>
#include <vector>

#include "instutils/strings.h"
#include "registry/registry.h"

namespace setup {

wstr RegistryHiveName(HKEY hive);
wstr RegistryTypeName(DWORD type);
// Access rights of the three kinds of operation in a view.
REGSAM RegistryReadRights(bool wow6432);
REGSAM RegistryWriteRights(bool wow6432);
REGSAM RegistryDeleteRights(bool wow6432);

LONG RegistrySetValue(HKEY hive, const wstr& subkey, const wstr& name, DWORD type,
                      const std::vector<BYTE>& data, bool wow6432);
LONG RegistrySetValue(HKEY hive, const wstr& subkey, const wstr& name, const wstr& text,
                      bool expandable, bool wow6432);
LONG RegistrySetPowerShellFailFlag(const wstr& subkey);
LONG RegistryGetValue(HKEY hive, const wstr& subkey, const wstr& name, DWORD* type,
                      std::vector<BYTE>* data, bool wow6432);
LONG RegistryGetValue(HKEY hive, const wstr& subkey, const wstr& name, wstr* text, bool wow6432);
LONG RegistryGetFlavour(DWORD* number, bool wow6432);
LONG RegistryDeleteKey(const wstr& subkey, bool wow6432);
void RegistryDeleteTree(HKEY hive, const wstr& subkey, bool wow6432);
LONG RegistryDeleteValue(const wstr& subkey, const wstr& name, bool wow6432);
// Subkeys of the setup branch; the callback answers true to stop.
LONG RegistryEnumKeys(bool wow6432, const std::function<bool(const wstr&)>& callback);
bool RegistryIsKeyExist(HKEY hive, const wstr& subkey, bool wow6432);
bool RegistryIsValueExist(const wstr& subkey, const wstr& name, bool wow6432);

// "SOFTWARE\Vexlor\Setup".
extern const wstr kSetupRegistryBranch;

}  // namespace setup
