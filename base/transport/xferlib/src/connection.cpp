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
  void OnFinalRelease() override {}
  std::uint64_t seq;
  std::int32_t type;
  std::string text;
};

namespace {
thread_local const ConnectionImpl* current_session = nullptr;
}  // namespace

bool ConnectionImpl::OnSessionThread() const { return current_session == this; }

// ---------------------------------------------------------------- data queue

DataQueue::~DataQueue() {}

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

void DataQueue::PostWrite() { PushMessage(*this, new PlainMessage(kWriteMessage)); }

void DataQueue::OnMessage(QVN::CMessage* message) {
  if (message->GetId() == kWriteMessage) {
    owner_->WriteWaiting();
    return;
  }
  if (message->GetId() != kDataMessage) return;
  auto* m = static_cast<DataMessage*>(message);
  if (FragmentSize(m->type) == 0) return;
  // Fragments leave in batches, each batch in one write. An empty message
  // still goes out as one empty last fragment, so an empty answer reaches the
  // requester instead of leaving it waiting. When the session is gone the rest
  // of the message cannot follow (its break answers a request cut short).
  std::size_t offset = 0;
  do {
    if (!owner_->SendFragments(*m, &offset)) return;
  } while (offset < m->data.size());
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
  StopSession();
  QVN::TLI::Connection* t = nullptr;
  {
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    std::swap(t, transport_);
  }
  if (t) {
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
void ConnectionImpl::PeerLog(const char* kind, const std::string& line) {
  if (TakesData()) {
    Log(*settings_, line);
    return;
  }
  std::string source;
  {
    std::shared_lock<std::shared_mutex> g(transport_lock_);
    if (transport_) source = QVN::TLI::PeerSourceOf(transport_);
  }
  if (source.empty()) {
    const std::string remote = GetRemoteAddress();
    source = remote.substr(0, remote.rfind(':'));
  }
  std::string count;
  if (QVN::TLI::AdmitPeerLine(std::string("xferlib ") + kind, source, &count)) Log(*settings_, line + count);
}

const char* ConnectionImpl::GetRemoteAddress() {
  std::lock_guard<std::mutex> g(names_lock_);
  return remote_address_.c_str();
}

void ConnectionImpl::SetPeerName(const std::string& name) {
  std::lock_guard<std::mutex> g(names_lock_);
  peer_name_ = name;
}

bool ConnectionImpl::SetPeerKey(const std::string& blob) {
  PublicKey* key = nullptr;
  if (Security::ParsePublicKey(blob, &key) != 0 || !key) return false;
  std::lock_guard<std::mutex> g(key_lock_);
  Security::FreePublicKey(peer_key_);
  peer_key_ = key;
  return true;
}

bool ConnectionImpl::Connected() {
  std::shared_lock<std::shared_mutex> g(transport_lock_);
  return transport_ != nullptr;
}

std::uint32_t ConnectionImpl::QueueData(int type, std::uint64_t seq, std::uint64_t context,
                                        const char* name, const char* requestName, const char* data,
                                        std::uint32_t len, int result) {
  if (!data && len) return kFailure;
  // A request is watched from the moment it is queued, so that a session
  // that ends before it has gone out still answers it. It is answered once:
  // either this call takes its watch back and reports 1, or the break that
  // took the watch answers it.
  const bool request = type == kDataRequest;
  const std::uint64_t id = context ? context : seq;
  if (request) watchdog_.AddOutgoingPacket(id, kDataRequest, name_);
  auto refuse = [&]() -> std::uint32_t {
    if (!request || watchdog_.DropOutgoingPacket(id)) return kNotConnected;
    return kOk;  // the break has it
  };
  if (!Connected()) return refuse();
  if (len <= DataQueue::FragmentSize(type) && SendAtOnce(type, seq, context, name, requestName, data, len, result))
    return kOk;
  auto* m = new DataQueue::DataMessage(&data_pending_, &send_spare_);
  m->type = type;
  m->seq = seq;
  m->context = context;
  m->name = name ? name : "";
  m->requestName = requestName ? requestName : "";
  if (len >= DataQueue::DataMessage::kKeptFrom) m->data = send_spare_.Take(len);
  m->data.Append(data, len);
  m->result = result;
  std::shared_lock<std::shared_mutex> g(threads_lock_);
  if (!data_queue_) {
    m->Release();
    return refuse();
  }
  if (!data_queue_->Post(m, settings_->sendTimeoutMs)) {
    g.unlock();
    Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() +
                        ": the peer does not take data; closing the session");
    OnBreak(nullptr);
    return refuse();
  }
  return kOk;
}

bool ConnectionImpl::SendAtOnce(int type, std::uint64_t seq, std::uint64_t context, const char* name,
                                const char* requestName, const char* data, std::uint32_t len, int result) {
  {
    std::shared_lock<std::shared_mutex> g(threads_lock_);
    if (!data_queue_) return false;  // refused below, as ever
  }
  // Only while no message waits in the data queue: nothing queued can be
  // overtaken, and a message queued after this call goes out behind it.
  if (data_pending_.load() != 0) return false;
  const std::string recipient = name ? name : "";
  const std::string sender = requestName ? requestName : "";
  if (type == kDataRequest) watchdog_.RestartOutgoingPacket(context ? context : seq);
  // A failed write closes the session through the send path, as it does for
  // a queued message; the caller is told the message was taken either way.
  Emit([&](std::string& out, std::vector<Written>& counts) {
    const std::size_t before = out.size();
    AppendDataPacket(out, static_cast<std::uint8_t>(type), seq, context, recipient, data ? data : "", len,
                     true, len, sender, static_cast<std::uint8_t>(result));
    counts.push_back({static_cast<std::uint8_t>(type), static_cast<std::uint32_t>(out.size() - before)});
  });
  return true;
}

std::uint32_t ConnectionImpl::SendRequestWithId(std::uint64_t id, const char* data, std::uint32_t len,
                                                const char* recipient, const char* sender) {
  return QueueData(kDataRequest, generator_->Next(), id, recipient, sender, data, len, 0);
}

std::uint32_t ConnectionImpl::SendRequest(const char* data, std::uint32_t len, const char* recipient,
                                          const char* sender, std::uint64_t* seq) {
  const std::uint64_t s = generator_->Next();
  if (seq) *seq = s;
  return QueueData(kDataRequest, s, 0, recipient, sender, data, len, 0);
}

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
  std::lock_guard<std::mutex> ss(start_stop_lock_);
  {
    std::shared_lock<std::shared_mutex> g(threads_lock_);
    if (session_) return;
  }
  auto session = std::make_unique<SessionThread>(this);
  auto data = std::make_unique<DataQueue>(this, data_pending_);
  data->Start();
  session->Start();
  {
    std::unique_lock<std::shared_mutex> g(threads_lock_);
    session_ = std::move(session);
    data_queue_ = std::move(data);
  }
  tick_pending_ = false;
  write_posted_ = false;  // a write queued on a former data queue went with it
  timer_id_ = clock_->AddListener(this);
}

void ConnectionImpl::StopSession() {
  std::lock_guard<std::mutex> ss(start_stop_lock_);
  if (timer_id_) {
    clock_->RemoveListener(timer_id_);
    timer_id_ = 0;
  }
  std::unique_ptr<SessionThread> session;
  std::unique_ptr<DataQueue> data;
  {
    std::unique_lock<std::shared_mutex> g(threads_lock_);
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
  if (!transport) {
    Post(new ConnectionMessage(kOnConnect, nullptr));
    return;
  }
  breaking_ = false;
  transport->AddRef();
  {
    std::lock_guard<std::mutex> g(names_lock_);
    local_address_ = transport->GetLocalAddress();
    remote_address_ = transport->GetRemoteAddress();
  }
  QVN::TLI::Connection* old = nullptr;
  {
    // Bytes still waiting for the former transport are not for this one.
    std::lock_guard<std::mutex> o(out_lock_);
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    old = transport_;
    transport_ = transport;
    ClearOutgoing();
  }
  if (old) {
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

void ConnectionImpl::OnBreak(QVN::TLI::Connection* given) {
  breaking_ = true;
  if (given) given->SetEvents(nullptr, nullptr);
  QVN::TLI::Connection* former = nullptr;
  {
    std::lock_guard<std::mutex> o(out_lock_);
    std::unique_lock<std::shared_mutex> g(transport_lock_);
    former = transport_;
    transport_ = nullptr;
    ClearOutgoing();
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
    if (breaking_.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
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
  OnBreak(connection);
}

std::int32_t ConnectionImpl::OnTimer(std::uint32_t) {
  // One tick message at a time: a busy session does not pile them up.
  if (!tick_pending_.exchange(true)) Post(new PlainMessage(kOnCheckTimeouts));
  return 0;
}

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

// Bytes waiting beyond which a sender waits for the writer, and the buffer
// kept between writes.
constexpr std::size_t kOutgoingLimit = 1u << 20;
constexpr std::size_t kOutgoingKept = 64u << 10;

// Bytes handed to the transport's (synchronous) write, which keeps no reference.
class BytesPacket : public QVN::TLI::Packet {
 public:
  explicit BytesPacket(const std::string& bytes) : bytes_(bytes) {}
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  const unsigned char* GetData() override { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }

 private:
  const std::string& bytes_;
};

}  // namespace

template <class Put>
bool ConnectionImpl::Emit(Put&& put) {
  // The session thread with more received packets to handle leaves the write
  // to the data queue thread, so that it goes on with them while the answers
  // it has made are written (several in one write).
  const bool handOff = OnSessionThread() && queued_packets_.load() > 1;
  bool post = false;
  {
    std::unique_lock<std::mutex> g(out_lock_);
    const std::uint64_t generation = out_generation_;
    // (Not the writer itself, should a statistics callback of its write send.)
    while (writing_ && writer_ != std::this_thread::get_id() && out_.size() >= kOutgoingLimit &&
           out_generation_ == generation)
      out_room_.wait(g);
    if (out_generation_ != generation) return false;  // the transport went meanwhile
    {
      std::shared_lock<std::shared_mutex> t(transport_lock_);
      if (!transport_) return false;
    }
    put(out_, out_counts_);
    if (writing_) return true;  // the writer takes it along
    if (!handOff || out_.size() >= kOutgoingLimit) return WriteOut(g);
    post = !write_posted_.exchange(true);
  }
  if (post) {
    std::shared_lock<std::shared_mutex> g(threads_lock_);
    if (data_queue_) {
      data_queue_->PostWrite();
      return true;
    }
    write_posted_ = false;
    g.unlock();
    WriteWaiting();
  }
  return true;
}

void ConnectionImpl::WriteWaiting() {
  write_posted_ = false;
  std::unique_lock<std::mutex> g(out_lock_);
  if (!writing_ && !out_.empty()) WriteOut(g);
}

bool ConnectionImpl::WriteOut(std::unique_lock<std::mutex>& g) {
  writing_ = true;
  writer_ = std::this_thread::get_id();
  std::string bytes;
  std::vector<Written> counts;
  bool ok = true;
  while (!out_.empty()) {
    bytes.swap(out_);
    counts.swap(out_counts_);
    const std::uint64_t generation = out_generation_;
    QVN::TLI::Connection* t = nullptr;
    {
      std::shared_lock<std::shared_mutex> l(transport_lock_);
      t = transport_;
      if (t) t->AddRef();
    }
    out_room_.notify_all();
    g.unlock();
    std::uint32_t r = 6;
    if (t) {
      BytesPacket packet(bytes);
      r = t->Send(&packet);
      t->Release();
    }
    bool broken = false;
    if (r == 0) {
      for (const Written& w : counts) CountSent(w.type, w.bytes);
    } else {
      ok = false;
      {
        std::lock_guard<std::mutex> l(out_lock_);
        broken = out_generation_ == generation;
      }
      // Only the transport these bytes were for is let go. When another one
      // has replaced it meanwhile, what waits now is for that one: go on.
      if (broken) {
        Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() + ": write failed; closing");
        OnBreak(nullptr);
      }
    }
    bytes.clear();
    counts.clear();
    g.lock();
    if (broken) break;
  }
  writing_ = false;
  writer_ = std::thread::id();
  if (out_.empty() && out_.capacity() > kOutgoingKept) std::string().swap(out_);
  out_room_.notify_all();
  return ok;
}

void ConnectionImpl::ClearOutgoing() {
  // out_lock_ held.
  out_.clear();
  out_counts_.clear();
  ++out_generation_;
  out_room_.notify_all();
}

bool ConnectionImpl::SendFragments(const DataQueue::DataMessage& m, std::size_t* offset) {
  const std::size_t fragment = DataQueue::FragmentSize(m.type);
  const std::uint8_t type = static_cast<std::uint8_t>(m.type);
  if (type == kDataRequest) watchdog_.RestartOutgoingPacket(m.context ? m.context : m.seq);
  const std::uint32_t total = static_cast<std::uint32_t>(m.data.size());
  std::size_t next = *offset;
  const bool ok = Emit([&](std::string& out, std::vector<Written>& counts) {
    next = *offset;
    const std::size_t n = std::min(DataQueue::kFragmentsPerWrite, (m.data.size() - next) / fragment + 1);
    out.reserve(out.size() + n * (fragment + 64 + m.name.size() + m.requestName.size()));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t remaining = m.data.size() - next;
      const std::size_t len = std::min(fragment, remaining);
      const bool last = fragment >= remaining;
      const std::size_t before = out.size();
      AppendDataPacket(out, type, m.seq, m.context, m.name, m.data.data() + next, len, last, total,
                       m.requestName, static_cast<std::uint8_t>(m.result));
      counts.push_back({type, static_cast<std::uint32_t>(out.size() - before)});
      next += len;
      if (last) break;
    }
  });
  if (ok) *offset = next;
  return ok;
}

bool ConnectionImpl::SendPacket(Packet* packet) {
  if (!Connected()) return false;
  packet->Save();
  OnSending(packet);
  return Emit([&](std::string& out, std::vector<Written>& counts) {
    out.append(reinterpret_cast<const char*>(packet->GetData()), packet->GetSize());
    counts.push_back({packet->GetType(), packet->GetSize()});
  });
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
      watchdog_.AddOutgoingPacket(packet->GetSequence(), kKeepAliveRequest, std::string());
      break;
    default:
      break;
  }
}

void ConnectionImpl::CountReceived(std::uint8_t type, std::uint32_t n) {
  switch (type) {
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
    default:
      break;
  }
}

void ConnectionImpl::CountSent(std::uint8_t type, std::uint32_t n) {
  switch (type) {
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
        try {
          ReceiveFrame(raw->GetData(), raw->GetSize());
        } catch (const std::exception& e) {
          PeerLog("frame", "session '" + name_ + "' to " + GetRemoteAddress() + ": " + e.what() +
                               "; closing the session");
          OnBreak(nullptr);
        }
        break;
      }
      case kOnOutgoingTimeout: {
        auto* m = static_cast<TimeoutMessage*>(message);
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
        reassembly_.Erase(static_cast<TimeoutMessage*>(message)->seq);
        break;
      case kOnCheckKeepAlive: {
        auto* p = new KeepAliveRequestPacket(generator_->Next());
        SendPacket(p);
        p->Release();
        break;
      }
      case kOnCheckTimeouts:
        tick_pending_ = false;
        reassembly_.TrimSpare();
        send_spare_.Trim();
        watchdog_.CheckOutgoingPackets();
        watchdog_.CheckIncomingPackets();
        if (watchdog_.CheckKeepAlive() == 0) OnCheckKeepAlive();
        break;
      default:
        break;
    }
  } catch (const std::exception& e) {
    Log(*settings_, "session '" + name_ + "': " + e.what());
    OnBreak(nullptr);
  }
}

void ConnectionImpl::FailWaitingRequests() {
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
  watchdog_.Clear();
  reassembly_.Clear();
}

void ConnectionImpl::ReceiveFrame(const unsigned char* data, std::uint32_t size) {
  if (!data || size <= 4) return;
  if (IsDataType(data[4])) {
    DataFragment fragment;
    ReadDataPacket(data, size, &fragment);
    if (!TakesData()) return;
    CountReceived(fragment.type, size);
    HandleData(fragment);
    return;
  }
  Packet* packet = CreatePacket(data, size);
  if (!packet) return;
  struct Releaser {
    Packet* p;
    ~Releaser() { p->Release(); }
  } releaser{packet};
  packet->Load();
  OnTransferPacket(packet);
}

void ConnectionImpl::OnTransferPacket(Packet* packet) {
  CountReceived(packet->GetType(), packet->GetSize());
  // Data packets never come here: ReceiveFrame reads them in place.
  switch (packet->GetType()) {
    case kKeepAliveRequest: {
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

void ConnectionImpl::HandleData(const DataFragment& packet) {
  const std::uint64_t seq = packet.sequence;
  const bool last = packet.last;
  if (last) {
    watchdog_.RemoveIncomingPacket(seq);
  } else {
    watchdog_.AddIncomingPacket(seq, packet.type, packet.name);
  }

  const std::uint64_t id = packet.context ? packet.context : seq;
  const std::string& recipient = packet.name;
  const int type = packet.type;

  if (type == kDataResponse || type == kSimpleData) {
    if (recipient == name_) {
      if (last)
        watchdog_.RemoveOutgoingPacket(id);
      else
        watchdog_.RefreshOutgoingPacket(id);
    }
  }

  // A message of one fragment needs no reassembly: it is copied once, into a
  // buffer kept for the next (the user gets the bytes NUL-terminated, as ever).
  MessageBytes whole;
  const char* bytes;
  std::size_t size = packet.size;
  if (last && !reassembly_.Has(seq)) {
    received_.assign(packet.data ? packet.data : "", packet.size);
    bytes = received_.data();
  } else {
    auto r = reassembly_.Append(seq, packet.data, packet.size);
    if (r != DataBuffer::kAppended) {
      const char* why = r == DataBuffer::kMessageTooLarge ? "a message over the size limit"
                        : r == DataBuffer::kTooManyMessages ? "too many unfinished messages"
                                                            : "too much unfinished data";
      throw std::runtime_error(std::string("the peer sent ") + why);
    }
    if (!last) return;
    whole = reassembly_.TakeBytes(seq);
    bytes = whole.data();
    size = whole.size();
  }
  struct Trim {
    std::string& s;
    MessageBytes& whole;
    DataBuffer& reassembly;
    ~Trim() {
      if (s.capacity() > 64 * 1024) std::string().swap(s);
      if (whole.Capacity() != 0) reassembly.GiveBack(std::move(whole));
    }
  } trim{received_, whole, reassembly_};

  const bool mismatch = size != packet.totalSize;
  if (mismatch) bytes = "";
  const std::uint32_t len = mismatch ? 0 : static_cast<std::uint32_t>(size);
  if (!events_) return;
  switch (type) {
    case kDataRequest:
      events_->OnRequest(this, id, bytes, len, recipient.c_str(), packet.requestName.c_str());
      break;
    case kDataResponse: {
      std::uint32_t result = packet.result;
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
