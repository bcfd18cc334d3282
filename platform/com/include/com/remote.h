// Calls between processes. Objects cross as references: the owning process keeps
// the object and counts the references each connection holds; the other side gets
// a proxy. Proxies of an interface are declared once beside the interface:
//
//   class IFooProxy : public vxl::com::ProxyBase<IFoo> {
//    public:
//     using ProxyBase::ProxyBase;
//     STDMETHODIMP Bar(BSTR s, IBaz** out) override { return Call(1, s, out); }
//   };
//   VXL_COM_PROXY(IFoo, IFooProxy)
//
// Every interface that crosses processes is dual: the receiving side calls the
// object's IDispatch::Invoke with the DISPID, so the object's DISPID table is
// the one description of the call.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "com/object.h"

namespace vxl {
namespace com {

// What a call on a proxy answers once its server is gone.
constexpr HRESULT kDeadPeer = static_cast<HRESULT>(0x800706BAu);  // RPC server unavailable
// What a call answers when its peer gives no reply within the call time-out.
constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
// What a call answers when the peer's connection holds as many waiting calls as it takes.
constexpr HRESULT RPC_E_SERVERCALL_RETRYLATER = static_cast<HRESULT>(0x8001010Au);
// A busy server, not a broken one: the call may succeed when made again later (its server
// answered RPC_E_SERVERCALL_RETRYLATER, or gave no reply within the call time-out).
inline bool IsBusyAnswer(HRESULT hr) { return hr == RPC_E_SERVERCALL_RETRYLATER || hr == RPC_E_TIMEOUT; }

// Limits of calls between processes.
// - Call time-out: how long a call (or callback) across processes waits for its
//   reply before it answers RPC_E_TIMEOUT; VXL_COM_CALL_TIMEOUT_MS, 300000 by
//   default, 0 for none. A peer that takes no bytes for that long is dropped.
// - Threads per connection: the requests of one connection are served by at most
//   this many of the process's (at most 256) serving threads at once; the rest
//   wait in the connection's queue (at most 4096 requests, 128 MiB), beyond which
//   a request answers RPC_E_SERVERCALL_RETRYLATER. VXL_COM_CONNECTION_THREADS,
//   64 by default (1-256). So one peer that stops answering stalls only itself.
void SetCallTimeout(unsigned milliseconds);
unsigned CallTimeout();
// A wait of a request being served that needs nothing of its caller (a turn of the
// server's own queue): while the scope lives the request holds none of its connection's
// serving places nor one of the process's serving threads, so the connection serves its
// next requests meanwhile and the server's own queue, not the connection's arrival order,
// decides which goes first. The server bounds such waits itself. On a thread that serves
// no request the scope does nothing.
class ServingWaitScope {
 public:
  ServingWaitScope();
  ~ServingWaitScope();
  ServingWaitScope(const ServingWaitScope&) = delete;
  ServingWaitScope& operator=(const ServingWaitScope&) = delete;

 private:
  void* lent_;
};
// The call time-out of the calls this thread makes while the scope lives (0: none),
// for a call that takes long by its nature (the scan of a large object).
class CallTimeoutScope {
 public:
  explicit CallTimeoutScope(unsigned milliseconds);
  ~CallTimeoutScope();
  CallTimeoutScope(const CallTimeoutScope&) = delete;
  CallTimeoutScope& operator=(const CallTimeoutScope&) = delete;

 private:
  long previous_;
};
unsigned ConnectionThreads();

// Access control. A connection is accepted (and a server is trusted) only when
// the peer's uid is in the system's one allow list (vxl::AllowedUids in
// win/peer_access.h: root and the account the process runs as, or the comma
// list in VXL_COM_ALLOWED_UIDS). These two call that list.
void SetAllowedUids(const std::vector<uint32_t>& uids);
std::vector<uint32_t> AllowedUids();

// The folder of the layer's sockets: <root>/var/run/com (mode 0755; sockets 0660, or 0666
// when the allow list names other accounts: the uid check admits them).
std::string RunDir();
// The socket on which a local server takes activations of a class.
std::string ClassEndpoint(const CLSID& clsid);

// The remote side of one object, as its proxies see it.
class RemoteObject {
 public:
  virtual ~RemoteObject() = default;
  virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;
  virtual HRESULT Invoke(REFIID iid, DISPID id, WORD flags, DISPPARAMS* params) = 0;
  virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) = 0;
};

using ProxyFactory = IUnknown* (*)(RemoteObject* owner);
using ProxyDeleter = void (*)(IUnknown* proxy);
void RegisterProxy(const IID& iid, ProxyFactory factory, ProxyDeleter deleter);

// ---------------------------------------------------------------------------
// Arguments of a proxy call: native values into VARIANTs and back.

template <class T, class Enable = void>
struct ProxyArg;

template <class T>
struct ProxyArg<T, std::enable_if_t<std::is_integral<T>::value || std::is_enum<T>::value>> {
  explicit ProxyArg(T v) : v_(v) {}
  void Put(VARIANT& v) {
    if (std::is_enum<T>::value) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(v_);
    } else if (std::is_same<T, VARIANT_BOOL>::value) {
      v.vt = VT_BOOL;
      v.boolVal = static_cast<VARIANT_BOOL>(v_);
    } else if (sizeof(T) == 8) {
      v.vt = std::is_signed<T>::value ? VT_I8 : VT_UI8;
      v.llVal = static_cast<LONGLONG>(v_);
    } else if (sizeof(T) == 1) {
      v.vt = std::is_signed<T>::value ? VT_I1 : VT_UI1;
      v.bVal = static_cast<BYTE>(v_);
    } else if (std::is_signed<T>::value) {
      v.vt = VT_I4;
      v.lVal = static_cast<LONG>(v_);
    } else {
      v.vt = VT_UI4;
      v.ulVal = static_cast<ULONG>(v_);
    }
  }
  void Finish(HRESULT) {}
  T v_;
};

template <>
struct ProxyArg<BSTR> {
  explicit ProxyArg(BSTR b) : b_(b) {}
  void Put(VARIANT& v) {
    v.vt = VT_BSTR;
    v.bstrVal = b_;
  }
  void Finish(HRESULT) {}
  BSTR b_;
};

template <>
struct ProxyArg<SAFEARRAY*> {
  explicit ProxyArg(SAFEARRAY* a) : a_(a) {}
  void Put(VARIANT& v) {
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = a_;
  }
  void Finish(HRESULT) {}
  SAFEARRAY* a_;
};

template <>
struct ProxyArg<VARIANT> {
  explicit ProxyArg(const VARIANT& x) : x_(x) {}
  void Put(VARIANT& v) { v = x_; }
  void Finish(HRESULT) {}
  VARIANT x_;
};

template <class T>
struct ProxyArg<T*, std::enable_if_t<IsInterface<T>::value>> {
  explicit ProxyArg(T* p) : p_(p) {}
  void Put(VARIANT& v) {
    v.vt = std::is_same<T, IDispatch>::value ? VT_DISPATCH : VT_UNKNOWN;
    v.punkVal = p_ ? static_cast<IUnknown*>(p_) : nullptr;
  }
  void Finish(HRESULT) {}
  T* p_;
};

// [out] values: the target is emptied before the call and filled from the reply.
template <class T, VARTYPE VT>
struct ProxyOut {
  explicit ProxyOut(T* p) : p_(p) {}
  void Put(VARIANT& v) {
    if (p_) *p_ = T{};
    v.vt = VT | VT_BYREF;
    v.byref = p_;
  }
  void Finish(HRESULT) {}
  T* p_;
};
template <>
struct ProxyArg<BSTR*> : ProxyOut<BSTR, VT_BSTR> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<LONG*> : ProxyOut<LONG, VT_I4> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<ULONG*> : ProxyOut<ULONG, VT_UI4> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<VARIANT_BOOL*> : ProxyOut<VARIANT_BOOL, VT_BOOL> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<LONGLONG*> : ProxyOut<LONGLONG, VT_I8> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<ULONGLONG*> : ProxyOut<ULONGLONG, VT_UI8> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<SAFEARRAY**> : ProxyOut<SAFEARRAY*, VT_ARRAY | VT_VARIANT> {
  using ProxyOut::ProxyOut;
};
template <>
struct ProxyArg<VARIANT*> {
  explicit ProxyArg(VARIANT* p) : p_(p) {}
  void Put(VARIANT& v) {
    if (p_) VariantInit(p_);
    v.vt = VT_VARIANT | VT_BYREF;
    v.byref = p_;
  }
  void Finish(HRESULT) {}
  VARIANT* p_;
};

template <class T>
struct ProxyArg<T**, std::enable_if_t<IsInterface<T>::value>> {
  explicit ProxyArg(T** p) : p_(p) {}
  void Put(VARIANT& v) {
    if (p_) *p_ = nullptr;
    v.vt = VT_UNKNOWN | VT_BYREF;
    v.byref = &tmp_;
  }
  void Finish(HRESULT hr) {
    if (tmp_ && p_ && SUCCEEDED(hr)) {
      void* q = nullptr;
      if (SUCCEEDED(tmp_->QueryInterface(IidOf<T>(), &q))) *p_ = static_cast<T*>(q);
    }
    if (tmp_) tmp_->Release();
    tmp_ = nullptr;
  }
  T** p_;
  IUnknown* tmp_ = nullptr;
};

namespace detail {
template <class Tuple, size_t... N>
HRESULT CallWith(RemoteObject* owner, const IID& iid, DISPID id, Tuple& args,
                 std::index_sequence<N...>) {
  constexpr size_t n = sizeof...(N);
  VARIANT v[n > 0 ? n : 1];
  for (auto& x : v) VariantInit(&x);
  // DISPPARAMS order: last argument first.
  (std::get<N>(args).Put(v[n - 1 - N]), ...);
  DISPPARAMS p{n ? v : nullptr, nullptr, static_cast<UINT>(n), 0};
  HRESULT hr = owner->Invoke(iid, id, DISPATCH_METHOD, &p);
  (std::get<N>(args).Finish(hr), ...);
  return hr;
}
}  // namespace detail

// The proxy of interface I: IUnknown goes to the remote object, IDispatch is
// forwarded, and Call(dispid, args...) makes a vtable method.
template <class I>
class ProxyBase : public I {
 public:
  explicit ProxyBase(RemoteObject* owner) : owner_(owner) {}
  virtual ~ProxyBase() = default;

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    return owner_->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return owner_->AddRef(); }
  STDMETHODIMP_(ULONG) Release() override { return owner_->Release(); }
  STDMETHODIMP GetTypeInfoCount(UINT* pctinfo) override {
    if (!pctinfo) return E_POINTER;
    *pctinfo = 1;
    return S_OK;
  }
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** pp) override {
    if (pp) *pp = nullptr;
    return E_NOTIMPL;
  }
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                             DISPID* ids) override {
    return owner_->GetIDsOfNames(IidOf<I>(), names, count, ids);
  }
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO*, UINT*) override {
    if (result) VariantInit(result);
    return owner_->Invoke(IidOf<I>(), id, flags, params);
  }

 protected:
  template <class... A>
  HRESULT Call(DISPID id, A... a) {
    std::tuple<ProxyArg<A>...> args{ProxyArg<A>(a)...};
    return detail::CallWith(owner_, IidOf<I>(), id, args, std::index_sequence_for<A...>{});
  }

 private:
  RemoteObject* owner_;
};

template <class I, class P>
struct ProxyRegistrar {
  ProxyRegistrar() {
    RegisterProxy(
        IidOf<I>(),
        [](RemoteObject* o) -> IUnknown* {
          return static_cast<IUnknown*>(static_cast<I*>(new P(o)));
        },
        [](IUnknown* p) { delete static_cast<P*>(static_cast<I*>(p)); });
  }
};

// ---------------------------------------------------------------------------
// Statistics of the calling machinery, for tests and diagnostics.
struct RemoteStats {
  size_t exported_objects;  // objects this process holds for other processes
  size_t proxies;           // remote objects this process holds proxies of
  size_t connections;       // live connections
};
RemoteStats GetRemoteStats();

// Drops every connection and proxy of this process (end of the process, tests).
void ShutdownRemoting();

}  // namespace com
}  // namespace vxl

#define VXL_COM_PROXY_CAT2(a, b) a##b
#define VXL_COM_PROXY_CAT(a, b) VXL_COM_PROXY_CAT2(a, b)
#define VXL_COM_PROXY(I, P)                                                  \
  inline const ::vxl::com::ProxyRegistrar<I, P> VXL_COM_PROXY_CAT(vxl_proxy_registrar_, I){};
