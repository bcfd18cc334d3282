// What the parts of an application session (app_*.cpp) share: the tree's shared lock, the
// quoting of names in log lines, the copy of a variable's value into a packet's value
// section, and the counting of a session's traffic.
#pragma once

#include <shared_mutex>
#include <string>

#include "kvdsessions/sessions.h"

namespace QVN {
namespace KVD {

namespace appsession {

using SharedTree = boost::shared_lock<TreeMutex>;

inline std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// Copies a variable's value into a value section (caller holds the variable's
// lock). Without `secret` a Password value goes with its type and no text.
inline void CopyValue(Variable& v, ValuePacket& out, bool withAttributes, bool secret) {
  if (withAttributes) out.SetAttributes(v.GetAttributes());
  switch (v.GetValueType()) {
    case VT_INT32: { std::int32_t x = 0; v.GetInt32(x); out.SetInt32(x); break; }
    case VT_INT64: { std::int64_t x = 0; v.GetInt64(x); out.SetInt64(x); break; }
    case VT_UINT32: { std::uint32_t x = 0; v.GetUInt32(x); out.SetUInt32(x); break; }
    case VT_UINT64: { std::uint64_t x = 0; v.GetUInt64(x); out.SetUInt64(x); break; }
    case VT_FLOAT: { float x = 0; v.GetFloat(x); out.SetFloat(x); break; }
    case VT_DOUBLE: { double x = 0; v.GetDouble(x); out.SetDouble(x); break; }
    case VT_STRING: { std::string x; v.GetString(x); out.SetString(x); break; }
    case VT_BOOLEAN: { std::uint8_t x = 0; v.GetBoolean(x); out.SetBoolean(x != 0); break; }
    case VT_TIME: { std::uint64_t x = 0; v.GetTime(x); out.SetTime(x); break; }
    case VT_BINARY: { std::string x; v.GetBinary(x); out.SetBinary(x); break; }
    case VT_PASSWORD: {
      std::string x;
      if (secret) v.GetPassword(x);
      out.SetPassword(x);
      break;
    }
    default: out.ClearValue(); break;
  }
}

}  // namespace appsession

// Counts into the store's statistics and into the session's own set, when there is one.
template <class F>
void AppInstance::Count(F&& count) {
  if (auto store = host_->GetStoreStatistics()) count(static_cast<AppStatistics&>(*store));
  if (auto own = AppStats()) count(*own);
}
}  // namespace KVD
}  // namespace QVN
