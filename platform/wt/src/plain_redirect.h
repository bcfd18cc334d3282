// Plain HTTP on the HTTPS port.
#pragma once

#include <boost/beast/core.hpp>

namespace Wt {
namespace detail {

class ServerCore;

// One redirect to https, then the connection closes.
void startPlainRedirect(boost::beast::tcp_stream&& stream, boost::beast::flat_buffer&& buffer, ServerCore* core);

}  // namespace detail
}  // namespace Wt
