#include "win_code.h"

#include "firewall/fwx.h"

namespace fwhost {

DWORD WinCode(const error_code& ec) {
  if (!ec) return 0;
  if (ec == asio::error::operation_aborted) return FWX_ERROR_OPERATION_ABORTED;
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe) return FWX_WSAECONNRESET;
  if (ec == asio::error::connection_aborted) return FWX_WSAECONNABORTED;
  if (ec == asio::error::timed_out) return 10060;
  return FWX_ERROR_NETNAME_DELETED;
}

}  // namespace fwhost
