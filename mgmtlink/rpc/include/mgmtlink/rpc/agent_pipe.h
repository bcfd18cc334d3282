// The management agent's pipe: "\\.\pipe\" and the 128 upper-case hexadecimal
// digits of the SHA-512 of a fixed 16-byte value, which the agent shares.
#pragma once

#include <cstdint>
#include <string>

namespace cnx9_proto_ns {

// The fixed value (the binary form of a GUID).
constexpr std::uint8_t kAgentPipeSeed[16] = {0x5d, 0x1f, 0x8a, 0x37, 0x42, 0xc6, 0x4e, 0x0b,
                                             0x9a, 0x71, 0x2e, 0xd3, 0x6c, 0x58, 0xb4, 0x90};

// The pipe name, narrow.
std::string agent_pipe_name();

}  // namespace cnx9_proto_ns
