// The store's management side: one session per console, tool or sharing peer
// that connects on the management address, and the server that listens there.
// A management session logs its peer in against the store's users and then
// serves the application requests and the management requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvdinstances/statistics.h"
#include "kvdsessions/sessions.h"
#include "kvdtrace/trace_logger.h"

namespace QVN {
namespace KVD {

// The users of the store live below this group, one group per user holding
// its "Password" variable.
extern const char kUsersGroupPath[];

// Adds one entry for every group below the root that holds an application's
// status ("Application Status" with a System-marked "InstanceName" and the four
// version numbers), in the root's order; other groups are skipped.
void FillInstanceInfoList(CoreImpl* core, GetInstanceInfoListResponsePacket& answer);

// Failed log-ins per user and source. The source of a loopback peer is the
// local account (uid) that owns its socket, of any other peer its address:
// one account guessing a password slows itself down and locks nobody else
// out. After `limit` refused log-ins of one user from one source, each less
// than the back-off after the one before, that source's log-ins as that user
// are refused without a password check for the back-off; each further
// lockout of the same pair doubles it (up to 64 times the first). A
// successful log-in of the pair clears it. Read from the environment by the
// management server: KVD_LOGIN_FAILURE_LIMIT (5) and KVD_LOGIN_LOCKOUT_MS
// (60000, the first back-off).
class LoginGuard {
 public:
  struct Settings {
    std::uint32_t limit = 5;
    std::chrono::milliseconds lockout{60000};
    std::size_t maxAddresses = 4096;  // user and source pairs remembered at once
    static Settings FromEnvironment();
  };
  enum class Verdict { Allowed, Blocked };

  explicit LoginGuard(Settings settings) : settings_(settings) {}
  // The key of a user's log-ins from a source.
  static std::string Key(const std::string& user, const std::string& source) { return user + '\n' + source; }
  // Blocked while the pair is locked out; *firstRefusal is set for the
  // first refusal of a lockout (the one worth a log line).
  Verdict Check(const std::string& key, bool* firstRefusal);
  // Counts a refused log-in; true when it starts a lockout, whose length
  // goes to *backoff.
  bool Failed(const std::string& key, std::chrono::milliseconds* backoff = nullptr);
  void Succeeded(const std::string& key);
  const Settings& GetSettings() const { return settings_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::uint32_t failures = 0;
    std::uint32_t lockouts = 0;  // lockouts so far, each twice the one before
    Clock::time_point last;
    Clock::time_point lockedUntil;
    bool reported = false;
  };
  std::chrono::milliseconds Backoff(const Entry& e) const;
  void Prune(Clock::time_point now);

  Settings settings_;
  std::mutex lock_;
  std::map<std::string, Entry> entries_;
};

// Traffic of all management connections, kept by the statistics manager and
// published below "<store group>Application Statistics/Connections/MS/"
// (<variable>_<setting>); a write by another party resets the setting behind it.
// "Instances" (Counter) counts the sessions whose notification connection is up.
class ManagementStatistics : public ResetStatisticsVariableListener,
                             public TrafficCounts<ManagementStatistics> {
 public:
  // groupPath: the store instance's group, ending with "/". A variable the
  // manager refuses is left out.
  ManagementStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath);
  ~ManagementStatistics() override;
  ManagementStatistics(const ManagementStatistics&) = delete;
  ManagementStatistics& operator=(const ManagementStatistics&) = delete;

  void ResetStatisticsVariable(const std::string& path) override;
  void CountInstance(bool started);
  // CountRequest/CountResponse: a request received and a response sent on a
  // management connection; CountNotification/CountNotificationResponse: a
  // notification sent to a console and its answer.
  const std::string& GetBasePath() const { return basePath_; }

  static const char* const kVariableNames[10];

 private:
  friend class TrafficCounts<ManagementStatistics>;
  enum Index { kInstances, kRequests, kRequestsData, kResponsesData, kNotifications, kNotificationsData,
               kNotificationsResponsesData, kDataSent, kDataRecieved, kAllData, kCount };
  void Write(Index i, std::uint64_t value);

  statman::StatisticsManager* manager_;
  std::string basePath_;
  StatisticsVariableEventsListenerImpl* bridge_;
  statman::StatisticsVariable* variables_[kCount] = {};
};

// The host part of "a.b.c.d:port", "[v6]:port" or a bare host.
std::string HostOfAddress(const std::string& address);

class ManagementInstance : public TraceEventsListener {
 public:
  // host: the sessions' host as seen by a management session (peers from any
  // address are served once logged in). guard: the server's failed-log-in
  // record, or null. statistics and traffic: the server's statistics and the
  // counter of its connections' traffic, or null.
  ManagementInstance(SessionHost* host, std::uint64_t id, LoginGuard* guard = nullptr,
                     std::shared_ptr<ManagementStatistics> statistics = nullptr,
                     TRANSFERLIB::StatisticsEvents* traffic = nullptr);
  ~ManagementInstance() override;

  void InitControlConnection(TRANSFERLIB::ServerWorker* connection);
  TRANSFERLIB::ServerWorker* GetControlConnection() const { return control_; }
  void Stop();
  const std::string& GetUserName() const { return userName_; }
  bool IsSharingPeer() const { return sharingPeer_.load(); }
  // True when changes made by this session carry the given source.
  bool HasSource(const void* source) const { return source && source == Source(); }

  // Live trace feed (the trace logger's timer thread): queues the list.
  void OnTraceList(TraceList* traces) override;

  // Trace lists waiting for the client at most; newer ones are dropped.
  static constexpr std::size_t kMaxQueuedTraceLists = 256;

 private:
  class WorkerEvents;
  class TraceAnswer;
  class Link;
  class NotificationTraffic;

  bool OnAutorization(const std::string& user, const std::string& password);
  // The notification connection back to the client is up.
  void OnConnectedToClient();
  void OnRequest(std::uint64_t seq, Packet* packet);

  void OnGetInstanceInfoList(std::uint64_t seq);
  void OnCreateGroup(std::uint64_t seq, PathPacket* p);
  void OnRemoveGroup(std::uint64_t seq, PathPacket* p, bool shared);
  void OnGetVariablesList(std::uint64_t seq, PathPacket* p);
  void OnSetAttributes(std::uint64_t seq, SetAttributesRequestPacket* p);
  void OnResetStatisticsVariable(std::uint64_t seq, PathPacket* p);
  void OnRemoveVariable(std::uint64_t seq, PathPacket* p);
  void OnGetServerTime(std::uint64_t seq);
  void OnGetTrace(std::uint64_t seq, GetTraceRequestPacket* p);
  void OnSetTraceNotify(std::uint64_t seq);
  void OnRemoveTraceNotify(std::uint64_t seq);
  void StopTraceFeed();
  void FeedMain();
  void SendTraceNotification(TraceList* traces);

  void Answer(std::uint64_t seq, Packet& p);
  void Audit(const std::string& rest);
  std::string PeerAddress() const;
  // Whom the failed log-ins are counted for: "uid N" for a local account,
  // "address 'host'" for a peer elsewhere.
  std::string LoginSource() const;
  // The user's level as the consoles read it: its "UserLevel", or 2 when it
  // has none that reads as UInt32.
  std::uint32_t CurrentUserLevel();
  // RC_OK when this session's user may make the change (request type and
  // path), else RC_ACCESS_DENIED with a log line.
  std::uint32_t MayChange(int type, const std::string& path);
  std::string ClientName() const;
  void* Source() const;

  SessionHost* host_;
  LoginGuard* guard_;
  std::shared_ptr<ManagementStatistics> statistics_;
  TRANSFERLIB::StatisticsEvents* traffic_;
  std::atomic<bool> counted_{false};
  std::unique_ptr<NotificationTraffic> notificationTraffic_;
  // The application side reaches the transfer layer through the link, which
  // lets this session send on the notification connection too; it outlives app_.
  std::unique_ptr<Link> link_;
  std::shared_ptr<AppInstance> app_;
  std::unique_ptr<WorkerEvents> events_;
  TRANSFERLIB::ServerWorker* control_ = nullptr;
  std::string userName_;
  bool loggedIn_ = false;
  std::atomic<bool> sharingPeer_{false};
  std::atomic<int> inflight_{0};
  std::once_flag stopOnce_;

  // Trace feed. subscribeLock_ is taken before the logger's listener lock,
  // feedLock_ after it (OnTraceList runs under the listener lock).
  std::mutex subscribeLock_;
  bool subscribed_ = false;
  bool feedEnded_ = false;
  std::thread feedThread_;
  std::mutex feedLock_;
  std::condition_variable feedCv_;
  std::deque<TraceList*> feedQueue_;
  bool feedStop_ = false;
};

// The management endpoint.
class ManagementServer : public TRANSFERLIB::ServerEvents {
 public:
  explicit ManagementServer(SessionHost* host);
  ~ManagementServer() override;
  // 0, or 7 when the server cannot be created or cannot listen.
  std::uint32_t Start(const std::string& address);
  // Stops the server, then every session.
  void Stop();
  std::size_t Count();
  // True when the source of a change is a session of a sharing peer (a store
  // host logged in as the user "host").
  bool IsSharingPeerSource(const void* source);
  // Asked before a sharing peer's set or removal is applied, before any lock
  // is taken: true refuses it at once with 6 (sharing is waiting for the
  // hosts' answers to a change of this store). None: never refused.
  void SetSharingPeerGate(std::function<bool()> refuses);

  void OnConnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker, std::uint32_t reserved) override;

 private:
  class RemoteHost;
  class Traffic;

  SessionHost* host_;
  std::unique_ptr<RemoteHost> remoteHost_;
  LoginGuard guard_;
  std::shared_ptr<ManagementStatistics> statistics_;
  std::unique_ptr<Traffic> traffic_;
  TRANSFERLIB::Server* server_ = nullptr;
  std::mutex lock_;
  std::map<TRANSFERLIB::ServerWorker*, std::shared_ptr<ManagementInstance>> sessions_;
  std::uint64_t nextId_ = 1;
};

}  // namespace KVD
}  // namespace QVN
