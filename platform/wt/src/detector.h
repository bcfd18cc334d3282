// A new connection on the console's port: TLS, plain HTTP, or the loopback mode.
#pragma once

#include <boost/asio/ip/tcp.hpp>

namespace Wt {
namespace detail {

class ServerCore;

// Hands the connection to what serves it: the loopback mode when the server has a
// loopback handler, else HTTPS or, for plain HTTP, the redirect to https.
void startConnection(boost::asio::ip::tcp::socket&& socket, ServerCore* core);

}  // namespace detail
}  // namespace Wt
