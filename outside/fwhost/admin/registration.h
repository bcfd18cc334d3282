// Registration of the filter-administration class (libfwxadmin.so) with the COM
// layer, as `fwhost --register` and `--unregister` do it.
#pragma once

#include <string>

#include "win/types.h"

namespace fwhost {

// Registers the class as an in-process server at module_path (absolute).
HRESULT RegisterAdminClass(const std::string& module_path);
HRESULT UnregisterAdminClass();

}  // namespace fwhost
