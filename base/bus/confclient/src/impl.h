// Implementation classes of the store client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "qvn/event.h"
#include "xferlib/packet_security.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MS {

// A listener set ordered by pointer value; calls run under the lock held for
// reading, registration takes it for writing.
template <class L>
class ListenerSet {
 public:
  // A second Insert of the same pointer changes nothing, so registrations are not counted: after
  // two Inserts a single Erase removes the listener. The set takes no reference, so the listener
  // must stay alive until it has been erased.
  void Insert(L* l) {
    std::unique_lock<std::shared_mutex> g(lock_);
    set_.insert(l);
  }
  // The exclusive lock waits for every ForEach in progress. Once Erase has returned, no call to l
  // is running or can start from this set, and its owner may destroy it. Erasing a pointer that is
  // not in the set does nothing.
  void Erase(L* l) {
    std::unique_lock<std::shared_mutex> g(lock_);
    set_.erase(l);
  }
  // f runs with the shared lock held, so it must not call Insert or Erase on the same set: the
  // exclusive lock would wait for the shared one that its own thread holds. Several threads can be
  // in ForEach together, so a listener must be ready for parallel calls.
  template <class F>
  void ForEach(F&& f) {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (L* l : set_) f(l);
  }

 private:
  std::shared_mutex lock_;
  // Calls follow address order, not the order of registration, so no listener may count on running
  // before another.
  std::set<L*> set_;
};

// ---- result objects ----

class InstanceInfoImpl : public InstanceInfo, public CRefCounter {
 public:
  InstanceInfoImpl(const std::string& instance, const std::string& application, std::uint32_t major,
                   std::uint32_t minor, std::uint32_t revision, std::uint32_t build);
  // The override serves the interface and the counter alike. The qualified name is what stops the
  // call from coming back to this override.
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // The text getters return pointers into this object's own strings, so the caller must hold its
  // reference for as long as it reads them.
  const char* GetInstanceName() override { return instance_.c_str(); }
  const char* GetApplicationName() override { return application_.c_str(); }
  std::uint32_t GetVersionMajor() override { return major_; }
  std::uint32_t GetVersionMinor() override { return minor_; }
  std::uint32_t GetVersionRevision() override { return revision_; }
  std::uint32_t GetVersionBuild() override { return build_; }
  const char* GetVersion() override { return full_.c_str(); }
  const char* GetVersionMajorMinor() override { return two_.c_str(); }
  const char* GetVersionMajorMinorRevision() override { return three_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string instance_, application_;
  std::uint32_t major_, minor_, revision_, build_;
  // The version texts are stored because the getters return plain pointers, which a text built
  // inside a getter would not outlive. They are declared after the numbers and so are initialised
  // after them.
  std::string two_, three_, full_;
};

// A list of reference-counted elements; holds one reference to each.
template <class Interface, class Element>
class RefListImpl : public Interface, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // Gives the caller a reference of its own, which it must release; the element then outlives the
  // list if need be. With three items, index 2 gives the last one and index 3 gives null.
  Element* GetItem(std::uint32_t index) override {
    if (index >= items_.size()) return nullptr;
    items_[index]->AddRef();
    return items_[index];
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }
  // Takes over the caller's reference.
  void Add(Element* e) { items_.push_back(e); }
  // Adds a reference of the list's own.
  void Append(Element* e) {
    // The caller keeps its reference here. An element with count 1 has count 2 after Append, but
    // still count 1 after Add, where the caller must not release it any more.
    e->AddRef();
    items_.push_back(e);
  }

 protected:
  // Gives back the one reference per entry that Add took over or Append made. An element entered
  // twice is released twice, which matches its two references.
  void OnFinalRelease() override {
    for (Element* e : items_) e->Release();
    items_.clear();
  }

 private:
  // Entries must not be null, since GetItem and the final release call through them unchecked.
  // There is no lock either, so fill the list before other threads can see it.
  std::vector<Element*> items_;
};

using InstanceInfoListImpl = RefListImpl<InstanceInfoList, InstanceInfo>;
using TraceListImpl = RefListImpl<TraceList, Trace>;

class StringListImpl : public StringList, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // Unlike RefListImpl, this hands out a borrowed pointer with nothing to release. It is valid
  // while the list lives and until the next Add, which may move the strings. An index past the end
  // gives null.
  const char* GetItem(std::uint32_t index) override {
    return index < items_.size() ? items_[index].c_str() : nullptr;
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }
  void Add(const std::string& s) { items_.push_back(s); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<std::string> items_;
};

// Holds one typed value, with a separate field for each type and type_ telling which of them
// counts. The numeric getters go through Get, which refuses a field of another type and never
// converts.
class ValueImpl : public Value, public CRefCounter {
 public:
  ValueImpl() = default;
  // Copies type, value and attributes of a received value section.
  explicit ValueImpl(const KVD::ValuePacket& v);
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::int32_t GetType() override { return type_; }
  std::uint32_t GetAttributes() override { return attributes_; }
  std::uint32_t GetInt32(std::int32_t* v) override { return Get(KVD::VT_INT32, v, int32_); }
  std::uint32_t GetUInt32(std::uint32_t* v) override { return Get(KVD::VT_UINT32, v, uint32_); }
  std::uint32_t GetInt64(std::int64_t* v) override { return Get(KVD::VT_INT64, v, int64_); }
  std::uint32_t GetUInt64(std::uint64_t* v) override { return Get(KVD::VT_UINT64, v, uint64_); }
  std::uint32_t GetFloat(float* v) override { return Get(KVD::VT_FLOAT, v, float_); }
  std::uint32_t GetDouble(double* v) override { return Get(KVD::VT_DOUBLE, v, double_); }
  std::uint32_t GetBoolean(std::uint8_t* v) override { return Get(KVD::VT_BOOLEAN, v, boolean_); }
  std::uint32_t GetTime(std::uint64_t* v) override { return Get(KVD::VT_TIME, v, time_); }
  // Text, binary and password values cannot use Get: their fields are std::string, while the
  // caller receives a pointer. Binary data also needs its length, since it may contain zero bytes.
  std::uint32_t GetString(const char** v) override;
  std::uint32_t GetBinary(const char** data, std::uint32_t* length) override;
  std::uint32_t GetPassword(const char** v) override;
  // Changes this object only; nothing is sent to the store. ClientImpl::SetAttributes is the
  // request that goes there.
  void SetAttributes(std::uint32_t attributes) override { attributes_ = attributes; }

 protected:
  void OnFinalRelease() override {}

 private:
  // T is deduced from both out and field, so a getter paired with a field of another C++ type does
  // not compile.
  template <class T>
  std::uint32_t Get(int type, T* out, const T& field) {
    // The type must match exactly. GetInt32 on a VT_INT64 value returns 5 and leaves *v alone,
    // even if the number would fit in 32 bits.
    if (type_ != type) return 5;
    // A null out is allowed: the call then only tests the type, giving 0 on a match.
    if (out) *out = field;
    return 0;
  }

  std::int32_t type_ = -1;
  std::uint32_t attributes_ = 0;
  std::int32_t int32_ = 0;
  std::uint32_t uint32_ = 0;
  std::int64_t int64_ = 0;
  std::uint64_t uint64_ = 0;
  float float_ = 0;
  double double_ = 0;
  std::uint8_t boolean_ = 0;
  std::uint64_t time_ = 0;
  std::string string_, binary_, password_;
};

// One trace record, fixed at construction. Nothing changes its fields afterwards, so several
// threads can read it without a lock while each holds a reference.
class TraceImpl : public Trace, public CRefCounter {
 public:
  TraceImpl(std::uint64_t time, std::int32_t level, const std::string& instance, const std::string& text)
      : time_(time), level_(level), instance_(instance), text_(text) {}
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::uint64_t GetTime() override { return time_; }
  std::int32_t GetLogLevel() override { return level_; }
  const char* GetInstanceName() override { return instance_.c_str(); }
  const char* GetText() override { return text_.c_str(); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::uint64_t time_;
  std::int32_t level_;
  std::string instance_, text_;
};

// A new trace list (count 1) with the records of a trace packet, in order.
TraceListImpl* MakeTraceList(const KVD::TraceListPacket& packet);

// Collects the filter conditions straight into a request packet. The setters return nothing, so a
// condition that cannot be written shows up only later, as an empty result from Serialize.
class TraceFilterImpl : public TraceFilter, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  void SetTimeFrom(std::uint64_t t) override;
  void SetTimeTo(std::uint64_t t) override;
  void AddLogLevel(std::int32_t level) override;
  void AddInstanceName(const char* name) override;
  void AddIncludedText(const char* text) override;
  void AddExcludedText(const char* text) override;
  // The request bytes as they stand now; empty when the packet cannot be written.
  std::string Serialize();

 protected:
  void OnFinalRelease() override {}

 private:
  // Guards packet_. A filter is handed out by pointer, so one thread may add conditions while
  // another serialises it; keep each use of the packet under this lock.
  std::mutex lock_;
  KVD::GetTraceRequestPacket packet_;
};

// The packet security context over one transfer session.
using SecurityContextImpl = KVD::SecurityContextImpl;

// Declared ahead because the client keeps pointers to both, while their full definitions further
// down in turn use the client.
class ContainerImpl;
class TraceManagerImpl;

// ---- asynchronous client ----

class ClientImpl : public Client, public CRefCounter, public TRANSFERLIB::ServerEvents {
 public:
  // Runs while the container is still being built: factory() already returns its pointer, but
  // client() and trace_manager() are still null, so the constructor must not use them.
  ClientImpl(ContainerImpl* container, TRANSFERLIB::Factory* factory);
  // Needs a body placed where the nested classes are complete, because the unique_ptr members can
  // only delete a complete type.
  ~ClientImpl() override;
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }

  std::uint32_t Connect(const char* address, const char* user, const char* password) override;
  std::uint32_t Disconnect() override;
  // The return value covers only the sending. The outcome reaches the ClientEventsListener
  // callback later under the same id, and since it comes on another thread, it may get there
  // before this call has returned.
  std::uint32_t GetInstancesList(std::uint64_t* id) override;
  std::uint32_t GetGroupsList(const char* path, std::uint64_t* id) override;
  std::uint32_t CreateGroup(const char* path, std::uint64_t* id) override;
  std::uint32_t RemoveGroup(const char* path, std::uint64_t* id) override;
  std::uint32_t SharedRemoveGroup(const char* path, std::uint64_t* id) override;
  std::uint32_t GetVariablesList(const char* path, std::uint64_t* id) override;
  std::uint32_t GetValue(const char* path, std::uint64_t* id) override;
  std::uint32_t SetInt32Value(const char* path, std::int32_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetInt64Value(const char* path, std::int64_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetUInt32Value(const char* path, std::uint32_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetUInt64Value(const char* path, std::uint64_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetFloatValue(const char* path, float v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetDoubleValue(const char* path, double v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetBooleanValue(const char* path, std::uint8_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetTimeValue(const char* path, std::uint64_t v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetStringValue(const char* path, const char* v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetBinaryValue(const char* path, const void* data, std::uint32_t length, std::uint64_t* id,
                               std::uint32_t a) override;
  std::uint32_t SetPasswordValue(const char* path, const char* v, std::uint64_t* id, std::uint32_t a) override;
  std::uint32_t SetAttributes(const char* path, std::uint32_t attributes, std::uint64_t* id) override;
  std::uint32_t ResetStatisticsVariable(const char* path, std::uint64_t* id) override;
  std::uint32_t RemoveVariable(const char* path, std::uint64_t* id) override;
  std::uint32_t SetNotify(const char* path, std::uint64_t* id) override;
  std::uint32_t RemoveNotify(const char* path, std::uint64_t* id) override;
  std::uint32_t GetServerTime(std::uint64_t* id) override;

  // The trace requests, sent on the same control connection.
  std::uint32_t SendSetTraceNotify(std::uint64_t* id);
  std::uint32_t SendRemoveTraceNotify(std::uint64_t* id);
  std::uint32_t GetTrace(TraceFilter* filter, std::uint64_t* id);

  // Hands out the set itself, so registration and delivery share its lock and need none of the
  // client's own.
  ListenerSet<ClientEventsListener>& Listeners() { return listeners_; }
  ListenerSet<NotificationsEventsListener>& NotificationListeners() { return notification_listeners_; }

  // Server events of the notification server.
  void OnConnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker, std::uint32_t) override;

  // Control connection (control session thread).
  void OnControlState(std::uint32_t newState, std::uint32_t oldState);
  void OnControlResponse(std::uint64_t id, const char* data, std::uint32_t len, std::uint32_t result);
  // Notification connection (notification session thread).
  // sender: the requester's name as it sent it, the recipient of the answer.
  void OnNotificationRequest(TRANSFERLIB::Connection* connection, std::uint64_t id, const char* data,
                             std::uint32_t len, const char* sender);
  bool OnNotificationAuthorize(TRANSFERLIB::ServerWorker* worker, const char* peer);
  // Reads the atomic without connection_lock_. The container's final release uses it to decide
  // whether a Disconnect is still due.
  bool Connecting() const { return connecting_.load(); }
  // Delivers the answer (or, without a packet, the failure) of one request;
  // the packet, when given, is of the answer code's type.
  void Deliver(int answer, std::uint64_t id, KVD::Packet* packet);

 protected:
  void OnFinalRelease() override {}

 private:
  // What the client remembers of a request until its answer is complete. The answer code lets a
  // failure be delivered as the right kind of answer even when no packet arrived to tell it.
  struct Pending {
    int answer;               // the answer code the request expects
    bool partial = false;     // a multi-part answer is under way
    // Steady clock time, so that setting the system clock neither expires an answer under way nor
    // keeps it alive.
    std::chrono::steady_clock::time_point touched;
  };
  class ClientEventsImpl;
  class ServerWorkerEventsImpl;
  class ConnectionStatistics;

  std::uint32_t Send(int answer, KVD::Packet& packet, std::uint32_t refused, std::uint64_t* id);
  std::uint32_t SendBytes(int answer, const std::string& bytes, std::uint32_t refused, std::uint64_t* id);
  std::uint32_t SendPath(int answer, KVD::PathPacket& packet, const char* path, std::uint32_t refused,
                         std::uint64_t* id);
  template <class Fill>
  std::uint32_t SendValue(const char* path, std::uint32_t attributes, std::uint64_t* id, Fill&& fill);
  bool OpenNotificationChannel();
  void CloseNotificationChannel();
  // Ends every multi-part answer under way with a failure.
  void FailPartial(bool onlyExpired);
  void WatchLoop();
  void StartWatch();
  void StopWatch();

  // A plain pointer on purpose. The container holds a reference on this object, so a counted one
  // back would form a cycle and the container's final release would never come.
  ContainerImpl* container_;
  TRANSFERLIB::Factory* factory_;
  // Starts null because the container creates the trace manager after the client and passes the
  // client to it.
  TraceManagerImpl* trace_manager_ = nullptr;
  std::unique_ptr<ClientEventsImpl> control_events_;
  std::unique_ptr<ServerWorkerEventsImpl> worker_events_;
  std::unique_ptr<ConnectionStatistics> statistics_;
  // Neither duration has an initialiser here, so the constructor must set both; a
  // default-initialised duration has an indeterminate value.
  std::chrono::milliseconds answer_timeout_;
  std::chrono::milliseconds reconnect_delay_;

  ListenerSet<ClientEventsListener> listeners_;
  ListenerSet<NotificationsEventsListener> notification_listeners_;

  // Connection objects; changed by Connect and Disconnect.
  std::shared_mutex connection_lock_;  // guards connected_ and the contexts
  // A plain bool, to be read and written under connection_lock_ only. The connecting_ flag is
  // atomic instead, as Connecting() reads it without the lock.
  bool connected_ = false;
  std::atomic<bool> connecting_{false};
  TRANSFERLIB::Client* control_ = nullptr;
  // Password values travel protected by the session encryption of the
  // connection they are sent on.
  std::unique_ptr<SecurityContextImpl> control_context_;
  // One context per connection, since each session has its own encryption. A password has to be
  // protected and opened with the context of the connection that carries it.
  std::unique_ptr<SecurityContextImpl> notify_context_;

  // Notification server: operations on it are serialised by server_ops_.
  std::mutex server_ops_;
  TRANSFERLIB::Server* server_ = nullptr;
  // Store's notification session, guarded by notify_lock_.
  std::mutex notify_lock_;
  // Waiters sleep on this with notify_lock_ held. Change the session fields below under that lock
  // before notifying, or a waiter that has just tested them can miss the change and sleep on.
  std::condition_variable notify_changed_;
  TRANSFERLIB::ServerWorker* worker_ = nullptr;
  bool accepted_ = false;
  bool aborting_ = false;
  bool listening_ = false;
  std::string store_host_;

  // Requests waiting for their answers; also serialises the sends.
  std::mutex pending_lock_;
  // Keyed by request id. The answer comes in on the session thread and may be faster than the
  // sender, so the entry has to be in place before the answer is looked up; holding one lock over
  // sending and inserting gives that order.
  std::unordered_map<std::uint64_t, Pending> pending_;

  // Watch of multi-part answers.
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  // Set it under watch_lock_ before notifying watch_wake_, so that the thread cannot go to sleep
  // between its test and the wake-up.
  bool watch_stop_ = false;
  // Must be joined before the client is destroyed: destroying a std::thread that is still joinable
  // ends the process.
  std::thread watch_thread_;
  // A new login after the store dropped an established session.
  bool reconnect_due_ = false;
  // Starts at the clock's epoch, which lies in the past. So reconnect_due_ decides whether a login
  // is pending, and this time counts only along with it.
  std::chrono::steady_clock::time_point reconnect_at_;
  // Copies of the login data. Connect receives plain pointers that belong to its caller, and a
  // later login cannot rely on them.
  std::string address_, user_, password_;
};

// ---- synchronous client ----

class RequestHandler {
 public:
  virtual ~RequestHandler() {}
  // Ends the wait without storing an answer. Unless OnAnswer has run, the waiter then finds result
  // 6 and no object.
  void Wake() { event_.Set(); }
  // Fills in the answer and sets the event last, so a thread returning from Wait finds all the
  // fields in place. Use it for one answer per handler: a second object would replace the first
  // without releasing it.
  void OnAnswer(std::uint32_t result, IBase* object, std::uint64_t time = 0, std::int32_t offset = 0) {
    result_ = result;
    if (object) {
      // The handler needs its own reference because the waiting thread may look at the object only
      // after the callback has returned and the deliverer has let go of it.
      object->AddRef();
      object_ = object;
    }
    time_ = time;
    offset_ = offset;
    event_.Set();
  }
  void Wait() { event_.Wait(); }
  std::uint32_t result() const { return result_; }
  // Borrowed: the pointer is good until Drop. Code that passes it on to a user has to take a
  // further reference first.
  IBase* object() const { return object_; }
  std::uint64_t time() const { return time_; }
  std::int32_t offset() const { return offset_; }
  // Releases the object the handler kept.
  void Drop() {
    if (object_) object_->Release();
    // Clearing the pointer makes a second Drop harmless.
    object_ = nullptr;
  }

 private:
  CEvent event_;
  // The result a caller sees if it is woken with no answer.
  std::uint32_t result_ = 6;
  IBase* object_ = nullptr;
  std::uint64_t time_ = 0;
  std::int32_t offset_ = 0;
};

class SyncTraceManagerImpl;

// Turns the asynchronous client into blocking calls. A call sends through ClientImpl, files a
// RequestHandler under the request id and waits; the listener callback with that id fills the
// handler and wakes it. Answers arrive on the control session thread, so that thread must never
// make a blocking call here, as it would wait for itself.
class SyncClientImpl : public SyncClient, public ClientEventsListener, public CRefCounter {
 public:
  // The container has its client and trace manager by now, but not yet the synchronous trace
  // manager.
  SyncClientImpl(ContainerImpl* container);
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }

  std::uint32_t Connect(const char* address, const char* user, const char* password) override;
  std::uint32_t Disconnect() override;
  std::uint32_t GetInstancesList(InstanceInfoList** list) override;
  std::uint32_t GetGroupsList(const char* path, StringList** list) override;
  std::uint32_t CreateGroup(const char* path) override;
  std::uint32_t RemoveGroup(const char* path) override;
  std::uint32_t SharedRemoveGroup(const char* path) override;
  std::uint32_t GetVariablesList(const char* path, StringList** list) override;
  std::uint32_t GetValue(const char* path, Value** value) override;
  std::uint32_t SetInt32Value(const char* path, std::int32_t v, std::uint32_t a) override;
  std::uint32_t SetInt64Value(const char* path, std::int64_t v, std::uint32_t a) override;
  std::uint32_t SetUInt32Value(const char* path, std::uint32_t v, std::uint32_t a) override;
  std::uint32_t SetUInt64Value(const char* path, std::uint64_t v, std::uint32_t a) override;
  std::uint32_t SetFloatValue(const char* path, float v, std::uint32_t a) override;
  std::uint32_t SetDoubleValue(const char* path, double v, std::uint32_t a) override;
  std::uint32_t SetBooleanValue(const char* path, std::uint8_t v, std::uint32_t a) override;
  std::uint32_t SetTimeValue(const char* path, std::uint64_t v, std::uint32_t a) override;
  std::uint32_t SetStringValue(const char* path, const char* v, std::uint32_t a) override;
  std::uint32_t SetBinaryValue(const char* path, const void* data, std::uint32_t length, std::uint32_t a) override;
  std::uint32_t SetPasswordValue(const char* path, const char* v, std::uint32_t a) override;
  std::uint32_t SetAttributes(const char* path, std::uint32_t attributes) override;
  std::uint32_t ResetStatisticsVariable(const char* path) override;
  std::uint32_t RemoveVariable(const char* path) override;
  std::uint32_t SetNotify(const char* path) override;
  std::uint32_t RemoveNotify(const char* path) override;
  std::uint32_t GetServerTime(std::uint64_t* time, std::int32_t* offset) override;

  // ClientEventsListener
  void OnStateChanged(Client*, std::uint32_t newState, std::uint32_t oldState) override;
  // The answer callbacks all end in Answer. Those with a result object pass it on without a new
  // reference, because RequestHandler::OnAnswer takes one if a caller is waiting.
  void OnInstancesList(Client*, std::uint64_t id, std::uint32_t r, InstanceInfoList* l) override { Answer(id, r, l); }
  void OnGroupsList(Client*, std::uint64_t id, std::uint32_t r, StringList* l) override { Answer(id, r, l); }
  void OnCreateGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSharedRemoveGroup(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnVariablesList(Client*, std::uint64_t id, std::uint32_t r, StringList* l) override { Answer(id, r, l); }
  void OnGetValue(Client*, std::uint64_t id, std::uint32_t r, Value* v) override { Answer(id, r, v); }
  void OnSetValue(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSetAttributes(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnResetStatisticsVariable(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveVariable(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnSetNotify(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  void OnRemoveNotify(Client*, std::uint64_t id, std::uint32_t r) override { Answer(id, r, nullptr); }
  // The one answer whose payload is plain numbers, hence the time and offset arguments that
  // default to zero everywhere else.
  void OnGetServerTime(Client*, std::uint64_t id, std::uint32_t r, std::uint64_t t, std::int32_t o) override {
    Answer(id, r, nullptr, t, o);
  }

 protected:
  void OnFinalRelease() override {}

 private:
  template <class Send>
  std::uint32_t Call(RequestHandler& handler, Send&& send);
  // The handler keeps its object as IBase only, so T must be the interface that the matching
  // callback delivers, for example Value for GetValue.
  template <class T, class Send>
  std::uint32_t CallObject(T** out, Send&& send);
  // This listener also hears answers to requests a user made directly on the asynchronous client.
  // An id that is not in pending_ is therefore normal and concerns nobody here.
  void Answer(std::uint64_t id, std::uint32_t result, IBase* object, std::uint64_t time = 0,
              std::int32_t offset = 0);

  ContainerImpl* container_;
  ClientImpl* client_;
  // Null at first, since the container creates that object after this one. Disconnect needs it to
  // wake the callers waiting in the trace manager as well.
  SyncTraceManagerImpl* sync_trace_ = nullptr;

 public:
  // Leaves the listener sets it joined (the container's final release).
  void Leave();

 private:

  std::mutex connect_lock_;
  // Can wake without a cause, as any condition variable can, so a waiter must test the flags below
  // again under connect_lock_ and not take the wake-up as the result.
  std::condition_variable connect_changed_;
  bool connect_waiting_ = false;
  bool connect_done_ = false;
  bool answered_ = false;
  bool authorized_ = false;
  std::uint32_t failures_ = 0;

  std::mutex pending_lock_;
  // The handlers belong to the waiting calls, and the map only points at them. An entry has to be
  // gone, removed under pending_lock_, before its call returns and the handler with it.
  std::unordered_map<std::uint64_t, RequestHandler*> pending_;
};

// ---- traces ----

class TraceManagerImpl : public TraceManager, public CRefCounter {
 public:
  // The client must be complete first: each request of this class is forwarded to it.
  TraceManagerImpl(ContainerImpl* container, ClientImpl* client) : container_(container), client_(client) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  // Has no connection or request table of its own. The request travels on the client's control
  // connection and takes its id from there, so trace and store requests share one id sequence.
  std::uint32_t SetNotify(std::uint64_t* id) override { return client_->SendSetTraceNotify(id); }
  std::uint32_t RemoveNotify(std::uint64_t* id) override { return client_->SendRemoveTraceNotify(id); }
  std::uint32_t GetTrace(TraceFilter* filter, std::uint64_t* id) override { return client_->GetTrace(filter, id); }
  TraceFilter* CreateFilter() override;

  // Holds those who wait for the outcome of a request, by id. The other set gets the traces the
  // store sends unasked, which belong to no request.
  ListenerSet<TraceManagerEventsListener>& AnswerListeners() { return answer_listeners_; }
  ListenerSet<TraceEventsListener>& TraceListeners() { return trace_listeners_; }

  // From the client.
  void OnSetNotifyAnswer(std::uint64_t id, std::uint32_t result);
  void OnRemoveNotifyAnswer(std::uint64_t id, std::uint32_t result);
  // A trace answer can come in several parts under one id. The request is over only when last is
  // true, so a receiver must keep its entry until then.
  void OnTraceAnswer(std::uint64_t id, std::uint32_t result, TraceList* list, bool last);
  void OnTraceNotification(TraceList* list);

 protected:
  void OnFinalRelease() override {}

 private:
  ContainerImpl* container_;
  ClientImpl* client_;
  ListenerSet<TraceManagerEventsListener> answer_listeners_;
  ListenerSet<TraceEventsListener> trace_listeners_;
};

// The blocking form of the trace manager, built like SyncClientImpl: calls wait in a handler filed
// by id, and the callbacks below wake them.
class SyncTraceManagerImpl : public SyncTraceManager, public TraceManagerEventsListener, public CRefCounter {
 public:
  SyncTraceManagerImpl(ContainerImpl* container, TraceManagerImpl* manager)
      : container_(container), manager_(manager) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  std::uint32_t SetNotify() override;
  std::uint32_t RemoveNotify() override;
  std::uint32_t GetTrace(TraceFilter* filter, TraceList** list) override;
  TraceFilter* CreateFilter() override { return manager_->CreateFilter(); }

  void OnSetNotify(TraceManager*, std::uint64_t id, std::uint32_t result) override;
  void OnRemoveNotify(TraceManager*, std::uint64_t id, std::uint32_t result) override;
  void OnGetTrace(TraceManager*, std::uint64_t id, std::uint32_t result, TraceList* list, bool last) override;

  // Wakes every waiting call (Disconnect of the synchronous client).
  void WakeAll();

 protected:
  void OnFinalRelease() override {}

 private:
  // GetTrace needs more than a RequestHandler, which keeps a single object, because its answer may
  // come in parts. The parts are gathered in list, which is a TraceListImpl because the TraceList
  // interface has no way to add elements.
  struct Handler {
    RequestHandler base;
    TraceListImpl* list = nullptr;  // GetTrace only
  };
  // The common body of SetNotify and RemoveNotify; both wait for a bare result, so they leave the
  // handler's list null.
  std::uint32_t Simple(bool set);

  ContainerImpl* container_;
  TraceManagerImpl* manager_;
  std::mutex pending_lock_;
  // Points at handlers owned by the waiting calls. Take entries out, and walk them in WakeAll,
  // under pending_lock_, so that no handler disappears while it is being woken.
  std::unordered_map<std::uint64_t, Handler*> pending_;
};

// ---- container ----

class ConnectionPointContainerImpl : public ConnectionPointContainer, public CRefCounter {
 public:
  ConnectionPointContainerImpl(ContainerImpl* container, ClientImpl* client, TraceManagerImpl* traces)
      : container_(container), client_(client), traces_(traces) {}
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }
  // The void pointer carries no type, so it must be exactly a pointer to the interface that id
  // names. A class deriving from two listener interfaces has a different address for each, so
  // convert to the interface before passing it, and pass the same pointer to Unadvise.
  std::uint32_t Advise(const GUID& id, void* listener) override;
  std::uint32_t Unadvise(const GUID& id, void* listener) override;

 protected:
  void OnFinalRelease() override {}

 private:
  // Finds the listener set for id among those of the client and the trace manager; add chooses
  // between Insert and Erase.
  std::uint32_t Change(const GUID& id, void* listener, bool add);
  ContainerImpl* container_;
  ClientImpl* client_;
  TraceManagerImpl* traces_;
};

// The container lives while any interface fetched from it is held: every
// reference a user takes on one of its objects also counts on the container,
// so the objects keep using each other (and the transfer factory) through
// plain pointers. The container's own reference on each object goes with
// the container's final release.
class ContainerImpl : public Container, public CRefCounter {
 public:
  ContainerImpl();
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::uint32_t GetInterface(const GUID& id, IBase** out) override;

  // The accessors return borrowed pointers without AddRef. The contained objects can use them
  // freely, since the container outlives every call a user makes through a held reference.
  TRANSFERLIB::Factory* factory() { return factory_; }
  ClientImpl* client() { return client_; }
  TraceManagerImpl* trace_manager() { return trace_manager_; }
  SyncTraceManagerImpl* sync_trace_manager() { return sync_trace_manager_; }

 protected:
  void OnFinalRelease() override;

 private:
  // The pointers start null and are set one after the other, so an accessor called from a
  // contained object's constructor gives null for whatever is created later.
  TRANSFERLIB::Factory* factory_ = nullptr;
  ClientImpl* client_ = nullptr;
  TraceManagerImpl* trace_manager_ = nullptr;
  ConnectionPointContainerImpl* connection_points_ = nullptr;
  SyncClientImpl* sync_client_ = nullptr;
  SyncTraceManagerImpl* sync_trace_manager_ = nullptr;
};

// A user's reference on a contained object: one on the object and one on
// its container. The container's is given back last: it may end the object.
template <class T>
std::uint32_t ContainedAddRef(T* self, ContainerImpl* container) {
  // Taken first, so the container is already held when the object's count goes up.
  container->AddRef();
  // The qualified call goes to the plain counter. A bare AddRef would reach the override, which
  // calls this function again without end.
  return self->CRefCounter::AddRef();
}
template <class T>
std::uint32_t ContainedRelease(T* self, ContainerImpl* container) {
  // Kept in a local because the object may be gone after the container's release. Say a user holds
  // only a client: its Release takes the client from 2 to 1, then the container from 1 to 0, whose
  // final release gives back the client's last reference.
  const std::uint32_t n = self->CRefCounter::Release();
  container->Release();
  return n;
}

// These bodies stand below ContainerImpl because the helpers need its full definition, and they
// are inline so that several source files can include the header.
inline std::uint32_t ClientImpl::AddRef() { return ContainedAddRef(this, container_); }
inline std::uint32_t ClientImpl::Release() { return ContainedRelease(this, container_); }
inline std::uint32_t SyncClientImpl::AddRef() { return ContainedAddRef(this, container_); }
inline std::uint32_t SyncClientImpl::Release() { return ContainedRelease(this, container_); }
inline std::uint32_t TraceManagerImpl::AddRef() { return ContainedAddRef(this, container_); }
inline std::uint32_t TraceManagerImpl::Release() { return ContainedRelease(this, container_); }
inline std::uint32_t SyncTraceManagerImpl::AddRef() { return ContainedAddRef(this, container_); }
inline std::uint32_t SyncTraceManagerImpl::Release() { return ContainedRelease(this, container_); }
inline std::uint32_t ConnectionPointContainerImpl::AddRef() { return ContainedAddRef(this, container_); }
inline std::uint32_t ConnectionPointContainerImpl::Release() { return ContainedRelease(this, container_); }

// "host" gets the store's remote port; "host:port" stays as it is.
std::string WithDefaultPort(const std::string& address);
// The host part of "host:port" ("[v6]:port" gives "v6").
std::string HostOf(const std::string& address);

}  // namespace MS
}  // namespace QVN
