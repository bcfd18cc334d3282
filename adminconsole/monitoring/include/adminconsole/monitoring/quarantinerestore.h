// Restoring one quarantined object into the console's restore folder.
#pragma once

#include <string>

#include "quarantineclient/quarantiner.h"

namespace ADMIN_WC {

// Checks the folder (CheckRestoreDirectory), asks the quarantine to restore the
// object under a new random name there and then checks that a regular file
// stands at that path. True with the path set; false with the reason in error,
// and whatever the engine may have left at the path removed.
bool RestoreQuarantined(QVN::CQuarantiner& quarantiner, const std::string& id, const std::string& dir,
                        std::string& path, std::string& error);

}  // namespace ADMIN_WC
