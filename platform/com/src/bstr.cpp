#include "com/bstr.h"

#include "large_blocks.h"

#include <cstdlib>
#include <cstring>

namespace {

// Largest payload we hand out; keeps the length prefix and the size sums in range.
constexpr UINT kMaxBytes = 0x7FFFFFF0u;

// The lead (where the block starts before the header) and the byte length.
constexpr size_t kHeader = 2 * sizeof(DWORD);

BSTR AllocBytes(const void* src, UINT len) {
  if (len > kMaxBytes) return nullptr;
  size_t total = kHeader + static_cast<size_t>(len) + sizeof(OLECHAR);
  total = (total + 1) & ~static_cast<size_t>(1);
  auto* block = static_cast<unsigned char*>(total >= vxl::com::blocks::kKeepFrom
                                                ? vxl::com::blocks::Take(total, nullptr)
                                                : std::malloc(total));
  if (!block) return nullptr;
  DWORD lead = 0;
  DWORD n = len;
  std::memcpy(block, &lead, sizeof lead);
  std::memcpy(block + sizeof(DWORD), &n, sizeof n);
  unsigned char* payload = block + kHeader;
  if (src)
    std::memcpy(payload, src, len);
  else
    std::memset(payload, 0, len);
  std::memset(payload + len, 0, total - kHeader - len);
  return reinterpret_cast<BSTR>(payload);
}

}  // namespace

namespace vxl {
namespace com {

size_t WStrLen(const OLECHAR* s) {
  size_t n = 0;
  if (s)
    while (s[n]) ++n;
  return n;
}

BSTR BstrFromString(const std::u16string& s) {
  if (s.size() > kMaxBytes / 2) return nullptr;
  return AllocBytes(s.data(), static_cast<UINT>(s.size() * 2));
}

std::u16string BstrToString(BSTR b) {
  if (!b) return std::u16string();
  return std::u16string(b, SysStringLen(b));
}

std::string BstrBytes(BSTR b) {
  if (!b) return std::string();
  return std::string(reinterpret_cast<const char*>(b), SysStringByteLen(b));
}

BSTR BstrFromBytes(const std::string& bytes) {
  if (bytes.size() > kMaxBytes) return nullptr;
  return AllocBytes(bytes.data(), static_cast<UINT>(bytes.size()));
}

BSTR BstrInPlace(void* block, size_t at, UINT len) {
  if (!block || at < kHeader || (at & 1) || len > kMaxBytes || at - kHeader > 0xFFFFFFFFu) return nullptr;
  auto* b = static_cast<unsigned char*>(block);
  DWORD lead = static_cast<DWORD>(at - kHeader);
  DWORD n = len;
  std::memcpy(b + at - kHeader, &lead, sizeof lead);
  std::memcpy(b + at - sizeof(DWORD), &n, sizeof n);
  std::memset(b + at + len, 0, sizeof(OLECHAR));
  return reinterpret_cast<BSTR>(b + at);
}

}  // namespace com
}  // namespace vxl

BSTR SysAllocString(const OLECHAR* psz) {
  if (!psz) return nullptr;
  size_t n = vxl::com::WStrLen(psz);
  if (n > kMaxBytes / 2) return nullptr;
  return AllocBytes(psz, static_cast<UINT>(n * 2));
}

BSTR SysAllocStringLen(const OLECHAR* pch, UINT len) {
  if (len > kMaxBytes / 2) return nullptr;
  return AllocBytes(pch, len * 2);
}

BSTR SysAllocStringByteLen(const char* psz, UINT len) { return AllocBytes(psz, len); }

BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz) {
  if (!pbstr) return FALSE;
  BSTR n = SysAllocString(psz);
  if (psz && !n) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = n;
  return TRUE;
}

BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* pch, UINT len) {
  if (!pbstr) return FALSE;
  BSTR n = SysAllocStringLen(pch, len);
  if (!n) return FALSE;
  SysFreeString(*pbstr);
  *pbstr = n;
  return TRUE;
}

UINT SysStringByteLen(BSTR bstr) {
  if (!bstr) return 0;
  DWORD n;
  std::memcpy(&n, reinterpret_cast<const unsigned char*>(bstr) - sizeof(DWORD), sizeof n);
  return n;
}

UINT SysStringLen(BSTR bstr) { return SysStringByteLen(bstr) / 2; }

void SysFreeString(BSTR bstr) {
  if (!bstr) return;
  auto* header = reinterpret_cast<unsigned char*>(bstr) - kHeader;
  DWORD lead;
  std::memcpy(&lead, header, sizeof lead);
  // A large string's block (its own, or a received frame's) is kept for the next
  // large value.
  if (SysStringByteLen(bstr) >= (1u << 20)) vxl::com::blocks::Give(header - lead);
  else std::free(header - lead);
}
