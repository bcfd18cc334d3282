#include "hosting/host_support.h"

#include <cstring>

#include "support/string_helpers.h"

namespace vxlhost {

std::u16string Wide(const std::string& text) {
  return QVN::StringHelpers::ConvertToWide(text, QVN::StringHelpers::GetUtf8Locale());
}

void TraceError(const char16_t* file, int line, const std::u16string& text) {
  if (IsLogLevelEnabled0()) WriteLog0(file, line, text);
}

CStatisticsPublisher::CStatisticsPublisher(std::size_t slots) : slots_(slots) {}

CStatisticsPublisher::~CStatisticsPublisher() { Unbind(); }

void CStatisticsPublisher::Bind(std::vector<CKVDPtr<QVN::statman::StatisticsVariable>> variables) {
  Unbind();
  std::lock_guard<std::mutex> lk(mu_);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = Slot();
    if (i < variables.size()) slots_[i].variable = std::move(variables[i]);
  }
  stop_ = false;
  running_ = true;
  thread_ = std::thread([this] { Main(); });
}

void CStatisticsPublisher::Unbind() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_) return;
    stop_ = true;
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  std::vector<Slot> old;
  {
    std::lock_guard<std::mutex> lk(mu_);
    running_ = false;
    old.swap(slots_);
    slots_.resize(old.size());
  }
  // The variables are released here, outside the lock.
}

bool CStatisticsPublisher::IsBound(std::size_t slot) {
  std::lock_guard<std::mutex> lk(mu_);
  return slot < slots_.size() && slots_[slot].variable;
}

void CStatisticsPublisher::Set(std::size_t slot, std::uint32_t value) {
  CKVDPtr<QVN::statman::StatisticsVariable> v;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_ || stop_ || slot >= slots_.size() || !slots_[slot].variable) return;
    v = slots_[slot].variable;
    // The latest value wins; the store is told from the publisher's thread.
    slots_[slot].value = value;
    slots_[slot].pending = true;
  }
  cv_.notify_one();
  // The counting rules run in this process and see every value.
  v->WriteUInt32(value);
}

void CStatisticsPublisher::Main() {
  std::unique_lock<std::mutex> lk(mu_);
  for (;;) {
    bool any = false;
    for (auto& s : slots_) any |= s.pending;
    if (!any) {
      if (stop_) return;
      cv_.wait(lk);
      continue;
    }
    for (auto& s : slots_) {
      if (!s.pending) continue;
      s.pending = false;
      CKVDPtr<QVN::statman::StatisticsVariable> v = s.variable;
      const std::uint32_t value = s.value;
      lk.unlock();
      v->PublishUInt32(value);  // one round trip to the store
      v.Reset();
      lk.lock();
    }
  }
}

}  // namespace vxlhost
