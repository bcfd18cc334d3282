// A whole number from the environment, within bounds.
#pragma once

#include "win/env_number.h"

namespace vxl {
namespace ldap {

inline int EnvInt(const char* name, int fallback, int low, int high) {
  return static_cast<int>(vxl::EnvNumber(name, fallback, low, high));
}

}  // namespace ldap
}  // namespace vxl
