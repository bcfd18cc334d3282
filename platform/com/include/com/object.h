// Building blocks for COM objects: interface identities, DISPID tables that serve
// both vtable callers and IDispatch, reference-counted objects, the module lock
// count and class factories.
#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "com/bstr.h"
#include "com/dispatch.h"
#include "com/errorinfo.h"
#include "com/unknown.h"
#include "com/variant.h"

namespace vxl {
namespace com {

// ---------------------------------------------------------------------------
// Interface identities. Every interface is declared once with its IID:
//   VXL_COM_INTERFACE(IVXLComponent, 0x1CF9D3C2, 0xBED1, 0x4E32, 0x83, ...)
template <class I>
struct InterfaceId;

template <class I>
inline const IID& IidOf() {
  return InterfaceId<I>::value;
}

template <>
struct InterfaceId<IUnknown> {
  static constexpr IID value = IID_IUnknown;
};
template <>
struct InterfaceId<IDispatch> {
  static constexpr IID value = IID_IDispatch;
};
template <>
struct InterfaceId<IErrorInfo> {
  static constexpr IID value = IID_IErrorInfo;
};
template <>
struct InterfaceId<ISupportErrorInfo> {
  static constexpr IID value = IID_ISupportErrorInfo;
};
template <>
struct InterfaceId<IClassFactory> {
  static constexpr IID value = IID_IClassFactory;
};

// ---------------------------------------------------------------------------
// Module lock count. The process-wide count (objects alive plus explicit locks)
// drives the idle shutdown of a local server. Each shared module also keeps its
// own count for DllCanUnloadNow (see ModuleCounter below).
LONG ProcessLock();
LONG ProcessUnlock();
LONG ProcessLockCount();
// Counts every ProcessLock ever taken: a change means activity.
ULONG ProcessLockGeneration();

// This module's own count: hidden, so each shared library has its own copy.
__attribute__((visibility("hidden"))) inline std::atomic<LONG>& ModuleCounter() {
  static std::atomic<LONG> count{0};
  return count;
}
// Whether this module's objects keep the server process alive: true in the
// program of a local server (set by its service module), false in in-process
// modules, whose objects count only for their own DllCanUnloadNow.
__attribute__((visibility("hidden"))) inline std::atomic<bool>& CountsForProcess() {
  static std::atomic<bool> counts{false};
  return counts;
}
inline void ModuleLock() {
  ++ModuleCounter();
  if (CountsForProcess()) ProcessLock();
}
inline void ModuleUnlock() {
  --ModuleCounter();
  if (CountsForProcess()) ProcessUnlock();
}
// What DllCanUnloadNow answers.
inline HRESULT ModuleCanUnload() { return ModuleCounter().load() == 0 ? S_OK : S_FALSE; }

// ---------------------------------------------------------------------------
// Conversions between VARIANT arguments and native parameter types.

template <class T>
struct IsInterface : std::is_base_of<IUnknown, T> {};

// Reads an integer out of any integer-like VARIANT (through VT_BYREF). False on
// other types.
bool VariantToInt64(const VARIANT& v, LONGLONG* out);
// The VARIANT behind VT_BYREF|VT_VARIANT, else the VARIANT itself.
const VARIANT& Deref(const VARIANT& v);

// Parameter kinds of dispatch members, server side: converts one DISPPARAMS entry
// into the native argument, and writes an out value back after the call.
template <class T, class Enable = void>
struct DispArg;

template <class T>
struct DispArg<T, std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>> {
  T value{};
  HRESULT Load(VARIANT& v) {
    LONGLONG n = 0;
    if (!VariantToInt64(v, &n)) return DISP_E_TYPEMISMATCH;
    using U = std::conditional_t<std::is_enum<T>::value, LONG, T>;
    if (!std::is_enum<T>::value) {
      if (std::is_unsigned<U>::value) {
        if (n < 0 && n >= static_cast<LONGLONG>(INT32_MIN) && sizeof(U) == 4)
          n = static_cast<LONGLONG>(static_cast<U>(n));  // a signed 32-bit view of an unsigned
        if (n < 0 || static_cast<ULONGLONG>(n) > static_cast<ULONGLONG>(std::numeric_limits<U>::max()))
          return DISP_E_OVERFLOW;
      } else if (n < static_cast<LONGLONG>(std::numeric_limits<U>::min()) ||
                 n > static_cast<LONGLONG>(std::numeric_limits<U>::max())) {
        return DISP_E_OVERFLOW;
      }
    }
    value = static_cast<T>(n);
    return S_OK;
  }
  T Get() { return value; }
  void Store(HRESULT) {}
};

template <>
struct DispArg<BSTR> {
  BSTR value = nullptr;
  HRESULT Load(VARIANT& v) {
    const VARIANT& d = Deref(v);
    if (d.vt == VT_BSTR) {
      value = d.bstrVal;
    } else if (d.vt == (VT_BSTR | VT_BYREF)) {
      value = d.byref ? *static_cast<BSTR*>(d.byref) : nullptr;
    } else if (d.vt == VT_EMPTY || d.vt == VT_NULL) {
      value = nullptr;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }
  BSTR Get() { return value; }
  void Store(HRESULT) {}
};

template <>
struct DispArg<SAFEARRAY*> {
  SAFEARRAY* value = nullptr;
  HRESULT Load(VARIANT& v) {
    const VARIANT& d = Deref(v);
    if (d.vt == (VT_ARRAY | VT_VARIANT)) {
      value = d.parray;
    } else if (d.vt == (VT_ARRAY | VT_VARIANT | VT_BYREF)) {
      value = d.byref ? *static_cast<SAFEARRAY**>(d.byref) : nullptr;
    } else if (d.vt == VT_EMPTY || d.vt == VT_NULL) {
      value = nullptr;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
  }
  SAFEARRAY* Get() { return value; }
  void Store(HRESULT) {}
};

template <>
struct DispArg<VARIANT> {
  VARIANT value{};
  HRESULT Load(VARIANT& v) {
    value = v;  // shallow: the caller's DISPPARAMS keep ownership
    return S_OK;
  }
  VARIANT Get() { return value; }
  void Store(HRESULT) {}
};

template <>
struct DispArg<const VARIANT*> {
  const VARIANT* value = nullptr;
  HRESULT Load(VARIANT& v) {
    value = &Deref(v);
    return S_OK;
  }
  const VARIANT* Get() { return value; }
  void Store(HRESULT) {}
};

// An interface pointer in: VT_UNKNOWN or VT_DISPATCH, queried for the wanted interface.
template <class T>
struct DispArg<T*, std::enable_if_t<IsInterface<T>::value>> {
  T* value = nullptr;
  HRESULT Load(VARIANT& v) {
    const VARIANT& d = Deref(v);
    IUnknown* p = nullptr;
    if (d.vt == VT_UNKNOWN || d.vt == VT_DISPATCH)
      p = d.punkVal;
    else if (d.vt == (VT_UNKNOWN | VT_BYREF) || d.vt == (VT_DISPATCH | VT_BYREF))
      p = d.byref ? *static_cast<IUnknown**>(d.byref) : nullptr;
    else if (d.vt == VT_EMPTY || d.vt == VT_NULL)
      p = nullptr;
    else
      return DISP_E_TYPEMISMATCH;
    if (!p) return S_OK;
    void* q = nullptr;
    HRESULT hr = p->QueryInterface(IidOf<T>(), &q);
    if (FAILED(hr)) return hr;
    value = static_cast<T*>(q);
    return S_OK;
  }
  T* Get() { return value; }
  void Store(HRESULT) {}
  ~DispArg() {
    if (value) value->Release();
  }
};

// Out parameters: the argument must be VT_BYREF of the matching type.
template <class T, VARTYPE VT>
struct DispOutPlain {
  T* target = nullptr;
  HRESULT Load(VARIANT& v) {
    if (v.vt != (VT | VT_BYREF) || !v.byref) return DISP_E_TYPEMISMATCH;
    target = static_cast<T*>(v.byref);
    return S_OK;
  }
  T* Get() { return target; }
  void Store(HRESULT) {}
};

template <>
struct DispArg<BSTR*> : DispOutPlain<BSTR, VT_BSTR> {};
template <>
struct DispArg<LONG*> : DispOutPlain<LONG, VT_I4> {};
template <>
struct DispArg<ULONG*> : DispOutPlain<ULONG, VT_UI4> {};
template <>
struct DispArg<VARIANT_BOOL*> : DispOutPlain<VARIANT_BOOL, VT_BOOL> {};
template <>
struct DispArg<ULONGLONG*> : DispOutPlain<ULONGLONG, VT_UI8> {};
template <>
struct DispArg<LONGLONG*> : DispOutPlain<LONGLONG, VT_I8> {};
template <>
struct DispArg<SAFEARRAY**> : DispOutPlain<SAFEARRAY*, VT_ARRAY | VT_VARIANT> {};
template <>
struct DispArg<VARIANT*> : DispOutPlain<VARIANT, VT_VARIANT> {};

// An interface pointer out: stored as IUnknown* in a VT_BYREF|VT_UNKNOWN slot.
template <class T>
struct DispArg<T**, std::enable_if_t<IsInterface<T>::value>> {
  IUnknown** target = nullptr;
  T* value = nullptr;
  HRESULT Load(VARIANT& v) {
    if ((v.vt != (VT_UNKNOWN | VT_BYREF) && v.vt != (VT_DISPATCH | VT_BYREF)) || !v.byref)
      return DISP_E_TYPEMISMATCH;
    target = static_cast<IUnknown**>(v.byref);
    return S_OK;
  }
  T** Get() { return &value; }
  void Store(HRESULT) {
    if (*target) (*target)->Release();
    *target = value ? static_cast<IUnknown*>(value) : nullptr;
    value = nullptr;
  }
  ~DispArg() {
    if (value) value->Release();
  }
};

// ---------------------------------------------------------------------------
// DISPID tables.

using DispInvoker = HRESULT (*)(void* iface, DISPPARAMS* params);

struct DispMember {
  DISPID id;
  const char16_t* name;
  DispInvoker invoke;
  UINT argc;
};

struct DispTable {
  const DispMember* members;
  size_t count;
  const DispMember* Find(DISPID id) const;
  // Names compare without regard to ASCII case.
  const DispMember* FindName(const OLECHAR* name) const;
};

namespace detail {

template <class I, class... A, size_t... N>
HRESULT InvokeWith(I* self, HRESULT (I::*m)(A...), DISPPARAMS* p, std::index_sequence<N...>) {
  std::tuple<DispArg<std::decay_t<A>>...> args;
  HRESULT hr = S_OK;
  // DISPPARAMS hold the arguments in reverse order.
  ((SUCCEEDED(hr) ? (void)(hr = std::get<N>(args).Load(p->rgvarg[sizeof...(A) - 1 - N])) : (void)0),
   ...);
  if (FAILED(hr)) return hr;
  HRESULT result = (self->*m)(std::get<N>(args).Get()...);
  (std::get<N>(args).Store(result), ...);
  return result;
}

template <auto M>
struct MemberInfo;

template <class I, class... A, HRESULT (I::*M)(A...)>
struct MemberInfo<M> {
  using Interface = I;
  static constexpr UINT argc = sizeof...(A);
  static HRESULT Invoke(void* iface, DISPPARAMS* p) {
    if (!p || p->cArgs != sizeof...(A)) return DISP_E_BADPARAMCOUNT;
    if (p->cNamedArgs != 0) return DISP_E_NONAMEDARGS;
    if (sizeof...(A) > 0 && !p->rgvarg) return E_INVALIDARG;
    return InvokeWith(static_cast<I*>(iface), M, p, std::index_sequence_for<A...>{});
  }
};

}  // namespace detail

// One entry of a table: Member<&IVXLComponent::Initialize>(1, u"Initialize").
template <auto M>
constexpr DispMember Member(DISPID id, const char16_t* name) {
  return DispMember{id, name, &detail::MemberInfo<M>::Invoke, detail::MemberInfo<M>::argc};
}

// The DISPID table of an interface. Declared once per interface with
// VXL_COM_DISPATCH(I, Member<...>(...), ...).
template <class I>
struct InterfaceDispatch;

template <class I>
const DispTable& DispTableOf() {
  return InterfaceDispatch<I>::table();
}

// Invokes a member of the table on the given interface pointer.
HRESULT DispatchInvoke(const DispTable& table, void* iface, DISPID id, WORD flags,
                       DISPPARAMS* params);
HRESULT DispatchGetIDsOfNames(const DispTable& table, LPOLESTR* names, UINT count,
                              DISPID* ids);

// Implements the four IDispatch methods of a dual interface I from its table.
// Derive the object from DualImpl<I> in place of I.
template <class I>
class DualImpl : public I {
 public:
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;  // no type-library loader: names and DISPIDs come from the table
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return DispatchGetIDsOfNames(DispTableOf<I>(), names, count, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    return DispatchInvoke(DispTableOf<I>(), static_cast<I*>(this), id, flags, params);
  }
};

// ---------------------------------------------------------------------------
// Reference-counted objects. T lists its interfaces by answering
//   void* CastTo(REFIID iid)   (null when not supported; IID_IUnknown must give
//                               the same pointer every time: the identity)
// and derives from its interfaces (DualImpl<I> for dual ones). ComObject<T>
// adds the count, the module lock and the destruction at zero.
template <class T>
class ComObject final : public T {
 public:
  template <class... A>
  explicit ComObject(A&&... a) : T(std::forward<A>(a)...) {
    ModuleLock();
  }
  ~ComObject() { ModuleUnlock(); }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    void* p = T::CastTo(riid);
    if (!p) return E_NOINTERFACE;
    *ppv = p;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

  // Creates an object with count 1.
  template <class... A>
  static ComObject* Create(A&&... a) {
    return new (std::nothrow) ComObject(std::forward<A>(a)...);
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Helper for CastTo: returns the T interface of obj when riid names it.
template <class I, class T>
inline void* CastIf(REFIID riid, T* obj) {
  return riid == IidOf<I>() ? static_cast<void*>(static_cast<I*>(obj)) : nullptr;
}

// A class factory creating ComObject<T>; aggregation is refused.
template <class T>
class ClassFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    ComObject<T>* obj = ComObject<T>::Create();
    if (!obj) return E_OUTOFMEMORY;
    HRESULT hr = obj->QueryInterface(riid, ppv);
    obj->Release();
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock)
      ModuleLock();
    else
      ModuleUnlock();
    return S_OK;
  }
  static ClassFactory* Create() { return new (std::nothrow) ClassFactory(); }

 private:
  std::atomic<ULONG> refs_{1};
};

// Owning interface pointer.
template <class I>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(I* p) : p_(p) {  // adds a reference
    if (p_) p_->AddRef();
  }
  ComPtr(const ComPtr& o) : ComPtr(o.p_) {}
  ComPtr(ComPtr&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  ComPtr& operator=(ComPtr o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComPtr() { Reset(); }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  I* Get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I** Put() {
    Reset();
    return &p_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  void Attach(I* p) {
    Reset();
    p_ = p;
  }
  I* Detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  I* p_ = nullptr;
};

}  // namespace com
}  // namespace vxl

#define VXL_COM_INTERFACE(I, d1, d2, d3, b0, b1, b2, b3, b4, b5, b6, b7) \
  template <>                                                            \
  struct vxl::com::InterfaceId<I> {                                      \
    static constexpr IID value = {d1, d2, d3, {b0, b1, b2, b3, b4, b5, b6, b7}}; \
  };

#define VXL_COM_DISPATCH(I, ...)                                        \
  template <>                                                           \
  struct vxl::com::InterfaceDispatch<I> {                               \
    static const vxl::com::DispTable& table() {                         \
      static const vxl::com::DispMember members[] = {__VA_ARGS__};      \
      static const vxl::com::DispTable t{members, sizeof members / sizeof members[0]}; \
      return t;                                                         \
    }                                                                   \
  };
