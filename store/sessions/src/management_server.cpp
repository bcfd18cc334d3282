/*
 * Listens for management connections and keeps one session for each connected worker. Start sets
 * up the traffic counters when the host offers statistics, then creates the server; from there
 * OnConnect and OnDisconnect add and remove the sessions. Sessions reach the host through
 * RemoteHost, which forwards to it but accepts remote applications and carries a replaceable gate.
 * The mutex lock_ guards the session map, while sessions are initialized and stopped outside it.
 * Stop takes things down in order: server, sessions, counters.
 */
#include "kvdsessions/management_server.h"

#include <string>
#include <utility>

#include "peer_change_gate.h"

namespace QVN {
namespace KVD {

// Traffic of the management connections (transfer threads): requests
// received and responses sent on the control connections.
class ManagementServer::Traffic : public TRANSFERLIB::StatisticsEvents {
 public:
  explicit Traffic(std::shared_ptr<ManagementStatistics> s) : s_(std::move(s)) {}
  void OnRequestReceived(TRANSFERLIB::Connection*, std::uint32_t bytes) override { s_->CountRequest(bytes); }
  void OnRequestSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseSent(TRANSFERLIB::Connection*, std::uint32_t bytes) override { s_->CountResponse(bytes); }
  void OnSimpleDataReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(TRANSFERLIB::Connection*, std::uint32_t) override {}

 private:
  std::shared_ptr<ManagementStatistics> s_;
};

// The sessions' host for management peers: any address is served, as the
// log-in guards the session.
class ManagementServer::RemoteHost : public SessionHost, public PeerChangeGate {
 public:
  explicit RemoteHost(SessionHost* h) : h_(h) {}
  CoreImpl* GetCore() override { return h_->GetCore(); }
  QVN::CTimerThread* GetTimerThread() override { return h_->GetTimerThread(); }
  TRANSFERLIB::Factory* GetTransferFactory() override { return h_->GetTransferFactory(); }
  TraceLogger* GetTraceLogger() override { return h_->GetTraceLogger(); }
  const std::string& GetServerName() override { return h_->GetServerName(); }
  std::int32_t GetLogLevel() override { return h_->GetLogLevel(); }
  void WriteTrace(std::int32_t level, const std::string& text) override { h_->WriteTrace(level, text); }
  std::uint32_t GetVetoTimeoutMs() override { return h_->GetVetoTimeoutMs(); }
  bool AcceptsRemoteApplications() override { return true; }
  std::uint8_t Authenticate(const std::string& user, const std::string& password) override {
    return h_->Authenticate(user, password);
  }
  bool RefusesPeerChange() override {
    std::lock_guard<std::mutex> g(gateLock_);
    // The gate runs under gateLock_, so SetGate cannot replace it during a call, and the gate
    // itself must not call SetGate. With no gate set, nothing is refused.
    return gate_ && gate_();
  }
  void SetGate(std::function<bool()> gate) {
    std::lock_guard<std::mutex> g(gateLock_);
    gate_ = std::move(gate);
  }

 private:
  SessionHost* h_;
  std::mutex gateLock_;
  std::function<bool()> gate_;
};

void ManagementServer::SetSharingPeerGate(std::function<bool()> refuses) { remoteHost_->SetGate(std::move(refuses)); }

// The one guard_ is handed to every session, so log-in attempts on different connections meet the
// same guard.
ManagementServer::ManagementServer(SessionHost* host)
    : host_(host), remoteHost_(std::make_unique<RemoteHost>(host)), guard_(LoginGuard::Settings::FromEnvironment()) {}

ManagementServer::~ManagementServer() { Stop(); }

std::uint32_t ManagementServer::Start(const std::string& address) {
  // Built once: a Start repeated after a failure reuses the counters. Without a manager or store
  // statistics traffic_ stays null and is passed on as null.
  if (!traffic_) {
    statman::StatisticsManager* manager = host_->GetStatisticsManager();
    std::shared_ptr<KVDStatistics> store = host_->GetStoreStatistics();
    if (manager && store) {
      auto statistics = std::make_shared<ManagementStatistics>(manager, host_->GetCore(), store->GetGroupPath());
      traffic_ = std::make_unique<Traffic>(statistics);
      // OnConnect reads statistics_ under the same lock.
      std::lock_guard<std::mutex> g(lock_);
      statistics_ = std::move(statistics);
    }
  }
  TRANSFERLIB::Server* server = nullptr;
  TRANSFERLIB::Factory* factory = host_->GetTransferFactory();
  if (!factory || factory->CreateServer(host_->GetServerName().c_str(), this, &server, traffic_.get()) != 0 ||
      !server) {
    host_->WriteTrace(0, "ManagementServer can't create server!");
    return RC_INITIALIZATION_ERROR;
  }
  const std::uint32_t r = server->Start(address.c_str());
  if (r != 0) {
    host_->WriteTrace(0, "ManagementServer can't listen on " + address + "! TRANSFERLIB::RC = " + std::to_string(r));
    // server_ is still null here, so Stop has no server to stop and a later Start can try again.
    server->Release();
    return RC_INITIALIZATION_ERROR;
  }
  server_ = server;
  return RC_OK;
}

void ManagementServer::Stop() {
  // The server goes before the map is emptied: a session added after the swap would not be stopped
  // below.
  if (server_) {
    server_->Stop();
    server_->Release();
    server_ = nullptr;
  }
  std::map<TRANSFERLIB::ServerWorker*, std::shared_ptr<ManagementInstance>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Swapped out so that the sessions stop without lock_. An OnDisconnect arriving meanwhile
    // finds no entry and returns, leaving the stopping to the loop below.
    all.swap(sessions_);
  }
  for (auto& kv : all) kv.second->Stop();
  all.clear();
  // No connection is left to count; the statistics go while the store's
  // statistics manager is still there.
  {
    std::lock_guard<std::mutex> g(lock_);
    statistics_.reset();
  }
  // Goes last, since the server and the sessions were given it as a plain pointer.
  traffic_.reset();
}

std::size_t ManagementServer::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

bool ManagementServer::IsSharingPeerSource(const void* source) {
  if (!source) return false;
  std::lock_guard<std::mutex> g(lock_);
  for (auto& kv : sessions_)
    if (kv.second->IsSharingPeer() && kv.second->HasSource(source)) return true;
  return false;
}

void ManagementServer::EndSessionsOf(const std::string& user, const void* except) {
  std::lock_guard<std::mutex> g(lock_);
  // A null except spares nobody. The other sessions are all asked, and EndIfUser gets the name to
  // compare. It runs under lock_, so it must not call back into a method here that takes it.
  for (auto& kv : sessions_)
    if (!(except && kv.second->HasSource(except))) kv.second->EndIfUser(user);
}

void ManagementServer::OnConnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker) {
  std::shared_ptr<ManagementInstance> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A repeated event for the same worker keeps the session it already has.
    if (sessions_.count(worker)) return;
    s = std::make_shared<ManagementInstance>(remoteHost_.get(), nextId_++, &guard_, statistics_, traffic_.get());
    sessions_[worker] = s;
  }
  // Runs after the entry is made, so that a disconnect during the set-up finds the session, and
  // without lock_, so that calls back into this class do not block.
  s->InitControlConnection(worker);
}

void ManagementServer::OnDisconnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker, std::uint32_t) {
  std::shared_ptr<ManagementInstance> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(worker);
    if (it == sessions_.end()) return;
    // This copy keeps the session alive once its entry is erased, until Stop below has returned.
    s = it->second;
    sessions_.erase(it);
  }
  // Only sessions with a user name are logged, and only from level 2 up. A null peer name is
  // written as empty, because a std::string must not be built from null.
  if (!s->GetUserName().empty() && host_->GetLogLevel() >= 2)
    host_->WriteTrace(2, "\"" + std::string(worker->GetPeerName() ? worker->GetPeerName() : "") +
                             "\" client disconnected.");
  s->Stop();
}

}  // namespace KVD
}  // namespace QVN
