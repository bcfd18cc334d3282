// The system's message table: the text of a Win32 error code, as the system words it.
#pragma once

#include <string>

#include "win/types.h"

namespace vxl {

// The message of a Win32 error code, ending in "\r\n"; empty when the table has no
// text for the code.
std::u16string SystemMessage(DWORD code);

}  // namespace vxl
