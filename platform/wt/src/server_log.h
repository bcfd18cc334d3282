// The server's own log lines, on standard error.
#pragma once

#include <string>

namespace Wt {
namespace detail {

void log(const std::string& line);

}  // namespace detail
}  // namespace Wt
