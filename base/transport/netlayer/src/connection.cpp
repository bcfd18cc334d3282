// A framed TCP connection: reads frames with a 32-bit big-endian total
// length in front and writes whole packets.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal.h"
#include "win/socket_owner.h"

namespace QVN {
namespace TLI {

namespace {

// Bytes a read asks for at most: in general, and while a long frame comes in.
constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kLongReadSize = 1u << 20;
// Between frames a read buffer up to this size is given back (and taken anew
// for the next bytes); a larger one, of a stream of large frames, is kept.
constexpr std::size_t kKeptReadBuffer = 64u * 1024u;

// One received frame, copied.
class PacketImpl : public Packet, public QVN::CRefCounter {
 public:
  // Copies the frame, so a handler that adds a reference can keep the packet after the read buffer
  // is used again.
  PacketImpl(const unsigned char* data, std::uint32_t size)
      : bytes_(reinterpret_cast<const char*>(data), size) {}
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  const unsigned char* GetData() override {
    return reinterpret_cast<const unsigned char*>(bytes_.data());
  }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string bytes_;
};

// Accepted connections whose peer has not logged in: how many per address and
// the bytes they hold in unfinished frames, process-wide.
struct UntrustedPeers {
  // Guards byAddress only; held is atomic and is changed without the lock.
  std::mutex lock;
  std::map<std::string, std::uint32_t> byAddress;
  std::atomic<std::size_t> held{0};
};
UntrustedPeers& Untrusted() {
  static UntrustedPeers* u = new UntrustedPeers;  // used by I/O threads until the end
  return *u;
}

std::uint32_t UntrustedFrameSize(const Settings& s) {
  // Zero means no separate limit. Otherwise the smaller value counts: 4096 for untrusted peers and
  // 1000 in general gives 1000.
  return s.maxUntrustedFrameSize == 0 ? s.maxFrameSize : std::min(s.maxUntrustedFrameSize, s.maxFrameSize);
}

}  // namespace

// Without a parent the connection is its own parent, and it starts as its own packet former, which
// selects the default framing. Outgoing connections are trusted from the start; accepted ones
// begin with the smaller frame limit until ApplyTrust raises it.
ConnectionImpl::ConnectionImpl(IOServiceThreadsPool* pool, const Strand& strand, ConnectionParent* parent,
                               bool accepted)
    : parent_(parent ? parent : this),
      former_(this),
      framing_(accepted ? UntrustedFrameSize(CurrentSettings()) : CurrentSettings().maxFrameSize),
      sendTimeoutMs_(CurrentSettings().sendTimeoutMs),
      pool_(pool),
      strand_(strand),
      socket_(pool->Service()),
      firstFrameTimer_(pool->Service()),
      loginTimer_(pool->Service()),
      accepted_(accepted),
      trusted_(!accepted) {}

// Gives back the slot and bytes of a connection that was admitted but did not reach Finish; after
// Finish this does nothing.
ConnectionImpl::~ConnectionImpl() { LeaveUntrusted(); }

// The first call decides the answer and later ones reuse it, since the endpoints can no longer be
// asked for once the socket is closed. A loopback peer is named by its user id where that can be
// found, so two local users such as 1000 and 1001 are counted apart instead of sharing one
// address.
std::string ConnectionImpl::PeerSource() {
  if (!source_.empty()) return source_;
  boost::system::error_code ec, ecLocal;
  const auto remote = socket_.remote_endpoint(ec);
  const auto local = socket_.local_endpoint(ecLocal);
  std::string address = ec ? std::string("?") : remote.address().to_string();
  std::uint32_t uid = 0;
  if (!ec && !ecLocal && remote.address().is_loopback() &&
      vxl::TcpPeerUid(EndpointText(local), EndpointText(remote), &uid))
    address = "uid " + std::to_string(uid);
  source_ = address;
  return address;
}

std::string PeerSourceOf(Connection* connection) {
  auto* impl = dynamic_cast<ConnectionImpl*>(connection);
  if (impl) return impl->PeerSource();
  const std::string remote = connection ? connection->GetRemoteAddress() : std::string();
  const auto colon = remote.rfind(':');
  return remote.empty() ? "?" : remote.substr(0, colon);
}

// Takes one slot for the peer's source, and LeaveUntrusted must give it back. With a limit of 3
// the fourth connection from one source is refused; with 0 none is refused, but they are still
// counted.
bool ConnectionImpl::AdmitUntrusted() {
  const std::string address = PeerSource();
  const std::uint32_t limit = CurrentSettings().maxUntrustedPerAddress;
  UntrustedPeers& u = Untrusted();
  std::lock_guard<std::mutex> guard(u.lock);
  std::uint32_t& n = u.byAddress[address];
  if (limit != 0 && n >= limit) {
    if (n == 0) u.byAddress.erase(address);
    return false;
  }
  ++n;
  untrusted_ = true;
  untrustedAddress_ = address;
  return true;
}

// Called when trust is granted, at the end of reading and on destruction. Clearing held_ and
// untrusted_ makes the repeated calls harmless, so the shared totals are reduced only once.
void ConnectionImpl::LeaveUntrusted() {
  UntrustedPeers& u = Untrusted();
  if (held_) {
    u.held -= held_;
    held_ = 0;
  }
  if (!untrusted_) return;
  untrusted_ = false;
  std::lock_guard<std::mutex> guard(u.lock);
  auto it = u.byAddress.find(untrustedAddress_);
  // Dropping the entry at zero keeps the map from growing with every address that ever connected.
  if (it != u.byAddress.end() && --it->second == 0) u.byAddress.erase(it);
}

// Trust is only requested through the atomic flag and takes effect here, on the strand, because
// the framing and the timers are used there without a lock.
void ConnectionImpl::ApplyTrust() {
  if (trusted_ || !trustRequested_.load()) return;
  trusted_ = true;
  loginTimer_.cancel();
  framing_.SetMax(CurrentSettings().maxFrameSize);
  LeaveUntrusted();
}

// Brings the process-wide total up to date by the change since the last call: going from 1000 held
// bytes to 400 subtracts 600. The two branches keep the unsigned difference from wrapping. False
// means the total is over budget, and the caller then closes this connection, whichever peer holds
// most of it.
bool ConnectionImpl::AccountHeld() {
  if (trusted_) return true;
  const std::size_t now = framing_.Buffered();
  UntrustedPeers& u = Untrusted();
  if (now >= held_)
    u.held += now - held_;
  else
    u.held -= held_ - now;
  held_ = now;
  const std::uint32_t budget = CurrentSettings().untrustedBufferBudget;
  return budget == 0 || u.held.load() <= budget;
}

std::string ConnectionImpl::GetRemoteAddress() { return remoteAddress_; }

std::string ConnectionImpl::GetLocalAddress() { return localAddress_; }

std::string ConnectionImpl::Describe() {
  if (remoteAddress_.empty()) return "(not connected)";
  // The arrow points from the side that opened the connection to the side that accepted it.
  return remoteAddress_ + (accepted_ ? " -> " : " <- ") + localAddress_;
}

// When this returns, no other thread is still inside a callback of the old handler, so the caller
// may destroy it. A call from within the callback does not wait, as it would be waiting for
// itself. A null former keeps the current one.
void ConnectionImpl::SetEvents(ConnectionEvents* events, PacketFormer* former) {
  std::unique_lock<std::mutex> guard(eventsLock_);
  events_ = events;
  if (former) former_ = former;
  if (inCallback_ > 0 && callbackThread_ != std::this_thread::get_id())
    callbackDone_.wait(guard, [this] { return inCallback_ == 0; });
}

// A non-null result must be paired with LeaveCallback, or SetEvents on another thread would wait
// forever. The lock is not held during the callback, so the handler may call SetEvents itself.
ConnectionEvents* ConnectionImpl::EnterCallback() {
  std::lock_guard<std::mutex> guard(eventsLock_);
  if (!events_) return nullptr;
  ++inCallback_;
  callbackThread_ = std::this_thread::get_id();
  return events_;
}

void ConnectionImpl::LeaveCallback() {
  std::lock_guard<std::mutex> guard(eventsLock_);
  if (--inCallback_ == 0) callbackDone_.notify_all();
}

std::uint32_t ConnectionImpl::Send(Packet* packet) {
  if (!packet) return kResultFailure;
  const unsigned char* data = packet->GetData();
  const std::uint32_t size = packet->GetSize();
  // Held until the whole packet is out, so that packets sent from several threads do not mix on
  // the stream.
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_.load() || !started_ || socketClosed_) return kResultFailure;
  const int fd = socket_.native_handle();
  std::size_t done = 0;
  std::string failure;
  while (done < size) {
    // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE; MSG_DONTWAIT
    // leaves the waiting to the poll below, which has a timeout.
    const ssize_t n = ::send(fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Sent from a handler, the wait may be for a peer whose reads need a
      // thread of the same pool.
      if (pool_->InHandler()) pool_->AboutToBlock();
      pollfd p{fd, POLLOUT, 0};
      // The timeout covers one wait, not the whole packet: at 5000 ms, a peer that makes room
      // every 4 seconds is not cut off. Zero waits without limit.
      const int r = ::poll(&p, 1, sendTimeoutMs_ ? static_cast<int>(sendTimeoutMs_) : -1);
      // Poll also wakes for an error or hang-up; the next send then reports it.
      if (r > 0 || (r < 0 && errno == EINTR)) continue;
      failure = r == 0 ? "send made no progress for " + std::to_string(sendTimeoutMs_) + " ms"
                       : std::string("send failed: ") + std::strerror(errno);
      break;
    }
    failure = std::string("send failed: ") + (n < 0 ? std::strerror(errno) : "no progress");
    break;
  }
  if (failure.empty()) return kResultOk;
  // A connection that cannot send is broken: close it so that its read ends
  // and the user hears of the disconnect.
  CloseWithReason(failure.c_str());
  return kResultFailure;
}

void ConnectionImpl::Start() {
  Prepare();
  BeginReading();
}

// Records the addresses while the socket can still name them and lets Send through. If the peer is
// already gone the connection is closed here, but BeginReading must still follow, since only the
// read loop reaches Finish and reports the disconnect.
void ConnectionImpl::Prepare() {
  boost::system::error_code ecRemote, ecLocal;
  const auto remote = socket_.remote_endpoint(ecRemote);
  const auto local = socket_.local_endpoint(ecLocal);
  {
    std::lock_guard<std::mutex> guard(lock_);
    started_ = true;
    if (!ecRemote) remoteAddress_ = EndpointText(remote);
    if (!ecLocal) localAddress_ = EndpointText(local);
  }
  if (ecRemote || ecLocal) {
    CloseWithReason((std::string(ecRemote ? "remote_endpoint" : "local_endpoint") + " failed: " +
           (ecRemote ? ecRemote : ecLocal).message())
              .c_str());
  }
}

void ConnectionImpl::BeginReading() {
  const std::uint32_t timeout = CurrentSettings().firstFrameTimeoutMs;
  if (accepted_ && timeout > 0 && !closed_.load()) {
    AddRef();  // held by the pending wait
    firstFrameTimer_.expires_after(std::chrono::milliseconds(timeout));
    firstFrameTimer_.async_wait(pool_->Bind(strand_, [this, timeout](const boost::system::error_code& ec) {
      // Cancelling a timer does not recall a handler that is already queued, so the flag is
      // checked as well. A cancelled wait still runs this handler, which drops its reference.
      if (!ec && !gotFrame_)
        CloseWithReason(("no complete frame within " + std::to_string(timeout) + " ms").c_str());
      Release();
    }));
  }
  const std::uint32_t login = CurrentSettings().loginTimeoutMs;
  if (accepted_ && untrusted_ && login > 0 && !closed_.load()) {
    AddRef();  // held by the pending wait
    loginTimer_.expires_after(std::chrono::milliseconds(login));
    loginTimer_.async_wait(pool_->Bind(strand_, [this, login](const boost::system::error_code& ec) {
      // Trust may have been requested but not yet applied, because ApplyTrust runs only when bytes
      // arrive; such a peer must not be cut off.
      if (!ec && !trusted_ && !trustRequested_.load())
        CloseWithReason(("the peer has not logged in within " + std::to_string(login) + " ms").c_str());
      Release();
    }));
  }
  BeginRead();
}

void ConnectionImpl::BeginRead() {
  if (closed_.load()) {
    // Posted rather than called directly, so that Finish runs on the connection's strand and not
    // inside the caller, which may be on the acceptor's strand.
    boost::asio::post(pool_->Bind(strand_, [this] { OnRead(boost::asio::error::operation_aborted, 0); }));
    return;
  }
  PacketFormer* former;
  {
    std::lock_guard<std::mutex> guard(eventsLock_);
    former = former_;
  }
  // The default framing is read into directly, in larger reads while the
  // rest of a long frame is known to be coming.
  std::size_t size = kReadSize;
  // Remembered for OnRead, because SetEvents may change the former while the read is pending.
  readIntoFraming_ = former == this;
  if (readIntoFraming_ && framing_.Buffered() == 0) {
    // Nothing of a frame is held: wait for bytes without a buffer, so that
    // an idle connection holds none, then read what came.
    framing_.ReleaseIfEmpty(kKeptReadBuffer);
    socket_.async_wait(boost::asio::ip::tcp::socket::wait_read,
                       pool_->Bind(strand_, [this](const boost::system::error_code& ec) { OnReadable(ec); }));
    return;
  }
  if (readIntoFraming_) {
    size = framing_.NextReadSize(kReadSize, kLongReadSize);
    // The target lies inside the framing's buffer, so the framing must not be changed until OnRead
    // has taken the bytes.
    readTarget_ = framing_.Reserve(size);
  } else {
    if (!readBuffer_) readBuffer_.reset(new unsigned char[kReadSize]);
    readTarget_ = readBuffer_.get();
  }
  // The handler holds no reference of its own; the read loop's reference keeps the object alive
  // until Finish drops it.
  socket_.async_read_some(boost::asio::buffer(readTarget_, size),
                          pool_->Bind(strand_, [this](const boost::system::error_code& ec, std::size_t n) {
                            OnRead(ec, n);
                          }));
}

void ConnectionImpl::OnReadable(const boost::system::error_code& ec) {
  if (ec) {
    OnRead(ec, 0);
    return;
  }
  const std::size_t size = framing_.NextReadSize(kReadSize, kLongReadSize);
  readTarget_ = framing_.Reserve(size);
  for (;;) {
    // Readiness is only a hint, so the read must not block the pool's thread if the bytes turn out
    // not to be there.
    const ssize_t n = ::recv(socket_.native_handle(), readTarget_, size, MSG_DONTWAIT);
    if (n > 0) {
      OnRead(boost::system::error_code(), static_cast<std::size_t>(n));
      return;
    }
    if (n == 0) {
      OnRead(boost::asio::error::eof, 0);
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BeginRead();  // woken without bytes after all
      return;
    }
    OnRead(boost::system::error_code(errno, boost::system::system_category()), 0);
    return;
  }
}

// Each completed read ends either in Finish or in one new BeginRead, so no two reads overlap and
// Finish runs once.
void ConnectionImpl::OnRead(const boost::system::error_code& ec, std::size_t n) {
  if (ec) {
    Finish(ec.message());
    return;
  }
  PacketFormer* former;
  {
    std::lock_guard<std::mutex> guard(eventsLock_);
    former = former_;
  }
  ApplyTrust();
  if (readIntoFraming_) {
    framing_.Commit(n);
    if (former != this) {
      // The user's framing came in during the read: it gets these bytes.
      // (What the default framing held before stays unread, as it would.)
      const std::string bytes(reinterpret_cast<const char*>(readTarget_), n);
      framing_.Reset();
      former->Append(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::uint32_t>(n));
    }
  } else {
    former->Append(readTarget_, static_cast<std::uint32_t>(n));
  }
  // One read can carry several frames: two and a half of them give two OnPacket calls, and the
  // half stays for the next read. Testing closed_ each time stops delivery as soon as a handler
  // closes the connection.
  while (!closed_.load()) {
    // Repeated for each frame, so that a login handled in OnPacket raises the size limit for a
    // larger frame that came in the same read.
    ApplyTrust();
    const unsigned char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t result;
    try {
      result = former->Extract(&data, &size);
    } catch (const std::exception& e) {
      closeReason_ = std::string("framing failed: ") + e.what();
      result = kFrameBroken;
    }
    if (result == kFrameMoreData) break;
    if (result != kFrameReady) {
      // The default framing leaves its own reason through Extract; a user's former that reports a
      // broken stream gets the general text.
      CloseWithReason(closeReason_.empty() ? "the byte stream cannot be framed" : closeReason_.c_str());
      break;
    }
    if (!gotFrame_) {
      gotFrame_ = true;
      firstFrameTimer_.cancel();
    }
    PacketImpl* packet = new PacketImpl(data, size);
    if (ConnectionEvents* events = EnterCallback()) {
      try {
        events->OnPacket(this, packet);
      } catch (const std::exception& e) {
        PeerLine("packet", "connection " + Describe() + ": packet handler failed: " + e.what());
      } catch (...) {
        PeerLine("packet", "connection " + Describe() + ": packet handler failed");
      }
      LeaveCallback();
    }
    // Drops only the loop's reference. With no event handler set, the frame is discarded here.
    packet->Release();
  }
  // What is left is an unfinished frame.
  if (!closed_.load() && !AccountHeld())
    CloseWithReason("peers that have not logged in hold more than their budget of unfinished frames");
  if (closed_.load()) {
    Finish("closed");
    return;
  }
  BeginRead();
}

// Runs on the strand as the end of the read loop. The parent forgets the connection first, then
// the socket is closed, and only then does the user hear of the disconnect. The read loop's
// reference keeps the object valid through all of this.
void ConnectionImpl::Finish(const std::string& why) {
  LeaveUntrusted();
  parent_->OnConnectionClosed(this);
  Close();
  CloseSocket();
  if (ConnectionEvents* events = EnterCallback()) {
    try {
      events->OnDisconnect(this);
    } catch (...) {
      Log("connection " + Describe() + ": disconnect handler failed");
    }
    LeaveCallback();
  }
  {
    // Set after OnDisconnect has returned, so whoever wakes from WaitFinished knows that the
    // disconnect has been reported.
    std::lock_guard<std::mutex> guard(finishLock_);
    finished_ = true;
    finishCv_.notify_all();
  }
  Release();  // the read loop's reference
}

// The caller needs its own reference, and reading must have begun, since only Finish ends the
// wait. It must not be called from this connection's callbacks: Finish needs the strand they
// occupy.
void ConnectionImpl::WaitFinished() {
  std::unique_lock<std::mutex> guard(finishLock_);
  finishCv_.wait(guard, [this] { return finished_; });
}

void ConnectionImpl::CloseWithReason(const char* why) {
  // Only the first close acts, so only its reason is logged.
  if (closed_.exchange(true)) return;
  if (why) PeerLine("close", "closing connection " + Describe() + ": " + why);
  std::lock_guard<std::mutex> guard(socketLock_);
  // Shuts down instead of closing: this wakes a pending read and a waiting send, while the
  // descriptor stays valid for whoever is using it. CloseSocket closes it later.
  if (!socketClosed_ && socket_.is_open()) ::shutdown(socket_.native_handle(), SHUT_RDWR);
}

void ConnectionImpl::PeerLine(const char* kind, const std::string& line) {
  // A peer that has not logged in may cause this line as often as it connects.
  if (accepted_ && !trustRequested_.load())
    LogFromPeer(kind, PeerSource(), line);
  else
    Log(line);
}

void ConnectionImpl::CloseSocket() {
  firstFrameTimer_.cancel();
  loginTimer_.cancel();
  // Taken before socketLock_, the same order as when a failing Send calls CloseWithReason, so the
  // two cannot deadlock.
  std::lock_guard<std::mutex> sending(lock_);  // waits for a send in progress
  std::lock_guard<std::mutex> guard(socketLock_);
  if (socketClosed_) return;
  socketClosed_ = true;
  boost::system::error_code ignored;
  socket_.close(ignored);
}

// Closes the socket of a connection whose read loop did not run, such as a refused one. No
// reference is left, so no send can be in progress and lock_ is not needed.
void ConnectionImpl::OnFinalRelease() {
  SetEvents(nullptr, nullptr);
  closed_.store(true);
  std::lock_guard<std::mutex> guard(socketLock_);
  if (!socketClosed_) {
    socketClosed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
}

void ConnectionImpl::Append(const unsigned char* data, std::uint32_t size) {
  framing_.Append(data, size);
}

std::uint32_t ConnectionImpl::Extract(const unsigned char** data, std::uint32_t* size) {
  const std::uint32_t r = framing_.Extract(data, size);
  // Kept for OnRead, which closes the connection with this text.
  if (r == kFrameBroken) closeReason_ = framing_.Reason();
  return r;
}

}  // namespace TLI
}  // namespace QVN
