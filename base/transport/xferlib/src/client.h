// The client end of a session: connect, handshake, login, state reports and
// retries of failed connect attempts.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "connection.h"

namespace QVN {
namespace TRANSFERLIB {

// Connect, break and packet handlers run on the session thread through HandleMessage, while state_
// is atomic so State() can be read from other threads without a lock.
class ClientConnection : public ConnectionImpl {
 public:
  ClientConnection(const std::string& name, ClientEvents* events, SequenceNumberGenerator* generator,
                   Security* security, SessionClock* clock, const Settings* settings)
      : ConnectionImpl(name, events, generator, security, clock, settings), client_events_(events) {}

  std::uint32_t State() const { return state_.load(); }

 protected:
  virtual void NotifyState(std::uint32_t newState, std::uint32_t oldState) = 0;
  virtual void RetryConnect() = 0;

  // The exchange stores the new state and fetches the old one in a single step, so concurrent
  // changes each report the value they replaced. NotifyState runs after the store, even when both
  // values are equal.
  void ChangeState(std::uint32_t state) {
    const std::uint32_t old = state_.exchange(state);
    NotifyState(state, old);
  }

  void OnConnecting() override { ChangeState(Connecting); }
  // A null transport arrives when Attach was given none. Otherwise the message owns the reference
  // and releases it afterwards, so keeping the pointer needs an AddRef.
  void OnConnected(QVN::TLI::Connection* transport) override;
  void OnBroken(QVN::TLI::Connection* transport) override;
  void OnTransferPacket(Packet* packet) override;
  // SendPacket calls this before the bytes are emitted, so a watch set here exists before an
  // answer can arrive.
  void OnSending(Packet* packet) override;
  void OnHandshake(std::uint64_t seq) override;
  void OnSessionEnd() override;

  ClientEvents* client_events_;
  std::atomic<std::uint32_t> state_{Disconnected};
  std::mutex credentials_lock_;
  std::string user_;
  std::string password_;
};

class ClientImpl : public Client, public ClientConnection, public QVN::TLI::ConnectorEvents {
 public:
  ClientImpl(QVN::TLI::Factory* transport, const std::string& name, ClientEvents* events,
             StatisticsEvents* statistics, SessionClock* clock, const Settings* settings);
  // The base destructor calls StopSession only after this class's members are gone, so the session
  // must have ended before then.
  ~ClientImpl() override;

  // The qualified name selects the counter's version; unqualified, the call would recurse.
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  std::uint32_t Connect(const char* address) override;
  std::uint32_t Connect(const char* address, const char* user, const char* password) override;
  void Disconnect() override;

  void OnConnect(QVN::TLI::Connector* connector, QVN::TLI::Connection* connection) override;

 protected:
  void OnFinalRelease() override;
  void NotifyState(std::uint32_t newState, std::uint32_t oldState) override;
  void RetryConnect() override;

 private:
  std::uint32_t DoConnect(const char* address, const char* user, const char* password, bool keep);

  QVN::TLI::Factory* transport_factory_;
  QVN::TLI::Connector* connector_ = nullptr;
  std::mutex client_lock_;
  std::condition_variable wake_;
  bool disconnecting_ = false;
  Security security_own_;
  SequenceNumberGenerator generator_own_;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
