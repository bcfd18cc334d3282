// The server end: an acceptor and one worker session per accepted connection.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "connection.h"

namespace QVN {
namespace TRANSFERLIB {

class ServerImpl;

// The server's half of the handshake and login, without knowledge of the worker set: it counts
// attempts, reads the packets and leaves the verdict to Authorize. A derived class supplies that
// and OnHandshakeDone.
class ServerConnection : public ConnectionImpl {
 public:
  ServerConnection(const std::string& name, SequenceNumberGenerator* generator, Security* security,
                   SessionClock* clock, const Settings* settings)
      : ConnectionImpl(name, nullptr, generator, security, clock, settings) {}

  bool Authorized() const { return authorized_.load(); }

 protected:
  void OnTransferPacket(Packet* packet) override;
  // Nothing passes before a login.
  bool TakesData() const override { return authorized_.load(); }
  void OnHandshake(std::uint64_t seq) override;
  virtual void OnHandshakeDone() = 0;
  // A false result refuses the login but keeps the session open, up to the attempt limit.
  virtual bool Authorize(const std::string& user, const std::string& password) = 0;

  // Holds the verdict of the latest login; atomic because Authorized may be read from a thread
  // other than the session's.
  std::atomic<bool> authorized_{false};
  std::uint32_t login_attempts_ = 0;  // session thread only
  std::uint32_t handshakes_ = 0;      // session thread only
};

// One accepted connection as the user sees it. Events and statistics reach the user through
// adapters, so SetEvents can change their targets while the session runs.
class ServerWorkerImpl : public ServerWorker, public ServerConnection {
 public:
  ServerWorkerImpl(ServerImpl* server, Security* security, StatisticsEvents* serverStatistics,
                   SessionClock* clock, const Settings* settings);
  ~ServerWorkerImpl() override;

  // These overrides settle on the one count in CRefCounter, whichever base class the call comes
  // through.
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  void SetEvents(ServerWorkerEvents* events, StatisticsEvents* statistics) override;
  void Close() override;

 protected:
  void OnFinalRelease() override {}
  void OnBroken(QVN::TLI::Connection* transport) override;
  void OnHandshakeDone() override;
  bool Authorize(const std::string& user, const std::string& password) override;

 private:
  // Refuses every login and ignores every message.
  struct EventsStub : ServerWorkerEvents {
    void OnRequest(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, const char*) override {}
    void OnResponse(Connection*, std::uint64_t, const char*, std::uint32_t, const char*, std::uint32_t) override {}
    void OnSimpleData(Connection*, const char*, std::uint32_t, const char*) override {}
    // Until SetEvents names a target, this answer refuses each login, so TakesData stays false.
    bool OnAuthorize(ServerWorker*, const char*, const char*, const char*, std::uint32_t) override { return false; }
  };
  struct StatisticsStub : StatisticsEvents {
    void OnRequestReceived(Connection*, std::uint32_t) override {}
    void OnRequestSent(Connection*, std::uint32_t) override {}
    void OnResponseReceived(Connection*, std::uint32_t) override {}
    void OnResponseSent(Connection*, std::uint32_t) override {}
    void OnSimpleDataReceived(Connection*, std::uint32_t) override {}
    void OnSimpleDataSent(Connection*, std::uint32_t) override {}
  };
  // Forwards complete messages to the user's events of the moment.
  struct EventsAdapter : QVN::TRANSFERLIB::ConnectionEvents {
    ServerWorkerImpl* w;
    void OnRequest(Connection* c, std::uint64_t id, const char* d, std::uint32_t n, const char* r,
                   const char* s) override {
      // Loaded per call, so a SetEvents takes effect from the next message on.
      w->user_events_.load()->OnRequest(c, id, d, n, r, s);
    }
    void OnResponse(Connection* c, std::uint64_t id, const char* d, std::uint32_t n, const char* r,
                    std::uint32_t res) override {
      w->user_events_.load()->OnResponse(c, id, d, n, r, res);
    }
    void OnSimpleData(Connection* c, const char* d, std::uint32_t n, const char* r) override {
      w->user_events_.load()->OnSimpleData(c, d, n, r);
    }
  };
  // Each event goes to the worker's sink, then to the server's.
  struct StatisticsAdapter : StatisticsEvents {
    ServerWorkerImpl* w;
    void OnRequestReceived(Connection* c, std::uint32_t n) override {
      // The worker's sink can change at run time and is loaded per event, while the server's is
      // fixed at construction.
      w->worker_statistics_.load()->OnRequestReceived(c, n);
      w->server_statistics_->OnRequestReceived(c, n);
    }
    void OnRequestSent(Connection* c, std::uint32_t n) override {
      w->worker_statistics_.load()->OnRequestSent(c, n);
      w->server_statistics_->OnRequestSent(c, n);
    }
    void OnResponseReceived(Connection* c, std::uint32_t n) override {
      w->worker_statistics_.load()->OnResponseReceived(c, n);
      w->server_statistics_->OnResponseReceived(c, n);
    }
    void OnResponseSent(Connection* c, std::uint32_t n) override {
      w->worker_statistics_.load()->OnResponseSent(c, n);
      w->server_statistics_->OnResponseSent(c, n);
    }
    void OnSimpleDataReceived(Connection* c, std::uint32_t n) override {
      w->worker_statistics_.load()->OnSimpleDataReceived(c, n);
      w->server_statistics_->OnSimpleDataReceived(c, n);
    }
    void OnSimpleDataSent(Connection* c, std::uint32_t n) override {
      w->worker_statistics_.load()->OnSimpleDataSent(c, n);
      w->server_statistics_->OnSimpleDataSent(c, n);
    }
  };

  // Held without a reference: the server's Stop waits until each worker's session is stopped and
  // the worker has left the set.
  ServerImpl* server_;
  SequenceNumberGenerator generator_own_;
  EventsStub events_stub_;
  StatisticsStub statistics_stub_;
  EventsAdapter events_adapter_;
  StatisticsAdapter statistics_adapter_;
  StatisticsEvents* server_statistics_;
  // Atomic because SetEvents may come from a thread other than the one running the callbacks; the
  // constructor starts it at the stub.
  std::atomic<ServerWorkerEvents*> user_events_;
  std::atomic<StatisticsEvents*> worker_statistics_;
};

// Only declared, so thread_ points to an incomplete type here; the server's destructor has to stay
// in server.cpp, where the class is defined.
class ServerThread;

// Lives by reference count, and its final release stops it. It is a statistics sink itself, so a
// caller who passes none still leaves the workers a valid target.
class ServerImpl : public Server,
                   public QVN::CRefCounter,
                   public StatisticsEvents,
                   public QVN::TLI::AcceptorEvents {
 public:
  enum { kOnDisconnect = 753 };

  ServerImpl(QVN::TLI::Factory* transport, const std::string& name, ServerEvents* events,
             StatisticsEvents* statistics, SessionClock* clock, const Settings* settings);
  ~ServerImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  std::uint32_t Start(const char* address) override;
  void Stop() override;
  const char* GetName() override { return name_.c_str(); }
  std::uint32_t Rebind(const char* address) override;
  std::uint32_t Restart() override;

  void OnAccept(QVN::TLI::Acceptor* acceptor, QVN::TLI::Connection* connection) override;

  // Own empty statistics sink.
  void OnRequestReceived(Connection*, std::uint32_t) override {}
  void OnRequestSent(Connection*, std::uint32_t) override {}
  void OnResponseReceived(Connection*, std::uint32_t) override {}
  void OnResponseSent(Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(Connection*, std::uint32_t) override {}

  // Worker side.
  void WorkerHandshaked(ServerWorkerImpl* worker);
  void WorkerBroken(ServerWorkerImpl* worker);
  // Runs on the server thread. A second message for the same worker finds it gone from the set and
  // does nothing.
  void HandleDisconnect(ServerWorkerImpl* worker);
  // Includes sessions not logged in and broken ones whose disconnect is still queued.
  std::size_t WorkerCount();
  const Settings& settings() const { return *settings_; }

 protected:
  void OnFinalRelease() override;

 private:
  std::uint32_t Listen(const char* address);
  void DropAcceptor();

  const std::string name_;
  // The last address listened on, guarded by acceptor_lock_ and kept through Stop so that Restart
  // can use it.
  std::string address_;
  ServerEvents* events_;
  QVN::TLI::Factory* transport_factory_;
  std::mutex acceptor_lock_;
  QVN::TLI::Acceptor* acceptor_ = nullptr;
  StatisticsEvents* statistics_;
  SessionClock* clock_;
  const Settings* settings_;
  // Shared by the workers, so their handshake responses take the public key from this one object.
  Security security_;
  // Guards workers_. The user's OnDisconnect and StopSession run without it, so that callback may
  // ask for WorkerCount.
  std::mutex workers_lock_;
  std::condition_variable workers_gone_;
  // One reference is owned per entry; HandleDisconnect gives it back after the erase.
  std::set<ServerWorkerImpl*> workers_;
  // Guards thread_, so Stop cannot move the thread away while WorkerBroken pushes to it.
  std::mutex thread_lock_;
  // Null before the first Start and after Stop.
  std::unique_ptr<ServerThread> thread_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
