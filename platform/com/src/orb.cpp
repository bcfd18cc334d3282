// Calls between processes over Unix-domain sockets.
//
// Each connection carries requests both ways: the side that dialled calls the
// other, and the other calls back over the same socket. Every process that hands
// out one of its own objects also listens on an endpoint of its own, so that a
// reference passed on to a third process can be reached there.
//
// References: the owner counts, per connection, the references the peer holds.
// A proxy passed on is first counted up at the owner for the sender's connection
// (AddRef) and then moved to the receiver's connection (Claim). A connection that
// ends gives back everything it held.
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>

#include "com/callcount.h"
#include "win/env_number.h"
#include "com/remote.h"
#include "com/wire.h"
#include "internal.h"
#include "win/peer_access.h"
#include "win/runtime_root.h"

namespace vxl {
namespace com {

namespace {

using wire::Reader;
using wire::Writer;

// {5A0C1E44-9B0D-4E7A-8C33-2F6D7B1E9A10}: answered only by proxies' identities.
constexpr IID IID_RemoteIdentity = {0x5A0C1E44, 0x9B0D, 0x4E7A,
                                    {0x8C, 0x33, 0x2F, 0x6D, 0x7B, 0x1E, 0x9A, 0x10}};
constexpr uint32_t kProtocolVersion = 1;

thread_local bool t_serving = false;

// ---------------------------------------------------------------------------
// Threads that serve incoming requests: one more is started whenever none is idle.
// A connection's reader may serve a request itself (and hand the reading on):
// such a thread counts against the same limit while it serves.
class WorkerPool {
 public:
  // Beyond this many threads, requests wait for a free one.
  static constexpr int kMaxThreads = 256;
  // `serving`: the pool's threads serve requests (else they read connections).
  explicit WorkerPool(int max_threads = kMaxThreads, bool serving = true)
      : max_(max_threads), serving_(serving) {}

  void Post(std::function<void()> f) {
    std::unique_lock<std::mutex> lk(mu_);
    q_.push_back(std::move(f));
    StartIfNeeded();
    // Woken after the lock is let go, so that the thread does not wake only to
    // wait for it (the pool lives as long as the process).
    lk.unlock();
    cv_.notify_one();
  }

  // Takes a serving place for the calling thread; false when all are taken.
  bool TryEnter() {
    std::lock_guard<std::mutex> lk(mu_);
    if (total_ + inline_ >= max_) return false;
    ++inline_;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lk(mu_);
    --inline_;
    StartIfNeeded();
  }

 private:
  // Idle threads that were woken but have not yet taken their task still count
  // as idle: a new thread is started while the tasks outnumber them.
  void StartIfNeeded() {
    if (q_.size() > static_cast<size_t>(idle_) && total_ + inline_ < max_) {
      ++total_;
      std::thread(&WorkerPool::Loop, this).detach();
    }
  }

  void Loop() {
    t_serving = serving_;
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      while (q_.empty()) {
        ++idle_;
        bool woke = cv_.wait_for(lk, std::chrono::seconds(30), [&] { return !q_.empty(); });
        --idle_;
        if (!woke) {
          --total_;
          return;
        }
      }
      auto f = std::move(q_.front());
      q_.pop_front();
      lk.unlock();
      f();
      lk.lock();
    }
  }

  const int max_;
  const bool serving_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  int idle_ = 0;
  int total_ = 0;
  int inline_ = 0;  // callers' threads serving now
};

// A large block's pages are made in one go before bytes are read into them
// (one fault a page while the socket's bytes are copied in costs more); where
// the system cannot, they come as before.
constexpr size_t kPopulateMin = size_t(1) << 20;
void Populate(char* p, size_t n) {
#ifdef MADV_POPULATE_WRITE
  const uintptr_t page = 4096;
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + n) & ~(page - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)n;
#endif
}

// The bytes of one received frame, read straight into place (a large value is
// not zero-filled first).
class Frame {
 public:
  Frame() = default;
  explicit Frame(size_t n) : p_(n ? static_cast<char*>(std::malloc(n)) : nullptr), n_(p_ ? n : 0) {
    if (n && !p_) throw std::bad_alloc();
    if (n >= kPopulateMin) Populate(p_.get(), n);
  }
  // A message of several frames grows as its bytes come (in place where the heap can).
  bool Grow(size_t n) {
    if (n <= n_) return true;
    char* q = static_cast<char*>(std::realloc(p_.get(), n));
    if (!q) return false;
    p_.release();
    p_.reset(q);
    n_ = n;
    return true;
  }
  char* data() { return p_.get(); }
  const char* data() const { return p_.get(); }
  size_t size() const { return n_; }
  // Hands the block over (to a string made in it); the frame is empty then.
  char* Release() {
    n_ = 0;
    return p_.release();
  }
  // The head every frame's body starts with (ReadFrame sees to its 9 bytes).
  uint8_t kind() const { return static_cast<uint8_t>(p_.get()[0]); }
  uint64_t call() const {
    uint64_t id = 0;
    std::memcpy(&id, p_.get() + 1, 8);
    return id;
  }

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> p_;
  size_t n_ = 0;
};

// Lets a large string of a received frame keep the frame's block, as a rule
// the message's last or nearly last value: what lies before it (already read)
// and after it moves to a new, small block, which the frame holds from then on.
// The string's bytes are neither copied nor faulted in again.
class FrameDonor : public wire::Donor {
 public:
  explicit FrameDonor(Frame& f) : f_(f) {}
  BSTR Give(wire::Reader& r, const uint8_t* p, size_t n) override {
    size_t at = static_cast<size_t>(reinterpret_cast<const char*>(p) - f_.data());
    const size_t tail_from = at + n;
    if (at < 9 || tail_from > f_.size()) return nullptr;
    const size_t tail = f_.size() - tail_from;
    if (tail > n / 2 || n > 0x7FFFFFF0u) return nullptr;  // more to copy than kept
    const size_t head = at;
    Frame rest(head + tail);
    std::memcpy(rest.data(), f_.data(), at);
    std::memcpy(rest.data() + at, f_.data() + tail_from, tail);
    if (!f_.Grow(at + n + 2)) return nullptr;
    char* block = f_.data();
    if (at & 1) {
      // Characters must be aligned: one byte down (over bytes already read).
      std::memmove(block + at - 1, block + at, n);
      --at;
    }
    BSTR b = vxl::com::BstrInPlace(block, at, static_cast<UINT>(n));
    if (!b) return nullptr;
    f_.Release();
    f_ = std::move(rest);
    r.Rebase(f_.data() + head, tail);
    return b;
  }

 private:
  Frame& f_;
};

// A call waiting for its reply. Shared with the reader, which wakes the caller
// after it has let go of the connection's lock: the caller then does not wake
// only to wait for that lock.
// A caller may also be handed the reading of the connection (`lead`): it then
// reads the socket itself until its own reply comes.
struct Pending {
  bool done = false;
  bool lead = false;
  Frame body;
  size_t offset = 0;
  std::condition_variable cv;
};

// A number from the environment, read once; the default when unset or out of range.
unsigned EnvNumber(const char* name, unsigned dflt, unsigned lo, unsigned hi) {
  return static_cast<unsigned>(vxl::EnvNumber(name, dflt, lo, hi));
}

std::atomic<long> g_call_timeout_ms{-1};  // -1: not read yet
thread_local long t_call_timeout_ms = -1;  // this thread's own (CallTimeoutScope), -1: none
std::atomic<uint64_t> g_requests_sent{0};

// Requests of one connection that wait for one of its serving threads.
constexpr size_t kMaxQueued = 4096;
constexpr size_t kMaxQueuedBytes = 128u * 1024u * 1024u;

class Connection;
using ConnPtr = std::shared_ptr<Connection>;

std::atomic<uint64_t> g_next_conn{1};

void Serve(const ConnPtr& c, uint8_t kind, uint64_t call, Frame& body, size_t off);
void Reply(const ConnPtr& c, uint64_t call, HRESULT hr, const std::string& rest = std::string());

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  explicit Connection(int fd) : fd_(fd), id_(g_next_conn++) {
    // A peer that takes no bytes for a whole call time-out is given up. A read
    // waits as long at most: a caller that reads its own reply then needs no
    // look at the socket before it reads.
    if (unsigned ms = CallTimeout()) {
      struct timeval tv {};
      tv.tv_sec = ms / 1000;
      tv.tv_usec = (ms % 1000) * 1000;
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0) read_timeout_ms_ = ms;
    }
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  uint64_t id() const { return id_; }
  uint64_t peer_id() const { return peer_id_; }
  const std::string& peer_endpoint() const { return peer_endpoint_; }
  bool dead() const { return dead_.load(); }
  // Whether the other side has closed the connection, seen on the socket at once
  // (before a reader takes the end of the stream and marks the connection dead).
  bool PeerGone() const {
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL));
  }

  void Start(const std::string& my_endpoint);
  bool WaitHello(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return hello_ || dead_; }) && hello_ && !dead_;
  }
  bool Send(uint8_t kind, uint64_t call, const std::string& payload);
  // The same for a message whose large bytes are given by reference.
  bool Send(uint8_t kind, uint64_t call, const Writer& payload);
  // A request and its reply body; kDeadPeer when the connection ends first,
  // RPC_E_TIMEOUT when no reply comes within the call time-out.
  HRESULT Request(uint8_t kind, const Writer& payload, std::string* reply);
  // The same with the reply left in its frame: its body starts at `offset`.
  HRESULT Request(uint8_t kind, const Writer& payload, Frame* reply, size_t* offset);
  void Close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  struct Queued {
    uint8_t kind;
    uint64_t call;
    Frame body;
  };
  friend class Watcher;
  enum class Read { kOk, kEnded, kTimedOut };
  static void Head(char* head, uint8_t kind, uint64_t call, size_t payload);
  // Writes the pieces as one frame, whole, before any other frame.
  bool SendIov(const struct iovec* iov, size_t count);
  // A payload over one frame as kPart frames, all before any other frame.
  bool SendParts(uint8_t kind, uint64_t call, const struct iovec* pieces, size_t count, size_t total);
  // A thread of the reader pool that holds the reading: reads until the
  // connection ends, until it has handed a reply to its caller (callers read for
  // themselves then), or until it takes a request to serve itself; while it
  // serves, the watcher or a caller reads, and it reads on afterwards unless one
  // of them still does.
  void ReaderLoop();
  // A caller that holds the reading: reads until its own reply comes, handing
  // everything else on, then hands the reading on.
  HRESULT Lead(uint64_t call, bool timed, std::chrono::steady_clock::time_point deadline,
               Frame* reply, size_t* offset);
  // One frame (or the frames of one message); with `deadline`, waits no longer
  // than that for its bytes.
  Read ReadFrame(Frame* body, const std::chrono::steady_clock::time_point* deadline);
  // The rest of a message of several frames whose first is in `body`.
  Read ReadParts(Frame* body, const std::chrono::steady_clock::time_point* deadline);
  // `wait`: the bytes are not expected there yet (a caller's reply).
  Read ReadFull(void* p, size_t n, const std::chrono::steady_clock::time_point* deadline, bool wait);
  // Bytes read ahead of the frame being read (a small frame comes with its
  // header in one read); only the holder of the reading touches them.
  Read FillAhead(size_t need, const std::chrono::steady_clock::time_point* deadline);
  // How one frame's reads wait: `wait` looks for bytes (until the deadline)
  // before it reads; `block` reads at once, ended by the socket's time-out.
  struct ReadWait {
    const std::chrono::steady_clock::time_point* deadline;
    bool wait;
    bool block;
  };
  ReadWait BeginRead(const std::chrono::steady_clock::time_point* deadline, bool wait) const;
  // One read of at most `n` bytes; `within`: part of the frame was read.
  Read ReadSome(char* p, size_t n, ReadWait& w, bool within, size_t* got);
  size_t Ahead() const { return ahead_n_ - ahead_at_; }
  // Takes a frame other than the reader's own awaited reply. kServe: the reader
  // is to serve the request itself (`may_serve`; it holds a serving place then).
  enum class Took { kDone, kBroken, kServe };
  Took Take(Frame& body, bool may_serve);
  // The holder of the reading lets go of it: to a caller waiting for its reply,
  // else to the watcher, which starts a reader when bytes come.
  void HandOnReading();
  // Takes the reading back when no one holds it.
  bool TakeBackReading();
  // The watcher's part: looks for bytes only while no thread reads (under mu_).
  bool WatchLocked();
  void UnwatchLocked();
  void OnDead();
  // Marks the connection ended and wakes everyone waiting on it.
  void SetDead();
  // Takes a request of the peer: served at once while the connection has a
  // serving thread to spare, else queued; never blocks the reader, which must go
  // on reading the replies to our own calls and the end of the connection.
  // True when the reader is to serve it itself (it holds a serving place then).
  bool Dispatch(uint8_t kind, uint64_t call, Frame& body, bool may_serve);
  // One serving thread of this connection: the request given, then the queue.
  void ServeLoop(uint8_t kind, uint64_t call, Frame body);

  int fd_;
  uint64_t id_;
  uint64_t peer_id_ = 0;
  uint32_t peer_pid_ = 0;
  std::string peer_endpoint_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hello_ = false;
  std::atomic<bool> dead_{false};
  uint64_t next_call_ = 1;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;
  // The reading (under mu_): held by one thread at a time, else watched.
  bool reading_ = true;   // a reader is started with the connection
  bool watched_ = false;  // the watcher is asked to report bytes
  bool watchable_ = false;
  unsigned read_timeout_ms_ = 0;  // the socket's own, 0: none
  char ahead_[512];
  size_t ahead_at_ = 0, ahead_n_ = 0;
  // The connection lives until it has ended (the reading may be no thread's).
  ConnPtr keep_;
  std::mutex write_mu_;
  // Serving (under mu_).
  unsigned serving_ = 0;
  std::deque<Queued> queue_;
  size_t queued_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Objects of this process that other processes hold.
struct Export {
  IUnknown* identity = nullptr;
  std::map<uint64_t, uint32_t> refs;  // connection id -> references
  uint64_t total = 0;
};

class Manager;

struct ProxyType {
  ProxyFactory create;
  ProxyDeleter destroy;
};

class Orb {
 public:
  WorkerPool pool;
  // Threads that read connections; one that takes a request to serve hands the
  // reading on to another. Not limited: each connection has one reader.
  WorkerPool readers{std::numeric_limits<int>::max(), false};

  // connections
  std::mutex conn_mu;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  std::map<std::string, std::weak_ptr<Connection>> by_path;      // dialled sockets
  std::map<std::string, std::weak_ptr<Connection>> by_endpoint;  // peers' own endpoints

  // exports
  std::mutex ex_mu;
  std::unordered_map<uint64_t, Export> exports;
  std::unordered_map<IUnknown*, uint64_t> by_identity;
  uint64_t next_object = 1;

  // proxies
  std::mutex mgr_mu;
  std::map<std::pair<uint64_t, uint64_t>, Manager*> managers;

  std::mutex type_mu;
  std::unordered_map<IID, ProxyType> proxy_types;

  // listeners
  std::mutex listen_mu;
  std::string endpoint;  // this process's own, once listening
  struct Listener {
    int fd = -1;
    std::string path;
    std::thread thread;
  };
  std::map<std::string, std::unique_ptr<Listener>> listeners;  // by path
  std::map<CLSID, std::string> class_paths;
};

// Values of calls between processes run to megabytes, and each is received,
// copied and freed on the way. With the allocator's adaptive defaults such
// blocks keep going back to the system and every call faults their pages in
// anew (a 1 MB string echoed costs 6 ms that way, 1 ms without). Blocks up to
// 4 MiB come from the heap instead, and a heap keeps up to 8 MiB of freed
// memory at its top for the next call.
constexpr int kHeapBlockLimit = 4 << 20;
constexpr int kHeapKeptFree = 8 << 20;

Orb* MakeOrb() {
  ::mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  ::mallopt(M_TRIM_THRESHOLD, kHeapKeptFree);
  return new Orb;
}

Orb& G() {
  static Orb* orb = MakeOrb();  // never destroyed: detached threads may still use it
  return *orb;
}

// Looks for bytes on the connections that no thread reads at the moment (a
// caller that had read its reply let go of the reading, or the reader serves a
// request) and starts a reader for them. One thread for the process.
class Watcher {
 public:
  Watcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ >= 0) std::thread(&Watcher::Loop, this).detach();
  }
  bool Add(int fd, uint64_t id) {
    if (ep_ < 0) return false;
    struct epoll_event ev {};
    ev.events = EPOLLONESHOT;  // nothing asked for yet
    ev.data.u64 = id;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // Asks for one report of bytes (or of the end), or for none.
  bool Set(int fd, uint64_t id, bool on) {
    struct epoll_event ev {};
    ev.events = (on ? EPOLLIN : 0u) | EPOLLONESHOT;
    ev.data.u64 = id;
    return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0;
  }

 private:
  void Loop();
  const int ep_;
};

Watcher& W() {
  static Watcher* w = new Watcher;  // never destroyed, like the rest
  return *w;
}

// ---------------------------------------------------------------------------
// Access control.

bool PeerAllowed(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return vxl::UidAllowed(cred.uid);
}

// ---------------------------------------------------------------------------
// Exports.

HRESULT AddExportRef(const ConnPtr& to, IUnknown* obj, uint64_t* id_out) {
  IUnknown* identity = nullptr;
  HRESULT hr = obj->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  if (FAILED(hr)) return hr;
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.ex_mu);
  if (to->dead()) {
    identity->Release();
    return kDeadPeer;
  }
  auto it = g.by_identity.find(identity);
  uint64_t id;
  if (it == g.by_identity.end()) {
    id = g.next_object++;
    g.by_identity[identity] = id;
    Export& e = g.exports[id];
    e.identity = identity;  // keeps the reference taken above
  } else {
    id = it->second;
    identity->Release();
  }
  Export& e = g.exports[id];
  e.refs[to->id()]++;
  e.total++;
  *id_out = id;
  return S_OK;
}

// Drops references; the objects to release are handed back (released outside the lock).
void DropRefsLocked(uint64_t id, uint64_t conn, uint64_t n, std::vector<IUnknown*>* freed) {
  Orb& g = G();
  auto it = g.exports.find(id);
  if (it == g.exports.end()) return;
  Export& e = it->second;
  auto r = e.refs.find(conn);
  if (r == e.refs.end()) return;
  uint64_t k = std::min<uint64_t>(n, r->second);
  r->second -= static_cast<uint32_t>(k);
  e.total -= k;
  if (r->second == 0) e.refs.erase(r);
  if (e.total == 0) {
    freed->push_back(e.identity);
    g.by_identity.erase(e.identity);
    g.exports.erase(it);
  }
}

void ReleaseAll(std::vector<IUnknown*>& freed) {
  for (IUnknown* p : freed) p->Release();
  freed.clear();
}

void DropExportRefs(uint64_t id, uint64_t conn, uint64_t n) {
  std::vector<IUnknown*> freed;
  {
    std::lock_guard<std::mutex> lk(G().ex_mu);
    DropRefsLocked(id, conn, n, &freed);
  }
  ReleaseAll(freed);
}

void DropConnectionRefs(uint64_t conn) {
  Orb& g = G();
  std::vector<IUnknown*> freed;
  {
    std::lock_guard<std::mutex> lk(g.ex_mu);
    std::vector<std::pair<uint64_t, uint32_t>> held;
    for (auto& kv : g.exports) {
      auto r = kv.second.refs.find(conn);
      if (r != kv.second.refs.end()) held.emplace_back(kv.first, r->second);
    }
    for (auto& h : held) DropRefsLocked(h.first, conn, h.second, &freed);
  }
  ReleaseAll(freed);
}

// The object behind an export id, with one added reference.
IUnknown* FindExport(uint64_t id) {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.ex_mu);
  auto it = g.exports.find(id);
  if (it == g.exports.end()) return nullptr;
  it->second.identity->AddRef();
  return it->second.identity;
}

// ---------------------------------------------------------------------------
// Sockets.

std::string EnsureEndpoint();
ConnPtr Dial(const std::string& path, HRESULT* hr);
ConnPtr ConnectEndpoint(const std::string& endpoint, HRESULT* hr);

bool SetAddr(const std::string& path, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.c_str(), path.size());
  return true;
}

// ---------------------------------------------------------------------------
// Proxies.

class Manager final : public IUnknown, public RemoteObject {
 public:
  Manager(ConnPtr conn, uint64_t object, std::string endpoint)
      : conn_(std::move(conn)), object_(object), endpoint_(std::move(endpoint)) {}

  bool TryAddRef() {
    ULONG n = refs_.load();
    while (n != 0)
      if (refs_.compare_exchange_weak(n, n + 1)) return true;
    return false;
  }
  void AddRemoteRef() {
    std::lock_guard<std::mutex> lk(mu_);
    ++remote_refs_;
  }
  const ConnPtr& conn() const { return conn_; }
  uint64_t object() const { return object_; }
  const std::string& endpoint() const { return endpoint_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override;
  HRESULT Invoke(REFIID iid, DISPID id, WORD flags, DISPPARAMS* params) override;
  HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) override;

 private:
  ~Manager() override {
    for (auto& t : tearoffs_) t.second.second(t.second.first);
  }

  ConnPtr conn_;
  uint64_t object_;
  std::string endpoint_;
  std::atomic<ULONG> refs_{1};
  std::mutex mu_;
  uint32_t remote_refs_ = 1;
  std::map<IID, std::pair<IUnknown*, ProxyDeleter>> tearoffs_;
};

// The proxy of plain IDispatch, for objects whose other interfaces this process
// does not know.
class DispatchProxy final : public ProxyBase<IDispatch> {
 public:
  using ProxyBase::ProxyBase;
};

IUnknown* GetManager(const ConnPtr& conn, uint64_t object, const std::string& endpoint) {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.mgr_mu);
  auto key = std::make_pair(conn->id(), object);
  auto it = g.managers.find(key);
  if (it != g.managers.end() && it->second->TryAddRef()) {
    it->second->AddRemoteRef();
    return static_cast<IUnknown*>(it->second);
  }
  auto* m = new Manager(conn, object, endpoint);
  g.managers[key] = m;
  return static_cast<IUnknown*>(m);
}

// Writes and reads object references for one connection.
class ConnRefs final : public wire::RefCodec {
 public:
  explicit ConnRefs(ConnPtr c) : c_(std::move(c)) {}

  HRESULT WriteRef(Writer& w, IUnknown* p) override {
    if (!p) {
      w.U8(0);
      return S_OK;
    }
    Manager* m = nullptr;
    if (SUCCEEDED(p->QueryInterface(IID_RemoteIdentity, reinterpret_cast<void**>(&m))) && m) {
      // A proxy passed on: count it up at its owner for our connection there,
      // and let the receiver claim that reference.
      Writer aw;
      aw.U64(m->object());
      aw.U32(1);
      std::string reply;
      HRESULT hr = m->conn()->Request(wire::kAddRef, aw, &reply);
      if (SUCCEEDED(hr)) {
        Reader r(reply.data(), reply.size());
        int32_t res = 0;
        hr = r.I32(&res) ? res : RPC_E_INVALID_DATA;
      }
      if (SUCCEEDED(hr)) {
        w.U8(1);
        w.Str(m->endpoint());
        w.U64(m->object());
        w.U64(m->conn()->peer_id());
        passed_.emplace_back(m->conn(), m->object());
      }
      static_cast<IUnknown*>(m)->Release();
      return hr;
    }
    std::string ep = EnsureEndpoint();
    if (ep.empty()) return E_FAIL;
    uint64_t id = 0;
    HRESULT hr = AddExportRef(c_, p, &id);
    if (FAILED(hr)) return hr;
    exported_.push_back(id);
    w.U8(1);
    w.Str(ep);
    w.U64(id);
    w.U64(0);
    return S_OK;
  }

  // Gives back the references written so far, for a message that is not sent
  // after all (a later value failed, or the whole is over the frame limit).
  void Undo() {
    for (uint64_t id : exported_) DropExportRefs(id, c_->id(), 1);
    exported_.clear();
    for (auto& p : passed_) {
      Writer w;
      w.U64(p.second);
      w.U32(1);
      p.first->Send(wire::kRelease, 0, w.buf());
    }
    passed_.clear();
  }

  HRESULT ReadRef(Reader& r, IUnknown** out) override {
    *out = nullptr;
    uint8_t present = 0;
    if (!r.U8(&present) || present > 1) return RPC_E_INVALID_DATA;
    if (!present) return S_OK;
    std::string ep;
    uint64_t object = 0, from = 0;
    if (!r.Str(&ep, 256) || !r.U64(&object) || !r.U64(&from)) return RPC_E_INVALID_DATA;
    if (from == 0) {
      *out = GetManager(c_, object, ep);
      return S_OK;
    }
    // A reference passed on by a third party.
    std::string mine;
    {
      std::lock_guard<std::mutex> lk(G().listen_mu);
      mine = G().endpoint;
    }
    if (!mine.empty() && ep == mine) {
      IUnknown* p = FindExport(object);
      if (!p) return CO_E_OBJNOTCONNECTED;
      DropExportRefs(object, from, 1);
      *out = p;
      return S_OK;
    }
    HRESULT hr = S_OK;
    ConnPtr owner = ConnectEndpoint(ep, &hr);
    if (!owner) return hr;
    Writer cw;
    cw.U64(object);
    cw.U64(from);
    std::string reply;
    hr = owner->Request(wire::kClaim, cw, &reply);
    if (SUCCEEDED(hr)) {
      Reader rr(reply.data(), reply.size());
      int32_t res = 0;
      hr = rr.I32(&res) ? res : RPC_E_INVALID_DATA;
    }
    if (FAILED(hr)) return hr;
    *out = GetManager(owner, object, ep);
    return S_OK;
  }

 private:
  ConnPtr c_;
  std::vector<uint64_t> exported_;                     // our objects, counted for c_
  std::vector<std::pair<ConnPtr, uint64_t>> passed_;  // proxies counted up at their owners
};

HRESULT ReplyCode(Reader* r) {
  int32_t hr = 0;
  if (!r->I32(&hr)) return RPC_E_INVALID_DATA;
  return hr;
}

STDMETHODIMP Manager::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_RemoteIdentity) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  if (riid == IID_NULL) {
    // The interface no object has: the owner answers E_NOINTERFACE for as long as it
    // exports the object, which it does while this proxy holds its references, and the
    // connection lives (components holders ask it to learn whether the object still
    // answers). So it is answered here without a turn to the owner; an owner that has
    // gone shows on the socket at once.
    return conn_->dead() || conn_->PeerGone() ? kDeadPeer : E_NOINTERFACE;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = tearoffs_.find(riid);
    if (it != tearoffs_.end()) {
      AddRef();
      *ppv = it->second.first;
      return S_OK;
    }
  }
  if (conn_->dead()) return kDeadPeer;
  Writer w;
  w.U64(object_);
  w.Guid(riid);
  std::string reply;
  HRESULT hr = conn_->Request(wire::kQuery, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  hr = ReplyCode(&r);
  if (FAILED(hr)) return hr;
  ProxyType type{};
  {
    std::lock_guard<std::mutex> lk(G().type_mu);
    auto t = G().proxy_types.find(riid);
    if (t != G().proxy_types.end()) type = t->second;
  }
  if (!type.create) {
    if (riid != IID_IDispatch) return E_NOINTERFACE;  // nothing here can speak it
    type.create = [](RemoteObject* o) -> IUnknown* { return new DispatchProxy(o); };
    type.destroy = [](IUnknown* p) { delete static_cast<DispatchProxy*>(static_cast<IDispatch*>(p)); };
  }
  std::lock_guard<std::mutex> lk(mu_);
  auto it = tearoffs_.find(riid);
  if (it == tearoffs_.end()) {
    IUnknown* t = type.create(this);
    if (!t) return E_OUTOFMEMORY;
    it = tearoffs_.emplace(riid, std::make_pair(t, type.destroy)).first;
  }
  AddRef();
  *ppv = it->second.first;
  return S_OK;
}

STDMETHODIMP_(ULONG) Manager::Release() {
  ULONG n = --refs_;
  if (n != 0) return n;
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.mgr_mu);
    auto key = std::make_pair(conn_->id(), object_);
    auto it = g.managers.find(key);
    if (it != g.managers.end() && it->second == this) g.managers.erase(it);
  }
  if (!conn_->dead()) {
    Writer w;
    w.U64(object_);
    w.U32(remote_refs_);
    conn_->Send(wire::kRelease, 0, w.buf());
  }
  delete this;
  return 0;
}

HRESULT Manager::Invoke(REFIID iid, DISPID id, WORD flags, DISPPARAMS* params) {
  if (params && params->cNamedArgs) return DISP_E_NONAMEDARGS;
  UINT argc = params ? params->cArgs : 0;
  if (argc && !params->rgvarg) return E_INVALIDARG;
  if (conn_->dead()) return kDeadPeer;
  ConnRefs refs(conn_);
  Writer w;
  w.U64(object_);
  w.Guid(iid);
  w.I32(id);
  w.U16(flags);
  w.U32(argc);
  for (UINT i = 0; i < argc; ++i) {
    HRESULT hr = wire::WriteArg(w, params->rgvarg[i], &refs);
    if (FAILED(hr)) {
      refs.Undo();
      return hr;
    }
  }
  if (9 + static_cast<uint64_t>(w.size()) > wire::MaxMessage()) {
    refs.Undo();
    return E_OUTOFMEMORY;
  }
  // Values can be large: they are read where they arrived.
  Frame reply;
  size_t start = 0;
  HRESULT hr = conn_->Request(wire::kCall, w, &reply, &start);
  if (FAILED(hr)) return hr;
  Reader r(reply.data() + start, reply.size() - start);
  FrameDonor donor(reply);
  r.SetDonor(&donor);
  hr = ReplyCode(&r);
  uint32_t nout = 0;
  if (!r.U32(&nout)) return RPC_E_INVALID_DATA;
  UINT k = 0;
  for (UINT i = 0; i < argc && k < nout; ++i) {
    if (!(params->rgvarg[i].vt & VT_BYREF)) continue;
    HRESULT sh = wire::StoreByrefValue(r, params->rgvarg[i], &refs);
    if (FAILED(sh)) return sh;
    ++k;
  }
  return hr;
}

HRESULT Manager::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  if (conn_->dead()) return kDeadPeer;
  Writer w;
  w.U64(object_);
  w.Guid(iid);
  w.U32(count);
  for (UINT i = 0; i < count; ++i) {
    size_t n = WStrLen(names[i]);
    w.U32(static_cast<uint32_t>(n * 2));
    w.Raw(names[i], n * 2);
  }
  std::string reply;
  HRESULT hr = conn_->Request(wire::kNames, w, &reply);
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  hr = ReplyCode(&r);
  for (UINT i = 0; i < count; ++i) {
    int32_t v = DISPID_UNKNOWN;
    if (!r.I32(&v)) return FAILED(hr) ? hr : RPC_E_INVALID_DATA;
    ids[i] = v;
  }
  return hr;
}

// ---------------------------------------------------------------------------
// Serving requests.

void Reply(const ConnPtr& c, uint64_t call, HRESULT hr, const std::string& rest) {
  Writer w;
  w.I32(hr);
  w.Raw(rest.data(), rest.size());
  c->Send(wire::kReply, call, w.buf());
}

// A reply over the message limit fails its call alone (the receiver would drop
// the whole connection over it).
bool FitsMessage(const Writer& w) { return 9 + static_cast<uint64_t>(w.size()) <= wire::MaxMessage(); }

void ServeCall(const ConnPtr& c, uint64_t call, Reader& r) {
  ConnRefs refs(c);
  wire::CallFrame f;
  HRESULT hr = wire::ReadCall(r, &f, &refs);
  if (FAILED(hr)) {
    Reply(c, call, hr, std::string(4, '\0'));
    return;
  }
  IUnknown* obj = FindExport(f.object);
  if (!obj) {
    Reply(c, call, CO_E_OBJNOTCONNECTED, std::string(4, '\0'));
    return;
  }
  IDispatch* disp = nullptr;
  hr = (f.iid == IID_IUnknown) ? E_NOINTERFACE
                               : obj->QueryInterface(f.iid, reinterpret_cast<void**>(&disp));
  obj->Release();
  if (FAILED(hr) || !disp) {
    Reply(c, call, FAILED(hr) ? hr : E_NOINTERFACE, std::string(4, '\0'));
    return;
  }
  std::vector<VARIANT> args(f.args.size());
  for (size_t i = 0; i < f.args.size(); ++i) args[i] = f.args[i].arg;
  DISPPARAMS p{args.empty() ? nullptr : args.data(), nullptr, static_cast<UINT>(args.size()), 0};
  hr = disp->Invoke(f.dispid, IID_NULL, 0, f.flags ? f.flags : DISPATCH_METHOD, &p, nullptr,
                    nullptr, nullptr);
  disp->Release();
  // The reply is built in one buffer: the result code first, patched at the end.
  Writer out;
  out.I32(hr);
  uint32_t nout = 0;
  HRESULT enc = S_OK;
  if (SUCCEEDED(hr)) {
    for (auto& a : f.args)
      if (a.byref()) ++nout;
    out.U32(nout);
    for (auto& a : f.args) {
      if (!a.byref()) continue;
      enc = wire::WriteByrefValue(out, a.arg, &refs);
      if (FAILED(enc)) break;
    }
  }
  if (SUCCEEDED(enc) && SUCCEEDED(hr) && !FitsMessage(out)) enc = E_OUTOFMEMORY;
  if (FAILED(enc) || FAILED(hr)) {
    // The references the reply's values took for the peer are given back.
    refs.Undo();
    Writer none;
    none.I32(FAILED(hr) ? hr : enc);
    none.U32(0);
    c->Send(wire::kReply, call, none.buf());
  } else {
    c->Send(wire::kReply, call, out);
  }
}

void ServeQuery(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  IID iid{};
  if (!r.U64(&object) || !r.Guid(&iid)) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  HRESULT hr = E_NOINTERFACE;
  if (iid != IID_NULL) {
    void* q = nullptr;
    hr = obj->QueryInterface(iid, &q);
    if (SUCCEEDED(hr) && q) static_cast<IUnknown*>(q)->Release();
  }
  obj->Release();
  Reply(c, call, hr);
}

void ServeNames(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  IID iid{};
  uint32_t count = 0;
  if (!r.U64(&object) || !r.Guid(&iid) || !r.U32(&count) || count == 0 || count > 64)
    return Reply(c, call, RPC_E_INVALID_DATA);
  std::vector<std::u16string> names(count);
  std::vector<LPOLESTR> ptrs(count);
  for (uint32_t i = 0; i < count; ++i) {
    std::string b;
    if (!r.Str(&b, 1024) || (b.size() & 1)) return Reply(c, call, RPC_E_INVALID_DATA);
    names[i].assign(reinterpret_cast<const char16_t*>(b.data()), b.size() / 2);
    ptrs[i] = &names[i][0];
  }
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  IDispatch* disp = nullptr;
  HRESULT hr = obj->QueryInterface(iid == IID_IUnknown ? IID_IDispatch : iid,
                                   reinterpret_cast<void**>(&disp));
  obj->Release();
  std::vector<DISPID> ids(count, DISPID_UNKNOWN);
  if (SUCCEEDED(hr)) {
    hr = disp->GetIDsOfNames(IID_NULL, ptrs.data(), count, 0, ids.data());
    disp->Release();
  }
  Writer w;
  for (DISPID d : ids) w.I32(d);
  Reply(c, call, hr, w.buf());
}

void ServeActivate(const ConnPtr& c, uint64_t call, Reader& r) {
  CLSID clsid{};
  IID iid{};
  if (!r.Guid(&clsid) || !r.Guid(&iid)) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = nullptr;
  HRESULT hr = internal::CreateFromRegisteredClass(clsid, iid, &obj);
  if (FAILED(hr)) return Reply(c, call, hr);
  ConnRefs refs(c);
  Writer w;
  hr = refs.WriteRef(w, obj);
  obj->Release();
  Reply(c, call, hr, SUCCEEDED(hr) ? w.buf() : std::string());
}

void ServeAddRef(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0;
  uint32_t n = 0;
  if (!r.U64(&object) || !r.U32(&n) || n == 0) return Reply(c, call, RPC_E_INVALID_DATA);
  IUnknown* obj = FindExport(object);
  if (!obj) return Reply(c, call, CO_E_OBJNOTCONNECTED);
  HRESULT hr = S_OK;
  for (uint32_t i = 0; i < n && SUCCEEDED(hr); ++i) {
    uint64_t id = 0;
    hr = AddExportRef(c, obj, &id);
  }
  obj->Release();
  Reply(c, call, hr);
}

void ServeClaim(const ConnPtr& c, uint64_t call, Reader& r) {
  uint64_t object = 0, from = 0;
  if (!r.U64(&object) || !r.U64(&from)) return Reply(c, call, RPC_E_INVALID_DATA);
  Orb& g = G();
  HRESULT hr = CO_E_OBJNOTCONNECTED;
  {
    std::lock_guard<std::mutex> lk(g.ex_mu);
    auto it = g.exports.find(object);
    if (it != g.exports.end() && !c->dead()) {
      auto rf = it->second.refs.find(from);
      if (rf != it->second.refs.end() && rf->second > 0) {
        if (--rf->second == 0) it->second.refs.erase(rf);
        it->second.refs[c->id()]++;
        hr = S_OK;
      }
    }
  }
  Reply(c, call, hr);
}

void Serve(const ConnPtr& c, uint8_t kind, uint64_t call, Frame& body, size_t off) {
  Reader r(body.data() + off, body.size() - off);
  FrameDonor donor(body);
  r.SetDonor(&donor);
  switch (kind) {
    case wire::kCall: return ServeCall(c, call, r);
    case wire::kQuery: return ServeQuery(c, call, r);
    case wire::kNames: return ServeNames(c, call, r);
    case wire::kActivate: return ServeActivate(c, call, r);
    case wire::kAddRef: return ServeAddRef(c, call, r);
    case wire::kClaim: return ServeClaim(c, call, r);
    case wire::kRelease: {
      uint64_t object = 0;
      uint32_t n = 0;
      if (r.U64(&object) && r.U32(&n)) DropExportRefs(object, c->id(), n);
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// Connection.

void Watcher::Loop() {
  struct epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      ConnPtr c;
      {
        std::lock_guard<std::mutex> lk(G().conn_mu);
        auto it = G().conns.find(evs[i].data.u64);
        if (it != G().conns.end()) c = it->second.lock();
      }
      if (!c) continue;  // ended meanwhile
      bool start = false;
      {
        std::lock_guard<std::mutex> lk(c->mu_);
        c->watched_ = false;  // a report is given once
        if (!c->reading_) start = c->reading_ = true;
      }
      if (start) G().readers.Post([c] { c->ReaderLoop(); });
    }
  }
}

void Connection::Start(const std::string& my_endpoint) {
  Writer w;
  w.U32(kProtocolVersion);
  w.U32(static_cast<uint32_t>(::getpid()));
  w.Str(my_endpoint);
  w.U64(id_);
  Send(wire::kHello, 0, w.buf());
  {
    std::lock_guard<std::mutex> lk(G().conn_mu);
    G().conns[id_] = shared_from_this();
  }
  auto self = shared_from_this();
  {
    std::lock_guard<std::mutex> lk(mu_);
    keep_ = self;
    watchable_ = W().Add(fd_, id_);
  }
  G().readers.Post([self] { self->ReaderLoop(); });
}

bool Connection::Send(uint8_t kind, uint64_t call, const std::string& payload) {
  if (payload.size() > wire::kMaxFrame - 9) {
    struct iovec one = {const_cast<char*>(payload.data()), payload.size()};
    return SendParts(kind, call, &one, 1, payload.size());
  }
  char head[4 + 1 + 8];
  Head(head, kind, call, payload.size());
  struct iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  return SendIov(iov, 2);
}

bool Connection::Send(uint8_t kind, uint64_t call, const Writer& payload) {
  char head[4 + 1 + 8];
  const std::string& own = payload.own();
  std::vector<struct iovec> iov;
  iov.reserve(2 + 2 * payload.parts().size());
  iov.push_back({head, sizeof head});
  size_t from = 0;
  for (const Writer::Part& q : payload.parts()) {
    if (q.at > from) iov.push_back({const_cast<char*>(own.data()) + from, q.at - from});
    iov.push_back({const_cast<char*>(q.p), q.n});
    from = q.at;
  }
  if (own.size() > from) iov.push_back({const_cast<char*>(own.data()) + from, own.size() - from});
  if (payload.size() > wire::kMaxFrame - 9) return SendParts(kind, call, iov.data() + 1, iov.size() - 1, payload.size());
  Head(head, kind, call, payload.size());
  return SendIov(iov.data(), iov.size());
}

bool Connection::SendParts(uint8_t kind, uint64_t call, const struct iovec* pieces, size_t count, size_t total) {
  if (9 + static_cast<uint64_t>(total) > wire::MaxMessage()) return false;  // callers check first; never sent
  // Each frame: length, kPart, call id (the first also the kind and the size),
  // then the payload's next bytes, cut from the pieces where they lie.
  constexpr size_t kFirst = 4 + 1 + 8 + 1 + 8, kNext = 4 + 1 + 8;
  const size_t frames = total / (wire::kMaxFrame - 9 - 9) + 2;  // at least as many as go out
  std::vector<char> heads(frames * kFirst);
  std::vector<struct iovec> iov;
  iov.reserve(count + 2 * frames + 2);
  size_t at = 0, skip = 0, left = total;
  for (size_t f = 0; left > 0; ++f) {
    char* h = heads.data() + f * kFirst;
    const size_t room = wire::kMaxFrame - 9 - (f == 0 ? 9 : 0);
    const size_t n = std::min(left, room);
    const uint32_t len = static_cast<uint32_t>(9 + (f == 0 ? 9 : 0) + n);
    std::memcpy(h, &len, 4);
    h[4] = static_cast<char>(wire::kPart);
    std::memcpy(h + 5, &call, 8);
    if (f == 0) {
      h[13] = static_cast<char>(kind);
      const uint64_t size = total;
      std::memcpy(h + 14, &size, 8);
    }
    iov.push_back({h, f == 0 ? kFirst : kNext});
    for (size_t want = n; want > 0 && at < count;) {
      const size_t k = std::min(want, pieces[at].iov_len - skip);
      if (k == 0) {
        ++at;
        skip = 0;
        continue;
      }
      iov.push_back({static_cast<char*>(pieces[at].iov_base) + skip, k});
      want -= k;
      skip += k;
      if (skip == pieces[at].iov_len) {
        ++at;
        skip = 0;
      }
    }
    left -= n;
  }
  return SendIov(iov.data(), iov.size());
}

void Connection::Head(char* head, uint8_t kind, uint64_t call, size_t payload) {
  uint32_t len = static_cast<uint32_t>(1 + 8 + payload);
  std::memcpy(head, &len, 4);
  head[4] = static_cast<char>(kind);
  std::memcpy(head + 5, &call, 8);
}

bool Connection::SendIov(const struct iovec* iov, size_t count) {
  if (dead_) return false;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  std::lock_guard<std::mutex> lk(write_mu_);
  // Where the next byte comes from: piece `at`, `skip` bytes into it.
  size_t at = 0, skip = 0, sent = 0;
  std::vector<struct iovec> cur;
  while (sent < total) {
    while (at < count && skip >= iov[at].iov_len) {
      skip -= iov[at].iov_len;
      ++at;
    }
    cur.clear();
    for (size_t i = at; i < count && cur.size() < IOV_MAX; ++i) {
      size_t off = i == at ? skip : 0;
      if (iov[i].iov_len > off)
        cur.push_back({static_cast<char*>(iov[i].iov_base) + off, iov[i].iov_len - off});
    }
    struct msghdr m {};
    m.msg_iov = cur.data();
    m.msg_iovlen = cur.size();
    ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      // The peer is gone: callers see it at once; the reader cleans up.
      SetDead();
      Close();
      return false;
    }
    sent += static_cast<size_t>(k);
    skip += static_cast<size_t>(k);
  }
  return true;
}

HRESULT Connection::Request(uint8_t kind, const Writer& payload, std::string* reply) {
  Frame f;
  size_t offset = 0;
  HRESULT hr = Request(kind, payload, &f, &offset);
  if (SUCCEEDED(hr)) reply->assign(f.data() + offset, f.size() - offset);
  return hr;
}

HRESULT Connection::Request(uint8_t kind, const Writer& payload, Frame* reply, size_t* offset) {
  g_requests_sent.fetch_add(1, std::memory_order_relaxed);
  auto pending = std::make_shared<Pending>();
  Pending& p = *pending;
  uint64_t call;
  bool lead = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (dead_) return kDeadPeer;
    call = next_call_++;
    pending_[call] = pending;
    // No one reads: this caller reads its reply itself, with no hand-off.
    if (!reading_) {
      lead = p.lead = reading_ = true;
      UnwatchLocked();
    }
  }
  if (!Send(kind, call, payload)) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      pending_.erase(call);
      lead = p.lead;
    }
    if (lead) HandOnReading();  // the watcher then sees the end
    return kDeadPeer;
  }
  const unsigned ms = t_call_timeout_ms >= 0 ? static_cast<unsigned>(t_call_timeout_ms) : CallTimeout();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (lead) return Lead(call, ms != 0, deadline, reply, offset);
  std::unique_lock<std::mutex> lk(mu_);
  auto arrived = [&] { return p.done || p.lead || dead_; };
  if (ms) {
    if (!p.cv.wait_until(lk, deadline, arrived)) {
      pending_.erase(call);  // a late reply finds no caller and is dropped
      return RPC_E_TIMEOUT;
    }
  } else {
    p.cv.wait(lk, arrived);
  }
  if (p.lead) {
    // Handed the reading by a caller or reader that let go of it.
    lk.unlock();
    return Lead(call, ms != 0, deadline, reply, offset);
  }
  pending_.erase(call);
  if (!p.done) return kDeadPeer;
  *reply = std::move(p.body);
  *offset = p.offset;
  return S_OK;
}

HRESULT Connection::Lead(uint64_t call, bool timed, std::chrono::steady_clock::time_point deadline,
                         Frame* reply, size_t* offset) {
  auto self = shared_from_this();
  for (;;) {
    Frame body;
    Read r = ReadFrame(&body, timed ? &deadline : nullptr);
    if (r == Read::kTimedOut) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        pending_.erase(call);  // a late reply finds no caller and is dropped
      }
      HandOnReading();
      return RPC_E_TIMEOUT;
    }
    if (r != Read::kOk) break;
    if (body.kind() == wire::kReply && body.call() == call) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        pending_.erase(call);
      }
      HandOnReading();
      *reply = std::move(body);
      *offset = 9;
      return S_OK;
    }
    // Requests go to serving threads: this one waits for its reply.
    if (Take(body, false) == Took::kBroken) break;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    pending_.erase(call);
  }
  OnDead();
  return timed && std::chrono::steady_clock::now() >= deadline ? RPC_E_TIMEOUT : kDeadPeer;
}

Connection::ReadWait Connection::BeginRead(const std::chrono::steady_clock::time_point* deadline,
                                           bool wait) const {
  ReadWait w{deadline, wait && deadline != nullptr, false};
  // A caller whose whole time-out is still ahead reads at once: the socket's
  // read time-out (the same) ends a read that waits longer.
  if (w.wait && read_timeout_ms_ != 0 && CallTimeout() == read_timeout_ms_ &&
      *deadline - std::chrono::steady_clock::now() >=
          std::chrono::milliseconds(read_timeout_ms_) - std::chrono::milliseconds(5)) {
    w.wait = false;
    w.block = true;
  }
  return w;
}

Connection::Read Connection::ReadSome(char* p, size_t n, ReadWait& w, bool within, size_t* got) {
  for (;;) {
    if (w.wait) {
      // Without a deadline the read itself waits; with one it is looked for first.
      auto now = std::chrono::steady_clock::now();
      if (now >= *w.deadline) return within ? Read::kEnded : Read::kTimedOut;
      long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*w.deadline - now).count() + 1;
      struct pollfd pfd {fd_, POLLIN, 0};
      int k = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
      if (k < 0 && errno != EINTR) return Read::kEnded;
      w.wait = false;
      continue;
    }
    ssize_t k = ::recv(fd_, p, n, w.deadline && !w.block ? MSG_DONTWAIT : 0);
    if (k == 0) return Read::kEnded;
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        w.block = false;
        if (w.deadline) w.wait = true;  // looked for until the deadline
        continue;                       // a reader without one waits on
      }
      return Read::kEnded;
    }
    w.block = false;
    *got = static_cast<size_t>(k);
    return Read::kOk;
  }
}

Connection::Read Connection::ReadFull(void* p, size_t n,
                                      const std::chrono::steady_clock::time_point* deadline,
                                      bool wait) {
  auto* b = static_cast<char*>(p);
  ReadWait w = BeginRead(deadline, wait);
  size_t got = 0;
  while (got < n) {
    size_t k = 0;
    Read r = ReadSome(b + got, n - got, w, got > 0, &k);
    if (r != Read::kOk) return r;
    got += k;
  }
  return Read::kOk;
}

Connection::Read Connection::FillAhead(size_t need,
                                       const std::chrono::steady_clock::time_point* deadline) {
  if (ahead_at_ == ahead_n_) ahead_at_ = ahead_n_ = 0;
  if (Ahead() >= need) return Read::kOk;
  if (ahead_at_) {
    std::memmove(ahead_, ahead_ + ahead_at_, Ahead());
    ahead_n_ -= ahead_at_;
    ahead_at_ = 0;
  }
  // As much as is there, up to the buffer's end: a small frame comes whole.
  // A caller's time-out leaves what was read here for the next reader.
  ReadWait w = BeginRead(deadline, ahead_n_ == 0);
  while (ahead_n_ < need) {
    size_t k = 0;
    Read r = ReadSome(ahead_ + ahead_n_, sizeof ahead_ - ahead_n_, w, false, &k);
    if (r != Read::kOk) return r;
    ahead_n_ += k;
  }
  return Read::kOk;
}

Connection::Read Connection::ReadFrame(Frame* body,
                                       const std::chrono::steady_clock::time_point* deadline) {
  uint32_t len = 0;
  Read r = FillAhead(4, deadline);
  if (r != Read::kOk) return r;
  std::memcpy(&len, ahead_ + ahead_at_, 4);
  ahead_at_ += 4;
  if (len < 9 || len > wire::kMaxFrame) return Read::kEnded;  // a broken peer: drop it
  *body = Frame(len);
  size_t have = std::min<size_t>(len, Ahead());
  std::memcpy(body->data(), ahead_ + ahead_at_, have);
  ahead_at_ += have;
  if (have < len) {
    // A peer that stops within a frame for a whole call time-out is dropped.
    r = ReadFull(body->data() + have, len - have, deadline, false);
    if (r != Read::kOk) return Read::kEnded;
  }
  return body->kind() == wire::kPart ? ReadParts(body, deadline) : Read::kOk;
}

Connection::Read Connection::ReadParts(Frame* body, const std::chrono::steady_clock::time_point* deadline) {
  // The first frame: head, the message's kind and size, its first bytes. The
  // message is then one frame as if it had come in one; its buffer grows only
  // as bytes arrive, so a size announced but not sent takes no memory. Anything
  // else than the message's next frame (another kind or call, bytes beyond the
  // size, a size that fits one frame or exceeds the limit) is a broken peer.
  if (body->size() < 9 + 9 + 1) return Read::kEnded;
  const uint8_t kind = static_cast<uint8_t>(body->data()[9]);
  const uint64_t call = body->call();
  uint64_t total = 0;
  std::memcpy(&total, body->data() + 10, 8);
  const size_t first = body->size() - 18;
  if (kind == wire::kPart || kind == 0 || total <= wire::kMaxFrame - 9 || 9 + total > wire::MaxMessage() ||
      first > total)
    return Read::kEnded;
  Frame msg(9 + first);
  msg.data()[0] = static_cast<char>(kind);
  std::memcpy(msg.data() + 1, &call, 8);
  std::memcpy(msg.data() + 9, body->data() + 18, first);
  *body = Frame();
  uint64_t got = first;
  while (got < total) {
    // Between the frames of a message as within one frame.
    if (FillAhead(13, deadline) != Read::kOk) return Read::kEnded;
    uint32_t len = 0;
    uint64_t id = 0;
    std::memcpy(&len, ahead_ + ahead_at_, 4);
    std::memcpy(&id, ahead_ + ahead_at_ + 5, 8);
    if (static_cast<uint8_t>(ahead_[ahead_at_ + 4]) != wire::kPart || id != call || len <= 9 ||
        len > wire::kMaxFrame || len - 9 > total - got)
      return Read::kEnded;
    ahead_at_ += 13;
    const size_t n = len - 9;
    if (!msg.Grow(9 + got + n)) return Read::kEnded;
    char* to = msg.data() + 9 + got;
    const size_t have = std::min(n, Ahead());
    std::memcpy(to, ahead_ + ahead_at_, have);
    ahead_at_ += have;
    if (have < n && ReadFull(to + have, n - have, deadline, false) != Read::kOk) return Read::kEnded;
    got += n;
  }
  *body = std::move(msg);
  return Read::kOk;
}

void Connection::ReaderLoop() {
  auto self = shared_from_this();
  for (;;) {
    Frame body;
    if (ReadFrame(&body, nullptr) != Read::kOk) break;
    const uint8_t kind = body.kind();
    const uint64_t call = body.call();
    Took t = Take(body, true);
    if (t == Took::kBroken) break;
    if (t == Took::kServe) {
      // Served on this thread, without a hand-off to another. Meanwhile the
      // watcher (or a caller, as the call may call back) reads the connection;
      // afterwards this thread reads on unless someone else does by then.
      HandOnReading();
      t_serving = true;
      ServeLoop(kind, call, std::move(body));
      t_serving = false;
      G().pool.Leave();
      if (TakeBackReading()) continue;
      return;
    }
    if (kind == wire::kReply && watchable_ && !Ahead()) {
      // The replies to the calls of this process: its callers read them
      // themselves from now on.
      HandOnReading();
      return;
    }
  }
  OnDead();
}

Connection::Took Connection::Take(Frame& body, bool may_serve) {
  const uint8_t kind = body.kind();
  const uint64_t call = body.call();
  if (kind == wire::kHello) {
    Reader r(body.data() + 9, body.size() - 9);
    uint32_t version = 0, pid = 0;
    std::string ep;
    uint64_t pid_conn = 0;
    if (!r.U32(&version) || version != kProtocolVersion || !r.U32(&pid) || !r.Str(&ep, 256) ||
        !r.U64(&pid_conn))
      return Took::kBroken;
    {
      std::lock_guard<std::mutex> lk(mu_);
      peer_id_ = pid_conn;
      peer_pid_ = pid;
      peer_endpoint_ = ep;
      hello_ = true;
    }
    cv_.notify_all();
    if (!ep.empty()) {
      std::lock_guard<std::mutex> lk(G().conn_mu);
      auto& slot = G().by_endpoint[ep];
      if (slot.expired()) slot = shared_from_this();
    }
    return Took::kDone;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!hello_) return Took::kBroken;
  }
  if (kind == wire::kReply) {
    std::shared_ptr<Pending> waiting;
    {
      std::lock_guard<std::mutex> lk(mu_);
      auto it = pending_.find(call);
      if (it != pending_.end()) {
        waiting = it->second;
        waiting->body = std::move(body);
        waiting->offset = 9;
        waiting->done = true;
      }
    }
    if (waiting) waiting->cv.notify_one();
    return Took::kDone;
  }
  return Dispatch(kind, call, body, may_serve) ? Took::kServe : Took::kDone;
}

void Connection::HandOnReading() {
  std::shared_ptr<Pending> next;
  bool start = false;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Bytes already read ahead go to a reader without a time-out of its own.
    if (!dead_ && !Ahead())
      for (auto& kv : pending_)
        if (!kv.second->done && !kv.second->lead) {
          next = kv.second;
          next->lead = true;
          break;
        }
    if (!next) {
      // Bytes already read ahead: a reader is started for them at once.
      reading_ = false;
      if (Ahead() || !WatchLocked()) start = reading_ = true;
    }
  }
  if (next) {
    next->cv.notify_one();
  } else if (start) {
    auto self = shared_from_this();
    G().readers.Post([self] { self->ReaderLoop(); });
  }
}

bool Connection::TakeBackReading() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reading_) return false;
  reading_ = true;
  UnwatchLocked();
  return true;
}

bool Connection::WatchLocked() {
  if (!watchable_ || !W().Set(fd_, id_, true)) return false;
  watched_ = true;
  return true;
}

void Connection::UnwatchLocked() {
  if (!watched_) return;
  W().Set(fd_, id_, false);
  watched_ = false;
}

bool Connection::Dispatch(uint8_t kind, uint64_t call, Frame& body, bool may_serve) {
  enum { kRun, kQueued, kFull } what;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (serving_ < ConnectionThreads()) {
      ++serving_;
      what = kRun;
    } else if (queue_.size() < kMaxQueued && queued_bytes_ + body.size() <= kMaxQueuedBytes) {
      queued_bytes_ += body.size();
      queue_.push_back(Queued{kind, call, std::move(body)});
      what = kQueued;
    } else {
      what = kFull;
    }
  }
  auto self = shared_from_this();
  if (what == kRun) {
    if (may_serve && G().pool.TryEnter()) return true;
    auto held = std::make_shared<Frame>(std::move(body));  // tasks are copyable
    G().pool.Post([self, kind, call, held] { self->ServeLoop(kind, call, std::move(*held)); });
  } else if (what == kFull) {
    // A release must not be lost: it is done here. A request is refused.
    if (kind == wire::kRelease)
      Serve(self, kind, call, body, 9);
    else
      Reply(self, call, RPC_E_SERVERCALL_RETRYLATER, kind == wire::kCall ? std::string(4, '\0') : std::string());
  }
  return false;
}

void Connection::ServeLoop(uint8_t kind, uint64_t call, Frame body) {
  auto self = shared_from_this();
  for (;;) {
    Serve(self, kind, call, body, 9);
    std::lock_guard<std::mutex> lk(mu_);
    if (queue_.empty()) {
      --serving_;
      return;
    }
    Queued& q = queue_.front();
    kind = q.kind;
    call = q.call;
    body = std::move(q.body);
    queued_bytes_ -= body.size();
    queue_.pop_front();
  }
}

void Connection::SetDead() {
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    std::lock_guard<std::mutex> lk(mu_);
    dead_ = true;
    for (auto& kv : pending_) waiting.push_back(kv.second);
  }
  cv_.notify_all();
  for (auto& p : waiting) p->cv.notify_all();
}

void Connection::OnDead() {
  SetDead();
  ::shutdown(fd_, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lk(G().conn_mu);
    G().conns.erase(id_);
  }
  uint64_t id = id_;
  G().pool.Post([id] { DropConnectionRefs(id); });
  ConnPtr kept;  // the caller holds a reference of its own
  {
    std::lock_guard<std::mutex> lk(mu_);
    kept = std::move(keep_);
  }
}

// ---------------------------------------------------------------------------
// Listening and dialling.

void AcceptLoop(int fd) {
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // closed
    }
    if (!PeerAllowed(c)) {
      ::close(c);
      continue;
    }
    auto conn = std::make_shared<Connection>(c);
    std::string ep;
    {
      std::lock_guard<std::mutex> lk(G().listen_mu);
      ep = G().endpoint;
    }
    conn->Start(ep);
  }
}

HRESULT Listen(const std::string& path) {
  Orb& g = G();
  // caller holds listen_mu
  if (g.listeners.count(path)) return S_OK;
  if (!MakeDirs(RunDir(), 0755)) return E_ACCESSDENIED;
  sockaddr_un a;
  if (!SetAddr(path, &a)) return E_INVALIDARG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return E_FAIL;
  ::unlink(path.c_str());  // a socket left by a process that died
  // The socket's mode is set between bind and listen, so no connection is taken
  // before it holds (and the process's umask, which other threads use, stays).
  // The peer-uid check admits callers; the mode only keeps out who the list
  // cannot hold: connectable by owner and group, and by others only when the
  // list names an account besides root and our own.
  bool others = false;
  for (uint32_t uid : AllowedUids())
    if (uid != 0 && uid != static_cast<uint32_t>(::geteuid())) others = true;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::chmod(path.c_str(), others ? 0666 : 0660) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
  }
  auto l = std::make_unique<Orb::Listener>();
  l->fd = fd;
  l->path = path;
  l->thread = std::thread(AcceptLoop, fd);
  g.listeners[path] = std::move(l);
  return S_OK;
}

void StopListening(const std::string& path) {
  std::unique_ptr<Orb::Listener> l;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    auto it = G().listeners.find(path);
    if (it == G().listeners.end()) return;
    l = std::move(it->second);
    G().listeners.erase(it);
  }
  ::unlink(l->path.c_str());
  ::shutdown(l->fd, SHUT_RDWR);
  l->thread.join();
  ::close(l->fd);
}

std::string EnsureEndpoint() {
  Orb& g = G();
  std::lock_guard<std::mutex> lk(g.listen_mu);
  if (!g.endpoint.empty()) return g.endpoint;
  std::string path = RunDir() + "/p" + std::to_string(::getpid()) + ".sock";
  if (FAILED(Listen(path))) return std::string();
  g.endpoint = path;
  return path;
}

ConnPtr Dial(const std::string& path, HRESULT* hr) {
  sockaddr_un a;
  if (!SetAddr(path, &a)) {
    *hr = E_INVALIDARG;
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *hr = E_FAIL;
    return nullptr;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    *hr = CO_E_SERVER_EXEC_FAILURE;
    return nullptr;
  }
  if (!PeerAllowed(fd)) {  // a server of a foreign account
    ::close(fd);
    *hr = E_ACCESSDENIED;
    return nullptr;
  }
  auto conn = std::make_shared<Connection>(fd);
  std::string ep;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    ep = G().endpoint;
  }
  conn->Start(ep);
  if (!conn->WaitHello(std::chrono::seconds(10))) {
    conn->Close();
    *hr = CO_E_SERVER_EXEC_FAILURE;
    return nullptr;
  }
  *hr = S_OK;
  return conn;
}

ConnPtr ConnectPath(const std::string& path, HRESULT* hr) {
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    auto it = g.by_path.find(path);
    if (it != g.by_path.end()) {
      ConnPtr c = it->second.lock();
      if (c && !c->dead()) return c;
    }
  }
  ConnPtr c = Dial(path, hr);
  if (!c) return nullptr;
  std::lock_guard<std::mutex> lk(g.conn_mu);
  g.by_path[path] = c;
  return c;
}

ConnPtr ConnectEndpoint(const std::string& endpoint, HRESULT* hr) {
  Orb& g = G();
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    auto it = g.by_endpoint.find(endpoint);
    if (it != g.by_endpoint.end()) {
      ConnPtr c = it->second.lock();
      if (c && !c->dead()) return c;
    }
  }
  // Only sockets of this layer's own folder are dialled: "<run dir>/<name>.sock"
  // with a plain name, whatever a peer writes into a reference.
  const std::string dir = RunDir() + "/";
  bool ok = endpoint.size() > dir.size() + 5 && endpoint.compare(0, dir.size(), dir) == 0 &&
            endpoint.compare(endpoint.size() - 5, 5, ".sock") == 0;
  for (size_t i = dir.size(); ok && i < endpoint.size(); ++i) {
    char ch = endpoint[i];
    ok = (ch >= '0' && ch <= '9') || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
         ch == '-' || ch == '{' || ch == '}' || ch == '.' || ch == '_';
  }
  if (!ok || endpoint.find("..") != std::string::npos) {
    *hr = RPC_E_INVALID_DATA;
    return nullptr;
  }
  ConnPtr c = ConnectPath(endpoint, hr);
  if (!c) {
    if (*hr == CO_E_SERVER_EXEC_FAILURE) *hr = kDeadPeer;
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(g.conn_mu);
  g.by_endpoint[endpoint] = c;
  return c;
}

}  // namespace

// ---------------------------------------------------------------------------

void SetAllowedUids(const std::vector<uint32_t>& uids) { vxl::SetAllowedUids(uids); }

std::vector<uint32_t> AllowedUids() { return vxl::AllowedUids(); }

std::string RunDir() { return RootPath("var/run/com"); }

std::string ClassEndpoint(const CLSID& clsid) { return RunDir() + "/" + GuidToString(clsid) + ".sock"; }

void RegisterProxy(const IID& iid, ProxyFactory factory, ProxyDeleter deleter) {
  std::lock_guard<std::mutex> lk(G().type_mu);
  G().proxy_types[iid] = ProxyType{factory, deleter};
}

void SetCallTimeout(unsigned milliseconds) { g_call_timeout_ms = static_cast<long>(milliseconds); }

CallTimeoutScope::CallTimeoutScope(unsigned milliseconds) : previous_(t_call_timeout_ms) {
  t_call_timeout_ms = static_cast<long>(milliseconds);
}

CallTimeoutScope::~CallTimeoutScope() { t_call_timeout_ms = previous_; }

unsigned CallTimeout() {
  long v = g_call_timeout_ms.load();
  if (v < 0) {
    long read = static_cast<long>(EnvNumber("VXL_COM_CALL_TIMEOUT_MS", 300000, 0, 86400000));
    g_call_timeout_ms.compare_exchange_strong(v, read);
    v = g_call_timeout_ms.load();
  }
  return static_cast<unsigned>(v);
}

namespace wire {
uint64_t MaxMessage() {
  // Read at each use (only messages over one frame ask): a test may set it.
  return static_cast<uint64_t>(EnvNumber("VXL_COM_MAX_MESSAGE_MB", 4096, 16, 65536)) << 20;
}
}  // namespace wire

unsigned ConnectionThreads() {
  static const unsigned n = EnvNumber("VXL_COM_CONNECTION_THREADS", 64, 1, WorkerPool::kMaxThreads);
  return n;
}

RemoteStats GetRemoteStats() {
  Orb& g = G();
  RemoteStats s{};
  {
    std::lock_guard<std::mutex> lk(g.ex_mu);
    s.exported_objects = g.exports.size();
  }
  {
    std::lock_guard<std::mutex> lk(g.mgr_mu);
    s.proxies = g.managers.size();
  }
  {
    std::lock_guard<std::mutex> lk(g.conn_mu);
    s.connections = g.conns.size();
  }
  return s;
}

void ShutdownRemoting() {
  std::vector<std::string> paths;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    for (auto& l : G().listeners) paths.push_back(l.first);
    G().endpoint.clear();
    G().class_paths.clear();
  }
  for (auto& p : paths) StopListening(p);
  std::vector<ConnPtr> live;
  {
    std::lock_guard<std::mutex> lk(G().conn_mu);
    for (auto& kv : G().conns)
      if (auto c = kv.second.lock()) live.push_back(c);
  }
  for (auto& c : live) c->Close();
}

namespace internal {

bool ServingThread() { return t_serving; }

HRESULT RemoteActivate(const std::string& path, const CLSID& clsid, const IID& iid, void** ppv) {
  HRESULT hr = S_OK;
  Writer w;
  w.Guid(clsid);
  w.Guid(iid);
  std::string reply;
  ConnPtr c;
  // A kept connection may belong to a server that has just died: then dial anew.
  for (int attempt = 0; attempt < 2; ++attempt) {
    c = ConnectPath(path, &hr);
    if (!c) return hr;
    hr = c->Request(wire::kActivate, w, &reply);
    if (hr != kDeadPeer) break;
    std::lock_guard<std::mutex> lk(G().conn_mu);
    auto it = G().by_path.find(path);
    if (it != G().by_path.end() && it->second.lock() == c) G().by_path.erase(it);
  }
  if (hr == kDeadPeer) return CO_E_SERVER_EXEC_FAILURE;  // nothing answers there
  if (FAILED(hr)) return hr;
  Reader r(reply.data(), reply.size());
  int32_t res = 0;
  if (!r.I32(&res)) return RPC_E_INVALID_DATA;
  if (FAILED(res)) return res;
  ConnRefs refs(c);
  IUnknown* unk = nullptr;
  hr = refs.ReadRef(r, &unk);
  if (FAILED(hr)) return hr;
  if (!unk) return E_NOINTERFACE;
  hr = unk->QueryInterface(iid, ppv);
  unk->Release();
  return hr;
}

HRESULT OpenClassEndpoint(const CLSID& clsid) {
  if (EnsureEndpoint().empty()) return E_ACCESSDENIED;
  std::lock_guard<std::mutex> lk(G().listen_mu);
  std::string path = ClassEndpoint(clsid);
  HRESULT hr = Listen(path);
  if (SUCCEEDED(hr)) G().class_paths[clsid] = path;
  return hr;
}

void CloseClassEndpoint(const CLSID& clsid) {
  std::string path;
  {
    std::lock_guard<std::mutex> lk(G().listen_mu);
    auto it = G().class_paths.find(clsid);
    if (it == G().class_paths.end()) return;
    path = it->second;
    G().class_paths.erase(it);
  }
  StopListening(path);
}

}  // namespace internal

std::uint64_t RequestsSent() { return g_requests_sent.load(std::memory_order_relaxed); }

}  // namespace com
}  // namespace vxl
