// The store's management endpoint: it listens on the management address and
// runs one management session per console, tool or sharing peer that
// connects there.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kvdsessions/login_guard.h"
#include "kvdsessions/management_instance.h"
#include "kvdsessions/management_statistics.h"
#include "kvdsessions/sessions.h"

namespace QVN {
namespace KVD {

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
  // Ends every session of the user (or of one logging in as it) but the one whose source
  // made the change: its log-in no longer holds as it was made (the user removed, its
  // password or level changed). Waits for nothing, so the tree's listeners may call it.
  void EndSessionsOf(const std::string& user, const void* except);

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
