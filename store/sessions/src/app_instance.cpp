#include <chrono>
#include <ctime>
#include <shared_mutex>

#include "kvdinstances/instance.h"
#include "kvdsessions/host_of_address.h"
#include "kvdsessions/sessions.h"
#include "kvdtrace/trace_logger.h"
#include "win/peer_access.h"
#include "win/socket_owner.h"

namespace QVN {
namespace KVD {

const char kSecurityGroupPath[] = "/KVD_1.0/Security/";

bool InSecurityGroup(const std::string& path) {
  return path.compare(0, sizeof(kSecurityGroupPath) - 1, kSecurityGroupPath) == 0 ||
         path + "/" == kSecurityGroupPath;
}

namespace {

using SharedTree = boost::shared_lock<TreeMutex>;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Change reports waiting for one client at most.
constexpr std::size_t kMaxQueuedChangeReports = 1024;

std::uint64_t NowSeconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

std::string EntityPrefix(const std::string& path) { return "entity \"" + path; }

// Copies a variable's value into a value section (caller holds the variable's
// lock). Without `secret` a Password value goes with its type and no text.
void CopyValue(Variable& v, ValuePacket& out, bool withAttributes, bool secret) {
  if (withAttributes) out.SetAttributes(v.GetAttributes());
  switch (v.GetValueType()) {
    case VT_INT32: { std::int32_t x = 0; v.GetInt32(x); out.SetInt32(x); break; }
    case VT_INT64: { std::int64_t x = 0; v.GetInt64(x); out.SetInt64(x); break; }
    case VT_UINT32: { std::uint32_t x = 0; v.GetUInt32(x); out.SetUInt32(x); break; }
    case VT_UINT64: { std::uint64_t x = 0; v.GetUInt64(x); out.SetUInt64(x); break; }
    case VT_FLOAT: { float x = 0; v.GetFloat(x); out.SetFloat(x); break; }
    case VT_DOUBLE: { double x = 0; v.GetDouble(x); out.SetDouble(x); break; }
    case VT_STRING: { std::string x; v.GetString(x); out.SetString(x); break; }
    case VT_BOOLEAN: { std::uint8_t x = 0; v.GetBoolean(x); out.SetBoolean(x != 0); break; }
    case VT_TIME: { std::uint64_t x = 0; v.GetTime(x); out.SetTime(x); break; }
    case VT_BINARY: { std::string x; v.GetBinary(x); out.SetBinary(x); break; }
    case VT_PASSWORD: {
      std::string x;
      if (secret) v.GetPassword(x);
      out.SetPassword(x);
      break;
    }
    default: out.ClearValue(); break;
  }
}

// Sets the section's value on the variable (caller holds the variable's lock exclusively).
std::uint32_t ApplyValue(Variable& v, const ValuePacket& in, void* source) {
  switch (in.GetValueType()) {
    case VT_INT32: return v.SetInt32(in.GetInt32(), source, 0);
    case VT_INT64: return v.SetInt64(in.GetInt64(), source, 0);
    case VT_UINT32: return v.SetUInt32(in.GetUInt32(), source, 0);
    case VT_UINT64: return v.SetUInt64(in.GetUInt64(), source, 0);
    case VT_FLOAT: return v.SetFloat(in.GetFloat(), source, 0);
    case VT_DOUBLE: return v.SetDouble(in.GetDouble(), source, 0);
    case VT_STRING: return v.SetString(in.GetString(), source, 0);
    case VT_BOOLEAN: return v.SetBoolean(in.GetBoolean() ? 1 : 0, source, 0);
    case VT_TIME: return v.SetTime(in.GetTime(), source, 0);
    case VT_BINARY: return v.SetBinary(in.GetBinary(), source, 0);
    case VT_PASSWORD: return v.SetPassword(in.GetPassword(), source, 0);
    default: return RC_INVALID_PARAMETER;
  }
}

std::uint64_t SourceId(void* source) { return SourceIdOf(source); }

}  // namespace

// A request on the notification connection waiting for its answer.
struct AppInstance::Handler {
  bool changing = true;
  bool done = false;
  std::uint32_t result = RC_INVALID_OPERATION;
  std::mutex m;
  std::condition_variable cv;
  void OnAnswer(Packet* p) {
    std::lock_guard<std::mutex> g(m);
    if (changing) {
      if (!p) result = RC_OK;
      else if (p->GetType() == ON_CHANGING_NOTIFICATION_RESPONSE)
        result = static_cast<OnChangingNotificationResponsePacket*>(p)->GetAccept() ? RC_OK : RC_ACCESS_DENIED;
      else result = RC_OK;
    }
    done = true;
    cv.notify_all();
  }
  // False when the wait ran out.
  bool Wait(std::uint32_t ms) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
  }
};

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

// ---- requests ----

void AppInstance::SetRequester(const char* sender) {
  std::lock_guard<std::mutex> g(requesterLock_);
  requester_ = sender ? sender : "";
}

std::string AppInstance::Requester() {
  std::lock_guard<std::mutex> g(requesterLock_);
  return requester_;
}

void AppInstance::Answer(std::uint64_t seq, Packet& p, bool crashOnFailure) {
  std::uint32_t r = 1;
  if (p.Write() && control_) {
    const std::string& b = p.GetBuffer();
    const auto size = static_cast<std::uint32_t>(b.size());
    r = control_->SendResponse(seq, b.data(), size, Requester().c_str(), 0);
    if (r == 0) Count([size](AppStatistics& s) { s.CountResponse(size); });
  }
  if (r != 0) {
    Log(0, Prefix() + "can't send response! TRANSFERLIB::RC = " + std::to_string(r) +
               " work connection: Destination = " + (control_ && control_->GetPeerName() ? control_->GetPeerName() : ""));
    if (crashOnFailure) OnCrash();
  }
}

void AppInstance::OnRequest(std::uint64_t seq, Packet* packet) {
  // Counted in flight before the end is checked, so that the session's end
  // (which sets the flag first, then waits for requests in flight) never lets
  // the connection go under a request, whichever events object delivered it.
  inflight_.fetch_add(1);
  struct Leave {
    std::atomic<int>& n;
    ~Leave() { n.fetch_sub(1); }
  } leave{inflight_};
  if (ended_) return;
  if (!packet) {
    Log(0, Prefix() + "packet is NULL!");
    return;
  }
  const int type = packet->GetType();
  if (!initialised_) {
    if (type == INIT_REQUEST) Init(seq, static_cast<InitRequestPacket*>(packet));
    return;
  }
  switch (type) {
    case INIT_REQUEST: Init(seq, static_cast<InitRequestPacket*>(packet)); break;
    case KEEP_ALIVE_SUBSCRIBE_REQUEST:
      OnKeepAliveSubscribeRequest(seq, static_cast<KeepAliveSubscribeRequestPacket*>(packet));
      break;
    case DONE_REQUEST: OnDoneRequest(seq); break;
    case KEEP_ALIVE_UNSUBSCRIBE_REQUEST: OnKeepAliveUnsubscribeRequest(seq); break;
    case GET_VALUE_REQUEST: OnGetValueRequest(seq, static_cast<PathPacket*>(packet)); break;
    case GET_GROUPS_LIST_REQUEST: OnGetGroupsListRequest(seq, static_cast<PathPacket*>(packet)); break;
    case SET_VALUE_REQUEST: OnSetValueRequest(seq, static_cast<SetValueRequestPacket*>(packet)); break;
    case NOTIFICATIONS_SUBSCRIBE_REQUEST:
      OnNotificationsSubscribeRequest(seq, static_cast<PathPacket*>(packet));
      break;
    case NOTIFICATIONS_UNSUBSCRIBE_REQUEST:
      OnNotificationsUnsubscribeRequest(seq, static_cast<PathPacket*>(packet));
      break;
    case SEND_TRACE_REQUEST:
      Count([](AppStatistics& s) { s.CountTrace(); });
      OnSendTraceRequest(seq, static_cast<SendTraceRequestPacket*>(packet));
      break;
    default: break;
  }
}

void AppInstance::OnResponse() { Log(0, Prefix() + "recieved unexpected response at not notifications connection!"); }

void AppInstance::OnNotificationRequest() {
  Log(0, Prefix() + "recieved unexpected request at notifications connection!");
}

void AppInstance::Init(std::uint64_t seq, InitRequestPacket* p) {
  Log(3, "Module " + Quoted(p->GetModule()) + ", Path = " + Quoted(p->GetPath()) + ", HomeDir = " +
             Quoted(p->GetHomeDirectory()) + ", WorkDir = " + Quoted(p->GetWorkingDirectory()) + ".");
  const std::uint32_t r = Register(p);
  const bool ok = r == 0;
  if (!ok) {
    Log(0, "Module " + Quoted(p->GetModule()) + " initialization error! MB::RC = " + std::to_string(r));
    Post([this] {
      Log(0, Prefix() + "initialization error!");
      session_.Close();
    });
  }
  InitResponsePacket answer(ok, GetInstanceName());
  std::uint32_t sent = 1;
  if (answer.Write() && control_) {
    const std::string& b = answer.GetBuffer();
    const auto size = static_cast<std::uint32_t>(b.size());
    sent = control_->SendResponse(seq, b.data(), size, Requester().c_str(), 0);
    if (sent == 0) Count([size](AppStatistics& s) { s.CountResponse(size); });
  }
  if (!ok) return;
  if (sent != 0) {
    Log(0, Prefix() + "can't send response! TRANSFERLIB::RC = " + std::to_string(sent) +
               " work connection: Destination = " + (control_ && control_->GetPeerName() ? control_->GetPeerName() : ""));
    return;
  }
  Log(2, Prefix() + "initialization complete - connected.");
  StartStatistics();
  initialised_ = true;
}

std::shared_ptr<AppStatistics> AppInstance::AppStats() {
  std::lock_guard<std::mutex> g(statisticsLock_);
  return statistics_;
}

template <class F>
void AppInstance::Count(F&& count) {
  if (auto store = host_->GetStoreStatistics()) count(static_cast<AppStatistics&>(*store));
  if (auto own = AppStats()) count(*own);
}

void AppInstance::StartStatistics() {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  statman::StatisticsManager* manager = host_->GetStatisticsManager();
  if (!manager || group.empty()) return;
  std::shared_ptr<AppStatistics> old;
  {
    // A repeated init keeps the set it has; one under another instance name
    // replaces it, so that "Instances" counts every session once.
    std::lock_guard<std::mutex> g(statisticsLock_);
    if (statistics_ && statistics_->GetGroupPath() == group) return;
    old.swap(statistics_);
  }
  if (old) {
    old.reset();
    if (auto store = host_->GetStoreStatistics()) store->CountInstance(false);
  }
  auto fresh = std::make_shared<AppStatistics>(manager, host_->GetCore(), group, static_cast<ChangeSource*>(this));
  {
    std::lock_guard<std::mutex> g(statisticsLock_);
    statistics_ = std::move(fresh);
  }
  if (auto store = host_->GetStoreStatistics()) store->CountInstance(true);
}

void AppInstance::EndStatistics() {
  std::shared_ptr<AppStatistics> old;
  {
    std::lock_guard<std::mutex> g(statisticsLock_);
    old.swap(statistics_);
  }
  if (!old) return;
  old.reset();
  if (auto store = host_->GetStoreStatistics()) store->CountInstance(false);
}

std::uint32_t AppInstance::Register(InitRequestPacket* p) {
  RegistrationInfo info;
  info.baseName = clientName_;
  info.version = Version(static_cast<std::uint32_t>(p->GetVersionMajor()),
                         static_cast<std::uint32_t>(p->GetVersionMinor()),
                         static_cast<std::uint32_t>(p->GetVersionRevision()), p->GetVersionBuild());
  info.processId = p->GetProcessId();
  info.modulePath = p->GetPath();
  info.moduleName = p->GetModule();
  info.homeDir = p->GetHomeDirectory();
  info.workDir = p->GetWorkingDirectory();
  const std::uint32_t r = CreateStatusVariables(host_->GetCore(), static_cast<ChangeSource*>(this), info, nullptr);
  if (r != RC_OK) return r;
  const std::string name = InstanceNameOf(clientName_, info.version);
  std::lock_guard<std::mutex> gl(nameLock_);
  instanceName_ = name;
  groupPath_ = "/" + name + "/";
  return RC_OK;
}

void AppInstance::SetStatus(const std::string& name, bool value) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return;
  EntityPtr e;
  {
    SharedTree lock(host_->GetCore()->GetLock());
    if (host_->GetCore()->FindEntity(group + "Application Status/" + name, &e) != RC_OK) return;
  }
  auto v = std::dynamic_pointer_cast<Variable>(e);
  if (!v) return;
  std::unique_lock<EntityMutex> vl(v->GetLock());
  v->SetBoolean(value ? 1 : 0, this, 0);
}

bool AppInstance::GetStatus(const std::string& name, bool* value) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return false;
  EntityPtr e;
  {
    SharedTree lock(host_->GetCore()->GetLock());
    if (host_->GetCore()->FindEntity(group + "Application Status/" + name, &e) != RC_OK) return false;
  }
  auto v = std::dynamic_pointer_cast<Variable>(e);
  if (!v) return false;
  std::shared_lock<EntityMutex> vl(v->GetLock());
  std::uint8_t b = 0;
  if (v->GetBoolean(b) != RC_OK) return false;
  *value = b != 0;
  return true;
}

void AppInstance::WriteStoppedOn() {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  CoreImpl* core = host_->GetCore();
  TreeLock lock(core->GetLock());
  VariablePtr v;
  const std::uint32_t r = core->CreateVariable(group + "Application Status/StoppedOn", VT_TIME, ATTR_SYSTEM, &v, lock,
                                               this);
  if (r != RC_OK && r != RC_ALREADY_EXISTS) return;
  std::unique_lock<EntityMutex> vl(v->GetLock());
  v->SetTime(NowSeconds(), this, 0);
}

void AppInstance::OnKeepAliveSubscribeRequest(std::uint64_t seq, KeepAliveSubscribeRequestPacket* p) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (timerId_) host_->GetTimerThread()->RemoveListener(timerId_);
    const std::int32_t period = p->GetPeriod() ? p->GetPeriod() : 1;
    timerId_ = host_->GetTimerThread()->AddListener(this, period, true);
    period_ = period;
  }
  KeepAliveSubscribeResponsePacket answer(0);
  Answer(seq, answer);
}

void AppInstance::OnKeepAliveUnsubscribeRequest(std::uint64_t seq) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (timerId_) host_->GetTimerThread()->RemoveListener(timerId_);
    timerId_ = 0;
    if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
  }
  KeepAliveUnsubscribeResponsePacket answer(0);
  Answer(seq, answer);
}

void AppInstance::OnDoneRequest(std::uint64_t seq) {
  Post([this] { normalDone_ = true; });
  DoneResponsePacket answer;
  Answer(seq, answer);
}

void AppInstance::OnGetValueRequest(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  GetValueResponsePacket answer(ControlContext(), RC_OK);
  // Asked before the tree is locked: the answer may look at the tree itself.
  const bool secret = ShowsPassword(path);
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    const std::uint32_t r = core->FindEntity(path, &e);
    if (r != RC_OK) {
      Log(0, EntityPrefix(path) + "\" can't be requested! MB::RC = " + std::to_string(r));
      answer.SetResult(static_cast<int>(r));
    } else if (!e->IsCreated()) {
      Log(0, EntityPrefix(path) + "\" doesn't exist! MB::RC = 2");
      answer.SetResult(RC_NOT_FOUND);
    } else if (e->GetType() != ENTITY_VARIABLE) {
      Log(0, EntityPrefix(path) + "\" type isn't MB_ENTITY_TYPE_VARIABLE! MB::RC = 5");
      answer.SetResult(RC_TYPE_MISMATCH);
    } else {
      auto v = std::dynamic_pointer_cast<Variable>(e);
      std::shared_lock<EntityMutex> vl(v->GetLock());
      CopyValue(*v, answer, true, secret);
    }
  }
  Answer(seq, answer);
}

void AppInstance::OnGetGroupsListRequest(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  GetGroupsListResponsePacket answer(RC_OK);
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    const std::uint32_t r = core->FindEntity(path, &e);
    if (r != RC_OK) {
      Log(0, EntityPrefix(path) + "\" can't be requested! MB::RC = " + std::to_string(r));
      answer.SetResult(static_cast<int>(r));
    } else if (e->GetType() != ENTITY_GROUP) {
      Log(0, EntityPrefix(path) + "\" type isn't MB_ENTITY_TYPE_GROUP! MB::RC = 5");
    } else {
      auto g = std::dynamic_pointer_cast<Group>(e);
      EntityList children;
      if (g->GetChildren(children) == RC_OK)
        for (auto& c : children)
          if (c->GetType() == ENTITY_GROUP) answer.AddName(c->GetName());
    }
  }
  Answer(seq, answer);
}

void AppInstance::OnSetValueRequest(std::uint64_t seq, SetValueRequestPacket* p) {
  const std::string& path = p->GetPath();
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  std::uint32_t result;
  // The users and their rights are the management side's alone.
  if (!ServesSecurity() && InSecurityGroup(path)) {
    Log(0, EntityPrefix(path) + "\" can't be changed by an application! MB::RC = 8");
    result = RC_ACCESS_DENIED;
  } else if (!ServesSecurity() && (p->GetAttributes() & ATTR_SYSTEM)) {
    // System marks the store's own variables (an instance's name and status among
    // them): an application cannot give it, or it could pose as another instance.
    Log(0, EntityPrefix(path) + "\" can't be given the System attribute by an application! MB::RC = 8");
    result = RC_ACCESS_DENIED;
  } else if (!p->HasValue()) {
    result = RC_INVALID_PARAMETER;
  } else {
    CoreImpl* core = host_->GetCore();
    TreeLock lock(core->GetLock());
    VariablePtr v;
    result = core->CreateVariable(path, p->GetValueType(), p->GetAttributes(), &v, lock, this);
    if (result != RC_OK && result != RC_ALREADY_EXISTS) {
      Log(0, EntityPrefix(path) + "\" can't be created! MB::RC = " + std::to_string(result));
    } else {
      std::unique_lock<EntityMutex> vl(v->GetLock());
      result = ApplyValue(*v, *p, this);
      if (result == RC_OK && valueSetHook_) valueSetHook_(*v);
    }
  }
  SetValueResponsePacket answer(static_cast<int>(result));
  Answer(seq, answer);
}

void AppInstance::OnNotificationsSubscribeRequest(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  std::uint32_t r;
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    r = core->FindEntity(path, &e);
    if (r != RC_OK) {
      Log(0, EntityPrefix(path) + "\" can't be requested! MB::RC = " + std::to_string(r));
    } else {
      e->AddListener(this);
      std::lock_guard<std::mutex> g(subscriptionLock_);
      subscriptions_.insert(e);
    }
  }
  NotificationsSubscribeResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

void AppInstance::OnNotificationsUnsubscribeRequest(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  EntityPtr e;
  std::uint32_t r;
  {
    SharedTree lock(host_->GetCore()->GetLock());
    r = host_->GetCore()->FindEntity(path, &e);
  }
  if (r != RC_OK) {
    Log(0, EntityPrefix(path) + "\" can not be requested! MB::RC = " + std::to_string(r));
  } else {
    e->RemoveListener(this);
    std::lock_guard<std::mutex> g(subscriptionLock_);
    subscriptions_.erase(e);
  }
  NotificationsUnsubscribeResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

void AppInstance::OnSendTraceRequest(std::uint64_t seq, SendTraceRequestPacket* p) {
  std::uint32_t r = RC_INITIALIZATION_ERROR;
  if (TraceLogger* logger = host_->GetTraceLogger())
    r = logger->AddTrace(p->GetTime(), p->GetLevel(), GetInstanceName(), p->GetMessage());
  SendTraceResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

// ---- crash checks ----

std::int32_t AppInstance::OnTimer(std::uint32_t id) {
  if (id != 0 && id == answerTimerId_.load()) {
    Post([this, id] { OnCheckAnswerLimit(id); });
    return 0;
  }
  Post([this] { OnCheckLogicCrash(); });
  return 0;
}

std::int32_t AppInstance::AnswerLimitTicks(std::int32_t period, std::chrono::microseconds tick) {
  if (period < 2) return 0;  // the next check comes as soon
  const auto us = std::max<std::int64_t>(1, tick.count());
  const std::int64_t limit = std::max<std::int64_t>(1, kAnswerLimitSeconds * 1000000 / us);
  return static_cast<std::int32_t>(std::min<std::int64_t>(period / 2, limit));
}

void AppInstance::OnCheckAnswerLimit(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (answerTimerId_.load() != id) return;  // answered meanwhile, or the checks stopped
    answerTimerId_ = 0;
    if (!timerId_ || !pendingCheck_) return;
  }
  Log(0, Prefix() + "did not answer its keep-alive check in time!");
  OnLogicCrash();
}

void AppInstance::OnCheckLogicCrash() {
  // Notifications closed on an overflow: the client registers again, nothing to probe.
  if (notifyOverflow_) return;
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (!timerId_) return;  // a tick already on its way when the checks stopped
    if (pendingCheck_ == 0) {
      KeepAliveRequestPacket p;
      p.Write();
      std::uint64_t seq = 0;
      std::uint32_t r = 1;
      {
        std::lock_guard<std::mutex> cl(clientLock_);
        if (notify_) {
          const std::string& b = p.GetBuffer();
          r = notify_->SendRequest(b.data(), static_cast<std::uint32_t>(b.size()), notify_->GetPeerName(),
                                   notify_->GetName(), &seq);
          if (r == 0) {
            const auto size = static_cast<std::uint32_t>(b.size());
            Count([size](AppStatistics& s) { s.CountNotification(size); });
          }
        }
      }
      if (r == 0) {
        pendingCheck_ = seq;
        // A process that stops answering (hung, or stopped by a signal) is a logical crash
        // once the answer is late, not a whole period later.
        const std::int32_t limit = AnswerLimitTicks(period_, host_->GetTimerThread()->tick());
        if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
        if (limit > 0) answerTimerId_ = host_->GetTimerThread()->AddListener(this, limit, false);
        return;
      }
      Log(0, Prefix() + "can't send request! TRANSFERLIB::RC = " + std::to_string(r) +
                 " notification connection: Destination = " + clientName_ + " Source = " + host_->GetServerName());
    }
  }
  if (pendingCheck_) OnLogicCrash();
  else OnCrash();
}

void AppInstance::OnCheckLogicCrashResult(bool alive) {
  if (!alive) OnLogicCrash();
  std::lock_guard<std::mutex> g(keepAliveLock_);
  pendingCheck_ = 0;
  if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
}

void AppInstance::OnLogicCrash() {
  SetStatus("LogicCrash", true);
  RemoveKeepAlive();
  Log(0, Prefix() + "logical crashed!");
}

void AppInstance::RemoveKeepAlive() {
  std::lock_guard<std::mutex> g(keepAliveLock_);
  if (timerId_) host_->GetTimerThread()->RemoveListener(timerId_);
  timerId_ = 0;
  pendingCheck_ = 0;
  if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
}

void AppInstance::OnCrash() {
  bool crashed = false;
  if (GetStatus("Crash", &crashed) && crashed) return;
  SetStatus("Crash", true);
  Log(0, Prefix() + "crashed!");
}

// ---- notification connection ----

void AppInstance::OnNotificationResponse(std::uint64_t seq, Packet* packet, std::uint32_t result) {
  if (result != 0) {
    Log(0, Prefix() + "notification response failed! TRANSFERLIB::RC = " + std::to_string(result));
    bool keepAlive;
    {
      std::lock_guard<std::mutex> g(keepAliveLock_);
      keepAlive = pendingCheck_ != 0 && pendingCheck_ == seq;
    }
    if (keepAlive) {
      Post([this] { OnLogicCrash(); });
      return;
    }
  } else if (!packet) {
    Log(0, Prefix() + "packet is NULL!");
  }
  const int type = packet ? packet->GetType() : -1;
  bool isCheck;
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    isCheck = pendingCheck_ != 0 && pendingCheck_ == seq;
  }
  if (result == 0 && (type == KEEP_ALIVE_RESPONSE || (!packet && isCheck))) {
    const bool alive = packet && static_cast<KeepAliveResponsePacket*>(packet)->GetAlive();
    Post([this, alive] { OnCheckLogicCrashResult(alive); });
    return;
  }
  Handler* h = nullptr;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    auto it = pending_.find(seq);
    if (it != pending_.end()) {
      h = it->second;
      pending_.erase(it);
    }
  }
  if (!h) {
    if (result != 0) Log(0, Prefix() + "unexpected sequence number = " + std::to_string(seq));
    return;
  }
  if (result != 0) Log(0, Prefix() + (h->changing ? "on changing response failed!" : "on change response failed!"));
  h->OnAnswer(result == 0 ? packet : nullptr);
}

void AppInstance::OnChangeNotificationConnectionState(std::uint32_t newState, std::uint32_t oldState) {
  if (newState == TRANSFERLIB::Authorized) {
    notifyConnected_ = true;
    Post([this] { Log(3, "notifications for " + Quoted(clientName_) + " client connected."); });
  } else if (newState == TRANSFERLIB::Disconnected || newState == TRANSFERLIB::Reconnecting) {
    const bool was = notifyConnected_.exchange(false);
    if (was && oldState == TRANSFERLIB::Authorized && !normalDone_ && !ended_ && !notifyOverflow_)
      Post([this] { OnCrash(); });
  }
}

// ---- change notifications ----

bool AppInstance::Protected(Entity* changed) {
  std::string group;
  {
    std::lock_guard<std::mutex> g(nameLock_);
    group = groupPath_;
  }
  if (group.empty()) return false;
  const std::string& path = changed->GetPath();
  if (path.compare(0, group.size(), group) != 0) return false;
  if (changed->GetType() == ENTITY_VARIABLE) {
    auto* v = dynamic_cast<Variable*>(changed);
    return v && (v->GetAttributes() & (ATTR_SYSTEM | ATTR_READONLY)) != 0;
  }
  std::function<bool(Group*)> search = [&](Group* g) {
    EntityList children;
    g->GetChildren(children);
    for (auto& c : children) {
      if (c->GetType() == ENTITY_VARIABLE) {
        auto v = std::dynamic_pointer_cast<Variable>(c);
        if (v && (v->GetAttributes() & (ATTR_SYSTEM | ATTR_READONLY | ATTR_STATISTICS))) return true;
      } else if (auto sub = std::dynamic_pointer_cast<Group>(c)) {
        if (search(sub.get())) return true;
      }
    }
    return false;
  };
  auto* g = dynamic_cast<Group*>(changed);
  return g && search(g);
}

namespace {
template <class P>
bool WriteEvent(PacketSecurityContext* context, std::uint32_t change, Entity* registeredOn, Entity* changed,
                bool secret, std::string* out) {
  const int entityType = changed->GetType() == ENTITY_GROUP ? ENTITY_GROUP : ENTITY_VARIABLE;
  P p(context, changed->GetPath(), static_cast<int>(change), entityType, registeredOn->GetPath());
  if (p.CarriesValue())
    if (auto* v = dynamic_cast<Variable*>(changed)) CopyValue(*v, p, false, secret);
  if (!p.Write()) return false;
  *out = p.GetBuffer();
  return true;
}
}  // namespace

bool AppInstance::BuildEventBytes(int type, std::uint32_t change, Entity* registeredOn, Entity* changed,
                                  std::string* out) {
  const bool secret = NotifiesPasswords();
  if (type == ON_CHANGING_NOTIFICATION_REQUEST)
    return WriteEvent<OnChangingNotificationRequestPacket>(NotificationContext(), change, registeredOn, changed,
                                                           secret, out);
  return WriteEvent<OnChangeNotificationRequestPacket>(NotificationContext(), change, registeredOn, changed, secret,
                                                       out);
}

std::uint64_t AppInstance::SendNotification(const std::string& bytes) {
  std::uint64_t seq = 0;
  std::uint32_t r = 1;
  {
    std::lock_guard<std::mutex> g(clientLock_);
    if (notify_ && notifyConnected_)
      // Named as the store's, so that the answer comes back to this
      // connection and ends the watch the transfer layer keeps on it.
      r = notify_->SendRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()), notify_->GetPeerName(),
                               notify_->GetName(), &seq);
  }
  if (r == 0) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    Count([size](AppStatistics& s) { s.CountNotification(size); });
  }
  if (r != 0) {
    Log(0, Prefix() + "can't send request! TRANSFERLIB::RC = " + std::to_string(r) +
               " notification connection: Destination = " + clientName_ + " Source = " + host_->GetServerName());
    return 0;
  }
  return seq;
}

std::uint32_t AppInstance::OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                                      std::uint8_t) {
  if (SourceId(source) == id_) return RC_OK;
  if (Protected(changed)) {
    if (host_->GetLogLevel() >= 0) host_->WriteTrace(0, "AppInstance::OnChanging send notification failed!");
    return RC_ACCESS_DENIED;
  }
  // A client whose notifications were closed on an overflow reads its
  // settings anew once registered again: it holds no change back meanwhile.
  if (notifyOverflow_) return RC_OK;
  if (ended_ || !notifyConnected_) return RC_INVALID_OPERATION;
  std::string bytes;
  if (!BuildEventBytes(ON_CHANGING_NOTIFICATION_REQUEST, change, registeredOn, changed, &bytes))
    return RC_INVALID_OPERATION;
  Handler h;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (released_) return RC_OK;
    seq = SendNotification(bytes);
    if (seq) pending_[seq] = &h;
  }
  if (!seq) {
    Post([this] { OnCrash(); });
    return RC_INVALID_OPERATION;
  }
  if (!h.Wait(host_->GetVetoTimeoutMs())) {
    // No answer in time: the change goes ahead, and a late answer finds no waiter.
    std::lock_guard<std::mutex> g(pendingLock_);
    pending_.erase(seq);
    Log(0, Prefix() + "on changing response timed out; the change goes ahead.");
    std::lock_guard<std::mutex> hg(h.m);
    return h.done ? h.result : RC_OK;
  }
  return h.result;
}

void AppInstance::OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t) {
  if (SourceId(source) == id_ || ended_) return;
  std::string bytes;
  if (!BuildEventBytes(ON_CHANGE_NOTIFICATION_REQUEST, change, registeredOn, changed, &bytes)) return;
  std::lock_guard<std::mutex> g(notifyQueueLock_);
  if (!notifyQueueRunning_ || notifyQueueStop_ || notifyOverflow_) return;
  if (notifyQueue_.Size() >= kMaxQueuedChangeReports) {
    // The client acknowledges more slowly than its settings change. A report
    // left out would leave its copy stale for good, so none is left out
    // silently: the queued reports go, the notification connection is
    // closed, and the client, registering again, reads its settings anew.
    notifyOverflow_ = true;
    notifyQueue_.Clear();
    Post([this] { EndNotificationsOnOverflow(); });
    return;
  }
  // One at a time, in the order of the changes: each waits for the
  // acknowledgement of the one before.
  notifyQueue_.Post([this, bytes = std::move(bytes)] { SendChangeReport(bytes); });
}

void AppInstance::EndNotificationsOnOverflow() {
  Log(0, Prefix() + "more than " + std::to_string(kMaxQueuedChangeReports) +
             " change reports wait for the client; its notification connection is closed so that it registers "
             "again and reads its settings anew.");
  {
    // No answer is waited for any longer: the report being sent goes, and a
    // change waiting for this client's consent goes ahead. Answered under the
    // lock, which a waiter whose time ran out takes before it leaves.
    std::lock_guard<std::mutex> g(pendingLock_);
    for (auto& kv : pending_) kv.second->OnAnswer(nullptr);
    pending_.clear();
  }
  TRANSFERLIB::Client* client;
  {
    std::lock_guard<std::mutex> g(clientLock_);
    client = notify_;
    if (client) client->AddRef();
  }
  if (client) {
    client->Disconnect();
    client->Release();
  }
}

void AppInstance::SendChangeReport(const std::string& bytes) {
  {
    std::lock_guard<std::mutex> g(notifyQueueLock_);
    if (notifyQueueStop_ || notifyOverflow_) return;
  }
  Handler h;
  h.changing = false;
  std::uint64_t seq;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    if (released_) return;
    seq = SendNotification(bytes);
    if (seq) pending_[seq] = &h;
  }
  if (!seq) {
    Post([this] { OnCrash(); });
    return;
  }
  if (!h.Wait(host_->GetVetoTimeoutMs())) {
    std::lock_guard<std::mutex> g(pendingLock_);
    pending_.erase(seq);
  }
}

void AppInstance::ReleasePendingHandlers() {
  std::unordered_map<std::uint64_t, Handler*> waiting;
  {
    std::lock_guard<std::mutex> g(pendingLock_);
    released_ = true;
    waiting.swap(pending_);
  }
  for (auto& kv : waiting) kv.second->OnAnswer(nullptr);
}

void AppInstance::UnbindNotifications() {
  std::set<EntityPtr> subs;
  {
    std::lock_guard<std::mutex> g(subscriptionLock_);
    subs.swap(subscriptions_);
  }
  for (auto& e : subs) e->RemoveListener(this);
}

}  // namespace KVD
}  // namespace QVN
