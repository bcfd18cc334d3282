// Convenience calls and text conversion of the registry layer.
#include <cstring>

#include "registry/registry.h"
#include "win/runtime_root.h"

namespace vxl {
namespace reg {

std::string DatabasePath() { return RootPath("var/lib/registry.db"); }

std::string ToUtf8(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string FromUtf8(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    char32_t c;
    size_t len;
    if (b < 0x80) { c = b; len = 1; }
    else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; }
    else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; }
    else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; }
    else { out += char16_t(0xFFFD); ++i; continue; }
    if (i + len > s.size()) { out += char16_t(0xFFFD); break; }
    bool bad = false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char n = static_cast<unsigned char>(s[i + k]);
      if ((n & 0xC0) != 0x80) { bad = true; break; }
      c = (c << 6) | (n & 0x3F);
    }
    if (bad || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) { out += char16_t(0xFFFD); ++i; continue; }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += len;
  }
  return out;
}

namespace {

LSTATUS SetRaw(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD type,
               const void* data, size_t size, REGSAM view) {
  HKEY k = nullptr;
  LSTATUS rc = RegCreateKeyExW(hive, path.c_str(), 0, nullptr, 0, KEY_WRITE | view, nullptr, &k, nullptr);
  if (rc) return rc;
  rc = RegSetValueExW(k, name.c_str(), 0, type, static_cast<const BYTE*>(data), static_cast<DWORD>(size));
  RegCloseKey(k);
  return rc;
}

LSTATUS GetRaw(HKEY hive, const std::u16string& path, const std::u16string& name, DWORD* type,
               std::vector<BYTE>* data, REGSAM view) {
  HKEY k = nullptr;
  LSTATUS rc = RegOpenKeyExW(hive, path.c_str(), 0, KEY_READ | view, &k);
  if (rc) return rc;
  for (int attempt = 0; attempt < 8; ++attempt) {  // the value may grow between the two calls
    DWORD size = 0;
    rc = RegQueryValueExW(k, name.c_str(), nullptr, type, nullptr, &size);
    if (rc) break;
    data->assign(size, 0);
    rc = RegQueryValueExW(k, name.c_str(), nullptr, type, size ? data->data() : reinterpret_cast<BYTE*>(&size), &size);
    if (rc != ERROR_MORE_DATA) {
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
