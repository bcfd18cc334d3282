// Delivered blocks come from the engine: decoding must refuse, never crash or
// allocate by a length it did not check.
#include <cstddef>
#include <cstdint>

#include "engine/qr_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vexlor::qr_client_t* client = new vexlor::qr_client_t(1000);
  client->target().bindings().clear();
  client->target().deliver(data, static_cast<uint32_t>(size));
  return 0;
}
