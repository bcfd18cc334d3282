/*
 * Checks an end point against a list of wildcard patterns, ignoring case, and stops at the first
 * pattern that fits. Exceptions are logged and answered with false.
 */
#include "membership_checkers.h"
#include "shell/component_shell.h"
#include "support/trace.h"
#include "support/wildcard.h"

namespace GroupsManagement {

namespace {
const char16_t kSource[] = u".\\ListGroupChecker.cpp";
}  // namespace

bool matches_pattern(const std::u16string& pattern, const std::u16string& text, bool ignoreCase) {
  return QVN::StringHelpers::WildcardMatch(pattern, text, ignoreCase);
}

bool CListGroupChecker::IsInGroup(const item_list& items, const std::u16string& endpoint) {
  CTraceScope scope(kSource, __LINE__, u"GroupsManagement::CListGroupChecker::IsInGroup");
  try {
    // A null list means a group without items, so nothing belongs to it.
    if (!items) return false;
    const std::u16string text = endpoint;
    for (const std::u16string& item : *items)
      if (matches_pattern(item, text, true)) return true;
    return false;
  } catch (...) {
    vxlshell::LogCurrentException(kSource, __LINE__);
    return false;
  }
}

}  // namespace GroupsManagement
