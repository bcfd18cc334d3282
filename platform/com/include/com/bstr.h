// BSTR: a counted UTF-16 string. A 4-byte length in bytes precedes the
// characters; two zero bytes follow the payload; odd byte lengths are allowed.
// A null BSTR reads as the empty string. Before the length lie four bytes more:
// how far the heap block holding the string starts before them (0 for strings
// allocated here; a string made in place within a larger block says where that
// block starts, so that freeing it frees the block).
#pragma once

#include <memory>
#include <string>

#include "com/base.h"

typedef OLECHAR* BSTR;

// Copies a zero-terminated string; null in gives null out.
BSTR SysAllocString(const OLECHAR* psz);
// len characters from pch; a null pch leaves them zero.
BSTR SysAllocStringLen(const OLECHAR* pch, UINT len);
// len bytes from psz; a null psz leaves them zero.
BSTR SysAllocStringByteLen(const char* psz, UINT len);
// Replaces *pbstr with a copy of psz (frees the old one). FALSE on failure.
BOOL SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
BOOL SysReAllocStringLen(BSTR* pbstr, const OLECHAR* pch, UINT len);
UINT SysStringLen(BSTR bstr);
UINT SysStringByteLen(BSTR bstr);
void SysFreeString(BSTR bstr);

namespace vxl {
namespace com {

// Length of a zero-terminated UTF-16 string.
size_t WStrLen(const OLECHAR* s);
BSTR BstrFromString(const std::u16string& s);
std::u16string BstrToString(BSTR b);
// The payload bytes (for byte BSTRs).
std::string BstrBytes(BSTR b);
BSTR BstrFromBytes(const std::string& bytes);
// Makes the len bytes at block + at, within a heap block (malloc) of at least
// at + len + 2 bytes, a string without copying them: the eight bytes before
// them and the two after are written over, and the string then owns the block
// (SysFreeString frees it). at must be even and at least 8; null otherwise.
BSTR BstrInPlace(void* block, size_t at, UINT len);

}  // namespace com
}  // namespace vxl

// Owns one BSTR; frees it on destruction.
class CComBSTR {
 public:
  CComBSTR() = default;
  explicit CComBSTR(const OLECHAR* s) : m_str(SysAllocString(s)) {}
  explicit CComBSTR(const std::u16string& s) : m_str(vxl::com::BstrFromString(s)) {}
  CComBSTR(const CComBSTR& o) : m_str(o.Copy()) {}
  CComBSTR(CComBSTR&& o) noexcept : m_str(o.m_str) { o.m_str = nullptr; }
  CComBSTR& operator=(const CComBSTR& o) {
    if (this != std::addressof(o)) {
      BSTR c = o.Copy();
      SysFreeString(m_str);
      m_str = c;
    }
    return *this;
  }
  CComBSTR& operator=(CComBSTR&& o) noexcept {
    if (this != std::addressof(o)) {
      SysFreeString(m_str);
      m_str = o.m_str;
      o.m_str = nullptr;
    }
    return *this;
  }
  ~CComBSTR() { SysFreeString(m_str); }

  operator BSTR() const { return m_str; }
  BSTR* operator&() { return &m_str; }
  UINT Length() const { return SysStringLen(m_str); }
  UINT ByteLength() const { return SysStringByteLen(m_str); }
  BSTR Copy() const {
    return m_str ? SysAllocStringByteLen(reinterpret_cast<const char*>(m_str), SysStringByteLen(m_str))
                 : nullptr;
  }
  BSTR Detach() {
    BSTR b = m_str;
    m_str = nullptr;
    return b;
  }
  void Attach(BSTR b) {
    SysFreeString(m_str);
    m_str = b;
  }
  void Empty() { Attach(nullptr); }
  std::u16string str() const { return vxl::com::BstrToString(m_str); }

  BSTR m_str = nullptr;
};
