/*
 * One thread waits in epoll for connections with something to read and posts a reader task for
 * each, finding the connection by its id so that one which has ended is skipped.
 */
#include "watcher.h"

#include <cerrno>
#include <chrono>
#include <mutex>

#include "connection.h"
#include "orb.h"

namespace vxl {
namespace com {
namespace remoting {

Watcher& W() {
  static Watcher* w = new Watcher;  // never destroyed, like the rest
  return *w;
}

void Watcher::Loop() {
  struct epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(ep_, evs, 64, -1);
    if (n < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    for (int i = 0; i < n; ++i) {
      ConnPtr c;
      {
        std::lock_guard<std::mutex> lk(G().conn_mu);
        auto it = G().conns.find(evs[i].data.u64);
        if (it != G().conns.end()) c = it->second.lock();
      }
      if (!c) continue;  // ended meanwhile
      bool start = false;
      {
        std::lock_guard<std::mutex> lk(c->mu_);
        c->watched_ = false;  // a report is given once
        // Flag and test share the lock, so two readers cannot both start; a report that finds a
        // reader at work starts none.
        if (!c->reading_) start = c->reading_ = true;
      }
      if (start) G().readers.Post([c] { c->ReaderLoop(); });
    }
  }
}

}  // namespace remoting
}  // namespace com
}  // namespace vxl
