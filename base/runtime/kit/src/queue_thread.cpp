#include "qvn/queue_thread.h"

#include <chrono>
#include <thread>

namespace QVN {

CQueueThread::CQueueThread(const std::string& name)
    : m_queue(kQueueCapacity, true), m_name(name) {}

CQueueThread::~CQueueThread() {
  if (IsStarted() && !IsOwnThread()) {
    if (!stop_queued_.exchange(true)) {
      // The owner left the thread running: stop it before the queue goes.
      // Pushing as a consumer never waits, even on a full queue whose thread
      // has already left its loop.
      m_queue.RegisterConsumer(std::this_thread::get_id());
      CStopMessage* stop = new CStopMessage(3);
      if (m_queue.Push(stop) != 0) stop->Release();
    }
    Join();
  }
}

void CQueueThread::Stop(bool noJoin, bool high) {
  for (;;) {
    CStopMessage* stop = new CStopMessage(high ? 3 : 2);
    if (m_queue.Push(stop) == 0) break;
    stop->Release();
    std::this_thread::sleep_for(std::chrono::microseconds(1000000));
  }
  stop_queued_ = true;
  if (!noJoin) Join();
}

std::uint32_t CQueueThread::Run() {
  m_queue.RegisterConsumer(std::this_thread::get_id());
  OnInit();
  for (;;) {
    CMessage* m = m_queue.Pop();
    if (!m) continue;
    if (m->GetId() == kStopMessageId) {
      m->Release();
      break;
    }
    try {
      OnMessage(m);
    } catch (...) {
      // Handlers catch their own failures; one that escapes does not end the thread.
    }
    m->Release();
  }
  return OnDone();
}

}  // namespace QVN
