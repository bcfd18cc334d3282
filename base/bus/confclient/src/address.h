// Store addresses as the client takes them.
#pragma once

#include <string>

namespace QVN {
namespace MS {

// "host" gets the store's remote port; "host:port" stays as it is.
std::string WithDefaultPort(const std::string& address);
// The host part of "host:port" ("[v6]:port" gives "v6").
std::string HostOf(const std::string& address);

}  // namespace MS
}  // namespace QVN
