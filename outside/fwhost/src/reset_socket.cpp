/*
 * Closes a socket abortively; one already closed is left alone.
 */
#include "reset_socket.h"

namespace fwhost {

void ResetSocket(tcp::socket& s) {
  error_code ec;
  if (!s.is_open()) return;
  s.set_option(asio::socket_base::linger(true, 0), ec);
  s.close(ec);
}

}  // namespace fwhost
