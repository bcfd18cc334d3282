// Store addresses as the client takes them.
#include "address.h"

namespace QVN {
namespace MS {

std::string WithDefaultPort(const std::string& address) {
  if (address.find(':') != std::string::npos) return address;
  return address + ":2056";
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    const auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

}  // namespace MS
}  // namespace QVN
