// Byte streams from the agent through the receive path: the frame unpacker in
// pieces of any size (the first bytes choose the cuts), then every payload as a
// capsule. Memory stays bounded by the frame limit.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "cnx9-rpc-lowlevel.pb.h"
#include "mgmtlink/rpc/errors.h"
#include "mgmtlink/rpc/packer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cnx9_proto_ns::protocol::lowlevel::simple_transport_packer;
  if (size < 1) return 0;
  simple_transport_packer packer;
  std::size_t step = 1 + data[0] % 64;
  std::size_t at = 1;
  while (at < size) {
    std::size_t n = size - at < step ? size - at : step;
    std::deque<std::vector<std::uint8_t>> frames;
    try {
      packer.unpack(data + at, n, &frames);
    } catch (const cnx9_proto_ns::protocol::errors::protocol_error_exception&) {
      return 0;  // the connection would end here
    } catch (const std::length_error&) {
      return 0;
    }
    if (packer.buffered() > cnx9_proto_ns::protocol::lowlevel::kMaxFrame + 8) __builtin_trap();
    for (const auto& f : frames) {
      cnx9_rpc_lowlevel::message_capsule c;
      if (!f.empty()) c.ParseFromArray(f.data(), static_cast<int>(f.size()));
    }
    at += n;
    step = 1 + (step * 7 + n) % 8192;
  }
  return 0;
}
