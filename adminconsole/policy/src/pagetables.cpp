/*
 * Fixed tables that tie what the pages show to the codes and variable names in the settings, with
 * the lookups between them. List positions and stored codes are different numbers, so conversions
 * go through the functions here. The tables are function-local statics, which makes them usable
 * from other initializers and keeps the returned references valid.
 */
#include "adminconsole/policy/pagetables.h"

namespace ADMIN_WC {

// The order is the order of the list rows; the number is the stored code.
const std::vector<SpamAction>& SpamActions() {
  static const std::vector<SpamAction> actions = {
      {"Pass through", 2}, {"Add prefix to subject", 4}, {"Move to junk", 8}, {"Redirect", 7}, {"Block", 5},
      {"Delete", 1},
  };
  return actions;
}

// Row 3 gives code 7. A row outside the table, such as -1, falls back to the first entry, code 2.
std::int32_t SpamIndexToAction(int index) {
  const auto& a = SpamActions();
  if (index < 0 || static_cast<std::size_t>(index) >= a.size()) return a[0].code;
  return a[static_cast<std::size_t>(index)].code;
}

// Code 7 gives row 3. A code that is not in the table gives row 0, so converting it back yields 2
// and not the original code.
int SpamActionToIndex(std::int32_t code) {
  const auto& a = SpamActions();
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].code == code) return static_cast<int>(i);
  return 0;
}

// The code itself is the index, so the order of the names is fixed: 7 is "Redirect", and 10 or -1
// is "Unknown action".
const char* ScanActionName(std::int32_t code) {
  static const char* const names[] = {"Move to quarantine", "Delete", "Skip",     "Cure",         "Add prefix to subject",
                                      "Block",              "Trust",  "Redirect", "Move to junk", "Save in archive"};
  if (code < 0 || code > 9) return "Unknown action";
  return names[code];
}

const std::vector<SpamClass>& SpamClasses() {
  static const std::vector<SpamClass> classes = {
      {"Certainly spam", "AntispamExactlyAction"},
      {"Probably spam", "AntispamProbablyAction"},
      {"Unlikely spam", "AntispamDefaultAction"},
  };
  return classes;
}

// The two numbers are column and row on the page, so an entry's place in the table does not affect
// where it appears. The variable names serve for reading and for writing.
const std::vector<UrlCategory>& UrlCategories() {
  static const std::vector<UrlCategory> categories = {
      {"Adult content", "UrlCatAdultContentEnable", 0, 0},
      {"Violence", "UrlCatViolenceEnable", 0, 1},
      {"Weapons", "UrlCatWeaponsEnable", 0, 2},
      {"Gambling", "UrlCatGamblingEnable", 0, 3},
      {"OnlineGames", "UrlCatOnlineGamesEnable", 0, 4},
      {"Piracy", "UrlCatPiracyEnable", 1, 6},
      {"Drugs", "UrlCatDrugsEnable", 0, 5},
      {"Obscene language", "UrlCatObscenceLangEnable", 0, 6},
      {"Chats", "UrlCatChatsEnable", 1, 0},
      {"Terrorism", "UrlCatTerrorismEnable", 1, 1},
      {"E-Mail", "UrlCatE_MailEnable", 1, 2},
      {"Social networks", "UrlCatSocialNetEnable", 1, 3},
      {"Known infection sources", "UrlCatMalwareEnable", 1, 4},
      {"Not recommended sites", "UrlCatScamAndFraudEnable", 1, 5},
  };
  return categories;
}

// Returns what lies between the first "Profiles/" and the last suffix, or an empty string if
// either is absent.
std::string ProfileNameFromPath(const std::string& path, const std::string& suffix) {
  static const std::string marker = "Profiles/";
  std::size_t start = path.find(marker);
  std::size_t end = path.rfind(suffix);
  if (start == std::string::npos || end == std::string::npos) return std::string();
  start += marker.size();
  // In "Profiles/Office control" the suffix "/Office control" is found at 8 while the name would
  // start at 9. Without this test the length would wrap around and the rest of the path would be
  // returned.
  if (end < start) return std::string();
  return path.substr(start, end - start);
}

}  // namespace ADMIN_WC
