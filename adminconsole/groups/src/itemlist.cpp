/*
 * Converts between the stored and the shown form of a group: type numbers, the semicolon-separated
 * item list and the filter over it. A filter is made once from the typed text, which may fail, and
 * is then applied to items.
 */
#include "adminconsole/groups/itemlist.h"

#include <boost/regex.hpp>

namespace ADMIN_WC {

// The two numberings differ in order: directory groups are stored as 2 and address groups as 1.
// WidgetIndexOf is the inverse, so both switches must change together.
std::int32_t StoredTypeOf(std::int32_t widgetIndex) {
  switch (widgetIndex) {
    case kListGroup: return 0;
    case kADListGroup: return 2;
    case kIPListGroup: return 1;
    default: return -1;
  }
}

std::int32_t WidgetIndexOf(std::int32_t storedType) {
  switch (storedType) {
    case 0: return kListGroup;
    case 1: return kIPListGroup;
    case 2: return kADListGroup;
    default: return -1;
  }
}

// Empty pieces are skipped: "a;;b;" gives "a" and "b", and an empty text gives nothing. Order and
// repeats are kept.
std::vector<std::string> SplitItemList(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

std::set<std::string> ReadItemList(std::string_view text) {
  std::set<std::string> items;
  for (auto& piece : SplitItemList(text)) items.insert(std::move(piece));
  return items;
}

template <class C>
static std::string Join(const C& items) {
  std::string text;
  bool first = true;
  for (const auto& item : items) {
    if (!first) text += ';';
    text += item;
    first = false;
  }
  return text;
}

// Inverse of SplitItemList as long as no item is empty or contains a semicolon.
std::string JoinItemList(const std::set<std::string>& items) { return Join(items); }
std::string JoinItemList(const std::vector<std::string>& items) { return Join(items); }

// Removes wildcard and grouping characters, so "*@mail" filters as "@mail". The dot, "^", "$" and
// the backslash stay and keep their regular expression meaning.
std::string StripFilterText(std::string_view text) {
  static const std::string kStripped = "*?/|+(){}[]";
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (kStripped.find(c) == std::string::npos) out += c;
  return out;
}

struct ItemFilter::Impl {
  boost::regex expression;
};

ItemFilter::ItemFilter(std::string expression) : expression_(std::move(expression)) {}

// Returns nullopt when the text is no valid expression, which callers show as an empty list.
// Matching ignores case.
std::optional<ItemFilter> ItemFilter::Make(std::string_view text) {
  std::string cleaned = StripFilterText(text);
  ItemFilter filter(".*" + cleaned + ".*");
  try {
    // What remains must be an expression of its own: a trailing backslash
    // would otherwise swallow the dot of the closing ".*".
    boost::regex alone(cleaned, boost::regex::perl | boost::regex::icase);
    auto impl = std::make_shared<Impl>();
    impl->expression.assign(filter.expression_, boost::regex::perl | boost::regex::icase);
    filter.impl_ = std::move(impl);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return filter;
}

bool ItemFilter::Matches(const std::string& item) const {
  try {
    // regex_match must cover the whole item; the ".*" on both sides added in Make turns that into
    // a search for a part.
    return boost::regex_match(item, impl_->expression);
  } catch (const std::exception&) {
    // Too complex to decide within the library's limits: not shown.
    return false;
  }
}

std::vector<std::string> ItemFilter::Apply(const std::set<std::string>& items) const {
  std::vector<std::string> shown;
  for (const auto& item : items)
    if (Matches(item)) shown.push_back(item);
  return shown;
}

// A slash separates the levels of a store path, so a name containing one would point to a
// different node.
bool IsValidStoreName(std::string_view name) { return !name.empty() && name.find('/') == std::string_view::npos; }

}  // namespace ADMIN_WC
