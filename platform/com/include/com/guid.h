// GUIDs: the 16-byte identifier, its braced upper-case text form and parsing.
#pragma once

#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

#include "com/base.h"

struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Orders by fields, as the text form sorts.
bool operator<(const GUID& a, const GUID& b);

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
inline bool IsEqualIID(REFIID a, REFIID b) { return a == b; }
inline bool IsEqualCLSID(REFCLSID a, REFCLSID b) { return a == b; }

inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

namespace vxl {
namespace com {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper-case hex.
std::string GuidToString(const GUID& g);
std::u16string GuidToWString(const GUID& g);
// Parses the braced form (hex digits of either case). False on anything else.
bool GuidFromString(const std::string& text, GUID* out);
bool GuidFromString(const std::u16string& text, GUID* out);
// A fresh random GUID (version 4).
GUID NewGuid();

}  // namespace com
}  // namespace vxl

// Writes the braced form with its terminating zero; returns the characters
// written including the zero, or 0 when cchMax is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax);
// Braced form to GUID; CO_E_CLASSSTRING / E_INVALIDARG on bad text.
HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid);
HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid);
HRESULT CoCreateGuid(GUID* pguid);

namespace std {
template <>
struct hash<GUID> {
  size_t operator()(const GUID& g) const noexcept {
    unsigned char b[16];
    std::memcpy(b, &g, 16);
    size_t h = 1469598103934665603ull;
    for (unsigned char c : b) h = (h ^ c) * 1099511628211ull;
    return h;
  }
};
}  // namespace std
