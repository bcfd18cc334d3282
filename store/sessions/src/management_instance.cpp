#include "kvdsessions/management_instance.h"
#include "kvdstore/peer_order.h"

#include "kvdinstances/instance.h"
#include "kvdinstances/service_app.h"
#include "kvdsessions/host_of_address.h"
#include "kvdsessions/instance_info_list.h"
#include "kvdtrace/trace_logger.h"
#include "management_link.h"
#include "peer_change_gate.h"
#include "win/socket_owner.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <vector>

namespace QVN {
namespace KVD {

const char kUsersGroupPath[] = "/KVD_1.0/Security/Users/";

namespace {

using SharedTree = boost::shared_lock<TreeMutex>;

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

std::string ShortestNumber(double x, int maxDigits) {
  // %g of a double with up to 17 digits fits: sign, digits, point, exponent.
  maxDigits = std::clamp(maxDigits, 1, 17);
  char buf[32];
  for (int digits = 1; digits <= maxDigits; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, x);
    if (maxDigits <= 9 ? static_cast<float>(std::strtod(buf, nullptr)) == static_cast<float>(x)
                       : std::strtod(buf, nullptr) == x)
      return buf;
  }
  std::snprintf(buf, sizeof buf, "%.*g", maxDigits, x);
  return buf;
}

// " to <value>" as the audit line shows the value read back after a change;
// nothing for values that are never shown.
std::string ValuePart(Variable& v) {
  switch (v.GetValueType()) {
    case VT_INT32: { std::int32_t x = 0; v.GetInt32(x); return " to " + std::to_string(x); }
    case VT_INT64: { std::int64_t x = 0; v.GetInt64(x); return " to " + std::to_string(x); }
    case VT_UINT32: { std::uint32_t x = 0; v.GetUInt32(x); return " to " + std::to_string(x); }
    case VT_UINT64: { std::uint64_t x = 0; v.GetUInt64(x); return " to " + std::to_string(x); }
    case VT_TIME: { std::uint64_t x = 0; v.GetTime(x); return " to " + std::to_string(x); }
    case VT_FLOAT: { float x = 0; v.GetFloat(x); return " to " + ShortestNumber(x, 9); }
    case VT_DOUBLE: { double x = 0; v.GetDouble(x); return " to " + ShortestNumber(x, 17); }
    case VT_BOOLEAN: { std::uint8_t x = 0; v.GetBoolean(x); return x ? " to 1" : " to 0"; }
    case VT_STRING: { std::string x; v.GetString(x); return " to '" + x + "'"; }
    default: return std::string();
  }
}

// The user root, its password and the groups above them stay: without them
// nobody could log in again.
bool KeepsRootUser(const std::string& path) {
  const std::string root = std::string(kUsersGroupPath) + "root/";
  if (path == root + "Password") return true;
  std::string group = path;
  if (group.empty() || group.back() != '/') group += '/';
  return root.compare(0, group.size(), group) == 0;
}

// The settings that name what the start/stop manager starts, with its own
// rights: an instance's "SSM" group (start type, scripts, service name) and
// the program of start type 1 ("Application Status/ModulePath" and
// "ModuleName").
bool NamesWhatIsStarted(const std::string& path) {
  const std::vector<std::string> pieces = CoreImpl::SplitPath(path);
  if (pieces.size() < 3 || !pieces[0].empty()) return false;
  if (pieces[2] == "SSM") return true;
  return pieces.size() >= 4 && pieces[2] == "Application Status" &&
         (pieces[3] == "ModulePath" || pieces[3] == "ModuleName");
}

// The web console's stored hosts ("/<console>/Application Settings/Hosts/<address>/":
// Address, Login and Password), which it logs in to with the Login and Password kept
// there, and the groups above them (their removal takes the hosts along).
bool NamesStoredHostLogIn(int type, const std::string& path) {
  static const std::string console = "Vexlor KVD Web Console_";
  const std::vector<std::string> pieces = CoreImpl::SplitPath(path);
  if (pieces.size() < 2 || !pieces[0].empty() || pieces[1].compare(0, console.size(), console) != 0) return false;
  if (pieces.size() >= 4 && pieces[2] == "Application Settings" && pieces[3] == "Hosts") return true;
  // A group above the hosts: "/<console>/" or "/<console>/Application Settings/".
  const bool groupAbove = (pieces.size() == 3 && pieces[2].empty()) ||
                          (pieces.size() == 4 && pieces[2] == "Application Settings" && pieces[3].empty());
  return groupAbove && (type == REMOVE_GROUP_REQUEST || type == SHARED_REMOVE_GROUP_REQUEST);
}

// Requests that change the tree.
bool IsChangeRequest(int type) {
  switch (type) {
    case INIT_REQUEST:
    case SET_VALUE_REQUEST:
    case CREATE_GROUP_REQUEST:
    case REMOVE_GROUP_REQUEST:
    case SHARED_REMOVE_GROUP_REQUEST:
    case SET_ATTRIBUTES_REQUEST:
    case RESET_STATISTICS_VARIABLE_REQUEST:
    case REMOVE_VARIABLE_REQUEST:
      return true;
    default:
      return false;
  }
}

}  // namespace

class ManagementInstance::NotificationTraffic : public TRANSFERLIB::StatisticsEvents {
 public:
  explicit NotificationTraffic(std::shared_ptr<ManagementStatistics> s) : s_(std::move(s)) {}
  void OnRequestReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnRequestSent(TRANSFERLIB::Connection*, std::uint32_t bytes) override { s_->CountNotification(bytes); }
  void OnResponseReceived(TRANSFERLIB::Connection*, std::uint32_t bytes) override {
    s_->CountNotificationResponse(bytes);
  }
  void OnResponseSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(TRANSFERLIB::Connection*, std::uint32_t) override {}

 private:
  std::shared_ptr<ManagementStatistics> s_;
};

// ---- management session ----

class ManagementInstance::WorkerEvents : public TRANSFERLIB::ServerWorkerEvents {
 public:
  explicit WorkerEvents(ManagementInstance* owner) : owner_(owner) {}
  void OnRequest(TRANSFERLIB::Connection*, std::uint64_t id, const char* data, std::uint32_t len, const char*,
                 const char* sender) override {
    owner_->inflight_.fetch_add(1);
    owner_->app_->SetRequester(sender);
    Packet* p = CreatePacket(data, len, owner_->app_->ControlContext());
    owner_->OnRequest(id, p);
    if (p) p->Release();
    owner_->inflight_.fetch_sub(1);
  }
  void OnResponse(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                  std::uint32_t) override {
    owner_->app_->OnResponse();
  }
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  bool OnAuthorize(TRANSFERLIB::ServerWorker*, const char* user, const char* password, const char*,
                   std::uint32_t) override {
    return owner_->OnAutorization(user ? user : "", password ? password : "");
  }

 private:
  ManagementInstance* owner_;
};


// The session's own view of the sessions' host. The application side opens
// the notification connection through this link's factory; the link keeps a
// reference to that connection and sees its answers first, so that the trace

namespace {

// The application side of a management session. A console is told of a
// change afterwards but never asked before it: it does not answer such a
// question, and every change of a path it watches would wait for it.
//
// A logged-in user never reads a password back (a client checks one by
// logging in and changes it by writing it): the users' passwords go to no
// management session, and the secrets the components keep for themselves only
// to a user of level 0, who may change what runs as root anyway. Change
// notifications carry no password text.
class ManagementAppInstance : public AppInstance {
 public:
  using AppInstance::AppInstance;
  std::uint32_t OnChanging(std::uint32_t, Entity*, Entity*, void*, std::uint8_t) override { return RC_OK; }
  bool ServesSecurity() const override { return true; }
  bool ShowsPassword(const std::string& path) override {
    return !InSecurityGroup(path) && levelZero_ && levelZero_();
  }
  bool NotifiesPasswords() const override { return false; }
  // Set before the session serves requests.
  void SetLevelZero(std::function<bool()> f) { levelZero_ = std::move(f); }

 private:
  std::function<bool()> levelZero_;
};

}  // namespace

ManagementInstance::ManagementInstance(SessionHost* host, std::uint64_t id, LoginGuard* guard,
                                       std::shared_ptr<ManagementStatistics> statistics,
                                       TRANSFERLIB::StatisticsEvents* traffic)
    : host_(host),
      guard_(guard),
      statistics_(std::move(statistics)),
      traffic_(traffic),
      notificationTraffic_(statistics_ ? std::make_unique<NotificationTraffic>(statistics_) : nullptr),
      link_(std::make_unique<Link>(host)) {
  link_->SetStatistics(notificationTraffic_.get());
  // Ids of management sessions lie apart from those of application sessions.
  auto app = std::make_shared<ManagementAppInstance>(link_.get(), "", (std::uint64_t{1} << 48) + id);
  app->SetLevelZero([this] {
    std::uint32_t level = 0;
    return CurrentUserLevel(&level) && level == 0;
  });
  app_ = app;
  events_ = std::make_unique<WorkerEvents>(this);
  link_->SetOnConnected([this] { OnConnectedToClient(); });
  // A console has no application status: however it goes, its end is never
  // recorded or reported as a crash.
  app_->SetNormalDone();
  app_->SetValueSetHook([this](Variable& v) {
    Audit("' has change variable " + Quoted(v.GetPath()) + ValuePart(v) + ".");
  });
}

ManagementInstance::~ManagementInstance() { Stop(); }

void ManagementInstance::InitControlConnection(TRANSFERLIB::ServerWorker* connection) {
  control_ = connection;
  app_->InitControlConnection(connection, events_.get());
  // The management server counts this connection's traffic.
  if (traffic_) connection->SetEvents(events_.get(), traffic_);
}

void ManagementInstance::Stop() {
  std::call_once(stopOnce_, [this] {
    if (control_) {
      // No new request reaches the session; one being served finishes first.
      control_->SetEvents(nullptr, nullptr);
      while (inflight_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (ended_.load() && loggedIn_)
      host_->WriteTrace(1, "ManagementInstance: the session of user '" + userName_ + "' from address '" +
                               PeerAddress() + "' is ended: the user was removed, or its password or level changed.");
    StopTraceFeed();
    app_->Stop();
    link_->ReleaseClient();
    if (counted_.exchange(false) && statistics_) statistics_->CountInstance(false);
  });
}

std::string ManagementInstance::PeerAddress() const {
  return control_ && control_->GetRemoteAddress() ? control_->GetRemoteAddress() : "";
}

std::string ManagementInstance::ClientName() const {
  return control_ && control_->GetPeerName() ? control_->GetPeerName() : "";
}

std::string ManagementInstance::LoginSource() const {
  const std::string peer = PeerAddress();
  if (control_ && IsLoopbackAddress(peer)) {
    // Every local account comes from a loopback address: the kernel names
    // the account that owns the peer's socket.
    const std::string local = control_->GetLocalAddress() ? control_->GetLocalAddress() : "";
    std::uint32_t uid = 0;
    if (vxl::TcpPeerUid(local, peer, &uid)) return "uid " + std::to_string(uid);
  }
  return "address '" + HostOfAddress(peer) + "'";
}

void* ManagementInstance::Source() const { return static_cast<ChangeSource*>(app_.get()); }

bool ManagementInstance::OnAutorization(const std::string& user, const std::string& password) {
  // Passwords are never written.
  const std::string peer = PeerAddress();
  const std::string source = LoginSource();
  const std::string key = LoginGuard::Key(user, source);
  bool firstRefusal = false;
  if (guard_ && guard_->Check(key, &firstRefusal) == LoginGuard::Verdict::Blocked) {
    if (firstRefusal)
      host_->WriteTrace(1, "ManagementInstance: login of user '" + user + "' from address '" + peer +
                               "' refused: too many failed logins of this user from " + source + ".");
    return false;
  }
  {
    // Known before the password is checked: a change of the user from now on ends
    // this log-in too.
    std::lock_guard<std::mutex> g(endLock_);
    if (ended_.load()) return false;
    loginUser_ = user;
  }
  const std::uint8_t result = host_->Authenticate(user, password);
  if (result != 1) {
    // One line a second for each source at most (a guesser may change the user name at
    // every try); the refusals in between are counted.
    std::string count;
    if (StoreRefusalLog().Admit("login", source, &count))
      host_->WriteTrace(1, "ManagementInstance: login of user '" + user + "' from address '" + peer + "' refused." +
                               count);
    // A log-in without a user name guesses nothing; it is refused but not counted.
    std::chrono::milliseconds backoff{0};
    if (guard_ && !user.empty() && guard_->Failed(key, &backoff))
      host_->WriteTrace(1, "ManagementInstance: " + std::to_string(guard_->GetSettings().limit) +
                               " failed logins of user '" + user + "' from " + source +
                               "; its logins from there are refused for " + std::to_string(backoff.count()) +
                               " ms.");
    return false;
  }
  if (guard_) guard_->Succeeded(key);
  // Kept before the session thread starts: the notification connection it
  // opens names the user when it comes up.
  userName_ = user;
  // Ended meanwhile: refused. Ended from now on: closed, and no request is served.
  if (ended_.load()) return false;
  if (!app_->OnAutorization()) return false;
  sharingPeer_ = user == "host";
  loggedIn_ = true;
  app_->MarkInitialised();
  return true;
}

void ManagementInstance::EndIfUser(const std::string& user) {
  {
    std::lock_guard<std::mutex> g(endLock_);
    if (loginUser_.empty() || loginUser_ != user) return;
    ended_ = true;
  }
  if (control_) control_->Close();
}

bool ManagementInstance::Ended() {
  if (!ended_.load()) {
    std::uint32_t level = 0;
    if (CurrentUserLevel(&level)) return false;
    ended_ = true;
  }
  if (control_) control_->Close();
  return true;
}

void ManagementInstance::OnConnectedToClient() {
  if (host_->GetLogLevel() >= 2)
    host_->WriteTrace(2, "Management client " + Quoted(ClientName()) + " connected. Username '" + userName_ + "'.");
  if (statistics_ && !counted_.exchange(true)) statistics_->CountInstance(true);
}

void ManagementInstance::Answer(std::uint64_t seq, Packet& p) {
  if (!p.Write() || !control_) return;
  const std::string& b = p.GetBuffer();
  control_->SendResponse(seq, b.data(), static_cast<std::uint32_t>(b.size()), app_->Requester().c_str(), 0);
}

void ManagementInstance::Audit(const std::string& rest) {
  host_->WriteTrace(-3, "User '" + userName_ + "' from address '" + PeerAddress() + rest);
}

void ManagementInstance::OnRequest(std::uint64_t seq, Packet* packet) {
  if (!packet || !loggedIn_) return;
  // A user the store cannot find (removed since) has no level at all: nothing is served.
  if (Ended()) return;
  const int type = packet->GetType();
  if (sharingPeer_ && (type == SET_VALUE_REQUEST || type == REMOVE_VARIABLE_REQUEST ||
                       type == REMOVE_GROUP_REQUEST || type == SHARED_REMOVE_GROUP_REQUEST)) {
    // While this store waits for its hosts' answers to a change of its own,
    // a peer's change would wait behind it, and the peer may be waiting for
    // this store's answer the same way: refused at once, the peer restores.
    auto* gate = dynamic_cast<PeerChangeGate*>(host_);
    if (gate && gate->RefusesPeerChange()) {
      if (host_->GetLogLevel() >= 2)
        host_->WriteTrace(2, "ManagementInstance: change of user '" + userName_ + "' from address '" +
                                 PeerAddress() + "' refused: a shared change of this store is in progress.");
      const int r = static_cast<int>(RC_INVALID_OPERATION);
      if (type == SET_VALUE_REQUEST) {
        SetValueResponsePacket answer(r);
        Answer(seq, answer);
      } else if (type == REMOVE_VARIABLE_REQUEST) {
        RemoveVariableResponsePacket answer(r);
        Answer(seq, answer);
      } else if (type == REMOVE_GROUP_REQUEST) {
        RemoveGroupResponsePacket answer(r);
        Answer(seq, answer);
      } else {
        SharedRemoveGroupResponsePacket answer(r);
        Answer(seq, answer);
      }
      return;
    }
  }
  if (type == SET_VALUE_REQUEST && !static_cast<SetValueRequestPacket*>(packet)->GetMore().empty()) {
    // Only an application's statistics come several to a set. A user's set is one variable,
    // held to the user's rights by its path: one carrying more is refused whole.
    host_->WriteTrace(1, "ManagementInstance: user '" + userName_ + "' from address '" + PeerAddress() +
                             "': a set of several variables is refused.");
    SetValueResponsePacket answer(static_cast<int>(RC_INVALID_PARAMETER));
    Answer(seq, answer);
    return;
  }
  if (IsChangeRequest(type)) {
    // Init carries no path; every other change request does.
    const std::string path = type == INIT_REQUEST ? std::string() : static_cast<PathPacket*>(packet)->GetPath();
    if (MayChange(type, path) != RC_OK) {
      if (type == INIT_REQUEST) {
        InitResponsePacket answer(false);
        Answer(seq, answer);
      } else {
        ResultPacket answer(type + 1, static_cast<int>(RC_ACCESS_DENIED));
        Answer(seq, answer);
      }
      return;
    }
  }
  switch (type) {
    case CREATE_GROUP_REQUEST: OnCreateGroup(seq, static_cast<PathPacket*>(packet)); break;
    case REMOVE_GROUP_REQUEST: OnRemoveGroup(seq, static_cast<PathPacket*>(packet), false); break;
    case SHARED_REMOVE_GROUP_REQUEST: OnRemoveGroup(seq, static_cast<PathPacket*>(packet), true); break;
    case GET_VARIABLES_LIST_REQUEST: OnGetVariablesList(seq, static_cast<PathPacket*>(packet)); break;
    case SET_ATTRIBUTES_REQUEST: OnSetAttributes(seq, static_cast<SetAttributesRequestPacket*>(packet)); break;
    case RESET_STATISTICS_VARIABLE_REQUEST:
      OnResetStatisticsVariable(seq, static_cast<PathPacket*>(packet));
      break;
    case REMOVE_VARIABLE_REQUEST: {
      // A peer's removal of a shared variable carries the removal's change order.
      auto* removal = static_cast<RemoveVariableRequestPacket*>(packet);
      SharedSetOrder order;
      if (removal->HasOrder()) order.order = removal->GetOrder();
      ScopedPeerOrder scoped(sharingPeer_ && removal->HasOrder() ? &order : nullptr);
      OnRemoveVariable(seq, removal);
      break;
    }
    case GET_SERVER_TIME_REQUEST: OnGetServerTime(seq); break;
    case GET_TRACE_REQUEST: OnGetTrace(seq, static_cast<GetTraceRequestPacket*>(packet)); break;
    case GET_INSTANCE_INFO_LIST_REQUEST: OnGetInstanceInfoList(seq); break;
    case SET_TRACE_NOTIFY_REQUEST: OnSetTraceNotify(seq); break;
    case REMOVE_TRACE_NOTIFY_REQUEST: OnRemoveTraceNotify(seq); break;
    case SET_VALUE_REQUEST: {
      // A peer's set carries the change order of the shared variable; sharing
      // reads it while the set is applied on this thread.
      auto* set = static_cast<SetValueRequestPacket*>(packet);
      ScopedPeerOrder order(sharingPeer_ && set->HasOrder() ? &set->GetOrder() : nullptr);
      app_->OnRequest(seq, packet);
      break;
    }
    default: app_->OnRequest(seq, packet); break;
  }
}

bool ManagementInstance::CurrentUserLevel(std::uint32_t* level) {
  *level = 2;
  CoreImpl* core = host_->GetCore();
  if (!core || userName_.empty()) return false;
  SharedTree lock(core->GetLock());
  EntityPtr user, e;
  // A removed user may linger in the tree until it is purged.
  if (core->FindEntity(std::string(kUsersGroupPath) + userName_ + "/", &user) != RC_OK || !user ||
      user->GetType() != ENTITY_GROUP || !user->IsCreated())
    return false;
  if (core->FindEntity(std::string(kUsersGroupPath) + userName_ + "/UserLevel", &e) != RC_OK) return true;
  auto v = std::dynamic_pointer_cast<Variable>(e);
  if (!v || !v->IsCreated()) return true;
  std::shared_lock<EntityMutex> vl(v->GetLock());
  std::uint32_t read = 2;
  if (v->GetValueType() == VT_UINT32 && v->GetUInt32(read) == RC_OK) *level = read;
  return true;
}

// The consoles show a user of level 1 (and of any level but 0 and 2) the
// settings read-only; the store holds every user to it. Level 2 changes
// settings, but the users below the security group are level 0's: a user of
// level 2 sets its own password only. What the start/stop manager starts
// (as root) is level 0's too. Nobody sets its own level.
std::uint32_t ManagementInstance::MayChange(int type, const std::string& path) {
  std::uint32_t level = 2;
  const bool known = CurrentUserLevel(&level);
  const std::string own = std::string(kUsersGroupPath) + userName_ + "/";
  std::string why;
  if (!known)
    why = "the store has no such user";
  else if (level != 0 && level != 2)
    why = "a user of level " + std::to_string(level) + " changes nothing";
  else if (path == own + "UserLevel")
    why = "no user changes its own level";
  else if (level != 0 && InSecurityGroup(path) && !(type == SET_VALUE_REQUEST && path == own + "Password"))
    why = "only a user of level 0 changes the users";
  else if (level != 0 && NamesWhatIsStarted(path))
    why = "only a user of level 0 changes what the start/stop manager starts";
  else if (level != 0 && NamesStoredHostLogIn(type, path))
    why = "only a user of level 0 changes the console's stored host log-ins";
  else if (level != 0 && type == INIT_REQUEST)
    // A registration writes the instance's "Application Status/ModulePath".
    why = "only a user of level 0 changes what the start/stop manager starts";
  if (why.empty()) return RC_OK;
  host_->WriteTrace(1, "ManagementInstance: user '" + userName_ + "' from address '" + PeerAddress() +
                           "' may not change " + Quoted(path) + ": " + why + ".");
  return RC_ACCESS_DENIED;
}

void ManagementInstance::OnGetInstanceInfoList(std::uint64_t seq) {
  GetInstanceInfoListResponsePacket answer(RC_OK);
  FillInstanceInfoList(host_->GetCore(), answer);
  Answer(seq, answer);
}

void ManagementInstance::OnCreateGroup(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  std::uint32_t r;
  if (sharingPeer_) {
    // A sharing peer changes Shared variables only; the groups they need come
    // with them.
    r = RC_ACCESS_DENIED;
    host_->WriteTrace(1, "ManagementInstance: user '" + userName_ + "' from address '" + PeerAddress() +
                             "' may not create group " + Quoted(path) + ".");
  } else {
    CoreImpl* core = host_->GetCore();
    TreeLock lock(core->GetLock());
    GroupPtr g;
    r = core->CreateGroup(path, &g, lock, Source(), 0);
  }
  CreateGroupResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
  if (r == RC_OK) Audit("' has create group " + Quoted(path));
}

void ManagementInstance::OnRemoveGroup(std::uint64_t seq, PathPacket* p, bool shared) {
  const std::string& path = p->GetPath();
  std::uint32_t r;
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    r = core->FindEntity(path, &e);
    if (r == RC_OK && e->GetType() != ENTITY_GROUP) r = RC_TYPE_MISMATCH;
    if (r == RC_OK && KeepsRootUser(e->GetPath())) r = RC_ACCESS_DENIED;
    if (r == RC_OK) r = e->Remove(Source(), 0, shared ? 1 : 0);
  }
  if (shared) {
    SharedRemoveGroupResponsePacket answer(static_cast<int>(r));
    Answer(seq, answer);
  } else {
    RemoveGroupResponsePacket answer(static_cast<int>(r));
    Answer(seq, answer);
  }
  if (r == RC_OK) Audit(std::string(shared ? "' has shared delete group " : "' has delete group ") + Quoted(path));
}

void ManagementInstance::OnGetVariablesList(std::uint64_t seq, PathPacket* p) {
  GetVariablesListResponsePacket answer(RC_OK);
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    std::uint32_t r = core->FindEntity(p->GetPath(), &e);
    if (r == RC_OK && e->GetType() != ENTITY_GROUP) r = RC_TYPE_MISMATCH;
    answer.SetResult(static_cast<int>(r));
    if (r == RC_OK) {
      EntityList children;
      std::set<std::string> names;
      if (std::dynamic_pointer_cast<Group>(e)->GetChildren(children) == RC_OK)
        for (auto& c : children)
          if (c->GetType() == ENTITY_VARIABLE) names.insert(c->GetName());
      for (auto& n : names) answer.AddName(n);
    }
  }
  Answer(seq, answer);
}

void ManagementInstance::OnSetAttributes(std::uint64_t seq, SetAttributesRequestPacket* p) {
  const std::string& path = p->GetPath();
  std::uint32_t r;
  std::uint32_t before = 0;
  const std::uint32_t after = p->GetAttributes();
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    r = core->FindEntity(path, &e);
    auto v = r == RC_OK ? std::dynamic_pointer_cast<Variable>(e) : nullptr;
    if (r == RC_OK && (e->GetType() != ENTITY_VARIABLE || !v)) r = RC_TYPE_MISMATCH;
    if (r == RC_OK) {
      std::unique_lock<EntityMutex> vl(v->GetLock());
      before = v->GetAttributes();
      std::uint32_t previous = before;
      r = v->SetAttributes(after, &previous, Source(), 0);
    }
  }
  SetAttributesResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
  if (r == RC_OK && before != after)
    Audit("' has change attributes for " + Quoted(path) + " from " + std::to_string(before) + " to " +
          std::to_string(after) + ".");
}

void ManagementInstance::OnResetStatisticsVariable(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  std::uint32_t r;
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    r = core->FindEntity(path, &e);
    auto v = r == RC_OK ? std::dynamic_pointer_cast<Variable>(e) : nullptr;
    if (r == RC_OK && !e->IsCreated()) r = RC_NOT_FOUND;
    if (r == RC_OK && (e->GetType() != ENTITY_VARIABLE || !v)) r = RC_TYPE_MISMATCH;
    if (r == RC_OK) {
      std::unique_lock<EntityMutex> vl(v->GetLock());
      if (!(v->GetAttributes() & ATTR_STATISTICS)) {
        r = RC_TYPE_MISMATCH;
      } else {
        // Announced also when the value reads zero already: the application may hold
        // counts it has not reported yet, and only the change tells it to drop them.
        r = v->ResetToZero(Source());
      }
    }
  }
  ResetStatisticsVariableResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
  if (r == RC_OK) Audit("' has reset statistics for " + Quoted(path) + " variable.");
}

void ManagementInstance::OnRemoveVariable(std::uint64_t seq, PathPacket* p) {
  const std::string& path = p->GetPath();
  std::uint32_t r;
  {
    CoreImpl* core = host_->GetCore();
    SharedTree lock(core->GetLock());
    EntityPtr e;
    r = core->FindEntity(path, &e);
    if (r == RC_OK && e->GetType() != ENTITY_VARIABLE) r = RC_TYPE_MISMATCH;
    if (r == RC_OK && KeepsRootUser(e->GetPath())) r = RC_ACCESS_DENIED;
    if (r == RC_OK) r = e->Remove(Source(), 0, 0);
  }
  RemoveVariableResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
  if (r == RC_OK) Audit("' has delete variable " + Quoted(path));
}

// Sends each batch of a trace query as one response to the request.
class ManagementInstance::TraceAnswer : public GetTraceHandler {
 public:
  TraceAnswer(ManagementInstance* owner, std::uint64_t seq) : owner_(owner), seq_(seq) {}
  void OnTraces(std::uint32_t, TraceList* traces, std::uint8_t last) override {
    GetTraceResponsePacket answer(last != 0);
    if (traces)
      for (std::size_t i = 0; i < traces->Size(); ++i) {
        Trace* t = traces->At(i);
        answer.AddTrace(t->GetTime(), t->GetLevel(), t->GetInstanceName(), t->GetText());
      }
    owner_->Answer(seq_, answer);
    if (last) done_ = true;
  }
  bool done_ = false;

 private:
  ManagementInstance* owner_;
  std::uint64_t seq_;
};

void ManagementInstance::OnGetTrace(std::uint64_t seq, GetTraceRequestPacket* p) {
  TraceQuery q;
  q.sequence = static_cast<std::uint32_t>(seq);
  q.fromTime = p->GetTimeFrom();
  q.toTime = p->GetTimeTo();
  for (int level : p->GetLevelSet()) q.levels.push_back(level);
  std::set<std::string> names, included, excluded;
  std::vector<std::string> list;
  p->GetInstanceNames(list);
  names.insert(list.begin(), list.end());
  list.clear();
  p->GetIncludedTexts(list);
  included.insert(list.begin(), list.end());
  list.clear();
  p->GetExcludedTexts(list);
  excluded.insert(list.begin(), list.end());
  q.instanceNames.assign(names.begin(), names.end());
  q.includedTexts.assign(included.begin(), included.end());
  q.excludedTexts.assign(excluded.begin(), excluded.end());
  TraceAnswer answer(this, seq);
  if (TraceLogger* logger = host_->GetTraceLogger()) logger->GetTraces(q, &answer);
  if (!answer.done_) {
    // No logger: the client still gets its final, empty part.
    GetTraceResponsePacket last(true);
    Answer(seq, last);
  }
}

// ---- live trace feed ----

void ManagementInstance::OnTraceList(TraceList* traces) {
  if (!traces || traces->Empty() || ended_.load()) return;
  std::lock_guard<std::mutex> g(feedLock_);
  if (feedStop_ || feedQueue_.size() >= kMaxQueuedTraceLists) return;
  traces->AddRef();
  feedQueue_.push_back(traces);
  feedCv_.notify_all();
}

void ManagementInstance::OnSetTraceNotify(std::uint64_t seq) {
  std::uint32_t r;
  {
    std::lock_guard<std::mutex> g(subscribeLock_);
    TraceLogger* logger = host_->GetTraceLogger();
    if (subscribed_) {
      r = RC_ALREADY_EXISTS;
    } else if (!logger || feedEnded_) {
      r = RC_INITIALIZATION_ERROR;
    } else {
      if (!feedThread_.joinable()) feedThread_ = std::thread([this] { FeedMain(); });
      logger->AddListener(this);
      subscribed_ = true;
      r = RC_OK;
    }
  }
  SetTraceNotifyResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

void ManagementInstance::OnRemoveTraceNotify(std::uint64_t seq) {
  std::uint32_t r = RC_NOT_FOUND;
  std::deque<TraceList*> dropped;
  {
    std::lock_guard<std::mutex> g(subscribeLock_);
    if (subscribed_) {
      if (TraceLogger* logger = host_->GetTraceLogger()) logger->RemoveListener(this);
      subscribed_ = false;
      r = RC_OK;
      std::lock_guard<std::mutex> f(feedLock_);
      dropped.swap(feedQueue_);
    }
  }
  for (TraceList* l : dropped) l->Release();
  RemoveTraceNotifyResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

void ManagementInstance::StopTraceFeed() {
  {
    std::lock_guard<std::mutex> g(subscribeLock_);
    feedEnded_ = true;
    if (subscribed_)
      if (TraceLogger* logger = host_->GetTraceLogger()) logger->RemoveListener(this);
    subscribed_ = false;
  }
  {
    std::lock_guard<std::mutex> g(feedLock_);
    feedStop_ = true;
    feedCv_.notify_all();
  }
  link_->Abort();
  if (feedThread_.joinable()) feedThread_.join();
  std::deque<TraceList*> dropped;
  {
    std::lock_guard<std::mutex> g(feedLock_);
    dropped.swap(feedQueue_);
  }
  for (TraceList* l : dropped) l->Release();
}

// The client gets the lists one at a time and in order: the next waits until
// the one before is answered, fails, or the session ends.
void ManagementInstance::FeedMain() {
  for (;;) {
    TraceList* traces;
    {
      std::unique_lock<std::mutex> g(feedLock_);
      feedCv_.wait(g, [&] { return feedStop_ || !feedQueue_.empty(); });
      if (feedStop_) return;
      traces = feedQueue_.front();
      feedQueue_.pop_front();
    }
    SendTraceNotification(traces);
    traces->Release();
  }
}

void ManagementInstance::SendTraceNotification(TraceList* traces) {
  OnTraceNotificationRequestPacket p;
  for (std::size_t i = 0; i < traces->Size(); ++i) {
    Trace* t = traces->At(i);
    p.AddTrace(t->GetTime(), t->GetLevel(), t->InstanceName(), t->Text());
  }
  // A list that cannot be sent is dropped.
  if (p.Write()) link_->SendAndWait(p.GetBuffer());
}

void ManagementInstance::OnGetServerTime(std::uint64_t seq) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  GetServerTimeResponsePacket answer(static_cast<std::uint64_t>(now), static_cast<std::int32_t>(local.tm_gmtoff / 3600));
  Answer(seq, answer);
}

}  // namespace KVD
}  // namespace QVN
