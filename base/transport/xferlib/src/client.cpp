/*
 * Drives the client end of a session from connect to login, with retries until it is told to
 * disconnect. DoConnect creates a connector and starts the attempt, and OnConnect hands the
 * outcome to Attach. A working transport leads to a handshake request; its answer brings the
 * server's key, with which OnHandshake encrypts the credentials, and the login answer sets the
 * final state. A failed attempt goes to RetryConnect instead. The connector and the disconnect
 * flag are shared between calling threads and the session thread under client_lock_.
 */
#include "client.h"

#include <chrono>

namespace QVN {
namespace TRANSFERLIB {

// ---------------------------------------------------------------- client connection

void ClientConnection::OnConnected(QVN::TLI::Connection* transport) {
  // A null transport means that the attempt failed. Listeners then see ConnectFailed followed by
  // Reconnecting before RetryConnect holds this thread for the pause.
  if (transport) {
    auto* p = new HandshakeRequestPacket(generator_->Next(), 0, name_, security_->GetPublicKey());
    SendPacket(p);
    p->Release();
    return;
  }
  ChangeState(ConnectFailed);
  ChangeState(Reconnecting);
  RetryConnect();
}

void ClientConnection::OnBroken(QVN::TLI::Connection* transport) {
  ConnectionImpl::OnBroken(transport);
  // The check avoids a second notification when the state has already become Disconnected;
  // OnSessionEnd does the same.
  if (state_.load() != Disconnected) ChangeState(Disconnected);
}

void ClientConnection::OnSessionEnd() {
  if (state_.load() != Disconnected) ChangeState(Disconnected);
}

// Registers the sequence number of each handshake and login request. OnTransferPacket accepts an
// answer only while its number is registered here, so without this step both answers would be
// ignored.
void ClientConnection::OnSending(Packet* packet) {
  ConnectionImpl::OnSending(packet);
  if (packet->GetType() == kHandshakeRequest || packet->GetType() == kAuthRequest) {
    watchdog_.AddOutgoingPacket(packet->GetSequence(), packet->GetType(), std::string());
  }
}

void ClientConnection::OnTransferPacket(Packet* packet) {
  ConnectionImpl::OnTransferPacket(packet);
  switch (packet->GetType()) {
    case kHandshakeResponse: {
      auto* p = static_cast<HandshakeResponsePacket*>(packet);
      if (!watchdog_.HasOutgoing(p->GetSequence())) break;  // not an answer to our handshake
      // Removing the entry makes a repeated answer with the same number fail the check above, so
      // the login is not sent twice.
      watchdog_.RemoveOutgoingPacket(p->GetSequence());
      SetPeerName(p->GetName());
      ChangeState(Handshaked);
      if (!SetPeerKey(p->GetPublicKey())) {
        Log(*settings_, "session '" + name_ + "' to " + GetRemoteAddress() +
                            ": the server's public key is unusable; closing");
        OnBreak(nullptr);
        break;
      }
      // Must come after SetPeerKey, because the login is encrypted with the key stored there.
      OnHandshake(p->GetSequence());
      break;
    }
    case kAuthResponse: {
      auto* p = static_cast<AuthResponsePacket*>(packet);
      if (!watchdog_.HasOutgoing(p->GetSequence())) break;
      watchdog_.RemoveOutgoingPacket(p->GetSequence());
      ChangeState(p->GetResult() ? Authorized : AuthorizationFailed);
      break;
    }
    default:
      break;
  }
}

void ClientConnection::OnHandshake(std::uint64_t) {
  std::string plain;
  {
    std::lock_guard<std::mutex> g(credentials_lock_);
    // Both strings end in a zero byte, so the receiver can split them: user "ann" with password
    // "pw" gives 7 bytes. Without credentials the login is just two zero bytes. The stored copies
    // survive failed connect attempts, since they are cleared only once a handshake has succeeded
    // or DoConnect fails.
    plain.append(user_).push_back('\0');
    plain.append(password_).push_back('\0');
    // The password stays only as long as it is needed.
    std::fill(password_.begin(), password_.end(), '\0');
    user_.clear();
    password_.clear();
  }
  std::string cipher;
  std::uint32_t r;
  {
    std::lock_guard<std::mutex> g(key_lock_);
    r = security_->Encrypt(plain, cipher, peer_key_);
  }
  std::fill(plain.begin(), plain.end(), '\0');
  if (r != 0) {
    Log(*settings_, "session '" + name_ + "': the credentials could not be encrypted; closing");
    OnBreak(nullptr);
    return;
  }
  auto* p = new AuthRequestPacket(generator_->Next(), cipher);
  SendPacket(p);
  p->Release();
}

// ---------------------------------------------------------------- client

ClientImpl::ClientImpl(QVN::TLI::Factory* transport, const std::string& name, ClientEvents* events,
                       StatisticsEvents* statistics, SessionClock* clock, const Settings* settings)
    : ClientConnection(name, events, &generator_own_, &security_own_, clock, settings),
      transport_factory_(transport) {
  SetStatistics(statistics);
}

ClientImpl::~ClientImpl() { StopSession(); }

// The destructor only stops the session, so the connector is given back here, through Disconnect.
void ClientImpl::OnFinalRelease() { Disconnect(); }

std::uint32_t ClientImpl::Connect(const char* address) { return DoConnect(address, "", "", false); }

std::uint32_t ClientImpl::Connect(const char* address, const char* user, const char* password) {
  return DoConnect(address, user, password, true);
}

std::uint32_t ClientImpl::DoConnect(const char* address, const char* user, const char* password,
                                    bool keep) {
  // client_lock_ is taken first and the names or credentials lock inside it, as RetryConnect also
  // does with the names. Taking them in the opposite order elsewhere could deadlock.
  std::unique_lock<std::mutex> g(client_lock_);
  if (connector_) return kAlreadyConnecting;
  if (!address) return kBadAddress;
  QVN::TLI::Connector* connector = nullptr;
  if (transport_factory_->CreateConnector(this, &connector) != 0 || !connector) return kBadAddress;
  connector_ = connector;
  disconnecting_ = false;
  {
    std::lock_guard<std::mutex> n(names_lock_);
    remote_address_ = address;
  }
  if (keep) {
    std::lock_guard<std::mutex> c(credentials_lock_);
    user_ = user ? user : "";
    password_ = password ? password : "";
  }
  StartSession();
  // Posted before the attempt starts, so it is queued ahead of whatever the outcome posts.
  Post(new PlainMessage(kOnConnecting));
  // The attempt starts under the lock: a Disconnect meanwhile (or a retry
  // on the session thread) takes the connector only once this call is done
  // with it, and its release is then the last.
  const std::uint32_t r = connector->Connect(address);
  g.unlock();
  if (r != 0) {
    std::lock_guard<std::mutex> c(credentials_lock_);
    user_.clear();
    password_.clear();
    return r == QVN::TLI::kResultInvalidAddress ? kRejectedAddress : kBadAddress;
  }
  return kOk;
}

void ClientImpl::Disconnect() {
  QVN::TLI::Connector* connector = nullptr;
  {
    std::lock_guard<std::mutex> g(client_lock_);
    // Setting the flag under the lock means a retry cannot miss it between testing and waiting.
    // Taking connector_ away also makes a RetryConnect that has not begun return at once.
    disconnecting_ = true;
    wake_.notify_all();
    connector = connector_;
    connector_ = nullptr;
  }
  if (connector) {
    OnBreak(nullptr);
    // Releasing the connector joins its I/O thread (outside the lock, so a
    // connect notification under way can finish) ...
    connector->Release();
    // ... and one that attached a transport meanwhile is let go here.
    if (Connected()) OnBreak(nullptr);
  }
  // When a callback on the session thread calls Disconnect, the stop is left to the destructor or
  // to a later call from another thread.
  if (!OnSessionThread()) StopSession();
}

void ClientImpl::OnConnect(QVN::TLI::Connector*, QVN::TLI::Connection* connection) {
  Attach(connection);
}

void ClientImpl::NotifyState(std::uint32_t newState, std::uint32_t oldState) {
  if (client_events_) client_events_->OnStateChanged(this, newState, oldState);
}

// Replaces the failed connector with a new one after a pause. The old one is taken out under the
// lock but released outside it, because the release waits for an I/O thread that may still be
// delivering a notification.
void ClientImpl::RetryConnect() {
  QVN::TLI::Connector* old = nullptr;
  {
    std::lock_guard<std::mutex> g(client_lock_);
    if (!connector_ || disconnecting_) return;
    OnBreak(nullptr);
    old = connector_;
    connector_ = nullptr;
  }
  old->Release();
  std::unique_lock<std::mutex> g(client_lock_);
  // The pause ends early when the client is told to disconnect.
  wake_.wait_for(g, std::chrono::milliseconds(settings_->reconnectDelayMs), [&] { return disconnecting_; });
  // The wait gives up client_lock_, so other calls can run during the pause. A Disconnect followed
  // by a new Connect sets the flag back to false; the non-null connector_ then shows that another
  // attempt has taken over.
  if (disconnecting_ || connector_) return;
  QVN::TLI::Connector* connector = nullptr;
  if (transport_factory_->CreateConnector(this, &connector) != 0 || !connector) {
    g.unlock();
    // Reported like any failed attempt, with a null connection, so the retry cycle continues. The
    // lock is released first.
    Attach(nullptr);
    return;
  }
  connector_ = connector;
  std::string address;
  {
    std::lock_guard<std::mutex> n(names_lock_);
    address = remote_address_;
  }
  // Started under the lock, as in DoConnect: a Disconnect that comes now
  // waits for this call instead of releasing the connector under it.
  const bool started = connector->Connect(address) == 0;
  g.unlock();
  if (!started) Attach(nullptr);
}

}  // namespace TRANSFERLIB
}  // namespace QVN
