// Thread base with a start handshake: Start returns once the new thread runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "qvn/event.h"

namespace QVN {

class CThread {
 public:
  CThread() = default;
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;
  // Joins a thread that is still attached (a detached thread would go on
  // using the freed object). Owners still stop their threads first.
  virtual ~CThread();

  // Starts the thread once; later calls do nothing. A failure to create the
  // thread reaches the caller and leaves the object not started.
  virtual void Start();

  // Waits for Run to end. Does nothing when not started, already joined, or
  // called on the thread itself.
  void Join();
  bool IsStarted() const;
  // True when called on this object's own thread.
  bool IsOwnThread() const;

 protected:
  virtual std::uint32_t Run() = 0;

 private:
  struct StartFunctor;
  mutable std::mutex mutex_;
  std::mutex join_mutex_;
  std::unique_ptr<std::thread> thread_;
  std::thread::id id_;
};

}  // namespace QVN
