// The filter's application settings, read through the bus at the moment of use from the
// group "Application Settings" of "webgate_1.0".
#pragma once

#include <cstdint>
#include <mutex>

#include "support/mb_connector.h"
#include "support/mb_settings.h"
#include "web/held_bytes.h"
#include "web/http_engine.h"

namespace webgate {

class CMBAppSettingsStorage : public IVariableContainer {
 public:
  // Keeps the store's root group (for the scanning service's settings the filter follows).
  bool BindRootGroup(QVN::IBase* root) override;
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override;
  CKVDPtr<QVN::MB::Group> Root();

  // Each read throws std::runtime_error when the value cannot be read.
  bool PassCached();
  bool PassUnchecked();
  bool EnforceModeOn();
  std::uint32_t ResetCachePeriodInSec();
  // Limits: unreadable values fall back to their defaults.
  std::uint32_t CacheMaxEntries();
  http::CHttpLimits EngineLimits();
  // The bounds of what the temporary files hold at once, in bytes: in total
  // ("HttpMaxHeldTotalMB", 8192) and per account ("HttpMaxHeldPerAccountMB", 2048).
  void HeldLimits(std::uint64_t& total, std::uint64_t& per_account);

 private:
  CMBSingleSetting Copy(const CMBSingleSetting& s);

  std::mutex lock_;
  CKVDPtr<QVN::MB::Group> root_;
  CMBSingleSetting pass_cached_, pass_unchecked_, reset_period_, enforce_mode_;
  CMBSingleSetting cache_max_, max_line_, max_header_block_, max_nesting_, max_decoded_mb_;
  CMBSingleSetting max_decoded_total_mb_, max_decoded_ratio_, max_held_total_mb_, max_held_account_mb_;
};

CMBAppSettingsStorage& Settings();
// What the filter's temporary files hold, by account (its bounds set from the settings as
// each request begins).
http::CHeldBytes& HeldBytes();

}  // namespace webgate
