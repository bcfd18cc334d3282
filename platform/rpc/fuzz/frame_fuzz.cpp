// Whole request frames through the server's dispatch, and the same bytes as the
// results of each test procedure.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../tests/test_interface.h"
#include "rpc/coder.h"
#include "rpc/server.h"

namespace {

template <class Args>
void DecodeAs(vxl::rpc::Pass pass, const uint8_t* data, size_t size) {
  Args a{};
  vxl::rpc::Decode(pass, data, size, a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static vxl::rpc::Server* server = [] {
    auto* s = new vxl::rpc::Server;
    rpctest::RegisterTestInterface(*s);
    return s;
  }();
  // Procedure 4 of the test interface ends the process on purpose: keep away from it.
  const bool vanish = size >= 40 && (data[36] | (data[37] << 8)) == 4;
  if (!vanish) server->HandleFrame(data, size);
  DecodeAs<rpctest::EchoArgs>(vxl::rpc::Pass::kRequestRead, data, size);
  DecodeAs<rpctest::EchoArgs>(vxl::rpc::Pass::kReplyRead, data, size);
  DecodeAs<rpctest::BigArgs>(vxl::rpc::Pass::kReplyRead, data, size);
  DecodeAs<rpctest::OpenArgs>(vxl::rpc::Pass::kReplyRead, data, size);
  return 0;
}
