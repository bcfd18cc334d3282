// A thread that dispatches the messages of its own queue to OnMessage until
// it takes a stop message (id 99993347).
#pragma once

#include <atomic>
#include <string>

#include "qvn/message.h"
#include "qvn/priority_queue.h"
#include "qvn/thread.h"

namespace QVN {

class CQueueThread : public CThread {
 public:
  static constexpr std::int32_t kInitMessageId = 99993345;
  static constexpr std::int32_t kDoneMessageId = 99993346;
  static constexpr std::int32_t kStopMessageId = 99993347;
  static constexpr std::uint32_t kQueueCapacity = 1024;

  class CInitMessage : public CMessage {
   public:
    CInitMessage() : CMessage(kInitMessageId, 2) {}

   protected:
    void OnFinalRelease() override {}
  };
  class CDoneMessage : public CMessage {
   public:
    CDoneMessage() : CMessage(kDoneMessageId, 2) {}

   protected:
    void OnFinalRelease() override {}
  };
  class CStopMessage : public CMessage {
   public:
    explicit CStopMessage(std::int32_t priority = 2) : CMessage(kStopMessageId, priority) {}

   protected:
    void OnFinalRelease() override {}
  };

  explicit CQueueThread(const std::string& name = std::string());
  // Stops and joins a thread the owner left running.
  ~CQueueThread() override;

  // Posts a message (takes the caller's reference); waits while the queue is full.
  std::uint32_t Push(CMessage* message) { return m_queue.Push(message); }
  CPriorityQueue& GetQueue() { return m_queue; }
  const std::string& GetName() const { return m_name; }

  // Queues a stop message (priority 3 when high, else 2) and, unless noJoin,
  // joins the thread. With noJoin the caller joins later (Join).
  // Call it from another thread; on the queue thread itself it only queues.
  void Stop(bool noJoin = false, bool high = false);

 protected:
  std::uint32_t Run() override;
  virtual void OnInit() {}
  virtual void OnMessage(CMessage* message) = 0;
  virtual std::uint32_t OnDone() { return 0; }

  CPriorityQueue m_queue;
  std::string m_name;

 private:
  std::atomic<bool> stop_queued_{false};
};

}  // namespace QVN
