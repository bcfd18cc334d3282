// Scan result and action codes carried by the result records. The records
// only store and serialize them; the engine client gives them their names.
#pragma once

#include <cstdint>

namespace QVN {
enum ScanResult : std::int32_t;
enum ScanAction : std::int32_t;
}  // namespace QVN
