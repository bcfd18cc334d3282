// The automation interface: IDispatch with its call frame, the error-info query
// interface's neighbours and the class factory.
#pragma once

#include "com/unknown.h"
#include "com/bstr.h"

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID IID_IDispatch = {0x00020400, 0x0000, 0x0000,
                                      {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000,
                                          {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Only pointers to VARIANT appear in this header, so an incomplete type is enough; code that
// indexes rgvarg needs the full definition.
struct VARIANT;
typedef VARIANT VARIANTARG;

// For a call f(a, b, c), rgvarg[2] holds a and rgvarg[0] holds c; InvokeWith and CallWith both map
// parameter N to index count - 1 - N.
struct DISPPARAMS {
  VARIANTARG* rgvarg;  // arguments in reverse order
  // May be null when cNamedArgs is 0, the only count MemberInfo::Invoke accepts.
  DISPID* rgdispidNamedArgs;
  // Must equal the member's parameter count exactly, or MemberInfo::Invoke answers
  // DISP_E_BADPARAMCOUNT.
  UINT cArgs;
  UINT cNamedArgs;
};

// DualImpl and ProxyBase never write to this structure, so after a failed Invoke through them it
// holds whatever the caller put there.
struct EXCEPINFO {
  WORD wCode;
  WORD wReserved;
  BSTR bstrSource;
  BSTR bstrDescription;
  BSTR bstrHelpFile;
  DWORD dwHelpContext;
  void* pvReserved;
  HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
  HRESULT scode;
};

constexpr WORD DISPATCH_METHOD = 0x1;
constexpr WORD DISPATCH_PROPERTYGET = 0x2;
constexpr WORD DISPATCH_PROPERTYPUT = 0x4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 0x8;
constexpr DISPID DISPID_UNKNOWN = -1;

constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9u);
constexpr HRESULT CO_E_DLLNOTFOUND = static_cast<HRESULT>(0x800401F8u);
constexpr HRESULT CO_E_OBJNOTCONNECTED = static_cast<HRESULT>(0x800401FDu);
constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
constexpr HRESULT RPC_E_SERVER_DIED = static_cast<HRESULT>(0x80010007u);
constexpr HRESULT RPC_E_INVALID_DATA = static_cast<HRESULT>(0x8001010Fu);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = static_cast<HRESULT>(0x8002802Bu);

struct ITypeInfo;  // no type-library loader in this layer

// The declaration order fixes the vtable layout, so reordering or inserting methods breaks callers
// built against the old order.
struct IDispatch : public IUnknown {
  STDMETHOD(GetTypeInfoCount)(UINT* pctinfo) = 0;
  STDMETHOD(GetTypeInfo)(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
  STDMETHOD(GetIDsOfNames)(REFIID riid, LPOLESTR* rgszNames, UINT cNames, LCID lcid,
                           DISPID* rgDispId) = 0;
  // DualImpl and ProxyBase only initialise pVarResult to empty; a member's results come back
  // through VT_BYREF entries in pDispParams.
  STDMETHOD(Invoke)(DISPID dispIdMember, REFIID riid, LCID lcid, WORD wFlags,
                    DISPPARAMS* pDispParams, VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                    UINT* puArgErr) = 0;
};
typedef IDispatch* LPDISPATCH;

struct IClassFactory : public IUnknown {
  // ClassFactory creates the object with count 1, queries it for riid and then releases its own
  // reference, so a failed query also destroys the object.
  STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
  // Pair each TRUE with one FALSE: ClassFactory adds to the same module count as live objects, and
  // ModuleCanUnload answers S_FALSE until it is back to zero.
  STDMETHOD(LockServer)(BOOL fLock) = 0;
};
