// Plain HTTP on loopback, for a server given a loopback handler.
#pragma once

#include <boost/beast/core.hpp>

namespace Wt {
namespace detail {

class ServerCore;

// Serves the connection's requests with the server's loopback handlers.
void startPlainLoopback(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core);

}  // namespace detail
}  // namespace Wt
