// The application-filter framework: the COM classes the firewall drives.
//
//   CISAFilter<SessionFilter, Mask>    one per loaded module (IFWXFilter)
//   CISASessionFilter<DataFilter>      one per client session (IFWXSessionFilter)
//   CISADataFilter<T>                  one per filtered connection (IFWXDataFilter,
//                                      IFWXIOCompletion), owning one protocol class T
//
// A filter module instantiates
//   CISAFilter<CISASessionFilter<CISADataFilter<T>>, mask>
// and registers it under its own class id (filter_module.h). No exception leaves
// a firewall entry point: HRXEx gives its HRESULT, anything else E_FAIL, logged at
// level 0 first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>

#include <boost/thread/locks.hpp>
#include <boost/thread/shared_mutex.hpp>

#include "firewall/fwx.h"
#include "framework/isa_data_filter_impl.h"
#include "support/hrx.h"
#include "support/trace.h"

namespace isa {

// Writes the current exception at level 0 and returns its HRESULT: HRXEx its
// code (in signed decimal in the line), anything else E_FAIL ("Unknown fatal
// error!" for exceptions that carry no text).
HRESULT LogCurrentException(const char16_t* file, int line);

// The next session and data-filter numbers (process-wide, from 1).
std::uint32_t NextSessionNumber();
std::uint32_t NextDataFilterNumber();

// Environment overrides of the FilterInit attempts (tests): VXL_FILTER_CONNECT_ATTEMPTS
// (52) and VXL_FILTER_CONNECT_DELAY_MS (200).
int ConnectAttempts();
int ConnectDelayMs();

// The filter state shared by every filter module.
class CISAFilterImpl {
 public:
  explicit CISAFilterImpl(DWORD globalEvents) : events_(globalEvents) {}
  virtual ~CISAFilterImpl();

  HRESULT FilterInit(IFWXFirewall* firewall, FwxFilterHookEvents* hook);
  HRESULT FilterShutdown();
  // Takes the lock shared; calls make(firewall) while connected. E_ABORT otherwise.
  template <class Make>
  HRESULT AttachToSession(IFWXSessionFilter** out, FwxFilterHookEvents* hook, Make make) {
    boost::shared_lock<boost::upgrade_mutex> lk(lock_);
    if (state_ != 1) return E_ABORT;
    if (!out) return E_POINTER;
    try {
      HRX hr = make(firewall_, out);
      if (hook) hook->dwGlobalEvents = events_;
      return S_OK;
    } catch (...) {
      return LogCurrentException(u"ISAFilterImpl", __LINE__);
    }
  }
  DWORD GlobalEvents() const { return events_; }
  int State() const { return state_; }
  // Called once the filter has joined the bus (started) and when it has left it
  // (stopped); a throwing start writes failed (level 0) and FilterInit still succeeds.
  void SetHooks(void (*started)(), void (*stopped)(), const char16_t* failed) {
    started_ = started;
    stopped_ = stopped;
    startFailed_ = failed;
  }

 private:
  const DWORD events_;
  IFWXFirewall* firewall_ = nullptr;
  boost::upgrade_mutex lock_;
  std::atomic<int> state_{0};  // 0 not connected, 1 connected, 2 shut down
  void (*started_)() = nullptr;
  void (*stopped_)() = nullptr;
  const char16_t* startFailed_ = u"";
};

template <class DataFilter>
class CISASessionFilter : public IFWXSessionFilter {
 public:
  CISASessionFilter() : session_(NextSessionNumber()) {}
  ~CISASessionFilter() {
    if (firewall_) firewall_->Release();
  }
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXSessionFilter>())
               ? static_cast<IFWXSessionFilter*>(this)
               : nullptr;
  }
  void Init(IFWXFirewall* firewall) {
    if (firewall) firewall->AddRef();
    if (firewall_) firewall_->Release();
    firewall_ = firewall;
  }
  std::uint32_t SessionNumber() const { return session_; }

  STDMETHODIMP FirewallEventHandler(const FwxFirewallEvent* ev) override {
    CTraceScope scope(u"ISASessionFilterImpl", __LINE__, u"CISASessionFilterImpl::FirewallEventHandler");
    if (!ev) return E_POINTER;
    IFWXConnection* connection = nullptr;
    GUID protocol{};
    if (ev->EventType == fwx_Connect_Tcp) {
      connection = ev->Parameters.Connect.piConnection;
      protocol = ev->Parameters.Connect.ProtocolGuid;
    } else if (ev->EventType == fwx_AcceptedConnection) {
      connection = ev->Parameters.Accept.piConnectionAccepted;
      protocol = ev->Parameters.Accept.ProtocolGuid;
    } else {
      return E_FAIL;
    }
    try {
      if (!connection) return E_POINTER;
      auto* df = vxl::com::ComObject<DataFilter>::Create();
      if (!df) return E_OUTOFMEMORY;
      IFWXDataFilter* data = nullptr;
      HRESULT q = df->QueryInterface(vxl::com::IidOf<IFWXDataFilter>(), reinterpret_cast<void**>(&data));
      df->Release();  // the query's reference holds it now
      HRX hr = q;
      // The query's reference goes on every path, a failed attach included;
      // the connection keeps its own reference when the attach succeeds.
      std::unique_ptr<IFWXDataFilter, void (*)(IFWXDataFilter*)> held(data, [](IFWXDataFilter* p) { p->Release(); });
      df->InitFilter(firewall_, session_, protocol);
      hr = connection->AttachDataFilter(data, fwx_dfpc_Middle, nullptr);
      return S_OK;
    } catch (...) {
      return LogCurrentException(u"ISASessionFilterImpl", __LINE__);
    }
  }
  STDMETHODIMP Detach() override { return S_OK; }

 private:
  IFWXFirewall* firewall_ = nullptr;
  const std::uint32_t session_;
};

// Hooks (optional): a class with static OnFilterStarted(), OnFilterStopped() and
// kStartFailed (the level-0 line of a start that threw).
template <class SessionFilter, DWORD Mask, class Hooks = void>
class CISAFilter : public IFWXFilter {
 public:
  CISAFilter() : impl_(Mask) {
    if constexpr (!std::is_void<Hooks>::value)
      impl_.SetHooks(&Hooks::OnFilterStarted, &Hooks::OnFilterStopped, Hooks::kStartFailed);
  }
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXFilter>()) ? static_cast<IFWXFilter*>(this)
                                                                            : nullptr;
  }
  STDMETHODIMP FilterInit(IFWXFirewall* firewall, FwxFilterHookEvents* hook) override {
    return impl_.FilterInit(firewall, hook);
  }
  STDMETHODIMP FilterShutdown() override { return impl_.FilterShutdown(); }
  STDMETHODIMP AttachToSession(IFWXSession*, IFWXSessionFilter** out, FwxFilterHookEvents* hook) override {
    CTraceScope scope(u"ISAFilterImpl", __LINE__, u"CISAFilterImpl::AttachToSession");
    return impl_.AttachToSession(out, hook, [](IFWXFirewall* fw, IFWXSessionFilter** slot) -> HRESULT {
      auto* sf = vxl::com::ComObject<SessionFilter>::Create();
      if (!sf) return E_OUTOFMEMORY;
      sf->Init(fw);
      *slot = sf;  // the creation's reference
      return S_OK;
    });
  }
  const CISAFilterImpl& impl() const { return impl_; }

 private:
  CISAFilterImpl impl_;
};

// Log lines of the completion wrapper for a failed I/O.
void LogCompletionError(DWORD win32ErrorCode);

template <class T>
class CISADataFilter : public IFWXDataFilter, public IFWXIOCompletion {
 public:
  CISADataFilter() : t_(new T()) { t_->Bind(&lock_, static_cast<IFWXIOCompletion*>(this)); }
  ~CISADataFilter() { delete t_; }
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == vxl::com::IidOf<IFWXDataFilter>()) return static_cast<IFWXDataFilter*>(this);
    if (riid == vxl::com::IidOf<IFWXIOCompletion>()) return static_cast<IFWXIOCompletion*>(this);
    return nullptr;
  }
  void InitFilter(IFWXFirewall* firewall, std::uint32_t session, const GUID& protocol) {
    try {
      static_cast<CISADataFilterImpl*>(t_)->Init(firewall, session, protocol);
    } catch (...) {
      LogCurrentException(u"ISADataFilterObj", __LINE__);
    }
  }
  STDMETHODIMP SetSockets(IFWXSocket* in, IFWXSocket* ex, IFWXConnection* connection, IUnknown*) override {
    CTraceScope scope(u"ISADataFilterObj", __LINE__, u"CISADataFilter::SetSockets");
    try {
      return t_->SetSockets(in, ex, connection);
    } catch (...) {
      return LogCurrentException(u"ISADataFilterObj", __LINE__);
    }
  }
  STDMETHODIMP Detach() override {
    CTraceScope scope(u"ISADataFilterObj", __LINE__, u"CISADataFilter::Detach");
    try {
      return t_->Detach();
    } catch (...) {
      return LogCurrentException(u"ISADataFilterObj", __LINE__);
    }
  }
  STDMETHODIMP CompleteAsyncIO(BOOL fSuccess, DWORD win32ErrorCode, IFWXIOBuffer* buffer, ULONG_PTR tag, PSOCKADDR,
                               INT) override {
    CTraceScope scope(u"ISADataFilterObj", __LINE__, u"CISADataFilter::CompleteAsyncIO");
    if (!fSuccess) LogCompletionError(win32ErrorCode);
    try {
      return t_->CompleteAsyncIO(fSuccess, buffer, tag);
    } catch (...) {
      return LogCurrentException(u"ISADataFilterObj", __LINE__);
    }
  }
  T& filter() { return *t_; }

 private:
  std::mutex lock_;  // the socket lock of T
  T* t_;
};

}  // namespace isa
