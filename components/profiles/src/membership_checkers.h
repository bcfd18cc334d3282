// The three membership checkers of the profile groups: wildcard lists (type
// 0), IPv4 addresses and ranges (type 1) and directory groups (type 2).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "groups_resolver.h"
#include "profiles/ad_accessor.h"

namespace GroupsManagement {

// An item admits the end point when the whole end point fits the item's
// wildcard pattern, a-z and A-Z taken as equal.
class CListGroupChecker : public IMembershipChecker {
 public:
  bool IsInGroup(const item_list& items, const std::u16string& endpoint) override;
};

// An item is one IPv4 address or a range "lower-upper" (bounds included).
class CIPRangeGroupChecker : public IMembershipChecker {
 public:
  bool IsInGroup(const item_list& items, const std::u16string& endpoint) override;
};

// Where the directory-group checker gets the calling thread's accessor: a
// pointer the source keeps (the caller takes no reference); a failure throws.
class IAccessorSource {
 public:
  virtual ~IAccessorSource() = default;
  virtual IVXLADAccessor* GetComponent() = 0;
};

// An item is the GUID text of a directory object: the end point's own object
// or a group that object belongs to.
class CADGroupChecker : public IMembershipChecker {
 public:
  // The accessor comes from the components host (class VXLADAccessor).
  CADGroupChecker();
  // For tests: a given source.
  explicit CADGroupChecker(std::unique_ptr<IAccessorSource> source);
  ~CADGroupChecker() override;
  bool IsInGroup(const item_list& items, const std::u16string& endpoint) override;

 private:
  std::unique_ptr<IAccessorSource> source_;
};

// The rules, for tests and fuzzing.
bool matches_pattern(const std::u16string& pattern, const std::u16string& text, bool ignoreCase);
// The address of an IPv4 text in host order (one to four parts, each
// decimal, octal with a leading 0 or hexadecimal with 0x; nothing else, no
// blanks), or none. Non-ASCII characters count as "?".
std::optional<std::uint32_t> parse_ipv4(const std::u16string& text);
std::size_t split_range(const std::u16string& item, std::vector<std::u16string>& parts);
bool is_address_in_range(const std::u16string& item, const std::u16string& endpoint);
bool is_address_in_item(const std::u16string& item, const std::u16string& endpoint);

}  // namespace GroupsManagement
