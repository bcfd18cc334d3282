#include "mgmtlink/rpc/errors.h"

#include <google/protobuf/descriptor.h>

#include "cnx9-errors.pb.h"

namespace cnx9_proto_ns {
namespace protocol {
namespace errors {

std::string error_description(std::uint64_t code) {
  const google::protobuf::EnumDescriptor* e = cnx9_errors::cnx_proto_errors_descriptor();
  if (code <= 0x7FFFFFFF) {
    if (const google::protobuf::EnumValueDescriptor* v = e->FindValueByNumber(static_cast<int>(code)))
      return v->options().GetExtension(cnx9_errors::cnx_error_description);
  }
  return "Unknown error";
}

protocol_error_exception::protocol_error_exception(std::uint64_t code, const std::string& text)
    : code_(code), text_(text) {
  description_ = error_description(code);
  if (!text.empty()) description_ += "; (" + text + ")";
}

}  // namespace errors
}  // namespace protocol
}  // namespace cnx9_proto_ns
