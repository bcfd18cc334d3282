/*
 * Accepts transport connections, runs one session for each connection admitted, and takes a peer's
 * data only after a granted login. A connection goes from OnAccept into a worker, whose session
 * handles the key handshake and then the encrypted credentials, asking the user's events for the
 * verdict. When a transport breaks, the worker posts a message to the server thread, which reports
 * the disconnect, stops the session and drops the worker from the shared set. Start brings up that
 * thread before the acceptor; Stop drops the acceptor, waits for the set to empty and ends the
 * thread last.
 */
#include "server.h"

#include <chrono>
#include <thread>
#include <vector>

namespace QVN {
namespace TRANSFERLIB {

// ---------------------------------------------------------------- server connection

void ServerConnection::OnTransferPacket(Packet* packet) {
  const int type = packet->GetType();
  ConnectionImpl::OnTransferPacket(packet);
  switch (type) {
    case kHandshakeRequest: {
      auto* p = static_cast<HandshakeRequestPacket*>(packet);
      if (p->GetFlags() != 0) break;
      // The count rises before the comparison and before the key is checked, so handshakes with an
      // unusable key count too. With maxLoginAttempts 3, the fourth handshake closes the session.
      if (++handshakes_ > settings_->maxLoginAttempts) {
        PeerLog("handshakes", "server '" + name_ + "': too many handshakes from " + GetRemoteAddress() +
                            "; closing the session");
        OnBreak(nullptr);
        break;
      }
      if (!SetPeerKey(p->GetPublicKey())) {
        PeerLog("key", "server '" + name_ + "': unusable public key from " + GetRemoteAddress());
        break;
      }
      SetPeerName(p->GetName());
      OnHandshake(p->GetSequence());
      break;
    }
    case kAuthRequest: {
      auto* p = static_cast<AuthRequestPacket*>(packet);
      // Granted logins count as well as refused ones, and unreadable credentials use up an attempt
      // too.
      if (++login_attempts_ > settings_->maxLoginAttempts) {
        PeerLog("logins", "server '" + name_ + "': too many logins from " + GetRemoteAddress() + " ('" +
                            GetPeerName() + "'); closing the session");
        OnBreak(nullptr);
        break;
      }
      std::string plain;
      if (security_->Decrypt(p->GetCredentials(), plain) != 0) {
        PeerLog("credentials", "server '" + name_ + "': unreadable credentials from " + GetRemoteAddress());
        break;
      }
      // The plain text is the user, a NUL, the password and an optional second NUL. For
      // "bob\0pw\0" z is 3 and e is 6, so the password is the 6 - 3 - 1 = 2 characters from index
      // 4. Without a NUL the whole text is the user and the password stays empty.
      const std::size_t z = plain.find('\0');
      const std::string user = plain.substr(0, z);
      std::string password;
      if (z != std::string::npos) {
        const std::size_t e = plain.find('\0', z + 1);
        password = plain.substr(z + 1, e == std::string::npos ? std::string::npos : e - z - 1);
      }
      std::fill(plain.begin(), plain.end(), '\0');
      const bool ok = Authorize(user, password);
      std::fill(password.begin(), password.end(), '\0');
      // Set before the response goes out, so a peer that reads an accepted login finds TakesData
      // already true. A later refused login clears it again.
      authorized_ = ok;
      if (ok) TrustTransport();  // the limits of unknown peers are over for it
      if (!ok) {
        PeerLog("login", "server '" + name_ + "': login refused for user '" + user + "' from " +
                            GetRemoteAddress() + " ('" + GetPeerName() + "')");
        if (settings_->failedLoginDelayMs) {
          std::this_thread::sleep_for(std::chrono::milliseconds(settings_->failedLoginDelayMs));
        }
      }
      auto* r = new AuthResponsePacket(p->GetSequence(), ok ? 1 : 0);
      SendPacket(r);
      r->Release();
      break;
    }
    default:
      break;
  }
}

void ServerConnection::OnHandshake(std::uint64_t seq) {
  auto* p = new HandshakeResponsePacket(seq, name_, security_->GetPublicKey());
  SendPacket(p);
  p->Release();
  OnHandshakeDone();
}

// ---------------------------------------------------------------- worker

ServerWorkerImpl::ServerWorkerImpl(ServerImpl* server, Security* security,
                                   StatisticsEvents* serverStatistics, SessionClock* clock,
                                   const Settings* settings)
    : ServerConnection(server->GetName(), &generator_own_, security, clock, settings),
      server_(server),
      server_statistics_(serverStatistics),
      user_events_(&events_stub_),
      worker_statistics_(serverStatistics) {
  // The adapters are wired here, when the members they lead to are constructed. The base class
  // constructor ran before generator_own_ existed, so it may store that pointer but not use it.
  events_adapter_.w = this;
  statistics_adapter_.w = this;
  SetConnectionEvents(&events_adapter_);
  SetStatistics(&statistics_adapter_);
}

ServerWorkerImpl::~ServerWorkerImpl() { StopSession(); }

// Null selects a stub, so callers need no check. The two pointers change one after the other, and
// a callback already under way may still use the former object after this returns.
void ServerWorkerImpl::SetEvents(ServerWorkerEvents* events, StatisticsEvents* statistics) {
  user_events_ = events ? events : static_cast<ServerWorkerEvents*>(&events_stub_);
  worker_statistics_ = statistics ? statistics : static_cast<StatisticsEvents*>(&statistics_stub_);
}

void ServerWorkerImpl::Close() {
  if (Connected()) OnBreak(nullptr);
}

bool ServerWorkerImpl::Authorize(const std::string& user, const std::string& password) {
  return user_events_.load()->OnAuthorize(this, user.c_str(), password.c_str(), GetPeerName(),
                                          user.empty() ? 1 : 0);
}

void ServerWorkerImpl::OnHandshakeDone() { server_->WorkerHandshaked(this); }

void ServerWorkerImpl::OnBroken(QVN::TLI::Connection* transport) {
  ConnectionImpl::OnBroken(transport);
  server_->WorkerBroken(this);
}

// ---------------------------------------------------------------- server thread

struct WorkerMessage : public QVN::CMessage {
  explicit WorkerMessage(ServerWorkerImpl* w) : QVN::CMessage(ServerImpl::kOnDisconnect, 2), worker(w) {
    // Keeps the worker alive while the message is queued and during HandleDisconnect, which gives
    // up the server's own reference.
    worker->AddRef();
  }
  ~WorkerMessage() override { worker->Release(); }
  void OnFinalRelease() override {}
  ServerWorkerImpl* worker;
};

class ServerThread : public QVN::CQueueThread {
 public:
  explicit ServerThread(ServerImpl* server) : QVN::CQueueThread(""), server_(server) {}

 protected:
  void OnMessage(QVN::CMessage* message) override {
    if (message->GetId() == ServerImpl::kOnDisconnect) {
      server_->HandleDisconnect(static_cast<WorkerMessage*>(message)->worker);
    }
  }

 private:
  ServerImpl* server_;
};

// ---------------------------------------------------------------- server

ServerImpl::ServerImpl(QVN::TLI::Factory* transport, const std::string& name, ServerEvents* events,
                       StatisticsEvents* statistics, SessionClock* clock, const Settings* settings)
    : name_(name),
      events_(events),
      transport_factory_(transport),
      statistics_(statistics ? statistics : this),
      clock_(clock),
      settings_(settings) {}

ServerImpl::~ServerImpl() {}

// The last Release shuts the server down, as the destructor does nothing itself. It must not
// happen on the server thread, because Stop waits there for workers that only that thread removes.
void ServerImpl::OnFinalRelease() { Stop(); }

std::uint32_t ServerImpl::Listen(const char* address) {
  {
    std::lock_guard<std::mutex> g(acceptor_lock_);
    if (acceptor_) return kRejectedAddress;  // already listening
  }
  QVN::TLI::Acceptor* acceptor = nullptr;
  if (transport_factory_->CreateAcceptor(this, &acceptor) != 0 || !acceptor) return kBadAddress;
  const std::uint32_t r = acceptor->Listen(address ? address : "");
  if (r != 0) {
    acceptor->Release();
    return r == QVN::TLI::kResultInvalidAddress ? kRejectedAddress : kBadAddress;
  }
  std::lock_guard<std::mutex> g(acceptor_lock_);
  acceptor_ = acceptor;
  address_ = address;
  return kOk;
}

void ServerImpl::DropAcceptor() {
  QVN::TLI::Acceptor* acceptor = nullptr;
  {
    std::lock_guard<std::mutex> g(acceptor_lock_);
    // Taking the pointer out under the lock lets just one caller release it; the release runs
    // unlocked because it closes connections.
    std::swap(acceptor, acceptor_);
  }
  // Closing the acceptor closes every accepted connection as well.
  if (acceptor) acceptor->Release();
}

std::uint32_t ServerImpl::Start(const char* address) {
  {
    std::lock_guard<std::mutex> g(thread_lock_);
    // A thread left from an earlier Start whose Listen failed is used again. It has to run before
    // the acceptor, because WorkerBroken posts to it.
    if (!thread_) {
      thread_ = std::make_unique<ServerThread>(this);
      thread_->Start();
    }
  }
  return Listen(address);
}

std::uint32_t ServerImpl::Rebind(const char* address) {
  // The old acceptor goes first, so a Listen that fails leaves the server with none.
  DropAcceptor();
  return Listen(address);
}

std::uint32_t ServerImpl::Restart() {
  Stop();
  std::string address;
  {
    std::lock_guard<std::mutex> g(acceptor_lock_);
    address = address_;
  }
  return Start(address.c_str());
}

void ServerImpl::Stop() {
  DropAcceptor();
  // Sessions whose transport is already gone end by themselves; close the
  // others so Stop does not wait on a peer that keeps its end open.
  std::vector<ServerWorkerImpl*> open;
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    for (auto* w : workers_) {
      w->AddRef();
      open.push_back(w);
    }
  }
  for (auto* w : open) {
    if (w->Connected()) w->OnBreak(nullptr);
    w->Release();
  }
  {
    std::unique_lock<std::mutex> g(workers_lock_);
    // HandleDisconnect empties the set on the server thread, so that thread is taken away only
    // after this wait.
    workers_gone_.wait(g, [&] { return workers_.empty(); });
  }
  std::unique_ptr<ServerThread> thread;
  {
    std::lock_guard<std::mutex> g(thread_lock_);
    thread = std::move(thread_);
  }
  if (thread) StopQueueThread(*thread);
}

void ServerImpl::OnAccept(QVN::TLI::Acceptor*, QVN::TLI::Connection* connection) {
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    // Workers count until HandleDisconnect removes them, broken sessions included. With maxWorkers
    // 2, a third connection is refused while two are in the set.
    if (workers_.size() >= settings_->maxWorkers) {
      std::string count;
      const std::string source = QVN::TLI::PeerSourceOf(connection);
      if (QVN::TLI::AdmitPeerLine("xferlib full", source, &count))
        Log(*settings_, "server '" + name_ + "': " + std::to_string(workers_.size()) + " sessions open; refusing " +
                            connection->GetRemoteAddress() + count);
      CloseTransport(connection);
      return;
    }
  }
  auto* worker = new ServerWorkerImpl(this, &security_, statistics_, clock_, settings_);
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    workers_.insert(worker);  // the creation reference is the server's
  }
  // The worker is in the set before its session starts. If Attach broke at once for a worker not
  // yet inserted, HandleDisconnect would ignore it and the later insert would keep it there for
  // good.
  worker->StartSession();
  worker->Attach(connection);
}

void ServerImpl::WorkerHandshaked(ServerWorkerImpl* worker) {
  if (events_) events_->OnConnect(this, worker);
}

void ServerImpl::WorkerBroken(ServerWorkerImpl* worker) {
  auto* m = new WorkerMessage(worker);
  std::lock_guard<std::mutex> g(thread_lock_);
  if (thread_) {
    PushMessage(*thread_, m);
    return;
  }
  // Without a thread the message is discarded and no disconnect is reported.
  m->Release();
}

void ServerImpl::HandleDisconnect(ServerWorkerImpl* worker) {
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    if (!workers_.count(worker)) return;  // already handled
  }
  // The worker is still in the set here, so Stop cannot finish before the user has heard of the
  // disconnect and the session has stopped.
  if (events_) events_->OnDisconnect(this, worker, 0);
  worker->StopSession();
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(workers_lock_);
    removed = workers_.erase(worker) != 0;
    if (workers_.empty()) workers_gone_.notify_all();
  }
  if (removed) worker->Release();
}

std::size_t ServerImpl::WorkerCount() {
  std::lock_guard<std::mutex> g(workers_lock_);
  return workers_.size();
}

}  // namespace TRANSFERLIB
}  // namespace QVN
