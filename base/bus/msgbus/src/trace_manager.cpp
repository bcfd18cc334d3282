// The trace manager.
#include "trace_manager.h"

#include <chrono>

#include "database_manager.h"
#include "instance.h"
#include "variable.h"

namespace QVN {
namespace MB {

// Sends trace records to the store and drops those above the application's log level. Start takes
// the LogLevel variable from the Settings group, IsEnabled compares against its current value, and
// SendTrace blocks in the pending requests until an answer or Stop. The level lock keeps the
// variable alive while it is read.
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
  // The threshold stays 2 when the value is unset or not a UInt32: an Int32 of 5 makes GetUInt32
  // return 5 as its error, so level 3 is dropped.
  std::uint32_t threshold = 2;
  std::uint32_t stored = 0;
  if (v->IsSet() && v->GetUInt32(&stored) == 0) threshold = stored;
  v->Release();
  return level <= threshold;
}

std::uint32_t TraceManagerImpl::SendTrace(std::uint32_t level, const char* text) {
  // A filtered record also returns 0, so the caller cannot tell it from a stored one.
  if (!IsEnabled(level)) return 0;
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  const std::string body = text ? text : "";
  RequestHandler h([](KVD::Packet* p) { return ResultOf(p, KVD::SEND_TRACE_RESPONSE); });
  return static_cast<std::uint32_t>(pending_.Call([&] { return instance_->SendTrace(now, level, body); }, h));
}

}  // namespace MB
}  // namespace QVN
