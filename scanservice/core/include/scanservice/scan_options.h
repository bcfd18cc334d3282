// The spam categorizer (a spam score -> the action of the profile's score
// range that holds it) and the engine's 68-byte scan options record filled
// from a profile's scanner settings.
#pragma once

#include <array>
#include <cstdint>
#include <list>

#include "records/scan_codes.h"
#include "scanservice/app_settings.h"

namespace SpamCat {

template <class Action>
struct CSpamCategory {
  Action action;          // -1: the default category's action
  std::int32_t min;       // both bounds belong to the range
  std::int32_t max;
  std::uint8_t isDefault;  // not read by the look-up
};

template <class Action>
class CSpamCategorizerImpl {
 public:
  using Category = CSpamCategory<Action>;
  virtual ~CSpamCategorizerImpl() = default;
  void AddCategory(const Category& c) { categories_.push_back(c); }
  void SetDefaultCategory(const Category& c) { default_ = c; }
  // The first range holding the score answers; no range: the default's action.
  Action Categorize(std::int32_t score) const {
    for (const Category& c : categories_)
      if (c.min <= score && score <= c.max)
        return static_cast<std::int32_t>(c.action) == -1 ? default_.action : c.action;
    return default_.action;
  }
  // Whether a range holds the score.
  bool Holds(std::int32_t score) const {
    for (const Category& c : categories_)
      if (c.min <= score && score <= c.max) return true;
    return false;
  }

 private:
  std::list<Category> categories_;
  Category default_{static_cast<Action>(-1), 0, -1, 0};
};

}  // namespace SpamCat

// Reads the Default, Probably and Exactly ranges of the profile and answers
// the action for the score: the first of Exactly, Probably and Default whose
// range holds it, Default's when none does. A profile setting that cannot be read (or no
// profile) throws the reader's error.
QVN::ScanAction GetSpamAction(CMBApplicationSettings::ProfilePtr profile, std::int32_t score);
// The same, and whether one of the three ranges holds the score (held).
QVN::ScanAction GetSpamAction(CMBApplicationSettings::ProfilePtr profile, std::int32_t score, bool* held);

// The engine's scan options record, byte for byte.
struct CScanOptions {
  static constexpr std::size_t kSize = 68;
  std::array<std::uint8_t, kSize> bytes{};
  std::uint32_t U32(std::size_t offset) const;
  void SetU32(std::size_t offset, std::uint32_t value);
};

// Offsets of the fields the service sets.
enum ScanOptionsOffset : std::size_t {
  kOptFixed1 = 0,
  kOptMaxTimeMills = 4,
  kOptFixed2 = 8,
  kOptMaxArchLevel = 12,
  kOptMaxArchSize = 16,
  kOptMaxCompressionRatio = 20,
  kOptMaxSizeToExtract = 24,
  kOptRatioCheckThreshold = 28,
  kOptFlags = 32,
  kOptFixed3 = 36,
  kOptActionFile = 48,
  kOptActionSuspicious = 50,
  kOptActionAdware = 54,
  kOptActionDialer = 55,
  kOptActionJoke = 56,
  kOptActionRiskware = 57,
  kOptActionHacktool = 58,
};

// The nine switches beside the record, in the order the engine takes them.
enum ScannerSwitch {
  kCheckArchives,
  kUseHeuristic,
  kCheckContainers,
  kTreatPswrdArchivesAsBad,
  kTreatIncompleteArchivesAsBad,
  kTreatPackedArchivesAsBad,
  kTreatRestrictedArchivesAsBad,
  kTreatDeepArchivesAsBad,
  kTreatBigArchivesAsBad,
  kScannerSwitchCount
};
using ScannerSwitches = std::array<bool, kScannerSwitchCount>;

// The start values: every byte zeroed, then the fixed values and the
// defaults of the profile's fields; all nine switches true.
void InitScanOptions(CScanOptions& options, ScannerSwitches& switches);

// Fills the fields and switches from the profile. Unreadable "ScannerFlags"
// keeps the flags and unreadable archive switches make all six true (both
// logged); any other unreadable setting throws the reader's error.
void ReadScannerSettings(CMBApplicationSettings::ProfilePtr profile, CScanOptions& options,
                         ScannerSwitches& switches);
