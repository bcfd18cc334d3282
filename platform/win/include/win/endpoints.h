// Local endpoint names and the sockets that stand for them. Named pipes are
// mapped by the pipe layer's vxl::PipeSocketPath (platform/pipe), which every
// user of a pipe name goes through; EndpointFolder(kPipe) is its folder.
//
// Local RPC endpoints ("Vexlor") are Unix-domain sockets below
// <root>/var/run/lrpc. Names are case-insensitive, as on Windows. A plain name (letters, digits, '.', '_', '-')
// keeps its lower-cased form as the file name; any other name, and a name that
// would make the path too long for a socket address, becomes a fixed-length hash
// of its lower-cased form, so every name maps to one short socket path.
#pragma once

#include <string>

namespace vxl {

// The kinds of local endpoint, each with its own folder below <root>/var/run/.
enum class EndpointKind {
  kPipe,      // named pipes: <root>/var/run/pipe
  kLocalRpc,  // local RPC endpoints: <root>/var/run/lrpc
};

// The folder of one kind of endpoint.
std::string EndpointFolder(EndpointKind kind);

// The socket path of a local RPC endpoint name; empty for an empty name and for
// kPipe (pipe names: vxl::PipeSocketPath of platform/pipe).
std::string EndpointSocketPath(EndpointKind kind, const std::string& name);

}  // namespace vxl
