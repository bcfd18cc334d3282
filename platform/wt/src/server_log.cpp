#include "server_log.h"

#include <iostream>

namespace Wt {
namespace detail {

void log(const std::string& line) { std::cerr << "[wt] " << line << std::endl; }

}  // namespace detail
}  // namespace Wt
