// The fixed tables of the anti-spam and URL category pages: the spam class actions with
// their stored codes, the URL categories with their variables and places, and the
// profile name a page takes from its node's path.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace ADMIN_WC {

struct SpamAction {
  const char* label;  // message key
  std::int32_t code;  // stored value
};
// The five choices of each class's action box, in list order.
const std::vector<SpamAction>& SpamActions();
// A box index to its stored code: no choice or an index out of the list is "Pass through".
std::int32_t SpamIndexToAction(int index);
// A stored code to its box index: an unknown code is "Pass through" (0).
int SpamActionToIndex(std::int32_t code);

// The message key of a stored action code's name, for a code an action box does not offer
// (the page shows it as stored and keeps it): "Delete" for 1, "Cure" for 3 and so on,
// "Unknown action" for a code of no action.
const char* ScanActionName(std::int32_t code);

struct SpamClass {
  const char* label;     // message key of its group box
  const char* variable;  // Int32 action variable
};
// "Certainly spam", "Probably spam", "Unlikely spam", in page and write order.
const std::vector<SpamClass>& SpamClasses();

struct UrlCategory {
  const char* label;     // message key
  const char* variable;  // Boolean variable
  int column;            // 0 left, 1 right
  int row;
};
// The fourteen categories in read and write order.
const std::vector<UrlCategory>& UrlCategories();

// The URL filter's modes as stored; a stored mode out of the list checks no mode.
enum UrlFilterMode : std::uint32_t { UrlAllowAll = 0, UrlBlockListed = 1, UrlAllowListedOnly = 2 };

// The profile part of a node's path: after the first "Profiles/" and before the last
// suffix (such as "/Antispam"); empty when either is missing or they overlap.
std::string ProfileNameFromPath(const std::string& path, const std::string& suffix);

}  // namespace ADMIN_WC
