// Implementation classes of the bus. Tests link them through msgbus_internal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "counters/statman.h"
#include "kvd/packets.h"
#include "msgbus/msgbus.h"
#include "qvn/kit.h"
#include "xferlib/packet_security.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MB {

class InstanceImpl;
class DataBaseManagerImpl;
class KeepAliveManagerImpl;
class TraceManagerImpl;
class KVDWatcherImpl;
class GroupImpl;
class VariableImpl;

#define MB_REFCOUNTED                                                 \
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }  \
  std::uint32_t Release() override { return CRefCounter::Release(); }

// Holds one reference; releases it when reset or destroyed.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p, bool addRef = true) : p_(p) {
    if (p_ && addRef) p_->AddRef();
  }
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref& operator=(const Ref& o) {
    Ref tmp(o);
    std::swap(p_, tmp.p_);
    return *this;
  }
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  T* detach() {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  T* p_ = nullptr;
};

// ---- values ----

class ValueImpl : public Value, public CRefCounter {
 public:
  MB_REFCOUNTED
  bool IsSet() override { return set_; }
  int GetType() override { return type_; }
  std::uint32_t GetInt32(std::int32_t* out) override;
  std::uint32_t GetUInt32(std::uint32_t* out) override;
  std::uint32_t GetInt64(std::int64_t* out) override;
  std::uint32_t GetUInt64(std::uint64_t* out) override;
  std::uint32_t GetFloat(float* out) override;
  std::uint32_t GetDouble(double* out) override;
  std::uint32_t GetBoolean(bool* out) override;
  std::uint32_t GetTime(std::uint64_t* out) override;
  std::uint32_t GetString(const char** out) override;
  std::uint32_t GetBinary(const char** data, std::uint32_t* size) override;
  std::uint32_t GetPassword(const char** out) override;

  void SetInt32(std::int32_t v) { i32_ = v; Mark(MB_INT32); }
  void SetUInt32(std::uint32_t v) { u32_ = v; Mark(MB_UINT32); }
  void SetInt64(std::int64_t v) { i64_ = v; Mark(MB_INT64); }
  void SetUInt64(std::uint64_t v) { u64_ = v; Mark(MB_UINT64); }
  void SetFloat(float v) { f_ = v; Mark(MB_FLOAT); }
  void SetDouble(double v) { d_ = v; Mark(MB_DOUBLE); }
  void SetBoolean(bool v) { b_ = v; Mark(MB_BOOLEAN); }
  void SetTime(std::uint64_t v) { t_ = v; Mark(MB_TIME); }
  void SetString(const std::string& v) { s_ = v; Mark(MB_STRING); }
  void SetBinary(const std::string& v) { bin_ = v; Mark(MB_BINARY); }
  void SetPassword(const std::string& v) { pw_ = v; Mark(MB_PASSWORD); }

  // Copies a packet's value section (false when it holds no value of 0-10).
  bool FromPacket(const KVD::ValuePacket& p);
  // Writes this value into a packet's value section (false when unset).
  bool ToPacket(KVD::ValuePacket& p) const;

 protected:
  void OnFinalRelease() override {}

 private:
  void Mark(int t) {
    type_ = t;
    set_ = true;
  }
  int type_ = MB_UNSET;
  bool set_ = false;
  std::int32_t i32_ = 0;
  std::uint32_t u32_ = 0;
  std::int64_t i64_ = 0;
  std::uint64_t u64_ = 0;
  float f_ = 0;
  double d_ = 0;
  bool b_ = false;
  std::uint64_t t_ = 0;
  std::string s_, bin_, pw_;
};

class StringListImpl : public StringList, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit StringListImpl(std::vector<std::string> items) : items_(std::move(items)) {}
  const char* Get(std::uint32_t index) override {
    return index < items_.size() ? items_[index].c_str() : nullptr;
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<std::string> items_;
};

// ---- waiting for answers ----

// One caller waiting for its answer. Finish is called once, with the result.
class RequestHandler {
 public:
  explicit RequestHandler(std::function<int(KVD::Packet*)> onPacket) : on_packet_(std::move(onPacket)) {}
  // Null: the request failed or was released.
  void OnResponse(KVD::Packet* packet) {
    int r = 6;
    if (packet && on_packet_) r = on_packet_(packet);
    std::lock_guard<std::mutex> g(m_);
    result_ = r;
    done_ = true;
    cv_.notify_all();
  }
  int Wait() {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [this] { return done_; });
    return result_;
  }

 private:
  std::function<int(KVD::Packet*)> on_packet_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  int result_ = 6;
};

// The waiting callers of one manager, by the sequence number of their request.
class PendingRequests {
 public:
  // Sends under the map's mutex (send gives the sequence number, 0 when it
  // could not send) and waits for the answer. 6 when nothing was sent.
  int Call(const std::function<std::uint64_t()>& send, RequestHandler& handler);
  // Sends and forgets; true when it was sent.
  bool Route(std::uint64_t seq, KVD::Packet* packet);  // true when the number was known
  bool Fail(std::uint64_t seq);
  void FailAll();

 private:
  std::mutex m_;
  std::unordered_map<std::uint64_t, RequestHandler*> map_;
};

// ---- entities ----

class EntityCore {
 public:
  EntityCore(int type, const std::string& name, const std::string& path, DataBaseManagerImpl* db,
             GroupImpl* parent);
  virtual ~EntityCore();
  virtual IBase* Self() = 0;
  // Releases the cached value(s) below this entity.
  virtual void DropCachedValues() = 0;
  // Releases cached children (groups only).
  virtual void DropCachedData() {}
  int type() const { return type_; }
  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }
  GroupImpl* parent() const { return parent_; }
  DataBaseManagerImpl* db() const { return db_; }
  std::size_t ListenerCount();
  // True when some ancestor group has a listener.
  bool Covered();

 protected:
  int type_;
  std::string name_, path_;
  DataBaseManagerImpl* db_;  // holds a reference
  GroupImpl* parent_;        // holds a reference (null for the root)
  friend class DataBaseManagerImpl;
  friend class GroupImpl;
  friend class VariableImpl;
  std::shared_mutex listeners_lock_;
  std::set<void*> listeners_;
};

class VariableImpl : public Variable, public CRefCounter, public EntityCore {
 public:
  MB_REFCOUNTED
  VariableImpl(const std::string& name, const std::string& path, DataBaseManagerImpl* db, GroupImpl* parent)
      : EntityCore(2, name, path, db, parent) {}
  ~VariableImpl() override {
    if (value_) value_->Release();
  }
  int GetType() override { return 2; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  std::uint32_t AddListener(VariableEventsListener* listener) override;
  std::uint32_t RemoveListener(VariableEventsListener* listener) override;
  std::uint32_t GetValue(Value** out) override;

  IBase* Self() override { return static_cast<Variable*>(this); }
  void DropCachedValues() override;
  // Puts a new value in the cache and returns the old one (unset when none).
  ValueImpl* SwapValue(ValueImpl* value);
  // Veto round of the variable and its groups up to the root.
  bool AskChanging(ValueImpl* value);
  // Delivery of a change (queue thread).
  void DeliverChange(ValueImpl* oldValue, ValueImpl* newValue);

 protected:
  void OnFinalRelease() override {}

 private:
  std::shared_mutex value_lock_;
  ValueImpl* value_ = nullptr;  // owned
};

class GroupImpl : public Group, public CRefCounter, public EntityCore {
 public:
  MB_REFCOUNTED
  GroupImpl(const std::string& name, const std::string& path, DataBaseManagerImpl* db, GroupImpl* parent)
      : EntityCore(1, name, path, db, parent) {}
  int GetType() override { return 1; }
  const char* GetName() override { return name_.c_str(); }
  const char* GetPath() override { return path_.c_str(); }
  std::uint32_t AddListener(GroupEventsListener* listener) override;
  std::uint32_t RemoveListener(GroupEventsListener* listener) override;
  std::uint32_t GetGroup(const char* name, Group** out) override;
  std::uint32_t GetGroupsList(StringList** out) override;
  std::uint32_t GetVariable(const char* name, Variable** out) override;
  std::uint32_t GetStatisticsVariable(const char* name, int type, statman::StatisticsVariable** out) override;

  IBase* Self() override { return static_cast<Group*>(this); }
  void DropCachedValues() override;
  void DropCachedData() override;

  // Child lookups with a reference (null when missing or invalid); create
  // makes and caches a missing child.
  GroupImpl* ChildGroup(const std::string& name, bool create, bool* created = nullptr);
  VariableImpl* ChildVariable(const std::string& name, bool create, bool* created = nullptr);
  // Forgets a cached child (after a refused question that made it).
  void ForgetChild(EntityCore* child);
  std::vector<Ref<GroupImpl>> CachedGroups();
  std::vector<Ref<VariableImpl>> CachedVariables();

  // Listener rounds of this group and its ancestors.
  bool AskChangingValue(VariableImpl* variable, ValueImpl* value);
  bool AskCreating(GroupImpl* newGroup, const std::string& name);
  bool AskRemoving(GroupImpl* removed);
  void TellChangeValue(VariableImpl* variable, ValueImpl* oldValue, ValueImpl* newValue);
  void TellCreate(GroupImpl* newGroup);
  void TellRemove(GroupImpl* parentGroup, const std::string& name);

 protected:
  void OnFinalRelease() override {}

 private:
  void WalkBind(bool bind, std::uint32_t* result);
  friend class DataBaseManagerImpl;
  std::shared_mutex groups_lock_, variables_lock_, stats_lock_;
  std::unordered_map<std::string, GroupImpl*> groups_;
  std::unordered_map<std::string, VariableImpl*> variables_;
  std::unordered_map<std::string, statman::StatisticsVariable*> stats_;
};

bool IsValidName(const char* name);

// The packet security context over one transfer session.
using SecurityContextImpl = KVD::SecurityContextImpl;

// ---- services ----

class KVDWatcherImpl : public KVDWatcher, public CRefCounter {
 public:
  MB_REFCOUNTED
  std::uint32_t AddHandler(KVDWatcherHandler* handler) override;
  std::uint32_t RemoveHandler(KVDWatcherHandler* handler) override;
  void NotifyDown();
  void NotifyAlive();

 protected:
  void OnFinalRelease() override {}

 private:
  std::mutex m_;
  std::set<KVDWatcherHandler*> handlers_;
};

class KeepAliveManagerImpl : public KeepAliveManager, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit KeepAliveManagerImpl(InstanceImpl* instance);
  ~KeepAliveManagerImpl() override;
  std::uint32_t AddHandler(KeepAliveHandler* handler) override;
  std::uint32_t RemoveHandler(KeepAliveHandler* handler) override;
  std::uint32_t SetInterval(std::uint32_t seconds) override;

  bool Verdict();
  void Resubscribe();
  PendingRequests& pending() { return pending_; }
  bool subscribed() const { return subscribed_; }
  std::uint32_t interval() const { return interval_; }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint32_t Subscribe(std::uint32_t seconds);
  std::uint32_t Unsubscribe();
  InstanceImpl* instance_;  // holds a reference
  std::mutex handlers_m_;
  std::set<KeepAliveHandler*> handlers_;
  std::atomic<std::uint32_t> interval_{60};
  std::atomic<bool> subscribed_{false};
  PendingRequests pending_;
};

class TraceManagerImpl : public TraceManager, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit TraceManagerImpl(InstanceImpl* instance);
  ~TraceManagerImpl() override;
  std::uint32_t SendTrace(std::uint32_t level, const char* text) override;
  bool IsEnabled(std::uint32_t level) override;

  void Start(DataBaseManagerImpl* db);
  void Stop();
  PendingRequests& pending() { return pending_; }

 protected:
  void OnFinalRelease() override {}

 private:
  InstanceImpl* instance_;  // holds a reference
  std::shared_mutex level_lock_;
  VariableImpl* level_ = nullptr;  // owned
  PendingRequests pending_;
};

class DataBaseManagerImpl : public DataBaseManager,
                            public CRefCounter,
                            public statman::StatisticsVariableEventsListener,
                            public GroupEventsListener {
 public:
  MB_REFCOUNTED
  explicit DataBaseManagerImpl(InstanceImpl* instance);
  ~DataBaseManagerImpl() override;
  std::uint32_t GetApplicationGroup(Group** out) override;
  std::uint32_t GetRootGroup(Group** out) override;

  // Synchronous requests.
  int GetValue(const std::string& path, ValueImpl* value);
  int GetGroupsList(const std::string& path, std::set<std::string>& names);
  // 0 or the store's result when it answered; 6 when no answer came (the
  // value is then kept and sent again after the next reconnect).
  int SetValue(const std::string& path, ValueImpl* value, std::uint32_t attributes = 0);
  int BindNotifications(const std::string& path);
  int UnbindNotifications(const std::string& path);

  void RegisterEntity(EntityCore* entity);
  void UnregisterEntity(EntityCore* entity);
  // The cached entity at a path, with a reference (null when not cached).
  EntityCore* Lookup(const std::string& path);

  // From the instance (notifications thread); the answer of a changing question.
  bool OnChanging(KVD::EventPacket* packet);
  void OnChange(KVD::EventPacket* packet);

  std::uint32_t Start();
  void Stop();
  void Resume();
  void DropCachedValues();

  PendingRequests& pending() { return pending_; }
  InstanceImpl* instance() { return instance_; }
  // Serialises the bind walks of listener changes.
  std::recursive_mutex& bind_mutex() { return bind_m_; }
  std::uint32_t StatisticsVariable(const std::string& path, int type, statman::StatisticsVariable** out);
  void ForgetStatistics(statman::StatisticsVariable* variable);
  std::set<std::string> BoundPaths();
  std::size_t OfflineCount();

  // StatisticsVariableEventsListener
  void OnValue(statman::StatisticsVariable* variable, const statman::StatisticsValue* value) override;
  void OnSettingRemoved(statman::StatisticsVariable*, const char*) override {}
  // GroupEventsListener of the application group: accepts all, ignores reports.
  bool OnChangingValue(Group*, Variable*, Value*) override { return true; }
  void OnChangeValue(Group*, Variable*, Value*, Value*) override {}
  bool OnCreatingGroup(Group*, Group*, const char*) override { return true; }
  void OnCreateGroup(Group*, Group*) override {}
  bool OnRemovingGroup(Group*, Group*) override { return true; }
  void OnRemoveGroup(Group*, Group*, const char*) override {}

 protected:
  void OnFinalRelease() override {}

 private:
  // Entities along a path from the root, creating the missing ones (noted in
  // created); null for an invalid path.
  EntityCore* MakePath(const std::string& path, std::vector<Ref<GroupImpl>>& created,
                       std::vector<Ref<VariableImpl>>& createdVariables);
  bool AskRemovingGroup(GroupImpl* group);
  void DeliverRemoveGroup(GroupImpl* group);
  void StatisticsReset(const std::string& path);

  InstanceImpl* instance_;  // holds a reference
  std::shared_mutex entity_lock_;
  std::unordered_map<std::string, EntityCore*> cache_;
  std::mutex groups_m_;
  GroupImpl* root_ = nullptr;
  GroupImpl* app_ = nullptr;
  statman::Container* sm_container_ = nullptr;
  statman::InstanceManager* sm_instances_ = nullptr;
  statman::StatisticsManager* sm_app_ = nullptr;
  std::mutex stats_m_;
  std::map<statman::StatisticsVariable*, std::string> stat_paths_;
  PendingRequests pending_;
  std::mutex bound_m_;
  std::set<std::string> bound_;
  std::mutex offline_m_;
  std::unordered_map<std::string, std::pair<ValueImpl*, std::uint32_t>> offline_;
  std::recursive_mutex bind_m_;
};

// ---- the instance ----

class InstanceInfoImpl : public InstanceInfo, public CRefCounter {
 public:
  MB_REFCOUNTED
  InstanceInfoImpl(const std::string& name, const std::string& code, const std::uint32_t v[4]);
  const char* GetApplicationName() override { return name_.c_str(); }
  const char* GetApplicationCode() override { return code_.c_str(); }
  std::uint32_t GetVersionMajor() override { return v_[0]; }
  std::uint32_t GetVersionMinor() override { return v_[1]; }
  std::uint32_t GetVersionRevision() override { return v_[2]; }
  std::uint32_t GetVersionBuild() override { return v_[3]; }
  const char* GetVersion() override { return full_.c_str(); }
  const char* GetVersionMajorMinor() override { return mm_.c_str(); }
  const char* GetVersionMajorMinorRevision() override { return mmr_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string name_, code_;
  std::uint32_t v_[4];
  std::string full_, mm_, mmr_;
};

class ConnectionStatistics : public TRANSFERLIB::StatisticsEvents {
 public:
  void OnRequestReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnRequestSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
};

class ClientEventsImpl : public TRANSFERLIB::ClientEvents {
 public:
  explicit ClientEventsImpl(InstanceImpl* instance) : instance_(instance) {}
  void OnRequest(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                 const char*) override {}
  void OnResponse(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                  const char* recipient, std::uint32_t result) override;
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(TRANSFERLIB::Client* client, std::uint32_t newState, std::uint32_t oldState) override;

 private:
  InstanceImpl* instance_;
};

class ServerWorkerEventsImpl : public TRANSFERLIB::ServerWorkerEvents {
 public:
  explicit ServerWorkerEventsImpl(InstanceImpl* instance) : instance_(instance) {}
  void OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  void OnResponse(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                  std::uint32_t) override {}
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  bool OnAuthorize(TRANSFERLIB::ServerWorker* worker, const char* user, const char* password, const char* peer,
                   std::uint32_t userIsEmpty) override;

 private:
  InstanceImpl* instance_;
};

class InstanceImpl : public Instance, public CRefCounter, public CQueueThread, public TRANSFERLIB::ServerEvents {
 public:
  MB_REFCOUNTED
  static constexpr std::int32_t kReconnectMessage = 762;
  static constexpr std::int32_t kChangeValueMessage = 763;
  static constexpr std::int32_t kCreateGroupMessage = 764;
  static constexpr std::int32_t kRemoveGroupMessage = 765;

  explicit InstanceImpl(TRANSFERLIB::Factory* factory);
  ~InstanceImpl() override;
  // The services the instance drives (not owned until Register).
  void SetServices(KeepAliveManagerImpl* ka, DataBaseManagerImpl* db, TraceManagerImpl* trace,
                   KVDWatcherImpl* watcher);

  std::uint32_t Register(const char* name, std::uint32_t major, std::uint32_t minor, std::uint32_t revision,
                         std::uint32_t build) override;
  InstanceInfo* GetInstanceInfo() override;
  std::uint32_t Unregister() override;

  const std::string& address() const { return address_; }
  std::string ApplicationCode();
  bool Registered();

  // Requests on the control session: the sequence number, 0 when not sent.
  std::uint64_t SendControl(KVD::Packet& packet);
  std::uint64_t SubscribeKeepAlive(std::uint32_t seconds);
  std::uint64_t UnsubscribeKeepAlive();
  std::uint64_t GetValue(const std::string& path);
  std::uint64_t GetGroupsList(const std::string& path);
  std::uint64_t SetValue(const std::string& path, const ValueImpl& value, std::uint32_t attributes);
  std::uint64_t BindNotifications(const std::string& path);
  std::uint64_t UnbindNotifications(const std::string& path);
  std::uint64_t SendTrace(std::uint64_t time, std::uint32_t level, const std::string& text);

  void PostChangeValue(VariableImpl* variable, ValueImpl* newValue, ValueImpl* oldValue);
  void PostCreateGroup(GroupImpl* group);
  void PostRemoveGroup(GroupImpl* parent, GroupImpl* group);

  // Event entry points (transfer threads).
  void OnControlResponse(TRANSFERLIB::Connection* c, std::uint64_t seq, const std::string& data,
                         std::uint32_t status);
  void OnControlState(TRANSFERLIB::Client* client, std::uint32_t newState);
  bool OnPeerCheck(TRANSFERLIB::ServerWorker* worker, const char* peer);
  void OnNotificationRequest(TRANSFERLIB::Connection* c, std::uint64_t seq, const std::string& data,
                             const char* sender);

  // ServerEvents
  void OnConnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker, std::uint32_t) override;

 protected:
  void OnFinalRelease() override {}
  void OnMessage(CMessage* message) override;

 private:
  bool OpenAndRegister();
  void CloseConnections();
  // Under reg_m_: the notifications server starts listening on the control
  // session's local address (once per session).
  void ListenForStoreLocked(TRANSFERLIB::Client* client);
  void Reconnect();
  void ReleaseAllWaiters();
  void Answer(std::uint64_t seq, KVD::Packet& packet);
  template <class Pred>
  bool WaitReg(std::unique_lock<std::mutex>& g, Pred pred, std::chrono::milliseconds limit);

  TRANSFERLIB::Factory* factory_;  // holds a reference
  std::string name_;
  std::uint32_t version_[4] = {0, 0, 0, 0};
  std::string address_;

  // Services: plain pointers from the container; references while registered.
  KeepAliveManagerImpl* ka_ = nullptr;
  DataBaseManagerImpl* db_ = nullptr;
  TraceManagerImpl* trace_ = nullptr;
  KVDWatcherImpl* watcher_ = nullptr;
  std::atomic<bool> holds_services_{false};

  ClientEventsImpl client_events_;
  ServerWorkerEventsImpl worker_events_;
  ConnectionStatistics statistics_;
  SecurityContextImpl control_context_, notifications_context_;

  std::mutex open_m_;  // opening, closing and reconnecting
  std::mutex reg_m_;
  std::condition_variable reg_cv_;
  TRANSFERLIB::Client* client_ = nullptr;
  TRANSFERLIB::Server* server_ = nullptr;
  std::string control_remote_host_;
  // control_handshaked_: the store has answered the control session's
  // handshake; listening_: the notifications server listens (from then on,
  // before the login the store answers by connecting back is even sent);
  // listen_failed_: it could not.
  bool control_handshaked_ = false, listening_ = false, listen_failed_ = false;
  bool control_connected_ = false, notifications_connected_ = false, init_accepted_ = false,
       init_answered_ = false, done_answered_ = false, control_lost_ = false, connect_failed_ = false;
  std::uint64_t init_seq_ = 0, done_seq_ = 0;
  std::string app_code_;
  bool reconnecting_ = false, aborting_ = false, unregistered_ = false;
  bool store_alive_ = true;
  InstanceInfoImpl* info_ = nullptr;

  std::mutex workers_m_;
  std::set<TRANSFERLIB::ServerWorker*> workers_;  // references
  TRANSFERLIB::ServerWorker* notifications_worker_ = nullptr;

  std::shared_mutex control_lock_, notifications_lock_;
  TRANSFERLIB::Connection* control_sender_ = nullptr;
  TRANSFERLIB::Connection* notifications_sender_ = nullptr;
  // The store's name as it sends it with its notification requests: the
  // recipient of the answers (under notifications_lock_).
  std::string notifications_requester_;
};

class ContainerImpl : public Container, public CRefCounter {
 public:
  MB_REFCOUNTED
  ContainerImpl();
  ~ContainerImpl() override;
  std::uint32_t GetInterface(const GUID& iid, IBase** out) override;

 protected:
  void OnFinalRelease() override {}

 private:
  TRANSFERLIB::Factory* factory_ = nullptr;
  InstanceImpl* instance_ = nullptr;
  KeepAliveManagerImpl* keepalive_ = nullptr;
  DataBaseManagerImpl* database_ = nullptr;
  TraceManagerImpl* trace_ = nullptr;
  KVDWatcherImpl* watcher_ = nullptr;
};

}  // namespace MB
}  // namespace QVN
