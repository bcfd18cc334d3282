// Store addresses as the client takes them.
#include "address.h"

#include <cstdlib>

#include "confclient/confclient.h"

namespace QVN {
namespace MS {

// Builds and splits host-and-port strings as plain text; nothing is resolved or looked up.
std::string WithDefaultPort(const std::string& address) {
  if (address.find(':') != std::string::npos) return address;
  return address + ":2056";
}

std::string HostOf(const std::string& address) {
  if (!address.empty() && address[0] == '[') {
    // "[v6]:2056" has its bracket at 3, so two characters from index 1 give "v6". An unclosed
    // bracket returns the text whole.
    const auto end = address.find(']');
    return end == std::string::npos ? address : address.substr(1, end - 1);
  }
  const auto colon = address.rfind(':');
  return colon == std::string::npos ? address : address.substr(0, colon);
}

std::string LocalManagementAddress() {
  std::string address = "127.0.0.1";
  const char* env = std::getenv("KVD_REMOTE_ADDRESS");
  if (!env) return address;
  const std::string v(env);
  const std::size_t colon = v.rfind(':');
  if (colon == std::string::npos || colon + 1 == v.size()) return address;
  const std::string port = v.substr(colon + 1);
  // A port longer than five characters or with a non-digit counts as none: "host:20x6" gives the
  // bare local address.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return address;
  return address + ":" + port;
}

}  // namespace MS
}  // namespace QVN
