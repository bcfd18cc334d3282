/*
 * Reads twelve named texts from a file's version resource and keeps them by index, in a narrow and
 * a wide variant. Both Load methods fetch the resource block and hand LoadTable a query over it;
 * GetValue then answers from the map. The narrow variant also normalizes the texts, the wide one
 * keeps them as they are.
 */
#include "engine/version_strings.h"

#include <cstdio>
#include <vector>

#include "win/versioninfo.h"

namespace {

// The position is the index callers pass to GetValue, so reordering the names changes what each
// index returns.
const char* const kNames[12] = {"Comments",        "InternalName", "ProductName",     "CompanyName",
                                "LegalCopyright",  "ProductVersion", "FileDescription", "LegalTrademarks",
                                "PrivateBuild",    "FileVersion",  "OriginalFilename", "SpecialBuild"};

// Widens byte by byte, which is right for ASCII only; the query paths built here are ASCII.
std::u16string Widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

// The twelve values of the first translation's string table, through the query of
// one character family; a value not found gives the empty text.
template <class Text, class Query>
void LoadTable(std::map<int32_t, Text>* values, Query query) {
  void* p = nullptr;
  UINT len = 0;
  // Without a translation table there is no string table to choose: the map stays empty.
  if (!query("\\VarFileInfo\\Translation", &p, &len) || len < 4) return;
  const uint8_t* t = static_cast<const uint8_t*>(p);
  // Two little-endian words, language then code page, taken from the first pair alone. Bytes 09 04
  // B0 04 give the table name "040904b0".
  unsigned lang = t[0] | (t[1] << 8), cp = t[2] | (t[3] << 8);
  for (int i = 0; i < 12; ++i) {
    char sub[96];
    std::snprintf(sub, sizeof sub, "\\StringFileInfo\\%04x%04x\\%s", lang, cp, kNames[i]);
    Text value;
    // The text is copied up to its terminator, since `p` points into the caller's block, which is
    // gone once Load returns.
    if (query(sub, &p, &len) && p) value = static_cast<const typename Text::value_type*>(p);
    (*values)[i] = value;
  }
}

// If the file has no readable version resource, the values stay as they were before the call.
void FileVersionStrings::Load(const std::string& path) {
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(path.c_str(), &handle);
  if (size == 0) return;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoA(path.c_str(), handle, size, block.data())) return;
  std::map<int32_t, std::string> raw;
  LoadTable(&raw, [&](const char* sub, void** p, UINT* len) { return VerQueryValueA(block.data(), sub, p, len); });
  for (auto& kv : raw) {
    std::string cleaned;
    for (char c : kv.second) {
      if (c == ' ') continue;
      cleaned += c == ',' ? '.' : c;
    }
    values_[kv.first] = cleaned;
  }
}

// An unknown index, a failed Load and a value that is really empty all give the same empty text.
std::string FileVersionStrings::GetValue(int32_t index) const {
  auto it = values_.find(index);
  return it == values_.end() ? std::string() : it->second;
}

void FileVersionStringsW::Load(const std::u16string& folder, const std::u16string& name) {
  std::u16string path = folder + u"/" + name;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (size == 0) return;
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(path.c_str(), handle, size, block.data())) return;
  LoadTable(&values_, [&](const char* sub, void** p, UINT* len) {
    return VerQueryValueW(block.data(), Widen(sub).c_str(), p, len);
  });
}

std::u16string FileVersionStringsW::GetValue(int32_t index) const {
  auto it = values_.find(index);
  return it == values_.end() ? std::u16string() : it->second;
}
