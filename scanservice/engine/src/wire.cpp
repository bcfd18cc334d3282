/*
 * Names the engine's three RPC interfaces by identifier and version; each object is built on first
 * use and shared by reference afterwards.
 */
#include "engine/wire.h"

namespace vexlor {

const vxl::rpc::Interface& ScanInterface() {
  static const vxl::rpc::Interface i("ff8fb72d-2892-4e41-9bd7-67f5080ea901", 1, 0);
  return i;
}

const vxl::rpc::Interface& BaseInterface() {
  static const vxl::rpc::Interface i("68614b32-442a-486d-8b5e-5101345524f1", 1, 9);
  return i;
}

const vxl::rpc::Interface& SpamInterface() {
  static const vxl::rpc::Interface i("0b46fec7-f001-47e1-b352-d732d7363b7d", 1, 2);
  return i;
}

}  // namespace vexlor
