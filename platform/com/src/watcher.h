// The process's one watcher of the connections that no thread reads.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <thread>

namespace vxl {
namespace com {
namespace remoting {

// caller that had read its reply let go of the reading, or the reader serves a
// request) and starts a reader for them. One thread for the process.
class Watcher {
 public:
  Watcher() : ep_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (ep_ >= 0) std::thread(&Watcher::Loop, this).detach();
  }
  bool Add(int fd, uint64_t id) {
    if (ep_ < 0) return false;
    struct epoll_event ev {};
    ev.events = EPOLLONESHOT;  // nothing asked for yet
    ev.data.u64 = id;
    return ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) == 0;
  }
  // Asks for one report of bytes (or of the end), or for none.
  bool Set(int fd, uint64_t id, bool on) {
    struct epoll_event ev {};
    ev.events = (on ? EPOLLIN : 0u) | EPOLLONESHOT;
    ev.data.u64 = id;
    return ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev) == 0;
  }

 private:
  void Loop();
  const int ep_;
};

Watcher& W();

}  // namespace remoting
}  // namespace com
}  // namespace vxl
