// Implementation classes of the transport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio.hpp>

#include "netlayer/tli.h"
#include "framing.h"
#include "qvnkit_threads.h"

namespace QVN {
namespace TLI {

// Process-wide settings (a copy) and the transport's log line.
Settings CurrentSettings();
void Log(const std::string& line);

// A queue thread that owns one I/O service. The service runs only while a
// run message is being handled; it runs until it has no more work.
class IOServiceThread : public QVN::CQueueThread {
 public:
  enum : std::int32_t { kRunServiceMessage = 3347, kJoinServiceMessage = 3348 };

  class CRunServiceMessage : public QVN::CMessage {
   public:
    CRunServiceMessage() : QVN::CMessage(kRunServiceMessage, 2) {}
  };
  // Sets the caller's event when it is destroyed, that is once the queue has
  // taken it and every earlier run has finished.
  class CJoinServiceMessage : public QVN::CMessage {
   public:
    explicit CJoinServiceMessage(QVN::CEvent* done)
        : QVN::CMessage(kJoinServiceMessage, 2), done_(done) {}
    ~CJoinServiceMessage() override {
      if (done_) done_->Set();
    }

   private:
    QVN::CEvent* done_;
  };

  IOServiceThread();
  ~IOServiceThread() override;

  boost::asio::io_context& Service() { return service_; }
  // Posts a run message.
  void RunService();
  // Waits until every earlier run message has been handled. Not from this
  // thread itself.
  void JoinService();
  // Ends a run that is in progress (used only when a busy thread is torn down).
  void Abort() { service_.stop(); }

 protected:
  void OnMessage(QVN::CMessage* message) override;

 private:
  boost::asio::io_context service_;
};

using IOServiceThreadPtr = std::shared_ptr<IOServiceThread>;

class IOServiceThreadsPool {
 public:
  IOServiceThreadsPool() = default;
  ~IOServiceThreadsPool();
  IOServiceThread* Acquire();
  void GiveBack(IOServiceThread* thread);
  // Stops every idle thread (and, with a warning, threads still handed out).
  void StopAll();
  std::size_t IdleCount();
  std::size_t BusyCount();

 private:
  std::mutex lock_;
  std::map<IOServiceThread*, IOServiceThreadPtr> busy_;
  std::map<IOServiceThread*, IOServiceThreadPtr> idle_;
};

class ConnectionImpl : public Connection,
                       public QVN::CRefCounter,
                       public PacketFormer,
                       public ConnectionParent {
 public:
  // accepted: made by an acceptor (watched for a first frame).
  ConnectionImpl(IOServiceThread* thread, ConnectionParent* parent, bool accepted);
  ~ConnectionImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  std::string GetRemoteAddress() override;
  std::string GetLocalAddress() override;
  void SetEvents(ConnectionEvents* events, PacketFormer* former) override;
  std::uint32_t Send(Packet* packet) override;
  void Start() override;
  // Start in two steps: read the endpoints, then begin reading. The acceptor
  // reports the connection between the two so that no frame arrives before
  // its user has seen the connection.
  void Prepare();
  void BeginReading();

  // Default framing.
  void Append(const unsigned char* data, std::uint32_t size) override;
  std::uint32_t Extract(const unsigned char** data, std::uint32_t* size) override;

  void OnConnectionClosed(Connection*) override {}

  void SetTrusted() override { trustRequested_.store(true); }
  // Accepted connections, before they start: counts the peer among the unknown
  // peers of its address; false when that address has as many as it may.
  bool AdmitUntrusted();

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  IOServiceThread* Thread() const { return thread_; }
  void Close() override { CloseWithReason(nullptr); }
  // Closes the connection at most once, logging why when why is given; safe
  // from any thread. The pending read then ends on the connection's own
  // thread, which closes the socket and reports the disconnect.
  void CloseWithReason(const char* why);
  bool IsClosed() const { return closed_.load(); }

 protected:
  void OnFinalRelease() override;

 private:
  void BeginRead();
  void OnRead(const boost::system::error_code& ec, std::size_t n);
  void Finish(const std::string& why);
  void CloseSocket();
  std::string Describe();
  // On the read thread: the trust asked for takes effect (the full frame size,
  // out of the unknown peers' counts).
  void ApplyTrust();
  // On the read thread: the bytes held in unfinished frames, counted against the
  // unknown peers' budget; false when the budget is exceeded.
  bool AccountHeld();
  void LeaveUntrusted();
  ConnectionEvents* EnterCallback();
  void LeaveCallback();

  ConnectionEvents* events_ = nullptr;
  ConnectionParent* parent_;
  PacketFormer* former_;
  std::string remoteAddress_;
  std::string localAddress_;
  FrameReader framing_;  // the default framing
  std::uint32_t sendTimeoutMs_;
  // Where a read lands: the default framing's own buffer, or this one for a
  // framing of the user's (made on first use).
  std::unique_ptr<unsigned char[]> readBuffer_;
  unsigned char* readTarget_ = nullptr;
  bool readIntoFraming_ = false;

  std::mutex eventsLock_;  // events, former and the callback in progress
  std::condition_variable callbackDone_;
  int inCallback_ = 0;
  std::thread::id callbackThread_;
  std::mutex lock_;        // sending
  std::mutex socketLock_;  // descriptor: shutdown from other threads vs. close
  IOServiceThread* thread_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer firstFrameTimer_;
  bool accepted_;
  bool gotFrame_ = false;
  bool started_ = false;
  bool socketClosed_ = false;
  std::atomic<bool> closed_{false};
  std::string closeReason_;
  std::atomic<bool> trustRequested_{false};
  bool trusted_;            // read thread
  bool untrusted_ = false;  // counted among the unknown peers of untrustedAddress_
  std::string untrustedAddress_;
  std::size_t held_ = 0;  // of the budget
};

class AcceptorImpl : public Acceptor, public QVN::CRefCounter, public ConnectionParent {
 public:
  AcceptorImpl(AcceptorEvents* events, IOServiceThreadsPool* pool);
  ~AcceptorImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  std::uint32_t Listen(const std::string& address) override;
  void OnConnectionClosed(Connection* connection) override;

  // Number of accepted connections still open.
  std::size_t ConnectionCount();

 protected:
  void OnFinalRelease() override;

 private:
  std::uint32_t ListenLocked(const std::string& address);
  void StartAccept();
  void RetryAccept();
  void OnAccepted(ConnectionImpl* connection, IOServiceThread* thread,
                  const boost::system::error_code& ec);
  void Close();

  AcceptorEvents* events_;
  IOServiceThread* thread_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::unique_ptr<boost::asio::steady_timer> retryTimer_;
  IOServiceThreadsPool* pool_;
  std::mutex mapLock_;
  std::map<ConnectionImpl*, IOServiceThread*> connections_;
  std::mutex lock_;
  bool closed_ = false;
  bool stopping_ = false;       // touched on the acceptor's thread only
  bool acceptFailing_ = false;  // the same
  std::uint32_t maxConnections_;
  std::string address_;
};

class ConnectorImpl : public Connector, public QVN::CRefCounter, public ConnectionParent {
 public:
  ConnectorImpl(ConnectorEvents* events, IOServiceThreadsPool* pool);
  ~ConnectorImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  std::uint32_t Connect(const std::string& address) override;
  void OnConnectionClosed(Connection*) override {}

 protected:
  void OnFinalRelease() override;

 private:
  void OnConnected(ConnectionImpl* connection, const std::string& address,
                   const boost::system::error_code& ec);
  void Close();

  ConnectorEvents* events_;
  IOServiceThread* thread_;
  ConnectionImpl* connection_ = nullptr;
  ConnectionImpl* pending_ = nullptr;  // during the attempt
  QVN::CEvent event_;
  QVN::CEvent connectDone_;
  IOServiceThreadsPool* pool_;
  std::mutex lock_;
  std::mutex stateLock_;  // connection_ and pending_
  bool connecting_ = false;
  bool closed_ = false;
  std::atomic<bool> done_{true};
};

class FactoryImpl : public Factory, public QVN::CRefCounter {
 public:
  FactoryImpl();
  ~FactoryImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  std::uint32_t CreateAcceptor(AcceptorEvents* events, Acceptor** out) override;
  std::uint32_t CreateConnector(ConnectorEvents* events, Connector** out) override;

  IOServiceThreadsPool* Pool() { return pool_.get(); }

 protected:
  void OnFinalRelease() override;

 private:
  std::unique_ptr<IOServiceThreadsPool> pool_;
};

// Splits a valid "host:port" address; false when it is not valid.
bool SplitAddress(const std::string& address, std::string& host, unsigned short& port);
std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);
// Binds an unbound IPv4 socket to a local port that no other socket holds;
// false when none was found in a few tries (the socket is then unbound).
bool BindFreeLocalPort(int fd);
// The IPv4 endpoint of a host (a dotted address or a name) and port; false
// when the host has no IPv4 address.
bool ResolveIPv4(boost::asio::io_context& service, const std::string& host, unsigned short port,
                 boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace TLI
}  // namespace QVN
