// Transfer sessions above the TCP transport: handshake with names and public
// keys, encrypted login, keep-alive, request/response pairing, one-way data
// and fragmentation of large messages. The library's factory comes from
// GetQVNTLFactory (libxferlib.so).
//
// Object rules: every object is handed out with one reference for the
// receiver, who gives it back with Release. Event sinks are held by plain
// pointer: their owner keeps them alive while the object that calls them
// lives. Callbacks come on the session's own thread, never on the caller's;
// they should not block for long (they hold up the session's keep-alive
// answers), and they must not give back the last reference of the client or
// server that calls them, nor call Server::Stop from ServerEvents::OnDisconnect.
#pragma once

#include <cstdint>
#include <string>

#include "netlayer/tli.h"

namespace QVN {
namespace TRANSFERLIB {

// Result codes of this library.
enum : std::uint32_t {
  kOk = 0,
  kNotConnected = 1,       // send refused: no session
  kAlreadyConnecting = 4,  // Connect while an attempt exists
  kBadAddress = 5,
  kFailure = 6,            // bad argument, cipher failure
  kRejectedAddress = 8,    // the transport refused the address / already listening
};

// Result codes a connection gives to OnResponse by itself.
enum : std::uint32_t {
  kResponseLengthMismatch = 1,  // the reassembled length differed from the announced total
  kResponseTimedOut = 3,        // no answer in time, or the session ended before the answer
};

// Bytes handed to the user (results of Encrypt and Decrypt).
class Data : public QVN::IBase {
 public:
  virtual const char* GetData() = 0;
  virtual std::uint32_t GetSize() = 0;
};

class Connection;

// Complete messages of a session.
class ConnectionEvents {
 public:
  virtual ~ConnectionEvents() {}
  virtual void OnRequest(Connection* connection, std::uint64_t id, const char* data,
                         std::uint32_t len, const char* recipient, const char* sender) = 0;
  // result: the responder's code, or kResponseTimedOut / kResponseLengthMismatch.
  virtual void OnResponse(Connection* connection, std::uint64_t id, const char* data,
                          std::uint32_t len, const char* recipient, std::uint32_t result) = 0;
  virtual void OnSimpleData(Connection* connection, const char* data, std::uint32_t len,
                            const char* recipient) = 0;
};

// Traffic counts; bytes is the serialized size of one packet. Handshake,
// login and data requests count as requests, their answers as responses;
// keep-alive packets are not counted.
class StatisticsEvents {
 public:
  virtual ~StatisticsEvents() {}
  virtual void OnRequestReceived(Connection* connection, std::uint32_t bytes) = 0;
  virtual void OnRequestSent(Connection* connection, std::uint32_t bytes) = 0;
  virtual void OnResponseReceived(Connection* connection, std::uint32_t bytes) = 0;
  virtual void OnResponseSent(Connection* connection, std::uint32_t bytes) = 0;
  virtual void OnSimpleDataReceived(Connection* connection, std::uint32_t bytes) = 0;
  virtual void OnSimpleDataSent(Connection* connection, std::uint32_t bytes) = 0;
};

// One transfer session. The send operations copy the data and return at once;
// 0 queued, 1 not connected.
class Connection : public virtual QVN::IBase {
 public:
  virtual const char* GetName() = 0;
  virtual const char* GetLocalAddress() = 0;
  virtual const char* GetPeerName() = 0;
  virtual const char* GetRemoteAddress() = 0;
  // A request whose answer comes to OnResponse under the given id.
  virtual std::uint32_t SendRequestWithId(std::uint64_t id, const char* data, std::uint32_t len,
                                          const char* recipient, const char* sender) = 0;
  // A request answered under its sequence number, stored in *seq.
  virtual std::uint32_t SendRequest(const char* data, std::uint32_t len, const char* recipient,
                                    const char* sender, std::uint64_t* seq) = 0;
  virtual std::uint32_t SendResponse(std::uint64_t id, const char* data, std::uint32_t len,
                                     const char* recipient, std::int32_t result) = 0;
  virtual std::uint32_t SendSimpleData(const char* data, std::uint32_t len,
                                       const char* recipient) = 0;
  // With the peer's public key: 1 not connected, 6 no key or cipher failure,
  // else 0 and a new Data object in *out.
  virtual std::uint32_t Encrypt(const char* data, std::uint32_t len, Data** out) = 0;
  // With the own private key: 1 not connected, 6 failure, else 0 and *out.
  virtual std::uint32_t Decrypt(const char* data, std::uint32_t len, Data** out) = 0;
};

enum ClientState : std::uint32_t {
  Disconnected = 0,
  Connecting = 1,
  Handshaked = 2,
  Authorized = 3,
  AuthorizationFailed = 4,
  ConnectFailed = 5,
  Reconnecting = 6,
};

class Client;

class ClientEvents : public ConnectionEvents {
 public:
  // Called on the session thread after each change, the state already stored.
  virtual void OnStateChanged(Client* client, std::uint32_t newState, std::uint32_t oldState) = 0;
};

// The client end of a session. A failed connect attempt is retried (every
// 5 seconds by default) until Disconnect.
class Client : public virtual Connection {
 public:
  // 0 started, 4 an attempt exists, 5 no connector or the attempt was refused,
  // 8 the address was rejected.
  virtual std::uint32_t Connect(const char* address) = 0;
  virtual std::uint32_t Connect(const char* address, const char* user, const char* password) = 0;
  virtual void Disconnect() = 0;
};

class Server;
class ServerWorker;

class ServerEvents {
 public:
  virtual ~ServerEvents() {}
  // The worker has answered a handshake (worker's session thread).
  virtual void OnConnect(Server* server, ServerWorker* worker) = 0;
  // The worker's session has ended (server thread); the server drops it after.
  virtual void OnDisconnect(Server* server, ServerWorker* worker, std::uint32_t reserved) = 0;
};

class ServerWorkerEvents : public ConnectionEvents {
 public:
  // true accepts the login. peer is the name the client gave in its handshake.
  virtual bool OnAuthorize(ServerWorker* worker, const char* user, const char* password,
                           const char* peer, std::uint32_t userIsEmpty) = 0;
};

// One session on the server side.
class ServerWorker : public virtual Connection {
 public:
  // Null events refuse every login and ignore data; null statistics count nothing.
  virtual void SetEvents(ServerWorkerEvents* events, StatisticsEvents* statistics) = 0;
  // Closes the session from the server's side (any thread; it returns at once, and the
  // server's OnDisconnect follows as for a peer that went).
  virtual void Close() {}
};

class Server : public QVN::IBase {
 public:
  // "a.b.c.d:port". 0 listening, 5 no acceptor / could not listen, 8 address
  // rejected or already listening.
  virtual std::uint32_t Start(const char* address) = 0;
  // Stops listening, closes the sessions still open and waits until they are gone.
  virtual void Stop() = 0;
  virtual const char* GetName() = 0;
  virtual std::uint32_t Rebind(const char* address) = 0;
  virtual std::uint32_t Restart() = 0;
};

class Factory : public QVN::IBase {
 public:
  // 6 for an empty name, a null events object or a null out-pointer.
  virtual std::uint32_t CreateClient(const char* name, ClientEvents* events, Client** out,
                                     StatisticsEvents* statistics) = 0;
  virtual std::uint32_t CreateServer(const char* name, ServerEvents* events, Server** out,
                                     StatisticsEvents* statistics) = 0;
};

// Limits and periods of the sessions of one factory. The defaults are the
// production values; every field can be set through the environment variable
// named beside it (read by GetQVNTLFactory).
struct Settings {
  std::uint32_t tickMs = 1000;                    // VXL_XFER_TICK_MS: period of the session clock
  std::uint32_t requestTimeoutTicks = 60;         // VXL_XFER_TIMEOUT_TICKS: unanswered request / stalled message
  std::uint32_t keepAliveTicks = 60;              // VXL_XFER_KEEPALIVE_TICKS: silence before a keep-alive probe
  std::uint32_t reconnectDelayMs = 5000;          // VXL_XFER_RECONNECT_MS: pause between connect attempts
  std::uint64_t maxMessageSize = 256ull << 20;    // VXL_XFER_MAX_MESSAGE: largest incoming message
  std::uint32_t maxPartialMessages = 64;          // VXL_XFER_MAX_PARTIAL: incomplete incoming messages per session
  std::uint64_t maxBufferedBytes = 512ull << 20;  // VXL_XFER_MAX_BUFFERED: bytes of all incomplete messages per session
  std::uint32_t maxLoginAttempts = 5;             // VXL_XFER_MAX_LOGINS: logins (and handshakes) per session before it is closed
  std::uint32_t failedLoginDelayMs = 0;           // VXL_XFER_FAILED_LOGIN_DELAY_MS: pause before answering a refused login
  std::uint32_t maxWorkers = 1024;                // VXL_XFER_MAX_WORKERS: sessions of one server at once
  std::uint32_t sendTimeoutMs = 30000;            // VXL_XFER_SEND_TIMEOUT_MS: longest wait for room in a session's send queue
  // Where the library's log lines go (failed logins, closed sessions); null: stderr.
  void (*logSink)(const char* line) = nullptr;

  // The defaults, overridden by the environment variables above.
  static Settings FromEnvironment();
};

// A factory with explicit settings (count 1), or null when out of memory.
Factory* CreateFactory(const Settings& settings);

}  // namespace TRANSFERLIB
}  // namespace QVN

extern "C" {
// The transfer factory (count 1) with Settings::FromEnvironment(), or null.
QVN::TRANSFERLIB::Factory* GetQVNTLFactory();
}
