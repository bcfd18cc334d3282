// Fuzz target: a received byte stream cut into frames by the default framing,
// and each frame turned into a transfer packet, loaded and saved again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "framing.h"
#include "netlayer/tli.h"
#include "netlayer/transfer_packets.h"

namespace {

void LoadFrame(const unsigned char* data, std::uint32_t size) {
  QVN::TRANSFERLIB::Packet* p = QVN::TRANSFERLIB::CreatePacket(data, size);
  if (!p) return;
  try {
    p->Load();
    p->Save();  // what was read can be written again
    if (p->GetSize() != p->GetPacketSize()) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  p->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The whole input as one frame.
  LoadFrame(data, static_cast<std::uint32_t>(size));

  // The input as a stream, in slices whose size the first byte chooses.
  QVN::TLI::FrameReader reader(1u << 16);
  const std::size_t slice = 1 + data[0] % 64;
  for (std::size_t off = 1; off < size; off += slice) {
    const std::size_t n = size - off < slice ? size - off : slice;
    if (data[0] & 0x80) {
      // As a read straight into the buffer does it, asking for more room than arrives.
      unsigned char* room = reader.Reserve(reader.NextReadSize(n, 4 * n));
      std::memcpy(room, data + off, n);
      reader.Commit(n);
    } else {
      reader.Append(data + off, static_cast<std::uint32_t>(n));
    }
    for (;;) {
      const unsigned char* frame = nullptr;
      std::uint32_t frameSize = 0;
      const std::uint32_t r = reader.Extract(&frame, &frameSize);
      if (r == QVN::TLI::kFrameReady) {
        LoadFrame(frame, frameSize);
        continue;
      }
      if (r == QVN::TLI::kFrameBroken) return 0;
      break;
    }
  }
  return 0;
}
