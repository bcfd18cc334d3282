// Convenience calls and text conversion of the registry layer.
#include <cstring>

#include "registry/registry.h"
#include "win/runtime_root.h"

namespace vxl {
namespace reg {

// Turns one-shot reads and writes of typed values, named by hive and path, into the handle-based
// registry calls. Writers encode their value to bytes and pass through SetRaw, which creates a
// missing key; readers pass through GetRaw, and the typed ones then answer ERROR_INVALID_DATA when
// the stored type or size does not fit. No state is kept between calls, and a handle opened here
// is closed before the method returns.
std::string DatabasePath() { return RootPath("var/lib/registry.db"); }

namespace {

// Creating the key and storing the value are two transactions. If another process deletes the key
// between them, RegSetValueExW answers ERROR_KEY_DELETED and nothing is stored.
LSTATUS SetRaw(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD type,
               const void* data, size_t size, REGSAM view) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr);
  if (rc) return rc;
  rc = RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  RegCloseKey(k);
  return rc;
}

// Tries the single look-up, then a query into a stack buffer, then a size query with a sized read:
// a 300-byte value that gets past the first step answers ERROR_MORE_DATA at the second and goes on
// to the loop.
LSTATUS GetRaw(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD* type,
               std::vector<BYTE>* data, REGSAM view) {
  // A value that is there is read by one look-up; anything else (a handle of
  // the caller's, a missing key or value) takes the calls below, which say
  // which of them it is.
  if (ReadValueOnce(hive, path, name, KEY_READ | view, type, data) == ERROR_SUCCESS) return ERROR_SUCCESS;
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | view, &k);
  if (rc) return rc;
  // Most values fit a small buffer: one query then does.
  BYTE small[256];
  DWORD got = sizeof small;
  rc = RegQueryValueExW(k, name.c_str(), nullptr, type, small, &got);
  if (rc == ERROR_SUCCESS) {
    data->assign(small, small + got);
    RegCloseKey(k);
    return rc;
  }
  if (rc != ERROR_MORE_DATA) {
    RegCloseKey(k);
    return rc;
  }
  for (int attempt = 0; attempt < 8; ++attempt) {  // the value may grow between the two calls
    DWORD size = 0;
    rc = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
    if (rc) break;
    data->assign(size, 0);
    // An empty value has no buffer, and a null pointer would make this another size query. With
    // the address of size and a capacity of 0 nothing is written, and a value that has grown
    // meanwhile answers ERROR_MORE_DATA and is tried again.
    rc = RegQueryValueExW(k, name.c_str(), nullptr, type, size ? data->data() : reinterpret_cast<BYTE*>(&size), &size);
    if (rc != ERROR_MORE_DATA) {
      // The value may also have shrunk since the size query, so the unused zero bytes are cut off.
      if (!rc) data->resize(size);
      break;
    }
  }
  RegCloseKey(k);
  return rc;
}

}  // namespace

LSTATUS SetString(HKEY hive, const std::u16string& path, const std::u16string& name,
                  const std::u16string& value, REGSAM view, DWORD type) {
  // The final NUL is stored with the text: "ab" takes (2 + 1) * 2 = 6 bytes.
  return SetRaw(hive, path, name, type, value.c_str(), (value.size() + 1) * sizeof(char16_t), view);
}

LSTATUS SetDword(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD value, REGSAM view) {
  return SetRaw(hive, path, name, REG_DWORD, &value, sizeof value, view);
}

LSTATUS SetQword(HKEY hive, const std::u16string& path, const std::u16string& name, ULONGLONG value,
                 REGSAM view) {
  return SetRaw(hive, path, name, REG_QWORD, &value, sizeof value, view);
}

LSTATUS SetBinary(HKEY hive, const std::u16string& path, const std::u16string& name,
                  const std::vector<BYTE>& value, REGSAM view) {
  return SetRaw(hive, path, name, REG_BINARY, value.data(), value.size(), view);
}

// Packs the strings into one block, each closed by a NUL, with one more NUL at the end: {"a",
// "bc"} gives 6 units or 12 bytes, and an empty list gives a lone NUL. An empty string inside the
// list reads back as its end.
LSTATUS SetMultiString(HKEY hive, const std::u16string& path, const std::u16string& name,
                       const std::vector<std::u16string>& value, REGSAM view) {
  std::u16string all;
  for (auto& s : value) {
    all += s;
    all += u'\0';
  }
  all += u'\0';
  return SetRaw(hive, path, name, REG_MULTI_SZ, all.data(), all.size() * sizeof(char16_t), view);
}

namespace {
// An odd last byte is dropped: 5 bytes give 2 units.
std::u16string AsChars(const std::vector<BYTE>& data) {
  std::u16string s(data.size() / 2, u'\0');
  if (!s.empty()) std::memcpy(&s[0], data.data(), s.size() * 2);
  return s;
}
}  // namespace

LSTATUS GetString(HKEY hive, const std::u16string& path, const std::u16string& name, std::u16string* value,
                  REGSAM view) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS rc = GetRaw(hive, path, name, &type, &data, view);
  if (rc) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  std::u16string s = AsChars(data);
  // The text ends at the first NUL; a value stored without one is taken whole.
  size_t nul = s.find(u'\0');
  if (nul != std::u16string::npos) s.resize(nul);
  *value = s;
  return ERROR_SUCCESS;
}

LSTATUS GetDword(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD* value, REGSAM view) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS rc = GetRaw(hive, path, name, &type, &data, view);
  if (rc) return rc;
  // RegSetValueExW stores any byte count under any type, so the size is checked before the copy.
  if (type != REG_DWORD || data.size() != sizeof(DWORD)) return ERROR_INVALID_DATA;
  std::memcpy(value, data.data(), sizeof(DWORD));
  return ERROR_SUCCESS;
}

LSTATUS GetQword(HKEY hive, const std::u16string& path, const std::u16string& name, ULONGLONG* value,
                 REGSAM view) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS rc = GetRaw(hive, path, name, &type, &data, view);
  if (rc) return rc;
  if (type != REG_QWORD || data.size() != sizeof(ULONGLONG)) return ERROR_INVALID_DATA;
  std::memcpy(value, data.data(), sizeof(ULONGLONG));
  return ERROR_SUCCESS;
}

// Accepts a value of any type and reports the type for the caller to judge. GetRaw fills *value
// directly, so its former content may be gone after a failure.
LSTATUS GetBinary(HKEY hive, const std::u16string& path, const std::u16string& name, std::vector<BYTE>* value,
                  DWORD* type, REGSAM view) {
  DWORD t = 0;
  LSTATUS rc = GetRaw(hive, path, name, &t, value, view);
  if (!rc && type) *type = t;
  return rc;
}

LSTATUS GetMultiString(HKEY hive, const std::u16string& path, const std::u16string& name,
                       std::vector<std::u16string>* value, REGSAM view) {
  DWORD type = 0;
  std::vector<BYTE> data;
  LSTATUS rc = GetRaw(hive, path, name, &type, &data, view);
  if (rc) return rc;
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  std::u16string s = AsChars(data);
  value->clear();
  size_t start = 0;
  while (start < s.size()) {
    size_t nul = s.find(u'\0', start);
    // A last string without its NUL still counts and runs to the end of the data.
    if (nul == std::u16string::npos) nul = s.size();
    if (nul == start) break;  // the empty string ends the list
    value->push_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return ERROR_SUCCESS;
}

bool KeyExists(HKEY hive, const std::u16string& path, REGSAM view) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | view, &k)) return false;
  RegCloseKey(k);
  return true;
}

LSTATUS CreateKey(HKEY hive, const std::u16string& path, REGSAM view) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &k, nullptr);
  if (!rc) RegCloseKey(k);
  return rc;
}

// RegDeleteTreeW takes no view flags, so the 32-bit view has to come from a handle on the parent.
// For "Software\Vendor" the parent "Software" opens as software\wow6432node, and "Vendor" is
// deleted below it.
LSTATUS DeleteTree(HKEY hive, const std::u16string& path, REGSAM view) {
  if (path.empty()) return RegDeleteTreeW(hive, nullptr);
  if (view & KEY_WOW64_32KEY) {
    HKEY k = nullptr;
    // Resolve the view through a handle, then delete below it.
    std::u16string parent, leaf = path;
    size_t pos = path.rfind(u'\\');
    if (pos != std::u16string::npos) {
      parent = path.substr(0, pos);
      leaf = path.substr(pos + 1);
    }
    LSTATUS rc = RegOpenKeyExW(hive, parent.c_str(), 0, KEY_ALL_ACCESS | view, &k);
    if (rc) return rc;
    rc = RegDeleteTreeW(k, leaf.c_str());
    RegCloseKey(k);
    return rc;
  }
  return RegDeleteTreeW(hive, path.c_str());
}

LSTATUS SubKeys(HKEY hive, const std::u16string& path, std::vector<std::u16string>* names, REGSAM view) {
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | view, &k);
  if (rc) return rc;
  names->clear();
  for (DWORD i = 0;; ++i) {
    char16_t buf[256];
    // Key components have at most 255 units, so 256 leaves room for the NUL. The call replaces n
    // with the name's length, so it is set again in each round.
    DWORD n = 256;
    rc = RegEnumKeyExW(k, i, buf, &n, nullptr, nullptr, nullptr, nullptr);
    if (rc) break;
    names->emplace_back(buf, n);
  }
  RegCloseKey(k);
  return rc == ERROR_NO_MORE_ITEMS ? ERROR_SUCCESS : rc;
}

}  // namespace reg
}  // namespace vxl
