// An application session's keep-alive checks: a client that stops answering them is
// marked as logically crashed, one whose connection fails as crashed.
#include <algorithm>

#include "app_instance_parts.h"

namespace QVN {
namespace KVD {

std::int32_t AppInstance::OnTimer(std::uint32_t id) {
  if (id != 0 && id == answerTimerId_.load()) {
    Post([this, id] { OnCheckAnswerLimit(id); });
    return 0;
  }
  Post([this] { OnCheckLogicCrash(); });
  return 0;
}

std::int32_t AppInstance::AnswerLimitTicks(std::int32_t period, std::chrono::microseconds tick) {
  if (period < 2) return 0;  // the next check comes as soon
  const auto us = std::max<std::int64_t>(1, tick.count());
  const std::int64_t limit = std::max<std::int64_t>(1, kAnswerLimitSeconds * 1000000 / us);
  return static_cast<std::int32_t>(std::min<std::int64_t>(period / 2, limit));
}

void AppInstance::OnCheckAnswerLimit(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (answerTimerId_.load() != id) return;  // answered meanwhile, or the checks stopped
    answerTimerId_ = 0;
    if (!timerId_ || !pendingCheck_) return;
  }
  Log(0, Prefix() + "did not answer its keep-alive check in time!");
  OnLogicCrash();
}

void AppInstance::OnCheckLogicCrash() {
  // Notifications closed on an overflow: the client registers again, nothing to probe.
  if (notifyOverflow_) return;
  {
    std::lock_guard<std::mutex> g(keepAliveLock_);
    if (!timerId_) return;  // a tick already on its way when the checks stopped
    if (pendingCheck_ == 0) {
      KeepAliveRequestPacket p;
      p.Write();
      std::uint64_t seq = 0;
      std::uint32_t r = 1;
      {
        std::lock_guard<std::mutex> cl(clientLock_);
        if (notify_) {
          const std::string& b = p.GetBuffer();
          r = notify_->SendRequest(b.data(), static_cast<std::uint32_t>(b.size()), notify_->GetPeerName(),
                                   notify_->GetName(), &seq);
          if (r == 0) {
            const auto size = static_cast<std::uint32_t>(b.size());
            Count([size](AppStatistics& s) { s.CountNotification(size); });
          }
        }
      }
      if (r == 0) {
        pendingCheck_ = seq;
        // A process that stops answering (hung, or stopped by a signal) is a logical crash
        // once the answer is late, not a whole period later.
        const std::int32_t limit = AnswerLimitTicks(period_, host_->GetTimerThread()->tick());
        if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
        if (limit > 0) answerTimerId_ = host_->GetTimerThread()->AddListener(this, limit, false);
        return;
      }
      Log(0, Prefix() + "can't send request! TRANSFERLIB::RC = " + std::to_string(r) +
                 " notification connection: Destination = " + clientName_ + " Source = " + host_->GetServerName());
    }
  }
  if (pendingCheck_) OnLogicCrash();
  else OnCrash();
}

void AppInstance::OnCheckLogicCrashResult(bool alive) {
  if (!alive) OnLogicCrash();
  std::lock_guard<std::mutex> g(keepAliveLock_);
  pendingCheck_ = 0;
  if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
}

void AppInstance::OnLogicCrash() {
  SetStatus("LogicCrash", true);
  RemoveKeepAlive();
  Log(0, Prefix() + "logical crashed!");
}

void AppInstance::RemoveKeepAlive() {
  std::lock_guard<std::mutex> g(keepAliveLock_);
  if (timerId_) host_->GetTimerThread()->RemoveListener(timerId_);
  timerId_ = 0;
  pendingCheck_ = 0;
  if (const std::uint32_t old = answerTimerId_.exchange(0)) host_->GetTimerThread()->RemoveListener(old);
}

void AppInstance::OnCrash() {
  bool crashed = false;
  if (GetStatus("Crash", &crashed) && crashed) return;
  SetStatus("Crash", true);
  Log(0, Prefix() + "crashed!");
}

}  // namespace KVD
}  // namespace QVN
