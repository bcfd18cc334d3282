// A set of listeners of the store client's events.
#pragma once

#include <mutex>
#include <set>
#include <shared_mutex>

namespace QVN {
namespace MS {

// A listener set ordered by pointer value; calls run under the lock held for
// reading, registration takes it for writing.
template <class L>
class ListenerSet {
 public:
  void Insert(L* l) {
    std::unique_lock<std::shared_mutex> g(lock_);
    set_.insert(l);
  }
  void Erase(L* l) {
    std::unique_lock<std::shared_mutex> g(lock_);
    set_.erase(l);
  }
  template <class F>
  void ForEach(F&& f) {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (L* l : set_) f(l);
  }

 private:
  std::shared_mutex lock_;
  std::set<L*> set_;
};

}  // namespace MS
}  // namespace QVN
