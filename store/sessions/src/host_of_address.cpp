#include "kvdsessions/host_of_address.h"

namespace QVN {
namespace KVD {

std::string HostOfAddress(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    const auto close = address.find(']');
    return address.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  }
  const auto colon = address.rfind(':');
  if (colon != std::string::npos && address.find(':') == colon) return address.substr(0, colon);
  return address;
}

}  // namespace KVD
}  // namespace QVN
