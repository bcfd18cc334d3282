// The host part of a peer's address, as the log lines and the failed log-in
// record name it.
#pragma once

#include <string>

namespace QVN {
namespace KVD {

// The host part of "a.b.c.d:port", "[v6]:port" or a bare host.
std::string HostOfAddress(const std::string& address);

}  // namespace KVD
}  // namespace QVN
