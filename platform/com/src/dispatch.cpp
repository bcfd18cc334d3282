/*
 * Answers automation calls from a table of members: a name is looked up to give a DISPID, and a
 * DISPID is looked up to find the function that is called on the interface pointer. Both searches
 * walk the table in order, so the first match wins. Integer arguments can be read from a VARIANT
 * as 64-bit values, whatever their width.
 */
#include "com/object.h"

namespace vxl {
namespace com {

const VARIANT& Deref(const VARIANT& v) {
  if (v.vt == (VT_VARIANT | VT_BYREF) && v.byref) return *static_cast<const VARIANT*>(v.byref);
  return v;
}

bool VariantToInt64(const VARIANT& in, LONGLONG* out) {
  const VARIANT& v = Deref(in);
  // The union's members share one address, so this pointer serves the narrower types too; a
  // by-reference value replaces it below.
  const void* p = &v.llVal;
  VARTYPE vt = v.vt;
  if (vt & VT_BYREF) {
    if (!v.byref) return false;
    p = v.byref;
    vt = static_cast<VARTYPE>(vt & ~VT_BYREF);
  }
  switch (vt) {
    case VT_I1: *out = *static_cast<const signed char*>(p); return true;
    case VT_UI1: *out = *static_cast<const BYTE*>(p); return true;
    // VARIANT_TRUE comes out as -1, not 1.
    case VT_I2: case VT_BOOL: *out = *static_cast<const SHORT*>(p); return true;
    case VT_UI2: *out = *static_cast<const USHORT*>(p); return true;
    case VT_I4: case VT_INT: case VT_ERROR: *out = *static_cast<const LONG*>(p); return true;
    case VT_UI4: case VT_UINT: *out = *static_cast<const ULONG*>(p); return true;
    case VT_I8: *out = *static_cast<const LONGLONG*>(p); return true;
    case VT_UI8: {
      ULONGLONG u = *static_cast<const ULONGLONG*>(p);
      // 2^63 and above would turn negative in a LONGLONG, so they are refused and *out stays
      // untouched.
      if (u > static_cast<ULONGLONG>(INT64_MAX)) return false;
      *out = static_cast<LONGLONG>(u);
      return true;
    }
    default:
      return false;
  }
}

const DispMember* DispTable::Find(DISPID id) const {
  for (size_t i = 0; i < count; ++i)
    if (members[i].id == id) return &members[i];
  return nullptr;
}

namespace {
char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }
}  // namespace

const DispMember* DispTable::FindName(const OLECHAR* name) const {
  if (!name) return nullptr;
  for (size_t i = 0; i < count; ++i) {
    const char16_t* a = members[i].name;
    const OLECHAR* b = name;
    while (*a && *b && Lower(*a) == Lower(*b)) {
      ++a;
      ++b;
    }
    // Both names must end together: "Get" does not match "GetAll".
    if (*a == 0 && *b == 0) return &members[i];
  }
  return nullptr;
}

HRESULT DispatchInvoke(const DispTable& table, void* iface, DISPID id, WORD flags,
                       DISPPARAMS* params) {
  const DispMember* m = table.Find(id);
  if (!m) return DISP_E_MEMBERNOTFOUND;
  if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
  DISPPARAMS empty{nullptr, nullptr, 0, 0};
  return m->invoke(iface, params ? params : &empty);
}

HRESULT DispatchGetIDsOfNames(const DispTable& table, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  const DispMember* m = table.FindName(names[0]);
  ids[0] = m ? m->id : DISPID_UNKNOWN;
  for (UINT i = 1; i < count; ++i) ids[i] = DISPID_UNKNOWN;  // no named arguments
  // With further names the call fails even if the member was found, though ids[0] then holds its
  // id.
  return (m && count == 1) ? S_OK : DISP_E_UNKNOWNNAME;
}

}  // namespace com
}  // namespace vxl
