// One HTTPS connection of the console: its requests, uploads, the page's bootstrap,
// files and resources, and the upgrade to the page's WebSocket.
#pragma once

#include <boost/beast/core.hpp>

namespace Wt {
namespace detail {

class ServerCore;

// Serves the connection once its TLS handshake (which may have begun in the buffer)
// is done.
void startHttpsSession(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core);

}  // namespace detail
}  // namespace Wt
