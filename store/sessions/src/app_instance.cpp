// An application session of the store: its control connection, its log-in check and the
// session thread that starts and ends it.
#include <chrono>
#include <thread>

#include "app_instance_parts.h"
#include "kvdsessions/host_of_address.h"
#include "win/peer_access.h"
#include "win/socket_owner.h"

namespace QVN {
namespace KVD {

using appsession::Quoted;

const char kSecurityGroupPath[] = "/KVD_1.0/Security/";

bool InSecurityGroup(const std::string& path) {
  return path.compare(0, sizeof(kSecurityGroupPath) - 1, kSecurityGroupPath) == 0 ||
         path + "/" == kSecurityGroupPath;
}

class AppInstance::WorkerEvents : public TRANSFERLIB::ServerWorkerEvents {
 public:
  explicit WorkerEvents(AppInstance* owner) : owner_(owner) {}
  void OnRequest(TRANSFERLIB::Connection*, std::uint64_t id, const char* data, std::uint32_t len, const char*,
                 const char* sender) override {
    owner_->inflight_.fetch_add(1);
    owner_->SetRequester(sender);
    owner_->Count([len](AppStatistics& s) { s.CountRequest(len); });
    Packet* p = CreatePacket(data, len, owner_->ControlContext());
    owner_->OnRequest(id, p);
    if (p) p->Release();
    owner_->inflight_.fetch_sub(1);
  }
  void OnResponse(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                  std::uint32_t) override {
    owner_->OnResponse();
  }
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  bool OnAuthorize(TRANSFERLIB::ServerWorker*, const char*, const char*, const char*, std::uint32_t) override {
    return owner_->OnAutorization();
  }

 private:
  AppInstance* owner_;
};

class AppInstance::ClientEventsAdapter : public TRANSFERLIB::ClientEvents {
 public:
  explicit ClientEventsAdapter(AppInstance* owner) : owner_(owner) {}
  void OnRequest(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                 const char*) override {
    owner_->OnNotificationRequest();
  }
  void OnResponse(TRANSFERLIB::Connection*, std::uint64_t id, const char* data, std::uint32_t len, const char*,
                  std::uint32_t result) override {
    if (result == 0) owner_->Count([len](AppStatistics& s) { s.CountNotificationResponse(len); });
    Packet* p = result == 0 ? CreatePacket(data, len, owner_->NotificationContext()) : nullptr;
    owner_->OnNotificationResponse(id, p, result);
    if (p) p->Release();
  }
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(TRANSFERLIB::Client*, std::uint32_t newState, std::uint32_t oldState) override {
    owner_->OnChangeNotificationConnectionState(newState, oldState);
  }

 private:
  AppInstance* owner_;
};

AppInstance::AppInstance(SessionHost* host, const std::string& clientName, std::uint64_t id)
    : host_(host), clientName_(clientName), id_(id) {
  workerEvents_ = std::make_unique<WorkerEvents>(this);
  clientEvents_ = std::make_unique<ClientEventsAdapter>(this);
}

AppInstance::~AppInstance() { Stop(); }

std::string AppInstance::GetInstanceName() {
  std::lock_guard<std::mutex> g(nameLock_);
  return instanceName_;
}

std::string AppInstance::Prefix() { return "Instance \"" + GetInstanceName() + "\": "; }

void AppInstance::Log(std::int32_t level, const std::string& text) {
  if (host_->GetLogLevel() < level) return;
  host_->WriteTrace(level == 4 ? 3 : level, "AppInstance " + text);
}

PacketSecurityContext* AppInstance::ControlContext() { return controlContext_.get(); }
PacketSecurityContext* AppInstance::NotificationContext() { return notifyContext_.get(); }

void AppInstance::InitControlConnection(TRANSFERLIB::ServerWorker* connection,
                                        TRANSFERLIB::ServerWorkerEvents* events) {
  Log(3, "Client " + Quoted(clientName_) + " from " +
             (connection->GetRemoteAddress() ? connection->GetRemoteAddress() : "") + " address connected.");
  control_ = connection;
  controlContext_ = std::make_unique<SecurityContextImpl>(connection);
  connection->AddRef();
  connection->SetEvents(events ? events : workerEvents_.get(), nullptr);
}

bool AppInstance::OnAutorization() {
  const std::string peer = control_ && control_->GetRemoteAddress() ? control_->GetRemoteAddress() : "";
  // One line a second for each source at most: a peer refused again and again
  // gets its refusals counted.
  auto refuse = [&](const std::string& source, const std::string& why) {
    std::string count;
    if (StoreRefusalLog().Admit("application", source, &count))
      Log(0, "Client " + Quoted(clientName_) + " from " + peer + " refused: " + why + count);
    return false;
  };
  const std::string address = "address '" + HostOfAddress(peer) + "'";
  if (!host_->AcceptsRemoteApplications() && control_) {
    if (!IsLoopbackAddress(peer)) return refuse(address, "not a loopback address.");
  }
  if (host_->ChecksApplicationUids() && control_) {
    // The application protocol has no log-in: only the accounts of the allow
    // list may use it. The kernel names the owner of the peer's socket.
    const std::string local = control_->GetLocalAddress() ? control_->GetLocalAddress() : "";
    std::uint32_t uid = 0;
    if (!vxl::TcpPeerUid(local, peer, &uid)) return refuse(address, "the owner of the peer's socket is unknown.");
    if (!vxl::UidAllowed(uid))
      return refuse("uid " + std::to_string(uid), "uid " + std::to_string(uid) + " is not allowed.");
  }
  StartSession();
  return true;
}

// ---- session thread ----

void AppInstance::Post(std::function<void()> task) { session_.Post(std::move(task)); }

void AppInstance::StartSession() {
  started_ = true;
  // Once the queue is closed (the session ended, or it ends itself) it runs
  // the end steps after its last task.
  session_.SetDrainedHook([this] { std::call_once(doneOnce_, [this] { OnDone(); }); });
  session_.Start([this] { OnInit(); });
}

void AppInstance::OnInit() {
  Log(2, "instance initialization for " + Quoted(clientName_) + " client.");
  const std::string remote = control_ && control_->GetRemoteAddress() ? control_->GetRemoteAddress() : "";
  TRANSFERLIB::Client* client = nullptr;
  TRANSFERLIB::Factory* factory = host_->GetTransferFactory();
  std::uint32_t r = factory ? factory->CreateClient(host_->GetServerName().c_str(), clientEvents_.get(), &client,
                                                    nullptr)
                            : std::uint32_t(RC_INITIALIZATION_ERROR);
  if (r != 0 || !client) {
    Log(0, "can't create client! TRANSFERLIB::RC = " + std::to_string(r));
    Post([this] {
      Log(0, Prefix() + "initialization error!");
      session_.Close();
    });
    return;
  }
  {
    std::lock_guard<std::mutex> g(clientLock_);
    notify_ = client;
    notifyContext_ = std::make_unique<SecurityContextImpl>(client);
  }
  {
    std::lock_guard<std::mutex> g(notifyQueueLock_);
    notifyQueueRunning_ = true;
    notifyQueue_.Start();
  }
  r = client->Connect(remote.c_str());
  if (r != 0) {
    Log(0, "can't open client! TRANSFERLIB::RC = " + std::to_string(r));
    Post([this] {
      Log(0, Prefix() + "initialization error!");
      session_.Close();
    });
  }
}

void AppInstance::Stop() {
  // The tasks already queued still run; from a task of the session itself
  // the end steps follow at once.
  session_.CloseAndWait();
  std::call_once(doneOnce_, [this] { OnDone(); });
}

void AppInstance::OnDone() {
  ended_ = true;
  ReleasePendingHandlers();
  UnbindNotifications();
  {
    std::lock_guard<std::mutex> g(notifyQueueLock_);
    notifyQueueStop_ = true;
  }
  // Reports still queued are dropped unsent; the one being sent was released above.
  notifyQueue_.Clear();
  notifyQueue_.CloseAndWait();
  RemoveKeepAlive();
  if (control_) {
    control_->SetEvents(nullptr, nullptr);
    // A request already being served finishes before the connection goes.
    while (inflight_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (controlContext_) controlContext_->Set(nullptr);
    control_->Release();
    control_ = nullptr;
  }
  TRANSFERLIB::Client* client;
  {
    std::lock_guard<std::mutex> g(clientLock_);
    client = notify_;
    notify_ = nullptr;
    if (notifyContext_) notifyContext_->Set(nullptr);
  }
  if (client) {
    client->Disconnect();
    client->Release();
  }
  EndStatistics();
  // A client whose notifications were closed on an overflow ends its session
  // itself, to register again at once: no crash.
  const bool normal = normalDone_ || notifyOverflow_;
  if (normal) SetStatus("Crash", false);
  else OnCrash();
  bool registered;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    registered = !groupPath_.empty();
  }
  if (registered) {
    WriteStoppedOn();
    SetStatus("Active", false);
  }
  // A peer refused before its session started ends without a line: its refusal said it.
  if (!started_) {
  } else if (normal) {
    Log(2, Prefix() + "shutdown.");
  } else {
    Log(0, Prefix() + "unexpected shutdown!");
  }
  initialised_ = false;
}

}  // namespace KVD
}  // namespace QVN
