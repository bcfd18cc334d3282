// A peer program of the call layer's tests.
//   rpc_peer serve PROTSEQ ENDPOINT      serves the test interface until killed
//   rpc_peer call PROTSEQ ENDPOINT       makes one echo call; exits with its status % 256
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "rpc/coder.h"
#include "rpc/server.h"
#include "test_interface.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  if (mode == "serve") {
    vxl::rpc::Server server;
    rpctest::RegisterTestInterface(server);
    RPC_STATUS st = std::string(argv[2]) == "ncacn_ip_tcp"
                        ? server.ListenTcp(static_cast<uint16_t>(std::atoi(argv[3])))
                        : server.ListenLocal(argv[2], argv[3]);
    if (st != 0) {
      std::fprintf(stderr, "listen failed: %ld\n", st);
      return 3;
    }
    server.RegisterEndpoints();
    std::printf("listening\n");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  if (mode == "call") {
    RPC_CSTR text = nullptr;
    RpcStringBindingComposeA(nullptr, reinterpret_cast<RPC_CSTR>(argv[2]), nullptr,
                             reinterpret_cast<RPC_CSTR>(argv[3]), nullptr, &text);
    RPC_BINDING_HANDLE b = nullptr;
    RPC_STATUS st = RpcBindingFromStringBindingA(text, &b);
    RpcStringFreeA(&text);
    if (st != 0) return static_cast<int>(st % 256);
    rpctest::EchoArgs a;
    a.wide = u"peer";
    st = vxl::rpc::Call(b, rpctest::TestIf(), 3, a);
    RpcBindingFree(&b);
    std::printf("status %ld\n", st);
    return static_cast<int>(st % 256);
  }
  return 2;
}
