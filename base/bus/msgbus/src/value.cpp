// Typed values and their packet sections.
#include "value.h"

namespace QVN {
namespace MB {

// Implements the typed getters, the conversion to and from packet sections and the comparison of
// values. Each type has its own field, and type_ tells which one is current, so every access
// checks or switches on it first. A getter for another type returns 5 and leaves the output alone.
// A null output is accepted, which turns the getter into a plain type check.
#define MB_GETTER(Fn, T, code, field)        \
  std::uint32_t ValueImpl::Fn(T* out) {      \
    if (type_ != code) return 5;             \
    if (out) *out = field;                   \
    return 0;                                \
  }
MB_GETTER(GetInt32, std::int32_t, MB_INT32, i32_)
MB_GETTER(GetUInt32, std::uint32_t, MB_UINT32, u32_)
MB_GETTER(GetInt64, std::int64_t, MB_INT64, i64_)
MB_GETTER(GetUInt64, std::uint64_t, MB_UINT64, u64_)
MB_GETTER(GetFloat, float, MB_FLOAT, f_)
MB_GETTER(GetDouble, double, MB_DOUBLE, d_)
MB_GETTER(GetBoolean, bool, MB_BOOLEAN, b_)
MB_GETTER(GetTime, std::uint64_t, MB_TIME, t_)
#undef MB_GETTER

std::uint32_t ValueImpl::GetString(const char** out) {
  if (type_ != MB_STRING) return 5;
  // The pointer leads into this object's own string, so it holds only while the caller keeps a
  // reference and the string is not set again.
  if (out) *out = s_.c_str();
  return 0;
}
std::uint32_t ValueImpl::GetPassword(const char** out) {
  if (type_ != MB_PASSWORD) return 5;
  if (out) *out = pw_.c_str();
  return 0;
}
std::uint32_t ValueImpl::GetBinary(const char** data, std::uint32_t* size) {
  if (type_ != MB_BINARY) return 5;
  // Binary data may contain zero bytes, so the size is the only valid end of it.
  if (data) *data = bin_.data();
  if (size) *size = static_cast<std::uint32_t>(bin_.size());
  return 0;
}

bool ValueImpl::FromPacket(const KVD::ValuePacket& p) {
  // On false this value keeps its former type and content, because no setter has run.
  if (!p.HasValue()) return false;
  switch (p.GetValueType()) {
    case KVD::VT_INT32: SetInt32(p.GetInt32()); return true;
    case KVD::VT_INT64: SetInt64(p.GetInt64()); return true;
    case KVD::VT_UINT32: SetUInt32(p.GetUInt32()); return true;
    case KVD::VT_UINT64: SetUInt64(p.GetUInt64()); return true;
    case KVD::VT_FLOAT: SetFloat(p.GetFloat()); return true;
    case KVD::VT_DOUBLE: SetDouble(p.GetDouble()); return true;
    case KVD::VT_STRING: SetString(p.GetString()); return true;
    case KVD::VT_BOOLEAN: SetBoolean(p.GetBoolean()); return true;
    case KVD::VT_TIME: SetTime(p.GetTime()); return true;
    case KVD::VT_BINARY: SetBinary(p.GetBinary()); return true;
    case KVD::VT_PASSWORD: SetPassword(p.GetPassword()); return true;
    default: return false;
  }
}

bool ValueImpl::ToPacket(KVD::ValuePacket& p) const {
  switch (type_) {
    case MB_INT32: p.SetInt32(i32_); return true;
    case MB_INT64: p.SetInt64(i64_); return true;
    case MB_UINT32: p.SetUInt32(u32_); return true;
    case MB_UINT64: p.SetUInt64(u64_); return true;
    case MB_FLOAT: p.SetFloat(f_); return true;
    case MB_DOUBLE: p.SetDouble(d_); return true;
    case MB_STRING: p.SetString(s_); return true;
    case MB_BOOLEAN: p.SetBoolean(b_); return true;
    case MB_TIME: p.SetTime(t_); return true;
    case MB_BINARY: p.SetBinary(bin_); return true;
    case MB_PASSWORD: p.SetPassword(pw_); return true;
    // An unset value has none of the listed types, so it ends here and the packet is not touched.
    default: return false;
  }
}

bool ValueImpl::SameAs(const ValueImpl& o) const {
  // The set flags are compared before the types, so set against unset differs at once and two
  // unset values are equal without looking at any field.
  if (set_ != o.set_) return false;
  if (!set_) return true;
  if (type_ != o.type_) return false;
  switch (type_) {
    case MB_INT32: return i32_ == o.i32_;
    case MB_UINT32: return u32_ == o.u32_;
    case MB_INT64: return i64_ == o.i64_;
    case MB_UINT64: return u64_ == o.u64_;
    case MB_FLOAT: return f_ == o.f_;
    case MB_DOUBLE: return d_ == o.d_;
    case MB_BOOLEAN: return b_ == o.b_;
    case MB_TIME: return t_ == o.t_;
    case MB_STRING: return s_ == o.s_;
    case MB_BINARY: return bin_ == o.bin_;
    case MB_PASSWORD: return pw_ == o.pw_;
    default: return true;
  }
}

}  // namespace MB
}  // namespace QVN
