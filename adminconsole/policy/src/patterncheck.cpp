// The check of a "contains" pattern against the filtering rules' own pattern engine,
// in a unit of its own: the rules' headers and the console's rule model both use the
// namespace filtering with types of the same names.
#include <string>

#include "rules/conditions.h"

namespace ADMIN_WC {

std::string CheckContainPattern(const std::u16string& pattern) {
  return filtering::contain<std::u16string>::CheckPattern(pattern);
}

}  // namespace ADMIN_WC
