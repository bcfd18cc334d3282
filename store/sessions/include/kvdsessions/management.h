// The store's management side: one session per console, tool or sharing peer
// that connects on the management address, and the server that listens there.
// A management session logs its peer in against the store's users and then
// serves the application requests and the management requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvdsessions/sessions.h"

namespace QVN {
namespace KVD {

// The users of the store live below this group, one group per user holding
// its "Password" variable.
extern const char kUsersGroupPath[];

// 1 when the user exists and the password matches exactly, else 0. A user
// name that is not a single plain name never matches.
std::uint8_t AuthenticateUser(CoreImpl* core, const std::string& userName, const std::string& password);
// Creates the user "root" with the given password when it does not exist.
// 0, or the tree's result.
std::uint32_t EnsureRootUser(CoreImpl* core, const std::string& password);
// Adds one entry for every group below the root that holds an application's
// status ("Application Status" with a System-marked "InstanceName" and the four
// version numbers), in the root's order; other groups are skipped.
void FillInstanceInfoList(CoreImpl* core, GetInstanceInfoListResponsePacket& answer);

class ManagementInstance {
 public:
  // host: the sessions' host as seen by a management session (peers from any
  // address are served once logged in).
  ManagementInstance(SessionHost* host, std::uint64_t id);
  ~ManagementInstance();

  void InitControlConnection(TRANSFERLIB::ServerWorker* connection);
  TRANSFERLIB::ServerWorker* GetControlConnection() const { return control_; }
  void Stop();
  const std::string& GetUserName() const { return userName_; }
  bool IsSharingPeer() const { return sharingPeer_.load(); }
  // True when changes made by this session carry the given source.
  bool HasSource(const void* source) const { return source && source == Source(); }

 private:
  class WorkerEvents;
  class TraceAnswer;

  bool OnAutorization(const std::string& user, const std::string& password);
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

  void Answer(std::uint64_t seq, Packet& p);
  void Audit(const std::string& rest);
  std::string PeerAddress() const;
  std::string ClientName() const;
  void* Source() const;

  SessionHost* host_;
  std::shared_ptr<AppInstance> app_;
  std::unique_ptr<WorkerEvents> events_;
  TRANSFERLIB::ServerWorker* control_ = nullptr;
  std::string userName_;
  bool loggedIn_ = false;
  std::atomic<bool> sharingPeer_{false};
  std::atomic<int> inflight_{0};
  std::once_flag stopOnce_;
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

  void OnConnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker) override;
  void OnDisconnect(TRANSFERLIB::Server* server, TRANSFERLIB::ServerWorker* worker, std::uint32_t reserved) override;

 private:
  class RemoteHost;

  SessionHost* host_;
  std::unique_ptr<RemoteHost> remoteHost_;
  TRANSFERLIB::Server* server_ = nullptr;
  std::mutex lock_;
  std::map<TRANSFERLIB::ServerWorker*, std::shared_ptr<ManagementInstance>> sessions_;
  std::uint64_t nextId_ = 1;
};

}  // namespace KVD
}  // namespace QVN
