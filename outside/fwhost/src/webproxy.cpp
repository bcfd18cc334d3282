#include "webproxy.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "com/activation.h"
#include "firewall/fwxwebadmin.h"
#include "firewall/httpfilt.h"
#include "addresses.h"
#include "host.h"
#include "http1.h"
#include "log.h"
#include "registry/registry.h"
#include "rules.h"

namespace fwhost {

namespace {

using namespace http1;

DWORD ErrorOfErrno(int e) {
  switch (e) {
    case ECONNRESET: return 10054;
    case EPIPE:
    case ECONNABORTED: return 10053;
    case ENETDOWN:
    case ENETUNREACH:
    case EHOSTUNREACH: return 64;
    case EINTR:
    case ECANCELED:
    case EBADF: return 995;
    default: return 10054;
  }
}

bool SendAll(int fd, const char* d, std::size_t n, int* err = nullptr) {
  while (n > 0) {
    const ssize_t k = ::send(fd, d, n, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      if (err) *err = errno;
      return false;
    }
    d += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void Reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

void CloseGracefully(int fd) {
  ::shutdown(fd, SHUT_WR);
  pollfd p{fd, POLLIN, 0};
  char buf[4096];
  for (int i = 0; i < 50 && ::poll(&p, 1, 100) > 0; ++i)
    if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
  ::close(fd);
}

// An address may be tried; false refuses it (the connection is not made).
using AddressCheck = std::function<bool(const sockaddr*)>;

int ConnectTo(const std::string& host, const std::string& port, const AddressCheck& allowed = AddressCheck()) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    // The address checked is the one connected to.
    if (allowed && !allowed(a->ai_addr)) continue;
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// Relays both ways until either side closes.
void Tunnel(int a, int b, const std::string& pending_to_b = std::string()) {
  if (!pending_to_b.empty()) SendAll(b, pending_to_b.data(), pending_to_b.size());
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buf[65536];
  for (;;) {
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t k = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (k <= 0) return;
      if (!SendAll(p[1 - i].fd, buf, static_cast<std::size_t>(k))) return;
    }
  }
}

struct LoadedFilter {
  std::string path;
  void* module = nullptr;
  PFN_HTTP_FILTER_PROC proc = nullptr;
  PFN_HTTP_FILTER_PROC wpx_proc = nullptr;
  PFN_TERMINATE_FILTER terminate = nullptr;
  DWORD flags = 0;
  DWORD wpx_flags = 0;
};

class Connection;

// One filter's context of one client connection.
struct FilterContext {
  HTTP_FILTER_CONTEXT pfc;  // first: the context's functions find the rest from it
  Connection* connection = nullptr;
  LoadedFilter* filter = nullptr;
  DWORD disabled = 0;
  DWORD wpx_disabled = 0;
};

}  // namespace

class WebProxy::Impl {
 public:
  explicit Impl(WebProxyOptions o) : options(std::move(o)) {}
  WebProxyOptions options;
  std::vector<LoadedFilter> filters;
  // Registered, enabled filters whose library could not be loaded: while there is one, the
  // proxy passes nothing (what it would pass would not be filtered).
  std::vector<std::string> unloaded;
  std::vector<int> listeners;
  std::vector<std::thread> acceptors;
  std::mutex lock;
  std::set<int> open_sockets;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers;
  // A connection for a thread: a thread whose connection ended waits kIdleThread for the
  // next one before it ends, so that a client's next connection needs no new thread.
  struct Job {
    int fd;
    sockaddr_in peer;
    WebProxyRule rule;
    ConnectionBudget::Listener* open;
    ConnectionBudget::Account account;
  };
  static constexpr std::chrono::seconds kIdleThread{2};
  std::mutex idle_lock;
  std::condition_variable idle_cv;
  std::deque<Job> jobs;  // under idle_lock
  std::size_t idle = 0;  // threads waiting for a job, under idle_lock
  void Serve(Job job, std::shared_ptr<std::atomic<bool>> done);
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};
  std::atomic<long long> last_full_log{0};
  // The clients of each rule, counted in the budget.
  std::vector<std::unique_ptr<ConnectionBudget::Listener>> rule_open;
  // This host's own addresses (its interfaces'), which tunnels do not reach.
  std::vector<std::string> own_addresses;

  // A port of this host that nothing of the proxy reaches: the system's own services,
  // fwhost's listeners and its rules' upstreams, and the applications' callback servers.
  bool OwnPort(unsigned port) const { return OwnServicePort(options.refused_ports, port); }
  // A tunnel's address: one of this host (loopback, unspecified or an interface's) only
  // with connect_loopback, and then not on one of its own ports.
  bool TunnelAllowed(const sockaddr* a) const {
    bool local = false;
    const unsigned port = Port(a, &local);
    if (port == 0) return false;
    if (!local) return true;
    return options.connect_loopback && !OwnPort(port);
  }
  // A plain request's address: this host's only on a port that is not one of its own.
  bool PlainAllowed(const sockaddr* a) const {
    bool local = false;
    const unsigned port = Port(a, &local);
    if (port == 0) return false;
    return !local || !OwnPort(port);
  }
  // The port of an address (0 for another family), and whether the address is this host's.
  unsigned Port(const sockaddr* a, bool* is_local) const {
    std::string raw;
    unsigned port = 0;
    bool local = false;
    if (a->sa_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(a);
      raw.assign(reinterpret_cast<const char*>(&v4->sin_addr), 4);
      port = ntohs(v4->sin_port);
      const std::uint32_t h = ntohl(v4->sin_addr.s_addr);
      local = (h >> 24) == 127 || (h >> 24) == 0;
    } else if (a->sa_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a);
      raw.assign(reinterpret_cast<const char*>(&v6->sin6_addr), 16);
      port = ntohs(v6->sin6_port);
      const in6_addr& x = v6->sin6_addr;
      if (IN6_IS_ADDR_V4MAPPED(&x)) {
        raw.assign(reinterpret_cast<const char*>(x.s6_addr) + 12, 4);
        local = x.s6_addr[12] == 127 || x.s6_addr[12] == 0;
      }
      local = local || IN6_IS_ADDR_LOOPBACK(&x) || IN6_IS_ADDR_UNSPECIFIED(&x);
    } else {
      return 0;
    }
    *is_local = local || std::find(own_addresses.begin(), own_addresses.end(), raw) != own_addresses.end();
    return port;
  }
  // The web cache: the bytes a client got for a URL.
  std::mutex cache_lock;
  std::map<std::string, std::string> cache;

  WebCachePolicy Policy(const std::string& url) {
    return options.cache_policy ? options.cache_policy(url) : WebCachePolicy{};
  }
  bool Cached(const std::string& url, std::string* bytes) {
    std::lock_guard<std::mutex> g(cache_lock);
    auto it = cache.find(url);
    if (it == cache.end()) return false;
    *bytes = it->second;
    return true;
  }
  void Forget(const std::string& url) {
    std::lock_guard<std::mutex> g(cache_lock);
    cache.erase(url);
  }
  void Store(const std::string& url, std::string bytes) {
    std::lock_guard<std::mutex> g(cache_lock);
    if (cache.size() >= options.max_cache_entries && !cache.count(url)) cache.erase(cache.begin());
    cache[url] = std::move(bytes);
  }

  void LoadFilters();
  void Accept(int listener, const WebProxyRule& rule, ConnectionBudget::Listener* open);
  void Track(int fd, bool add) {
    std::lock_guard<std::mutex> g(lock);
    if (add)
      open_sockets.insert(fd);
    else
      open_sockets.erase(fd);
  }
};

namespace {

// The answers to a head over the limit: a request's (its request line's or the rest's),
// and a server's, of which the client gets no byte.
const char kUriTooLong[] =
    "HTTP/1.1 414 URI Too Long\r\nContent-Type: text/plain\r\nContent-Length: 30\r\nConnection: close\r\n\r\n"
    "The request line is too long.\n";
const char kHeadTooLarge[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain\r\nContent-Length: 43\r\n"
    "Connection: close\r\n\r\n"
    "The request's header fields are too large.\n";
const char kAnswerHeadTooLarge[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 44\r\nConnection: close\r\n\r\n"
    "The server's answer has a header too large.\n";

const char kAnswerHeadCut[] =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: 45\r\nConnection: close\r\n\r\n"
    "The server's answer ended within its header.\n";

class Connection {
 public:
  Connection(WebProxy::Impl& proxy, int client, const sockaddr_in& peer, const WebProxyRule& rule)
      : proxy_(proxy), client_(client), rule_(rule) {
    char text[INET_ADDRSTRLEN] = {0};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    peer_ = text;
    peer_port_ = std::to_string(ntohs(peer.sin_port));
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(client, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
      char own[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &local.sin_addr, own, sizeof own);
      local_addr_ = own;
      local_port_ = std::to_string(ntohs(local.sin_port));
    }
    for (auto& f : proxy_.filters) {
      auto c = std::make_unique<FilterContext>();
      std::memset(&c->pfc, 0, sizeof c->pfc);
      c->pfc.cbSize = sizeof c->pfc;
      c->pfc.Revision = HTTP_FILTER_REVISION;
      c->pfc.ServerContext = this;
      c->pfc.GetServerVariable = &GetVar;
      c->pfc.WriteClient = &WriteClient;
      c->pfc.ServerSupportFunction = &Support;
      c->pfc.WPXServerSupportFunction = &WpxSupport;
      c->connection = this;
      c->filter = &f;
      contexts_.push_back(std::move(c));
    }
  }

  void Run();

 private:
  enum Outcome { kNext, kFinish, kError };

  static Connection& Of(PHTTP_FILTER_CONTEXT p) { return *static_cast<Connection*>(p->ServerContext); }
  static FilterContext& Ctx(PHTTP_FILTER_CONTEXT p) { return *reinterpret_cast<FilterContext*>(p); }

  static BOOL GetVar(PHTTP_FILTER_CONTEXT p, LPSTR name, LPVOID buffer, LPDWORD size) {
    Connection& c = Of(p);
    if (!name || !size) {
      SetLastError(87);
      return FALSE;
    }
    auto it = c.vars_.find(name);
    if (it == c.vars_.end()) {
      SetLastError(ERROR_INVALID_INDEX);
      return FALSE;
    }
    const DWORD need = static_cast<DWORD>(it->second.size() + 1);
    if (*size < need || !buffer) {
      *size = need;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, it->second.c_str(), need);
    *size = need;
    return TRUE;
  }

  static BOOL WriteClient(PHTTP_FILTER_CONTEXT p, LPVOID buffer, LPDWORD bytes, DWORD) {
    Connection& c = Of(p);
    if (!bytes || (!buffer && *bytes)) {
      SetLastError(87);
      return FALSE;
    }
    int err = 0;
    if (c.client_gone_ || !SendAll(c.client_, static_cast<const char*>(buffer), *bytes, &err)) {
      c.client_gone_ = true;
      SetLastError(err ? ErrorOfErrno(err) : 10054);
      return FALSE;
    }
    return TRUE;
  }

  static BOOL Support(PHTTP_FILTER_CONTEXT p, DWORD req, PVOID data, ULONG_PTR ul1, ULONG_PTR) {
    Connection& c = Of(p);
    if (req == SF_REQ_SEND_RESPONSE_HEADER) {
      std::string text = "HTTP/1.1 ";
      text += data ? static_cast<const char*>(data) : "200 OK";
      text += "\r\n";
      if (ul1) text += reinterpret_cast<const char*>(ul1);
      DWORD n = static_cast<DWORD>(text.size());
      return WriteClient(p, &text[0], &n, 0);
    }
    if (req == SF_REQ_DISABLE_NOTIFICATIONS) {
      Ctx(p).disabled |= static_cast<DWORD>(ul1);
      return TRUE;
    }
    (void)c;
    SetLastError(50);  // not supported
    return FALSE;
  }

  // The request's header fields, while WPX_NOTIFY_REQUEST runs (names end with ':').
  static std::string FieldName(LPSTR name) {
    std::string n = name ? name : "";
    if (!n.empty() && n.back() == ':') n.pop_back();
    return n;
  }
  static BOOL GetHeader(PHTTP_FILTER_CONTEXT p, LPSTR name, LPVOID buffer, LPDWORD size) {
    Connection& c = Of(p);
    if (!c.editing_ || !size) {
      SetLastError(87);
      return FALSE;
    }
    const std::string n = FieldName(name);
    for (auto& f : c.editing_->fields) {
      if (!IEquals(f.first, n)) continue;
      const DWORD need = static_cast<DWORD>(f.second.size() + 1);
      if (*size < need || !buffer) {
        *size = need;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(buffer, f.second.c_str(), need);
      *size = need;
      return TRUE;
    }
    SetLastError(ERROR_INVALID_INDEX);
    return FALSE;
  }
  // Replaces (or removes, with an empty value) every field of the name, or adds one.
  static BOOL EditHeader(PHTTP_FILTER_CONTEXT p, LPSTR name, LPSTR value, bool replace) {
    Connection& c = Of(p);
    const std::string n = FieldName(name);
    if (!c.editing_ || !value || n.empty() || n.find_first_of(" \t\r\n:") != std::string::npos ||
        std::strpbrk(value, "\r\n")) {
      SetLastError(87);
      return FALSE;
    }
    Head& h = *c.editing_;
    if (replace) {
      std::string kept;
      for (std::size_t b = 0, e; b < h.raw_fields.size(); b = e + 2) {
        e = h.raw_fields.find("\r\n", b);
        if (e == std::string::npos) e = h.raw_fields.size();
        const std::string line = h.raw_fields.substr(b, e - b);
        if (!IEquals(Trim(line.substr(0, line.find(':'))), n)) kept += line + "\r\n";
      }
      h.raw_fields = kept;
      h.fields.erase(std::remove_if(h.fields.begin(), h.fields.end(), [&](const auto& f) { return IEquals(f.first, n); }),
                     h.fields.end());
      if (!*value) return TRUE;
    }
    h.raw_fields += n + ": " + value + "\r\n";
    h.fields.emplace_back(n, value);
    return TRUE;
  }
  static BOOL SetHeader(PHTTP_FILTER_CONTEXT p, LPSTR name, LPSTR value) { return EditHeader(p, name, value, true); }
  static BOOL AddHeader(PHTTP_FILTER_CONTEXT p, LPSTR name, LPSTR value) { return EditHeader(p, name, value, false); }

  static BOOL WpxSupport(PHTTP_FILTER_CONTEXT p, DWORD req, PVOID, ULONG_PTR ul1, ULONG_PTR) {
    if (req == WPX_REQ_DISABLE_NOTIFICATIONS) {
      Ctx(p).wpx_disabled |= static_cast<DWORD>(ul1);
      return TRUE;
    }
    SetLastError(50);
    return FALSE;
  }

  Outcome Notify(DWORD type, void* data, bool wpx) {
    for (auto& c : contexts_) {
      LoadedFilter& f = *c->filter;
      DWORD r;
      if (wpx) {
        if (!f.wpx_proc || !(f.wpx_flags & type) || (c->wpx_disabled & type)) continue;
        c->pfc.Revision = HTTP_WPX_FILTER_REVISION;
        r = f.wpx_proc(&c->pfc, type, data);
      } else {
        if (!f.proc || !(f.flags & type) || (c->disabled & type)) continue;
        c->pfc.Revision = HTTP_FILTER_REVISION;
        r = f.proc(&c->pfc, type, data);
      }
      if (r == SF_STATUS_REQ_FINISHED || r == SF_STATUS_REQ_FINISHED_KEEP_CONN) return kFinish;
      if (r == SF_STATUS_REQ_ERROR) return kError;
    }
    return kNext;
  }

  // A request head: the first of a connection must be in within the header time-out of
  // the connection's start; a later one may wait the keep-alive time-out for its first
  // byte, and then has the header time-out. A head that is late ends the connection.
  bool ReadHead(int fd, std::string& buffer, std::string* head, bool first) {
    using Clock = std::chrono::steady_clock;
    const auto header = std::chrono::milliseconds(proxy_.options.header_timeout_ms);
    const bool waiting = !first && buffer.empty();
    auto deadline = Clock::now() + (waiting ? std::chrono::milliseconds(proxy_.options.keepalive_timeout_ms) : header);
    bool started = !waiting;
    char tmp[16384];
    for (;;) {
      const std::size_t e = buffer.find("\r\n\r\n");
      if (e != std::string::npos && e + 4 <= proxy_.options.max_head) {
        *head = buffer.substr(0, e + 4);
        buffer.erase(0, e + 4);
        return true;
      }
      if (e != std::string::npos || buffer.size() > proxy_.options.max_head) {
        // Answered as servers answer it: a request line that does not end within the
        // limit is a URI too long, anything else a head too large.
        const std::size_t lf = buffer.find('\n');
        too_long_ = lf == std::string::npos || lf >= proxy_.options.max_head ? kUriTooLong : kHeadTooLarge;
        return false;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        late_ = started;
        return false;
      }
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
      if (r < 0 && errno != EINTR) return false;
      if (proxy_.stopping.load()) return false;
      if (r <= 0) continue;
      const ssize_t k = ::recv(fd, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buffer.append(tmp, static_cast<std::size_t>(k));
      if (!started) {
        started = true;
        deadline = Clock::now() + header;
      }
    }
  }

  // A kept upstream of the same origin serves again unless `fresh` (a tunnel's: its check
  // is made on a connection of its own).
  bool Upstream(const std::string& host, const std::string& port, const AddressCheck& allowed = AddressCheck(),
                bool fresh = true) {
    const std::string key = host + ":" + port;
    if (upstream_ >= 0 && key == upstream_key_ && (!allowed || !fresh)) return true;
    DropUpstream();
    upstream_ = ConnectTo(host, port, allowed);
    if (upstream_ < 0) return false;
    proxy_.Track(upstream_, true);
    upstream_key_ = key;
    return true;
  }
  void DropUpstream() {
    if (upstream_ < 0) return;
    proxy_.Track(upstream_, false);
    ::close(upstream_);
    upstream_ = -1;
    upstream_key_.clear();
  }

  bool Exchange(std::string& buffer);
  bool Response(const Head& request, bool* keep);

  WebProxy::Impl& proxy_;
  int client_;
  WebProxyRule rule_;
  std::string peer_;
  std::string peer_port_, local_addr_, local_port_;  // the client's port, the proxy's address and port
  int upstream_ = -1;
  std::string upstream_key_;
  std::map<std::string, std::string> vars_;
  std::vector<std::unique_ptr<FilterContext>> contexts_;
  bool client_gone_ = false;
  bool cacheable_ = false;  // the running exchange may go into the web cache
  bool reset_ = false;
  Head* editing_ = nullptr;  // the request whose fields the filters may change
  bool first_ = true;       // no request of this connection read yet
  bool late_ = false;       // a request head did not come in time
  const char* too_long_ = nullptr;  // the answer to a request head over the limit
};

void Connection::Run() {
  std::string buffer;
  while (!proxy_.stopping.load() && Exchange(buffer)) {
  }
  if (late_) {
    static const char kLate[] = "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client_, kLate, sizeof kLate - 1);
  }
  if (too_long_) {
    Log(std::string("web proxy: a request head over ") + std::to_string(proxy_.options.max_head) +
        " bytes gets " + std::string(too_long_ + 9, 3));
    SendAll(client_, too_long_, std::strlen(too_long_));
  }
  Notify(SF_NOTIFY_END_OF_NET_SESSION, nullptr, false);
  DropUpstream();
  proxy_.Track(client_, false);
  if (reset_)
    Reset(client_);
  else
    CloseGracefully(client_);
}

// One request and its response; false when the connection ends.
bool Connection::Exchange(std::string& buffer) {
  std::string text;
  const bool first = first_;
  first_ = false;
  if (!ReadHead(client_, buffer, &text, first)) return false;
  if (!proxy_.unloaded.empty()) {
    // A filter that should see the traffic is not there: nothing goes through unfiltered.
    static const std::string kBody =
        "The web filter of this proxy is not loaded: nothing passes unfiltered. Try again later.\n";
    static const std::string kUnfiltered = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                           "Content-Length: " + std::to_string(kBody.size()) +
                                           "\r\nConnection: close\r\n\r\n" + kBody;
    SendAll(client_, kUnfiltered.data(), kUnfiltered.size());
    return false;
  }
  Head req;
  if (!ParseHead(text, &req) || req.c.compare(0, 5, "HTTP/") != 0 || !SoundRequestFraming(text, req)) {
    static const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(client_, kBad, sizeof kBad - 1);
    return false;
  }
  for (auto& c : contexts_) c->disabled = c->wpx_disabled = 0;
  const bool connect = IEquals(req.a, "CONNECT");
  std::string host, port = "80", path = "/";
  if (connect) {
    const std::size_t colon = req.b.rfind(':');
    host = req.b.substr(0, colon);
    port = colon == std::string::npos ? "443" : req.b.substr(colon + 1);
  } else {
    const std::string& t = req.b;
    if (t.compare(0, 7, "http://") != 0) {
      static const char kBad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(client_, kBad, sizeof kBad - 1);
      return false;
    }
    const std::size_t hs = 7, pe = t.find('/', hs);
    const std::string authority = t.substr(hs, pe == std::string::npos ? std::string::npos : pe - hs);
    path = pe == std::string::npos ? "/" : t.substr(pe);
    const std::size_t close = authority[0] == '[' ? authority.find(']') : std::string::npos;
    const std::size_t colon = authority.rfind(':');
    if (close != std::string::npos) {  // an IPv6 literal
      host = authority.substr(1, close - 1);
      if (colon != std::string::npos && colon > close) port = authority.substr(colon + 1);
    } else {
      host = authority.substr(0, colon);
      if (colon != std::string::npos) port = authority.substr(colon + 1);
    }
  }
  vars_.clear();
  vars_["URL"] = req.b;
  vars_["HTTP_PROXY_URI"] = req.b;
  vars_["REQUEST_METHOD"] = req.a;
  vars_["SERVER_PROTOCOL"] = req.c;
  vars_["ALL_RAW"] = req.raw_fields;
  const std::string host_field = req.Field("Host");
  vars_["HTTP_HOST"] = host_field.empty() ? host : host_field;
  vars_["REMOTE_ADDR"] = peer_;
  vars_["REMOTE_HOST"] = peer_;
  vars_["REMOTE_PORT"] = peer_port_;
  vars_["LOCAL_ADDR"] = local_addr_;
  vars_["SERVER_PORT"] = local_port_;
  // The proxy asks for no credentials: every request is anonymous, and its
  // user names are empty, as a server answers for an anonymous request.
  vars_["LOGON_USER"] = "";
  vars_["REMOTE_USER"] = "";
  if (!rule_.intra_array.empty()) vars_["IS_INTRA_ARRAY_TRAFFIC"] = rule_.intra_array;

  // The filters may change the request's fields before it is forwarded.
  HTTP_FILTER_PREPROC_HEADERS fields{&GetHeader, &SetHeader, &AddHeader, 0, 0};
  editing_ = &req;
  Outcome o = Notify(WPX_NOTIFY_REQUEST, &fields, true);
  editing_ = nullptr;
  if (o == kFinish) return false;
  if (o == kError) {
    reset_ = true;
    return false;
  }
  o = Notify(WPX_NOTIFY_WEB_REQUEST, nullptr, true);
  if (o == kFinish) return false;
  if (o == kError) {
    reset_ = true;
    return false;
  }
  const bool client_close = req.HasToken("Connection", "close") || req.HasToken("Proxy-Connection", "close") ||
                            (req.c == "HTTP/1.0" && !req.HasToken("Connection", "keep-alive") &&
                             !req.HasToken("Proxy-Connection", "keep-alive"));
  // The web cache: a GET without a body or credentials.
  cacheable_ = false;
  if (rule_.cache && !connect && req.a == "GET" && req.Field("Content-Length").empty() &&
      req.Field("Transfer-Encoding").empty() && req.Field("Authorization").empty()) {
    const WebCachePolicy policy = proxy_.Policy(req.b);
    std::string cached;
    if (!policy.never_serve && proxy_.Cached(req.b, &cached)) {
      if (!SendAll(client_, cached.data(), cached.size())) return false;
      return !client_close;
    }
    cacheable_ = !policy.never_store;
    // A URL that must not be stored keeps no copy from before its rule either.
    if (policy.never_store) proxy_.Forget(req.b);
  }
  if (connect) {
    // A tunnel is not scanned: it goes only to the TLS ports, and not to this host.
    char* end = nullptr;
    const unsigned long number = std::strtoul(port.c_str(), &end, 10);
    if (port.empty() || *end || number == 0 || number > 65535 || host.empty() ||
        !proxy_.options.connect_ports.count(static_cast<unsigned>(number))) {
      Log("web proxy: CONNECT to " + req.b + " refused (not a port for tunnels)");
      static const char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SendAll(client_, kRefused, sizeof kRefused - 1);
      return false;
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    bool refused = false;
    const bool ok = Upstream(host, port, [this, &refused](const sockaddr* a) {
      const bool allowed = proxy_.TunnelAllowed(a);
      if (!allowed) refused = true;
      return allowed;
    });
    if (!ok) {
      if (refused) Log("web proxy: CONNECT to " + req.b + " refused (this host's own address)");
      static const char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (refused) SendAll(client_, kRefused, sizeof kRefused - 1);
      else SendAll(client_, kBad, sizeof kBad - 1);
      return false;
    }
  } else {
    // A plain request never reaches the system's own services on this host either.
    bool refused = false;
    const bool ok = Upstream(
        host, port,
        [this, &refused](const sockaddr* a) {
          const bool allowed = proxy_.PlainAllowed(a);
          if (!allowed) refused = true;
          return allowed;
        },
        false);
    if (!ok) {
      if (refused) Log("web proxy: " + req.a + " " + req.b + " refused (a port of this host's own services)");
      static const char kRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      static const char kBad[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (refused) SendAll(client_, kRefused, sizeof kRefused - 1);
      else SendAll(client_, kBad, sizeof kBad - 1);
      return false;
    }
  }
  if (connect) {
    static const char kOk[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!SendAll(client_, kOk, sizeof kOk - 1)) return false;
    Tunnel(client_, upstream_, buffer);
    buffer.clear();
    return false;
  }
  // The request in origin form, without the proxy's own fields.
  std::string out = req.a + " " + path + " " + req.c + "\r\n";
  std::size_t p = 0;
  const std::string& raw = req.raw_fields;
  while (p < raw.size()) {
    std::size_t e = raw.find("\r\n", p);
    if (e == std::string::npos) e = raw.size();
    const std::string line = raw.substr(p, e - p);
    const std::string name = Trim(line.substr(0, line.find(':')));
    if (!IEquals(name, "Proxy-Connection") && !IEquals(name, "Proxy-Authorization")) out += line + "\r\n";
    p = e + 2;
  }
  out += "\r\n";
  if (!SendAll(upstream_, out.data(), out.size())) {
    DropUpstream();
    return false;
  }
  // The request body, as it comes.
  // (the kind first: it sets the length that the reset takes)
  std::uint64_t length = 0;
  const BodyTracker::Kind kind = RequestBody(req, &length);
  BodyTracker body;
  body.Reset(kind, length);
  if (body.kind() == BodyTracker::kClose) return false;
  while (!body.Done()) {
    if (buffer.empty()) {
      char tmp[65536];
      const ssize_t k = ::recv(client_, tmp, sizeof tmp, 0);
      if (k <= 0) return false;
      buffer.assign(tmp, static_cast<std::size_t>(k));
    }
    const std::size_t n = body.Feed(buffer.data(), buffer.size());
    if (!SendAll(upstream_, buffer.data(), n)) return false;
    buffer.erase(0, n);
  }
  bool keep = true;
  if (!Response(req, &keep)) return false;
  return keep && !client_close && !client_gone_;
}

// Relays the response, piece by piece through the filters; false when the connection ends.
bool Connection::Response(const Head& request, bool* keep) {
  std::string head_seen;  // the bytes of the head so far
  bool in_head = true, switched = false;
  std::string kept;  // what the client got, for the web cache
  bool keeping = cacheable_;
  BodyTracker body;
  // Large pieces: each is one receive and one pass through the filters. A head goes on
  // only once it is whole: its bytes so far are held, and go with the next piece.
  char recv_buf[65536];
  std::string held, joined;
  for (;;) {
    const ssize_t k = ::recv(upstream_, recv_buf, sizeof recv_buf, 0);
    char* buf = recv_buf;
    std::size_t size = sizeof recv_buf;
    if (k > 0 && !held.empty()) {
      joined.swap(held);
      held.clear();
      joined.append(recv_buf, static_cast<std::size_t>(k));
      buf = &joined[0];
      size = joined.size();
    }
    if (k <= 0 && !held.empty()) {
      // The server closed within a head: no answer, and the client gets none of it.
      Log("web proxy: the server closed within the head of its answer to " + request.a + " " + request.b +
          "; the client gets 502");
      DropUpstream();
      *keep = false;
      if (!client_gone_) SendAll(client_, kAnswerHeadCut, sizeof kAnswerHeadCut - 1);
      return false;
    }
    if (k <= 0) {
      // The server closed: the response ends here.
      DropUpstream();
      *keep = false;
      const Outcome o = Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, false);
      if (o == kError) reset_ = true;
      return false;
    }
    std::size_t n = buf == recv_buf ? static_cast<std::size_t>(k) : joined.size();
    // Framing: where this piece leaves the response.
    std::size_t i = 0;
    bool complete = false;
    while (i < n && !complete) {
      if (in_head) {
        head_seen.assign(buf + i, n - i);
        const std::size_t e = head_seen.find("\r\n\r\n");
        if ((e == std::string::npos ? head_seen.size() : e + 4) > proxy_.options.max_head) {
          // Nothing of this head has gone to the client (nor to the filters): the client
          // gets a 502 in its place, and the server's connection ends.
          Log("web proxy: the answer to " + request.a + " " + request.b + " has a head over " +
              std::to_string(proxy_.options.max_head) + " bytes; the client gets 502");
          DropUpstream();
          *keep = false;
          if (!client_gone_) SendAll(client_, kAnswerHeadTooLarge, sizeof kAnswerHeadTooLarge - 1);
          return false;
        }
        if (e == std::string::npos) {
          // The rest comes with the next piece.
          held.assign(buf + i, n - i);
          head_seen.clear();
          n = i;
          break;
        }
        i += e + 4;
        Head h;
        const bool http = ParseHead(head_seen.substr(0, e + 4), &h) && h.a.compare(0, 5, "HTTP/") == 0;
        head_seen.clear();
        if (!http) {
          in_head = false;
          body.Reset(BodyTracker::kClose);
          continue;
        }
        const int status = std::atoi(h.b.c_str());
        if (status == 101 && UpgradeAgreed(request, h)) {
          switched = true;
          in_head = false;
          break;
        }
        if (status >= 100 && status < 200) continue;  // another head follows
        in_head = false;
        if (status != 200 || h.Field("Content-Length").empty() || h.HasToken("Cache-Control", "no-store") ||
            h.HasToken("Cache-Control", "private") || h.HasToken("Cache-Control", "no-cache") ||
            !h.Field("Set-Cookie").empty() || h.HasToken("Transfer-Encoding", "chunked"))
          keeping = false;
        std::uint64_t length = 0;
        if (IEquals(request.a, "HEAD") || status == 204 || status == 304) {
          body.Reset(BodyTracker::kNone);
        } else if (h.HasToken("Transfer-Encoding", "chunked")) {
          body.Reset(BodyTracker::kChunked);
        } else if (!h.Field("Content-Length").empty()) {
          const std::string cl = h.Field("Content-Length");
          char* end = nullptr;
          length = std::strtoull(cl.c_str(), &end, 10);
          body.Reset(*end ? BodyTracker::kClose : BodyTracker::kLength, length);
        } else {
          body.Reset(BodyTracker::kClose);
        }
        if (h.HasToken("Connection", "close")) *keep = false;
        complete = body.Done();
      } else {
        i += body.Feed(buf + i, n - i);
        complete = body.Done();
      }
    }
    if (body.kind() == BodyTracker::kClose && !in_head) *keep = false;
    // Bytes after the end of the response (after a head that carries no body, as HEAD, 204
    // and 304 answers, or past the length) answer nothing the client asked: they are
    // dropped, and the server's connection with them.
    bool overrun = false;
    if (complete && !switched && i < n) {
      n = i;
      overrun = true;
    }
    if (n == 0) continue;  // only a part of a head so far
    HTTP_FILTER_RAW_DATA raw{buf, static_cast<DWORD>(n), static_cast<DWORD>(size), 0};
    const Outcome o = Notify(SF_NOTIFY_SEND_RAW_DATA, &raw, false);
    if (o == kFinish) return false;
    if (o == kError) {
      reset_ = true;
      return false;
    }
    int err = 0;
    if (raw.cbInData && !client_gone_ &&
        !SendAll(client_, static_cast<const char*>(raw.pvInData), std::min<DWORD>(raw.cbInData, n), &err)) {
      client_gone_ = true;
      return false;
    }
    if (keeping) {
      kept.append(static_cast<const char*>(raw.pvInData), std::min<DWORD>(raw.cbInData, n));
      if (kept.size() > proxy_.options.max_cache_entry) keeping = false;
    }
    if (switched) {
      Tunnel(client_, upstream_);
      DropUpstream();
      return false;
    }
    if (complete) {
      if (keeping && !in_head) proxy_.Store(request.b, std::move(kept));
      const Outcome e = Notify(SF_NOTIFY_END_OF_REQUEST, nullptr, false);
      if (e == kFinish) return false;
      if (e == kError) {
        reset_ = true;
        return false;
      }
      if (!*keep || overrun) DropUpstream();
      return true;
    }
  }
}

}  // namespace

bool ParseWebProxyRule(const std::string& text, WebProxyRule* rule) {
  WebProxyRule r;
  std::string address = text;
  std::size_t comma = text.find(',');
  if (comma != std::string::npos) address = text.substr(0, comma);
  while (comma != std::string::npos) {
    const std::size_t next = text.find(',', comma + 1);
    const std::string opt = text.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
    comma = next;
    if (opt == "cache" && !r.cache) {
      r.cache = true;
      continue;
    }
    if (opt.compare(0, 6, "intra=") != 0 || opt.size() == 6 || opt.size() > 64 || !r.intra_array.empty()) return false;
    r.intra_array = opt.substr(6);
  }
  if (!ParseAddress(address, &r.listen)) return false;
  if ((ntohl(r.listen.sin_addr.s_addr) >> 24) != 127) return false;
  *rule = r;
  return true;
}

void WebProxy::Impl::LoadFilters() {
  if (!options.load_filters) return;
  std::vector<std::u16string> ids;
  vxl::reg::SubKeys(HKEY_LOCAL_MACHINE, vxl::fwx::kWebFiltersKey, &ids);
  for (const auto& id : ids) {
    const std::u16string key = std::u16string(vxl::fwx::kWebFiltersKey) + u"\\" + id;
    std::u16string rel;
    DWORD enabled = 1;
    if (vxl::reg::GetString(HKEY_LOCAL_MACHINE, key, u"RelativePath", &rel) != ERROR_SUCCESS) continue;
    vxl::reg::GetDword(HKEY_LOCAL_MACHINE, key, u"Enabled", &enabled);
    if (!enabled) continue;
    std::string relative = vxl::reg::ToUtf8(rel);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    if (relative.find("/../") != std::string::npos || relative.compare(0, 3, "../") == 0) {
      Log("web filter " + vxl::reg::ToUtf8(id) + ": the path " + relative + " leaves the root; skipped");
      continue;
    }
    LoadedFilter f;
    f.path = options.filters_root + (relative.empty() || relative[0] != '/' ? "/" : "") + relative;
    f.module = ::dlopen(f.path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!f.module) {
      Log("web filter " + f.path + " not loaded: " + ::dlerror() +
          "; the web proxy answers every request 503 Service Unavailable");
      unloaded.push_back(f.path);
      continue;
    }
    auto version = reinterpret_cast<PFN_GET_FILTER_VERSION>(::dlsym(f.module, "GetFilterVersion"));
    auto wpx_version = reinterpret_cast<PFN_GET_FILTER_VERSION>(::dlsym(f.module, "GetWPXFilterVersion"));
    f.proc = reinterpret_cast<PFN_HTTP_FILTER_PROC>(::dlsym(f.module, "HttpFilterProc"));
    f.wpx_proc = reinterpret_cast<PFN_HTTP_FILTER_PROC>(::dlsym(f.module, "HttpWPXFilterProc"));
    f.terminate = reinterpret_cast<PFN_TERMINATE_FILTER>(::dlsym(f.module, "TerminateFilter"));
    HTTP_FILTER_VERSION v{};
    v.dwServerFilterVersion = HTTP_FILTER_REVISION;
    if (version && version(&v)) f.flags = v.dwFlags;
    HTTP_FILTER_VERSION w{};
    w.dwServerFilterVersion = HTTP_WPX_FILTER_REVISION;
    if (wpx_version && wpx_version(&w)) f.wpx_flags = w.dwFlags;
    Log("web filter " + f.path + " loaded (flags " + std::to_string(f.flags) + ", WPX flags " +
        std::to_string(f.wpx_flags) + ")");
    filters.push_back(f);
  }
}

void WebProxy::Impl::Accept(int listener, const WebProxyRule& rule, ConnectionBudget::Listener* open) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping.load()) return;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return;
    }
    if (stopping.load()) {
      Reset(fd);
      return;
    }
    sockaddr_in local{};
    socklen_t local_len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len);
    const ConnectionBudget::Account account = ClientAccount(local, peer);
    const ConnectionBudget::Outcome place = options.budget->Take(*open, account);
    if (place != ConnectionBudget::kTaken) {
      // Full: the client is reset at once, and the rule's clients keep their places.
      const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count();
      if (last_full_log.exchange(now) != now)
        Log("web proxy " + AddressText(rule.listen) + ": no room for another client (" + options.budget->Why(place) +
            "; " + std::to_string(options.budget->per_listener()) + " per rule, " +
            std::to_string(options.budget->per_account()) + " per account, " +
            std::to_string(options.budget->total()) + " in all); client reset");
      Reset(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Track(fd, true);
    std::lock_guard<std::mutex> g(lock);
    // Threads of connections that ended are joined here.
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    ++active;
    Job job{fd, peer, rule, open, account};
    {
      // A thread waiting for its next connection takes it.
      std::lock_guard<std::mutex> idle_g(idle_lock);
      if (idle > jobs.size()) {
        jobs.push_back(job);
        idle_cv.notify_one();
        continue;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread worker;
    try {
      worker = std::thread([this, job, done] { Serve(job, done); });
    } catch (const std::system_error&) {
      // No thread for it (the process is at its limit): the client goes.
      --active;
      options.budget->Give(*open, account);
      open_sockets.erase(fd);
      Reset(fd);
      continue;
    }
    workers.push_back(Worker{std::move(worker), done});
  }
}

void WebProxy::Impl::Serve(Job job, std::shared_ptr<std::atomic<bool>> done) {
  // The filters call COM on the proxy's threads.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  for (;;) {
    {
      Connection c(*this, job.fd, job.peer, job.rule);
      c.Run();
    }
    options.budget->Give(*job.open, job.account);
    --active;
    std::unique_lock<std::mutex> lk(idle_lock);
    ++idle;
    idle_cv.wait_for(lk, kIdleThread, [&] { return !jobs.empty() || stopping.load(); });
    --idle;
    // at the stop a connection handed over is still served: its socket is shut down
    if (jobs.empty()) break;
    job = jobs.front();
    jobs.pop_front();
  }
  if (SUCCEEDED(com)) CoUninitialize();
  done->store(true);
}

WebProxy::WebProxy(WebProxyOptions options) : impl_(new Impl(std::move(options))) {}

WebProxy::~WebProxy() { Stop(); }

bool WebProxy::Start(std::string* error) {
  Impl& m = *impl_;
  if (!m.options.budget) m.options.budget = std::make_shared<ConnectionBudget>(4096, 4096, 4096);
  m.own_addresses = ReadOwnAddresses();
  m.LoadFilters();
  for (const auto& rule : m.options.rules) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&rule.listen), sizeof rule.listen) != 0 ||
        ::listen(fd, 128) != 0) {
      if (error) *error = "the web proxy cannot listen on " + AddressText(rule.listen) + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return false;
    }
    m.listeners.push_back(fd);
    Log("web proxy listening on " + AddressText(rule.listen));
    m.rule_open.push_back(std::make_unique<ConnectionBudget::Listener>());
    ConnectionBudget::Listener* open = m.rule_open.back().get();
    m.options.budget->Add(*open);
    m.acceptors.emplace_back([&m, fd, rule, open] { m.Accept(fd, rule, open); });
  }
  return true;
}

void WebProxy::Stop() {
  Impl& m = *impl_;
  if (m.stopping.exchange(true)) return;
  {
    std::lock_guard<std::mutex> g(m.idle_lock);  // a thread about to wait sees the stop
  }
  m.idle_cv.notify_all();
  for (int fd : m.listeners) ::shutdown(fd, SHUT_RDWR);
  for (auto& t : m.acceptors) t.join();
  for (int fd : m.listeners) ::close(fd);
  {
    std::lock_guard<std::mutex> g(m.lock);
    for (int fd : m.open_sockets) ::shutdown(fd, SHUT_RDWR);
  }
  std::list<Impl::Worker> workers;
  {
    std::lock_guard<std::mutex> g(m.lock);
    workers.swap(m.workers);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m.options.stop_timeout_ms);
  std::size_t left = 0;
  for (auto& w : workers) {
    while (!w.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (w.done->load()) {
      w.thread.join();
    } else {
      w.thread.detach();
      ++left;
    }
  }
  if (left) {
    Log("web proxy: " + std::to_string(left) + " connections were still in a filter's call after " +
        std::to_string(m.options.stop_timeout_ms) + " ms; the filters are not terminated under them");
    return;
  }
  for (auto& f : m.filters)
    if (f.terminate) f.terminate(0);
}

}  // namespace fwhost
