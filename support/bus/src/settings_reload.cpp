/*
 * Collapses a burst of change notices into one delayed reload and can run a periodic task beside
 * it. Schedule arms a one-shot timer, OnTimer turns its expiry into a queued message, and
 * OnMessage runs the callback from the queue, outside the timer's listener lock. reload_id_
 * carries the state between them: 0 when idle, the timer's id when armed, kStopped after Stop.
 * Until Start has made the timer, Schedule and StartPeriodic do nothing.
 */
#include "support/settings_reload.h"

#include <algorithm>

namespace {

class CReloadMessage : public QVN::CMessage {
 public:
  explicit CReloadMessage(std::int32_t id) : QVN::CMessage(id, 2) {}
};

}  // namespace

class CSettingsReload::CQueue : public QVN::CQueueThread {
 public:
  explicit CQueue(CSettingsReload* owner) : owner_(owner) {}
  ~CQueue() override { Stop(); }

 protected:
  void OnMessage(QVN::CMessage* message) override { owner_->OnMessage(message); }

 private:
  CSettingsReload* owner_;
};

CSettingsReload::CSettingsReload(std::function<void()> reload, std::function<void()> periodic)
    : reload_(std::move(reload)), periodic_(std::move(periodic)) {}

CSettingsReload::~CSettingsReload() { Stop(); }

void CSettingsReload::Start() {
  queue_ = std::make_unique<CQueue>(this);
  queue_->Start();
  timer_ = std::make_unique<QVN::CTimerThread>();
  {
    std::lock_guard<std::mutex> g(lock_);
    reload_id_ = 0;
    periodic_id_ = 0;
  }
  timer_->Start();
}

void CSettingsReload::StartPeriodic(std::int32_t period) {
  std::lock_guard<std::mutex> g(lock_);
  if (!timer_ || periodic_id_.load() != 0) return;
  // A period of 1 becomes 3; 10 stays 10.
  periodic_id_ = timer_->AddListener(this, std::max(period, 3), true);
}

std::uint32_t CSettingsReload::Schedule() {
  if (reload_id_.load() != 0) return 0;
  std::lock_guard<std::mutex> g(lock_);
  // The test outside the lock turns a burst away cheaply; this one decides, since another caller
  // may have armed the timer in between.
  if (reload_id_.load() != 0 || !timer_) return 0;
  const std::uint32_t id = timer_->AddListener(this, kDelay, false);
  reload_id_ = id;
  return id;
}

void CSettingsReload::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    const std::uint32_t id = reload_id_.load();
    if (id != 0 && id != kStopped && timer_) timer_->RemoveListener(id);
    // While this mark stands, Schedule returns 0 and a late OnTimer cannot match its id, so no
    // reload is queued.
    reload_id_ = kStopped;
    if (periodic_id_.load() != 0 && timer_) timer_->RemoveListener(periodic_id_.load());
    periodic_id_ = 0;
  }
  // The timer ends before the queue it pushes into.
  if (timer_) timer_->Stop();
  if (queue_) queue_->Stop();
  timer_.reset();
  queue_.reset();
}

std::int32_t CSettingsReload::OnTimer(std::uint32_t id) {
  // Called under the timer's listener lock: no lock of ours here.
  // The pending mark goes before the reload is queued: a change heard once the reload may
  // have begun reading arms a timer of its own instead of being taken as covered by it.
  std::uint32_t armed = id;
  if (id != 0 && reload_id_.compare_exchange_strong(armed, 0)) {
    if (queue_) queue_->Push(new CReloadMessage(kReloadMessageId));
  }
  if (id != 0 && id == periodic_id_.load() && queue_) queue_->Push(new CReloadMessage(kPeriodicMessageId));
  return 0;
}

void CSettingsReload::OnMessage(QVN::CMessage* message) {
  if (message->GetId() == kReloadMessageId) {
    if (reload_) reload_();
  } else if (message->GetId() == kPeriodicMessageId) {
    if (periodic_) periodic_();
  }
}
