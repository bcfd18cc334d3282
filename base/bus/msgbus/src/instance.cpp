// The bus instance: registration with the store, the control session, the
// notifications server the store connects back to, and reconnection.
#include "instance.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "database_manager.h"
#include "group.h"
#include "keep_alive_manager.h"
#include "kvd_watcher.h"
#include "trace_manager.h"
#include "value.h"
#include "variable.h"

namespace QVN {
namespace MB {

namespace {

// Registers the application with the store over two connections: a client session that carries
// requests, and a server the store connects back to with notifications. Responses are matched by
// sequence number and either end a registration wait or go to the services' pending requests.
// reg_m_ and reg_cv_ guard the handshake state, open_m_ serialises opening and closing, and two
// shared locks guard the senders. When an accepted registration loses either connection, a message
// makes the queue thread close both and register again. Unregister is final: the instance cannot
// register afterwards.
constexpr const char* kDefaultAddress = "127.0.0.1:2055";
// How long a registration waits for the store to connect back, and for its
// answer to the done request.
constexpr std::chrono::seconds kConnectBackLimit(30);
constexpr std::chrono::seconds kDoneLimit(10);

std::string HostOf(const std::string& address) {
  const auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string ExecutablePath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  // readlink writes no terminator, so the string is built from the returned length; a failure
  // gives an empty string.
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

std::string CurrentDirectory() {
  char buf[PATH_MAX + 1];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

class ReconnectMessage : public CMessage {
 public:
  ReconnectMessage() : CMessage(InstanceImpl::kReconnectMessage, 2) {}
};

class OnChangeValueMessage : public CMessage {
 public:
  OnChangeValueMessage(VariableImpl* v, ValueImpl* n, ValueImpl* o)
      : CMessage(InstanceImpl::kChangeValueMessage, 2), variable(v), newValue(n), oldValue(o) {}
  // References, because the message may wait in the queue after the cache has let go of the
  // variable or the values.
  Ref<VariableImpl> variable;
  Ref<ValueImpl> newValue, oldValue;
};

class OnCreateGroupMessage : public CMessage {
 public:
  explicit OnCreateGroupMessage(GroupImpl* g) : CMessage(InstanceImpl::kCreateGroupMessage, 2), group(g) {}
  Ref<GroupImpl> group;
};

class OnRemoveGroupMessage : public CMessage {
 public:
  OnRemoveGroupMessage(GroupImpl* p, GroupImpl* g)
      : CMessage(InstanceImpl::kRemoveGroupMessage, 2), parent(p), group(g) {}
  Ref<GroupImpl> parent, group;
};

}  // namespace

// ---- instance ----

InstanceImpl::InstanceImpl(TRANSFERLIB::Factory* factory)
    : CQueueThread("msgbus"), factory_(factory), address_(kDefaultAddress), client_events_(this),
      worker_events_(this) {
  if (factory_) factory_->AddRef();
  // The environment replaces the default address, and the choice holds for later reconnects too.
  if (const char* env = std::getenv("KVD_LOCAL_ADDRESS")) address_ = env;
}

InstanceImpl::~InstanceImpl() {
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // Ends a wait in WaitReg, including one without a time limit, before the thread is stopped and
    // open_m_ is taken.
    aborting_ = true;
  }
  reg_cv_.notify_all();
  if (IsStarted() && !IsOwnThread()) Stop();
  {
    std::lock_guard<std::mutex> g(open_m_);
    CloseConnections();
  }
  if (info_) info_->Release();
  if (factory_) factory_->Release();
}

void InstanceImpl::SetServices(KeepAliveManagerImpl* ka, DataBaseManagerImpl* db, TraceManagerImpl* trace,
                               KVDWatcherImpl* watcher) {
  // Registered: the references it holds stay (and a reconnect that waits for
  // the store is not waited for).
  if (holds_services_) return;
  std::lock_guard<std::mutex> g(open_m_);
  // Register may have taken its references while this call waited for the lock, so the check is
  // repeated. The pointers stored below carry no reference until Register adds them.
  if (holds_services_) return;
  ka_ = ka;
  db_ = db;
  trace_ = trace;
  watcher_ = watcher;
}

std::string InstanceImpl::ApplicationCode() {
  std::lock_guard<std::mutex> g(reg_m_);
  return app_code_;
}

bool InstanceImpl::Registered() {
  std::lock_guard<std::mutex> g(reg_m_);
  return info_ != nullptr;
}

// Waits until the predicate holds, with g locking reg_m_. A limit of zero means no limit. The
// result is false after a timeout, and also on abort even if the predicate holds, so a caller that
// gets true may go on.
template <class Pred>
bool InstanceImpl::WaitReg(std::unique_lock<std::mutex>& g, Pred pred, std::chrono::milliseconds limit) {
  auto full = [&] { return aborting_ || pred(); };
  if (limit.count() > 0) {
    reg_cv_.wait_for(g, limit, full);
  } else {
    reg_cv_.wait(g, full);
  }
  return !aborting_ && pred();
}

std::uint32_t InstanceImpl::Register(const char* name, std::uint32_t major, std::uint32_t minor,
                                     std::uint32_t revision, std::uint32_t build) {
  if (!name || !*name) return 1;
  std::lock_guard<std::mutex> open(open_m_);
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // A set info_ means already registered, and unregistered_ is never cleared, so an instance
    // that has left the store does not come back.
    if (info_ || unregistered_ || !factory_) return 7;
  }
  // The references are taken once: a new try after a refused registration finds them held and does
  // not add more.
  if (!holds_services_) {
    if (!ka_ || !db_ || !trace_ || !watcher_) return 7;
    ka_->AddRef();
    db_->AddRef();
    trace_->AddRef();
    watcher_->AddRef();
    holds_services_ = true;
  }
  name_ = name;
  version_[0] = major;
  version_[1] = minor;
  version_[2] = revision;
  version_[3] = build;
  Start();
  if (!OpenAndRegister()) {
    CloseConnections();  // nothing of a refused registration keeps listening
    return 7;
  }
  // The registration stays in place when this step fails; Unregister is what ends it.
  const std::uint32_t r = db_->Start();
  if (r != 0) return r;
  trace_->Start(db_);
  return 0;
}

InstanceInfo* InstanceImpl::GetInstanceInfo() {
  std::lock_guard<std::mutex> g(reg_m_);
  if (info_) info_->AddRef();
  return info_;
}

// Runs one whole attempt: connect, wait for the store to connect back, send the init request, then
// publish the senders. The caller holds open_m_. A false return may leave connections open, which
// the caller or the next attempt closes through CloseConnections.
bool InstanceImpl::OpenAndRegister() {
  CloseConnections();  // what an earlier failed attempt left open
  TRANSFERLIB::Client* client = nullptr;
  TRANSFERLIB::Server* server = nullptr;
  if (factory_->CreateClient(name_.c_str(), &client_events_, &client, &statistics_) != 0 || !client) return false;
  if (factory_->CreateServer(name_.c_str(), this, &server, &statistics_) != 0 || !server) {
    // The members do not own the client yet, so CloseConnections would not find it.
    client->Release();
    return false;
  }
  {
    // The flags are cleared in the same locked step that installs the new client, and before
    // Connect, so no event of the new session can be wiped out.
    std::lock_guard<std::mutex> g(reg_m_);
    client_ = client;
    server_ = server;
    control_handshaked_ = listening_ = listen_failed_ = false;
    control_connected_ = notifications_connected_ = init_accepted_ = init_answered_ = false;
    done_answered_ = control_lost_ = connect_failed_ = false;
    init_seq_ = done_seq_ = 0;
    control_remote_host_ = HostOf(address_);
  }
  // Called without reg_m_, which the state callback takes.
  if (client->Connect(address_.c_str()) != 0) return false;
  // The notifications server is started by the state callback as soon as
  // the store answers the handshake: the store connects back the moment it
  // accepts the login, possibly before the Authorized state reaches us.
  {
    std::unique_lock<std::mutex> g(reg_m_);
    // A failed connect ends a first registration but not a reconnect, which goes on waiting for
    // the store to return. A session that came up while the notifications server could not listen
    // also counts as a failure.
    if (!WaitReg(
            g, [&] { return control_connected_ || control_lost_ || (connect_failed_ && !reconnecting_); },
            std::chrono::milliseconds(0)) ||
        !control_connected_ || control_lost_ || !listening_)
      return false;
  }
  TRANSFERLIB::ServerWorker* worker = nullptr;
  {
    std::unique_lock<std::mutex> g(reg_m_);
    if (!WaitReg(g, [&] { return notifications_connected_ || control_lost_; }, kConnectBackLimit) ||
        !notifications_connected_ || control_lost_)
      return false;
  }
  {
    std::lock_guard<std::mutex> w(workers_m_);
    // Read again under its own lock: the worker may have disconnected since the wait ended.
    worker = notifications_worker_;
    if (!worker) return false;
    control_context_.Set(client);
    notifications_context_.Set(worker);
  }
  const auto paths = KVD::MakeRegistrationPaths(ExecutablePath(), CurrentDirectory());
  KVD::InitRequestPacket init(static_cast<std::uint32_t>(::getpid()), static_cast<int>(version_[0]),
                              static_cast<int>(version_[1]), static_cast<int>(version_[2]), version_[3], paths);
  if (!init.Write()) return false;
  {
    // Held across the send, because the response callback takes the same lock: even an answer that
    // arrives at once is compared with init_seq_ after it has been stored.
    std::unique_lock<std::mutex> g(reg_m_);
    std::uint64_t seq = 0;
    const auto& buf = init.GetBuffer();
    if (client->SendRequest(buf.data(), static_cast<std::uint32_t>(buf.size()), "KVD", name_.c_str(), &seq) != 0 ||
        seq == 0)
      return false;
    init_seq_ = seq;
    if (!WaitReg(g, [&] { return init_answered_ || control_lost_; }, std::chrono::milliseconds(0)) ||
        !init_accepted_ || control_lost_)
      return false;
    // A reconnect replaces the earlier info, since the store may give another application code
    // this time. Callers that hold the old object keep their own reference.
    if (info_) info_->Release();
    info_ = new InstanceInfoImpl(name_, app_code_, version_);
  }
  {
    // The senders are published last, so until the store has accepted the registration SendControl
    // returns 0 instead of sending.
    std::unique_lock<std::shared_mutex> c(control_lock_);
    control_sender_ = client;
  }
  {
    std::unique_lock<std::shared_mutex> n(notifications_lock_);
    notifications_sender_ = worker;
  }
  return true;
}

// The caller holds open_m_. The order matters: the senders are cleared first, which waits for
// sends in progress, then the members are detached under their locks, and then the connections are
// stopped and released with no lock of ours but open_m_ held, as their callbacks take the others.
// A callback that comes late finds no matching client or worker and returns, so closing on purpose
// starts no reconnect and a worker is released once.
void InstanceImpl::CloseConnections() {
  {
    std::unique_lock<std::shared_mutex> n(notifications_lock_);
    notifications_sender_ = nullptr;
  }
  {
    std::unique_lock<std::shared_mutex> c(control_lock_);
    control_sender_ = nullptr;
  }
  TRANSFERLIB::Client* client;
  TRANSFERLIB::Server* server;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    client = client_;
    server = server_;
    client_ = nullptr;
    server_ = nullptr;
    control_handshaked_ = listening_ = listen_failed_ = false;
    control_connected_ = notifications_connected_ = false;
  }
  std::set<TRANSFERLIB::ServerWorker*> workers;
  {
    std::lock_guard<std::mutex> w(workers_m_);
    workers.swap(workers_);
    notifications_worker_ = nullptr;
  }
  for (auto* w : workers) {
    w->SetEvents(nullptr, nullptr);
    w->Release();
  }
  if (server) {
    server->Stop();
    server->Release();
  }
  if (client) {
    client->Disconnect();
    client->Release();
  }
  control_context_.Set(nullptr);
  notifications_context_.Set(nullptr);
}

// Fails the requests still pending in the three services, so threads blocked on an answer from a
// closed session return.
void InstanceImpl::ReleaseAllWaiters() {
  if (ka_) ka_->pending().FailAll();
  if (db_) db_->pending().FailAll();
  if (trace_) trace_->pending().FailAll();
}

std::uint32_t InstanceImpl::Unregister() {
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // A second call finds the flag set and returns 0 without waiting for the first to finish.
    if (unregistered_) return 0;
    unregistered_ = true;
    reconnecting_ = false;
    aborting_ = true;  // ends a reconnect attempt that waits for the store
  }
  reg_cv_.notify_all();
  const bool started = IsStarted();
  if (started) Stop(true);
  std::unique_lock<std::mutex> open(open_m_);
  bool registered;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // The abort has served its purpose by now; left set, it would end the wait for the done answer
    // below at once.
    aborting_ = false;
    // Already false when the session was lost, and then no done request is sent.
    registered = init_accepted_;
  }
  if (registered) {
    KVD::DoneRequestPacket done;
    std::shared_lock<std::shared_mutex> c(control_lock_);
    if (control_sender_ && done.Write()) {
      // Taken before the send for the same reason as with the init request: the answer must not be
      // looked at before done_seq_ is stored.
      std::unique_lock<std::mutex> g(reg_m_);
      std::uint64_t seq = 0;
      const auto& buf = done.GetBuffer();
      if (control_sender_->SendRequest(buf.data(), static_cast<std::uint32_t>(buf.size()), "KVD", name_.c_str(),
                                       &seq) == 0 &&
          seq != 0) {
        done_seq_ = seq;
        // An answer of the wrong type also sets done_seq_ to 0 and so ends the wait. The outcome
        // is not checked: the shutdown goes on after an answer, a loss or the time limit.
        WaitReg(g, [&] { return done_answered_ || control_lost_ || done_seq_ == 0; }, kDoneLimit);
      }
    }
  }
  ReleaseAllWaiters();
  if (holds_services_) {
    db_->Stop();
    trace_->Stop();
  }
  {
    std::lock_guard<std::mutex> g(reg_m_);
    if (info_) info_->Release();
    info_ = nullptr;
  }
  CloseConnections();
  {
    std::lock_guard<std::mutex> g(reg_m_);
    init_accepted_ = init_answered_ = done_answered_ = false;
    init_seq_ = done_seq_ = 0;
  }
  if (started) {
    // A reconnect attempt on the queue thread may be waiting for this lock:
    // it sees the unregistration and ends, then the thread takes its stop.
    open.unlock();
    Join();
    open.lock();
    // Events that came after the stop are dropped here: they hold references
    // to this instance's groups and variables, which would keep it alive.
    while (GetQueue().Count() > 0) {
      CMessage* m = GetQueue().Pop();  // never waits while messages are queued
      if (m) m->Release();
    }
  }
  // The services are let go last, after the join, since a reconnect on the queue thread uses these
  // pointers.
  if (holds_services_) {
    holds_services_ = false;
    ka_->Release();
    db_->Release();
    trace_->Release();
    watcher_->Release();
    ka_ = nullptr;
    db_ = nullptr;
    trace_ = nullptr;
    watcher_ = nullptr;
  }
  return 0;
}

// ---- sending ----

std::uint64_t InstanceImpl::SendControl(KVD::Packet& packet) {
  if (!packet.Write()) return 0;
  // Shared, so several threads can send at a time, while CloseConnections needs the lock
  // exclusively and cannot release the client in the middle of a send. A result of 0 means that
  // nothing is waiting for an answer.
  std::shared_lock<std::shared_mutex> c(control_lock_);
  if (!control_sender_) return 0;
  std::uint64_t seq = 0;
  const auto& buf = packet.GetBuffer();
  if (control_sender_->SendRequest(buf.data(), static_cast<std::uint32_t>(buf.size()), "KVD", name_.c_str(),
                                   &seq) != 0)
    return 0;
  return seq;
}

std::uint64_t InstanceImpl::SubscribeKeepAlive(std::uint32_t seconds) {
  // The interval travels in 16 bits, so seconds must not exceed 65535.
  KVD::KeepAliveSubscribeRequestPacket p(static_cast<std::uint16_t>(seconds));
  return SendControl(p);
}
std::uint64_t InstanceImpl::UnsubscribeKeepAlive() {
  KVD::KeepAliveUnsubscribeRequestPacket p;
  return SendControl(p);
}
std::uint64_t InstanceImpl::GetValue(const std::string& path) {
  KVD::GetValueRequestPacket p(path);
  return SendControl(p);
}
std::uint64_t InstanceImpl::GetGroupsList(const std::string& path) {
  KVD::GetGroupsListRequestPacket p(path);
  return SendControl(p);
}
std::uint64_t InstanceImpl::SetValue(const std::string& path, const ValueImpl& value, std::uint32_t attributes) {
  KVD::SetValueRequestPacket p(&control_context_, path, attributes);
  if (!value.ToPacket(p)) return 0;
  return SendControl(p);
}
std::uint64_t InstanceImpl::SetValues(const std::vector<std::pair<std::string, const ValueImpl*>>& values,
                                      std::uint32_t attributes) {
  // The first value is the packet's own and the rest are added to it, hence the limit of kMaxMore
  // + 1: three values make one packet with two additions. If one of them cannot be written,
  // nothing is sent.
  if (values.empty() || values.size() > KVD::SetValueRequestPacket::kMaxMore + 1) return 0;
  KVD::SetValueRequestPacket p(&control_context_, values.front().first, attributes);
  if (!values.front().second->ToPacket(p)) return 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    KVD::ValuePacket more(&control_context_, attributes);
    if (!values[i].second->ToPacket(more) || !p.AddMore(values[i].first, more)) return 0;
  }
  return SendControl(p);
}
std::uint64_t InstanceImpl::BindNotifications(const std::string& path) {
  KVD::NotificationsSubscribeRequestPacket p(path);
  return SendControl(p);
}
std::uint64_t InstanceImpl::UnbindNotifications(const std::string& path) {
  KVD::NotificationsUnsubscribeRequestPacket p(path);
  return SendControl(p);
}
std::uint64_t InstanceImpl::SendTrace(std::uint64_t time, std::uint32_t level, const std::string& text) {
  KVD::SendTraceRequestPacket p(time, static_cast<int>(level), text);
  return SendControl(p);
}

void InstanceImpl::Answer(std::uint64_t seq, KVD::Packet& packet) {
  if (!packet.Write()) return;
  std::shared_lock<std::shared_mutex> n(notifications_lock_);
  // Without a notifications session the answer is dropped; the session that asked is gone or not
  // yet published.
  if (!notifications_sender_) return;
  const auto& buf = packet.GetBuffer();
  notifications_sender_->SendResponse(seq, buf.data(), static_cast<std::uint32_t>(buf.size()),
                                      notifications_requester_.c_str(), 0);
}

void InstanceImpl::PostChangeValue(VariableImpl* variable, ValueImpl* newValue, ValueImpl* oldValue) {
  // Queued, so the listeners run on the queue thread and the calling thread does not wait for
  // them.
  Push(new OnChangeValueMessage(variable, newValue, oldValue));
}
void InstanceImpl::PostCreateGroup(GroupImpl* group) { Push(new OnCreateGroupMessage(group)); }
void InstanceImpl::PostRemoveGroup(GroupImpl* parent, GroupImpl* group) {
  Push(new OnRemoveGroupMessage(parent, group));
}

// ---- control events ----

void InstanceImpl::OnControlResponse(TRANSFERLIB::Connection* c, std::uint64_t seq, const std::string& data,
                                     std::uint32_t status) {
  {
    std::lock_guard<std::mutex> g(reg_m_);
    if (c != static_cast<TRANSFERLIB::Connection*>(client_)) return;  // an old session
  }
  // A failed status gives a null packet, which is still matched by sequence number below so that
  // the waiting caller is woken.
  KVD::Packet* packet = status == 0 ? KVD::CreatePacket(data, &control_context_) : nullptr;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    bool wake = false;
    // The registration's own answers are picked out first. Zero means that none is awaited, so it
    // must not match.
    if (seq == init_seq_ && init_seq_ != 0) {
      if (packet && packet->GetType() == KVD::INIT_RESPONSE) {
        auto* p = static_cast<KVD::InitResponsePacket*>(packet);
        init_accepted_ = p->GetAccepted();
        app_code_ = p->GetInstanceName();
      } else {
        init_accepted_ = false;
      }
      init_answered_ = true;
      init_seq_ = 0;  // one answer only
      wake = true;
    } else if (seq == done_seq_ && done_seq_ != 0) {
      done_answered_ = packet && packet->GetType() == KVD::DONE_RESPONSE;
      done_seq_ = 0;
      wake = true;
    }
    if (wake) {
      reg_cv_.notify_all();
      if (packet) packet->Release();
      return;
    }
  }
  // A failed or unreadable answer ends its caller's wait at once.
  const bool ka = ka_ && ka_->pending().Route(seq, packet);
  // The services are tried in turn until one recognises the sequence number. reg_m_ is no longer
  // held here.
  const bool db = !ka && db_ && db_->pending().Route(seq, packet);
  if (!ka && !db && trace_) trace_->pending().Route(seq, packet);
  if (packet) packet->Release();
}

void InstanceImpl::OnControlState(TRANSFERLIB::Client* client, std::uint32_t newState) {
  bool reconnect = false;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // Events of a client that CloseConnections has already detached are ignored.
    if (client != client_) return;
    switch (newState) {
      case TRANSFERLIB::Handshaked:
        control_handshaked_ = true;
        // The peer actually reached replaces the configured address, which may be a host name;
        // OnPeerCheck compares the connecting store with this value.
        control_remote_host_ = HostOf(client->GetRemoteAddress() ? client->GetRemoteAddress() : address_);
        ListenForStoreLocked(client);
        break;
      case TRANSFERLIB::Authorized:
        control_handshaked_ = control_connected_ = true;
        control_remote_host_ = HostOf(client->GetRemoteAddress() ? client->GetRemoteAddress() : address_);
        ListenForStoreLocked(client);  // already listening unless the handshake went unseen
        break;
      case TRANSFERLIB::ConnectFailed:
        connect_failed_ = true;
        break;
      case TRANSFERLIB::AuthorizationFailed:
        control_lost_ = true;  // the store refused us: the registration ends
        break;
      case TRANSFERLIB::Disconnected:
        control_lost_ = true;
        notifications_lost_ = false;  // the store itself is gone (or leaves us)
        // Just an accepted registration reconnects; a loss during a first attempt is seen by
        // OpenAndRegister through control_lost_. Clearing init_accepted_ keeps a later loss event
        // from queueing a second message.
        if (init_accepted_ && info_ && !unregistered_) {
          init_accepted_ = false;
          reconnecting_ = true;
          reconnect = true;
        }
        break;
      default:
        return;
    }
  }
  reg_cv_.notify_all();
  if (newState == TRANSFERLIB::Disconnected) {
    // Nothing more comes on this session: every waiting caller ends now.
    ReleaseAllWaiters();
  }
  // Pushed after the lock is released, for the queue thread to handle: reconnecting closes the
  // very client whose callback this is.
  if (reconnect) Push(new ReconnectMessage());
}

void InstanceImpl::ListenForStoreLocked(TRANSFERLIB::Client* client) {
  // Under reg_m_, so CloseConnections either takes a server that already
  // listens (and stops it) or has taken it and left none to start.
  if (listening_ || listen_failed_ || !server_) return;
  // The server listens on the local address of the control session, the one through which this
  // host reached the store.
  const std::string local = client->GetLocalAddress() ? client->GetLocalAddress() : "";
  if (server_->Start(local.c_str()) == 0) {
    listening_ = true;
  } else {
    // Not tried again in this session; OpenAndRegister sees listening_ unset and fails the
    // attempt.
    listen_failed_ = true;
  }
}

// ---- notifications side ----

void InstanceImpl::OnConnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker) {
  {
    std::lock_guard<std::mutex> w(workers_m_);
    // A worker reported twice is already held, and a second reference would never be released.
    if (!workers_.insert(worker).second) return;
    worker->AddRef();
  }
  worker->SetEvents(&worker_events_, &statistics_);
}

void InstanceImpl::OnDisconnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker, std::uint32_t) {
  bool ours = false;
  {
    std::lock_guard<std::mutex> w(workers_m_);
    auto it = workers_.find(worker);
    // CloseConnections has taken the worker and releases it itself.
    if (it == workers_.end()) return;
    workers_.erase(it);
    if (worker == notifications_worker_) {
      notifications_worker_ = nullptr;
      ours = true;
    }
  }
  if (ours) {
    std::unique_lock<std::shared_mutex> n(notifications_lock_);
    // Compared first, since a newer session may have published its own worker by now.
    if (notifications_sender_ == worker) notifications_sender_ = nullptr;
  }
  worker->SetEvents(nullptr, nullptr);
  worker->Release();
  if (!ours) return;
  // Without its notifications this registration would miss changes for
  // good (the store closes them when this application falls too far
  // behind): it registers again and reads its settings anew.
  bool reconnect = false;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    if (init_accepted_ && info_ && !unregistered_ && !reconnecting_) {
      init_accepted_ = false;
      reconnecting_ = true;
      // Tells Reconnect that the store itself is still there, so the watcher is not told that it
      // went down.
      notifications_lost_ = true;
      reconnect = true;
    }
  }
  if (reconnect) Push(new ReconnectMessage());
}

bool InstanceImpl::OnPeerCheck(TRANSFERLIB::ServerWorker* worker, const char* peer) {
  if (!peer || std::string(peer) != "KVD") return false;
  std::string remote = worker->GetRemoteAddress() ? worker->GetRemoteAddress() : "";
  std::lock_guard<std::mutex> g(reg_m_);
  // Only the store this instance registers with: the host of the control
  // session's peer, once that session is handshaked (the store connects back
  // when it accepts our login, which may be before we see the acceptance)
  // and while it stands, and only while no notifications session is open.
  if (!control_handshaked_ || !listening_ || control_lost_ || notifications_connected_) return false;
  if (HostOf(remote) != control_remote_host_) return false;
  {
    // Here workers_m_ is taken while reg_m_ is held, so code that holds workers_m_ must not ask
    // for reg_m_: the two threads could then block each other.
    std::lock_guard<std::mutex> w(workers_m_);
    if (!workers_.count(worker)) return false;
    notifications_worker_ = worker;
  }
  notifications_connected_ = true;
  reg_cv_.notify_all();
  return true;
}

void InstanceImpl::OnNotificationRequest(TRANSFERLIB::Connection* c, std::uint64_t seq, const std::string& data,
                                         const char* sender) {
  {
    std::lock_guard<std::mutex> w(workers_m_);
    // Requests are served from the one worker that passed OnPeerCheck; those of other connections
    // are ignored.
    if (c != static_cast<TRANSFERLIB::Connection*>(notifications_worker_)) return;
  }
  {
    // One requester per session: the store that connected back.
    std::unique_lock<std::shared_mutex> n(notifications_lock_);
    notifications_requester_ = sender ? sender : "";
  }
  // Password values in a notification were encrypted for this session.
  KVD::Packet* packet = KVD::CreatePacket(data, &notifications_context_);
  if (!packet) {
    // Unreadable: a failed answer, so the store does not wait for one.
    std::shared_lock<std::shared_mutex> n(notifications_lock_);
    if (notifications_sender_)
      notifications_sender_->SendResponse(seq, "", 0, notifications_requester_.c_str(), 1);
    return;
  }
  switch (packet->GetType()) {
    case KVD::KEEP_ALIVE_REQUEST: {
      KVD::KeepAliveResponsePacket answer(ka_ ? ka_->Verdict() : true);
      Answer(seq, answer);
      break;
    }
    case KVD::ON_CHANGING_NOTIFICATION_REQUEST: {
      // The store waits for this verdict, so the listeners are asked here and not through the
      // queue. Without a database manager the change is accepted.
      const bool accept = db_ ? db_->OnChanging(static_cast<KVD::EventPacket*>(packet)) : true;
      KVD::OnChangingNotificationResponsePacket answer(accept);
      Answer(seq, answer);
      break;
    }
    case KVD::ON_CHANGE_NOTIFICATION_REQUEST: {
      // Handled before the answer goes out, so the store hears back once the change has been taken
      // in.
      if (db_) db_->OnChange(static_cast<KVD::EventPacket*>(packet));
      KVD::OnChangeNotificationResponsePacket answer;
      Answer(seq, answer);
      break;
    }
    default:
      break;
  }
  packet->Release();
}

// ---- queue thread ----

void InstanceImpl::OnMessage(CMessage* message) {
  switch (message->GetId()) {
    case kReconnectMessage:
      Reconnect();
      break;
    case kChangeValueMessage: {
      auto* m = static_cast<OnChangeValueMessage*>(message);
      m->variable->DeliverChange(m->oldValue.get(), m->newValue.get());
      break;
    }
    case kCreateGroupMessage: {
      auto* m = static_cast<OnCreateGroupMessage*>(message);
      // Starts at the new group itself and climbs, whereas a removal starts at the parent of the
      // removed group.
      m->group->TellCreate(m->group.get());
      break;
    }
    case kRemoveGroupMessage: {
      auto* m = static_cast<OnRemoveGroupMessage*>(message);
      m->parent->TellRemove(m->parent.get(), m->group->name());
      break;
    }
    default:
      break;
  }
}

void InstanceImpl::Reconnect() {
  std::unique_lock<std::mutex> open(open_m_);
  bool storeLost;
  {
    std::lock_guard<std::mutex> g(reg_m_);
    // A message left over from an outage that is already mended, or one that comes after
    // Unregister, does nothing.
    if (!reconnecting_ || unregistered_) return;
    storeLost = !notifications_lost_;
    notifications_lost_ = false;
  }
  CloseConnections();
  ReleaseAllWaiters();
  // Reconnect runs again after each failed attempt; store_alive_ lets the watcher hear of the
  // outage once.
  if (storeLost && store_alive_) {
    store_alive_ = false;
    if (watcher_) watcher_->NotifyDown();
  }
  if (!OpenAndRegister()) {
    {
      std::lock_guard<std::mutex> g(reg_m_);
      if (!reconnecting_ || unregistered_) return;
    }
    // Given up before the pause, so that Unregister can go ahead meanwhile.
    open.unlock();
    // Each try is a new message instead of a loop, so other queued messages get their turn between
    // tries. The sleep keeps tries that fail at once about a second apart.
    Push(new ReconnectMessage());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return;
  }
  {
    std::lock_guard<std::mutex> g(reg_m_);
    reconnecting_ = false;
  }
  open.unlock();
  if (ka_ && ka_->subscribed()) ka_->Resubscribe();
  if (db_) {
    // The values are saved before the cache is dropped, because Resynchronise needs them to find
    // what changed during the outage. If a variable held 1 and the store now has 2, its listeners
    // are told; if it still has 1, they are not.
    const auto held = db_->CachedValues();
    db_->DropCachedValues();
    db_->Resume();
    db_->Resynchronise(held);
  }
  // Told last, when subscriptions and values are restored, and just when the watcher heard of a
  // loss before. A lost notifications session alone leaves store_alive_ set and passes
  // unannounced.
  if (!store_alive_) {
    store_alive_ = true;
    if (watcher_) watcher_->NotifyAlive();
  }
}

}  // namespace MB
}  // namespace QVN
