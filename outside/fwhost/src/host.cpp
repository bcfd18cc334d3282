#include "host.h"

#include <dlfcn.h>
#include <netinet/tcp.h>

#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <future>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "calllog.h"
#include "com/activation.h"
#include "firewall/fwx.h"
#include "firewall/fwxadmin.h"
#include "registry/registry.h"
#include "win/socket_owner.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using vxl::com::ComObject;
using vxl::com::ComPtr;
using vxl::com::IidOf;

namespace fwhost {

void Log(const std::string& line) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s fwhost: %s\n", stamp, line.c_str());
  std::fflush(stderr);
}

namespace {

CallLog g_calls;
#define FWX_CALL(expr)                          \
  do {                                          \
    if (g_calls.enabled()) g_calls.Write(expr); \
  } while (0)

constexpr DWORD kMaxBufferLength = 256u << 20;  // the largest buffer CreateBuffer hands out

std::string Hex(long hr) { return HexResult(hr); }
std::string Ptr(const void* p) {
  char b[32];
  std::snprintf(b, sizeof b, "%p", p);
  return p ? b : "null";
}

// Runs a call into a filter; an exception becomes E_FAIL with a log line.
template <class F>
HRESULT Guard(const std::string& what, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    Log("filter threw in " + what + ": " + e.what());
  } catch (...) {
    Log("filter threw in " + what + ": unknown exception");
  }
  return E_FAIL;
}

DWORD WinCode(const error_code& ec) {
  if (!ec) return 0;
  if (ec == asio::error::operation_aborted) return FWX_ERROR_OPERATION_ABORTED;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return FWX_WSAECONNRESET;
  if (ec == asio::error::connection_aborted) return FWX_WSAECONNABORTED;
  if (ec == asio::error::timed_out) return 10060;
  return FWX_ERROR_NETNAME_DELETED;
}

sockaddr_in ToSockaddr(const tcp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  if (e.address().is_v4()) a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

tcp::endpoint ToEndpoint(const sockaddr_in& a) {
  return tcp::endpoint(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
}

HRESULT CopyAddress(const sockaddr_in& from, PSOCKADDR to, INT* len) {
  if (!to || !len) return E_POINTER;
  if (*len < static_cast<INT>(sizeof from)) {
    *len = sizeof from;
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(to, &from, sizeof from);
  *len = sizeof from;
  return S_OK;
}

// Resets a socket: SO_LINGER 0 and close, so the peer sees RST.
void ResetSocket(tcp::socket& s) {
  error_code ec;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

// ---------------------------------------------------------------------------
// Buffers.

// {2320EC06-6E21-48F1-838E-C3BA6A30B651}: answers this host's own buffer object.
const IID kIoBufferImpl = {0x2320EC06, 0x6E21, 0x48F1, {0x83, 0x8E, 0xC3, 0xBA, 0x6A, 0x30, 0xB6, 0x51}};

class IoBuffer : public IFWXIOBuffer {
 public:
  explicit IoBuffer(size_t capacity) : capacity_(capacity) { data_.reserve(capacity ? capacity : 1); }
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IidOf<IFWXIOBuffer>() || riid == kIoBufferImpl)
      return static_cast<IFWXIOBuffer*>(this);
    return nullptr;
  }
  STDMETHODIMP GetBufferAndSize(BYTE** pp, DWORD* size) override {
    if (!pp || !size) return E_POINTER;
    *pp = data_.data();
    *size = static_cast<DWORD>(data_.size());
    return S_OK;
  }
  STDMETHODIMP Append(const void* pv, DWORD cb, DWORD* written) override {
    if (written) *written = 0;
    if (cb && !pv) return E_POINTER;
    size_t take = std::min<size_t>(cb, capacity_ - data_.size());
    const BYTE* p = static_cast<const BYTE*>(pv);
    data_.insert(data_.end(), p, p + take);
    if (written) *written = static_cast<DWORD>(take);
    FWX_CALL("IFWXIOBuffer::Append buffer=" + Ptr(this) + " cb=" + std::to_string(cb) +
             " written=" + std::to_string(take));
    return take == cb ? S_OK : HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  }
  size_t capacity() const { return capacity_; }
  BYTE* PrepareRead() {
    data_.resize(capacity_);
    return data_.data();
  }
  void FinishRead(size_t n) { data_.resize(n); }
  static ComPtr<IoBuffer> New(size_t capacity) {
    ComPtr<IoBuffer> b;
    b.Attach(ComObject<IoBuffer>::Create(capacity));
    return b;
  }

 private:
  size_t capacity_;
  std::vector<BYTE> data_;
};

class FirewallObj : public IFWXFirewall {
 public:
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXFirewall>()) ? static_cast<IFWXFirewall*>(this) : nullptr;
  }
  STDMETHODIMP CreateBuffer(DWORD len, IFWXIOBuffer** pp) override {
    HRESULT hr = S_OK;
    if (!pp) {
      hr = E_POINTER;
    } else if (len > kMaxBufferLength) {
      *pp = nullptr;
      hr = E_OUTOFMEMORY;
    } else {
      *pp = ComObject<IoBuffer>::Create(len);
      if (!*pp) hr = E_OUTOFMEMORY;
    }
    FWX_CALL("IFWXFirewall::CreateBuffer length=" + std::to_string(len) + " -> " + Hex(hr) +
             (SUCCEEDED(hr) ? " buffer=" + Ptr(*pp) : ""));
    return hr;
  }
};

// ---------------------------------------------------------------------------
// Sessions and users.

class UserObj : public IFWXAuthenticatedUser {
 public:
  explicit UserObj(std::string name) : name_(std::move(name)) {}
  void* CastTo(REFIID riid) {
    if (riid == IID_IUnknown || riid == IidOf<IFWXImpersonator>() || riid == IidOf<IFWXAuthenticatedUser>())
      return static_cast<IFWXAuthenticatedUser*>(this);
    return nullptr;
  }
  STDMETHODIMP Impersonate() override {
    FWX_CALL("IFWXImpersonator::Impersonate user=" + name_);
    return S_OK;
  }
  STDMETHODIMP RevertToSelf() override {
    FWX_CALL("IFWXImpersonator::RevertToSelf user=" + name_);
    return S_OK;
  }
  STDMETHODIMP get_Username(BSTR* p) override {
    if (!p) return E_POINTER;
    *p = vxl::com::BstrFromString(vxl::reg::FromUtf8(name_));
    FWX_CALL("IFWXAuthenticatedUser::Username -> " + name_);
    return *p ? S_OK : E_OUTOFMEMORY;
  }

 private:
  std::string name_;
};

struct SessionRec;
struct Listener;
class SessionObj;
// A data connection announced by a filter (SetDataFilterFactory): defined below.
HRESULT RegisterDataConnection(Host::Impl* host, Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session,
                               FwxFirewallEventType type, const sockaddr_in& target, IClassFactory* factory);

class SessionObj : public IFWXSession {
 public:
  SessionObj(uint64_t id, const sockaddr_in& client, std::string user)
      : id_(id), client_(client), user_(std::move(user)) {}
  void Bind(Host::Impl* host, Listener* l, std::weak_ptr<SessionRec> rec) {
    host_ = host;
    listener_ = l;
    rec_ = std::move(rec);
  }
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXSession>()) ? static_cast<IFWXSession*>(this) : nullptr;
  }
  STDMETHODIMP GetClientAddress(PSOCKADDR a, INT* len) override {
    HRESULT hr = CopyAddress(client_, a, len);
    FWX_CALL("session " + std::to_string(id_) + " IFWXSession::GetClientAddress -> " + Hex(hr) + " " +
             AddressText(client_));
    return hr;
  }
  STDMETHODIMP GetAuthenticatedUser(IFWXAuthenticatedUser** pp) override {
    if (!pp) return E_POINTER;
    *pp = nullptr;
    HRESULT hr = FWX_E_NO_AUTHENTICATED_USER;
    if (!user_.empty()) {
      *pp = ComObject<UserObj>::Create(user_);
      hr = *pp ? S_OK : E_OUTOFMEMORY;
    }
    FWX_CALL("session " + std::to_string(id_) + " IFWXSession::GetAuthenticatedUser -> " + Hex(hr));
    return hr;
  }
  // Recorded only: every connection a registration serves is let through.
  STDMETHODIMP AllowFutureConnect(PSOCKADDR a, INT len, PSOCKADDR, INT, INT protocol, DWORD flags, const GUID* g,
                                  IFWXSessionFilter*, IUnknown*, IFWXConnection*,
                                  IFWXFirewallAction** action) override {
    if (action) *action = nullptr;
    HRESULT hr = (!a || len < static_cast<INT>(sizeof(sockaddr_in))) ? E_INVALIDARG : S_OK;
    FWX_CALL("session " + std::to_string(id_) + " IFWXSession::AllowFutureConnect address=" +
             (SUCCEEDED(hr) ? AddressText(*reinterpret_cast<const sockaddr_in*>(a)) : "?") +
             " length=" + std::to_string(len) + " protocol=" + std::to_string(protocol) + " flags=" + Hex(flags) +
             " guid=" + (g ? vxl::com::GuidToString(*g) : "null") + " -> " + Hex(hr));
    return hr;
  }
  STDMETHODIMP SetDataFilterFactory(FwxFirewallEventType type, PSOCKADDR a, INT len, IClassFactory* f,
                                    FwxDataFilterPriority prio, IUnknown*, DWORD flags,
                                    IFWXFirewallAction** action) override {
    if (action) *action = nullptr;
    HRESULT hr = S_OK;
    if (!a || len < static_cast<INT>(sizeof(sockaddr_in)) || !f ||
        reinterpret_cast<const sockaddr_in*>(a)->sin_family != AF_INET)
      hr = E_INVALIDARG;
    else if (type != fwx_Connect_Tcp && type != fwx_AcceptedConnection)
      hr = E_INVALIDARG;
    else if (!host_)
      hr = E_UNEXPECTED;
    else
      hr = RegisterDataConnection(host_, listener_, rec_, id_, type, *reinterpret_cast<const sockaddr_in*>(a), f);
    FWX_CALL("session " + std::to_string(id_) + " IFWXSession::SetDataFilterFactory event=" + std::to_string(type) +
             " address=" + (a && len >= 16 ? AddressText(*reinterpret_cast<const sockaddr_in*>(a)) : "?") +
             " length=" + std::to_string(len) + " factory=" + Ptr(f) + " priority=" + std::to_string(prio) +
             " flags=" + Hex(flags) + " -> " + Hex(hr));
    return hr;
  }
  uint64_t id() const { return id_; }

 private:
  uint64_t id_;
  sockaddr_in client_;
  std::string user_;
  Host::Impl* host_ = nullptr;
  Listener* listener_ = nullptr;
  std::weak_ptr<SessionRec> rec_;
};

struct SessionRec {
  uint32_t key = 0;
  ComPtr<SessionObj> obj;
  ComPtr<IFWXSessionFilter> filter;
  DWORD mask = 0;
  int connections = 0;
};

// ---------------------------------------------------------------------------
// Filters and listeners.

enum class FilterState { kPending, kReady, kStopped };

struct FilterRec {
  CLSID clsid{};
  std::vector<GUID> protocols;
  ComPtr<IFWXFilter> filter;
  std::atomic<FilterState> state{FilterState::kPending};
  DWORD mask = 0;
  bool logged_failure = false;
};

struct Listener {
  Rule rule;
  tcp::acceptor acceptor;
  FilterRec* filter = nullptr;  // null: a plain relay
  std::mutex mu;
  std::map<uint32_t, std::shared_ptr<SessionRec>> sessions;
  ConnectionBudget::Listener open;  // its clients' places in the budget
  std::map<int, long long> refusal_logged;  // under mu: the second of the last line per reason
  // The acceptor's handlers and its close run on a strand of their own.
  explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io)) {}
};

class ConnCore;
class Relay;

}  // namespace

// ---------------------------------------------------------------------------

struct DataReg;

class Host::Impl : public std::enable_shared_from_this<Host::Impl> {
 public:
  explicit Impl(HostOptions o) : opt(std::move(o)), work(asio::make_work_guard(io)), signals(io) {
    if (!opt.budget) opt.budget = MakeBudget(opt);
  }

  bool Start(std::string* error);
  void Wait();
  void RequestStop();
  void Stop();

  void OnAccepted(Listener* l, tcp::socket client);
  void LogRefusal(Listener* l, ConnectionBudget::Outcome why);
  void Begin(Listener* l, ConnectionBudget::Account account, tcp::socket client, tcp::socket upstream);
  void StartRelay(Listener* l, ConnectionBudget::Account account, tcp::socket a, tcp::socket b);
  std::shared_ptr<SessionRec> AttachSession(Listener* l, FilterRec* f, const sockaddr_in& client);
  void ReleaseSession(Listener* l, const std::shared_ptr<SessionRec>& s);
  void Finish(const std::shared_ptr<ConnCore>& core);
  void RelayDone(uint64_t id);
  void ConnectionEnded(Listener* l, ConnectionBudget::Account account) {
    std::lock_guard<std::mutex> lk(live_mu);
    --connections;
    opt.budget->Give(l->open, account);
    live_cv.notify_all();
  }
  void Accept(Listener* l);
  // FTP data connections: a listener per registration; the announcing 227 or
  // PORT is rewritten to it as it leaves toward the peer.
  HRESULT RegisterData(Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session, FwxFirewallEventType type,
                       const sockaddr_in& target, IClassFactory* factory);
  ComPtr<IFWXIOBuffer> RewriteOutgoing(uint64_t session, IFWXIOBuffer* buffer);
  void OnDataAccepted(const std::shared_ptr<DataReg>& reg, tcp::socket peer);
  void DropData(const std::shared_ptr<DataReg>& reg);
  void LoaderLoop();
  bool LoadFilterList();
  void ShutdownFilters();

  HostOptions opt;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::signal_set signals;
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<FilterRec>> filters;
  std::vector<std::unique_ptr<Listener>> listeners;
  ComPtr<FirewallObj> firewall;

  std::mutex live_mu;
  std::condition_variable live_cv;
  std::map<uint64_t, std::shared_ptr<ConnCore>> live;
  std::map<uint64_t, std::weak_ptr<Relay>> relays;
  std::map<uint64_t, std::pair<Listener*, ConnectionBudget::Account>> relay_listeners;
  std::atomic<uint64_t> next_id{1};
  std::atomic<uint64_t> next_session{1};
  std::atomic<unsigned> connections{0};

  std::mutex data_mu;
  std::vector<std::shared_ptr<DataReg>> data_regs;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool stop_requested = false;
  bool stopping = false;
  bool stopped = false;
  std::thread loader;
  bool com_initialised = false;
};

namespace {

// ---------------------------------------------------------------------------
// One filtered connection: its two sockets (internal and external), what the
// data filter posted on them, and the COM objects the filter sees.

class SocketObj;
class ConnectionObj;

struct Op {
  ComPtr<IoBuffer> read_buffer;    // receives
  ComPtr<IFWXIOBuffer> write_buffer;  // sends
  ComPtr<IFWXIOCompletion> completion;
  ULONG_PTR tag = 0;
};

const char* SideName(int s) { return s == 0 ? "internal" : "external"; }

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  struct Side {
    explicit Side(asio::io_context& io) : sock(io), strand(asio::make_strand(io)), linger(io) {}
    tcp::socket sock;
    asio::strand<asio::io_context::executor_type> strand;
    asio::steady_timer linger;
    // Under the core's mutex.
    bool closed = false;
    bool abortive = false;
    bool reset = false;
    std::deque<Op> reads;
    std::deque<Op> writes;
    // Only on the side's strand.
    bool reading = false;
    bool writing = false;
    bool read_abandoned = false;  // the read in flight was given back at a graceful close
    bool fin_sent = false;
    bool drain_done = false;
    bool fd_closed = false;
    ComPtr<IoBuffer> drain;
  };

  ConnCore(Host::Impl* host, Listener* l, ConnectionBudget::Account account, uint64_t id,
           std::shared_ptr<SessionRec> session)
      : host_(host),
        listener_(l),
        account_(account),
        id_(id),
        session_(std::move(session)),
        sides_{Side(host->io), Side(host->io)} {}

  void Init(tcp::socket internal, tcp::socket external, const sockaddr_in& external_peer);
  uint64_t id() const { return id_; }
  Listener* listener() const { return listener_; }
  ConnectionBudget::Account account() const { return account_; }
  const std::shared_ptr<SessionRec>& session() const { return session_; }
  IFWXSocket* socket_obj(int s) const;
  IFWXConnection* connection_obj() const;
  const sockaddr_in& external_peer() const { return external_peer_; }
  std::string Tag() const { return "conn " + std::to_string(id_); }

  HRESULT Recv(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag);
  HRESULT Send(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag);
  HRESULT Close(int s, BOOL abortive);
  void AbortAll() {
    Close(0, TRUE);
    Close(1, TRUE);
  }
  HRESULT AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority prio);
  ComPtr<IFWXDataFilter> data_filter() {
    std::lock_guard<std::mutex> lk(mu_);
    return df_;
  }
  ComPtr<IFWXDataFilter> TakeDataFilter() {
    std::lock_guard<std::mutex> lk(mu_);
    ComPtr<IFWXDataFilter> d = df_;
    df_.Reset();
    return d;
  }
  // Hands the sockets over (for a plain relay) when no data filter was attached.
  bool TakeSockets(tcp::socket* internal, tcp::socket* external) {
    std::lock_guard<std::mutex> lk(mu_);
    if (df_ || pending_ || sides_[0].closed || sides_[1].closed) return false;
    sides_[0].closed = sides_[1].closed = true;
    *internal = std::move(sides_[0].sock);
    *external = std::move(sides_[1].sock);
    sides_[0].fd_closed = sides_[1].fd_closed = true;
    return true;
  }
  void DropObjects();
  // The event is being raised (no Detach until it returns).
  void HoldForEvent(bool hold) {
    bool fin = false;
    {
      std::lock_guard<std::mutex> lk(mu_);
      holding_ = hold;
      fin = !hold && CanFinishLocked();
    }
    if (fin) PostFinish();
  }

 private:
  void PumpReads(int s);
  void OnRead(int s, ComPtr<IoBuffer> b, const error_code& ec, size_t n);
  void PumpWrites(int s);
  void OnWrite(int s, const error_code& ec);
  void DoClose(int s);
  void SendFin(int s);
  void StartDrain(int s);
  void CloseFd(int s);
  void Deliver(int s, const char* what, Op& op, BOOL ok, DWORD err, IFWXIOBuffer* buffer);
  void DonePending(size_t n = 1);
  bool CanFinishLocked() {
    if (finished_ || holding_ || pending_ || !sides_[0].closed || !sides_[1].closed) return false;
    finished_ = true;
    return true;
  }
  void PostFinish();

  Host::Impl* host_;
  Listener* listener_;
  ConnectionBudget::Account account_;
  uint64_t id_;
  std::shared_ptr<SessionRec> session_;
  std::mutex mu_;
  Side sides_[2];
  size_t pending_ = 0;
  bool finished_ = false;
  bool holding_ = false;
  ComPtr<IFWXDataFilter> df_;
  sockaddr_in external_peer_{};
  ComPtr<SocketObj> socket_objs_[2];
  ComPtr<ConnectionObj> conn_obj_;
};

class SocketObj : public IFWXSocket {
 public:
  SocketObj(std::shared_ptr<ConnCore> core, int side) : core_(std::move(core)), side_(side) {}
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXSocket>()) ? static_cast<IFWXSocket*>(this) : nullptr;
  }
  STDMETHODIMP Send(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) override {
    HRESULT hr = core_->Send(side_, b, c, tag);
    FWX_CALL(Who() + "::Send buffer=" + Ptr(b) + " bytes=" + Bytes(b) + " tag=" + std::to_string(tag) + " -> " + Hex(hr));
    return hr;
  }
  STDMETHODIMP Recv(IFWXIOBuffer* b, IFWXIOCompletion* c, ULONG_PTR tag) override {
    HRESULT hr = core_->Recv(side_, b, c, tag);
    FWX_CALL(Who() + "::Recv buffer=" + Ptr(b) + " tag=" + std::to_string(tag) + " -> " + Hex(hr));
    return hr;
  }
  STDMETHODIMP Close(BOOL abortive) override {
    HRESULT hr = core_->Close(side_, abortive);
    FWX_CALL(Who() + "::Close abortive=" + std::to_string(abortive) + " -> " + Hex(hr));
    return hr;
  }

 private:
  std::string Who() const { return core_->Tag() + " IFWXSocket(" + SideName(side_) + ")"; }
  static std::string Bytes(IFWXIOBuffer* b) {
    BYTE* p = nullptr;
    DWORD n = 0;
    if (!b || FAILED(b->GetBufferAndSize(&p, &n))) return "?";
    return std::to_string(n);
  }
  std::shared_ptr<ConnCore> core_;
  int side_;
};

class ConnectionObj : public IFWXConnection {
 public:
  explicit ConnectionObj(std::shared_ptr<ConnCore> core) : core_(std::move(core)) {}
  void* CastTo(REFIID riid) {
    return (riid == IID_IUnknown || riid == IidOf<IFWXConnection>()) ? static_cast<IFWXConnection*>(this) : nullptr;
  }
  STDMETHODIMP AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority prio, IUnknown* ctx) override {
    HRESULT hr = core_->AttachDataFilter(df, prio);
    FWX_CALL(core_->Tag() + " IFWXConnection::AttachDataFilter filter=" + Ptr(df) +
             " priority=" + std::to_string(prio) + " context=" + Ptr(ctx) + " -> " + Hex(hr));
    return hr;
  }
  STDMETHODIMP GetExternalPeerName(PSOCKADDR a, INT* len) override {
    HRESULT hr = CopyAddress(core_->external_peer(), a, len);
    FWX_CALL(core_->Tag() + " IFWXConnection::GetExternalPeerName -> " + Hex(hr) + " " +
             AddressText(core_->external_peer()));
    return hr;
  }
  STDMETHODIMP GetSession(IFWXSession** pp) override {
    if (!pp) return E_POINTER;
    *pp = core_->session() ? core_->session()->obj.Get() : nullptr;
    if (*pp) (*pp)->AddRef();
    HRESULT hr = *pp ? S_OK : E_UNEXPECTED;
    FWX_CALL(core_->Tag() + " IFWXConnection::GetSession -> " + Hex(hr));
    return hr;
  }

 private:
  std::shared_ptr<ConnCore> core_;
};

void ConnCore::Init(tcp::socket internal, tcp::socket external, const sockaddr_in& external_peer) {
  sides_[0].sock = std::move(internal);
  sides_[1].sock = std::move(external);
  external_peer_ = external_peer;
  auto self = shared_from_this();
  for (int s = 0; s < 2; ++s) socket_objs_[s].Attach(ComObject<SocketObj>::Create(self, s));
  conn_obj_.Attach(ComObject<ConnectionObj>::Create(self));
}

IFWXSocket* ConnCore::socket_obj(int s) const { return socket_objs_[s].Get(); }
IFWXConnection* ConnCore::connection_obj() const { return conn_obj_.Get(); }

void ConnCore::DropObjects() {
  for (auto& o : socket_objs_) o.Reset();
  conn_obj_.Reset();
}

HRESULT ConnCore::AttachDataFilter(IFWXDataFilter* df, FwxDataFilterPriority) {
  if (!df) return E_POINTER;
  std::lock_guard<std::mutex> lk(mu_);
  if (df_) return E_UNEXPECTED;  // one data filter a connection
  if (finished_) return E_ABORT;
  df_ = ComPtr<IFWXDataFilter>(df);
  return S_OK;
}

HRESULT ConnCore::Recv(int s, IFWXIOBuffer* buffer, IFWXIOCompletion* c, ULONG_PTR tag) {
  if (!c) return E_POINTER;
  ComPtr<IoBuffer> b;
  if (buffer) {
    if (FAILED(buffer->QueryInterface(kIoBufferImpl, b.PutVoid())) || b->capacity() == 0) return E_INVALIDARG;
  } else {
    b = IoBuffer::New(listener_->rule.recv_size);
    if (!b) return E_OUTOFMEMORY;
  }
  Side& sd = sides_[s];
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.reset) return FWX_E_CONNECTION_RESET;
    if (sd.closed) return FWX_E_CONNECTION_ABORTED;
    sd.reads.push_back(Op{b, {}, ComPtr<IFWXIOCompletion>(c), tag});
    ++pending_;
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->PumpReads(s); });
  return S_OK;
}

void ConnCore::PumpReads(int s) {
  Side& sd = sides_[s];
  ComPtr<IoBuffer> b;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.reading || sd.reads.empty() || sd.closed || sd.fd_closed) return;
    b = sd.reads.front().read_buffer;
    sd.reading = true;
  }
  BYTE* p = b->PrepareRead();
  sd.sock.async_read_some(asio::buffer(p, b->capacity()),
                          asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec,
                                                                                           size_t n) {
                            self->OnRead(s, b, ec, n);
                          }));
}

void ConnCore::OnRead(int s, ComPtr<IoBuffer> b, const error_code& ec, size_t n) {
  Side& sd = sides_[s];
  sd.reading = false;
  if (sd.read_abandoned) {  // draining after a graceful close
    sd.read_abandoned = false;
    if (!ec && n > 0 && !sd.fd_closed) {
      StartDrain(s);
    } else {
      sd.drain_done = true;
      if (sd.fin_sent) CloseFd(s);
    }
    return;
  }
  Op op;
  BOOL ok = TRUE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    op = std::move(sd.reads.front());
    sd.reads.pop_front();
    if (!ec) {
      b->FinishRead(n);
    } else if (ec == asio::error::eof) {
      b->FinishRead(0);  // the peer closed its side
    } else {
      b->FinishRead(0);
      ok = FALSE;
      err = (sd.closed && ec == asio::error::operation_aborted) ? FWX_ERROR_OPERATION_ABORTED : WinCode(ec);
      if (err != FWX_ERROR_OPERATION_ABORTED) sd.reset = true;
    }
  }
  PumpReads(s);
  Deliver(s, "Recv", op, ok, err, b.Get());
}

HRESULT ConnCore::Send(int s, IFWXIOBuffer* given, IFWXIOCompletion* c, ULONG_PTR tag) {
  if (!given || !c) return E_POINTER;
  ComPtr<IFWXIOBuffer> rewritten;
  if (session_ && session_->obj) rewritten = host_->RewriteOutgoing(session_->obj->id(), given);
  IFWXIOBuffer* buffer = rewritten ? rewritten.Get() : given;
  Side& sd = sides_[s];
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.reset) return FWX_E_CONNECTION_RESET;
    if (sd.closed) return FWX_E_CONNECTION_ABORTED;
    sd.writes.push_back(Op{{}, ComPtr<IFWXIOBuffer>(buffer), ComPtr<IFWXIOCompletion>(c), tag});
    ++pending_;
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->PumpWrites(s); });
  return S_OK;
}

void ConnCore::PumpWrites(int s) {
  Side& sd = sides_[s];
  ComPtr<IFWXIOBuffer> b;
  bool fin = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.writing || sd.fd_closed) return;
    if (sd.writes.empty()) {
      fin = sd.closed && !sd.abortive && !sd.fin_sent;
    } else {
      b = sd.writes.front().write_buffer;
      sd.writing = true;
    }
  }
  if (!b) {
    if (fin) SendFin(s);
    return;
  }
  BYTE* p = nullptr;
  DWORD n = 0;
  if (FAILED(b->GetBufferAndSize(&p, &n)) || (!p && n)) {
    asio::post(sd.strand, [self = shared_from_this(), s] { self->OnWrite(s, asio::error::invalid_argument); });
    return;
  }
  asio::async_write(sd.sock, asio::buffer(p, n),
                    asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec, size_t) {
                      self->OnWrite(s, ec);
                    }));
}

void ConnCore::OnWrite(int s, const error_code& ec) {
  Side& sd = sides_[s];
  sd.writing = false;
  Op op;
  std::deque<Op> failed;
  BOOL ok = ec ? FALSE : TRUE;
  DWORD err = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    op = std::move(sd.writes.front());
    sd.writes.pop_front();
    if (ec) {
      err = (sd.closed && ec == asio::error::operation_aborted) ? FWX_ERROR_OPERATION_ABORTED : WinCode(ec);
      if (err != FWX_ERROR_OPERATION_ABORTED) {
        sd.reset = true;
        failed.swap(sd.writes);  // nothing more goes out on a broken connection
      }
    }
  }
  PumpWrites(s);
  Deliver(s, "Send", op, ok, err, op.write_buffer.Get());
  for (auto& f : failed) Deliver(s, "Send", f, FALSE, err, f.write_buffer.Get());
}

HRESULT ConnCore::Close(int s, BOOL abortive) {
  Side& sd = sides_[s];
  bool fin = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (sd.closed && (sd.abortive || !abortive)) return S_OK;
    sd.closed = true;
    sd.abortive = abortive != FALSE;
    fin = CanFinishLocked();
  }
  asio::post(sd.strand, [self = shared_from_this(), s] { self->DoClose(s); });
  if (fin) PostFinish();
  return S_OK;
}

void ConnCore::DoClose(int s) {
  Side& sd = sides_[s];
  std::deque<Op> cancelled;
  bool abortive;
  {
    std::lock_guard<std::mutex> lk(mu_);
    abortive = sd.abortive;
    // Receives not yet started are cancelled; a started one too, unless the
    // close is abortive (then the socket's close cancels it).
    size_t keep_reads = (sd.reading && !sd.read_abandoned && abortive) ? 1 : 0;
    while (sd.reads.size() > keep_reads) {
      cancelled.push_back(std::move(sd.reads.back()));
      sd.reads.pop_back();
    }
    if (!abortive && sd.reading && !sd.read_abandoned && keep_reads == 0) sd.read_abandoned = true;
    if (abortive) {
      size_t keep_writes = sd.writing ? 1 : 0;
      while (sd.writes.size() > keep_writes) {
        cancelled.push_back(std::move(sd.writes.back()));
        sd.writes.pop_back();
      }
    }
  }
  if (abortive) {
    if (!sd.fd_closed) {
      sd.fd_closed = true;
      sd.linger.cancel();
      ResetSocket(sd.sock);
    }
  } else {
    PumpWrites(s);  // what is queued goes out, then FIN
  }
  // Newest last in the queue: hand them back oldest first.
  for (auto it = cancelled.rbegin(); it != cancelled.rend(); ++it)
    Deliver(s, it->write_buffer ? "Send" : "Recv", *it, FALSE, FWX_ERROR_OPERATION_ABORTED,
            it->write_buffer ? it->write_buffer.Get() : nullptr);
}

void ConnCore::SendFin(int s) {
  Side& sd = sides_[s];
  if (sd.fin_sent || sd.fd_closed) return;
  sd.fin_sent = true;
  error_code ec;
  sd.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (sd.drain_done) {
    CloseFd(s);
    return;
  }
  if (!sd.reading) StartDrain(s);
  sd.linger.expires_after(std::chrono::milliseconds(host_->opt.linger_ms));
  sd.linger.async_wait(asio::bind_executor(sd.strand, [self = shared_from_this(), s](const error_code& e) {
    if (!e) self->CloseFd(s);
  }));
}

// Reads and drops what the peer still sends after our FIN, so that closing the
// socket does not turn into a reset; ends at the peer's FIN or the linger time.
void ConnCore::StartDrain(int s) {
  Side& sd = sides_[s];
  if (sd.fd_closed) return;
  if (!sd.drain) sd.drain = IoBuffer::New(std::min<size_t>(listener_->rule.recv_size, 16384));
  ComPtr<IoBuffer> b = sd.drain;
  sd.reading = true;
  sd.read_abandoned = true;
  BYTE* p = b->PrepareRead();
  sd.sock.async_read_some(asio::buffer(p, b->capacity()),
                          asio::bind_executor(sd.strand, [self = shared_from_this(), s, b](const error_code& ec,
                                                                                           size_t n) {
                            self->OnRead(s, b, ec, n);
                          }));
}

void ConnCore::CloseFd(int s) {
  Side& sd = sides_[s];
  if (sd.fd_closed) return;
  sd.fd_closed = true;
  sd.linger.cancel();
  error_code ec;
  sd.sock.close(ec);
}

void ConnCore::Deliver(int s, const char* what, Op& op, BOOL ok, DWORD err, IFWXIOBuffer* buffer) {
  sockaddr_in ext = external_peer_;
  IFWXIOCompletion* c = op.completion.Get();
  HRESULT hr = Guard("CompleteAsyncIO", [&] {
    return c->CompleteAsyncIO(ok, err, buffer, op.tag, reinterpret_cast<PSOCKADDR>(&ext), sizeof ext);
  });
  if (g_calls.enabled()) {
    BYTE* p = nullptr;
    DWORD n = 0;
    if (buffer) buffer->GetBufferAndSize(&p, &n);
    g_calls.Write(Tag() + " -> IFWXIOCompletion::CompleteAsyncIO " + what + "(" + SideName(s) + ") success=" +
                  std::to_string(ok) + " error=" + std::to_string(err) + " buffer=" + Ptr(buffer) +
                  " bytes=" + std::to_string(n) + " tag=" + std::to_string(op.tag) + " = " + Hex(hr));
  }
  op.completion.Reset();
  op.read_buffer.Reset();
  op.write_buffer.Reset();
  if (FAILED(hr)) {
    Log(Tag() + ": the filter failed a completion (" + Hex(hr) + "); the connection is closed abortively");
    AbortAll();
  }
  DonePending();
}

void ConnCore::DonePending(size_t n) {
  bool fin;
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_ -= n;
    fin = CanFinishLocked();
  }
  if (fin) PostFinish();
}

void ConnCore::PostFinish() {
  asio::post(host_->io, [self = shared_from_this()] { self->host_->Finish(self); });
}

// ---------------------------------------------------------------------------
// A plain relay: bytes go both ways unchanged; a FIN is passed on as a FIN, a
// reset as a reset.

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Host::Impl* host, uint64_t id, tcp::socket a, tcp::socket b, size_t size)
      : host_(host), id_(id), strand_(asio::make_strand(host->io)) {
    s_[0] = std::make_unique<tcp::socket>(std::move(a));
    s_[1] = std::make_unique<tcp::socket>(std::move(b));
    buf_[0].resize(size);
    buf_[1].resize(size);
  }
  void Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->Pump(0);
      self->Pump(1);
    });
  }
  void Abort() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Reset(); });
  }

 private:
  void Pump(int from) {
    if (done_) return;
    s_[from]->async_read_some(asio::buffer(buf_[from]),
                              asio::bind_executor(strand_, [self = shared_from_this(), from](const error_code& ec,
                                                                                             size_t n) {
                                self->OnRead(from, ec, n);
                              }));
  }
  void OnRead(int from, const error_code& ec, size_t n) {
    if (done_) return;
    int to = 1 - from;
    if (ec == asio::error::eof) {
      error_code e;
      s_[to]->shutdown(tcp::socket::shutdown_send, e);
      if (++eofs_ == 2) End(false);
      return;
    }
    if (ec) {
      Reset();
      return;
    }
    asio::async_write(*s_[to], asio::buffer(buf_[from].data(), n),
                      asio::bind_executor(strand_, [self = shared_from_this(), from](const error_code& e, size_t) {
                        if (e)
                          self->Reset();
                        else
                          self->Pump(from);
                      }));
  }
  void Reset() { End(true); }
  void End(bool reset) {
    if (done_) return;
    done_ = true;
    error_code e;
    for (auto& s : s_) {
      if (reset) {
        ResetSocket(*s);
      } else {
        s->close(e);
      }
    }
    host_->RelayDone(id_);
  }

  Host::Impl* host_;
  uint64_t id_;
  asio::strand<asio::io_context::executor_type> strand_;
  std::unique_ptr<tcp::socket> s_[2];
  std::vector<char> buf_[2];
  int eofs_ = 0;
  bool done_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------
// The host.

bool Host::Impl::LoadFilterList() {
  ComPtr<IFWXFilterAdmin> admin;
  HRESULT hr = CoCreateInstance(CLSID_FWXFilterAdmin, nullptr, CLSCTX_INPROC_SERVER, IidOf<IFWXFilterAdmin>(),
                                admin.PutVoid());
  if (FAILED(hr)) {
    Log("the filter administration class is not available (" + Hex(hr) +
        "; run fwhost --register): no filters are loaded");
    return false;
  }
  ULONG count = 0;
  if (FAILED(admin->GetFilterCount(&count))) return false;
  for (ULONG i = 0; i < count; ++i) {
    auto f = std::make_unique<FilterRec>();
    if (FAILED(admin->GetFilterClassId(i, &f->clsid))) continue;
    ULONG pc = 0;
    admin->GetProtocolCount(f->clsid, &pc);
    for (ULONG j = 0; j < pc; ++j) {
      GUID g{};
      if (SUCCEEDED(admin->GetProtocol(f->clsid, j, &g))) f->protocols.push_back(g);
    }
    CComBSTR name;
    ComPtr<IFWXInstalledFilter> info;
    if (SUCCEEDED(admin->GetFilter(f->clsid, info.Put()))) info->get_Name(&name);
    Log("installed filter " + vxl::com::GuidToString(f->clsid) + " \"" + vxl::reg::ToUtf8(name.str()) + "\" (" +
        std::to_string(f->protocols.size()) + " protocols)");
    filters.push_back(std::move(f));
  }
  return true;
}

bool Host::Impl::Start(std::string* error) {
  if (!opt.call_log.empty() && !g_calls.Open(opt.call_log)) {
    *error = "cannot open the call log " + opt.call_log;
    return false;
  }
  com_initialised = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  firewall.Attach(ComObject<FirewallObj>::Create());
  if (opt.load_filters) LoadFilterList();

  for (const Rule& r : opt.rules) {
    auto l = std::make_unique<Listener>(io);
    l->rule = r;
    for (auto& f : filters) {
      for (const GUID& g : f->protocols)
        if (g == r.protocol) l->filter = f.get();
      if (l->filter) break;
    }
    error_code ec;
    tcp::endpoint ep = ToEndpoint(r.listen);
    l->acceptor.open(ep.protocol(), ec);
    if (!ec) l->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) l->acceptor.bind(ep, ec);
    if (!ec) l->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      *error = "rule " + r.name + " (line " + std::to_string(r.line) + "): cannot listen on " +
               AddressText(r.listen) + ": " + ec.message();
      return false;
    }
    Log("rule " + r.name + ": " + AddressText(r.listen) + " -> " + AddressText(r.upstream) + " " +
        (r.mode == Mode::kOutbound ? "outbound" : "published") + " protocol " +
        vxl::com::GuidToString(r.protocol) +
        (l->filter ? " through filter " + vxl::com::GuidToString(l->filter->clsid) : " as a plain relay"));
    opt.budget->Add(l->open);
    listeners.push_back(std::move(l));
  }

  auto self = shared_from_this();
  if (opt.handle_signals) {
    signals.add(SIGINT);
    signals.add(SIGTERM);
  }
  signals.async_wait([self](const error_code& ec, int sig) {
    if (!ec) {
      Log("signal " + std::to_string(sig) + ": stopping");
      self->RequestStop();
    }
  });
  for (auto& l : listeners) Accept(l.get());
  for (unsigned i = 0; i < std::max(1u, opt.threads); ++i)
    threads.emplace_back([this] {
      bool co = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
      io.run();
      if (co) CoUninitialize();
    });
  loader = std::thread([this] { LoaderLoop(); });
  Log("running");
  return true;
}

void Host::Impl::LoaderLoop() {
  bool co = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  for (;;) {
    bool all = true;
    for (auto& f : filters) {
      {
        std::lock_guard<std::mutex> lk(state_mu);
        if (stopping) break;
      }
      if (f->state != FilterState::kPending) continue;
      const std::string name = vxl::com::GuidToString(f->clsid);
      HRESULT hr = S_OK;
      if (!f->filter) {
        hr = CoCreateInstance(f->clsid, nullptr, CLSCTX_INPROC_SERVER, IidOf<IFWXFilter>(), f->filter.PutVoid());
        if (FAILED(hr)) f->filter.Reset();
      }
      FwxFilterHookEvents hook{};
      if (SUCCEEDED(hr)) {
        hr = Guard("FilterInit", [&] { return f->filter->FilterInit(firewall.Get(), &hook); });
        FWX_CALL("-> IFWXFilter::FilterInit filter=" + name + " = " + Hex(hr) + " events=" + Hex(hook.dwGlobalEvents));
      }
      if (SUCCEEDED(hr)) {
        f->mask = hook.dwGlobalEvents;
        f->state = FilterState::kReady;
        Log("filter " + name + " ready (events " + Hex(f->mask) + ")");
      } else {
        all = false;
        Log("filter " + name + " did not start (" + Hex(hr) + "); its rules refuse connections; trying again in " +
            std::to_string(opt.init_retry_ms) + " ms");
      }
    }
    std::unique_lock<std::mutex> lk(state_mu);
    if (stopping || all) break;
    state_cv.wait_for(lk, std::chrono::milliseconds(opt.init_retry_ms), [this] { return stopping; });
    if (stopping) break;
  }
  if (co) CoUninitialize();
}

void Host::Impl::Accept(Listener* l) {
  // The accepted socket belongs to the io_context, not to the listener's strand.
  l->acceptor.async_accept(io, [this, l](const error_code& ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !l->acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: wait a little rather than spin.
      Log("rule " + l->rule.name + ": accept failed: " + ec.message());
      auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(100));
      t->async_wait(asio::bind_executor(l->acceptor.get_executor(), [this, l, t](const error_code&) {
        if (l->acceptor.is_open()) Accept(l);
      }));
      return;
    }
    OnAccepted(l, std::move(s));
    Accept(l);
  });
}

namespace {

ConnectionBudget::Account ClientAccount(tcp::socket& client) {
  error_code ec1, ec2;
  const tcp::endpoint local = client.local_endpoint(ec1), peer = client.remote_endpoint(ec2);
  if (ec1 || ec2 || !peer.address().is_v4()) return ConnectionBudget::kNoAccount;
  return fwhost::ClientAccount(ToSockaddr(local), ToSockaddr(peer));
}

}  // namespace

void Host::Impl::LogRefusal(Listener* l, ConnectionBudget::Outcome why) {
  // One line a second per rule and reason: a flood does not flood the log.
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  {
    std::lock_guard<std::mutex> lk(l->mu);
    if (l->refusal_logged[why] == now) return;
    l->refusal_logged[why] = now;
  }
  Log("rule " + l->rule.name + ": " + opt.budget->Why(why) + "; client reset");
}

void Host::Impl::OnAccepted(Listener* l, tcp::socket client) {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    if (stopping) {
      ResetSocket(client);
      return;
    }
  }
  const ConnectionBudget::Account account = ClientAccount(client);
  const ConnectionBudget::Outcome place = opt.budget->Take(l->open, account);
  if (place != ConnectionBudget::kTaken) {
    LogRefusal(l, place);
    ResetSocket(client);
    return;
  }
  if (l->filter && l->filter->state != FilterState::kReady) {
    Log("rule " + l->rule.name + ": the filter has not started; connection refused");
    opt.budget->Give(l->open, account);
    ResetSocket(client);
    return;
  }
  ++connections;
  struct Pending {
    tcp::socket client;
    tcp::socket up;
    asio::steady_timer timer;
    Pending(tcp::socket c, asio::io_context& io) : client(std::move(c)), up(io), timer(io) {}
  };
  auto p = std::make_shared<Pending>(std::move(client), io);
  p->timer.expires_after(std::chrono::milliseconds(opt.connect_timeout_ms));
  p->timer.async_wait([p](const error_code& ec) {
    if (!ec) {
      error_code e;
      p->up.close(e);
    }
  });
  p->up.async_connect(ToEndpoint(l->rule.upstream), [this, l, p, account](const error_code& ec) {
    p->timer.cancel();
    if (ec) {
      Log("rule " + l->rule.name + ": upstream " + AddressText(l->rule.upstream) + " not reached (" + ec.message() +
          "); client reset");
      ResetSocket(p->client);
      ConnectionEnded(l, account);
      return;
    }
    bool stop;
    {
      std::lock_guard<std::mutex> lk(state_mu);
      stop = stopping;
    }
    if (stop) {
      ResetSocket(p->client);
      ResetSocket(p->up);
      ConnectionEnded(l, account);
      return;
    }
    Begin(l, account, std::move(p->client), std::move(p->up));
  });
}

std::shared_ptr<SessionRec> Host::Impl::AttachSession(Listener* l, FilterRec* f, const sockaddr_in& client) {
  std::lock_guard<std::mutex> lk(l->mu);
  auto it = l->sessions.find(client.sin_addr.s_addr);
  if (it != l->sessions.end()) {
    ++it->second->connections;
    return it->second;
  }
  auto rec = std::make_shared<SessionRec>();
  rec->key = client.sin_addr.s_addr;
  rec->obj.Attach(ComObject<SessionObj>::Create(next_session++, client, l->rule.user));
  rec->obj->Bind(this, l, rec);
  FwxFilterHookEvents hook{};
  hook.dwGlobalEvents = f->mask;
  IFWXSessionFilter* sf = nullptr;
  HRESULT hr = Guard("AttachToSession", [&] { return f->filter->AttachToSession(rec->obj.Get(), &sf, &hook); });
  FWX_CALL("session " + std::to_string(rec->obj->id()) + " -> IFWXFilter::AttachToSession client=" +
           AddressText(client) + " = " + Hex(hr) + " events=" + Hex(hook.dwGlobalEvents));
  if (FAILED(hr) || !sf) {
    if (sf) sf->Release();
    Log("rule " + l->rule.name + ": the filter refused the session of " + AddressText(client) + " (" + Hex(hr) +
        "); connection closed");
    return nullptr;
  }
  rec->filter.Attach(sf);
  rec->mask = hook.dwGlobalEvents;
  rec->connections = 1;
  l->sessions[rec->key] = rec;
  return rec;
}

void Host::Impl::ReleaseSession(Listener* l, const std::shared_ptr<SessionRec>& s) {
  if (!s) return;
  bool last = false;
  {
    std::lock_guard<std::mutex> lk(l->mu);
    if (--s->connections == 0) {
      auto it = l->sessions.find(s->key);
      if (it != l->sessions.end() && it->second == s) l->sessions.erase(it);
      last = true;
    }
  }
  if (!last) return;
  HRESULT hr = Guard("IFWXSessionFilter::Detach", [&] { return s->filter->Detach(); });
  FWX_CALL("session " + std::to_string(s->obj->id()) + " -> IFWXSessionFilter::Detach = " + Hex(hr));
  s->filter.Reset();
  s->obj.Reset();
}

void Host::Impl::Begin(Listener* l, ConnectionBudget::Account account, tcp::socket client, tcp::socket up) {
  error_code ec;
  client.set_option(tcp::no_delay(true), ec);
  up.set_option(tcp::no_delay(true), ec);
  FilterRec* f = l->filter;
  if (!f) {
    StartRelay(l, account, std::move(client), std::move(up));
    return;
  }
  tcp::endpoint cep = client.remote_endpoint(ec);
  if (ec) {
    ResetSocket(client);
    ResetSocket(up);
    ConnectionEnded(l, account);
    return;
  }
  sockaddr_in caddr = ToSockaddr(cep);
  auto session = AttachSession(l, f, caddr);
  if (!session) {
    ResetSocket(client);
    ResetSocket(up);
    ConnectionEnded(l, account);
    return;
  }
  const bool outbound = l->rule.mode == Mode::kOutbound;
  const DWORD event = outbound ? fwx_Connect_Tcp : fwx_AcceptedConnection;
  if (!(session->mask & event)) {
    ReleaseSession(l, session);
    StartRelay(l, account, std::move(client), std::move(up));
    return;
  }
  uint64_t id = next_id++;
  auto core = std::make_shared<ConnCore>(this, l, account, id, session);
  sockaddr_in ext = outbound ? ToSockaddr(up.remote_endpoint(ec)) : caddr;
  if (outbound)
    core->Init(std::move(client), std::move(up), ext);
  else
    core->Init(std::move(up), std::move(client), ext);
  {
    std::lock_guard<std::mutex> lk(live_mu);
    live[id] = core;
  }
  FwxFirewallEvent ev{};
  ev.EventType = static_cast<FwxFirewallEventType>(event);
  ev.Source = fwxSourceNAT;
  if (outbound) {
    ev.Parameters.Connect.piConnection = core->connection_obj();
    ev.Parameters.Connect.ProtocolGuid = l->rule.protocol;
    ev.Parameters.Connect.DestinationAddress = l->rule.upstream;
  } else {
    ev.Parameters.Accept.piConnectionAccepted = core->connection_obj();
    ev.Parameters.Accept.ProtocolGuid = l->rule.protocol;
    ev.Parameters.Accept.ListeningAddress = l->rule.listen;
  }
  core->HoldForEvent(true);
  HRESULT hr = Guard("FirewallEventHandler", [&] { return session->filter->FirewallEventHandler(&ev); });
  FWX_CALL(core->Tag() + " session " + std::to_string(session->obj->id()) +
           " -> IFWXSessionFilter::FirewallEventHandler event=" + std::to_string(event) +
           " protocol=" + vxl::com::GuidToString(l->rule.protocol) + " client=" + (outbound ? "internal" : "external") +
           " = " + Hex(hr));
  ComPtr<IFWXDataFilter> df = core->data_filter();
  if (FAILED(hr)) {
    Log(core->Tag() + ": the filter failed the connection event (" + Hex(hr) + "); connection closed abortively");
    core->AbortAll();
    core->HoldForEvent(false);
    return;
  }
  if (!df) {  // the filter let the connection go unfiltered
    tcp::socket a(io), b(io);
    if (core->TakeSockets(&a, &b)) {
      ++connections;  // the relay counts it again; Finish of the core gives one back
      opt.budget->Force(l->open, account);
      core->HoldForEvent(false);
      StartRelay(l, account, outbound ? std::move(a) : std::move(b), outbound ? std::move(b) : std::move(a));
      return;
    }
    core->AbortAll();
    core->HoldForEvent(false);
    return;
  }
  hr = Guard("SetSockets", [&] {
    return df->SetSockets(core->socket_obj(0), core->socket_obj(1), core->connection_obj(), nullptr);
  });
  FWX_CALL(core->Tag() + " -> IFWXDataFilter::SetSockets internal=" + Ptr(core->socket_obj(0)) +
           " external=" + Ptr(core->socket_obj(1)) + " = " + Hex(hr));
  if (FAILED(hr)) {
    Log(core->Tag() + ": the filter failed SetSockets (" + Hex(hr) + "); connection closed abortively");
    core->AbortAll();
  }
  core->HoldForEvent(false);
}

void Host::Impl::StartRelay(Listener* l, ConnectionBudget::Account account, tcp::socket a, tcp::socket b) {
  uint64_t id = next_id++;
  auto r = std::make_shared<Relay>(this, id, std::move(a), std::move(b), l->rule.recv_size);
  {
    std::lock_guard<std::mutex> lk(live_mu);
    relays[id] = r;
    relay_listeners[id] = {l, account};
  }
  r->Start();
}

void Host::Impl::RelayDone(uint64_t id) {
  std::lock_guard<std::mutex> lk(live_mu);
  relays.erase(id);
  auto rl = relay_listeners.find(id);
  if (rl != relay_listeners.end()) {
    opt.budget->Give(rl->second.first->open, rl->second.second);
    relay_listeners.erase(rl);
  }
  --connections;
  live_cv.notify_all();
}

void Host::Impl::Finish(const std::shared_ptr<ConnCore>& core) {
  ComPtr<IFWXDataFilter> df = core->TakeDataFilter();
  if (df) {
    HRESULT hr = Guard("IFWXDataFilter::Detach", [&] { return df->Detach(); });
    FWX_CALL(core->Tag() + " -> IFWXDataFilter::Detach = " + Hex(hr));
    df.Reset();
  }
  core->DropObjects();
  ReleaseSession(core->listener(), core->session());
  std::lock_guard<std::mutex> lk(live_mu);
  live.erase(core->id());
  opt.budget->Give(core->listener()->open, core->account());
  --connections;
  live_cv.notify_all();
}


// ---------------------------------------------------------------------------
// FTP data connections. Without routing on loopback the host translates below
// the filter: each registration gets a loopback listener of its own, and the
// 227 reply or PORT command that named the registered address is rewritten to
// that listener as it leaves toward the peer. A connection to the listener is
// connected on to the registered address and gets a data filter of the
// registered factory. A registration serves one connection and expires after
// 60 seconds.

struct DataReg {
  DataReg(asio::io_context& io) : strand(asio::make_strand(io)), acceptor(strand), timer(strand) {}
  uint64_t session = 0;
  Listener* listener = nullptr;
  std::weak_ptr<SessionRec> rec;
  FwxFirewallEventType type = fwx_Connect_Tcp;
  sockaddr_in target{};
  sockaddr_in local{};
  ComPtr<IClassFactory> factory;
  asio::strand<asio::io_context::executor_type> strand;
  tcp::acceptor acceptor;
  asio::steady_timer timer;
  bool announced = false;  // under data_mu
};

namespace {

constexpr auto kDataRegistrationLife = std::chrono::seconds(60);

std::string FtpAddressText(const sockaddr_in& a) {
  const uint32_t ip = ntohl(a.sin_addr.s_addr);
  const uint16_t port = ntohs(a.sin_port);
  return std::to_string(ip >> 24) + "," + std::to_string((ip >> 16) & 0xFF) + "," + std::to_string((ip >> 8) & 0xFF) +
         "," + std::to_string(ip & 0xFF) + "," + std::to_string(port >> 8) + "," + std::to_string(port & 0xFF);
}

HRESULT RegisterDataConnection(Host::Impl* host, Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session,
                               FwxFirewallEventType type, const sockaddr_in& target, IClassFactory* factory) {
  return host->RegisterData(l, rec, session, type, target, factory);
}

}  // namespace

HRESULT Host::Impl::RegisterData(Listener* l, const std::weak_ptr<SessionRec>& rec, uint64_t session,
                                 FwxFirewallEventType type, const sockaddr_in& target, IClassFactory* factory) {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    if (stopping) return E_ABORT;
  }
  auto reg = std::make_shared<DataReg>(io);
  reg->session = session;
  reg->listener = l;
  reg->rec = rec;
  reg->type = type;
  reg->target = target;
  reg->factory = ComPtr<IClassFactory>(factory);  // the host's own reference until the registration ends
  error_code ec;
  const tcp::endpoint ep(l->rule.listen.sin_addr.s_addr ? ToEndpoint(l->rule.listen).address()
                                                        : asio::ip::address(asio::ip::address_v4::loopback()),
                         0);
  reg->acceptor.open(ep.protocol(), ec);
  if (!ec) reg->acceptor.bind(ep, ec);
  if (!ec) reg->acceptor.listen(1, ec);
  if (ec) {
    Log("session " + std::to_string(session) + ": no listener for a data connection: " + ec.message());
    return E_FAIL;
  }
  reg->local = ToSockaddr(reg->acceptor.local_endpoint(ec));
  {
    std::lock_guard<std::mutex> lk(data_mu);
    data_regs.push_back(reg);
  }
  auto self = shared_from_this();
  asio::post(reg->strand, [self, reg] {
    reg->timer.expires_after(kDataRegistrationLife);
    reg->timer.async_wait([self, reg](const error_code& e) {
      if (e) return;
      FWX_CALL("session " + std::to_string(reg->session) + " data registration for " + AddressText(reg->target) +
               " expired");
      self->DropData(reg);
    });
    reg->acceptor.async_accept(self->io, [self, reg](const error_code& e, tcp::socket peer) {
      if (e) return;
      reg->timer.cancel();
      error_code c;
      reg->acceptor.close(c);
      self->OnDataAccepted(reg, std::move(peer));
    });
  });
  FWX_CALL("session " + std::to_string(session) + " data registration event=" + std::to_string(type) + " for " +
           AddressText(target) + " listens on " + AddressText(reg->local));
  return S_OK;
}

void Host::Impl::DropData(const std::shared_ptr<DataReg>& reg) {
  {
    std::lock_guard<std::mutex> lk(data_mu);
    auto it = std::find(data_regs.begin(), data_regs.end(), reg);
    if (it != data_regs.end()) data_regs.erase(it);
  }
  asio::post(reg->strand, [reg] {
    error_code ec;
    reg->timer.cancel();
    reg->acceptor.close(ec);
    reg->factory.Reset();
  });
}

ComPtr<IFWXIOBuffer> Host::Impl::RewriteOutgoing(uint64_t session, IFWXIOBuffer* buffer) {
  BYTE* p = nullptr;
  DWORD n = 0;
  if (FAILED(buffer->GetBufferAndSize(&p, &n)) || !p || n < 4) return {};
  const bool reply = p[0] == '2' && p[1] == '2' && p[2] == '7';
  const bool port = (p[0] | 0x20) == 'p' && (p[1] | 0x20) == 'o' && (p[2] | 0x20) == 'r' && (p[3] | 0x20) == 't';
  if (!reply && !port) return {};
  std::string text(reinterpret_cast<const char*>(p), n);
  std::lock_guard<std::mutex> lk(data_mu);
  for (auto& r : data_regs) {
    if (r->session != session || r->announced) continue;
    const std::string from = FtpAddressText(r->target);
    const std::size_t at = text.find(from);
    if (at == std::string::npos) continue;
    text.replace(at, from.size(), FtpAddressText(r->local));
    r->announced = true;
    ComPtr<IoBuffer> b = IoBuffer::New(text.size());
    if (!b) return {};
    DWORD w = 0;
    b->Append(text.data(), static_cast<DWORD>(text.size()), &w);
    FWX_CALL("session " + std::to_string(session) + " data address " + from + " announced as " +
             FtpAddressText(r->local));
    return ComPtr<IFWXIOBuffer>(b.Get());
  }
  return {};
}

void Host::Impl::OnDataAccepted(const std::shared_ptr<DataReg>& reg, tcp::socket peer) {
  {
    std::lock_guard<std::mutex> lk(data_mu);
    auto it = std::find(data_regs.begin(), data_regs.end(), reg);
    if (it != data_regs.end()) data_regs.erase(it);
  }
  std::shared_ptr<SessionRec> session = reg->rec.lock();
  bool stop;
  {
    std::lock_guard<std::mutex> lk(state_mu);
    stop = stopping;
  }
  if (!session || !session->obj || stop) {
    ResetSocket(peer);
    DropData(reg);
    return;
  }
  Listener* l = reg->listener;
  {
    std::lock_guard<std::mutex> lk(l->mu);
    ++session->connections;
  }
  ++connections;
  opt.budget->Force(l->open, ConnectionBudget::kNoAccount);
  auto up = std::make_shared<tcp::socket>(io);
  auto accepted = std::make_shared<tcp::socket>(std::move(peer));
  auto self = shared_from_this();
  up->async_connect(ToEndpoint(reg->target), [self, reg, up, accepted, session, l](const error_code& ec) {
    if (ec) {
      Log("session " + std::to_string(reg->session) + ": data connection to " + AddressText(reg->target) +
          " not reached (" + ec.message() + ")");
      ResetSocket(*accepted);
      self->ReleaseSession(l, session);
      self->ConnectionEnded(l, ConnectionBudget::kNoAccount);
      self->DropData(reg);
      return;
    }
    error_code e;
    accepted->set_option(tcp::no_delay(true), e);
    up->set_option(tcp::no_delay(true), e);
    // fwx_Connect_Tcp: the side that connected is internal; fwx_AcceptedConnection: external.
    const bool acceptedInternal = reg->type == fwx_Connect_Tcp;
    const uint64_t id = self->next_id++;
    auto core = std::make_shared<ConnCore>(self.get(), l, ConnectionBudget::kNoAccount, id, session);
    const sockaddr_in ext = acceptedInternal ? reg->target : ToSockaddr(accepted->remote_endpoint(e));
    if (acceptedInternal)
      core->Init(std::move(*accepted), std::move(*up), ext);
    else
      core->Init(std::move(*up), std::move(*accepted), ext);
    {
      std::lock_guard<std::mutex> lk(self->live_mu);
      self->live[id] = core;
    }
    core->HoldForEvent(true);
    IFWXDataFilter* df = nullptr;
    HRESULT hr = reg->factory ? Guard("IClassFactory::CreateInstance", [&] {
      return reg->factory->CreateInstance(nullptr, IidOf<IFWXDataFilter>(), reinterpret_cast<void**>(&df));
    })
                              : E_UNEXPECTED;
    FWX_CALL(core->Tag() + " session " + std::to_string(reg->session) + " data connection " +
             (acceptedInternal ? "internal" : "external") + " accepted -> IClassFactory::CreateInstance = " + Hex(hr));
    ComPtr<IFWXDataFilter> filter;
    filter.Attach(df);
    if (SUCCEEDED(hr) && filter) hr = core->AttachDataFilter(filter.Get(), fwx_dfpc_External);
    if (SUCCEEDED(hr) && filter) {
      hr = Guard("SetSockets", [&] {
        return filter->SetSockets(core->socket_obj(0), core->socket_obj(1), core->connection_obj(), nullptr);
      });
      FWX_CALL(core->Tag() + " -> IFWXDataFilter::SetSockets (data connection) = " + Hex(hr));
    }
    if (FAILED(hr) || !filter) {
      Log(core->Tag() + ": no data filter for the data connection (" + Hex(hr) + "); closed abortively");
      core->AbortAll();
    }
    core->HoldForEvent(false);
    self->DropData(reg);
  });
}

void Host::Impl::Wait() {
  std::unique_lock<std::mutex> lk(state_mu);
  state_cv.wait(lk, [this] { return stop_requested; });
}

void Host::Impl::RequestStop() {
  std::lock_guard<std::mutex> lk(state_mu);
  stop_requested = true;
  state_cv.notify_all();
}

void Host::Impl::ShutdownFilters() {
  for (auto& f : filters) {
    const std::string name = vxl::com::GuidToString(f->clsid);
    if (f->filter && f->state == FilterState::kReady) {
      HRESULT hr = Guard("FilterShutdown", [&] { return f->filter->FilterShutdown(); });
      FWX_CALL("-> IFWXFilter::FilterShutdown filter=" + name + " = " + Hex(hr));
    }
    f->state = FilterState::kStopped;
    f->filter.Reset();
    vxl::com::ClassInfo info;
    if (SUCCEEDED(vxl::com::LookupClass(f->clsid, &info)) && !info.inproc_path.empty()) {
      if (void* h = dlopen(info.inproc_path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        if (auto can = reinterpret_cast<LPFNCANUNLOADNOW>(dlsym(h, "DllCanUnloadNow"))) {
          HRESULT hr = can();
          FWX_CALL("-> DllCanUnloadNow module=" + info.inproc_path + " = " + Hex(hr));
          Log("filter " + name + (hr == S_OK ? ": module can unload" : ": module still has objects alive"));
        }
        dlclose(h);
      }
    }
  }
}

void Host::Impl::Stop() {
  {
    std::lock_guard<std::mutex> lk(state_mu);
    if (stopped) return;
    stopped = true;
    stopping = true;
    stop_requested = true;
    state_cv.notify_all();
  }
  if (loader.joinable()) loader.join();
  // Listeners first, each on its strand.
  for (auto& l : listeners) {
    std::promise<void> closed;
    asio::post(l->acceptor.get_executor(), [&l, &closed] {
      error_code ec;
      l->acceptor.close(ec);
      closed.set_value();
    });
    if (!threads.empty()) closed.get_future().wait();
  }
  {
    std::vector<std::shared_ptr<DataReg>> regs;
    {
      std::lock_guard<std::mutex> lk(data_mu);
      regs.swap(data_regs);
    }
    for (auto& r : regs) DropData(r);
  }
  asio::post(io, [this] {
    error_code ec;
    signals.cancel(ec);
  });
  // Every connection is reset; the filters see their operations complete with 995.
  std::vector<std::shared_ptr<ConnCore>> cores;
  std::vector<std::shared_ptr<Relay>> rs;
  {
    std::lock_guard<std::mutex> lk(live_mu);
    for (auto& kv : live) cores.push_back(kv.second);
    for (auto& kv : relays)
      if (auto r = kv.second.lock()) rs.push_back(r);
  }
  for (auto& c : cores) c->AbortAll();
  for (auto& r : rs) r->Abort();
  cores.clear();
  rs.clear();
  {
    std::unique_lock<std::mutex> lk(live_mu);
    if (!live_cv.wait_for(lk, std::chrono::seconds(10), [this] { return connections.load() == 0; }))
      Log("stop: " + std::to_string(connections.load()) + " connections did not end in time");
  }
  ShutdownFilters();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  threads.clear();
  for (auto& l : listeners) {
    std::lock_guard<std::mutex> lk(l->mu);
    l->sessions.clear();
  }
  {
    std::lock_guard<std::mutex> lk(live_mu);
    live.clear();
    relays.clear();
  }
  firewall.Reset();
  if (com_initialised) CoUninitialize();
  com_initialised = false;
  g_calls.Close();
  Log("stopped");
}

std::shared_ptr<ConnectionBudget> MakeBudget(const HostOptions& options) {
  const unsigned total = std::max(1u, options.max_connections);
  const unsigned share = options.max_connections_per_rule ? std::min(options.max_connections_per_rule, total)
                                                          : std::max(1u, total / 2);
  const unsigned account = options.max_connections_per_account
                               ? std::min(options.max_connections_per_account, share)
                               : std::max(1u, share / 2);
  return std::make_shared<ConnectionBudget>(total, share, account);
}

Host::Host(HostOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {}
Host::~Host() { impl_->Stop(); }
bool Host::Start(std::string* error) { return impl_->Start(error); }
void Host::Wait() { impl_->Wait(); }
void Host::RequestStop() { impl_->RequestStop(); }
void Host::Stop() { impl_->Stop(); }

}  // namespace fwhost
