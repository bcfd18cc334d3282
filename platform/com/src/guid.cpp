/*
 * Converts GUIDs to and from braced hexadecimal text and makes random ones. Formatting happens
 * once in narrow characters and is widened for UTF-16, while one template parses both kinds of
 * text. The COM entry points at the end wrap these functions, adding null checks and HRESULT or
 * length results.
 */
#include "com/guid.h"

#include <cstdio>
#include <random>
#include <tuple>

#include <fcntl.h>
#include <unistd.h>

bool operator<(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1) return a.Data1 < b.Data1;
  if (a.Data2 != b.Data2) return a.Data2 < b.Data2;
  if (a.Data3 != b.Data3) return a.Data3 < b.Data3;
  // Bytes compare as unsigned, and equal GUIDs give false both ways, as the keys of a sorted map
  // must.
  return std::memcmp(a.Data4, b.Data4, sizeof a.Data4) < 0;
}

namespace vxl {
namespace com {

std::string GuidToString(const GUID& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

std::u16string GuidToWString(const GUID& g) {
  std::string s = GuidToString(g);
  return std::u16string(s.begin(), s.end());
}

namespace {

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Str>
bool Parse(const Str& t, GUID* out) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (t.size() != 38 || t[0] != '{' || t[37] != '}') return false;
  unsigned char bytes[16] = {};
  int digits = 0;
  for (size_t i = 1; i < 37; ++i) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (t[i] != '-') return false;
      continue;
    }
    int v = HexValue(static_cast<char32_t>(t[i]));
    if (v < 0) return false;
    // Two digits make a byte, high one first: "4A" gives 4, then 4 * 16 + 10 = 74. The 36 inner
    // positions less 4 dashes fill all 16 bytes.
    bytes[digits / 2] = static_cast<unsigned char>(bytes[digits / 2] * 16 + v);
    ++digits;
  }
  GUID g;
  // Shifts keep the text's digit order on any host; the DWORD casts keep a first byte of 0x80 or
  // more out of an int's sign bit.
  g.Data1 = (DWORD(bytes[0]) << 24) | (DWORD(bytes[1]) << 16) | (DWORD(bytes[2]) << 8) | bytes[3];
  g.Data2 = static_cast<WORD>((bytes[4] << 8) | bytes[5]);
  g.Data3 = static_cast<WORD>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g.Data4, bytes + 8, 8);
  if (out) *out = g;
  return true;
}

}  // namespace

bool GuidFromString(const std::string& text, GUID* out) { return Parse(text, out); }
bool GuidFromString(const std::u16string& text, GUID* out) { return Parse(text, out); }

GUID NewGuid() {
  unsigned char b[16];
  bool ok = false;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t r = ::read(fd, b + got, sizeof b - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    ok = got == sizeof b;
    ::close(fd);
  }
  // After a failed open or a read cut short, all 16 bytes are drawn anew.
  if (!ok) {
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  // Marks a random (version 4) GUID of the RFC 4122 variant: 0xAB in b[6] becomes 0x4B, 0xFF in
  // b[8] becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  GUID g;
  g.Data1 = (DWORD(b[0]) << 24) | (DWORD(b[1]) << 16) | (DWORD(b[2]) << 8) | b[3];
  g.Data2 = static_cast<WORD>((b[4] << 8) | b[5]);
  g.Data3 = static_cast<WORD>((b[6] << 8) | b[7]);
  std::memcpy(g.Data4, b + 8, 8);
  return g;
}

}  // namespace com
}  // namespace vxl

int StringFromGUID2(REFGUID guid, LPOLESTR lpsz, int cchMax) {
  std::u16string s = vxl::com::GuidToWString(guid);
  // The 38 characters and the terminator need 39 units; a smaller buffer is left untouched.
  if (!lpsz || cchMax < static_cast<int>(s.size()) + 1) return 0;
  for (size_t i = 0; i < s.size(); ++i) lpsz[i] = s[i];
  lpsz[s.size()] = 0;
  return static_cast<int>(s.size()) + 1;
}

// Null text succeeds as GUID_NULL; text that does not parse returns `bad` and leaves *out
// unchanged.
static HRESULT FromText(LPCOLESTR lpsz, GUID* out, HRESULT bad) {
  if (!out) return E_INVALIDARG;
  if (!lpsz) {
    *out = GUID_NULL;
    return S_OK;
  }
  std::u16string t;
  // The cap bounds the scan, yet 64 units still fail the parser's length check, so overlong text
  // is refused, not truncated.
  for (size_t i = 0; lpsz[i] && i < 64; ++i) t.push_back(lpsz[i]);
  if (!vxl::com::GuidFromString(t, out)) return bad;
  return S_OK;
}

HRESULT CLSIDFromString(LPCOLESTR lpsz, CLSID* pclsid) { return FromText(lpsz, pclsid, CO_E_CLASSSTRING); }
HRESULT IIDFromString(LPCOLESTR lpsz, IID* piid) { return FromText(lpsz, piid, E_INVALIDARG); }
HRESULT CoCreateGuid(GUID* pguid) {
  if (!pguid) return E_INVALIDARG;
  *pguid = vxl::com::NewGuid();
  return S_OK;
}
