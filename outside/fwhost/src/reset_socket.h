// A socket closed so that the peer sees a reset.
#pragma once

#include "aliases.h"

namespace fwhost {

// Resets a socket: SO_LINGER 0 and close, so the peer sees RST.
void ResetSocket(tcp::socket& s);

}  // namespace fwhost
