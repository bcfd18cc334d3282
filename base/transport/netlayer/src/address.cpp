// Address texts: "host:port".
#include "internal.h"

namespace QVN {
namespace TLI {

namespace {
// The host part: word characters and dots ([A-Za-z0-9_.]+). A dotted IPv4
// address is a special case of it.
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_' || c == '.';
}
}  // namespace

bool SplitAddress(const std::string& address, std::string& host, unsigned short& port) {
  const std::size_t colon = address.find(':');
  if (colon == std::string::npos || colon == 0 || address.find(':', colon + 1) != std::string::npos)
    return false;
  for (std::size_t i = 0; i < colon; ++i)
    if (!IsHostChar(address[i])) return false;
  const std::size_t digits = address.size() - colon - 1;
  if (digits < 2 || digits > 5) return false;
  unsigned long value = 0;
  for (std::size_t i = colon + 1; i < address.size(); ++i) {
    if (address[i] < '0' || address[i] > '9') return false;
    value = value * 10 + static_cast<unsigned long>(address[i] - '0');
  }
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

bool ResolveIPv4(boost::asio::io_context& service, const std::string& host, unsigned short port,
                 boost::asio::ip::tcp::endpoint& endpoint) {
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  // A dotted address names itself: no look-up (which asks the system for its
  // configured addresses first).
  const auto numeric = boost::asio::ip::make_address_v4(host, ec);
  if (!ec) {
    endpoint = tcp::endpoint(numeric, port);
    return true;
  }
  tcp::resolver resolver(service);
  auto results = resolver.resolve(tcp::v4(), host, std::to_string(port),
                                  tcp::resolver::address_configured | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    // A host whose only IPv4 address is the loopback has no "configured"
    // IPv4 address; loopback peers must still be reachable there.
    results = resolver.resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::numeric_service, ec);
  }
  if (ec || results.empty()) return false;
  endpoint = results.begin()->endpoint();
  return true;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace TLI
}  // namespace QVN
