// Delivered blocks come from the engine: decoding must refuse, never crash or
// allocate by a length it did not check.
#include <cstddef>
#include <cstdint>

#include "quarantineclient/qr_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static QVN::CQuarantineClient* client = [] {
    auto* c = new QVN::CQuarantineClient(1000);
    c->set_application(7);
    return c;
  }();
  client->target().bindings().clear();
  client->target().deliver(data, static_cast<uint32_t>(size));
  return 0;
}
