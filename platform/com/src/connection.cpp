#include "connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "exports.h"
#include "orb.h"
#include "serve.h"
#include "watcher.h"
#include "worker_pool.h"

namespace vxl {
namespace com {
namespace remoting {

namespace {

constexpr uint32_t kProtocolVersion = 1;

// Requests of one connection that wait for one of its serving threads.
constexpr size_t kMaxQueued = 4096;
constexpr size_t kMaxQueuedBytes = 128u * 1024u * 1024u;

}  // namespace

std::atomic<uint64_t> g_next_conn{1};
thread_local long t_call_timeout_ms = -1;
std::atomic<uint64_t> g_requests_sent{0};

namespace {

// The connection whose serving reader this thread is: it takes the reading back
// before its reply, if it may.
thread_local Connection* t_reply_takes_back = nullptr;
// The connection whose reading this thread holds without reading: its reply is
// written (or being written) and what is left of its serve runs.
thread_local Connection* t_holding = nullptr;

}  // namespace

void Connection::TakeBackAfterReply() { t_reply_takes_back = nullptr; }

bool Connection::TakeBackForReply(uint8_t kind) {
  if (kind != wire::kReply || t_reply_takes_back != this) return false;
  t_reply_takes_back = nullptr;
  std::lock_guard<std::mutex> lk(mu_);
  // Not while another thread reads (the watcher saw bytes meanwhile), nor while
  // requests wait for this thread.
  if (reading_ || !queue_.empty() || dead_) return false;
  reading_ = true;
  UnwatchLocked();
  t_holding = this;
  return true;
}

bool Connection::KeepReading() {
  if (t_holding == this) {
    t_holding = nullptr;
    return true;
  }
  return TakeBackReading();
}

void Connection::LetGoOfHeldReading() {
  if (t_holding != this) return;
  t_holding = nullptr;
  HandOnReading();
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
  const bool holding = TakeBackForReply(kind);
  if (payload.size() > wire::kMaxFrame - 9) {
    struct iovec one = {const_cast<char*>(payload.data()), payload.size()};
    return SendParts(kind, call, &one, 1, payload.size(), holding);
  }
  char head[4 + 1 + 8];
  Head(head, kind, call, payload.size());
  struct iovec iov[2] = {{head, sizeof head}, {const_cast<char*>(payload.data()), payload.size()}};
  return SendIov(iov, 2, holding);
}

bool Connection::Send(uint8_t kind, uint64_t call, const Writer& payload) {
  const bool holding = TakeBackForReply(kind);
  char head[4 + 1 + 8];
  const std::string& own = payload.own();
  // A message of a few pieces (the common one) needs no block of its own for them.
  struct iovec few[8];
  std::vector<struct iovec> more;
  const size_t most = 2 + 2 * payload.parts().size();
  if (most > sizeof few / sizeof few[0]) more.resize(most);
  struct iovec* iov = more.empty() ? few : more.data();
  size_t n = 0;
  iov[n++] = {head, sizeof head};
  size_t from = 0;
  for (const Writer::Part& q : payload.parts()) {
    if (q.at > from) iov[n++] = {const_cast<char*>(own.data()) + from, q.at - from};
    iov[n++] = {const_cast<char*>(q.p), q.n};
    from = q.at;
  }
  if (own.size() > from) iov[n++] = {const_cast<char*>(own.data()) + from, own.size() - from};
  if (payload.size() > wire::kMaxFrame - 9) return SendParts(kind, call, iov + 1, n - 1, payload.size(), holding);
  Head(head, kind, call, payload.size());
  return SendIov(iov, n, holding);
}

bool Connection::SendParts(uint8_t kind, uint64_t call, const struct iovec* pieces, size_t count, size_t total,
                           bool holding) {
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
  return SendIov(iov.data(), iov.size(), holding);
}

void Connection::Head(char* head, uint8_t kind, uint64_t call, size_t payload) {
  uint32_t len = static_cast<uint32_t>(1 + 8 + payload);
  std::memcpy(head, &len, 4);
  head[4] = static_cast<char>(kind);
  std::memcpy(head + 5, &call, 8);
}

bool Connection::SendIov(const struct iovec* iov, size_t count, bool holding) {
  if (dead_) return false;
  size_t total = 0;
  for (size_t i = 0; i < count; ++i) total += iov[i].iov_len;
  std::lock_guard<std::mutex> lk(write_mu_);
  // Where the next byte comes from: piece `at`, `skip` bytes into it.
  size_t at = 0, skip = 0, sent = 0;
  struct iovec cur[64];
  while (sent < total) {
    while (at < count && skip >= iov[at].iov_len) {
      skip -= iov[at].iov_len;
      ++at;
    }
    size_t n = 0;
    for (size_t i = at; i < count && n < sizeof cur / sizeof cur[0]; ++i) {
      size_t off = i == at ? skip : 0;
      if (iov[i].iov_len > off) cur[n++] = {static_cast<char*>(iov[i].iov_base) + off, iov[i].iov_len - off};
    }
    struct msghdr m {};
    m.msg_iov = cur;
    m.msg_iovlen = n;
    ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL | (holding ? MSG_DONTWAIT : 0));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (holding && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // No one may wait for the peer while holding the reading without reading:
        // it is handed on, then the write waits.
        holding = false;
        LetGoOfHeldReading();
        continue;
      }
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
    } else if (t_holding == this) {
      // This thread holds the reading after its reply (what is left of its serve
      // calls out): it reads for its call itself.
      t_holding = nullptr;
      lead = p.lead = true;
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
  // Bytes not expected there yet are looked for before they are read: a thread that
  // sleeps in the read itself is also woken each time the peer takes bytes this side
  // wrote (the socket's one queue of waiters), and sleeps again.
  return ReadWait{deadline, wait};
}

Connection::Read Connection::ReadSome(char* p, size_t n, ReadWait& w, bool within, size_t* got) {
  for (;;) {
    if (w.wait) {
      // Looked for until the deadline (without one, for as long as it takes).
      int timeout = -1;
      if (w.deadline) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *w.deadline) return within ? Read::kEnded : Read::kTimedOut;
        long long left = std::chrono::duration_cast<std::chrono::milliseconds>(*w.deadline - now).count() + 1;
        timeout = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      struct pollfd pfd {fd_, POLLIN, 0};
      int k = ::poll(&pfd, 1, timeout);
      if (k < 0 && errno != EINTR) return Read::kEnded;
      w.wait = false;
      continue;
    }
    ssize_t k = ::recv(fd_, p, n, w.deadline ? MSG_DONTWAIT : 0);
    if (k == 0) return Read::kEnded;
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (w.deadline) w.wait = true;  // looked for until the deadline
        continue;                       // a reader without one waits on
      }
      return Read::kEnded;
    }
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
      // Its reply's write takes the reading back first (when no one else reads by
      // then and no request waits), so that the peer's next request, sent once the
      // reply is in, finds this thread reading, not the watcher looking.
      HandOnReading();
      t_serving = true;
      t_reply_takes_back = this;
      ServeLoop(kind, call, std::move(body));
      t_reply_takes_back = nullptr;
      t_serving = false;
      G().pool.Leave();
      if (KeepReading()) continue;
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

namespace {
thread_local Connection* t_served = nullptr;
}  // namespace

Connection* Connection::Served() { return t_served; }

void Connection::LendPlace() {
  bool run = false;
  Queued next{};
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (serving_) --serving_;
    if (!queue_.empty() && serving_ < ConnectionThreads()) {
      ++serving_;
      next = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= next.body.size();
      run = true;
    }
  }
  G().pool.Lend();
  if (!run) return;
  auto self = shared_from_this();
  const uint8_t kind = next.kind;
  const uint64_t call = next.call;
  std::shared_ptr<Frame> held;
  try {
    held = std::make_shared<Frame>(std::move(next.body));  // tasks are copyable
    G().pool.Post([self, kind, call, held] { self->ServeLoop(kind, call, std::move(*held)); });
  } catch (...) {
    // No room for its task: the request waits in the queue again, first, for the next
    // serving place that comes free.
    std::lock_guard<std::mutex> lk(mu_);
    Queued back{kind, call, held ? std::move(*held) : std::move(next.body)};
    queued_bytes_ += back.body.size();
    queue_.push_front(std::move(back));
    --serving_;
  }
}

void Connection::ReturnPlace() {
  G().pool.Return();
  std::lock_guard<std::mutex> lk(mu_);
  ++serving_;
}

void Connection::ServeLoop(uint8_t kind, uint64_t call, Frame body) {
  auto self = shared_from_this();
  for (;;) {
    {
      struct Mark {
        Connection* outer = t_served;
        explicit Mark(Connection* c) { t_served = c; }
        ~Mark() { t_served = outer; }
      } mark(this);
      Serve(self, kind, call, body, 9);
    }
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

}  // namespace remoting
}  // namespace com
}  // namespace vxl
