// Data packets straight to and from wire bytes: a fragment is written into an
// output buffer from where its bytes lie, and a received frame is read in place,
// without the packet objects' copies of the fragment. The bytes are exactly
// those of the packet classes' Save, and reading checks what their Load checks.
#pragma once

#include <cstdint>
#include <string>

namespace QVN {
namespace TRANSFERLIB {

// One data packet (request, response or one-way data) read from a frame.
// data points into the frame.
struct DataFragment {
  std::uint8_t type = 0;
  std::uint64_t sequence = 0;
  std::uint64_t context = 0;
  std::string name;
  const char* data = nullptr;
  std::size_t size = 0;
  bool last = false;
  std::uint32_t totalSize = 0;
  std::string requestName;  // requests
  std::uint8_t result = 0;  // responses
};

// True for the types of the three data packets.
bool IsDataType(std::uint8_t type);

// The serialized size of a data packet with these fields.
std::uint32_t DataPacketSize(std::uint8_t type, std::size_t name, std::size_t fragment, bool last,
                             std::size_t requestName);

// Appends the serialized data packet to out.
void AppendDataPacket(std::string& out, std::uint8_t type, std::uint64_t sequence,
                      std::uint64_t context, const std::string& name, const char* fragment,
                      std::size_t fragmentSize, bool last, std::uint32_t totalSize,
                      const std::string& requestName, std::uint8_t result);

// Reads a whole frame (length prefix included) of a data packet type into f.
// Throws std::runtime_error ("Load packet error...") where the packet's Load
// would: a size field other than the frame's length, or a field past its end.
void ReadDataPacket(const unsigned char* frame, std::uint32_t size, DataFragment* f);

}  // namespace TRANSFERLIB
}  // namespace QVN
