// The keep-alive manager and the trace manager.
#include <chrono>

#include "internal.h"

namespace QVN {
namespace MB {

namespace {

int ResultOf(KVD::Packet* p, int type) {
  if (p->GetType() != type) return 6;
  return static_cast<KVD::ResultPacket*>(p)->GetResult();
}

}  // namespace

// ---- keep-alive ----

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

// ---- trace ----

TraceManagerImpl::TraceManagerImpl(InstanceImpl* instance) : instance_(instance) { instance_->AddRef(); }

TraceManagerImpl::~TraceManagerImpl() {
  Stop();
  instance_->Release();
}

void TraceManagerImpl::Start(DataBaseManagerImpl* db) {
  Group* app = nullptr;
  if (db->GetApplicationGroup(&app) != 0 || !app) return;
  Group* settings = nullptr;
  Variable* level = nullptr;
  if (app->GetGroup("Settings", &settings) == 0 && settings) {
    settings->GetVariable("LogLevel", &level);
    settings->Release();
  }
  app->Release();
  std::unique_lock<std::shared_mutex> g(level_lock_);
  if (level_) level_->Release();
  level_ = static_cast<VariableImpl*>(level);
}

void TraceManagerImpl::Stop() {
  pending_.FailAll();
  VariableImpl* old;
  {
    std::unique_lock<std::shared_mutex> g(level_lock_);
    old = level_;
    level_ = nullptr;
  }
  if (old) old->Release();
}

bool TraceManagerImpl::IsEnabled(std::uint32_t level) {
  if (level >= 0xFFFFFFFDu) return true;
  std::shared_lock<std::shared_mutex> g(level_lock_);
  if (!level_) return true;
  Value* v = nullptr;
  if (level_->GetValue(&v) != 0 || !v) {
    if (v) v->Release();
    return true;
  }
  std::uint32_t threshold = 2;
  std::uint32_t stored = 0;
  if (v->IsSet() && v->GetUInt32(&stored) == 0) threshold = stored;
  v->Release();
  return level <= threshold;
}

std::uint32_t TraceManagerImpl::SendTrace(std::uint32_t level, const char* text) {
  if (!IsEnabled(level)) return 0;
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string body = text ? text : "";
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::SEND_TRACE_RESPONSE); });
  return static_cast<std::uint32_t>(pending_.Call([&] { return instance_->SendTrace(now, level, body); }, h));
}

}  // namespace MB
}  // namespace QVN
