// The event-record decoder of the scan client and the engine interfaces'
// parameter decoding, on arbitrary bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include "engine/engine_manager.h"
#include "engine/wire.h"

namespace {

// The result is dropped: the check is only that decoding returns. Nothing here catches exceptions,
// so one thrown by a decoder ends the run as a finding.
template <class Args>
void Decode(vxl::rpc::Pass pass, const uint8_t* data, size_t size) {
  Args a{};
  vxl::rpc::Decode(pass, data, size, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused for later ones; the environment variable is set before the
  // constructor runs.
  static QVN::CScanEngineManagerImpl* client = [] {
    ::setenv("VXL_ROOT", "/nonexistent-fuzz-root", 1);
    return new QVN::CScanEngineManagerImpl;
  }();
  auto& t = client->scan();
  uint32_t a = 0;
  uint64_t b = 0;
  std::vector<uint8_t> appended;
  std::u16string wide;
  // The bytes as one fetch and as fetches of 7 bytes.
  for (size_t piece : {size, size_t(7)}) {
    // The client outlives each pass, so what the previous pass or input left must go before new
    // targets are bound.
    t.clear();
    t.reset_stream();
    client->ClearScanState();
    t.bind(0, 0, &a, 4);
    t.bind(1, 0, &b, 8);
    t.bind(2, 3, &appended, 1 << 20);
    t.bind(3, 2, &wide, 1 << 16);
    try {
      int32_t r = 0;
      // A nonzero return stops the feeding. With pieces of 7, an input of 16 bytes goes in as 7, 7
      // and 2.
      for (size_t off = 0; off < size && r == 0 && piece; off += piece)
        r = t.feed(data + off, static_cast<uint32_t>(std::min(piece, size - off)));
    } catch (const std::out_of_range&) {
    }
  }
  // The bound targets are locals of this call while the client is static, so the bindings must not
  // outlast it.
  t.clear();
  using vxl::rpc::Pass;
  Decode<vexlor::wire::ScanFetch>(Pass::kReplyRead, data, size);
  Decode<vexlor::wire::ScanMemory>(Pass::kRequestRead, data, size);
  Decode<vexlor::wire::BaseInfo>(Pass::kReplyRead, data, size);
  Decode<vexlor::wire::SpamFile>(Pass::kRequestRead, data, size);
  Decode<vexlor::wire::SpamFile>(Pass::kReplyRead, data, size);
  Decode<vexlor::wire::SpamBufferW>(Pass::kRequestRead, data, size);
  Decode<vexlor::wire::SpamBufferA>(Pass::kReplyRead, data, size);
  return 0;
}
