/*
 * Implements the VARIANT and SAFEARRAY functions for arrays of one dimension whose elements are
 * VARIANTs. A VARIANT owns its string, array or interface reference unless VT_BYREF is set, and
 * VariantClear and VariantCopy keep to that rule. The array functions build on these two, and a
 * nested array leads back from them into SafeArrayCopy and SafeArrayDestroy. The lock count stops
 * destruction, but element reads and writes do not look at it.
 */
#include "com/variant.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_VARIANT = 0x0800;
// Keeps the data block well inside what one allocation can hold.
constexpr ULONG kMaxElements = 0x7FFFFFFFu / sizeof(VARIANT);

// These types keep their whole value inside the VARIANT, so a bitwise copy is complete and nothing
// needs releasing.
bool KnownScalar(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_ERROR: case VT_BOOL:
    case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}

bool IndexOf(SAFEARRAY* psa, LONG* rgIndices, ULONG* pos) {
  if (!rgIndices) return false;
  // Widened first, since the difference of two LONGs can overflow a LONG. Index 5 with lower bound
  // -2 is position 7.
  long long i = static_cast<long long>(rgIndices[0]) - psa->rgsabound[0].lLbound;
  if (i < 0 || i >= static_cast<long long>(psa->rgsabound[0].cElements)) return false;
  *pos = static_cast<ULONG>(i);
  return true;
}

}  // namespace

void VariantInit(VARIANT* pvarg) {
  if (!pvarg) return;
  // Zeroing the whole struct also makes the pointers in the union null, so a caller may set vt
  // next and have a valid null string, array or interface.
  std::memset(pvarg, 0, sizeof *pvarg);
  pvarg->vt = VT_EMPTY;
}

// Leaves VT_EMPTY on success. On an error the VARIANT is unchanged: a locked array stays with its
// owner, and a type not known here is not touched. The argument must have been initialised, since
// vt decides what is released.
HRESULT VariantClear(VARIANT* pvarg) {
  if (!pvarg) return E_INVALIDARG;
  VARTYPE vt = pvarg->vt;
  if (vt & VT_BYREF) {
    // Nothing owned.
  } else if (vt & VT_ARRAY) {
    if (pvarg->parray) {
      HRESULT hr = SafeArrayDestroy(pvarg->parray);
      if (FAILED(hr)) return hr;
    }
  } else if (vt == VT_BSTR) {
    SysFreeString(pvarg->bstrVal);
  } else if (vt == VT_UNKNOWN) {
    if (pvarg->punkVal) pvarg->punkVal->Release();
  } else if (vt == VT_DISPATCH) {
    if (pvarg->pdispVal) pvarg->pdispVal->Release();
  } else if (!KnownScalar(vt)) {
    return DISP_E_BADVARTYPE;
  }
  VariantInit(pvarg);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* pvargDest, const VARIANT* pvargSrc) {
  if (!pvargDest || !pvargSrc) return E_INVALIDARG;
  if (pvargDest == pvargSrc) return S_OK;
  // The copy is built in tmp and the destination is cleared only once it is complete. A failed
  // copy thus leaves the destination as it was, and the source may even lie inside the array that
  // the destination owns.
  VARIANT tmp;
  VariantInit(&tmp);
  VARTYPE vt = pvargSrc->vt;
  if (vt & VT_BYREF) {
    // Only the pointer is copied, so both VARIANTs then refer to the same variable.
    tmp = *pvargSrc;
  } else if (vt & VT_ARRAY) {
    if ((vt & ~VT_ARRAY) != VT_VARIANT) return DISP_E_BADVARTYPE;
    tmp.vt = vt;
    tmp.parray = nullptr;
    if (pvargSrc->parray) {
      HRESULT hr = SafeArrayCopy(pvargSrc->parray, &tmp.parray);
      if (FAILED(hr)) return hr;
    }
  } else if (vt == VT_BSTR) {
    tmp.vt = VT_BSTR;
    tmp.bstrVal = nullptr;
    if (pvargSrc->bstrVal) {
      // Copied by byte length, so embedded nulls and an odd last byte survive.
      tmp.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(pvargSrc->bstrVal),
                                          SysStringByteLen(pvargSrc->bstrVal));
      if (!tmp.bstrVal) return E_OUTOFMEMORY;
    }
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    tmp = *pvargSrc;
    // punkVal and pdispVal share storage and IDispatch derives from IUnknown, so one AddRef serves
    // both types.
    if (tmp.punkVal) tmp.punkVal->AddRef();
  } else if (KnownScalar(vt)) {
    tmp = *pvargSrc;
  } else {
    return DISP_E_BADVARTYPE;
  }
  HRESULT hr = VariantClear(pvargDest);
  if (FAILED(hr)) {
    // The destination refused to be cleared, for instance because it holds a locked array, so the
    // new copy is given up.
    VariantClear(&tmp);
    return hr;
  }
  *pvargDest = tmp;
  return S_OK;
}

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound) {
  if (vt != VT_VARIANT || cDims != 1 || !rgsabound) return nullptr;
  if (rgsabound[0].cElements > kMaxElements) return nullptr;
  auto* psa = static_cast<SAFEARRAY*>(std::calloc(1, sizeof(SAFEARRAY)));
  if (!psa) return nullptr;
  psa->cDims = 1;
  psa->fFeatures = FADF_VARIANT | FADF_HAVEVARTYPE;
  psa->cbElements = sizeof(VARIANT);
  psa->rgsabound[0] = rgsabound[0];
  ULONG n = rgsabound[0].cElements;
  // An empty array still gets room for one element, because calloc may return null for zero bytes
  // and that would look like a failed allocation.
  psa->pvData = std::calloc(n ? n : 1, sizeof(VARIANT));
  if (!psa->pvData) {
    std::free(psa);
    return nullptr;
  }
  auto* v = static_cast<VARIANT*>(psa->pvData);
  for (ULONG i = 0; i < n; ++i) VariantInit(&v[i]);
  return psa;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements) {
  SAFEARRAYBOUND b{cElements, lLbound};
  return SafeArrayCreate(vt, 1, &b);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (!psa) return S_OK;
  // Someone who locked the array may still be using its pvData pointer.
  if (psa->cLocks) return DISP_E_ARRAYISLOCKED;
  auto* v = static_cast<VARIANT*>(psa->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) VariantClear(&v[i]);
  std::free(psa->pvData);
  std::free(psa);
  return S_OK;
}

HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !pv) return E_INVALIDARG;
  ULONG pos;
  if (!IndexOf(psa, rgIndices, &pos)) return DISP_E_BADINDEX;
  auto* v = static_cast<VARIANT*>(psa->pvData);
  return VariantCopy(&v[pos], static_cast<const VARIANT*>(pv));
}

HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv) {
  if (!psa || !pv) return E_INVALIDARG;
  ULONG pos;
  if (!IndexOf(psa, rgIndices, &pos)) return DISP_E_BADINDEX;
  auto* v = static_cast<VARIANT*>(psa->pvData);
  auto* out = static_cast<VARIANT*>(pv);
  // The caller's VARIANT may be uninitialised, and VariantCopy straight into it would try to clear
  // it. It is overwritten instead, so anything it owned must be released by the caller beforehand.
  VARIANT tmp;
  VariantInit(&tmp);
  HRESULT hr = VariantCopy(&tmp, &v[pos]);
  if (FAILED(hr)) return hr;
  *out = tmp;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound) {
  if (!psa || !plLbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plLbound = psa->rgsabound[0].lLbound;
  return S_OK;
}

// The bound is inclusive: lower bound 1 with 3 elements gives 3. An empty array gives one less
// than its lower bound.
HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound) {
  if (!psa || !plUbound) return E_INVALIDARG;
  if (nDim != 1) return DISP_E_BADINDEX;
  *plUbound = static_cast<LONG>(static_cast<long long>(psa->rgsabound[0].lLbound) +
                                static_cast<long long>(psa->rgsabound[0].cElements) - 1);
  return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt) {
  if (!psa || !pvt) return E_INVALIDARG;
  *pvt = VT_VARIANT;
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut) {
  if (!ppsaOut) return E_INVALIDARG;
  *ppsaOut = nullptr;
  if (!psa) return S_OK;
  SAFEARRAY* c = SafeArrayCreate(VT_VARIANT, 1, psa->rgsabound);
  if (!c) return E_OUTOFMEMORY;
  auto* src = static_cast<VARIANT*>(psa->pvData);
  auto* dst = static_cast<VARIANT*>(c->pvData);
  for (ULONG i = 0; i < psa->rgsabound[0].cElements; ++i) {
    HRESULT hr = VariantCopy(&dst[i], &src[i]);
    if (FAILED(hr)) {
      // Elements not reached yet are still VT_EMPTY, so a partly filled copy can be destroyed like
      // any other.
      SafeArrayDestroy(c);
      return hr;
    }
  }
  *ppsaOut = c;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  ++psa->cLocks;
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (!psa) return E_INVALIDARG;
  if (psa->cLocks == 0) return E_UNEXPECTED;
  --psa->cLocks;
  return S_OK;
}

// Takes a lock together with the pointer, so each successful call needs its own
// SafeArrayUnaccessData; until then SafeArrayDestroy refuses the array.
HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData) {
  if (!psa || !ppvData) return E_INVALIDARG;
  ++psa->cLocks;
  *ppvData = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }
