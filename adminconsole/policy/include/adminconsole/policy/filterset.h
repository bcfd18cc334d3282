// A profile's content filters in the store: the named trees with their on/off
// flags below "FilteringFilters", and the OR of the enabled ones, the only tree the
// filtering-rules component reads, as "FilteringCondition".
#pragma once

#include <string>
#include <vector>

#include "adminconsole/policy/filterstore.h"

namespace ADMIN_WC {

struct ContentFilter {
  std::string name;  // UTF-8, the name of its group
  bool enabled = true;
  filtering::operand_ptr tree;
};

// A name the store can hold as one group: not empty, no "/", no control character.
bool IsValidFilterName(const std::string& name);

// The OR of the enabled filters, nesting to the left; a filter whose root is a rule
// stands under IS, so that the root is a condition. Empty when none is enabled.
filtering::operand_ptr CombineEnabledFilters(const std::vector<ContentFilter>& filters);

// Reads the filters below filteringPath + "/FilteringFilters" in the store's order.
// Throws at the first failure; filters read before it are in *out.
void ReadFilters(CAppSettings& settings, const std::string& filteringPath, std::vector<ContentFilter>* out);

// Thrown for a removal that fails: key is the text to show, path and code the
// store's.
struct FilterSaveError : std::runtime_error {
  FilterSaveError(std::string k, const std::string& path, std::uint32_t code)
      : std::runtime_error(k + " Path: " + path + "; RC = " + std::to_string(code)), key(std::move(k)) {}
  std::string key;
};

// Writes the filters: each filter's group is replaced in turn, then groups of
// filters no longer listed are removed, then the combined condition is replaced
// (or "FilteringEnable" written false when no filter is enabled). A failure
// throws and leaves the filter in hand at most lost: filters before it are new,
// filters after it and the condition as they were.
void WriteFilters(CAppSettings& settings, const std::string& filteringPath, const std::vector<ContentFilter>& filters);

}  // namespace ADMIN_WC
