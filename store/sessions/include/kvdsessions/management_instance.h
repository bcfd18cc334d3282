// A management session: one console, tool or sharing peer that connects on
// the store's management address. It logs its peer in against the store's
// users and then serves the application requests and the management requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kvdsessions/login_guard.h"
#include "kvdsessions/management_statistics.h"
#include "kvdsessions/sessions.h"
#include "kvdtrace/trace_logger.h"

namespace QVN {
namespace KVD {

// The users of the store live below this group, one group per user holding
// its "Password" variable.
extern const char kUsersGroupPath[];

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
  // When the session is (or is logging in as) the user: it serves nothing more and its
  // connection is closed. Waits for nothing.
  void EndIfUser(const std::string& user);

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
  // has none that reads as UInt32. False when the store has no such user:
  // it has no level at all.
  bool CurrentUserLevel(std::uint32_t* level);
  // The session's user is gone or its log-in ended: true, with a line and the
  // connection closed, when the request must not be served.
  bool Ended();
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
  // The user a log-in is checked for (set before its password is), and whether
  // the session's log-in was ended since.
  std::mutex endLock_;
  std::string loginUser_;
  std::atomic<bool> ended_{false};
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

}  // namespace KVD
}  // namespace QVN
