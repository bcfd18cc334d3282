// Typed values of the store.
#include "value.h"

namespace QVN {
namespace MS {

ValueImpl::ValueImpl(const KVD::ValuePacket& v) {
  // Attributes are taken even from a section without a value.
  attributes_ = v.GetAttributes();
  if (!v.HasValue()) return;
  const int t = v.GetValueType();
  switch (t) {
    case KVD::VT_INT32: int32_ = v.GetInt32(); break;
    case KVD::VT_INT64: int64_ = v.GetInt64(); break;
    case KVD::VT_UINT32: uint32_ = v.GetUInt32(); break;
    case KVD::VT_UINT64: uint64_ = v.GetUInt64(); break;
    case KVD::VT_FLOAT: float_ = v.GetFloat(); break;
    case KVD::VT_DOUBLE: double_ = v.GetDouble(); break;
    case KVD::VT_STRING: string_ = v.GetString(); break;
    case KVD::VT_BOOLEAN: boolean_ = v.GetBoolean() ? 1 : 0; break;
    case KVD::VT_TIME: time_ = v.GetTime(); break;
    case KVD::VT_BINARY: binary_ = v.GetBinary(); break;
    case KVD::VT_PASSWORD: password_ = v.GetPassword(); break;
    default: return;
  }
  // Set only after a known type was copied: a missing value or an unknown type leaves -1, and each
  // typed getter then returns 5.
  type_ = t;
}

std::uint32_t ValueImpl::GetString(const char** v) {
  if (type_ != KVD::VT_STRING) return 5;
  // The caller gets a pointer into this object, not a copy, and must be done with it before giving
  // up its reference.
  if (v) *v = string_.c_str();
  return 0;
}

std::uint32_t ValueImpl::GetBinary(const char** data, std::uint32_t* length) {
  if (type_ != KVD::VT_BINARY) return 5;
  if (data) *data = binary_.data();
  // Binary data may hold zero bytes, so the length is the only way to find its end.
  if (length) *length = static_cast<std::uint32_t>(binary_.size());
  return 0;
}

std::uint32_t ValueImpl::GetPassword(const char** v) {
  if (type_ != KVD::VT_PASSWORD) return 5;
  if (v) *v = password_.c_str();
  return 0;
}

}  // namespace MS
}  // namespace QVN
