// A typed value of the store as the client hands it out.
#pragma once

#include <cstdint>
#include <string>

#include "confclient/confclient.h"
#include "kvd/packets.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

// Keeps one field per type; type_ says which one is filled, and the getters refuse the others.
// Nothing changes the value after construction, so pointers from GetString, GetBinary and
// GetPassword stay good as long as the caller holds a reference.
class ValueImpl : public Value, public CRefCounter {
 public:
  ValueImpl() = default;
  // Copies type, value and attributes of a received value section.
  explicit ValueImpl(const KVD::ValuePacket& v);
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  std::int32_t GetType() override { return type_; }
  std::uint32_t GetAttributes() override { return attributes_; }
  std::uint32_t GetInt32(std::int32_t* v) override { return Get(KVD::VT_INT32, v, int32_); }
  std::uint32_t GetUInt32(std::uint32_t* v) override { return Get(KVD::VT_UINT32, v, uint32_); }
  std::uint32_t GetInt64(std::int64_t* v) override { return Get(KVD::VT_INT64, v, int64_); }
  std::uint32_t GetUInt64(std::uint64_t* v) override { return Get(KVD::VT_UINT64, v, uint64_); }
  std::uint32_t GetFloat(float* v) override { return Get(KVD::VT_FLOAT, v, float_); }
  std::uint32_t GetDouble(double* v) override { return Get(KVD::VT_DOUBLE, v, double_); }
  std::uint32_t GetBoolean(std::uint8_t* v) override { return Get(KVD::VT_BOOLEAN, v, boolean_); }
  std::uint32_t GetTime(std::uint64_t* v) override { return Get(KVD::VT_TIME, v, time_); }
  std::uint32_t GetString(const char** v) override;
  std::uint32_t GetBinary(const char** data, std::uint32_t* length) override;
  std::uint32_t GetPassword(const char** v) override;
  // Changes this copy only; nothing is sent to the store.
  void SetAttributes(std::uint32_t attributes) override { attributes_ = attributes; }

 protected:
  void OnFinalRelease() override {}

 private:
  template <class T>
  std::uint32_t Get(int type, T* out, const T& field) {
    // A mismatch returns 5 before out is touched, so the caller's variable keeps its old content.
    // A null out is allowed and makes the call a plain type test.
    if (type_ != type) return 5;
    if (out) *out = field;
    return 0;
  }

  // -1 means no value. Zero would not do, since it is the type of an Int32 value.
  std::int32_t type_ = -1;
  std::uint32_t attributes_ = 0;
  std::int32_t int32_ = 0;
  std::uint32_t uint32_ = 0;
  std::int64_t int64_ = 0;
  std::uint64_t uint64_ = 0;
  float float_ = 0;
  double double_ = 0;
  std::uint8_t boolean_ = 0;
  std::uint64_t time_ = 0;
  std::string string_, binary_, password_;
};

}  // namespace MS
}  // namespace QVN
