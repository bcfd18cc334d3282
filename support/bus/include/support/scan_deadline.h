// The deadline of a filter's call to the scanning service: a service that does not answer
// in that time (hung, stopped) is taken for a busy one, and the filter's client gets its
// road's try-again answer instead of waiting with it.
#pragma once

#include <cstdint>

namespace vxl {

// The deadline in milliseconds of one call for an object of `objectBytes` bytes: the
// scanning service's "FilterScanTimeout" seconds ("/VexlorScanSrv_1.0/Application
// Settings/"), or, when it is absent or 0, its "ScanQueueTimeout" (60 s when the store has
// neither or cannot be read), and a second more for every 4 MiB of the object, as the
// engine's own wait grows. The values are read at most once every 5 s.
unsigned ScanCallDeadlineMs(std::uint64_t objectBytes = 0);

// The seconds the deadline is made of (without the object's share); what the store says.
std::uint32_t ScanCallDeadlineSeconds();

}  // namespace vxl
