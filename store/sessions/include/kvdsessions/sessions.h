// The store's application side: one session per application that joins the
// store (its control connection and the notification connection the store
// opens back to it), the registry of sessions and the control server that
// listens for applications.
#pragma once

#include <chrono>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>

#include "kvd/packets.h"
#include "kvdinstances/change_source.h"
#include "kvdinstances/statistics.h"
#include "kvdsessions/task_pool.h"
#include "kvdstore/core_impl.h"
#include "qvn/timer_thread.h"
#include "xferlib/packet_security.h"
#include "xferlib/transfer.h"
#include "netlayer/peer_lines.h"

namespace QVN {
namespace KVD {

class TraceLogger;

// What the sessions need of the store application that owns them.
class SessionHost {
 public:
  virtual ~SessionHost() = default;
  virtual CoreImpl* GetCore() = 0;
  virtual QVN::CTimerThread* GetTimerThread() = 0;
  virtual TRANSFERLIB::Factory* GetTransferFactory() = 0;
  virtual TraceLogger* GetTraceLogger() = 0;
  virtual const std::string& GetServerName() = 0;
  // The store's log level and its diagnostic writer.
  virtual std::int32_t GetLogLevel() = 0;
  virtual void WriteTrace(std::int32_t level, const std::string& text) = 0;
  // Longest wait for an application's answer to a change question; past it the
  // change goes ahead as when the question fails at the transfer layer.
  virtual std::uint32_t GetVetoTimeoutMs() = 0;
  // True when the application address was configured explicitly; otherwise
  // only loopback peers are served.
  virtual bool AcceptsRemoteApplications() = 0;
  // True when an application session is admitted only for a peer whose
  // account is in the allow list of local accounts (vxl::UidAllowed): the
  // application address is a loopback one. Management sessions log in instead.
  virtual bool ChecksApplicationUids() { return false; }
  // The store's statistics manager and its own traffic statistics; none when
  // the sessions of this host are not counted.
  virtual statman::StatisticsManager* GetStatisticsManager() { return nullptr; }
  virtual std::shared_ptr<KVDStatistics> GetStoreStatistics() { return nullptr; }
  // The log-in check against the store's users: 1 when the user exists and the
  // password matches exactly, else 0.
  virtual std::uint8_t Authenticate(const std::string& user, const std::string& password) { return 0; }
};

// The part of the tree that the application protocol may not change.
extern const char kSecurityGroupPath[];
// True for that group and everything below it.
bool InSecurityGroup(const std::string& path);

// The lines about refused peers (a refused application, a refused log-in): at most one
// per source and kind in each period, with the count of those in between
// (" (N more refusals from SOURCE since the line before)").
using RefusalLog = netlayer::PeerLineLimit;

// The store's refusal lines, with the period of KVD_REFUSAL_LOG_MS (1000).
RefusalLog& StoreRefusalLog();

class AppInstance;

// The live application sessions by client name.
class AppInstanceManager {
 public:
  explicit AppInstanceManager(SessionHost* host);
  ~AppInstanceManager();
  // A new session for the name, or null when one of that name exists.
  std::shared_ptr<AppInstance> GetOrCreateAppInstance(const std::string& clientName);
  // Removes and stops the session of that name when its control connection
  // is the given one (a second connection under a taken name ends nothing).
  void RemoveAppInstance(const std::string& clientName, TRANSFERLIB::ServerWorker* connection);
  // Stops every session with a normal end.
  void StopAll();
  std::size_t Count();
  std::shared_ptr<AppInstance> Find(const std::string& clientName);

 private:
  SessionHost* host_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<AppInstance>> sessions_;
};

// One application session.
class AppInstance : public ChangeSource,
                    public Events,
                    public QVN::TimerEventsListener,
                    public std::enable_shared_from_this<AppInstance> {
 public:
  AppInstance(SessionHost* host, const std::string& clientName, std::uint64_t id);
  ~AppInstance() override;

  std::uint64_t GetSourceId() const override { return id_; }
  std::uint64_t GetId() const { return id_; }
  const std::string& GetClientName() const { return clientName_; }
  std::string GetInstanceName();
  bool IsInitialised() const { return initialised_.load(); }

  // Takes over the control connection (the control server's new connection).
  // events: the connection's handler when another session kind wraps this one.
  void InitControlConnection(TRANSFERLIB::ServerWorker* connection,
                             TRANSFERLIB::ServerWorkerEvents* events = nullptr);
  // A session whose peer logged in some other way is served without an init request.
  void MarkInitialised() { initialised_ = true; }
  // False for applications: they may not change the users below the security
  // group. Management sessions, whose peer logged in as a user, may.
  virtual bool ServesSecurity() const { return false; }
  // Whether a value read of the path answers a Password value with its text
  // (else with its type and no text). Asked with no lock of the tree held.
  // An application (root's or the store's account, which own the databases)
  // reads every value.
  virtual bool ShowsPassword(const std::string& path) { return true; }
  // Whether change notifications carry the text of a Password value.
  virtual bool NotifiesPasswords() const { return true; }
  // Called after every successful set-value request with the variable, its
  // lock held exclusively. Set before the session serves requests.
  void SetValueSetHook(std::function<void(Variable&)> hook) { valueSetHook_ = std::move(hook); }
  TRANSFERLIB::ServerWorker* GetControlConnection() const { return control_; }
  // The requester's name, taken from the sender of each request received: the
  // recipient of every answer, so that the requester's transfer session
  // recognises the answer as its own and ends the request's watch.
  void SetRequester(const char* sender);
  std::string Requester();
  // Ends the session: stops its thread and runs the end steps once.
  void Stop();
  // The store's own stop: the end counts as normal.
  void SetNormalDone() { normalDone_ = true; }

  // Events of the tree
  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override;
  void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                std::uint8_t shared) override;
  // Timer
  std::int32_t OnTimer(std::uint32_t id) override;

  // Control connection (transfer threads).
  bool OnAutorization();
  void OnRequest(std::uint64_t seq, Packet* packet);
  void OnResponse();
  // Notification connection (transfer threads).
  void OnNotificationResponse(std::uint64_t seq, Packet* packet, std::uint32_t result);
  void OnNotificationRequest();
  void OnChangeNotificationConnectionState(std::uint32_t newState, std::uint32_t oldState);

  PacketSecurityContext* ControlContext();
  PacketSecurityContext* NotificationContext();

 private:
  class WorkerEvents;
  class ClientEventsAdapter;
  struct Handler;

  // Session queue: its tasks run one at a time, in order, on the shared pool.
  void Post(std::function<void()> task);
  void StartSession();
  void OnInit();
  void OnDone();
  // A change report of the queue: sends it and waits for its acknowledgement.
  void SendChangeReport(const std::string& bytes);
  void EndNotificationsOnOverflow();

  // Requests.
  void Init(std::uint64_t seq, InitRequestPacket* p);
  void OnKeepAliveSubscribeRequest(std::uint64_t seq, KeepAliveSubscribeRequestPacket* p);
  void OnKeepAliveUnsubscribeRequest(std::uint64_t seq);
  void OnDoneRequest(std::uint64_t seq);
  void OnGetValueRequest(std::uint64_t seq, PathPacket* p);
  void OnGetGroupsListRequest(std::uint64_t seq, PathPacket* p);
  void OnSetValueRequest(std::uint64_t seq, SetValueRequestPacket* p);
  std::uint32_t SetOneValue(const std::string& path, const ValuePacket& value);
  void OnNotificationsSubscribeRequest(std::uint64_t seq, PathPacket* p);
  void OnNotificationsUnsubscribeRequest(std::uint64_t seq, PathPacket* p);
  void OnSendTraceRequest(std::uint64_t seq, SendTraceRequestPacket* p);
  void Answer(std::uint64_t seq, Packet& p, bool crashOnFailure = true);

  // Registration and status.
  std::uint32_t Register(InitRequestPacket* p);
  void SetStatus(const std::string& name, bool value);
  bool GetStatus(const std::string& name, bool* value);
  void WriteStoppedOn();

  // Crash checks.
  void OnCheckLogicCrash();
  void OnCheckLogicCrashResult(bool alive);
  // The answer timer of a check ran out: the check is still pending, a logical crash.
  void OnCheckAnswerLimit(std::uint32_t id);
 public:
  // How long a keep-alive check may wait for its answer, in the timer's ticks: half the
  // period, at most kAnswerLimitSeconds; 0 (the next check comes first) below 2 ticks.
  static constexpr std::int64_t kAnswerLimitSeconds = 10;
  static std::int32_t AnswerLimitTicks(std::int32_t period, std::chrono::microseconds tick);
 private:
  void OnLogicCrash();
  void OnCrash();
  void RemoveKeepAlive();

  // Notifications.
  std::uint64_t SendNotification(const std::string& bytes);
  bool BuildEventBytes(int type, std::uint32_t change, Entity* registeredOn, Entity* changed, std::string* out);
  bool Protected(Entity* changed);
  void ReleasePendingHandlers();
  void UnbindNotifications();

  void Log(std::int32_t level, const std::string& text);
  std::string Prefix();

  // Traffic statistics: the store's set always, the session's own set once
  // its init request succeeded.
  std::shared_ptr<AppStatistics> AppStats();
  template <class F>
  void Count(F&& count);
  void StartStatistics();
  void EndStatistics();

  SessionHost* host_;
  std::function<void(Variable&)> valueSetHook_;
  const std::string clientName_;
  const std::uint64_t id_;

  std::mutex nameLock_;
  std::string instanceName_;
  std::string groupPath_;

  TRANSFERLIB::ServerWorker* control_ = nullptr;
  std::mutex requesterLock_;
  std::string requester_;
  std::unique_ptr<WorkerEvents> workerEvents_;
  std::unique_ptr<SecurityContextImpl> controlContext_;
  std::mutex clientLock_;
  TRANSFERLIB::Client* notify_ = nullptr;
  std::unique_ptr<ClientEventsAdapter> clientEvents_;
  std::unique_ptr<SecurityContextImpl> notifyContext_;
  std::atomic<bool> notifyConnected_{false};

  std::atomic<bool> initialised_{false};
  std::atomic<bool> normalDone_{false};
  std::atomic<bool> ended_{false};
  std::atomic<int> inflight_{0};

  std::mutex statisticsLock_;
  std::shared_ptr<AppStatistics> statistics_;

  // Keep-alive.
  std::mutex keepAliveLock_;
  std::uint64_t pendingCheck_ = 0;
  std::uint32_t timerId_ = 0;
  std::int32_t period_ = 0;
  // The one-shot timer of the pending check's answer (read by the timer's callback without
  // the lock, which may be held by a thread that waits for the timer thread).
  std::atomic<std::uint32_t> answerTimerId_{0};

  // Subscriptions.
  std::mutex subscriptionLock_;
  std::set<EntityPtr> subscriptions_;

  // Requests on the notification connection waiting for their answer.
  std::mutex pendingLock_;
  std::unordered_map<std::uint64_t, Handler*> pending_;
  bool released_ = false;
  // A question before a change ran out unanswered: the client is not waited for again
  // until it answers one. `probe_` is the one question kept out meanwhile (0: none), whose
  // answer shows that it answers again; the changes go ahead without waiting.
  bool unanswered_ = false;
  std::uint64_t probe_ = 0;

  std::once_flag doneOnce_;

  // Notifications queue: change reports sent one at a time.
  std::mutex notifyQueueLock_;
  bool notifyQueueStop_ = false;
  bool notifyQueueRunning_ = false;
  // More reports were due than the queue holds: the notification connection
  // is closed, so that the client registers again and reads its settings anew.
  std::atomic<bool> notifyOverflow_{false};
  SerialQueue notifyQueue_;

  std::atomic<bool> started_{false};  // StartSession ran (the peer was admitted)

  // Session queue (last: its tasks use the members above until it is done).
  SerialQueue session_;
};

// The application endpoint.
class ControlServer : public TRANSFERLIB::ServerEvents {
 public:
  ControlServer(SessionHost* host, AppInstanceManager* manager);
  ~ControlServer() override;
  // 0, or 7 when the server cannot be created or cannot listen.
  std::uint32_t Start(const std::string& address);
  void Stop();
  bool IsRunning() const { return server_ != nullptr; }

  void OnConnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker, std::uint32_t reserved) override;

 private:
  SessionHost* host_;
  AppInstanceManager* manager_;
  TRANSFERLIB::Server* server_ = nullptr;
};

// True for 127.0.0.0/8 and ::1 ("host:port" or a bare host).
bool IsLoopbackAddress(const std::string& address);

}  // namespace KVD
}  // namespace QVN
