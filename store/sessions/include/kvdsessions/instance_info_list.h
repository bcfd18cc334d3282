// The list of the applications the store knows, as a management session
// answers for it.
#pragma once

#include "kvd/packets.h"
#include "kvdstore/core_impl.h"

namespace QVN {
namespace KVD {

// Adds one entry for every group below the root that holds an application's
// status ("Application Status" with a System-marked "InstanceName" and the four
// version numbers), in the root's order; other groups are skipped.
void FillInstanceInfoList(CoreImpl* core, GetInstanceInfoListResponsePacket& answer);

}  // namespace KVD
}  // namespace QVN
