#include "win/codepage.h"
#include "win/utf8.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "registry/registry.h"
#include "win/iconv_converter.h"

namespace {

struct PageCharset {
  UINT page;
  const char* charset;
};

// Code pages that convert here, by iconv charset. UTF-8 (65001) is converted natively.
const PageCharset kPages[] = {
    {37, "IBM037"},           {437, "IBM437"},         {500, "IBM500"},
    {708, "ASMO-708"},        {737, "CP737"},          {775, "IBM775"},
    {850, "IBM850"},          {852, "IBM852"},         {855, "IBM855"},
    {857, "IBM857"},          {858, "IBM858"},         {860, "IBM860"},
    {861, "IBM861"},          {862, "IBM862"},         {863, "IBM863"},
    {864, "IBM864"},          {865, "IBM865"},         {866, "IBM866"},
    {869, "IBM869"},          {870, "IBM870"},         {874, "WINDOWS-874"},
    {875, "IBM875"},          {932, "WINDOWS-31J"},    {936, "WINDOWS-936"},
    {949, "CP949"},           {950, "CP950"},          {1026, "IBM1026"},
    {1047, "IBM1047"},        {1140, "IBM1140"},       {1141, "IBM1141"},
    {1142, "IBM1142"},        {1143, "IBM1143"},       {1144, "IBM1144"},
    {1145, "IBM1145"},        {1146, "IBM1146"},       {1147, "IBM1147"},
    {1148, "IBM1148"},        {1149, "IBM1149"},       {1250, "WINDOWS-1250"},
    {1251, "WINDOWS-1251"},   {1252, "WINDOWS-1252"},  {1253, "WINDOWS-1253"},
    {1254, "WINDOWS-1254"},   {1255, "WINDOWS-1255"},  {1256, "WINDOWS-1256"},
    {1257, "WINDOWS-1257"},   {1258, "WINDOWS-1258"},  {1361, "JOHAB"},
    {10000, "MACINTOSH"},     {10007, "MAC-CYRILLIC"}, {10017, "MACUKRAINIAN"},
    {10029, "MAC-CENTRALEUROPE"}, {10079, "MAC-IS"},   {20127, "US-ASCII"},
    {20273, "IBM273"},        {20277, "IBM277"},       {20278, "IBM278"},
    {20280, "IBM280"},        {20284, "IBM284"},       {20285, "IBM285"},
    {20290, "IBM290"},        {20297, "IBM297"},       {20420, "IBM420"},
    {20423, "IBM423"},        {20424, "IBM424"},       {20866, "KOI8-R"},
    {20871, "IBM871"},        {20880, "IBM880"},       {20905, "IBM905"},
    {20932, "EUC-JP"},        {20936, "GB2312"},       {20949, "EUC-KR"},
    {21025, "IBM1025"},       {21866, "KOI8-U"},       {28591, "ISO-8859-1"},
    {28592, "ISO-8859-2"},    {28593, "ISO-8859-3"},   {28594, "ISO-8859-4"},
    {28595, "ISO-8859-5"},    {28596, "ISO-8859-6"},   {28597, "ISO-8859-7"},
    {28598, "ISO-8859-8"},    {28599, "ISO-8859-9"},   {28603, "ISO-8859-13"},
    {28605, "ISO-8859-15"},   {38598, "ISO-8859-8"},   {50220, "ISO-2022-JP"},
    {50221, "ISO-2022-JP"},   {50222, "ISO-2022-JP"},  {50225, "ISO-2022-KR"},
    {50227, "ISO-2022-CN"},   {51932, "EUC-JP"},       {51936, "EUC-CN"},
    {51949, "EUC-KR"},        {54936, "GB18030"},      {65000, "UTF-7"},
    {65001, "UTF-8"},
};

constexpr UINT kDefaultAcp = 1252;
const char16_t kAcpKey[] = u"SYSTEM\\CurrentControlSet\\Control\\Nls\\CodePage";

struct AcpCache {
  std::mutex mu;
  bool have = false;
  std::string path;
  UINT acp = kDefaultAcp;
};

AcpCache& Acp() {
  static AcpCache* cache = new AcpCache();  // never destroyed: usable during exit
  return *cache;
}

UINT ParseAcp(const std::u16string& text) {
  UINT v = 0;
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i, ++digits) {
    v = v * 10 + static_cast<UINT>(text[i] - u'0');
    if (v > 65535) return kDefaultAcp;
  }
  while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
  if (digits == 0 || i != text.size() || v <= CP_THREAD_ACP) return kDefaultAcp;
  return v;
}

UINT ReadAcp() {
  std::u16string text;
  if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, kAcpKey, u"ACP", &text) != ERROR_SUCCESS)
    return kDefaultAcp;
  return ParseAcp(text);
}

UINT Resolve(UINT page) {
  if (page == CP_ACP || page == CP_THREAD_ACP) return GetACP();
  if (page == CP_OEMCP) return 437;
  if (page == CP_MACCP) return 10000;
  return page;
}

// Per thread: open iconv descriptors by charset and direction.
struct Descriptor {
  const char* charset;
  bool to_wide;
  std::unique_ptr<vxl::IconvConverter> cd;
};

vxl::IconvConverter* Converter(const char* charset, bool to_wide) {
  thread_local std::vector<Descriptor> open;
  for (auto& d : open) {
    if (d.charset == charset && d.to_wide == to_wide) {
      d.cd->Reset();
      return d.cd.get();
    }
  }
  const char* wide = vxl::IconvConverter::WideCharset();
  auto cd = to_wide ? std::make_unique<vxl::IconvConverter>(wide, charset)
                    : std::make_unique<vxl::IconvConverter>(charset, wide);
  if (!cd->ok()) return nullptr;
  if (open.size() >= 16) open.erase(open.begin());
  open.push_back({charset, to_wide, std::move(cd)});
  return open.back().cd.get();
}

// ---- UTF-8 ----------------------------------------------------------------------------

// Invalid sequences become one U+FFFD per maximal ill-formed subpart, or fail the
// conversion when strict (the library's one decoder, win/utf8.h).
bool Utf8ToWide(std::string_view in, std::u16string* out, bool strict) {
  if (strict) return vxl::FromUtf8Checked(in, out);
  out->append(vxl::FromUtf8(std::string(in)));
  return true;
}

// A lone surrogate becomes U+FFFD (EF BF BD), or fails the conversion when strict.
bool WideToUtf8(std::u16string_view in, std::string* out, bool strict) {
  if (strict) return vxl::ToUtf8Checked(in, out);
  out->append(vxl::ToUtf8(std::u16string(in)));
  return true;
}

// ---- iconv pages ----------------------------------------------------------------------

bool IconvToWide(vxl::IconvConverter* cd, std::string_view in, std::u16string* out,
                 bool strict) {
  const char* src = in.data();
  size_t src_left = in.size();
  std::vector<char16_t> buf(in.size() + 16);
  size_t used = 0;  // units written to buf
  for (;;) {
    char* dst = reinterpret_cast<char*>(buf.data() + used);
    size_t dst_left = (buf.size() - used) * sizeof(char16_t);
    int err = cd->Step(&src, &src_left, &dst, &dst_left);
    used = static_cast<size_t>(reinterpret_cast<char16_t*>(dst) - buf.data());
    if (err == 0) break;
    if (err == E2BIG) {
      buf.resize(buf.size() * 2 + 16);
      continue;
    }
    // EILSEQ: an undefined sequence; EINVAL: the input ends inside a sequence.
    if (strict) return false;
    if (used == buf.size()) buf.resize(buf.size() * 2 + 16);
    buf[used++] = u'\uFFFD';
    if (err != EILSEQ || src_left == 0) break;
    ++src;
    --src_left;
  }
  out->append(buf.data(), used);
  return true;
}

bool IconvFromWide(vxl::IconvConverter* cd, std::u16string_view in, std::string* out,
                   const char* default_char, bool* used_default) {
  const char* src = reinterpret_cast<const char*>(in.data());
  size_t src_left = in.size() * sizeof(char16_t);
  std::string buf(in.size() * 4 + 16, '\0');
  size_t used = 0;
  const char* fallback = default_char ? default_char : "?";
  const size_t fallback_len = std::strlen(fallback);
  bool finishing = false;
  for (;;) {
    char* dst = &buf[used];
    size_t dst_left = buf.size() - used;
    int err = finishing ? cd->Finish(&dst, &dst_left) : cd->Step(&src, &src_left, &dst, &dst_left);
    used = static_cast<size_t>(dst - buf.data());
    if (err == E2BIG) {
      buf.resize(buf.size() * 2 + 16);
      continue;
    }
    if (err == 0) {
      if (finishing) break;
      finishing = true;
      continue;
    }
    if (err != EILSEQ && err != EINVAL) return false;
    // A character the page cannot encode (or a lone surrogate): back to the initial
    // shift state, then the default character.
    char* fdst = &buf[used];
    size_t fleft = buf.size() - used;
    while (cd->Finish(&fdst, &fleft) == E2BIG) {
      buf.resize(buf.size() * 2 + 16);
      fdst = &buf[used];
      fleft = buf.size() - used;
    }
    used = static_cast<size_t>(fdst - buf.data());
    if (buf.size() - used < fallback_len) buf.resize(buf.size() * 2 + fallback_len);
    std::memcpy(&buf[used], fallback, fallback_len);
    used += fallback_len;
    if (used_default) *used_default = true;
    const char16_t* unit = reinterpret_cast<const char16_t*>(src);
    size_t units_left = src_left / sizeof(char16_t);
    size_t skip = 1;
    if (units_left >= 2 && unit[0] >= 0xD800 && unit[0] <= 0xDBFF && unit[1] >= 0xDC00 &&
        unit[1] <= 0xDFFF)
      skip = 2;
    if (skip > units_left) skip = units_left;
    src += skip * sizeof(char16_t);
    src_left -= skip * sizeof(char16_t);
  }
  buf.resize(used);
  out->append(buf);
  return true;
}

bool Fail(DWORD code) {
  SetLastError(code);
  return false;
}

}  // namespace

UINT GetACP() {
  AcpCache& c = Acp();
  std::string path = vxl::reg::DatabasePath();
  std::lock_guard<std::mutex> lock(c.mu);
  if (!c.have || c.path != path) {
    c.acp = ReadAcp();
    c.path = path;
    c.have = true;
  }
  return c.acp;
}

UINT GetOEMCP() { return 437; }

BOOL IsValidCodePage(UINT CodePage) {
  const char* charset = vxl::CodePageCharset(CodePage);
  if (!charset) return FALSE;
  if (Resolve(CodePage) == CP_UTF8) return TRUE;
  return Converter(charset, true) != nullptr ? TRUE : FALSE;
}

namespace vxl {

const char* CodePageCharset(UINT code_page) {
  UINT page = Resolve(code_page);
  for (const auto& row : kPages)
    if (row.page == page) return row.charset;
  return nullptr;
}

void ReloadAnsiCodePage() {
  AcpCache& c = Acp();
  std::lock_guard<std::mutex> lock(c.mu);
  c.have = false;
}

bool CodePageToWide(UINT code_page, std::string_view bytes, std::u16string* out, DWORD flags) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  out->clear();
  const UINT page = Resolve(code_page);
  const DWORD allowed = page == CP_UTF8 ? MB_ERR_INVALID_CHARS
                        : page == CP_UTF7 ? 0
                                          : (MB_PRECOMPOSED | MB_COMPOSITE | MB_USEGLYPHCHARS |
                                             MB_ERR_INVALID_CHARS);
  const char* charset = CodePageCharset(page);
  if (!charset) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  const bool strict = (flags & MB_ERR_INVALID_CHARS) != 0;
  bool ok;
  if (page == CP_UTF8) {
    ok = Utf8ToWide(bytes, out, strict);
  } else {
    IconvConverter* cd = Converter(charset, true);
    if (!cd) return Fail(ERROR_INVALID_PARAMETER);
    ok = IconvToWide(cd, bytes, out, strict);
  }
  if (!ok) {
    out->clear();
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return true;
}

bool WideToCodePage(UINT code_page, std::u16string_view text, std::string* out, DWORD flags,
                    const char* default_char, bool* used_default) {
  if (!out) return Fail(ERROR_INVALID_PARAMETER);
  out->clear();
  if (used_default) *used_default = false;
  const UINT page = Resolve(code_page);
  const char* charset = CodePageCharset(page);
  if (!charset) return Fail(ERROR_INVALID_PARAMETER);
  const bool unicode = page == CP_UTF8 || page == CP_UTF7;
  const DWORD allowed = page == CP_UTF8 ? WC_ERR_INVALID_CHARS
                        : page == CP_UTF7 ? 0
                                          : (WC_DISCARDNS | WC_SEPCHARS | WC_DEFAULTCHAR |
                                             WC_COMPOSITECHECK | WC_NO_BEST_FIT_CHARS);
  if (flags & ~allowed) return Fail(ERROR_INVALID_FLAGS);
  if (unicode && (default_char || used_default)) return Fail(ERROR_INVALID_PARAMETER);
  bool ok;
  if (page == CP_UTF8) {
    ok = WideToUtf8(text, out, (flags & WC_ERR_INVALID_CHARS) != 0);
  } else {
    IconvConverter* cd = Converter(charset, false);
    if (!cd) return Fail(ERROR_INVALID_PARAMETER);
    ok = IconvFromWide(cd, text, out, default_char, used_default);
  }
  if (!ok) {
    out->clear();
    return Fail(ERROR_NO_UNICODE_TRANSLATION);
  }
  return true;
}

}  // namespace vxl

namespace {

// The length rules of the two Win32 calls: -1 is NUL-terminated (the NUL included),
// 0 and other negative counts are invalid.
template <typename T>
bool InputLength(const T* p, int count, size_t* len) {
  if (!p || count == 0 || count < -1) return false;
  if (count == -1) {
    size_t n = 0;
    while (p[n] != 0) ++n;
    *len = n + 1;
  } else {
    *len = static_cast<size_t>(count);
  }
  return true;
}

template <typename T, typename S>
int CopyOut(const S& result, T* dst, int capacity) {
  if (result.size() > static_cast<size_t>(INT_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const int n = static_cast<int>(result.size());
  if (capacity == 0) return n;
  if (n > capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(dst, result.data(), result.size() * sizeof(T));
  return n;
}

}  // namespace

int MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                        LPWSTR lpWideCharStr, int cchWideChar) {
  size_t len = 0;
  if (!InputLength(lpMultiByteStr, cbMultiByte, &len) || cchWideChar < 0 ||
      (cchWideChar > 0 && !lpWideCharStr) ||
      (lpWideCharStr && static_cast<const void*>(lpWideCharStr) == lpMultiByteStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string wide;
  if (!vxl::CodePageToWide(CodePage, std::string_view(lpMultiByteStr, len), &wide, dwFlags))
    return 0;
  if (wide.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return CopyOut(wide, lpWideCharStr, cchWideChar);
}

int WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                        LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                        BOOL* lpUsedDefaultChar) {
  size_t len = 0;
  if (!InputLength(lpWideCharStr, cchWideChar, &len) || cbMultiByte < 0 ||
      (cbMultiByte > 0 && !lpMultiByteStr) ||
      (lpMultiByteStr && static_cast<const void*>(lpMultiByteStr) == lpWideCharStr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool used = false;
  std::string narrow;
  if (!vxl::WideToCodePage(CodePage, std::u16string_view(lpWideCharStr, len), &narrow, dwFlags,
                           lpDefaultChar, lpUsedDefaultChar ? &used : nullptr))
    return 0;
  if (narrow.empty()) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  int n = CopyOut(narrow, lpMultiByteStr, cbMultiByte);
  if (n && lpUsedDefaultChar) *lpUsedDefaultChar = used ? TRUE : FALSE;
  return n;
}
