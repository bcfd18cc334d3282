// The firewall's error code of an I/O error.
#pragma once

#include "aliases.h"
#include "win/types.h"

namespace fwhost {

DWORD WinCode(const error_code& ec);

}  // namespace fwhost
