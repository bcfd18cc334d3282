// The link between a management session and the sessions' host.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "kvdsessions/management_instance.h"
#include "kvdsessions/sessions.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace KVD {

// The session's own view of the sessions' host. The application side opens
// the notification connection through this link's factory; the link keeps a
// reference to that connection and sees its answers first, so that the trace
// feed can send on it and wait for each answer. The store's statistics are
// not handed on: the application side keeps no traffic statistics for a
// management session, whose traffic the management server counts.
class ManagementInstance::Link : public SessionHost, public TRANSFERLIB::Factory, public TRANSFERLIB::ClientEvents {
 public:
  explicit Link(SessionHost* h) : h_(h) {}
  ~Link() override;

  // SessionHost
  CoreImpl* GetCore() override { return h_->GetCore(); }
  QVN::CTimerThread* GetTimerThread() override { return h_->GetTimerThread(); }
  TRANSFERLIB::Factory* GetTransferFactory() override { return h_->GetTransferFactory() ? this : nullptr; }
  TraceLogger* GetTraceLogger() override { return h_->GetTraceLogger(); }
  const std::string& GetServerName() override { return h_->GetServerName(); }
  std::int32_t GetLogLevel() override { return h_->GetLogLevel(); }
  void WriteTrace(std::int32_t level, const std::string& text) override { h_->WriteTrace(level, text); }
  std::uint32_t GetVetoTimeoutMs() override { return h_->GetVetoTimeoutMs(); }
  bool AcceptsRemoteApplications() override { return h_->AcceptsRemoteApplications(); }

  // Factory: part of the session, which owns it; no count is kept.
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  std::uint32_t CreateClient(const char* name, TRANSFERLIB::ClientEvents* events, TRANSFERLIB::Client** out,
                             TRANSFERLIB::StatisticsEvents* statistics) override;
  std::uint32_t CreateServer(const char* name, TRANSFERLIB::ServerEvents* events, TRANSFERLIB::Server** out,
                             TRANSFERLIB::StatisticsEvents* statistics) override;

  // ClientEvents of the notification connection.
  void OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  void OnResponse(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                  const char* recipient, std::uint32_t result) override;
  void OnSimpleData(TRANSFERLIB::Connection* c, const char* data, std::uint32_t len, const char* recipient) override;
  void OnStateChanged(TRANSFERLIB::Client* client, std::uint32_t newState, std::uint32_t oldState) override;
  // Called once, when the notification connection first comes up. Set before
  // the session serves requests.
  void SetOnConnected(std::function<void()> f) { onConnected_ = std::move(f); }
  // Counts the notification connection's traffic. Set before the session serves requests.
  void SetStatistics(TRANSFERLIB::StatisticsEvents* statistics) { statistics_ = statistics; }

  // Sends one request on the notification connection and waits until it is
  // answered, fails, or Abort runs. False when it could not be sent.
  bool SendAndWait(const std::string& bytes);
  void Abort();
  // After the application side let go of the connection.
  void ReleaseClient();

 private:
  TRANSFERLIB::ClientEvents* AppEvents();

  SessionHost* h_;
  std::mutex lock_;
  std::condition_variable cv_;
  TRANSFERLIB::ClientEvents* appEvents_ = nullptr;
  TRANSFERLIB::Client* client_ = nullptr;
  bool authorized_ = false;
  bool connectedOnce_ = false;
  std::function<void()> onConnected_;
  TRANSFERLIB::StatisticsEvents* statistics_ = nullptr;
  bool aborted_ = false;
  bool waiting_ = false;
  std::uint64_t waitSeq_ = 0;
};

}  // namespace KVD
}  // namespace QVN
