/*
 * Turns calls and VARIANT values into bytes and back. A value is its two type bytes followed by
 * its content; WriteVariant and ReadVariant handle the type, WriteValue and ReadValue the content,
 * and arrays lead back to the first pair one level deeper. Interface pointers go through the
 * RefCodec and are refused without one. A by-reference argument travels as the value it points at,
 * is rebuilt in an ArgSlot's holder, and comes back through WriteByrefValue and StoreByrefValue.
 */
#include "com/wire.h"

#include <cstring>

namespace vxl {
namespace com {
namespace wire {

namespace {

// Bytes of the fixed-size scalar kinds; 0 for the others.
size_t ScalarSize(VARTYPE vt) {
  // SIZE_MAX marks a type that is not scalar, because 0 is the true size of VT_EMPTY and VT_NULL.
  switch (vt) {
    case VT_EMPTY: case VT_NULL: return 0;
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: return 8;
    default: return SIZE_MAX;
  }
}

bool IsScalar(VARTYPE vt) { return ScalarSize(vt) != SIZE_MAX; }

// A null string is the single byte 0, while an empty one is 1 followed by length 0, so the two
// stay distinct for the reader.
void WriteBstr(Writer& w, BSTR b) {
  if (!b) {
    w.U8(0);
    return;
  }
  w.U8(1);
  UINT n = SysStringByteLen(b);
  w.U32(n);
  w.Ref(b, n);
}

HRESULT ReadBstr(Reader& r, BSTR* out) {
  uint8_t present = 0;
  if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
  *out = nullptr;
  if (!present) return S_OK;
  uint32_t n = 0;
  if (!r.U32(&n)) return RPC_E_INVALID_DATA;
  const uint8_t* p = r.Take(n);
  if (!p) return RPC_E_INVALID_DATA;
  // The donor may make a string of this size out of the frame itself. If it gives null, the
  // ordinary copy below takes over.
  if (n >= kInPlaceMin && r.donor()) {
    *out = r.donor()->Give(r, p, n);
    if (*out) return S_OK;
  }
  *out = SysAllocStringByteLen(reinterpret_cast<const char*>(p), n);
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The content of a by-value VARIANT of type vt, stored at `where` (the union).
HRESULT WriteValue(Writer& w, VARTYPE vt, const void* where, RefCodec* refs, int depth) {
  if (IsScalar(vt)) {
    w.Raw(where, ScalarSize(vt));
    return S_OK;
  }
  switch (vt) {
    case VT_BSTR:
      WriteBstr(w, *static_cast<const BSTR*>(where));
      return S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH:
      if (!refs) return DISP_E_BADVARTYPE;
      return refs->WriteRef(w, *static_cast<IUnknown* const*>(where));
    // Reached only from WriteArg, for a by-reference VARIANT, since WriteVariant refuses this
    // type. The inner value is at depth 1, which matches ReadArg.
    case VT_VARIANT:
      return WriteVariant(w, *static_cast<const VARIANT*>(where), refs, depth + 1);
    case VT_ARRAY | VT_VARIANT: {
      SAFEARRAY* sa = *static_cast<SAFEARRAY* const*>(where);
      if (!sa) {
        w.U8(0);
        return S_OK;
      }
      if (sa->cDims != 1) return DISP_E_BADVARTYPE;
      w.U8(1);
      w.I32(sa->rgsabound[0].lLbound);
      w.U32(sa->rgsabound[0].cElements);
      auto* v = static_cast<const VARIANT*>(sa->pvData);
      for (ULONG i = 0; i < sa->rgsabound[0].cElements; ++i) {
        HRESULT hr = WriteVariant(w, v[i], refs, depth + 1);
        if (FAILED(hr)) return hr;
      }
      return S_OK;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
}

HRESULT ReadValue(Reader& r, VARTYPE vt, VARIANT* out, RefCodec* refs, int depth) {
  // `out` is VT_EMPTY; on success it holds vt and owned content.
  if (IsScalar(vt)) {
    if (!r.Raw(&out->llVal, ScalarSize(vt))) return RPC_E_INVALID_DATA;
    out->vt = vt;
    return S_OK;
  }
  switch (vt) {
    case VT_BSTR: {
      BSTR b = nullptr;
      HRESULT hr = ReadBstr(r, &b);
      if (FAILED(hr)) return hr;
      out->vt = VT_BSTR;
      out->bstrVal = b;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      if (!refs) return RPC_E_INVALID_DATA;
      IUnknown* p = nullptr;
      HRESULT hr = refs->ReadRef(r, &p);
      if (FAILED(hr)) return hr;
      if (vt == VT_DISPATCH && p) {
        void* d = nullptr;
        // ReadRef hands out an IUnknown, but a VT_DISPATCH value must hold the object's IDispatch
        // pointer. The query takes its own reference, so the first one is released whether or not
        // it succeeds.
        hr = p->QueryInterface(IID_IDispatch, &d);
        p->Release();
        if (FAILED(hr)) return hr;
        p = static_cast<IUnknown*>(static_cast<IDispatch*>(d));
      }
      out->vt = vt;
      out->punkVal = p;
      return S_OK;
    }
    case VT_ARRAY | VT_VARIANT: {
      uint8_t present = 0;
      if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
      out->vt = vt;
      out->parray = nullptr;
      if (!present) return S_OK;
      int32_t lbound = 0;
      uint32_t count = 0;
      if (!r.I32(&lbound) || !r.U32(&count)) return RPC_E_INVALID_DATA;
      // Each element takes at least its two type bytes: a count beyond what the
      // frame can hold is refused before anything is allocated.
      if (count > r.left() / 2 || !r.Budget(count)) return RPC_E_INVALID_DATA;
      SAFEARRAY* sa = SafeArrayCreateVector(VT_VARIANT, lbound, count);
      if (!sa) return E_OUTOFMEMORY;
      auto* v = static_cast<VARIANT*>(sa->pvData);
      for (uint32_t i = 0; i < count; ++i) {
        HRESULT hr = ReadVariant(r, &v[i], refs, depth + 1);
        if (FAILED(hr)) {
          // The failed element was reset by ReadVariant and later ones are still VT_EMPTY, so this
          // releases just the elements that were read.
          SafeArrayDestroy(sa);
          return hr;
        }
      }
      out->parray = sa;
      return S_OK;
    }
    default:
      return RPC_E_INVALID_DATA;
  }
}

}  // namespace

void Writer::Guid(const GUID& g) {
  U32(g.Data1);
  U16(g.Data2);
  U16(g.Data3);
  Raw(g.Data4, 8);
}

bool Reader::Raw(void* out, size_t n) {
  // Compared with what is left rather than added to pos_, where a huge n could wrap around.
  if (n > left()) return false;
  if (n) std::memcpy(out, p_ + pos_, n);
  pos_ += n;
  return true;
}

// The pointer leads into the frame's own buffer and is valid only as long as that buffer is.
const uint8_t* Reader::Take(size_t n) {
  if (n > left()) return nullptr;
  const uint8_t* p = p_ + pos_;
  pos_ += n;
  return p;
}

bool Reader::Guid(GUID* g) {
  return U32(&g->Data1) && U16(&g->Data2) && U16(&g->Data3) && Raw(g->Data4, 8);
}

bool Reader::Str(std::string* s, size_t max) {
  uint32_t n = 0;
  if (!U32(&n) || n > max) return false;
  const uint8_t* p = Take(n);
  if (!p) return false;
  s->assign(reinterpret_cast<const char*>(p), n);
  return true;
}

HRESULT WriteVariant(Writer& w, const VARIANT& v, RefCodec* refs, int depth) {
  // Arrays can hold arrays, so the depth limit bounds the recursion. ReadVariant applies the same
  // limit to incoming data.
  if (depth > kMaxDepth) return DISP_E_BADVARTYPE;
  if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (v.vt == VT_VARIANT) return DISP_E_BADVARTYPE;  // only meaningful by reference
  w.U16(v.vt);
  return WriteValue(w, v.vt, &v.llVal, refs, depth);
}

HRESULT ReadVariant(Reader& r, VARIANT* out, RefCodec* refs, int depth) {
  if (depth > kMaxDepth) return RPC_E_INVALID_DATA;
  uint16_t vt = 0;
  if (!r.U16(&vt)) return RPC_E_INVALID_DATA;
  if ((vt & VT_BYREF) || vt == VT_VARIANT) return RPC_E_INVALID_DATA;
  VariantInit(out);
  HRESULT hr = ReadValue(r, vt, out, refs, depth);
  // ReadValue keeps nothing when it fails, so a reset without VariantClear leaks nothing; it takes
  // back a type that may already be set.
  if (FAILED(hr)) VariantInit(out);
  return hr;
}

void ArgSlot::Clear() {
  // A by-reference arg only points into the holder and owns nothing. It is reset before the holder
  // is cleared, so it does not point at released content.
  if (!(arg.vt & VT_BYREF)) VariantClear(&arg);
  VariantInit(&arg);
  VariantClear(&holder);
}

HRESULT WriteArg(Writer& w, const VARIANT& v, RefCodec* refs) {
  if (!(v.vt & VT_BYREF)) return WriteVariant(w, v, refs, 0);
  VARTYPE base = v.vt & ~VT_BYREF;
  if (!v.byref) return E_POINTER;
  if (base != VT_VARIANT && !IsScalar(base) && base != VT_BSTR && base != VT_UNKNOWN &&
      base != VT_DISPATCH && base != (VT_ARRAY | VT_VARIANT))
    return DISP_E_BADVARTYPE;
  if (base == VT_EMPTY || base == VT_NULL) return DISP_E_BADVARTYPE;
  w.U16(v.vt);
  return WriteValue(w, base, v.byref, refs, 0);
}

HRESULT ReadArg(Reader& r, ArgSlot* slot, RefCodec* refs) {
  uint16_t vt = 0;
  if (!r.U16(&vt)) return RPC_E_INVALID_DATA;
  if (!(vt & VT_BYREF)) {
    if (vt == VT_VARIANT) return RPC_E_INVALID_DATA;
    return ReadValue(r, vt, &slot->arg, refs, 0);
  }
  VARTYPE base = vt & ~VT_BYREF;
  if (base == VT_EMPTY || base == VT_NULL) return RPC_E_INVALID_DATA;
  HRESULT hr;
  // A by-reference VARIANT points at the whole holder, so the method may change its type. Other
  // types point at the holder's value alone, and their type stays the one in arg.
  if (base == VT_VARIANT) {
    hr = ReadVariant(r, &slot->holder, refs, 1);
    if (FAILED(hr)) return hr;
    slot->arg.vt = vt;
    slot->arg.byref = &slot->holder;
    return S_OK;
  }
  if (base & VT_BYREF) return RPC_E_INVALID_DATA;
  hr = ReadValue(r, base, &slot->holder, refs, 0);
  if (FAILED(hr)) return hr;
  slot->arg.vt = vt;
  slot->arg.byref = &slot->holder.llVal;
  return S_OK;
}

HRESULT WriteByrefValue(Writer& w, const VARIANT& a, RefCodec* refs) {
  VARTYPE base = a.vt & ~VT_BYREF;
  if (base == VT_VARIANT) {
    const VARIANT* inner = static_cast<const VARIANT*>(a.byref);
    return WriteVariant(w, *inner, refs, 1);
  }
  VARIANT v;
  VariantInit(&v);
  v.vt = base;
  // Copies only as much as the variable holds: 2 bytes for a VT_I2, a pointer for strings, arrays
  // and interfaces. The rest of v stays zero.
  std::memcpy(&v.llVal, a.byref, IsScalar(base) ? ScalarSize(base) : sizeof(void*));
  return WriteVariant(w, v, refs, 0);  // v is borrowed: not cleared
}

HRESULT StoreByrefValue(Reader& r, VARIANT& a, RefCodec* refs) {
  VARTYPE base = a.vt & ~VT_BYREF;
  VARIANT v;
  // The value is read in full before the caller's variable is touched, so a malformed reply leaves
  // the variable as it was.
  HRESULT hr = ReadVariant(r, &v, refs, 1);
  if (FAILED(hr)) return hr;
  if (base == VT_VARIANT) {
    auto* target = static_cast<VARIANT*>(a.byref);
    VariantClear(target);
    *target = v;
    return S_OK;
  }
  // The value must have the type the caller passed. VT_EMPTY is taken as well and stored as zero
  // or null.
  if (v.vt != base && v.vt != VT_EMPTY) {
    VariantClear(&v);
    return RPC_E_INVALID_DATA;
  }
  // Free what the slot held, then move the new content in.
  VARIANT old;
  VariantInit(&old);
  old.vt = base;
  std::memcpy(&old.llVal, a.byref, IsScalar(base) ? ScalarSize(base) : sizeof(void*));
  if (!IsScalar(base)) VariantClear(&old);
  if (v.vt == VT_EMPTY) std::memset(&v.llVal, 0, sizeof v.llVal);
  // Writes exactly the variable's size; eight bytes into a two-byte VT_I2 would overwrite what
  // lies next to it.
  std::memcpy(a.byref, &v.llVal, IsScalar(base) ? ScalarSize(base) : sizeof(void*));
  return S_OK;
}

HRESULT ReadCall(Reader& r, CallFrame* call, RefCodec* refs) {
  uint32_t argc = 0;
  if (!r.U64(&call->object) || !r.Guid(&call->iid) || !r.I32(&call->dispid) ||
      !r.U16(&call->flags) || !r.U32(&argc))
    return RPC_E_INVALID_DATA;
  // An argument takes at least two type bytes, so with 10 bytes left an argc of 6 is refused
  // before the slots are allocated.
  if (argc > r.left() / 2 || argc > 4096) return RPC_E_INVALID_DATA;
  // The slots reach their final number before the first is read. A by-reference arg points into
  // its own slot's holder, so slots must not move afterwards.
  call->args = std::vector<ArgSlot>(argc);
  for (uint32_t i = 0; i < argc; ++i) {
    HRESULT hr = ReadArg(r, &call->args[i], refs);
    if (FAILED(hr)) {
      call->args.clear();
      return hr;
    }
  }
  // The arguments must use up the frame exactly; with bytes left over, the whole call is refused
  // and the values already read are dropped.
  if (!r.done()) {
    call->args.clear();
    return RPC_E_INVALID_DATA;
  }
  return S_OK;
}

}  // namespace wire
}  // namespace com
}  // namespace vxl
