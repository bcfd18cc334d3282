// The asynchronous store client: control connection, notification server, requests and their
// answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "listener_set.h"
#include "qvn/kit.h"
#include "xferlib/packet_security.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MS {

class ContainerImpl;
class TraceManagerImpl;

// The packet security context over one transfer session.
using SecurityContextImpl = KVD::SecurityContextImpl;

class ClientImpl : public Client, public CRefCounter, public TRANSFERLIB::ServerEvents {
 public:
  ClientImpl(ContainerImpl* container, TRANSFERLIB::Factory* factory);
  ~ClientImpl() override;
  // A reference of a user holds the container too (see ContainerImpl).
  std::uint32_t AddRef() override;
  std::uint32_t Release() override;
  // Gives back the container's own reference.
  void ReleaseOwn() { CRefCounter::Release(); }

  std::uint32_t Connect(const char* address, const char* user, const char* password) override;
  std::uint32_t Disconnect() override;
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
  std::uint32_t RemoveOrderedVariable(const char* path, const std::uint64_t order[3], std::uint64_t* id) override;
  std::uint32_t SetNotify(const char* path, std::uint64_t* id) override;
  std::uint32_t RemoveNotify(const char* path, std::uint64_t* id) override;
  std::uint32_t GetServerTime(std::uint64_t* id) override;
  std::uint32_t SetOrderedValue(const char* path, std::int32_t type, std::int64_t i, std::uint64_t u, double d,
                                const void* data, std::uint32_t length, const std::uint64_t order[3], bool undo,
                                const std::uint64_t base[3], std::uint64_t* id, std::uint32_t attributes) override;

  // The trace requests, sent on the same control connection.
  std::uint32_t SendSetTraceNotify(std::uint64_t* id);
  std::uint32_t SendRemoveTraceNotify(std::uint64_t* id);
  std::uint32_t GetTrace(TraceFilter* filter, std::uint64_t* id);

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
  bool Connecting() const { return connecting_.load(); }
  // Delivers the answer (or, without a packet, the failure) of one request;
  // the packet, when given, is of the answer code's type.
  void Deliver(int answer, std::uint64_t id, KVD::Packet* packet);

 protected:
  void OnFinalRelease() override {}

 private:
  struct Pending {
    int answer;               // the answer code the request expects
    bool partial = false;     // a multi-part answer is under way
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

  ContainerImpl* container_;
  TRANSFERLIB::Factory* factory_;
  TraceManagerImpl* trace_manager_ = nullptr;
  std::unique_ptr<ClientEventsImpl> control_events_;
  std::unique_ptr<ServerWorkerEventsImpl> worker_events_;
  std::unique_ptr<ConnectionStatistics> statistics_;
  std::chrono::milliseconds answer_timeout_;
  std::chrono::milliseconds reconnect_delay_;

  ListenerSet<ClientEventsListener> listeners_;
  ListenerSet<NotificationsEventsListener> notification_listeners_;

  // Connection objects; changed by Connect and Disconnect.
  std::shared_mutex connection_lock_;  // guards connected_ and the contexts
  bool connected_ = false;
  std::atomic<bool> connecting_{false};
  // Whether the trace records are to be pushed: a new session after a reconnect (the store
  // restarted) has no subscription of the old one, so it is asked for again.
  std::atomic<bool> trace_notify_{false};
  TRANSFERLIB::Client* control_ = nullptr;
  // Password values travel protected by the session encryption of the
  // connection they are sent on.
  std::unique_ptr<SecurityContextImpl> control_context_;
  std::unique_ptr<SecurityContextImpl> notify_context_;

  // Notification server: operations on it are serialised by server_ops_.
  std::mutex server_ops_;
  TRANSFERLIB::Server* server_ = nullptr;
  // Store's notification session, guarded by notify_lock_.
  std::mutex notify_lock_;
  std::condition_variable notify_changed_;
  TRANSFERLIB::ServerWorker* worker_ = nullptr;
  bool accepted_ = false;
  bool aborting_ = false;
  bool listening_ = false;
  std::string store_host_;

  // Requests waiting for their answers; also serialises the sends.
  std::mutex pending_lock_;
  std::unordered_map<std::uint64_t, Pending> pending_;

  // Watch of multi-part answers.
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  bool watch_stop_ = false;
  std::thread watch_thread_;
  // A new login after the store dropped an established session.
  bool reconnect_due_ = false;
  std::chrono::steady_clock::time_point reconnect_at_;
  std::string address_, user_, password_;
};

}  // namespace MS
}  // namespace QVN
