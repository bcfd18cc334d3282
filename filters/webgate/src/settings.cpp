/*
 * Holds the bus variables behind the filter's settings and turns them into switches and limits.
 * BindApplicationGroup opens them and Unbind lets them go, with lock_ keeping both apart from the
 * getters. A getter copies its variable under the lock and reads the value after releasing it, so
 * a read does not hold up the others. The switches and the reset period let a failed read throw,
 * while the numeric limits go through ReadOr and fall back to a default.
 */
#include "settings.h"

#include "support/singleton.h"

namespace webgate {

CMBAppSettingsStorage& Settings() { return tvk::singleton<CMBAppSettingsStorage>::instance(); }

http::CHeldBytes& HeldBytes() {
  // Starts with the bounds that HeldLimits falls back to: 8192 << 20 is 8 GiB and 2048 << 20 is 2
  // GiB.
  static http::CHeldBytes* held = new http::CHeldBytes(8192ull << 20, 2048ull << 20);  // as long as the process
  return *held;
}

bool CMBAppSettingsStorage::BindRootGroup(QVN::IBase* root) {
  std::lock_guard<std::mutex> g(lock_);
  // Cleared first, so that a root that is not a group leaves root_ empty instead of keeping the
  // previous one; the result is true either way.
  root_.Reset();
  if (auto* group = dynamic_cast<QVN::MB::Group*>(root)) root_.Assign(group);
  return true;
}

CKVDPtr<QVN::MB::Group> CMBAppSettingsStorage::Root() {
  std::lock_guard<std::mutex> g(lock_);
  return root_;
}

bool CMBAppSettingsStorage::BindApplicationGroup(QVN::IBase* root) {
  auto* group = dynamic_cast<QVN::MB::Group*>(root);
  if (!group) return false;
  // Opened before lock_ is taken; a failure up to here returns with any earlier variables still
  // bound.
  CKVDPtr<QVN::MB::Group> settings = OpenChildGroup(group, "Application Settings");
  if (!settings) return false;
  std::lock_guard<std::mutex> g(lock_);
  pass_cached_.Open("PassCached", settings.Get());
  pass_unchecked_.Open("PassUnchecked", settings.Get());
  reset_period_.Open("ResetCachePeriodInSec", settings.Get());
  enforce_mode_.Open("EnforceModeOn", settings.Get());
  cache_max_.Open("VerdictCacheMaxEntries", settings.Get());
  max_line_.Open("HttpMaxLineLength", settings.Get());
  max_header_block_.Open("HttpMaxHeaderBlock", settings.Get());
  max_nesting_.Open("HttpMaxNesting", settings.Get());
  max_decoded_mb_.Open("HttpMaxDecodedSizeMB", settings.Get());
  max_decoded_total_mb_.Open("HttpMaxDecodedTotalMB", settings.Get());
  max_decoded_ratio_.Open("HttpMaxDecodedRatio", settings.Get());
  max_held_total_mb_.Open("HttpMaxHeldTotalMB", settings.Get());
  max_held_account_mb_.Open("HttpMaxHeldPerAccountMB", settings.Get());
  return true;
}

void CMBAppSettingsStorage::Unbind() {
  std::lock_guard<std::mutex> g(lock_);
  // The list must match the settings BindApplicationGroup opens: one added there but not here
  // would keep its variable after Unbind.
  for (CMBSingleSetting* s : {&pass_cached_, &pass_unchecked_, &reset_period_, &enforce_mode_, &cache_max_, &max_line_,
                              &max_header_block_, &max_nesting_, &max_decoded_mb_,
                              &max_decoded_total_mb_, &max_decoded_ratio_, &max_held_total_mb_, &max_held_account_mb_})
    s->m_variable.Reset();
  root_.Reset();
}

CMBSingleSetting CMBAppSettingsStorage::Copy(const CMBSingleSetting& s) {
  std::lock_guard<std::mutex> g(lock_);
  CMBSingleSetting c;
  c.m_variable = s.m_variable;
  return c;
}

bool CMBAppSettingsStorage::PassCached() { return Copy(pass_cached_).GetBoolean(); }
bool CMBAppSettingsStorage::PassUnchecked() { return Copy(pass_unchecked_).GetBoolean(); }
bool CMBAppSettingsStorage::EnforceModeOn() { return Copy(enforce_mode_).GetBoolean(); }
std::uint32_t CMBAppSettingsStorage::ResetCachePeriodInSec() { return Copy(reset_period_).GetUInt32(); }

namespace {
std::uint32_t ReadOr(const CMBSingleSetting& s, std::uint32_t fallback, std::uint32_t low, std::uint32_t high) {
  try {
    if (!s.m_variable) return fallback;
    const std::uint32_t v = s.GetUInt32();
    // Both bounds are allowed, and a value outside them is replaced, not clamped: a cache cap of 0
    // gives 100000, not 1.
    return v < low || v > high ? fallback : v;
  } catch (...) {
    return fallback;
  }
}
}  // namespace

std::uint32_t CMBAppSettingsStorage::CacheMaxEntries() {
  return ReadOr(Copy(cache_max_), 100000, 1, 100000000);
}

void CMBAppSettingsStorage::HeldLimits(std::uint64_t& total, std::uint64_t& per_account) {
  // Widened to 64 bits before the shift from megabytes to bytes: 8192 << 20 is 2^33, which 32 bits
  // cannot hold.
  total = std::uint64_t(ReadOr(Copy(max_held_total_mb_), 8192, 1, 1u << 24)) << 20;
  per_account = std::uint64_t(ReadOr(Copy(max_held_account_mb_), 2048, 1, 1u << 24)) << 20;
}

http::CHttpLimits CMBAppSettingsStorage::EngineLimits() {
  http::CHttpLimits l;
  // The value CHttpLimits starts with is the fallback here and in the next two reads.
  l.max_line = ReadOr(Copy(max_line_), static_cast<std::uint32_t>(l.max_line), 256, 16u << 20);
  l.max_header_block = ReadOr(Copy(max_header_block_), static_cast<std::uint32_t>(l.max_header_block), 1024, 64u << 20);
  l.max_nesting = ReadOr(Copy(max_nesting_), l.max_nesting, 1, 64);
  l.max_decoded_size = std::uint64_t(ReadOr(Copy(max_decoded_mb_), 1024, 1, 1u << 20)) << 20;
  l.max_decoded_total = std::uint64_t(ReadOr(Copy(max_decoded_total_mb_), 1024, 1, 1u << 20)) << 20;
  // 0 turns the ratio off.
  l.max_decoded_ratio = ReadOr(Copy(max_decoded_ratio_), 1000, 0, 1u << 30);
  // A body that cannot be decoded could not be checked: it passes only as "PassUnchecked"
  // lets unchecked objects pass (blocked when the setting cannot be read).
  try {
    const CMBSingleSetting pass = Copy(pass_unchecked_);
    // An unbound variable gives false here without a read.
    l.pass_undecodable = pass.m_variable && pass.GetBoolean();
  } catch (...) {
    l.pass_undecodable = false;
  }
  return l;
}

}  // namespace webgate
