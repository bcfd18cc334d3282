// The session above one transport connection, shared by both ends: packet
// receive and dispatch on the session thread, keep-alive, watches, reassembly,
// statistics and the send path.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kitglue.h"
#include "databuffer.h"
#include "netlayer/security.h"
#include "netlayer/transfer_packets.h"
#include "watchdog.h"
#include "wire.h"
#include "xferlib/transfer.h"

namespace QVN {
namespace TRANSFERLIB {

class SequenceNumberGenerator {
 public:
  std::uint64_t Next() {
    std::lock_guard<std::mutex> g(lock_);
    return counter_++;
  }

 private:
  std::uint64_t counter_ = 1;
  std::mutex lock_;
};

class DataImpl : public Data, public QVN::CRefCounter {
 public:
  explicit DataImpl(std::string bytes) : bytes_(std::move(bytes)) {}
  DataImpl(const char* data, std::uint32_t len) : bytes_(data ? std::string(data, len) : std::string()) {}
  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }
  const char* GetData() override { return bytes_.data(); }
  std::uint32_t GetSize() override { return static_cast<std::uint32_t>(bytes_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::string bytes_;
};

void Log(const Settings& settings, const std::string& line);

class ConnectionImpl;

struct PlainMessage : public QVN::CMessage {
  explicit PlainMessage(int id) : QVN::CMessage(id, 2) {}
  void OnFinalRelease() override {}
};

// Cuts outgoing messages into fragments on a thread of its own.
class DataQueue : public QVN::CQueueThread {
 public:
  enum { kDataMessage = 594, kWriteMessage = 595 };
  // Counted among the connection's outgoing messages from its making until
  // it is gone (sent, or dropped with a stopped queue).
  struct DataMessage : public QVN::CMessage {
    DataMessage(std::atomic<std::size_t>* pending, SpareBytes* spare)
        : QVN::CMessage(kDataMessage, 2), pending_(pending), spare_(spare) {
      ++*pending_;
    }
    ~DataMessage() override {
      if (spare_ && data.Capacity() >= kKeptFrom) spare_->GiveBack(std::move(data));
      --*pending_;
    }
    void OnFinalRelease() override {}
    int type = 0;
    std::uint64_t seq = 0;
    std::uint64_t context = 0;
    std::string name;
    std::string requestName;
    MessageBytes data;
    int result = 0;
    // Messages from this size on leave their buffer for the next.
    static constexpr std::size_t kKeptFrom = 256u << 10;

   private:
    std::atomic<std::size_t>* pending_;
    SpareBytes* spare_;
  };

  // pending: the owner's count of outgoing messages not yet sent.
  DataQueue(ConnectionImpl* owner, std::atomic<std::size_t>& pending)
      : QVN::CQueueThread(""), owner_(owner), pending_(pending) {}
  ~DataQueue() override;
  // Fragments of one message written together (at most).
  static constexpr std::size_t kFragmentsPerWrite = 16;
  // Data bytes per fragment for a packet type (0 for other types).
  static std::size_t FragmentSize(int type);
  // Queues a message; false when the queue stayed full for the whole wait.
  bool Post(DataMessage* message, std::uint32_t waitMs);
  // Has the connection's waiting outgoing bytes written on this thread.
  void PostWrite();
  std::size_t Pending() const { return pending_.load(); }

 protected:
  void OnMessage(QVN::CMessage* message) override;

 private:
  ConnectionImpl* owner_;
  std::atomic<std::size_t>& pending_;
};

// Runs the messages of one session; made anew for every start of the session.
class SessionThread : public QVN::CQueueThread {
 public:
  explicit SessionThread(ConnectionImpl* owner) : QVN::CQueueThread(""), owner_(owner) {}
  ~SessionThread() override;

 protected:
  void OnMessage(QVN::CMessage* message) override;
  std::uint32_t OnDone() override;

 private:
  ConnectionImpl* owner_;
};

class ConnectionImpl : public QVN::CRefCounter,
                       public TimePacketWatchDogHandler,
                       public StatisticsEvents,
                       public QVN::TLI::ConnectionEvents,
                       public QVN::TimerEventsListener,
                       public virtual Connection {
 public:
  enum MessageId {
    kOnConnecting = 927,
    kOnConnect = 928,
    kOnBreak = 929,
    kOnReceive = 930,
    kOnOutgoingTimeout = 931,
    kOnIncomingTimeout = 932,
    kOnCheckKeepAlive = 933,
    kOnCheckTimeouts = 934,
  };

  ConnectionImpl(const std::string& name, QVN::TRANSFERLIB::ConnectionEvents* events,
                 SequenceNumberGenerator* generator, Security* security, SessionClock* clock,
                 const Settings* settings);
  ~ConnectionImpl() override;

  std::uint32_t AddRef() override { return QVN::CRefCounter::AddRef(); }
  std::uint32_t Release() override { return QVN::CRefCounter::Release(); }

  // Connection
  const char* GetName() override { return name_.c_str(); }
  const char* GetLocalAddress() override;
  const char* GetPeerName() override;
  const char* GetRemoteAddress() override;
  std::uint32_t SendRequestWithId(std::uint64_t id, const char* data, std::uint32_t len,
                                  const char* recipient, const char* sender) override;
  std::uint32_t SendRequest(const char* data, std::uint32_t len, const char* recipient,
                            const char* sender, std::uint64_t* seq) override;
  std::uint32_t SendResponse(std::uint64_t id, const char* data, std::uint32_t len,
                             const char* recipient, std::int32_t result) override;
  std::uint32_t SendSimpleData(const char* data, std::uint32_t len, const char* recipient) override;
  std::uint32_t Encrypt(const char* data, std::uint32_t len, Data** out) override;
  std::uint32_t Decrypt(const char* data, std::uint32_t len, Data** out) override;

  // Transport events (I/O threads).
  void OnPacket(QVN::TLI::Connection* connection, QVN::TLI::Packet* packet) override;
  void OnDisconnect(QVN::TLI::Connection* connection) override;
  // Timer tick (clock thread).
  std::int32_t OnTimer(std::uint32_t id) override;

  // Watchdog expiries (session thread, under a watchdog lock: only posts).
  void OnOutgoingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) override;
  void OnIncomingPacketTimeout(std::uint64_t seq, std::int32_t type, const std::string& text) override;
  void OnCheckKeepAlive() override;

  // Own empty statistics sink.
  void OnRequestReceived(Connection*, std::uint32_t) override {}
  void OnRequestSent(Connection*, std::uint32_t) override {}
  void OnResponseReceived(Connection*, std::uint32_t) override {}
  void OnResponseSent(Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(Connection*, std::uint32_t) override {}

  // A log line about the session: while the peer of a server session has not logged
  // in, at most one a second of each kind from its source (QVN::TLI::AdmitPeerLine).
  void PeerLog(const char* kind, const std::string& line);
  // Installs a transport (or null when connecting failed) and queues the
  // connect message.
  void Attach(QVN::TLI::Connection* transport);
  // Drops the transport (closing it) and queues the break message.
  void OnBreak(QVN::TLI::Connection* given);
  // Starts the session and data threads (nothing when they run).
  void StartSession();
  // Stops them; messages still queued are dropped.
  void StopSession();
  bool SessionRunning();
  bool Connected();

  // Send path for one packet (any thread). Returns false when there was no
  // transport or the write failed.
  bool SendPacket(Packet* packet);
  // The next fragments of a queued data message, from offset on, as far as
  // one write takes (data queue thread); the offset moves past them. False
  // when there was no transport or the write failed.
  bool SendFragments(const DataQueue::DataMessage& message, std::size_t* offset);
  // Writes the waiting outgoing bytes unless another thread is writing them.
  void WriteWaiting();
  // Marks the transport's peer as logged in (its limits as an unknown peer end).
  void TrustTransport();

  void SetStatistics(StatisticsEvents* statistics) { statistics_ = statistics ? statistics : this; }
  void SetConnectionEvents(QVN::TRANSFERLIB::ConnectionEvents* events) { events_ = events; }
  const Settings& settings() const { return *settings_; }
  TimePacketWatchDog& watchdog() { return watchdog_; }
  std::size_t PartialMessages() const { return reassembly_.Entries(); }

  // Session thread entry points.
  void HandleMessage(QVN::CMessage* message);
  // True on this connection's session thread.
  bool OnSessionThread() const;
  virtual void OnSessionEnd() {}

 protected:
  struct PacketMessage;
  struct ConnectionMessage;
  struct TimeoutMessage;

  // Posts to the session thread; the message is released when there is none.
  void Post(QVN::CMessage* message);
  // Writes a message of one fragment on the calling thread when nothing else
  // is waiting to go out; false when it has to be queued.
  bool SendAtOnce(int type, std::uint64_t seq, std::uint64_t context, const char* name,
                  const char* requestName, const char* data, std::uint32_t len, int result);
  std::uint32_t QueueData(int type, std::uint64_t seq, std::uint64_t context, const char* name,
                          const char* requestName, const char* data, std::uint32_t len, int result);

  virtual void OnHandshake(std::uint64_t seq) = 0;
  virtual void OnConnecting() {}
  virtual void OnConnected(QVN::TLI::Connection* transport) {}
  virtual void OnBroken(QVN::TLI::Connection* transport);
  // Base handling of a received packet; subclasses call it first.
  virtual void OnTransferPacket(Packet* packet);
  virtual void OnSending(Packet* packet);

  void CountReceived(std::uint8_t type, std::uint32_t bytes);
  void CountSent(std::uint8_t type, std::uint32_t bytes);
  void HandleData(const DataFragment& fragment);
  // Handles one received frame: data packets are read in place, the others
  // through their packet classes. Throws what their reading throws.
  void ReceiveFrame(const unsigned char* data, std::uint32_t size);
  // Whether received data packets are handled (a server: only after a login).
  virtual bool TakesData() const { return true; }
  // Answers, with a failure, every request still waiting.
  void FailWaitingRequests();
  void SetPeerName(const std::string& name);
  bool SetPeerKey(const std::string& blob);

  const std::string name_;
  QVN::TRANSFERLIB::ConnectionEvents* events_;
  StatisticsEvents* statistics_;
  SequenceNumberGenerator* generator_;
  Security* security_;
  SessionClock* clock_;
  const Settings* settings_;

  std::mutex names_lock_;
  std::string local_address_;
  std::string remote_address_;
  std::string peer_name_;

  std::shared_mutex transport_lock_;
  QVN::TLI::Connection* transport_ = nullptr;

  std::shared_mutex threads_lock_;
  std::unique_ptr<SessionThread> session_;
  std::unique_ptr<DataQueue> data_queue_;
  std::mutex start_stop_lock_;
  std::uint32_t timer_id_ = 0;
  std::atomic<bool> tick_pending_{false};
  // Received packets queued for the session thread, and whether the session
  // is letting its transport go (a waiting receive then drops its packet).
  std::atomic<std::size_t> queued_packets_{0};
  std::atomic<bool> breaking_{false};
  // Data messages in the data queue (queued or being cut). While it is 0, a
  // message of one fragment goes straight to the outgoing bytes from the
  // calling thread: nothing queued can be overtaken.
  std::atomic<std::size_t> data_pending_{0};

  // Outgoing bytes, written by one thread at a time. A sender appends its
  // packets and, when no other thread is writing, writes everything waiting;
  // while a write is under way the writer takes the later packets along, so
  // concurrent senders share writes and packets leave in the order they were
  // appended. They belong to one transport: a new or dropped transport clears
  // them (out_generation_ counts the changes).
  struct Written {
    std::uint8_t type;
    std::uint32_t bytes;
  };
  template <class Put>
  bool Emit(Put&& put);
  // With out_lock_ held (in g) and bytes waiting; returns with g held.
  bool WriteOut(std::unique_lock<std::mutex>& g);
  void ClearOutgoing();
  std::mutex out_lock_;
  std::condition_variable out_room_;
  std::string out_;
  std::vector<Written> out_counts_;
  bool writing_ = false;
  std::thread::id writer_;
  std::uint64_t out_generation_ = 0;
  // A write of the waiting bytes is queued on the data queue thread.
  std::atomic<bool> write_posted_{false};

  TimePacketWatchDog watchdog_;
  DataBuffer reassembly_;  // session thread only
  SpareBytes send_spare_;  // for queued data messages
  std::string received_;   // session thread only: the last message of one fragment

  std::mutex key_lock_;
  PublicKey* peer_key_ = nullptr;
};

}  // namespace TRANSFERLIB
}  // namespace QVN
