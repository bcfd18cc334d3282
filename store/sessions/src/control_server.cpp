/*
 * Accepts application connections and keeps at most one session for a client name. ControlServer
 * owns the listening server; on connect it asks AppInstanceManager for a session under the peer's
 * name, and on disconnect it has that session removed and stopped. The manager's map is guarded by
 * its lock, while sessions are stopped outside it. The loopback test for peer addresses and the
 * shared refusal log are here too.
 */
#include <arpa/inet.h>

#include "kvdinstances/instance.h"
#include "kvdinstances/service_app.h"
#include "kvdsessions/sessions.h"

namespace QVN {
namespace KVD {

bool IsLoopbackAddress(const std::string& address) {
  std::string host = address;
  if (!host.empty() && host[0] == '[') {
    const auto close = host.find(']');
    host = host.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  } else {
    const auto colon = host.rfind(':');
    if (colon != std::string::npos && host.find(':') == colon) host = host.substr(0, colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return host == "localhost";
}

// ---- refusal lines ----

RefusalLog& StoreRefusalLog() {
  // Built on the first call, so the setting is read once and a later change of the environment has
  // no effect.
  static RefusalLog log(std::chrono::milliseconds(SettingFromEnvironment("KVD_REFUSAL_LOG_MS", 1000)));
  return log;
}

// ---- sessions by client name ----

AppInstanceManager::AppInstanceManager(SessionHost* host) : host_(host) {}

AppInstanceManager::~AppInstanceManager() { StopAll(); }

std::shared_ptr<AppInstance> AppInstanceManager::GetOrCreateAppInstance(const std::string& clientName) {
  std::lock_guard<std::mutex> g(lock_);
  if (sessions_.count(clientName)) return nullptr;
  auto s = std::make_shared<AppInstance>(host_, clientName, NextInstanceId());
  sessions_[clientName] = s;
  return s;
}

void AppInstanceManager::RemoveAppInstance(const std::string& clientName, TRANSFERLIB::ServerWorker* connection) {
  std::shared_ptr<AppInstance> s;
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = sessions_.find(clientName);
    // The connection must match as well: a second client under a name in use gets no session, and
    // its disconnect must not end the first one's.
    if (it == sessions_.end() || it->second->GetControlConnection() != connection) return;
    s = it->second;
    sessions_.erase(it);
  }
  s->Stop();
}

void AppInstanceManager::StopAll() {
  std::map<std::string, std::shared_ptr<AppInstance>> all;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Emptied under the lock and stopped after it, so a Stop that waits does not block other users
    // of the map.
    all.swap(sessions_);
  }
  for (auto& kv : all) {
    kv.second->SetNormalDone();
    kv.second->Stop();
  }
}

std::size_t AppInstanceManager::Count() {
  std::lock_guard<std::mutex> g(lock_);
  return sessions_.size();
}

std::shared_ptr<AppInstance> AppInstanceManager::Find(const std::string& clientName) {
  std::lock_guard<std::mutex> g(lock_);
  auto it = sessions_.find(clientName);
  return it == sessions_.end() ? nullptr : it->second;
}

// ---- control server ----

ControlServer::ControlServer(SessionHost* host, AppInstanceManager* manager) : host_(host), manager_(manager) {}

ControlServer::~ControlServer() { Stop(); }

std::uint32_t ControlServer::Start(const std::string& address) {
  TRANSFERLIB::Server* server = nullptr;
  TRANSFERLIB::Factory* factory = host_->GetTransferFactory();
  if (!factory || factory->CreateServer(host_->GetServerName().c_str(), this, &server, nullptr) != 0 || !server) {
    host_->WriteTrace(0, "ControlServer can't create server!");
    return RC_INITIALIZATION_ERROR;
  }
  const std::uint32_t r = server->Start(address.c_str());
  if (r != 0) {
    host_->WriteTrace(0, "ControlServer can't listen on " + address + "! TRANSFERLIB::RC = " + std::to_string(r));
    server->Release();
    return RC_INITIALIZATION_ERROR;
  }
  server_ = server;
  return RC_OK;
}

void ControlServer::Stop() {
  // Makes a repeated call a no-op, as when the destructor follows an explicit Stop.
  if (!server_) return;
  server_->Stop();
  server_->Release();
  server_ = nullptr;
}

void ControlServer::OnConnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker) {
  const std::string name = worker->GetPeerName() ? worker->GetPeerName() : "";
  auto s = manager_->GetOrCreateAppInstance(name);
  if (!s) {
    host_->WriteTrace(0, "ControlServer: a session for client \"" + name + "\" exists; the new connection gets none.");
    return;
  }
  s->InitControlConnection(worker);
}

void ControlServer::OnDisconnect(TRANSFERLIB::Server*, TRANSFERLIB::ServerWorker* worker, std::uint32_t) {
  const std::string name = worker->GetPeerName() ? worker->GetPeerName() : "";
  manager_->RemoveAppInstance(name, worker);
}

}  // namespace KVD
}  // namespace QVN
