/*
 * Works out how long a filter waits for the scanning service, from two store settings and the
 * object's size. ScanCallDeadlineMs takes the seconds from one process-wide settings object, which
 * registers itself with the bus connector on demand, rereads after a pause and otherwise answers
 * from memory.
 */
#include "support/scan_deadline.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/singleton.h"

namespace vxl {

namespace {

constexpr std::uint32_t kDefaultSeconds = 60;
// Caps both the setting and the final sum; 86400000 ms still fits an unsigned of 32 bits.
constexpr std::uint32_t kLongestSeconds = 86400;
constexpr auto kReadPause = std::chrono::seconds(5);

// The two settings, bound to the scanning service's group over the process's bus
// connection (when it has one; until then, and when they cannot be read, the default).
class CScanDeadlineSettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* root) override {
    auto* group = dynamic_cast<QVN::MB::Group*>(root);
    if (!group) return false;
    CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
    if (!settings) return false;
    std::lock_guard<std::mutex> lk(lock_);
    own_.Open("FilterScanTimeout", settings.Get());
    queue_.Open("ScanQueueTimeout", settings.Get());
    bound_ = true;
    return true;
  }
  void Unbind() override {
    std::lock_guard<std::mutex> lk(lock_);
    own_.m_variable.Reset();
    queue_.m_variable.Reset();
    // Lets the next read register again after a reconnect.
    bound_ = false;
  }

  std::uint32_t Seconds() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lk(lock_);
      // Within the pause, callers get the last result, or the default while the first read is
      // still running.
      if (read_ && now - readAt_ < kReadPause) return seconds_;
      read_ = true;
      readAt_ = now;
    }
    // Called without lock_, because registering calls BindApplicationGroup on this same thread,
    // which takes that lock.
    Bind();
    CMBSingleSetting own, queue;
    {
      std::lock_guard<std::mutex> lk(lock_);
      own.m_variable = own_.m_variable;
      queue.m_variable = queue_.m_variable;
    }
    std::uint32_t s = Read(own);
    // Zero stands for absent or unreadable: 0 and then 90 gives 90, and two zeros give 60.
    if (s == 0) s = Read(queue);
    if (s == 0) s = kDefaultSeconds;
    s = std::min(s, kLongestSeconds);
    std::lock_guard<std::mutex> lk(lock_);
    seconds_ = s;
    return s;
  }

 private:
  // A failed unsigned read throws and the signed one is tried; a negative number counts as 0.
  static std::uint32_t Read(const CMBSingleSetting& s) {
    if (!s.m_variable) return 0;
    try {
      return s.GetUInt32();
    } catch (...) {
    }
    try {  // written as a signed number
      const std::int32_t v = s.GetInt32();
      return v > 0 ? static_cast<std::uint32_t>(v) : 0;
    } catch (...) {
      return 0;
    }
  }
  void Bind() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (bound_) return;
    }
    CMBConnectorImpl& connector = tvk::singleton<CMBConnectorImpl>::instance();
    if (connector.IsConnected()) connector.RegisterContainer("VexlorScanSrv_1.0", this);
  }

  std::mutex lock_;
  CMBSingleSetting own_, queue_;
  bool bound_ = false;
  bool read_ = false;
  std::chrono::steady_clock::time_point readAt_{};
  std::uint32_t seconds_ = kDefaultSeconds;
};

}  // namespace

std::uint32_t ScanCallDeadlineSeconds() { return tvk::singleton<CScanDeadlineSettings>::instance().Seconds(); }

unsigned ScanCallDeadlineMs(std::uint64_t objectBytes) {
  // Only whole 4 MiB blocks count: 10 MiB at 60 s gives 60000 + 2 * 1000 = 62000 ms. Dividing
  // first keeps the product within 64 bits.
  const std::uint64_t ms = std::uint64_t(ScanCallDeadlineSeconds()) * 1000 + objectBytes / (4u << 20) * 1000;
  return static_cast<unsigned>(std::min<std::uint64_t>(ms, std::uint64_t(kLongestSeconds) * 1000));
}

}  // namespace vxl
