/*
 * Runs one transfer session over a transport connection that can be replaced. Outgoing messages
 * are cut into fragments and written by the caller's thread, when one fragment is enough and
 * nothing else is pending, or by the data queue's thread. Incoming packets, breaks, ticks and
 * time-outs become messages that one session thread handles one at a time. transport_lock_ guards
 * the current transport and threads_lock_ the two thread objects; packets are sent on a counted
 * reference after transport_lock_ is dropped. StartSession has to come before attaching or
 * sending, since messages posted without a session thread are dropped.
 */
#include "connection.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

namespace QVN {
namespace TRANSFERLIB {

void Log(const Settings& settings, const std::string& line) {
  std::string text = "xferlib: " + line;
  if (settings.logSink) {
    settings.logSink(text.c_str());
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

// ---------------------------------------------------------------- messages

struct ConnectionImpl::PacketMessage : public QVN::CMessage {
  // Takes over the caller's reference to the packet. The message is counted from construction to
  // destruction, so the count covers a packet being handled as well as those waiting, and falls
  // again when Post drops the message.
  PacketMessage(QVN::TLI::Packet* p, std::atomic<std::size_t>* q)
      : QVN::CMessage(kOnReceive, 2), packet(p), queued(q) {
    ++*queued;
  }
  ~PacketMessage() override {
    if (packet) packet->Release();
    --*queued;
  }
  void OnFinalRelease() override {}
  QVN::TLI::Packet* packet;
  std::atomic<std::size_t>* queued;
};

// Carries a connection to the session thread and owns one reference to it, given back on
// destruction whether or not the message was handled. The connection may be null.
struct ConnectionImpl::ConnectionMessage : public QVN::CMessage {
  ConnectionMessage(int id, QVN::TLI::Connection* c) : QVN::CMessage(id, 2), connection(c) {}
  ~ConnectionMessage() override {
    if (connection) connection->Release();
  }
  void OnFinalRelease() override {}
  QVN::TLI::Connection* connection;
};

struct ConnectionImpl::TimeoutMessage : public QVN::CMessage {
  TimeoutMessage(int id, std::uint64_t s, std::int32_t t, const std::string& x)
      : QVN::CMessage(id, 2), seq(s), type(t), text(x) {}
  // The text is a copy, so the message does not depend on the watch that expired still existing.
  void OnFinalRelease() override {}
  std::uint64_t seq;
  std::int32_t type;
  std::string text;
};

namespace {
// Set by HandleMessage on the thread that runs it. Other threads see their own null pointer, and
// comparing with this tells one session's thread from another's.
thread_local const ConnectionImpl* current_session = nullptr;
}  // namespace

bool ConnectionImpl::OnSessionThread() const { return current_session == this; }

// ---------------------------------------------------------------- data queue

DataQueue::~DataQueue() {}

// The largest payload of one fragment: 16365 bytes for requests and simple data, 16364 for
// responses. Zero marks a type that cannot be sent, and OnMessage drops such a message.
std::size_t DataQueue::FragmentSize(int type) {
  switch (type) {
    case kDataRequest:
    case kSimpleData:
      return 16383 - 18;
    case kDataResponse:
      return 16383 - 19;
    default:
      return 0;
  }
}

// Takes over the caller's reference on both outcomes: the message is either pushed or released.
// With a wait of 0 a full queue is refused at the first check.
bool DataQueue::Post(DataMessage* message, std::uint32_t waitMs) {
  // The queue of a queue thread blocks while full; bound the wait here so a
  // peer that stopped reading cannot hold the sender for ever.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  // The message itself is counted already.
  while (pending_.load() > kQueueCapacity - 8) {
    if (std::chrono::steady_clock::now() >= deadline) {
      message->Release();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  PushMessage(*this, message);
  return true;
}

void DataQueue::OnMessage(QVN::CMessage* message) {
  if (message->GetId() != kDataMessage) return;
  auto* m = static_cast<DataMessage*>(message);
  const std::size_t fragment = FragmentSize(m->type);
  if (fragment == 0) return;
  std::size_t remaining = m->data.size();
  std::size_t offset = 0;
  // Each fragment repeats the total size; the receiver compares it with what it has put together.
  const std::uint32_t total = static_cast<std::uint32_t>(m->data.size());
  // An empty message still goes out as one empty last fragment, so an empty
  // answer reaches the requester instead of leaving it waiting.
  // Fragments leave in batches, each batch in one write: the bytes on the wire
  // are the same, with a fraction of the writes.
  std::vector<Packet*> batch;
  batch.reserve(kFragmentsPerWrite);
  std::string chunk;
  chunk.reserve(std::min(fragment, remaining));
  bool first = true;
  while (remaining != 0 || first) {
    first = false;
    const std::size_t n = std::min(fragment, remaining);
    // A request of 40000 bytes leaves as 16365, 16365 and 7270, the third marked last. One of
    // 32730 leaves as exactly two, with no empty fragment after them.
    const bool last = fragment >= remaining;
    chunk.assign(m->data, offset, n);
    Packet* packet = nullptr;
    switch (m->type) {
      case kDataRequest:
        packet = new DataRequestPacket(m->seq, m->context, m->name, chunk, last, total, m->requestName);
        break;
      case kDataResponse:
        packet = new DataResponsePacket(m->seq, m->context, m->name, chunk, last, total,
                                        static_cast<std::uint8_t>(m->result));
        break;
      default:
        packet = new SimpleDataPacket(m->seq, m->context, m->name, chunk, last, total);
        break;
    }
    batch.push_back(packet);
    offset += n;
    remaining -= n;
    // The last fragment sends whatever has gathered, however few, so no packet is left unsent or
    // unreleased when the loop ends.
    if (batch.size() < kFragmentsPerWrite && !last) continue;
    const bool sent = owner_->SendPackets(batch);
    // Drops the references the packets were created with, after a failed write as well.
    for (Packet* p : batch) p->Release();
    batch.clear();
    // The session is gone: the rest of the message cannot follow (its break
    // answers a request that was cut short).
    if (!sent) return;
  }
}

// ---------------------------------------------------------------- session thread

SessionThread::~SessionThread() {}

void SessionThread::OnMessage(QVN::CMessage* message) { owner_->HandleMessage(message); }

std::uint32_t SessionThread::OnDone() {
  owner_->OnSessionEnd();
  return 0;
}

// ---------------------------------------------------------------- connection

ConnectionImpl::ConnectionImpl(const std::string& name, QVN::TRANSFERLIB::ConnectionEvents* events,
                               SequenceNumberGenerator* generator, Security* security,
                               SessionClock* clock, const Settings* settings)
    : name_(name),
      events_(events),
      statistics_(this),
      generator_(generator),
      security_(security),
      clock_(clock),
      settings_(settings),
      watchdog_(this, static_cast<std::int32_t>(settings->requestTimeoutTicks),
                static_cast<std::int32_t>(settings->keepAliveTicks)),
      reassembly_(settings->maxMessageSize, settings->maxPartialMessages, settings->maxBufferedBytes) {}

ConnectionImpl::~ConnectionImpl() {
  // The threads go first, so that no handler still works with the transport or the key while they
  // are being given up.
  StopSession();
  QVN::TLI::Connection* t = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    std::swap(t, transport_);
  }
  if (t) {
    // Events are detached before closing, so that the close is not reported to an object that is
    // being destroyed.
    t->SetEvents(nullptr, nullptr);
    CloseTransport(t);
    t->Release();
  }
  Security::FreePublicKey(peer_key_);
}

const char* ConnectionImpl::GetLocalAddress() {
  std::lock_guard<std::mutex> g(names_lock_);
  return local_address_.c_str();
}
const char* ConnectionImpl::GetPeerName() {
  std::lock_guard<std::mutex> g(names_lock_);
  return peer_name_.c_str();
}
const char* ConnectionImpl::GetRemoteAddress() {
  std::lock_guard<std::mutex> g(names_lock_);
  return remote_address_.c_str();
}

void ConnectionImpl::SetPeerName(const std::string& name) {
  std::lock_guard<std::mutex> g(names_lock_);
  peer_name_ = name;
}

// The blob is parsed before the lock is taken, so a bad one leaves the present key in place. The
// swap needs key_lock_ because Encrypt uses the key under it and would otherwise work with a freed
// one.
bool ConnectionImpl::SetPeerKey(const std::string& blob) {
  PublicKey* key = nullptr;
  if (Security::ParsePublicKey(blob, &key) != 0 || !key) return false;
  std::lock_guard<std::mutex> g(key_lock_);
  Security::FreePublicKey(peer_key_);
  peer_key_ = key;
  return true;
}

// A snapshot only: the transport can go right after the lock is dropped, so callers must still
// cope with a send that fails.
bool ConnectionImpl::Connected() {
  std::shared_lock<std::shared_mutex> g(transport_lock_);
  return transport_ != nullptr;
}

std::uint32_t ConnectionImpl::QueueData(int type, std::uint64_t seq, std::uint64_t context,
                                        const char* name, const char* requestName, const char* data,
                                        std::uint32_t len, int result) {
  // A null pointer is accepted for an empty message, not together with a length.
  if (!data && len) return kFailure;
  // A request is watched from the moment it is queued, so that a session
  // that ends before it has gone out still answers it. It is answered once:
  // either this call takes its watch back and reports 1, or the break that
  // took the watch answers it.
  const bool request = type == kDataRequest;
  // The id the answer will carry. SendRequestWithId(42, ...) with sequence 8 is watched under 42;
  // SendRequest with sequence 7 has context 0 and is watched under 7.
  const std::uint64_t id = context ? context : seq;
  if (request) watchdog_.AddOutgoingPacket(id, kDataRequest, name_);
  auto refuse = [&]() -> std::uint32_t {
    if (!request || watchdog_.DropOutgoingPacket(id)) return kNotConnected;
    return kOk;  // the break has it
  };
  // Checked after the watch was added. A break before this point shows up here, and a later one
  // finds the watch; the other way round a request could slip between the two and never be
  // answered.
  if (!Connected()) return refuse();
  // One fragment can be written from here without the queue: simple data of 16365 bytes qualifies,
  // 16366 bytes need two fragments and are queued.
  if (len <= DataQueue::FragmentSize(type) && SendAtOnce(type, seq, context, name, requestName, data, len, result))
    return kOk;
  auto* m = new DataQueue::DataMessage(&data_pending_);
  m->type = type;
  m->seq = seq;
  m->context = context;
  m->name = name ? name : "";
  m->requestName = requestName ? requestName : "";
  // The bytes are copied because the data queue's thread writes them after this call has returned.
  m->data.assign(data ? data : "", len);
  m->result = result;
  // Held during the push, so that StopSession cannot take the queue away and destroy it meanwhile.
  std::shared_lock<std::shared_mutex> g(threads_lock_);
  if (!data_queue_) {
    m->Release();
    return refuse();
  }
  if (!data_queue_->Post(m, settings_->sendTimeoutMs)) {
    // OnBreak posts a message and Post locks threads_lock_ again, which a thread that still holds
    // this shared_mutex must not do.
    g.unlock();
    Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() +
                        ": the peer does not take data; closing the session");
    OnBreak(nullptr);
    return refuse();
  }
  return kOk;
}

// Writes a one-fragment message on the caller's thread. False means that nothing was sent and the
// caller has to queue it; true means that it was taken, even when the write failed.
bool ConnectionImpl::SendAtOnce(int type, std::uint64_t seq, std::uint64_t context, const char* name,
                                const char* requestName, const char* data, std::uint32_t len, int result) {
  {
    std::shared_lock<std::shared_mutex> g(threads_lock_);
    if (!data_queue_) return false;  // refused below, as ever
  }
  // Only while no other outgoing message exists: the count stays above 0
  // until this one is written, so later messages queue behind it.
  std::size_t idle = 0;
  // Testing for 0 and setting 1 is one atomic step, so of two callers finding the line idle one
  // writes and the other queues. A count of 1 or more fails here.
  if (!data_pending_.compare_exchange_strong(idle, 1)) return false;
  // Gives the count back on each way out, an exception included; a count left behind would keep
  // later messages from this direct path.
  struct Done {
    std::atomic<std::size_t>& p;
    ~Done() { --p; }
  } done{data_pending_};
  const std::string recipient = name ? name : "";
  std::string chunk(data ? data : "", len);
  Packet* packet;
  switch (type) {
    case kDataRequest:
      // A single fragment is also the last one, and its length is the total.
      packet = new DataRequestPacket(seq, context, recipient, chunk, true, len, requestName ? requestName : "");
      break;
    case kDataResponse:
      packet = new DataResponsePacket(seq, context, recipient, chunk, true, len, static_cast<std::uint8_t>(result));
      break;
    default:
      packet = new SimpleDataPacket(seq, context, recipient, chunk, true, len);
      break;
  }
  // A failed write closes the session through the send path, as it does for
  // a queued message; the caller is told the message was taken either way.
  SendPacket(packet);
  packet->Release();
  return true;
}

std::uint32_t ConnectionImpl::SendRequestWithId(std::uint64_t id, const char* data, std::uint32_t len,
                                                const char* recipient, const char* sender) {
  // The id travels as context while the packet still gets a sequence number of its own, because
  // fragments are gathered by sequence.
  return QueueData(kDataRequest, generator_->Next(), id, recipient, sender, data, len, 0);
}

std::uint32_t ConnectionImpl::SendRequest(const char* data, std::uint32_t len, const char* recipient,
                                          const char* sender, std::uint64_t* seq) {
  const std::uint64_t s = generator_->Next();
  // Handed out before sending, since the answer can reach the session thread before this call
  // returns.
  if (seq) *seq = s;
  return QueueData(kDataRequest, s, 0, recipient, sender, data, len, 0);
}

// The id of the request goes back as context, which is how the requester finds its watch. The
// result travels in one byte, so it has to lie in 0 to 255.
std::uint32_t ConnectionImpl::SendResponse(std::uint64_t id, const char* data, std::uint32_t len,
                                           const char* recipient, std::int32_t result) {
  return QueueData(kDataResponse, generator_->Next(), id, recipient, "", data, len, result);
}

std::uint32_t ConnectionImpl::SendSimpleData(const char* data, std::uint32_t len, const char* recipient) {
  return QueueData(kSimpleData, generator_->Next(), 0, recipient, "", data, len, 0);
}

std::uint32_t ConnectionImpl::Encrypt(const char* data, std::uint32_t len, Data** out) {
  if (!Connected()) return kNotConnected;
  if (!out || (!data && len)) return kFailure;
  std::string cipher;
  {
    // Held during the encryption, since SetPeerKey frees the old key under the same lock.
    std::lock_guard<std::mutex> g(key_lock_);
    if (!peer_key_) return kFailure;
    if (security_->Encrypt(std::string(data ? data : "", len), cipher, peer_key_) != 0) return kFailure;
  }
  *out = new DataImpl(std::move(cipher));
  return kOk;
}

std::uint32_t ConnectionImpl::Decrypt(const char* data, std::uint32_t len, Data** out) {
  if (!Connected()) return kNotConnected;
  if (!out || (!data && len)) return kFailure;
  std::string plain;
  if (security_->Decrypt(std::string(data ? data : "", len), plain) != 0) return kFailure;
  *out = new DataImpl(std::move(plain));
  return kOk;
}

// ---------------------------------------------------------------- threads

void ConnectionImpl::StartSession() {
  // Keeps start and stop apart from each other. threads_lock_ alone guards just the two pointers
  // and is not held while threads are started or stopped.
  std::lock_guard<std::mutex> ss(start_stop_lock_);
  {
    std::shared_lock<std::shared_mutex> g(threads_lock_);
    if (session_) return;
  }
  auto session = std::make_unique<SessionThread>(this);
  auto data = std::make_unique<DataQueue>(this, data_pending_);
  // Both threads are started before they are published below, so nobody can push to one that is
  // not running yet.
  data->Start();
  session->Start();
  {
    std::unique_lock<std::shared_mutex> g(threads_lock_);
    session_ = std::move(session);
    data_queue_ = std::move(data);
  }
  // A tick message dropped when an earlier session stopped would have left this set, and OnTimer
  // would then never post another one.
  tick_pending_ = false;
  // Comes last, so that the first tick already finds a session thread to take it.
  timer_id_ = clock_->AddListener(this);
}

void ConnectionImpl::StopSession() {
  std::lock_guard<std::mutex> ss(start_stop_lock_);
  // The clock is detached first, so that it adds no ticks to a session that is ending. Zero means
  // that no listener is registered.
  if (timer_id_) {
    clock_->RemoveListener(timer_id_);
    timer_id_ = 0;
  }
  std::unique_ptr<SessionThread> session;
  std::unique_ptr<DataQueue> data;
  {
    std::unique_lock<std::shared_mutex> g(threads_lock_);
    // The pointers are moved out under the lock and the threads stopped after it. A handler still
    // running may need this lock in Post, and stopping it while holding the lock would leave both
    // waiting.
    session = std::move(session_);
    data = std::move(data_queue_);
  }
  if (session) StopQueueThread(*session);
  if (data) StopQueueThread(*data);
}

bool ConnectionImpl::SessionRunning() {
  std::shared_lock<std::shared_mutex> g(threads_lock_);
  return session_ != nullptr;
}

// Takes over the message. Without a session thread it is released at once, which also gives back
// the packet or connection it owns. The shared lock keeps the thread object in place during the
// push.
void ConnectionImpl::Post(QVN::CMessage* message) {
  std::shared_lock<std::shared_mutex> g(threads_lock_);
  if (!session_) {
    message->Release();
    return;
  }
  PushMessage(*session_, message);
}

// ---------------------------------------------------------------- transport events

void ConnectionImpl::Attach(QVN::TLI::Connection* transport) {
  // Without a transport there is nothing to install, but the session thread is still told, with a
  // null connection.
  if (!transport) {
    Post(new ConnectionMessage(kOnConnect, nullptr));
    return;
  }
  // Reset before the transport can deliver: while it is set, OnPacket drops packets as soon as the
  // session thread is behind.
  breaking_ = false;
  // This reference belongs to transport_; the message posted below gets a second one.
  transport->AddRef();
  {
    std::lock_guard<std::mutex> g(names_lock_);
    local_address_ = transport->GetLocalAddress();
    remote_address_ = transport->GetRemoteAddress();
  }
  QVN::TLI::Connection* old = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    old = transport_;
    transport_ = transport;
  }
  if (old) {
    // The old transport is silenced before it is closed, so that its end is not taken for a break
    // of the new one. Both happen outside transport_lock_, which a callback in progress may need.
    old->SetEvents(nullptr, nullptr);
    CloseTransport(old);
    old->Release();
  }
  // Installed and announced first, so that a disconnect reported at once is
  // recognised as this transport's and handled after the connect.
  transport->AddRef();
  Post(new ConnectionMessage(kOnConnect, transport));
  transport->SetEvents(this, nullptr);
}

// Ends the current transport from whichever thread notices the failure; the clean-up of watches
// and buffers is left to the session thread, in OnBroken.
void ConnectionImpl::OnBreak(QVN::TLI::Connection* given) {
  // Set before SetEvents is called: a callback in progress may be waiting in OnPacket for room,
  // and this flag lets it return.
  breaking_ = true;
  if (given) given->SetEvents(nullptr, nullptr);
  QVN::TLI::Connection* former = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    former = transport_;
    // When two threads report a break at the same time, one gets the transport and closes it. The
    // other posts a break with a null connection, which OnBroken accepts.
    transport_ = nullptr;
  }
  if (former) {
    former->SetEvents(nullptr, nullptr);
    CloseTransport(former);
  }
  // The former transport's reference moves into the message.
  Post(new ConnectionMessage(kOnBreak, former));
}

void ConnectionImpl::OnPacket(QVN::TLI::Connection* connection, QVN::TLI::Packet* packet) {
  // Hold the transport back while the session thread is behind, but never
  // past the moment the session lets this transport go: the session thread
  // may be waiting for this very callback to return.
  while (queued_packets_.load() >= kQueueCapacity - 64) {
    // The packet is dropped here, as it came over a transport the session is giving up.
    if (breaking_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // For the message, which the session thread reads after this callback has returned.
  packet->AddRef();
  Post(new PacketMessage(packet, &queued_packets_));
}

void ConnectionImpl::OnDisconnect(QVN::TLI::Connection* connection) {
  {
    std::shared_lock<std::shared_mutex> g(transport_lock_);
    if (transport_ != connection) {
      // An earlier transport: nothing of the current session.
      connection->SetEvents(nullptr, nullptr);
      return;
    }
  }
  // The shared lock ended with the block above; OnBreak takes transport_lock_ exclusively and
  // would wait for it for ever.
  OnBreak(connection);
}

std::int32_t ConnectionImpl::OnTimer(std::uint32_t) {
  // One tick message at a time: a busy session does not pile them up.
  if (!tick_pending_.exchange(true)) Post(new PlainMessage(kOnCheckTimeouts));
  return 0;
}

// Expiries become messages, so that answering the caller or closing the session is a step of its
// own on the session thread and not part of the check that found them.
void ConnectionImpl::OnOutgoingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) {
  Post(new TimeoutMessage(kOnOutgoingTimeout, seq, type, text));
}
void ConnectionImpl::OnIncomingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) {
  Post(new TimeoutMessage(kOnIncomingTimeout, seq, type, text));
}
void ConnectionImpl::OnCheckKeepAlive() { Post(new PlainMessage(kOnCheckKeepAlive)); }

// ---------------------------------------------------------------- send path

void ConnectionImpl::TrustTransport() {
  std::shared_lock<std::shared_mutex> g(transport_lock_);
  if (transport_) transport_->SetTrusted();
}

namespace {
using SessionPackets = std::vector<Packet*>;

// Several serialized packets, written as one.
class BatchPacket : public QVN::TLI::Packet, public QVN::CRefCounter {
 public:
  // Expects packets already saved, as it reads their serialized bytes. The sizes are added up
  // first so that the text is allocated once, and the bytes are copied, so the batch does not
  // depend on the packets afterwards.
  explicit BatchPacket(const SessionPackets& packets) {
    std::size_t size = 0;
    for (auto* p : packets) size += p->GetSize();
    bytes_.reserve(size);
    for (auto* p : packets) bytes_.append(reinterpret_cast<const char*>(p->GetData()), p->GetSize());
  }
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  const unsigned char* GetData() override { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string bytes_;
};
}  // namespace

// Writes the packets in one go. False means that the rest of the message is pointless: there is no
// transport, or the write failed and the session is being closed.
bool ConnectionImpl::SendPackets(const std::vector<Packet*>& packets) {
  if (packets.size() == 1) return SendPacket(packets.front());
  if (packets.empty()) return true;
  QVN::TLI::Connection* t = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(transport_lock_);
    t = transport_;
    // Counted under the lock, so the transport outlives the Send below even if OnBreak lets it go
    // meanwhile. The write itself runs unlocked; otherwise a slow peer would hold up OnBreak,
    // which needs the lock exclusively.
    if (t) t->AddRef();
  }
  if (!t) return false;
  for (Packet* p : packets) {
    p->Save();
    OnSending(p);
  }
  auto* batch = new BatchPacket(packets);
  const std::uint32_t r = t->Send(batch);
  batch->Release();
  t->Release();
  if (r != 0) {
    Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() + ": write failed; closing");
    OnBreak(nullptr);
    return false;
  }
  // Counted only once the write has succeeded, one call per fragment: a request of 40000 bytes
  // counts three times.
  for (Packet* p : packets) CountSent(p);
  return true;
}

bool ConnectionImpl::SendPacket(Packet* packet) {
  QVN::TLI::Connection* t = nullptr;
  {
    std::shared_lock<std::shared_mutex> g(transport_lock_);
    t = transport_;
    if (t) t->AddRef();
  }
  if (!t) return false;
  packet->Save();
  // Has to come before the write. An answer to a keep-alive could otherwise arrive before its
  // watch exists, remove nothing, and leave a watch that later expires and closes the session.
  OnSending(packet);
  const std::uint32_t r = t->Send(packet);
  t->Release();
  if (r != 0) {
    Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() + ": write failed; closing");
    // No connection is passed, as OnBreak takes the current transport itself and detaches its
    // events.
    OnBreak(nullptr);
    return false;
  }
  CountSent(packet);
  return true;
}

void ConnectionImpl::OnSending(Packet* packet) {
  switch (packet->GetType()) {
    case kDataRequest: {
      // The request is watched (under the id its answer comes back with)
      // since it was queued; each fragment sent restarts the count. A watch
      // already answered by a break is not brought back.
      auto* d = static_cast<DataRequestPacket*>(packet);
      watchdog_.RestartOutgoingPacket(d->GetContext() ? d->GetContext() : d->GetSequence());
      break;
    }
    case kKeepAliveRequest:
      // Watched under its own sequence number, which the peer's response repeats.
      watchdog_.AddOutgoingPacket(packet->GetSequence(), kKeepAliveRequest, std::string());
      break;
    default:
      break;
  }
}

void ConnectionImpl::CountReceived(Packet* packet) {
  const std::uint32_t n = packet->GetSize();
  switch (packet->GetType()) {
    case kHandshakeRequest:
    case kAuthRequest:
    case kDataRequest:
      statistics_->OnRequestReceived(this, n);
      break;
    case kHandshakeResponse:
    case kAuthResponse:
    case kDataResponse:
      statistics_->OnResponseReceived(this, n);
      break;
    case kSimpleData:
      statistics_->OnSimpleDataReceived(this, n);
      break;
    // Keep-alive packets end up here and stay out of the statistics.
    default:
      break;
  }
}

void ConnectionImpl::CountSent(Packet* packet) {
  const std::uint32_t n = packet->GetSize();
  switch (packet->GetType()) {
    case kHandshakeRequest:
    case kAuthRequest:
    case kDataRequest:
      statistics_->OnRequestSent(this, n);
      break;
    case kHandshakeResponse:
    case kAuthResponse:
    case kDataResponse:
      statistics_->OnResponseSent(this, n);
      break;
    case kSimpleData:
      statistics_->OnSimpleDataSent(this, n);
      break;
    default:
      break;
  }
}

// ---------------------------------------------------------------- session thread

void ConnectionImpl::HandleMessage(QVN::CMessage* message) {
  // The pointer is per thread, so it has to be set from the session thread itself; doing it for
  // each message covers the first one too.
  current_session = this;
  try {
    switch (message->GetId()) {
      case kOnConnecting:
        OnConnecting();
        break;
      case kOnConnect:
        OnConnected(static_cast<ConnectionMessage*>(message)->connection);
        break;
      case kOnBreak:
        OnBroken(static_cast<ConnectionMessage*>(message)->connection);
        break;
      case kOnReceive: {
        QVN::TLI::Packet* raw = static_cast<PacketMessage*>(message)->packet;
        Packet* packet = CreatePacket(raw->GetData(), raw->GetSize());
        // Bytes that yield no packet are skipped and the session goes on; a packet that fails to
        // load closes it below.
        if (!packet) break;
        // Releases the packet on both ways out, including when handling it throws.
        struct Releaser {
          Packet* p;
          ~Releaser() { p->Release(); }
        } releaser{packet};
        // Catches errors in the packet itself as well as the limits HandleData enforces by
        // throwing.
        try {
          packet->Load();
          OnTransferPacket(packet);
        } catch (const std::exception& e) {
          Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() + ": " + e.what() +
                              "; closing the session");
          OnBreak(nullptr);
        }
        break;
      }
      case kOnOutgoingTimeout: {
        auto* m = static_cast<TimeoutMessage*>(message);
        // An expired request fails alone and the session stays up. The other watched type is the
        // keep-alive, and its silence means that the peer is gone.
        if (m->type == kDataRequest) {
          // Answer the caller locally; the reassembly buffer of whatever the
          // peer is sending is left alone.
          if (events_) events_->OnResponse(this, m->seq, "", 0, m->text.c_str(), kResponseTimedOut);
        } else {
          Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() +
                              ": no answer from the peer; closing the session");
          OnBreak(nullptr);
        }
        break;
      }
      case kOnIncomingTimeout:
        // Drops the fragments gathered so far. Should the rest still arrive, its size no longer
        // matches the announced total and HandleData reports the message as empty.
        reassembly_.Erase(static_cast<TimeoutMessage*>(message)->seq);
        break;
      case kOnCheckKeepAlive: {
        auto* p = new KeepAliveRequestPacket(generator_->Next());
        SendPacket(p);
        p->Release();
        break;
      }
      case kOnCheckTimeouts:
        // Cleared before the checks, so that a tick falling into them posts the next message and
        // is not lost.
        tick_pending_ = false;
        watchdog_.CheckOutgoingPackets();
        watchdog_.CheckIncomingPackets();
        if (watchdog_.CheckKeepAlive() == 0) OnCheckKeepAlive();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log(*settings_, "session '" + name_ + "': " + e.what());
    // Called on the session thread itself, this only queues the break; OnBroken runs once the
    // present message is done.
    OnBreak(nullptr);
  }
}

void ConnectionImpl::FailWaitingRequests() {
  // Taking removes the watches, so QueueData can no longer drop them and report a failure for the
  // same request. They are taken even when there is no receiver to tell.
  auto waiting = watchdog_.TakeOutgoing(kDataRequest);
  if (!events_) return;
  for (const auto& w : waiting) {
    events_->OnResponse(this, w.seq, "", 0, w.text.c_str(), kResponseTimedOut);
  }
}

void ConnectionImpl::OnBroken(QVN::TLI::Connection* transport) {
  if (transport) transport->SetEvents(nullptr, nullptr);
  // Every request still waiting ends now, with a failure, instead of
  // waiting for a time-out that the cleared watches would never give.
  FailWaitingRequests();
  // Comes after the waiting requests were answered, since clearing first would lose them.
  // Unfinished incoming messages go too, as their remaining fragments were due over the transport
  // that ended.
  watchdog_.Clear();
  reassembly_.Clear();
}

void ConnectionImpl::OnTransferPacket(Packet* packet) {
  CountReceived(packet);
  switch (packet->GetType()) {
    case kDataRequest:
    case kDataResponse:
    case kSimpleData:
      HandleData(static_cast<DataPacket*>(packet));
      break;
    case kKeepAliveRequest: {
      // Repeats the request's sequence number, by which the peer finds its watch.
      auto* p = new KeepAliveResponsePacket(packet->GetSequence());
      SendPacket(p);
      p->Release();
      break;
    }
    case kKeepAliveResponse:
      watchdog_.RemoveOutgoingPacket(packet->GetSequence());
      break;
    default:
      break;
  }
}

// Takes one fragment on the session thread: updates the watches, gathers the message if it has
// several fragments, and on the last one hands the whole to the receiver.
void ConnectionImpl::HandleData(DataPacket* packet) {
  const std::uint64_t seq = packet->GetSequence();
  const bool last = packet->IsLastFragment();
  const std::string& chunk = packet->GetFragment();
  if (last) {
    watchdog_.RemoveIncomingPacket(seq);
  } else {
    // Watches for the next fragment; if it does not come, the time-out discards what was gathered.
    watchdog_.AddIncomingPacket(seq, packet->GetType(), packet->GetName());
  }

  // Mirrors the choice in QueueData: an answer with context 42 and sequence 8 settles the watch on
  // 42.
  const std::uint64_t id = packet->GetContext() ? packet->GetContext() : seq;
  const std::string& recipient = packet->GetName();
  const int type = packet->GetType();

  if (type == kDataResponse || type == kSimpleData) {
    // Only a message addressed to this session settles a watch. Fragments before the last one
    // refresh it, so a long answer does not time out while it is still arriving.
    if (recipient == name_) {
      if (last)
        watchdog_.RemoveOutgoingPacket(id);
      else
        watchdog_.RefreshOutgoingPacket(id);
    }
  }

  // A message of one fragment needs no buffer.
  std::string whole;
  const std::string* data = &chunk;
  // Of a message of 40000 bytes the first two fragments are stored and end here. The third is the
  // last but finds a buffer, so it is appended too and the whole is taken out.
  if (!last || reassembly_.Has(seq)) {
    auto r = reassembly_.Append(seq, chunk.data(), chunk.size());
    if (r != DataBuffer::kAppended) {
      const char* why = r == DataBuffer::kMessageTooLarge ? "a message over the size limit"
                        : r == DataBuffer::kTooManyMessages ? "too many unfinished messages"
                                                            : "too much unfinished data";
      // HandleMessage catches this, logs it and closes the session.
      throw std::runtime_error(std::string("the peer sent ") + why);
    }
    if (!last) return;
    whole = reassembly_.Take(seq);
    // The text lives until this method returns, so the receiver must copy what it wants to keep.
    data = &whole;
  }

  // If 23635 bytes were gathered for an announced 40000, the receiver gets an empty message, not a
  // part of one. A response also has its result replaced by kResponseLengthMismatch.
  bool mismatch = data->size() != packet->GetTotalSize();
  const char* bytes = mismatch ? "" : data->data();
  const std::uint32_t len = mismatch ? 0 : static_cast<std::uint32_t>(data->size());
  // Tested this late so that watches and buffers are kept in order without a receiver as well.
  if (!events_) return;
  switch (type) {
    case kDataRequest:
      events_->OnRequest(this, id, bytes, len, recipient.c_str(),
                         static_cast<DataRequestPacket*>(packet)->GetRequestName().c_str());
      break;
    case kDataResponse: {
      std::uint32_t result = static_cast<DataResponsePacket*>(packet)->GetResult();
      if (mismatch) result = kResponseLengthMismatch;
      events_->OnResponse(this, id, bytes, len, recipient.c_str(), result);
      break;
    }
    default:
      events_->OnSimpleData(this, bytes, len, recipient.c_str());
      break;
  }
}

}  // namespace TRANSFERLIB
}  // namespace QVN
