/*
 * Keeps the process's one ledger of held bytes and refreshes its limits from two settings. A call
 * to CHeldBounds::Ledger that comes five seconds or more after the last read tries to bind the
 * settings if they are not bound, then reads them and sets the limits; other calls get the ledger
 * as it is. The lock guards the bound variables and the time of the last read.
 */
#include "framework/held_bounds.h"

#include <chrono>
#include <memory>
#include <mutex>

#include "framework/isa_data_filter_impl.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "support/singleton.h"

namespace isa {

namespace {

constexpr auto kReadPause = std::chrono::seconds(5);
constexpr std::uint32_t kMostMB = 1u << 24;

// The two settings in the module's own group, bound over the process's bus connection
// (until it has one, and when they cannot be read, the defaults).
class CHeldBoundSettings : public IVariableContainer {
 public:
  // Members are initialised in the order of their declaration: the names must stay declared before
  // ledger_, which is built from them.
  explicit CHeldBoundSettings(const char* road)
      : total_name_(std::string(road) + "MaxHeldTotalMB"),
        account_name_(std::string(road) + "MaxHeldPerAccountMB"),
        ledger_(std::uint64_t(CHeldBounds::kDefaultTotalMB) << 20,
                std::uint64_t(CHeldBounds::kDefaultPerAccountMB) << 20, total_name_.c_str(),
                account_name_.c_str()) {}

  bool BindApplicationGroup(QVN::IBase* root) override {
    auto* group = dynamic_cast<QVN::MB::Group*>(root);
    if (!group) return false;
    CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
    if (!settings) return false;
    std::lock_guard<std::mutex> lk(lock_);
    total_.Open(total_name_.c_str(), settings.Get());
    account_.Open(account_name_.c_str(), settings.Get());
    bound_ = true;
    return true;
  }
  void Unbind() override {
    std::lock_guard<std::mutex> lk(lock_);
    total_.m_variable.Reset();
    account_.m_variable.Reset();
    bound_ = false;
  }

  http::CHeldBytes& Ledger() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (read_ && now - readAt_ < kReadPause) return ledger_;
      // Marked before the reading starts, so that calls arriving meanwhile return at once with the
      // limits set so far.
      read_ = true;
      readAt_ = now;
    }
    // Called without lock_, which is not recursive and which BindApplicationGroup takes.
    Bind();
    // Copies, so that the reading needs no lock and an Unbind meanwhile resets only the members.
    CMBSingleSetting total, account;
    {
      std::lock_guard<std::mutex> lk(lock_);
      total.m_variable = total_.m_variable;
      account.m_variable = account_.m_variable;
    }
    // Widened before the shift from MB to bytes: 4096 MB is 2^32 bytes, which 32 bits would lose.
    ledger_.SetLimits(std::uint64_t(Read(total, CHeldBounds::kDefaultTotalMB)) << 20,
                      std::uint64_t(Read(account, CHeldBounds::kDefaultPerAccountMB)) << 20);
    return ledger_;
  }

 private:
  // Accepts 1 to kMostMB; an unbound variable, a failed read or a value outside that range gives
  // the fallback, so a setting of 0 or -1 does not lift the bound.
  static std::uint32_t Read(const CMBSingleSetting& s, std::uint32_t fallback) {
    if (!s.m_variable) return fallback;
    try {
      const std::uint32_t v = s.GetUInt32();
      return v < 1 || v > kMostMB ? fallback : v;
    } catch (...) {
    }
    try {  // written as a signed number
      const std::int32_t v = s.GetInt32();
      return v < 1 || static_cast<std::uint32_t>(v) > kMostMB ? fallback : static_cast<std::uint32_t>(v);
    } catch (...) {
      return fallback;
    }
  }
  void Bind() {
    {
      std::lock_guard<std::mutex> lk(lock_);
      if (bound_) return;
    }
    CMBConnectorImpl& connector = tvk::singleton<CMBConnectorImpl>::instance();
    if (connector.IsConnected()) connector.RegisterContainer(ModuleApplicationCode(), this);
  }

  const std::string total_name_, account_name_;
  http::CHeldBytes ledger_;
  std::mutex lock_;
  CMBSingleSetting total_, account_;
  bool bound_ = false;
  bool read_ = false;
  std::chrono::steady_clock::time_point readAt_{};
};

}  // namespace

http::CHeldBytes& CHeldBounds::Ledger(const char* road) {
  // The first call's `road` names the settings for good; that of later calls is not used.
  static CHeldBoundSettings* settings = new CHeldBoundSettings(road);  // as long as the process
  return settings->Ledger();
}

}  // namespace isa
