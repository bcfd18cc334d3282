// libfwxtestfilter.so: an application filter for fwhost's tests. It records every
// call it receives in the file FWX_TEST_FILTER_LOG and acts on the first word of
// each buffer from the client:
//   HOLD ...      keeps the bytes back; RELEASE sends what was held, in one new buffer
//   REWRITE xyz   sends "rewritten: xyz" in place of the buffer
//   TWO           sends "first\r\n" and "second\r\n" to the server, posted back to back
//   ABORT         closes both sockets abortively; GRACEFUL answers "bye\r\n" and
//                 closes both gracefully
//   FAIL          fails the completion; THROW throws from it
//   WHO           answers the client with its address, the external peer and the user
//   CLOSESEND     closes the server side gracefully, tries a send on it, answers "closed\r\n"
// A failed read with 10054 (a reset) is followed by a send on that socket; the
// result of that send is recorded too.
// Everything else (and everything from the server) passes on in the buffer it came in.
// Environment: FWX_TEST_FILTER_INIT_FAILS (FilterInit fails that many times),
// FWX_TEST_FILTER_MASK (hex events mask), FWX_TEST_FILTER_ATTACH=abort,
// FWX_TEST_FILTER_EVENT=fail|none|throw, FWX_TEST_FILTER_SLOW_MS (pause in each read).
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "firewall/fwx.h"

using vxl::com::ComObject;
using vxl::com::ComPtr;
using vxl::com::IidOf;

// {3C1D2A90-5B7E-4F11-9A63-0D4E8B2C7F15}
extern "C" const CLSID CLSID_FwxTestFilter = {0x3C1D2A90, 0x5B7E, 0x4F11,
                                             {0x9A, 0x63, 0x0D, 0x4E, 0x8B, 0x2C, 0x7F, 0x15}};

namespace {

std::mutex g_log_mu;

void Record(const std::string& line) {
  const char* path = std::getenv("FWX_TEST_FILTER_LOG");
  if (!path) return;
  std::lock_guard<std::mutex> lk(g_log_mu);
  if (std::FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Hex(HRESULT hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::string AddressOf(const sockaddr_in& a) {
  char b[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a.sin_addr, b, sizeof b);
  return std::string(b) + ":" + std::to_string(ntohs(a.sin_port));
}

std::atomic<int> g_sessions{0};
std::atomic<int> g_data_filters{0};
std::atomic<int> g_init_calls{0};

constexpr ULONG_PTR kReadIn = 0, kReadEx = 4000000000ull, kWriteIn = 8000000000ull, kWriteEx = 12000000000ull;

class DataFilter : public IFWXDataFilter, public IFWXIOCompletion {
 public:
  DataFilter(ComPtr<IFWXFirewall> fw, int session, bool client_internal)
      : fw_(std::move(fw)), session_(session), number_(++g_data_filters), client_internal_(client_internal) {
    std::string slow = Env("FWX_TEST_FILTER_SLOW_MS");
    slow_ms_ = slow.empty() ? 0 : std::atoi(slow.c_str());
  }
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IidOf<IFWXDataFilter>()) return static_cast<IFWXDataFilter*>(this);
    if (riid == IidOf<IFWXIOCompletion>()) return static_cast<IFWXIOCompletion*>(this);
    return nullptr;
  }

  STDMETHODIMP SetSockets(IFWXSocket* in, IFWXSocket* ex, IFWXConnection* conn, IUnknown*) override {
    {
      std::lock_guard<std::mutex> lk(mu_);
      in_ = ComPtr<IFWXSocket>(in);
      ex_ = ComPtr<IFWXSocket>(ex);
      conn_ = ComPtr<IFWXConnection>(conn);
    }
    Record("SetSockets df=" + std::to_string(number_) + " session=" + std::to_string(session_));
    HRESULT hr = Read(true);
    if (SUCCEEDED(hr)) {
      hr = Read(false);
      // The first read's completion may run before the second read is posted; when it
      // closed the connection, or that socket (CLOSESEND), the refused read is no
      // failure of ours.
      if (FAILED(hr) && (closed_ || ex_closed_)) hr = S_OK;
    }
    return hr;
  }

  STDMETHODIMP Detach() override {
    Record("Detach df=" + std::to_string(number_) + " maxconcurrent=" + std::to_string(max_inflight_.load()));
    std::lock_guard<std::mutex> lk(mu_);
    in_.Reset();
    ex_.Reset();
    conn_.Reset();
    return S_OK;
  }

  STDMETHODIMP CompleteAsyncIO(BOOL ok, DWORD err, IFWXIOBuffer* buffer, ULONG_PTR tag, PSOCKADDR,
                               INT) override {
    int now = ++inflight_;
    for (int m = max_inflight_.load(); now > m && !max_inflight_.compare_exchange_weak(m, now);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{inflight_};
    BYTE* p = nullptr;
    DWORD n = 0;
    if (buffer) buffer->GetBufferAndSize(&p, &n);
    Record("Complete df=" + std::to_string(number_) + " ok=" + std::to_string(ok) + " err=" + std::to_string(err) +
           " bytes=" + std::to_string(n) + " tag=" + std::to_string(tag));
    if (tag >= kWriteIn) return S_OK;  // a send is done
    const bool internal = tag < kReadEx;
    if (!ok && err == 995) return S_OK;  // a read ended by our own close
    if (!ok || !buffer) {
      if (err == 10054) {
        ComPtr<IFWXSocket> s = SocketOf(internal);
        ComPtr<IFWXIOBuffer> b;
        fw_->CreateBuffer(1, b.Put());
        Record("SendAfterReset hr=" + Hex(s ? s->Send(b.Get(), this, kWriteIn + 999) : E_POINTER));
      }
      Close(TRUE);
      return S_OK;
    }
    if (n == 0) {
      Close(FALSE);
      return S_OK;
    }
    if (slow_ms_) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms_));
    std::string data(reinterpret_cast<char*>(p), n);
    const bool from_client = internal == client_internal_;
    if (from_client) {
      if (data.compare(0, 4, "HOLD") == 0) {
        {
          std::lock_guard<std::mutex> lk(mu_);
          held_ += data;
        }
        return Read(internal);
      }
      if (data.compare(0, 7, "RELEASE") == 0) {
        std::string held;
        {
          std::lock_guard<std::mutex> lk(mu_);
          held.swap(held_);
        }
        HRESULT hr = Write(!internal, held);
        return FAILED(hr) ? hr : Read(internal);
      }
      if (data.compare(0, 8, "REWRITE ") == 0) {
        HRESULT hr = Write(!internal, "rewritten: " + data.substr(8));
        return FAILED(hr) ? hr : Read(internal);
      }
      if (data.compare(0, 3, "TWO") == 0) {
        HRESULT hr = Write(!internal, "first\r\n");
        if (SUCCEEDED(hr)) hr = Write(!internal, "second\r\n");
        return FAILED(hr) ? hr : Read(internal);
      }
      if (data.compare(0, 5, "ABORT") == 0) {
        Close(TRUE);
        return S_OK;
      }
      if (data.compare(0, 8, "GRACEFUL") == 0) {
        Write(internal, "bye\r\n");
        Close(FALSE);
        return S_OK;
      }
      if (data.compare(0, 9, "CLOSESEND") == 0) {
        // The server side closes at once: its pending read ends with 995, and a
        // send on it is refused.
        ComPtr<IFWXSocket> s = SocketOf(!internal);
        if (internal) ex_closed_ = true;
        s->Close(FALSE);
        ComPtr<IFWXIOBuffer> b;
        fw_->CreateBuffer(1, b.Put());
        Record("SendAfterClose hr=" + Hex(s->Send(b.Get(), this, kWriteEx + 999)));
        HRESULT hr = Write(internal, "closed\r\n");
        return FAILED(hr) ? hr : Read(internal);
      }
      if (data.compare(0, 4, "FAIL") == 0) return E_FAIL;
      if (data.compare(0, 5, "THROW") == 0) throw std::runtime_error("the test filter throws");
      if (data.compare(0, 3, "WHO") == 0) {
        HRESULT hr = Write(internal, Who());
        return FAILED(hr) ? hr : Read(internal);
      }
    }
    HRESULT hr = Send(!internal, buffer, internal ? kWriteEx + writes_ex_++ : kWriteIn + writes_in_++);
    return FAILED(hr) ? hr : Read(internal);
  }

 private:
  ComPtr<IFWXSocket> SocketOf(bool internal) {
    std::lock_guard<std::mutex> lk(mu_);
    return internal ? in_ : ex_;
  }
  HRESULT Read(bool internal) {
    ComPtr<IFWXSocket> s = SocketOf(internal);
    if (!s) return S_OK;
    ULONG_PTR tag = internal ? kReadIn + reads_in_++ : kReadEx + reads_ex_++;
    // Recorded before the call: the completion may come before the call returns.
    Record("Posted df=" + std::to_string(number_) + " op=Recv tag=" + std::to_string(tag) + " ");
    HRESULT hr = s->Recv(nullptr, this, tag);
    if (FAILED(hr)) Record("PostFailed df=" + std::to_string(number_) + " tag=" + std::to_string(tag) + " hr=" + Hex(hr));
    return hr;
  }
  HRESULT Send(bool internal, IFWXIOBuffer* b, ULONG_PTR tag) {
    ComPtr<IFWXSocket> s = SocketOf(internal);
    if (!s) return S_OK;
    Record("Posted df=" + std::to_string(number_) + " op=Send tag=" + std::to_string(tag) + " ");
    HRESULT hr = s->Send(b, this, tag);
    if (FAILED(hr)) Record("PostFailed df=" + std::to_string(number_) + " tag=" + std::to_string(tag) + " hr=" + Hex(hr));
    return hr;
  }
  HRESULT Write(bool internal, const std::string& text) {
    ComPtr<IFWXIOBuffer> b;
    HRESULT hr = fw_->CreateBuffer(static_cast<DWORD>(text.size()), b.Put());
    if (FAILED(hr)) return hr;
    DWORD written = 0;
    hr = b->RemoteAppend(text.data(), static_cast<DWORD>(text.size()), &written);
    if (FAILED(hr)) return hr;
    return Send(internal, b.Get(), internal ? kWriteIn + writes_in_++ : kWriteEx + writes_ex_++);
  }
  void Close(BOOL abortive) {
    closed_ = true;
    ComPtr<IFWXSocket> a = SocketOf(true), b = SocketOf(false);
    if (a) a->Close(abortive);
    if (b) b->Close(abortive);
    Record("Closed df=" + std::to_string(number_) + " abortive=" + std::to_string(abortive));
  }
  std::string Who() {
    ComPtr<IFWXConnection> c;
    {
      std::lock_guard<std::mutex> lk(mu_);
      c = conn_;
    }
    if (!c) return "no connection\r\n";
    sockaddr_in client{}, ext{};
    INT len = sizeof client;
    ComPtr<IFWXSession> s;
    std::string out;
    if (SUCCEEDED(c->GetSession(s.Put())) && SUCCEEDED(s->GetClientAddress(reinterpret_cast<PSOCKADDR>(&client), &len)))
      out += "client=" + AddressOf(client) + " len=" + std::to_string(len);
    len = sizeof ext;
    if (SUCCEEDED(c->GetExternalPeerName(reinterpret_cast<PSOCKADDR>(&ext), &len))) out += " external=" + AddressOf(ext);
    ComPtr<IFWXAuthenticatedUser> u;
    HRESULT hr = s ? s->GetAuthenticatedUser(u.Put()) : E_POINTER;
    if (SUCCEEDED(hr)) {
      u->Impersonate();
      u->RevertToSelf();
      CComBSTR name;
      u->get_Username(&name);
      std::string narrow;
      for (char16_t ch : name.str()) narrow += static_cast<char>(ch);
      out += " user=" + narrow;
    } else {
      out += " user=" + Hex(hr);
    }
    sockaddr_in tiny{};
    INT small = 8;
    out += " small=" + Hex(c->GetExternalPeerName(reinterpret_cast<PSOCKADDR>(&tiny), &small));
    ComPtr<IFWXFirewallAction> action;
    out += " future=" + Hex(s ? s->AllowFutureConnect(nullptr, 0, nullptr, 0, 6, 0x200, nullptr, nullptr, nullptr,
                                                      nullptr, action.Put())
                              : E_POINTER);
    return out + "\r\n";
  }

  ComPtr<IFWXFirewall> fw_;
  int session_;
  int number_;
  bool client_internal_;
  int slow_ms_ = 0;
  std::mutex mu_;
  ComPtr<IFWXSocket> in_, ex_;
  ComPtr<IFWXConnection> conn_;
  std::string held_;
  std::atomic<ULONG_PTR> reads_in_{0}, reads_ex_{0}, writes_in_{0}, writes_ex_{0};
  std::atomic<int> inflight_{0}, max_inflight_{0};
  std::atomic<bool> closed_{false};
  std::atomic<bool> ex_closed_{false};  // the external socket closed by CLOSESEND
};

class SessionFilter : public IFWXSessionFilter {
 public:
  SessionFilter(ComPtr<IFWXFirewall> fw) : fw_(std::move(fw)), number_(++g_sessions) {}
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXSessionFilter>()) ? static_cast<IFWXSessionFilter*>(this)
                                                                          : nullptr;
  }
  int number() const { return number_; }
  STDMETHODIMP FirewallEventHandler(const FwxFirewallEvent* ev) override {
    IFWXConnection* conn = nullptr;
    GUID g{};
    if (ev->EventType == fwx_Connect_Tcp) {
      conn = ev->Parameters.Connect.piConnection;
      g = ev->Parameters.Connect.ProtocolGuid;
    } else if (ev->EventType == fwx_AcceptedConnection) {
      conn = ev->Parameters.Accept.piConnectionAccepted;
      g = ev->Parameters.Accept.ProtocolGuid;
    }
    Record("FirewallEventHandler session=" + std::to_string(number_) + " type=" + std::to_string(ev->EventType) +
           " source=" + Hex(static_cast<HRESULT>(ev->Source)) + " guid=" + vxl::com::GuidToString(g));
    if (!conn) return E_FAIL;
    std::string mode = Env("FWX_TEST_FILTER_EVENT");
    if (mode == "fail") return E_FAIL;
    if (mode == "throw") throw std::runtime_error("the test filter's event handler throws");
    if (mode == "none") return S_OK;
    auto* df = ComObject<DataFilter>::Create(fw_, number_, ev->EventType == fwx_Connect_Tcp);
    if (!df) return E_OUTOFMEMORY;
    HRESULT hr = conn->AttachDataFilter(static_cast<IFWXDataFilter*>(df), fwx_dfpc_Middle, nullptr);
    static_cast<IFWXDataFilter*>(df)->Release();
    return hr;
  }
  STDMETHODIMP Detach() override {
    Record("SessionDetach session=" + std::to_string(number_));
    return S_OK;
  }

 private:
  ComPtr<IFWXFirewall> fw_;
  int number_;
};

class Filter : public IFWXFilter {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXFilter>()) ? static_cast<IFWXFilter*>(this) : nullptr;
  }
  static DWORD Mask() {
    std::string m = Env("FWX_TEST_FILTER_MASK");
    return m.empty() ? 0xC0000023u : static_cast<DWORD>(std::strtoul(m.c_str(), nullptr, 16));
  }
  STDMETHODIMP FilterInit(IFWXFirewall* fw, FwxFilterHookEvents* hook) override {
    int call = ++g_init_calls;
    int fails = std::atoi(Env("FWX_TEST_FILTER_INIT_FAILS").c_str());
    Record("FilterInit call=" + std::to_string(call));
    if (call <= fails) return E_FAIL;
    fw_ = ComPtr<IFWXFirewall>(fw);
    if (hook) hook->dwGlobalEvents = Mask();
    return S_OK;
  }
  STDMETHODIMP FilterShutdown() override {
    Record("FilterShutdown");
    fw_.Reset();
    return S_OK;
  }
  STDMETHODIMP AttachToSession(IFWXSession*, IFWXSessionFilter** out, FwxFilterHookEvents* hook) override {
    if (Env("FWX_TEST_FILTER_ATTACH") == "abort") {
      Record("AttachToSession refused");
      return E_ABORT;
    }
    auto* sf = ComObject<SessionFilter>::Create(fw_);
    if (!sf) return E_OUTOFMEMORY;
    Record("AttachToSession session=" + std::to_string(sf->number()));
    *out = sf;
    if (hook) hook->dwGlobalEvents = Mask();
    return S_OK;
  }

 private:
  ComPtr<IFWXFirewall> fw_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                                            void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (rclsid != CLSID_FwxTestFilter) return CLASS_E_CLASSNOTAVAILABLE;
  auto* f = vxl::com::ClassFactory<Filter>::Create();
  if (!f) return E_OUTOFMEMORY;
  HRESULT hr = f->QueryInterface(riid, ppv);
  f->Release();
  return hr;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {
  Record("DllCanUnloadNow objects=" + std::to_string(vxl::com::ModuleCounter().load()));
  return vxl::com::ModuleCanUnload();
}
