// Address texts: "host:port".
#include "internal.h"

namespace QVN {
namespace TLI {

namespace {
// The host part: word characters and dots ([A-Za-z0-9_.]+). A dotted IPv4
// address is a special case of it.
bool IsHostChar(char c) {
  // The ranges are compared by hand instead of calling isalnum, so the result does not change with
  // the locale and a negative char is simply refused.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.';
}
}  // namespace

bool SplitAddress(const std::string& address, std::string& host, unsigned short& port) {
  const std::size_t colon = address.find(':');
  // Exactly one colon, and not at the front: ":8080", "::1" and a text without a colon all end
  // here.
  if (colon == std::string::npos || colon == 0 || address.find(':', colon + 1) != std::string::npos)
    return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!IsHostChar(address[i])) return false;
  const std::size_t digits = address.size() - colon - 1;
  // Five digits at most keep the sum below at 99999 or less, so it cannot overflow. Leading zeros
  // count as digits: "host:00080" gives port 80, "host:7" is refused.
  if (digits < 2 || digits > 5) return false;
  unsigned long value = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(address[i] - '0');
  }
  // Two digits can still spell a value that is too low: "10" is refused, "11" is the lowest port
  // taken.
  if (value <= 10 || value > 65535) return false;
  host = address.substr(0, colon);
  port = static_cast<unsigned short>(value);
  return true;
}

bool IsValidAddress(const std::string& address) {
  std::string host;
  unsigned short port = 0;
  return SplitAddress(address, host, port);
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace TLI
}  // namespace QVN
