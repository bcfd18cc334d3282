// Bytes from the agent's pipe: a capsule, and its content as each type the client decodes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cnx9-callbacks.pb.h"
#include "cnx9-errors.pb.h"
#include "cnx9-hq.pb.h"
#include "cnx9-internals.pb.h"
#include "cnx9-rpc-lowlevel.pb.h"
#include "cnx9-settings.pb.h"

// Feeds arbitrary bytes to the protobuf parsers, first as a capsule and then, with the capsule's
// content, as six message types. Decode writes whatever parsed and reads it back without
// comparing, so only a crash or a sanitizer report counts. The partial calls keep missing required
// fields from stopping an input early.
template <class M>
static void Decode(const std::string& bytes) {
  M m;
  if (m.ParsePartialFromString(bytes)) {
    std::string again;
    m.SerializePartialToString(&again);
    M back;
    back.ParsePartialFromString(again);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  cnx9_rpc_lowlevel::message_capsule capsule;
  capsule.ParsePartialFromString(bytes);
  // Input without a content field is decoded as it stands.
  const std::string content = capsule.has_content() ? capsule.content() : bytes;
  Decode<cnx9_settings::settings_list>(content);
  Decode<cnx9_errors::error_message>(content);
  Decode<cnx9_callbacks::connection_info>(content);
  Decode<cnx9_rpc_lowlevel::null_message>(content);
  Decode<cnx9_hq::hq_mod>(content);
  Decode<cnx9_internals::hq_mod>(content);
  std::string out;
  capsule.SerializePartialToString(&out);
  return 0;
}
