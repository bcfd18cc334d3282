// The store watcher.
#include "kvd_watcher.h"

namespace QVN {
namespace MB {

std::uint32_t KVDWatcherImpl::AddHandler(KVDWatcherHandler* handler) {
  if (!handler) return 1;
  std::lock_guard<std::mutex> g(m_);
  handlers_.insert(handler);
  return 0;
}

std::uint32_t KVDWatcherImpl::RemoveHandler(KVDWatcherHandler* handler) {
  if (!handler) return 1;
  std::lock_guard<std::mutex> g(m_);
  handlers_.erase(handler);
  return 0;
}

void KVDWatcherImpl::NotifyDown() {
  std::lock_guard<std::mutex> g(m_);
  for (auto* h : handlers_) h->OnKVDDie();
}

void KVDWatcherImpl::NotifyAlive() {
  std::lock_guard<std::mutex> g(m_);
  for (auto* h : handlers_) h->OnKVDAlive();
}

}  // namespace MB
}  // namespace QVN
