// The requests of an application session's control connection and their answers.
#include "app_instance_parts.h"
#include "kvdtrace/trace_logger.h"

namespace QVN {
namespace KVD {

using appsession::CopyValue;
using appsession::Quoted;
using appsession::SharedTree;

namespace {

// Leaves the quote open: each caller appends the closing one with the rest of its text, so path
// /A/B shows as entity "/A/B" in the log line.
std::string EntityPrefix(const std::string& path) { return "entity \"" + path; }

// Sets the section's value on the variable (caller holds the variable's lock exclusively).
std::uint32_t ApplyValue(Variable& v, const ValuePacket& in, void* source) {
  // The type the packet carries picks the setter, and the setter's own result is returned. A type
  // without a case here gives RC_INVALID_PARAMETER and leaves the variable untouched.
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

}  // namespace

void AppInstance::SetRequester(const char* sender) {
  std::lock_guard<std::mutex> g(requesterLock_);
  // A null sender is stored as an empty string, since assigning a null pointer to a std::string is
  // undefined.
  requester_ = sender ? sender : "";
}

std::string AppInstance::Requester() {
  std::lock_guard<std::mutex> g(requesterLock_);
  return requester_;
}

// Serialises the packet and sends it to the latest requester. r starts at 1, so a failed Write or
// an absent control connection takes the same failure path as a refused send; with crashOnFailure
// that path ends in OnCrash.
void AppInstance::Answer(std::uint64_t seq, Packet& p, bool crashOnFailure) {
  std::uint32_t r = 1;
  if (p.Write() && control_) {
    const std::string& b = p.GetBuffer();
    const auto size = static_cast<std::uint32_t>(b.size());
    // The string returned by Requester lives until the end of this full statement, so its c_str
    // stays valid for the whole call.
    r = control_->SendResponse(seq, b.data(), size, Requester().c_str(), 0);
    if (r == 0) Count([size](AppStatistics& s) { s.CountResponse(size); });
  }
  if (r != 0) {
    Log(0, Prefix() + "can't send response! TRANSFERLIB::RC = " + std::to_string(r) +
               " work connection: Destination = " + (control_ && control_->GetPeerName() ? control_->GetPeerName() : ""));
    if (crashOnFailure) OnCrash();
  }
}

// Passes a packet to its handler by the type it reports. The casts below are unchecked, so a new
// case must name the class that belongs to its type. The packet is not released here.
void AppInstance::OnRequest(std::uint64_t seq, Packet* packet) {
  // Counted in flight before the end is checked, so that the session's end
  // (which sets the flag first, then waits for requests in flight) never lets
  // the connection go under a request, whichever events object delivered it.
  inflight_.fetch_add(1);
  // The destructor lowers the count on each way out, early returns included; a missed decrement
  // would leave the session's end waiting forever.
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
  // Until initialised_ is set, anything but INIT_REQUEST is dropped without an answer.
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

// Registers the application, answers with the outcome and the instance name, and opens the session
// to other requests only when both the registration and the send succeeded.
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
  // Starts as a failure, so a packet that can't be written is treated like one that can't be sent.
  // The result is needed below, and Answer does not return it.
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
  // Set last, as OnRequest lets the other request types through as soon as it sees this flag.
  initialised_ = true;
}

void AppInstance::OnKeepAliveSubscribeRequest(std::uint64_t seq, KeepAliveSubscribeRequestPacket* p) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    // The old timer goes first: timerId_ holds a single id, and overwriting it would leave the
    // earlier timer registered with nothing to remove it by.
    if (timerId_) host_->GetTimerThread()->RemoveListener(timerId_);
    // A period of 0 is raised to 1; other values are used as sent.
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
    // exchange reads and clears the id in one step, so two threads can't both take the same id and
    // remove it twice.
    if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
  }
  KeepAliveUnsubscribeResponsePacket answer(0);
  Answer(seq, answer);
}

void AppInstance::OnDoneRequest(std::uint64_t seq) {
  // The mark is handed to Post before the answer goes out, so the client can't see its answer
  // before the task is submitted.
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
      // An entity can be found in the tree and still not be created; to the client that is the
      // same as an absent one.
      Log(0, EntityPrefix(path) + "\" doesn't exist! MB::RC = 2");
      answer.SetResult(RC_NOT_FOUND);
    } else if (e->GetType() != ENTITY_VARIABLE) {
      Log(0, EntityPrefix(path) + "\" type isn't MB_ENTITY_TYPE_VARIABLE! MB::RC = 5");
      answer.SetResult(RC_TYPE_MISMATCH);
    } else {
      auto v = std::dynamic_pointer_cast<Variable>(e);
      // The lock order is tree first, then variable, as in SetOneValue. The shared lock keeps the
      // value and its type from changing while CopyValue reads them.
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
      // Only child groups are named; variables are skipped, and a group without child groups gives
      // an empty list.
      if (g->GetChildren(children) == RC_OK)
        for (auto& c : children)
          if (c->GetType() == ENTITY_GROUP) answer.AddName(c->GetName());
    }
  }
  Answer(seq, answer);
}

// Sets one variable, creating it when absent. The checks run from rights to content and the first
// that fails decides the result, so a denied path is reported as denied even if the packet has no
// value.
std::uint32_t AppInstance::SetOneValue(const std::string& path, const ValuePacket& p) {
  if (host_->GetLogLevel() >= 4) Log(4, EntityPrefix(path) + "\".");
  std::uint32_t result;
  // The users and their rights are the management side's alone.
  if (!ServesSecurity() && InSecurityGroup(path)) {
    Log(0, EntityPrefix(path) + "\" can't be changed by an application! MB::RC = 8");
    result = RC_ACCESS_DENIED;
  } else if (!ServesSecurity() && (p.GetAttributes() & ATTR_SYSTEM)) {
    // System marks the store's own variables (an instance's name and status among
    // them): an application cannot give it, or it could pose as another instance.
    Log(0, EntityPrefix(path) + "\" can't be given the System attribute by an application! MB::RC = 8");
    result = RC_ACCESS_DENIED;
  } else if (!p.HasValue()) {
    result = RC_INVALID_PARAMETER;
  } else {
    CoreImpl* core = host_->GetCore();
    TreeLock lock(core->GetLock());
    VariablePtr v;
    result = core->CreateVariable(path, p.GetValueType(), p.GetAttributes(), &v, lock, this);
    // RC_ALREADY_EXISTS is no failure here: v then refers to the existing variable, and the value
    // is set on it just as on a new one.
    if (result != RC_OK && result != RC_ALREADY_EXISTS) {
      Log(0, EntityPrefix(path) + "\" can't be created! MB::RC = " + std::to_string(result));
    } else {
      std::unique_lock<EntityMutex> vl(v->GetLock());
      result = ApplyValue(*v, p, this);
      // The hook runs after the value is stored and while the variable's exclusive lock is held,
      // so it can read the new value directly but must not take that lock again.
      if (result == RC_OK && valueSetHook_) valueSetHook_(*v);
    }
  }
  return result;
}

void AppInstance::OnSetValueRequest(std::uint64_t seq, SetValueRequestPacket* p) {
  // Further variables of the same request (an application's statistics of one second)
  // are set one by one the same way; the answer is the first failure, or success.
  std::uint32_t result = SetOneValue(p->GetPath(), *p);
  // Later entries are tried even after a failure, and nothing already set is taken back. With
  // results RC_OK, 8 and 5 the answer is 8.
  for (const auto& more : p->GetMore()) {
    const std::uint32_t r = SetOneValue(more.path, more.value);
    if (result == RC_OK) result = r;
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
      // Taken inside the tree lock, so code holding subscriptionLock_ must not go on to lock the
      // tree.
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
  // Declared outside the block because the pointer keeps the entity alive after the tree lock is
  // released, when the listener is removed.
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
  // Stays the answer when the host has no trace logger. Otherwise the trace is filed under the
  // session's own instance name, not under one taken from the packet.
  std::uint32_t r = RC_INITIALIZATION_ERROR;
  if (TraceLogger* logger = host_->GetTraceLogger())
    r = logger->AddTrace(p->GetTime(), p->GetLevel(), GetInstanceName(), p->GetMessage());
  SendTraceResponsePacket answer(static_cast<int>(r));
  Answer(seq, answer);
}

}  // namespace KVD
}  // namespace QVN
