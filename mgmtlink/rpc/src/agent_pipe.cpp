#include "mgmtlink/rpc/agent_pipe.h"

#include <openssl/evp.h>

namespace cnx9_proto_ns {

std::string agent_pipe_name() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(kAgentPipeSeed, sizeof kAgentPipeSeed, md, &len, EVP_sha512(), nullptr);
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "\\\\.\\pipe\\";
  for (unsigned i = 0; i < len; ++i) {
    name += kHex[md[i] >> 4];
    name += kHex[md[i] & 15];
  }
  return name;
}

}  // namespace cnx9_proto_ns
