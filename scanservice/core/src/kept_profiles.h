// The profile resolver's answers the scanning service keeps for its own
// application, so that a known end point costs no call to the components host.
// The kept answers follow the rules of the resolver's own profiles cache: an
// answer goes at the first cleanup pass ("ProfilesCacheCleanupPeriodInSec",
// at least 3 s, read when bound) that finds its hit counter at 0, each hit
// counting up to "ProfilesCacheDeep" (read on every hit; unreadable: no hit);
// a change below "Groups" or "Profiles" or of "DefaultProfileName" or
// "UseMultipleProfiles" drops every answer, and none is kept until the
// resolver has reloaded its own cache after that change (its reload runs 2 to
// 3 s after the first change of a burst). Only non-empty names of successful
// calls are kept; before it is bound, or once unbound, nothing is.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "msgbus/msgbus.h"
#include "support/kvd_ptr.h"
#include "support/mb_connector.h"

namespace impl {

class CKeptProfiles : public IVariableContainer,
                      public QVN::MB::GroupEventsListener,
                      public QVN::MB::VariableEventsListener {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a change report no answer is kept: beyond the resolver's
  // reload of 2 to 3 s after the first change of a burst.
  static constexpr std::chrono::milliseconds kChangeHold{5000};

  CKeptProfiles() = default;
  ~CKeptProfiles() override;
  CKeptProfiles(const CKeptProfiles&) = delete;
  CKeptProfiles& operator=(const CKeptProfiles&) = delete;

  // The application whose answers are kept: the one whose group is bound next.
  void SetApplication(const std::string& application);
  // IVariableContainer: the application's group; false when "Application
  // Settings", "Groups" or "Profiles" is missing or a subscription is refused.
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override;

  // The kept answer for the end point of this application (a hit, counted).
  bool Find(const std::string& application, const std::u16string& endPoint, std::string& profile);
  // The moment to hand to Keep: taken before the call whose answer is kept.
  std::uint64_t Generation();
  // Keeps an answer asked for at `generation`, unless a change came since.
  void Keep(const std::string& application, const std::u16string& endPoint, const std::string& profile,
            std::uint64_t generation);
  // Answers kept now (for tests and diagnostics).
  std::size_t Size();

  bool OnChangingValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Group*, QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override { Changed(); }
  bool OnCreatingGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { return true; }
  void OnCreateGroup(QVN::MB::Group*, QVN::MB::Group*) override { Changed(); }
  bool OnRemovingGroup(QVN::MB::Group*, QVN::MB::Group*) override { return true; }
  void OnRemoveGroup(QVN::MB::Group*, QVN::MB::Group*, const char*) override { Changed(); }
  bool OnChangingValue(QVN::MB::Variable*, QVN::MB::Value*) override { return true; }
  void OnChangeValue(QVN::MB::Variable*, QVN::MB::Value*, QVN::MB::Value*) override { Changed(); }

 private:
  struct Entry {
    std::uint32_t hits = 0;
    std::string profile;
  };
  void Changed();
  // Runs the cleanup passes due by now (under lock_).
  void Age(Clock::time_point now);
  void Release();

  std::mutex lock_;
  std::string application_;
  std::unordered_map<std::u16string, Entry> entries_;
  bool bound_ = false;
  Clock::time_point epoch_{};
  Clock::duration period_{};
  std::uint64_t passes_ = 0;
  std::uint64_t generation_ = 0;
  Clock::time_point hold_until_{};
  CKVDPtr<QVN::MB::Group> groups_, profiles_;
  CKVDPtr<QVN::MB::Variable> use_multiple_, default_name_, cache_deep_;
  bool groups_listened_ = false, profiles_listened_ = false, default_listened_ = false, use_listened_ = false;
};

}  // namespace impl
