// The SMTP engine with arbitrary buffers from both sides: the first byte of each
// chunk says the side and the chunk's length.
#include <cstddef>
#include <cstdint>

#include "smtp_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  smtp::CSMTPEngine engine(1 << 16);
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t head = data[i++];
    const bool client = head & 0x80;
    std::size_t n = (head & 0x7F) + 1;
    if (n > size - i) n = size - i;
    auto r = engine.ProcessData(client, reinterpret_cast<const char*>(data + i), n);
    for (auto* pieces : {&r.pieces, &r.held})
      for (auto& p : *pieces)
        if (p.kind == smtp::CSMTPEngine::Piece::kMessage) (void)smtp::CSMTPEngine::DeliveryOf(p.bytes.data(), p.bytes.size());
    i += n;
    if (!r.error.empty()) break;
  }
  return 0;
}
