// The quarantine interface's parameters as the engine reads requests and the
// client reads replies: bad counts and marks must fail the decode, not crash
// or allocate beyond the bytes given.
#include <cstddef>
#include <cstdint>

#include "engine/quarantine.h"

namespace {

template <class Args>
void Both(const uint8_t* data, size_t size) {
  for (auto pass : {vxl::rpc::Pass::kRequestRead, vxl::rpc::Pass::kReplyRead}) {
    Args a{};
    vxl::rpc::Decode(pass, data, size, a);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vexlor::wire;
  Both<QrOpenSink>(data, size);
  Both<QrCloseSink>(data, size);
  Both<QrReadSink>(data, size);
  Both<QrPutBuffer>(data, size);
  Both<QrPutFile>(data, size);
  Both<QrRestore>(data, size);
  Both<QrDelete>(data, size);
  Both<QrDeleteAll>(data, size);
  Both<QrEnumerate>(data, size);
  try {
    vexlor::block_reader_t r(data, size);
    while (r.remaining()) {
      r.u32();
      r.wtext();
    }
  } catch (const std::out_of_range&) {
  }
  return 0;
}
