// A group's items as the store keeps them: one "ItemList" text, the items
// joined by ";" with no separator after the last one. The console shows them
// unique and in string order (code point by code point, case-sensitive).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ADMIN_WC {

// Kinds of group: the index the group page uses, and the number stored as "Type".
enum GroupWidgetIndex : std::int32_t { kListGroup = 0, kADListGroup = 1, kIPListGroup = 2 };

// The stored "Type" of a group widget index; -1 for an index outside 0 to 2.
std::int32_t StoredTypeOf(std::int32_t widgetIndex);
// The group widget index of a stored "Type"; -1 for a number outside 0 to 2.
std::int32_t WidgetIndexOf(std::int32_t storedType);

// The pieces of an "ItemList" text in stored order, empty pieces dropped.
std::vector<std::string> SplitItemList(std::string_view text);
// The same pieces, unique, in string order.
std::set<std::string> ReadItemList(std::string_view text);
// The items joined by ";".
std::string JoinItemList(const std::set<std::string>& items);
std::string JoinItemList(const std::vector<std::string>& items);

// The filter of the group page: star, question mark, slash, vertical bar, plus
// sign and brackets are taken out of the text; what remains, inside ".*" and
// ".*", is matched case-insensitively against the whole item. Nothing when what
// remains is no valid expression (a trailing backslash, "(" left alone, ...).
class ItemFilter {
 public:
  static std::optional<ItemFilter> Make(std::string_view text);
  bool Matches(const std::string& item) const;
  // The items, in their order, that match.
  std::vector<std::string> Apply(const std::set<std::string>& items) const;
  const std::string& expression() const { return expression_; }

 private:
  struct Impl;
  explicit ItemFilter(std::string expression);
  std::string expression_;
  std::shared_ptr<const Impl> impl_;
};

// The filter text with the characters above taken out.
std::string StripFilterText(std::string_view text);

// A profile or group name may become one path component of the store: not
// empty, no "/".
bool IsValidStoreName(std::string_view name);

}  // namespace ADMIN_WC
