// The bus instance: registration with the store, the control session, the notifications server the
// store connects back to, and reconnection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "instance_events.h"
#include "instance_info.h"
#include "kvd/packets.h"
#include "msgbus/msgbus.h"
#include "qvn/kit.h"
#include "ref.h"
#include "xferlib/packet_security.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace MB {

class DataBaseManagerImpl;
class GroupImpl;
class KVDWatcherImpl;
class KeepAliveManagerImpl;
class TraceManagerImpl;
class ValueImpl;
class VariableImpl;

// The packet security context over one transfer session.
using SecurityContextImpl = KVD::SecurityContextImpl;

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
  // One request that sets every variable of the list (at most
  // KVD::SetValueRequestPacket::kMaxMore + 1), each created with `attributes`.
  std::uint64_t SetValues(const std::vector<std::pair<std::string, const ValueImpl*>>& values,
                          std::uint32_t attributes);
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
  // The reconnection is for the notifications alone: the store itself stands.
  bool notifications_lost_ = false;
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

}  // namespace MB
}  // namespace QVN
