// The server side of the call layer: interfaces with their procedures, listening
// endpoints, the endpoint map and context handles.
//
// Each connection is served by a thread of its own, one call after the other.
// Context handles that a connection holds are run down (the interface's rundown
// routine is called on their objects) when the connection closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/coder.h"
#include "rpc/rpc.h"

namespace vxl {
namespace rpc {

// What a procedure knows of its caller.
struct CallInfo {
  uint32_t peer_uid = 0;     // the client's uid on a Unix socket
  bool local_socket = false;  // false for TCP
  uint64_t connection = 0;   // an id of the connection
};

// One procedure: reads its parameters from `request`, does its work and writes
// its results into `reply`; a status other than 0 goes back as the call's status.
using Procedure = std::function<RPC_STATUS(const CallInfo& call, Coder& request, Coder& reply)>;

// A procedure from a parameter struct (see coder.h) and a handler on it: the
// struct is read from the request, the handler runs, the struct is written back.
template <class Args>
Procedure MakeProcedure(std::function<RPC_STATUS(const CallInfo&, Args&)> handler) {
  return [handler](const CallInfo& call, Coder& request, Coder& reply) -> RPC_STATUS {
    Args args{};
    args.Code(request);
    RPC_STATUS st = request.Finish();
    if (st != RPC_S_OK) return st;
    st = handler(call, args);
    if (st != RPC_S_OK) return st;
    args.Code(reply);
    return reply.status();
  };
}

using Rundown = std::function<void(void* object)>;

class Server {
 public:
  Server();
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Procedure numbers are indexes into `procedures`; an empty entry does not exist.
  // The rundown routine runs for the context objects of the interface's procedures
  // that a closing connection still holds.
  void RegisterInterface(const Interface& iface, std::vector<Procedure> procedures,
                         Rundown rundown = nullptr);

  // "ncalrpc" or "ncacn_np" with an endpoint name. The socket is made not
  // writable by others (0660 in a 0755 folder); callers of a foreign uid are refused.
  RPC_STATUS ListenLocal(const std::string& protseq, const std::string& endpoint);
  // "ncacn_ip_tcp" on 127.0.0.1; no peer check is possible there. Port 0 picks a free
  // one; the port taken is returned through *bound when given.
  RPC_STATUS ListenTcp(uint16_t port, uint16_t* bound = nullptr);

  // Writes the endpoint map entries of every interface for every endpoint listened
  // on; Stop() removes them.
  RPC_STATUS RegisterEndpoints();

  // Closes the listeners and every connection (running the rundowns) and waits
  // for the connection threads.
  void Stop();

  // Connections being served now (tests).
  size_t ConnectionCount() const;

  // Handles one whole request frame as a connection would (with a context table
  // of its own) and returns the reply or fault frame; for fuzzing and tests.
  std::vector<uint8_t> HandleFrame(const uint8_t* data, size_t size);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace rpc
}  // namespace vxl
