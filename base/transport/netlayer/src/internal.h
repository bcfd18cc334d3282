// Implementation classes of the transport.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <chrono>
#include <list>
#include <map>
#include <set>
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
// A line that a peer can cause without logging in, through AdmitPeerLine.
void LogFromPeer(const std::string& kind, const std::string& source, const std::string& line);

// The factory's I/O threads: one I/O service that every acceptor, connector
// and connection of the factory uses, run by as few threads as it needs
// (normally one). Each object's completion handlers go through the object's
// own strand, so that they run one at a time and in order, whichever thread
// takes them. A watcher starts another thread when every thread has been
// inside a handler for a while (a user callback that blocks), so that a
// blocked callback holds up other objects at most that long (a send from a
// handler that has to wait for room starts one at once). Threads beyond the
// kept ones end as soon as they are free again.
class IOServiceThreadsPool {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // kept: threads that stay when free; idle: the longest a free thread waits
  // before it looks again; stuck: how long all threads may be inside handlers
  // before another one starts.
  explicit IOServiceThreadsPool(std::size_t kept = 1,
                                std::chrono::milliseconds idle = std::chrono::seconds(10),
                                std::chrono::milliseconds stuck = std::chrono::milliseconds(20));
  // Stops the threads (not from one of them).
  ~IOServiceThreadsPool();
  IOServiceThreadsPool(const IOServiceThreadsPool&) = delete;
  IOServiceThreadsPool& operator=(const IOServiceThreadsPool&) = delete;

  boost::asio::io_context& Service() { return service_; }
  Strand MakeStrand() { return boost::asio::make_strand(service_); }

  // A completion handler that runs on the strand and counts as busy there.
  template <class Handler>
  auto Bind(const Strand& strand, Handler&& handler) {
    return boost::asio::bind_executor(strand, Counted<std::decay_t<Handler>>{this, std::forward<Handler>(handler)});
  }

  // Called before a wait inside a handler (a send that has to wait for room):
  // when no other thread is free, one is started at once, so that the wait
  // does not hold up the handlers it may be waiting for.
  void AboutToBlock();
  // True on a thread that runs a handler of this pool.
  bool InHandler() const { return current_ == this; }

  // Ends the threads; handlers under way finish first. Not from a pool thread.
  void StopAll();
  std::size_t ThreadCount();
  std::size_t BusyCount();

 private:
  template <class Handler>
  struct Counted {
    IOServiceThreadsPool* pool;
    Handler handler;
    template <class... Args>
    void operator()(Args&&... args) {
      pool->Enter();
      struct Leaving {
        IOServiceThreadsPool* pool;
        IOServiceThreadsPool* before;
        ~Leaving() {
          current_ = before;
          pool->Leave();
        }
      } leaving{pool, current_};
      current_ = pool;
      handler(std::forward<Args>(args)...);
    }
  };

  void Enter();
  void Leave();
  static thread_local IOServiceThreadsPool* current_;
  void StartThread();  // lock_ held
  void Worker(std::list<std::thread>::iterator self);
  void Watch();

  const std::size_t kept_;
  const std::chrono::milliseconds idle_;
  const std::chrono::milliseconds stuck_;
  boost::asio::io_context service_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex lock_;
  std::condition_variable ended_;
  std::list<std::thread> running_;
  std::list<std::thread> exited_;  // ended by themselves, to be joined
  std::size_t threads_ = 0;
  std::size_t busy_ = 0;
  std::uint64_t left_ = 0;  // handlers that have returned
  bool stopping_ = false;
  std::condition_variable watchWake_;
  bool watcherAsleep_ = false;
  static constexpr int kIdleLooks = 5;  // looks without a handler before it sleeps
  static constexpr std::chrono::seconds kDrainTime{2};
  std::thread watcher_;
};

using Strand = IOServiceThreadsPool::Strand;

// Asynchronous operations of an object still under way; its close waits for
// them to end.
class PendingOps {
 public:
  void Add() {
    std::lock_guard<std::mutex> g(lock_);
    ++count_;
  }
  void Done() {
    std::lock_guard<std::mutex> g(lock_);
    if (--count_ == 0) zero_.notify_all();
  }
  void WaitNone() {
    std::unique_lock<std::mutex> g(lock_);
    zero_.wait(g, [this] { return count_ == 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable zero_;
  int count_ = 0;
};

class ConnectionImpl : public Connection,
                       public QVN::CRefCounter,
                       public PacketFormer,
                       public ConnectionParent {
 public:
  // accepted: made by an acceptor (watched for a first frame). The handlers
  // of the connection run on the given strand.
  ConnectionImpl(IOServiceThreadsPool* pool, const Strand& strand, ConnectionParent* parent, bool accepted);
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
  // peers of its source (the local account of a loopback peer, else its
  // address); false when that source has as many as it may.
  bool AdmitUntrusted();
  // The source of an accepted connection's peer: "uid N" for a loopback peer whose
  // socket's owner is known, else its address ("?" when it has none).
  std::string PeerSource();
  // A log line about this connection: through LogFromPeer while an accepted peer has
  // not logged in.
  void PeerLine(const char* kind, const std::string& line);

  boost::asio::ip::tcp::socket& Socket() { return socket_; }
  // Waits until the read loop has ended and reported the disconnect (not from
  // the connection's own handlers).
  void WaitFinished();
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
  void OnReadable(const boost::system::error_code& ec);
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
  IOServiceThreadsPool* pool_;
  Strand strand_;
  std::mutex finishLock_;
  std::condition_variable finishCv_;
  bool finished_ = false;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer firstFrameTimer_;
  boost::asio::steady_timer loginTimer_;
  bool accepted_;
  bool gotFrame_ = false;
  bool started_ = false;
  bool socketClosed_ = false;
  std::atomic<bool> closed_{false};
  std::string closeReason_;
  std::atomic<bool> trustRequested_{false};
  bool trusted_;            // read thread
  bool untrusted_ = false;  // counted among the unknown peers of untrustedAddress_
  std::string untrustedAddress_;  // the source: "uid N" or the address
  std::string source_;            // PeerSource(), once learned (accept time)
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
  void OnAccepted(ConnectionImpl* connection, const boost::system::error_code& ec);
  void Close();

  AcceptorEvents* events_;
  Strand strand_;
  PendingOps ops_;  // the accept, the retry timer, the close
  std::unique_ptr<boost::asio::ip::tcp::acceptor> listener_;
  std::unique_ptr<boost::asio::steady_timer> retryTimer_;
  IOServiceThreadsPool* pool_;
  std::mutex mapLock_;
  std::set<ConnectionImpl*> connections_;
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
  Strand strand_;   // the connector's and its connection's handlers
  PendingOps ops_;  // the attempt, the close of an attempt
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
