// The keep-alive manager.
#include "keep_alive_manager.h"

#include "instance.h"

namespace QVN {
namespace MB {

KeepAliveManagerImpl::KeepAliveManagerImpl(InstanceImpl* instance) : instance_(instance) { instance_->AddRef(); }

KeepAliveManagerImpl::~KeepAliveManagerImpl() {
  pending_.FailAll();
  instance_->Release();
}

std::uint32_t KeepAliveManagerImpl::Subscribe(std::uint32_t seconds) {
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::KEEP_ALIVE_SUBSCRIBE_RESPONSE); });
  const int r = pending_.Call([&] { return instance_->SubscribeKeepAlive(seconds); }, h);
  if (r == 0) {
    interval_ = seconds;
    subscribed_ = true;
  }
  return static_cast<std::uint32_t>(r);
}

std::uint32_t KeepAliveManagerImpl::Unsubscribe() {
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::KEEP_ALIVE_UNSUBSCRIBE_RESPONSE); });
  const int r = pending_.Call([&] { return instance_->UnsubscribeKeepAlive(); }, h);
  if (r == 0) subscribed_ = false;
  return static_cast<std::uint32_t>(r);
}

std::uint32_t KeepAliveManagerImpl::AddHandler(KeepAliveHandler* handler) {
  if (!handler) return 1;
  bool first;
  {
    std::lock_guard<std::mutex> g(handlers_m_);
    first = handlers_.insert(handler).second && handlers_.size() == 1;
  }
  return first ? Subscribe(interval_) : 0;
}

std::uint32_t KeepAliveManagerImpl::RemoveHandler(KeepAliveHandler* handler) {
  if (!handler) return 1;
  bool last;
  {
    std::lock_guard<std::mutex> g(handlers_m_);
    last = handlers_.erase(handler) == 1 && handlers_.empty();
  }
  return last ? Unsubscribe() : 0;
}

std::uint32_t KeepAliveManagerImpl::SetInterval(std::uint32_t seconds) {
  if (seconds < 15 || seconds > 3600) return 1;
  return Subscribe(seconds);
}

bool KeepAliveManagerImpl::Verdict() {
  std::lock_guard<std::mutex> g(handlers_m_);
  bool alive = true;
  for (auto* h : handlers_) {
    if (!h->IsAlive()) alive = false;
  }
  return alive;
}

void KeepAliveManagerImpl::Resubscribe() { Subscribe(interval_); }

}  // namespace MB
}  // namespace QVN
